// The AAC core (ER syntax, HCR, reconstruction, filter bank) on real DRM superframes, frame by
// frame, against an independent decoder: Debian's DRM build of libfaad2, loaded at run time.
// (loader in faad_oracle.h)
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/aac/aac_hcr.h"
#include "codec/aac/aac_reconstruct.h"
#include "codec/aac/aac_syntax.h"
#include "codec/aac/aac_tables.h"
#include "codec/aac/bitreader.h"
#include "codec/aac/dec_crc.h"
#include "testkit/codec/aac/er_aac_writer.h"
#include "codec/aac/faad_oracle.h"
#include "support/TestData.h"

namespace aac_core_oracle_test {

namespace {

using faad_oracle::Faad;

// Checks the AAC core's PCM against a reference decoder, allowing a difference of one step per
// sample. The first test cuts recorded superframes into frames and runs each through parse, CRC
// check, HCR decoding and reconstruction; the second writes its own stereo frames and takes them
// down the same path, with the CRC used only for the reference. Frames of one stream must be
// decoded in order, because the channel state and the noise state carry over from one to the next.
// Both tests are skipped when the reference library can't be loaded.
struct Superframe {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> crc;
};

// ETSI ES 201 980 audio superframe for AAC with 10 frames: nine 12-bit frame borders (14 header
// bytes), ten CRC-8 bytes, then the frames. The test files carry 44 bytes of recording header.
bool ReadSuperframe(const std::filesystem::path& p, Superframe* sf) {
  std::ifstream f(p, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // 24 is the 14 header bytes plus the ten CRC bytes, so past this check the header reads stay in
  // bounds and payload can't be negative.
  if (all.size() < 44 + 24) return false;
  const std::vector<uint8_t> s(all.begin() + 44, all.end());
  const int n = 10, header = 14;
  const int payload = static_cast<int>(s.size()) - header - n;
  std::vector<int> borders;
  for (int i = 0; i < n - 1; ++i) {
    const int bit = 12 * i;
    // Two 12-bit borders share three bytes. Border 0 is bytes 0 and 1 shifted right by 4; border 1
    // starts at bit 12, so it is bytes 1 and 2 with no shift, and the mask drops the upper four
    // bits.
    const int v = ((s[static_cast<size_t>(bit / 8)] << 8) | s[static_cast<size_t>(bit / 8 + 1)]) >> (4 - bit % 8) & 0xFFF;
    borders.push_back(v);
  }
  // The tenth frame has no border in the header: it runs to the end of the payload.
  borders.push_back(payload);
  int prev = 0;
  for (int i = 0; i < n; ++i) {
    // Borders count from the start of the payload and must rise strictly, so an empty frame or one
    // past the end is refused. Frames already appended stay in sf on failure.
    if (borders[static_cast<size_t>(i)] <= prev || borders[static_cast<size_t>(i)] > payload) return false;
    const auto* start = s.data() + header + n + prev;
    sf->frames.emplace_back(start, start + (borders[static_cast<size_t>(i)] - prev));
    sf->crc.push_back(s[static_cast<size_t>(header + i)]);
    prev = borders[static_cast<size_t>(i)];
  }
  return true;
}

// Our core on one mono frame; false when any stage rejects it.
bool DecodeFrame(const std::vector<uint8_t>& frame, uint8_t crc, AacChannelState* state, int32_t* noise,
                 std::vector<int>* pcm) {
  BitReader r;
  bitreader_init(&r, frame.data(), frame.size() * 8);
  AacIcsStream s;
  if (aac_parse_sce(&r, 24000, &s) != DecResult::kOk) return false;
  // The CRC covers only the bits ahead of the spectral data, and that length is known only once
  // the parse has succeeded.
  if (dec_crc8_bits(frame.data(), static_cast<uint64_t>(s.spectral_start)) != crc) return false;
  int32_t q[960];
  // The spectral stage gets its own reader at bit 0 of the frame, since r has already been used by
  // the parse.
  BitReader whole;
  bitreader_init(&whole, frame.data(), frame.size() * 8);
  if (aac_hcr_decode_channel(&whole, 24000, &s, q) != DecResult::kOk) return false;
  // kOk alone isn't enough here: the count of the last HCR call must be zero too, so a frame
  // decoded with errors fails.
  if (aac_hcr_last_error_count() != 0) return false;
  double out[960];
  if (aac_reconstruct_sce(&s, q, 24000, state, out, noise) != DecResult::kOk) return false;
  pcm->clear();
  for (double x : out) {
    // Clamping comes first so that the rounded value fits 16 bits: 32767.0 + 0.5 truncates back to
    // 32767. Halves round away from zero, 2.5 to 3 and -2.5 to -3.
    x = std::min(32767.0, std::max(-32768.0, x));
    pcm->push_back(static_cast<int>(x >= 0 ? x + 0.5 : x - 0.5));
  }
  return true;
}

TEST(AacCoreOracleTest, TwentySuperframesMatchIndependentDecoder) {
  if (!mivo::test::HaveTestData("aac")) GTEST_SKIP() << "no test data";
  Faad faad;
  if (!faad.ok()) GTEST_SKIP() << "libfaad_drm.so.2 not installed";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(mivo::test::TestDataPath("aac")))
    if (e.path().extension() == ".aac") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 20u);

  int frames_compared = 0;
  double peak = 0;
  for (const auto& p : files) {
    SCOPED_TRACE(p.filename().string());
    Superframe sf;
    ASSERT_TRUE(ReadSuperframe(p, &sf));
    std::vector<std::vector<uint8_t>> faad_in;
    for (size_t i = 0; i < sf.frames.size(); ++i) {
      std::vector<uint8_t> f;
      // The reference takes each frame with its CRC byte in front; our core gets the two
      // separately.
      f.push_back(sf.crc[i]);
      f.insert(f.end(), sf.frames[i].begin(), sf.frames[i].end());
      faad_in.push_back(f);
    }
    const auto ref = faad.Decode(faad_in, 24000);
    ASSERT_EQ(ref.size(), sf.frames.size());

    // Every file is a stream of its own, so channel and noise state start from zero here and then
    // run through its ten frames.
    AacChannelState state;
    std::memset(&state, 0, sizeof(state));
    int32_t noise = 0;
    std::vector<int> ours_all, ref_all;
    for (size_t i = 0; i < sf.frames.size(); ++i) {
      std::vector<int> pcm;
      ASSERT_TRUE(DecodeFrame(sf.frames[i], sf.crc[i], &state, &noise, &pcm)) << "frame " << i;
      ours_all.insert(ours_all.end(), pcm.begin(), pcm.end());
      if (i > 0) {
        ASSERT_EQ(ref[i].size(), 960u) << "reference rejected frame " << i;
      }
      ref_all.insert(ref_all.end(), ref[i].begin(), ref[i].end());
    }
    ASSERT_GE(ref_all.size(), 960u * 9);
    // Align: the reference drops its first frame and may delay its output by whole frames.
    size_t best_shift = 0;
    // -1 means no shift has been tried yet. The error is the largest sample difference, so one
    // wrong sample spoils a shift; on a tie the smaller shift stays. If ref[0] is empty and ref[1]
    // matches our frame 1, the best shift is 960.
    long best_err = -1;
    for (size_t shift = 0; shift <= 1920; shift += 960) {
      long err = 0;
      for (size_t n = 0; n < ref_all.size() && n + shift < ours_all.size(); ++n)
        err = std::max<long>(err, std::abs(ref_all[n] - ours_all[n + shift]));
      if (best_err < 0 || err < best_err) {
        best_err = err;
        best_shift = shift;
      }
    }
    EXPECT_LE(best_err, 1) << "shift " << best_shift;
    for (int v : ours_all) peak = std::max(peak, std::abs(static_cast<double>(v)));
    frames_compared += static_cast<int>(std::min(ref_all.size(), ours_all.size() - best_shift) / 960);
  }
  // Nine frames from each of 20 files: with a shift of 960, min(8640, 9600 - 960) / 960 = 9. A
  // shift of 1920 leaves at most eight, so it can't be the rule.
  EXPECT_GE(frames_compared, 180);
  EXPECT_GT(peak, 1000.0);  // real audio, not silence on both sides
}

// Written stereo frames through every window sequence with M/S, intensity and TNS (no noise
// substitution: the two decoders' noise generators differ), against the independent decoder.
TEST(AacCoreOracleTest, WrittenStereoFramesWithAllToolsMatchIndependentDecoder) {
  Faad faad;
  if (!faad.ok()) GTEST_SKIP() << "libfaad_drm.so.2 not installed";
  // The fixed seed makes the frames repeatable, but every draw shifts those after it: adding or
  // removing one changes all later test data.
  std::mt19937 rng(99);
  const erw::Bands b = erw::bands_for_rate(24000);
  struct FrameSpec {
    int seq, shape, grouping;
  };
  // Start (1) comes before eight short (2), and stop (3) after it, as the windows need to overlap.
  // Grouping 0b1111111 joins all eight short windows; 0 keeps them apart.
  const FrameSpec specs[] = {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 0, 0b0110101}, {2, 1, 0b1111111},
                             {3, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 1, 0}, {0, 1, 0}};
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> crcs;
  for (const FrameSpec& fs : specs) {
    const bool shortw = fs.seq == 2;
    erw::Ics ics{fs.seq, fs.shape, shortw ? 14 : 40, fs.grouping};
    const auto groups = erw::group_lengths(ics);
    erw::Channel ch[2];
    std::vector<int> used;
    for (int c = 0; c < 2; ++c) {
      // Short windows carry eight times the amplitude per line: lower their gain.
      ch[c].global_gain = shortw ? 108 : 132;
      // sf and is are running absolute values, kept apart because intensity positions don't follow
      // the scale factors. win is the first window of the current group.
      int sf = ch[c].global_gain, is = 0, win = 0;
      for (size_t g = 0; g < groups.size(); ++g) {
        for (int k = 0; k < ics.max_sfb; ++k) {
          int cb = 1 + static_cast<int>(rng() % 11);
          if (c == 1 && k % 7 == 3) cb = (k % 2) ? 14 : 15;  // intensity in the right channel
          ch[c].cb.push_back(cb);
          if (cb >= 14) {
            is += static_cast<int>(rng() % 9) - 4;
            ch[c].value.push_back(is);
            if (c == 0) used.push_back(static_cast<int>(rng() & 1));
            continue;
          }
          sf += static_cast<int>(rng() % 7) - 3;
          ch[c].value.push_back(sf);
          if (c == 0) used.push_back(static_cast<int>(rng() & 1));
          // Largest magnitude to draw for each codebook, for example 7 for books 7 and 8. Book 11
          // goes to 30, which takes in escape-coded values above 15.
          const int m = cb >= 11 ? 30 : (cb >= 9 ? 12 : (cb >= 7 ? 7 : (cb >= 5 ? 4 : (cb >= 3 ? 2 : 1))));
          const int* off = shortw ? b.short_off : b.long_off;
          for (int j = 0; j < (shortw ? groups[g] : 1); ++j)
            for (int l = off[k]; l < off[k + 1]; ++l) {
              // Falling spectrum: a plausible signal that keeps the PCM well inside 16 bits.
              const int lim = std::max(0, m - l / (shortw ? 10 : 80));
              // Lines are stored window by window, 120 apart; for long frames win and j are 0,
              // leaving just l. With lim 3 the value is rng() % 7 - 3, so -3 to 3.
              ch[c].q[static_cast<size_t>(120 * (win + j) + l)] = static_cast<int>(rng() % (2 * lim + 1)) - lim;
            }
        }
        win += shortw ? groups[g] : 0;
      }
      ch[c].tns_present = rng() & 1;
      for (int w = 0; w < (shortw ? 8 : 1); ++w) {
        erw::TnsWindow& t = ch[c].tns[w];
        t.n_filt = shortw ? static_cast<int>(rng() & 1) : 1 + static_cast<int>(rng() % 2);
        t.coef_res = static_cast<int>(rng() & 1);
        for (int f = 0; f < t.n_filt; ++f) {
          t.f[f].length = shortw ? 1 + static_cast<int>(rng() % 10) : 5 + static_cast<int>(rng() % 20);
          t.f[f].order = 1 + static_cast<int>(rng() % (shortw ? 7 : 12));
          t.f[f].direction = static_cast<int>(rng() & 1);
          t.f[f].compress = 0;
          const int half = 4 << t.coef_res;  // 3 or 4 bit coefficients
          // Gives -2 to 1 for coef_res 0 and -4 to 3 for coef_res 1. The cast comes before the
          // subtraction, which would otherwise wrap in unsigned arithmetic.
          for (int i = 0; i < t.f[f].order; ++i) t.f[f].coef[i] = static_cast<int>(rng() % (half)) - half / 2;
        }
      }
    }
    // ms_mask_present 1, 2 and 0 in turn: intensity signs under each mask.
    const int mask = std::array<int, 3>{1, 2, 0}[frames.size() % 3];
    const erw::Element e = erw::Writer(24000).cpe(ics, mask, used, ch[0], ch[1]);
    frames.push_back(e.bytes);
    crcs.push_back(dec_crc8_bits(e.bytes.data(), static_cast<uint64_t>(e.side_info_bits)));
  }
  std::vector<std::vector<uint8_t>> faad_in;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::vector<uint8_t> f{crcs[i]};
    f.insert(f.end(), frames[i].begin(), frames[i].end());
    faad_in.push_back(f);
  }
  const auto ref_l = faad.Decode(faad_in, 24000, 2, 0);
  const auto ref_r = faad.Decode(faad_in, 24000, 2, 1);

  AacChannelState st[2];
  std::memset(st, 0, sizeof(st));
  int32_t noise = 0;
  double peak = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i << " sequence " << specs[i].seq);
    BitReader r;
    bitreader_init(&r, frames[i].data(), frames[i].size() * 8);
    AacIcsStream s[2];
    int32_t mask = 0;
    uint8_t used[kAacMaxBands];
    ASSERT_EQ(aac_parse_cpe(&r, 24000, s, &mask, used), DecResult::kOk);
    int32_t q[2][960];
    for (int c = 0; c < 2; ++c) {
      // Back to bit 0 for each channel: the HCR call finds the channel's data through s[c], not
      // from where the last call stopped.
      bitreader_init(&r, frames[i].data(), frames[i].size() * 8);
      ASSERT_EQ(aac_hcr_decode_channel(&r, 24000, &s[c], q[c]), DecResult::kOk);
    }
    double out[2][960];
    ASSERT_EQ(aac_reconstruct_cpe(&s[0], q[0], &s[1], q[1], 24000, &st[0], &st[1], mask, used, out[0], out[1], &noise),
              DecResult::kOk);
    // Frame 0 is still decoded above, because its overlap is part of the output of frame 1.
    if (i == 0) continue;  // the reference holds its first frame back
    ASSERT_EQ(ref_l[i].size(), 960u);
    ASSERT_EQ(ref_r[i].size(), 960u);
    int worst = 0;
    for (int n = 0; n < 960; ++n)
      for (int c = 0; c < 2; ++c) {
        const double x = std::min(32767.0, std::max(-32768.0, out[c][n]));
        const int ours = static_cast<int>(x >= 0 ? x + 0.5 : x - 0.5);
        const int ref = (c == 0 ? ref_l : ref_r)[i][static_cast<size_t>(n)];
        worst = std::max(worst, std::abs(ours - ref));
        peak = std::max(peak, std::abs(x));
      }
    EXPECT_LE(worst, 1);
  }
  EXPECT_GT(peak, 500.0);
  // The peak is taken after clamping, so staying below 32000 shows that no compared sample was
  // clipped, which could hide a difference.
  EXPECT_LT(peak, 32000.0);
}

}  // namespace

}  // namespace aac_core_oracle_test
