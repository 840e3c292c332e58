#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/usac/lpd_acelp_icb.h"

namespace lpd_acelp_icb_test {

namespace {

using Code = std::array<double, 64>;
using Words = std::array<int32_t, 8>;

Code Decode(const Words& w, int32_t bits) {
  Code c;
  EXPECT_EQ(acelp_decode_icb(w.data(), bits, c.data()), DecResult::kOk);
  return c;
}

// A pulse within one track: position 0..15 and sign.
struct Pulse {
  int32_t pos;
  bool negative;
};

// Test-side pulse encoder, the inverse of the pulse codes (written from the index layout, not from
// the decoder): each function returns the index whose decoding gives the pulses back.
uint32_t Enc1(Pulse p, int32_t n, int32_t offset) {
  return static_cast<uint32_t>(p.pos - offset) | (p.negative ? 1u << n : 0u);
}

uint32_t Enc2(Pulse a, Pulse b, int32_t n, int32_t offset) {
  // Equal signs: the lower position first. Different signs: the second must lie below the first,
  // and the sign bit is the first's.
  Pulse first = a, second = b;
  if (a.negative == b.negative) {
    if (b.pos < a.pos) std::swap(first, second);
  } else if (a.pos < b.pos) {
    std::swap(first, second);
  }
  return (static_cast<uint32_t>(first.pos - offset) << n) | static_cast<uint32_t>(second.pos - offset) |
         (first.negative ? 1u << (2 * n) : 0u);
}

uint32_t Enc3(const Pulse* p, int32_t n, int32_t offset) {
  const int32_t half = 1 << (n - 1);
  // Two of the three share a half of the track.
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      const int32_t hi = (p[i].pos - offset) / half, hj = (p[j].pos - offset) / half;
      if (hi != hj) continue;
      const int k = 3 - i - j;
      return Enc2(p[i], p[j], n - 1, offset + hi * half) | (static_cast<uint32_t>(hi) << (2 * n - 1)) |
             (Enc1(p[k], n, offset) << (2 * n));
    }
  ADD_FAILURE() << "no two pulses in one half";
  return 0;
}

uint32_t Enc4(const Pulse* p) {
  std::vector<Pulse> lo, hi;
  for (int i = 0; i < 4; ++i) (p[i].pos < 8 ? lo : hi).push_back(p[i]);
  switch (lo.size()) {
    case 0:
    case 4: {
      const std::vector<Pulse>& all = lo.empty() ? hi : lo;
      const int32_t base = lo.empty() ? 8 : 0;
      for (int q = 0; q < 2; ++q) {
        std::vector<Pulse> in, out;
        for (const Pulse& x : all) ((x.pos - base) / 4 == q && in.size() < 2 ? in : out).push_back(x);
        if (in.size() < 2) continue;
        return (lo.empty() ? 1u << 13 : 0u) | (Enc2(out[0], out[1], 3, base) << 6) | (static_cast<uint32_t>(q) << 5) |
               Enc2(in[0], in[1], 2, base + 4 * q);
      }
      ADD_FAILURE() << "no two pulses in one quarter";
      return 0;
    }
    case 1:
      return (1u << 14) | (Enc1(lo[0], 3, 0) << 10) | Enc3(hi.data(), 3, 8);
    case 2:
      return (2u << 14) | (Enc2(lo[0], lo[1], 3, 0) << 7) | Enc2(hi[0], hi[1], 3, 8);
    default:
      return (3u << 14) | (Enc3(lo.data(), 3, 0) << 4) | Enc1(hi[0], 3, 8);
  }
}

// Random pulses for one track; two pulses on one sample never carry opposite signs (the codes
// cannot express a pair that cancels).
std::vector<Pulse> RandomPulses(std::mt19937& rng, int count) {
  std::vector<Pulse> p;
  while (static_cast<int>(p.size()) < count) {
    const Pulse x{static_cast<int32_t>(rng() % 16), (rng() & 1) != 0};
    bool clash = false;
    for (const Pulse& y : p) clash |= y.pos == x.pos && y.negative != x.negative;
    if (!clash) p.push_back(x);
  }
  return p;
}

void AddTrack(Code& c, const std::vector<Pulse>& p, int track) {
  for (const Pulse& x : p) c[track + 4 * x.pos] += x.negative ? -1.0 : 1.0;
}

uint32_t EncodeTrack(const std::vector<Pulse>& p) {
  switch (p.size()) {
    case 1:
      return Enc1(p[0], 4, 0);
    case 2:
      return Enc2(p[0], p[1], 4, 0);
    case 3:
      return Enc3(p.data(), 4, 0);
    default:
      return Enc4(p.data());
  }
}

// Nonzero samples only in `track`, and a pulse count consistent with `count` pulses.
void ExpectTrack(const Code& c, int track, int count) {
  double sum = 0.0;
  for (int n = 0; n < 64; ++n) {
    if (n % 4 != track) {
      EXPECT_EQ(c[n], 0.0) << "sample " << n;
    }
    sum += std::fabs(c[n]);
  }
  EXPECT_LE(sum, count);
  EXPECT_EQ(static_cast<int>(sum) % 2, count % 2);
}

TEST(AcelpIcbTest, EdgeCasesOfTheSmallCodebooks) {
  // 12 bits: i0 = 1 puts pulse 0 into track 2, i2 = 0 pulse 1 into track 1.
  Code c = Decode({1, 3, 0, 0x12, 0, 0, 0, 0}, 12);
  EXPECT_EQ(c[2 + 4 * 3], 1.0);
  EXPECT_EQ(c[1 + 4 * 2], -1.0);
  c = Decode({0, 0, 1, 0, 0, 0, 0, 0}, 12);
  EXPECT_EQ(c[0], 1.0);
  EXPECT_EQ(c[3], 1.0);
  // 16 bits: i0 = 0 uses tracks 0, 2, 3 and never track 1; i0 = 1 tracks 0, 1, 2.
  c = Decode({0, 1, 2, 3, 0, 0, 0, 0}, 16);
  EXPECT_EQ(c[0 + 4], 1.0);
  EXPECT_EQ(c[2 + 8], 1.0);
  EXPECT_EQ(c[3 + 12], 1.0);
  for (int n = 1; n < 64; n += 4) EXPECT_EQ(c[n], 0.0);
  c = Decode({1, 1, 2, 3, 0, 0, 0, 0}, 16);
  EXPECT_EQ(c[1 + 8], 1.0);
  EXPECT_EQ(c[2 + 12], 1.0);
  // 20 bits: 0x15 in track 0 is position 5 with the sign bit: -1 at sample 20.
  c = Decode({0x15, 0, 0, 0, 0, 0, 0, 0}, 20);
  EXPECT_EQ(c[20], -1.0);
  EXPECT_EQ(c[1] + c[2] + c[3], 3.0);
}

TEST(AcelpIcbTest, CoincidingPulsesAddUp) {
  // Two pulses at position 5 of track 1 with the same sign (36 bits: two per track).
  Code c = Decode({0, (5 << 4) | 5, 0, 0, 0, 0, 0, 0}, 36);
  EXPECT_EQ(c[1 + 20], 2.0);
  c = Decode({0, (1 << 8) | (5 << 4) | 5, 0, 0, 0, 0, 0, 0}, 36);
  EXPECT_EQ(c[1 + 20], -2.0);
}

TEST(AcelpIcbTest, RejectsUnknownSizesAndNull) {
  Code c;
  c.fill(7.0);
  const Words w{1, 2, 3, 4, 5, 6, 7, 8};
  for (int32_t bits : {0, 24, 32, 63, 65, -12}) {
    EXPECT_EQ(acelp_decode_icb(w.data(), bits, c.data()), DecResult::kLpdCodebook) << bits;
    for (double x : c) EXPECT_EQ(x, 0.0);
  }
  EXPECT_EQ(acelp_decode_icb(nullptr, 20, c.data()), DecResult::kLpdArgument);
  EXPECT_EQ(acelp_decode_icb(w.data(), 20, nullptr), DecResult::kLpdArgument);
}

TEST(AcelpIcbTest, EveryTrackCodeGivesItsPulseCountInItsTrack) {
  // 5-bit (20), 9-bit (36) and 13-bit (52) codes in every track, every index.
  const struct {
    int32_t bits, pulses, width;
  } sizes[] = {{20, 1, 5}, {36, 2, 9}, {52, 3, 13}};
  for (const auto& s : sizes)
    for (int track = 0; track < 4; ++track)
      for (int32_t idx = 0; idx < (1 << s.width); ++idx) {
        Words w{};
        w[track] = idx;
        Code c = Decode(w, s.bits);
        for (int t = 0; t < 4; ++t) {
          if (t == track) continue;
          // The other tracks hold index 0: their pulses sit at the track's first sample, positive.
          EXPECT_EQ(c[t], s.pulses) << s.bits;
          c[t] = 0.0;
        }
        SCOPED_TRACE(testing::Message() << s.bits << " bits, track " << track << ", index " << idx);
        ExpectTrack(c, track, s.pulses);
        if (testing::Test::HasFailure()) return;
      }
  // Random 16-bit four-pulse codes.
  std::mt19937 rng(64);
  for (int i = 0; i < 20000; ++i) {
    Words w{};
    const int track = static_cast<int>(rng() % 4);
    const uint32_t v = rng() & 0xFFFF;
    w[track] = static_cast<int32_t>(v >> 14);
    w[track + 4] = static_cast<int32_t>(v & 0x3FFF);
    Code c = Decode(w, 64);
    for (int t = 0; t < 4; ++t)
      if (t != track) c[t] = 0.0;
    SCOPED_TRACE(testing::Message() << "64 bits, track " << track << ", index " << v);
    ExpectTrack(c, track, 4);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(AcelpIcbTest, RandomPulseSetsRoundTripForEveryCodebookSize) {
  std::mt19937 rng(2026);
  for (int32_t bits : {12, 16, 20, 28, 36, 44, 52, 64}) {
    for (int trial = 0; trial < 3000; ++trial) {
      Words w{};
      Code want{};
      if (bits == 12) {
        const int32_t a = static_cast<int32_t>(rng() & 1), b = static_cast<int32_t>(rng() & 1);
        const auto p0 = RandomPulses(rng, 1), p1 = RandomPulses(rng, 1);
        w = {a, static_cast<int32_t>(EncodeTrack(p0)), b, static_cast<int32_t>(EncodeTrack(p1)), 0, 0, 0, 0};
        AddTrack(want, p0, 2 * a);
        AddTrack(want, p1, 1 + 2 * b);
      } else if (bits == 16) {
        const int32_t sel = static_cast<int32_t>(rng() & 1);
        const int tracks[2][3] = {{0, 2, 3}, {0, 1, 2}};
        w[0] = sel;
        for (int k = 0; k < 3; ++k) {
          const auto p = RandomPulses(rng, 1);
          w[k + 1] = static_cast<int32_t>(EncodeTrack(p));
          AddTrack(want, p, tracks[sel][k]);
        }
      } else {
        for (int t = 0; t < 4; ++t) {
          int count = 4;
          switch (bits) {
            case 20: count = 1; break;
            case 28: count = t < 2 ? 2 : 1; break;
            case 36: count = 2; break;
            case 44: count = t < 2 ? 3 : 2; break;
            case 52: count = 3; break;
            default: break;
          }
          const auto p = RandomPulses(rng, count);
          const uint32_t v = EncodeTrack(p);
          if (bits == 64) {
            w[t] = static_cast<int32_t>(v >> 14);
            w[t + 4] = static_cast<int32_t>(v & 0x3FFF);
          } else {
            w[t] = static_cast<int32_t>(v);
          }
          AddTrack(want, p, t);
        }
      }
      const Code got = Decode(w, bits);
      ASSERT_EQ(got, want) << bits << " bits, trial " << trial;
    }
  }
}

}  // namespace

}  // namespace lpd_acelp_icb_test
