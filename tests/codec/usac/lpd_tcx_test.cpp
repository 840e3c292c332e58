/*
 * Checks TCX synthesis from the window layout up to the overlap-added output. MakeStream builds a
 * stream with block modes and random spectra, lpd_tcx_prepare turns it into four LpdTcxBlock
 * entries, and lpd_tcx_synthesize adds one windowed block at a time into the overlap buffer of the
 * channel that LoadedChannel has loaded. The position tests look at which buffer samples became
 * nonzero, while the reconstruction test fills the blocks by hand and compares the output with a
 * known signal. Synthesis takes no channel argument, so a LoadedChannel must exist before a call
 * that is expected to write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/usac/lpd_lpc.h"
#include "codec/usac/lpd_tcx.h"
#include "codec/usac/lpd_tcx_tools.h"
#include "codec/usac/usac_fd_stream.h"
#include "codec/usac/usac_lpd_api.h"

namespace lpd_tcx_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(LpdTcxTest, WindowGeometry) {
  struct Case {
    int32_t m, a, short_left, lg, z, l, c, r, trailing;
  };
  // The right slope is a/4 and the left one a/4 or, when short, a/8; z is (lg - l) / 2 and c is lg
  // - (l + r) / 2. For m 3, a 768 and a short left slope: l = 96, r = 192, z = (768 - 96) / 2 =
  // 336, c = 768 - 144 = 624, and (768 - 192) / 2 = 288 zeros trail.
  for (const Case& k :
       {Case{3, 1024, 0, 1024, 384, 256, 768, 256, 384}, Case{2, 1024, 0, 512, 128, 256, 256, 256, 128},
        Case{1, 1024, 0, 256, 0, 256, 0, 256, 0}, Case{1, 768, 1, 192, 48, 96, 48, 192, 0},
        Case{3, 768, 1, 768, 336, 96, 624, 192, 288}, Case{2, 768, 0, 384, 96, 192, 192, 192, 96}}) {
    SCOPED_TRACE(testing::Message() << k.m << " " << k.a << " " << k.short_left);
    int32_t z = -1, l = -1, c = -1, r = -1;
    EXPECT_EQ(lpd_tcx_window_layout(k.m, k.a, k.short_left, &z, &l, &c, &r), k.lg);
    EXPECT_EQ(lpd_tcx_length(k.m, k.a), k.lg);
    EXPECT_EQ(z, k.z);
    EXPECT_EQ(l, k.l);
    EXPECT_EQ(c, k.c);
    EXPECT_EQ(r, k.r);
    EXPECT_EQ(2 * k.lg - (z + l + c + r), k.trailing);
    // The length is still returned when none of the four parts is asked for.
    EXPECT_EQ(lpd_tcx_window_layout(k.m, k.a, k.short_left, nullptr, nullptr, nullptr, nullptr), k.lg);
  }
  // 1000 and 776 are 62.5 and 48.5 times 16, and -16 is a multiple of 16 but not positive, so no
  // mode gives them a length.
  for (int32_t a : {0, -16, 1000, 776}) {
    for (int32_t m = 0; m <= 4; ++m) EXPECT_EQ(lpd_tcx_length(m, a), 0) << a << " " << m;
  }
  EXPECT_EQ(lpd_tcx_length(0, 1024), 0);
  EXPECT_EQ(lpd_tcx_length(4, 1024), 0);
  std::vector<int32_t> x(4096, 1), y(8192, 0);
  EXPECT_EQ(lpd_tcx_unfold_window(x.data(), 3, 4096, 0, 0, y.data()), 0);  // 2 lg above 4096
  EXPECT_EQ(lpd_tcx_unfold_window(nullptr, 1, 1024, 0, 0, y.data()), 0);
  EXPECT_EQ(lpd_tcx_unfold_window(x.data(), 1, 1000, 0, 0, y.data()), 0);
  // Here 2 lg is exactly 4096, the largest size that is accepted.
  EXPECT_EQ(lpd_tcx_unfold_window(x.data(), 3, 2048, 0, 0, y.data()), 4096);
}

TEST(LpdTcxTest, UnfoldingFollowsTheDctSymmetries) {
  // TCX20 of ccfl 1024: lg 256, slopes of 256; the flat ends of the window are the slopes' tips.
  std::vector<int32_t> x(256);
  // Distinct nonzero values make a wrong index or sign show up in the products.
  for (int32_t i = 0; i < 256; ++i) x[i] = (i + 1) * 1000;
  std::vector<int32_t> y(512);
  ASSERT_EQ(lpd_tcx_unfold_window(x.data(), 1, 1024, 0, 0, y.data()), 512);
  std::vector<int16_t> w(256);
  lpd_window_q15(256, 0, w.data());
  for (int32_t i = 0; i < 128; ++i) {
    // The product needs 64 bits: 256000 * 32767 is about 8.4e9. The shift rounds towards minus
    // infinity, so the sign has to be applied to v before the multiplication and not to the
    // result.
    const auto win = [](int64_t v, int32_t q) { return static_cast<int32_t>((v * q) >> 15); };
    // The four quarters of the 512 outputs read the upper half of x forwards, the upper half
    // backwards, the lower half backwards and the lower half forwards, the last three negated. At
    // i = 0 they use x[128], -x[255], -x[127] and -x[0]; the falling slope is w read from its end.
    ASSERT_EQ(y[i], win(x[128 + i], w[i]));
    ASSERT_EQ(y[128 + i], win(-x[255 - i], w[128 + i]));
    ASSERT_EQ(y[256 + i], win(-x[127 - i], w[255 - i]));
    ASSERT_EQ(y[384 + i], win(-x[i], w[127 - i]));
  }
}

struct StreamPtr {
  std::unique_ptr<LpdChannelStream> s{new LpdChannelStream{}};
  LpdChannelStream* operator->() { return s.get(); }
  LpdChannelStream* get() { return s.get(); }
};

// Block modes of a frame (mod[k] written into every block a TCX covers) and a TCX spectrum at every
// block a TCX starts at.
StreamPtr MakeStream(const std::vector<int32_t>& mods, int32_t ccfl, uint32_t seed) {
  StreamPtr p;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> q(-20, 20);
  // An entry is read only where a block starts, so {2, 2, 0, 1} is visited at k = 0, 2 and 3. The
  // list needs four entries.
  for (int32_t k = 0; k < 4;) {
    const int32_t m = mods[k];
    if (m == 0) {
      p->mod[k++] = 0;
      continue;
    }
    const int32_t span = m == 3 ? 4 : m;
    const int32_t lg = lpd_tcx_length(m, ccfl);
    for (int32_t j = k; j < k + span; ++j) p->mod[j] = m;
    p->tcx_lg[k] = lg;
    p->tcx_global_gain[k] = 60;
    p->tcx_noise_factor[k] = 5;
    // The upper half stays zero, which leaves whole runs of empty lines for the noise filling.
    for (int32_t i = 0; i < lg; ++i) p->tcx_spectrum[k][i] = i < lg / 2 ? q(rng) : 0;
    k += span;
  }
  p->core_mode_last = 1;
  return p;
}

struct Lsf {
  int32_t v[5][16];
};

Lsf DefaultLsf() {
  Lsf l{};
  // row is a reference to an array, so sizeof(row) is the full 16 values and not the size of a
  // pointer.
  for (auto& row : l.v) std::memcpy(row, lpd_lsf_default(), sizeof(row));
  return l;
}

// A fresh channel record, loaded as the working state with its overlap buffer reset to `hop`
// for the fixture's life.
struct LoadedChannel {
  std::unique_ptr<LpdChannelState> s{new LpdChannelState};
  explicit LoadedChannel(int32_t hop) {
    // new without braces leaves plain members unset, so the record is initialised before it is
    // loaded, and loaded before its overlap buffer is reset.
    lpd_state_init(s.get());
    lpd_state_load(s.get());
    lpd_ola_reset(s.get(), hop);
  }
  // The unique_ptr and this destructor together rule out copies and moves, so the store runs once
  // per fixture.
  ~LoadedChannel() { lpd_state_store(s.get()); }
  LpdChannelState* get() { return s.get(); }
};

// Nonzero range of the overlap buffer.
std::pair<int32_t, int32_t> Written(const LpdChannelState* st) {
  int32_t first = -1, last = -1;
  for (int32_t i = 0; i < kLpdOlaLength; ++i) {
    if (st->ola[i] != 0) {
      if (first < 0) first = i;
      last = i;
    }
  }
  // The range is half open. An all-zero buffer gives {-1, 0}, which is why the failure tests
  // compare first with -1.
  return {first, last + 1};
}

TEST(LpdTcxTest, BlockPositionsInTheOverlapBuffer) {
  const Lsf lsf = DefaultLsf();
  struct Case {
    std::vector<int32_t> mods;
    int32_t ccfl, k, prev_acelp, first, end;
  };
  // TCX80 of ccfl 1024: from 512 - 128 over 1280 samples. TCX20 before ACELP: up to the ACELP block
  // (256 + 512), and a TCX40 likewise (384 + 384). TCX20 after ACELP: ccfl/8 later than its slope
  // (640 + 128).
  for (const Case& c : {Case{{3, 3, 3, 3}, 1024, 0, 0, 384, 1664}, Case{{1, 0, 0, 0}, 1024, 0, 0, 384, 768},
                        Case{{0, 1, 1, 1}, 1024, 1, 1, 768, 1152}, Case{{2, 2, 0, 1}, 768, 0, 0, 288, 768},
                        Case{{1, 1, 2, 2}, 768, 2, 0, 672, 1248}}) {
    // The last case starts at 2 * 192 + 384 - 96 = 672 and spans the slopes and flat part of a
    // TCX40, 3 * 192 = 576 samples, so it ends at 1248.
    SCOPED_TRACE(testing::Message() << c.ccfl << " " << c.k);
    StreamPtr s = MakeStream(c.mods, c.ccfl, 7);
    LoadedChannel ch(c.ccfl);
    uint32_t seed = 1;
    LpdTcxBlock blocks[4];
    lpd_tcx_prepare(s.get(), lsf.v, c.ccfl, &seed, blocks);
    ASSERT_EQ(lpd_tcx_synthesize(s.get(), blocks, lsf.v, c.k, c.ccfl, c.prev_acelp, 32768), DecResult::kOk);
    const auto [first, end] = Written(ch.get());
    // The slope's first and last windowed samples may round to 0; allow a few samples.
    EXPECT_NEAR(first, c.first, 2);
    EXPECT_NEAR(end, c.end, 2);
    // The tolerance works inwards only: rounding may shorten the range by up to 2 samples, but no
    // sample outside it may be written.
    EXPECT_GE(first, c.first);
    EXPECT_LE(end, c.end);
    EXPECT_EQ(ch.get()->last_tcx_mode, c.mods[c.k]);
  }
}

TEST(LpdTcxTest, Tcx80RecordsTheRangeBeyondTheFrame) {
  const Lsf lsf = DefaultLsf();
  StreamPtr s = MakeStream({3, 3, 3, 3}, 1024, 3);
  LoadedChannel ch(1024);
  uint32_t seed = 9;
  LpdTcxBlock blocks[4];
  EXPECT_EQ(lpd_tcx_prepare(s.get(), lsf.v, 1024, &seed, blocks), 1);
  ASSERT_EQ(lpd_tcx_synthesize(s.get(), blocks, lsf.v, 0, 1024, 0, 32768), DecResult::kOk);
  // The block spans 384 to 384 + 1280 = 1664, so the part past the hop of 1024 is what the next
  // frame has to overlap with.
  EXPECT_EQ(ch.get()->ola_range_start, 1024);
  EXPECT_EQ(ch.get()->ola_range_end, 1664);
  // 1536 is the middle of the right slope, which runs from 1408 to 1664.
  EXPECT_EQ(ch.get()->last_tcx_end, 384 + 128 + 1024);
  EXPECT_EQ(ch.get()->last_tcx_gain, blocks[0].gain);
  EXPECT_EQ(ch.get()->lf_gains_valid, 1);
}

TEST(LpdTcxTest, BadGeometryOrMissingSpectrumFailsWithoutWriting) {
  const Lsf lsf = DefaultLsf();
  for (int32_t ccfl : {1000, 1032}) {  // multiples of 8, not of 16
    // The stream is built for 1024 and is valid in itself, so only the ccfl passed to the two
    // calls below is wrong.
    StreamPtr s = MakeStream({1, 1, 1, 1}, 1024, 5);
    LoadedChannel ch(1024);
    uint32_t seed = 1;
    LpdTcxBlock blocks[4];
    lpd_tcx_prepare(s.get(), lsf.v, ccfl, &seed, blocks);
    for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(lpd_tcx_synthesize(s.get(), blocks, lsf.v, k, ccfl, 0, 32768), DecResult::kLpdTcxBlock);
    EXPECT_EQ(Written(ch.get()).first, -1);
  }
  StreamPtr s = MakeStream({1, 1, 1, 1}, 1024, 5);
  // Cleared blocks have a null spectrum and a length of 0, as if lpd_tcx_prepare had not run.
  LpdTcxBlock none[4] = {};
  LoadedChannel ch(1024);
  EXPECT_EQ(lpd_tcx_synthesize(s.get(), none, lsf.v, 0, 1024, 0, 32768), DecResult::kLpdTcxBlock);
  EXPECT_EQ(lpd_tcx_synthesize(nullptr, none, lsf.v, 0, 1024, 0, 32768), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_tcx_synthesize(s.get(), none, lsf.v, 4, 1024, 0, 32768), DecResult::kLpdArgument);
  EXPECT_EQ(Written(ch.get()).first, -1);
}

// Perfect reconstruction: a known signal through a test-side forward MDCT with the TCX windows,
// synthesised block by block and overlap-added frame by frame, comes back between the first and
// the last overlap.
struct PrCase {
  int32_t ccfl;
  std::vector<int32_t> mods;
  bool short_left;
};

// Returns the signal-to-noise ratio in dB, or -1.0 when a synthesis call fails, which is below the
// limit the test sets.
double PerfectReconstructionSnr(const PrCase& pc) {
  const int32_t a = pc.ccfl, h = a, frames = 3;
  // The last frame's TCX80 starts at time 2a and has 2a windowed samples; with the one-frame lead
  // its last index is 5a - 1, which just fits in frames + 2 = 5 frames.
  std::vector<double> signal(static_cast<size_t>((frames + 2) * a));
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (size_t t = 0; t < signal.size(); ++t)
    signal[t] = 3000.0 * std::sin(0.013 * t) + 1500.0 * std::sin(0.21 * t + 1.0) + 300.0 * u(rng);
  const Lsf lsf = DefaultLsf();
  LoadedChannel ch(h);
  // This must follow the construction of ch, which loads the working state. Together with
  // core_mode_last = 0 in the first frame it selects the short left slope.
  lpd_working_state()->fd_state_word = pc.short_left ? kUsacEightShort : 0;
  std::vector<double> out;
  int32_t check_from = -1;
  for (int32_t f = 0; f < frames; ++f) {
    StreamPtr s = MakeStream(pc.mods, a, 1);
    s->core_mode_last = f == 0 && pc.short_left ? 0 : 1;
    LpdTcxBlock blocks[4] = {};
    std::vector<std::vector<int32_t>> spectra(4);
    for (int32_t k = 0; k < 4;) {
      const int32_t m = pc.mods[k];
      const bool sl = f == 0 && k == 0 && pc.short_left;
      int32_t z, l, c, r;
      const int32_t lg = lpd_tcx_window_layout(m, a, sl ? 1 : 0, &z, &l, &c, &r);
      // zb assumes the full a/4 slope even when the left one is short, because a short slope moves
      // z but not the block. For a = 768 and m = 1, zb is 0 and t0 is 384 - 96 = 288 either way.
      const int32_t zb = (lg - a / 4) / 2;
      const int32_t t0 = f * h + k * a / 4 + h / 2 - a / 8 - zb;  // time of windowed sample 0
      // The first block's left slope has no earlier block to cancel its aliasing, so the
      // comparison starts behind it, for example at 288 + 48 + 96 = 432.
      if (check_from < 0) check_from = t0 + z + l;
      std::vector<double> win(2 * lg, 0.0);
      for (int32_t i = 0; i < l; ++i) win[z + i] = std::sin(kPi / (2.0 * l) * (i + 0.5));
      for (int32_t i = 0; i < c; ++i) win[z + l + i] = 1.0;
      for (int32_t i = 0; i < r; ++i) win[z + l + c + i] = std::cos(kPi / (2.0 * r) * (i + 0.5));
      std::vector<double> spec(lg);
      for (int32_t kk = 0; kk < lg; ++kk) {
        double acc = 0;
        for (int32_t n = 0; n < 2 * lg; ++n) {
          if (win[n] == 0.0) continue;
          const double t = t0 + n + a;  // the signal starts a frame early so t0 may be negative
          acc += signal[static_cast<size_t>(t)] * win[n] * std::cos(kPi / lg * (n + 0.5 + lg / 2.0) * (kk + 0.5));
        }
        // The cosines summed over lg lines give lg / 2 and the synthesis divides by lg, so the
        // factor 2 brings the result back to unit level.
        spec[kk] = 2.0 * acc;
      }
      spectra[k].resize(lg);
      fxp_from_double_block(spec.data(), lg, spectra[k].data(), &blocks[k].exponent);
      blocks[k].lg = lg;
      blocks[k].gain = 0;  // unit gain
      // The block only points at the samples, so spectra, whose four vectors exist from the start,
      // has to outlive the synthesis call.
      blocks[k].spectrum = spectra[k].data();
      if (lpd_tcx_synthesize(s.get(), blocks, lsf.v, k, a, 0, 32768) != DecResult::kOk) return -1.0;
      k += m == 3 ? 4 : m;
    }
    std::vector<int32_t> frame(h);
    // Read the finished hop before advancing, since the next frame places its blocks from the
    // start of the buffer again.
    lpd_ola_read(ch.get(), frame.data());
    lpd_ola_advance(ch.get());
    // The output is in Q14, so 16384 stands for 1.0.
    for (int32_t v : frame) out.push_back(v / 16384.0);
  }
  // Output sample t is signal time t (block k starts at buffer index k a/4 + h/2 of its frame).
  double sig = 0, err = 0;
  for (int32_t t = check_from; t < frames * h; ++t) {
    const double ref = signal[static_cast<size_t>(t + a)];
    sig += ref * ref;
    err += (out[t] - ref) * (out[t] - ref);
  }
  // The floor on err avoids a division by zero for an exact match.
  return 10.0 * std::log10(sig / std::max(err, 1e-300));
}

TEST(LpdTcxTest, PerfectReconstructionForEveryModeAndFrameLength) {
  for (const PrCase& c : {PrCase{1024, {1, 1, 1, 1}, false}, PrCase{1024, {2, 2, 2, 2}, false},
                          PrCase{1024, {3, 3, 3, 3}, false}, PrCase{1024, {1, 1, 2, 2}, true},
                          PrCase{768, {1, 1, 1, 1}, true}, PrCase{768, {2, 2, 1, 1}, false},
                          PrCase{768, {3, 3, 3, 3}, true}}) {
    SCOPED_TRACE(testing::Message() << c.ccfl << " " << c.mods[0] << c.mods[1] << c.mods[2] << c.mods[3] << " "
                                    << c.short_left);
    EXPECT_GE(PerfectReconstructionSnr(c), 80.0);
  }
}

}  // namespace

}  // namespace lpd_tcx_test
