/*
 * Checks the LPD channel parser by writing known frame fields with the test writer, parsing the
 * bits back and comparing the stored fields and the final reader position. Write starts a new
 * arithmetic encoder and Parse resets a context, so single-frame tests begin from matching states;
 * the channel pair test keeps one encoder and one context per channel across two units. Further
 * tests cover pitch lags, FAC scaling, truncated data and bad arguments directly. The last one
 * feeds random bytes and requires bounded fields even when parsing fails.
 */
#include "codec/usac/lpd_bitstream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codec/usac/lpd_avq.h"
#include "codec/usac/lpd_fxp.h"
#include "testkit/codec/usac/lpd_random_frames.h"
#include "testkit/codec/usac/usac_lpd_writer.h"

namespace lpd_bitstream_test {

namespace {

using namespace usac_writer;

// The lattice point the AVQ code of `a` stands for (the lattice functions are checked
// exhaustively on their own).
std::vector<int32_t> Point(const AvqVector& a) {
  std::vector<int32_t> p(8, 0);
  if (a.qn == 0) return p;
  int n, r;
  AvqSplit(a.qn, &n, &r);
  lpd_re8_decode_base_index(n, a.index, p.data());
  if (r > 0) {
    int32_t v[8];
    lpd_re8_voronoi_vector(a.k, r, v);
    // The base point is scaled by 2^r before the Voronoi part is added: with r = 2, a base
    // component of 3 and an extension of -1 give 11.
    for (int i = 0; i < 8; ++i) p[static_cast<size_t>(i)] = p[static_cast<size_t>(i)] * (1 << r) + v[i];
  }
  return p;
}

struct Parsed {
  std::unique_ptr<LpdChannelStream> s = std::make_unique<LpdChannelStream>();
  DecResult rc = DecResult::kOk;
  // Set whether or not the parse succeeded, so a test can also check where a failing parse
  // stopped.
  uint64_t end = 0;
};

// A negative bit count stands for everything written; a smaller count cuts the data short while
// the bytes behind it remain in the buffer.
Parsed Parse(const BitWriter& w, int ccfl, int independent, int rate, int64_t bits = -1) {
  Parsed p;
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(bits < 0 ? w.bits() : bits));
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  p.rc = lpd_read_channel_stream(&r, &ctx, ccfl, independent, rate, p.s.get());
  p.end = bitreader_position(&r);
  return p;
}

// The encoder lives only for this call, so no arithmetic context carries over from one written
// frame to the next.
BitWriter Write(const LpdFrameFields& f, int ccfl, bool independent) {
  BitWriter w;
  ArithEncoder enc;
  WriteLpdChannelStream(w, f, ccfl, independent, enc);
  return w;
}

// Compares every field the parser keeps with what the writer was given.
void ExpectSame(const LpdFrameFields& f, const LpdChannelStream& s, int ccfl) {
  EXPECT_EQ(s.acelp_core_mode, f.acelp_core_mode);
  EXPECT_EQ(s.lpd_mode, f.lpd_mode);
  EXPECT_EQ(s.bpf_control_info, f.bpf_control_info);
  EXPECT_EQ(s.core_mode_last, f.core_mode_last);
  EXPECT_EQ(s.fac_data_present, f.fac_data_present);
  int mod[4];
  LpdModes(f.lpd_mode, mod);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(s.mod[k], mod[k]);
  ASSERT_EQ(s.acelp_block_count, static_cast<int>(f.acelp.size()));
  ASSERT_EQ(s.tcx_block_count, static_cast<int>(f.tcx.size()));
  ASSERT_EQ(s.fac_block_count, static_cast<int>(f.fac.size()));
  EXPECT_EQ(s.nb_subfr, ccfl / 256);
  const std::vector<int> widths = IcbWidths(f.acelp_core_mode);
  for (size_t b = 0; b < f.acelp.size(); ++b) {
    // The parser stores ACELP blocks from index 1, while the writer's list starts at 0.
    EXPECT_EQ(s.acelp_mean_energy[b + 1], f.acelp[b].mean_energy);
    for (int i = 0; i < ccfl / 256; ++i) {
      const LpdAcelpSubframe& got = s.acelp[b + 1][i];
      const AcelpSubframeFields& want = f.acelp[b].sub[i];
      EXPECT_EQ(got.acb_index, want.acb_index);
      EXPECT_EQ(got.ltp_filtering_flag, want.ltp_filtering_flag);
      EXPECT_EQ(got.gains, want.gains);
      EXPECT_GE(got.fraction, 0);
      EXPECT_LE(got.fraction, 3);
      // Only the codebook indexes that the core mode uses are compared; widths holds one entry for
      // each.
      for (size_t w = 0; w < widths.size(); ++w) EXPECT_EQ(got.icb_index[w], want.icb[w]);
    }
  }
  size_t t = 0;
  for (int k = 0; k < 4; ++k) {
    // The parser files a TCX block under the quarter where it starts and leaves length 0
    // elsewhere, while the writer keeps a packed list. So t advances only on nonzero lengths.
    if (s.tcx_lg[k] == 0) continue;
    ASSERT_LT(t, f.tcx.size());
    const TcxBlockFields& want = f.tcx[t++];
    EXPECT_EQ(s.tcx_lg[k], static_cast<int>(want.lines.size()));
    EXPECT_EQ(s.tcx_noise_factor[k], want.noise_factor);
    EXPECT_EQ(s.tcx_global_gain[k], want.global_gain);
    for (size_t i = 0; i < want.lines.size(); ++i) ASSERT_EQ(s.tcx_spectrum[k][i], want.lines[i]) << "block " << k << " line " << i;
  }
  for (size_t i = 0; i < f.fac.size(); ++i) {
    EXPECT_EQ(s.fac_gain_index[i], f.fac[i].gain);
    EXPECT_EQ(s.fac_length[i], static_cast<int>(8 * f.fac[i].vectors.size()));
    for (size_t v = 0; v < f.fac[i].vectors.size(); ++v) {
      const std::vector<int32_t> p = Point(f.fac[i].vectors[v]);
      for (size_t c = 0; c < 8; ++c) ASSERT_EQ(s.fac_lattice[i][8 * v + c], p[c]) << "FAC " << i;
    }
  }
  // LPC0 is sent only after an FD frame and LPC4 in every frame; the middle ones depend on the
  // block modes. If mod[0] and mod[2] are both 3, none of the three middle filters is present.
  const bool present[5] = {f.core_mode_last == 0, mod[0] < 2, mod[0] != 3, mod[2] < 2, true};
  for (int l = 0; l < 5; ++l) {
    EXPECT_EQ(s.lpc_present[l], present[l] ? 1 : 0) << "LPC" << l;
    if (!present[l]) {
      EXPECT_EQ(s.lpc_mode[l], -1);
      continue;
    }
    const LpcFields& want = f.lpc[l];
    EXPECT_EQ(s.lpc_mode[l], want.mode) << "LPC" << l;
    // An index exists only for mode 0; with other modes the parser must store -1.
    const bool absolute = want.mode == 0;
    EXPECT_EQ(s.lpc_index[l], absolute ? want.index : -1) << "LPC" << l;
    // LPC1 in mode 1 carries no AVQ refinement, so its sixteen stored values must be zero whatever
    // the writer's fields contain.
    const bool refined = !(l == 1 && want.mode == 1);
    for (int v = 0; v < 2; ++v) {
      const std::vector<int32_t> p = refined ? Point(want.avq[v]) : std::vector<int32_t>(8, 0);
      for (size_t c = 0; c < 8; ++c) ASSERT_EQ(s.lpc_avq[l][8 * v + static_cast<int>(c)], p[c]) << "LPC" << l;
    }
  }
}

TEST(LpdBitstreamTest, RandomFramesRoundTripThroughTheWriter) {
  std::mt19937 rng(30);
  for (int trial = 0; trial < 240; ++trial) {
    // The divisors of trial differ from field to field, so the settings change at different paces
    // and meet in varied combinations. The modulus 26 runs through lpd_mode 0 to 25, the accepted
    // range.
    const int ccfl = trial % 2 == 0 ? 1024 : 768;
    const int rates[4] = {6000, 12800, 16000, 24000};
    const int rate = rates[(trial / 2) % 4];
    const int lpd_mode = trial % 26;
    const int acelp_core_mode = (trial / 3) % 8;
    const int history = (trial / 5) % 3;  // after LPD with FAC, after LPD without, after FD with FAC
    const int core_mode_last = history == 2 ? 0 : 1;
    const int fac_present = history == 1 ? 0 : 1;
    const bool independent = (trial / 7) % 2 == 0;
    SCOPED_TRACE(testing::Message() << "trial " << trial << " lpd_mode " << lpd_mode << " ccfl " << ccfl);
    const LpdFrameFields f = RandomFrame(rng, ccfl, lpd_mode, acelp_core_mode, core_mode_last, fac_present);
    BitWriter w = Write(f, ccfl, independent);
    // Recorded before the extra byte, so the parser is required to stop exactly at the end of its
    // own data.
    const int64_t end = w.bits();
    w.Put(0x3C, 8);  // the SBR or the next element follows in a real unit
    const Parsed p = Parse(w, ccfl, independent ? 1 : 0, rate);
    ASSERT_EQ(p.rc, DecResult::kOk);
    EXPECT_EQ(p.end, static_cast<uint64_t>(end));
    // ExpectSame leaves t0 out and checks the fraction only for its range; the rate-dependent lags
    // are checked in PitchLagsFollowTheLagTable.
    ExpectSame(f, *p.s, ccfl);
  }
}

TEST(LpdBitstreamTest, BlockLayoutsAndFacPlacement) {
  std::mt19937 rng(1);
  struct Case {
    int lpd_mode;
    int core_mode_last;
    int fac_present;
    int acelp, tcx;
    std::vector<int> types, positions;
  };
  // Type 2 marks a change from TCX to ACELP and type 3 the reverse, each at the quarter where the
  // new block starts. A frame that opens with ACELP has type 1 at position 0 after LPD, or type 4
  // after FD. The type 4 entry is stored last although its position is 0.
  const std::vector<Case> cases = {
      {25, 1, 0, 0, 1, {}, {}},
      {0, 1, 0, 4, 0, {}, {}},
      {0, 1, 1, 4, 0, {1}, {0}},
      {5, 1, 0, 2, 2, {2, 3, 2}, {1, 2, 3}},   // TCX, ACELP, TCX, ACELP
      {16, 0, 1, 2, 1, {2, 4}, {2, 0}},        // TCX40, ACELP, ACELP after FD: closing FAC with gain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lpd_mode);
    const LpdFrameFields f = RandomFrame(rng, 1024, c.lpd_mode, 2, c.core_mode_last, c.fac_present);
    const Parsed p = Parse(Write(f, 1024, true), 1024, 1, 12800);
    ASSERT_EQ(p.rc, DecResult::kOk);
    EXPECT_EQ(p.s->acelp_block_count, c.acelp);
    EXPECT_EQ(p.s->tcx_block_count, c.tcx);
    ASSERT_EQ(p.s->fac_block_count, static_cast<int>(c.types.size()));
    for (size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(p.s->fac_type[i], c.types[i]);
      EXPECT_EQ(p.s->fac_position[i], c.positions[i]);
    }
    if (c.lpd_mode == 25) {
      EXPECT_EQ(p.s->tcx_lg[0], 1024);
    }
    if (c.core_mode_last == 0) {
      EXPECT_EQ(p.s->lpc_present[0], 1);
      // In the case that follows FD, entry 1 is the closing FAC. It carries a gain, and its length
      // is 1024 / 16 = 64 or 1024 / 8 = 128, depending on the short flag.
      EXPECT_GE(p.s->fac_gain_index[1], 0);
      EXPECT_EQ(p.s->fac_length[1], f.short_fac_flag ? 64 : 128);
    }
  }
  // lpd_mode 26 stops before any block.
  BitWriter w;
  // The core mode takes 3 bits and lpd_mode 5; three more header bits are read before the mode is
  // refused, hence the end at 11. The zeros that follow make sure the failure is not caused by
  // missing data.
  w.Put(0, 3);
  w.Put(26, 5);
  w.Put(0, 24);
  const Parsed p = Parse(w, 1024, 1, 12800);
  EXPECT_EQ(p.rc, DecResult::kLpdMode);
  EXPECT_EQ(p.end, 11u);
}

TEST(LpdBitstreamTest, ShortFacAfterFdIsASixteenthOfTheFrame) {
  std::mt19937 rng(2);
  for (int ccfl : {768, 1024}) {
    LpdFrameFields f = RandomFrame(rng, ccfl, 25, 0, 0, 0);
    // The frame was drawn without FAC data, so the flags and the single block are set by hand.
    // ccfl / 16 gives 48 or 64 values, that is 6 or 8 vectors of eight.
    f.fac_data_present = 1;
    f.short_fac_flag = 1;
    f.fac = {RandomFac(rng, ccfl / 16, true)};
    const Parsed p = Parse(Write(f, ccfl, true), ccfl, 1, 16000);
    ASSERT_EQ(p.rc, DecResult::kOk);
    EXPECT_EQ(p.s->fac_type[0], 4);
    EXPECT_EQ(p.s->fac_length[0], ccfl / 16);
    ExpectSame(f, *p.s, ccfl);
  }
}

TEST(LpdBitstreamTest, PitchLagsFollowTheLagTable) {
  // The offsets agree with the shortest lag of 34 scaled by rate / 12800 and rounded: 42.5 becomes
  // 43, an offset of 9, and 15.9 becomes 16, an offset of -18.
  EXPECT_EQ(lpd_pitch_offset(12800), 0);
  EXPECT_EQ(lpd_pitch_offset(16000), 9);
  EXPECT_EQ(lpd_pitch_offset(6000), -18);
  struct Case {
    int rate, index, t0, fraction;
  };
  // The lag starts in quarter samples: at 12800, index 375 is 34 + 93 with 3 quarters left. From
  // index 376, lag 128, it moves in half samples, so 439 is 128 + 31 and a half, stored as
  // fraction 2. From index 440, lag 160, it moves in whole samples.
  for (const Case c : {Case{12800, 375, 127, 3}, Case{12800, 376, 128, 0}, Case{12800, 439, 159, 2},
                       Case{12800, 440, 160, 0}, Case{12800, 0, 34, 0}, Case{16000, 0, 43, 0},
                       Case{16000, 303, 43 + 75, 3}, Case{6000, 511, 16 + 127, 3}}) {
    BitWriter w;
    AcelpBlockFields b;
    b.sub[0].acb_index = c.index;
    // The largest 6-bit value is 63 = 4 * 15 + 3, so the second subframe should land 15 samples
    // and 3 quarters above the start of its window.
    b.sub[1].acb_index = 63;
    WriteAcelpCoding(w, 7, 768, b);
    BitReader r;
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    auto s = std::make_unique<LpdChannelStream>();
    ASSERT_EQ(lpd_read_acelp_coding(&r, 7, 768, lpd_pitch_offset(c.rate), s.get()), DecResult::kOk);
    EXPECT_EQ(bitreader_position(&r), static_cast<uint64_t>(w.bits()));
    EXPECT_EQ(s->nb_subfr, 3);
    EXPECT_EQ(s->acelp[1][0].t0, c.t0) << c.rate << " " << c.index;
    EXPECT_EQ(s->acelp[1][0].fraction, c.fraction) << c.rate << " " << c.index;
    // A 6-bit relative lag counts quarter samples from T0_min.
    const int offset = lpd_pitch_offset(c.rate);
    int t0_min = std::max(c.t0 - 8, 34 + offset);
    // The window starts 8 below the previous lag and is held inside the lag range at both ends. At
    // rate 6000 with t0 = 143 it would start at 135 and end at 150, above 231 - 108 = 123, so it
    // starts at 216 - 108 = 108 instead.
    if (t0_min + 15 > 231 + 6 * offset) t0_min = 216 + 6 * offset;
    EXPECT_EQ(s->acelp[1][1].t0, t0_min + 15);
    EXPECT_EQ(s->acelp[1][1].fraction, 3);
  }
}

TEST(LpdBitstreamTest, TruncatedFramesAreRejected) {
  std::mt19937 rng(3);
  const LpdFrameFields f = RandomFrame(rng, 1024, 0, 5, 1, 0);  // four ACELP blocks
  const BitWriter w = Write(f, 1024, true);
  // The sum is 2 bits of mean energy, four lags of 9, 6, 9 and 6 bits, then a filter flag, 64
  // codebook bits and 7 gain bits for each of four subframes: 320 in all. The 64 holds for core
  // mode 5, chosen above. The 11 added below is the header.
  const int block = 2 + 9 + 6 + 9 + 6 + 4 * (1 + 64 + 7);
  EXPECT_EQ(Parse(w, 1024, 1, 12800, 11 + 2 * block).rc, DecResult::kLpdTruncated);
  // Ending right after the fourth block leaves lpc_data to the reader's zero fill.
  EXPECT_EQ(Parse(w, 1024, 1, 12800, 11 + 4 * block).rc, DecResult::kLpdTruncated);
  EXPECT_EQ(Parse(w, 1024, 1, 12800, w.bits() - 1).rc, DecResult::kLpdTruncated);
  EXPECT_EQ(Parse(w, 1024, 1, 12800).rc, DecResult::kOk);

  auto s = std::make_unique<LpdChannelStream>();
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  UsacArithContext ctx;
  EXPECT_EQ(lpd_read_channel_stream(nullptr, &ctx, 1024, 1, 12800, s.get()), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_read_channel_stream(&r, nullptr, 1024, 1, 12800, s.get()), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_read_channel_stream(&r, &ctx, 1024, 1, 12800, nullptr), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_read_channel_stream(&r, &ctx, 960, 1, 12800, s.get()), DecResult::kLpdArgument);
}

TEST(LpdBitstreamTest, FacValuesAreNormalisedAndScaledByTheirGain) {
  // A gain of -1 stands for FAC data without a gain field; the parser reports the same -1 back.
  for (int gain : {-1, 0, 1, 27, 28, 77, 127}) {
    std::mt19937 rng(static_cast<uint32_t>(gain + 5));
    BitWriter w;
    FacFields f = RandomFac(rng, 128, gain >= 0);
    f.gain = gain;
    WriteFacData(w, gain >= 0, f);
    BitReader r;
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    int32_t lattice[256], norm[256], exponent = 0, gain_index = 0;
    ASSERT_EQ(lpd_read_fd_fac_data(&r, gain >= 0, 128, lattice, norm, &exponent, &gain_index), DecResult::kOk);
    EXPECT_EQ(bitreader_position(&r), static_cast<uint64_t>(w.bits()));
    EXPECT_EQ(gain_index, gain);
    const double g = gain >= 0 ? std::pow(10.0, gain / 28.0) : 1.0;
    int32_t peak = 0;
    for (int i = 0; i < 128; ++i) {
      // The mantissa is a fraction of 2^31 and all 128 values share one exponent, so 2^30 with
      // exponent 1 stands for 1.
      const double value = norm[i] * std::ldexp(1.0, exponent - 31);
      // The allowed error grows with the value, because the gain is itself a rounded fixed-point
      // number; the constant term covers lattice zeros.
      EXPECT_NEAR(value, lattice[i] * g, std::fabs(lattice[i] * g) * 2e-4 + 1e-6) << i;
      peak = std::max(peak, std::abs(norm[i]));
    }
    // The peak is checked only without a gain, where the values are just the shifted lattice
    // integers, and only if one of them is nonzero.
    if (gain < 0 && peak != 0) {
      EXPECT_GE(peak, 1 << 30);  // normalised: no redundant sign bit left
    }
  }
  // All-zero values: exponent 0.
  BitWriter w;
  FacFields zero;
  zero.vectors.resize(16);
  WriteFacData(w, false, zero);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  // The exponent starts at -5 so that the 0 expected below has to come from the call itself. The
  // null gain pointer shows that this output is optional.
  int32_t lattice[256], norm[256], exponent = -5;
  ASSERT_EQ(lpd_read_fd_fac_data(&r, 0, 128, lattice, norm, &exponent, nullptr), DecResult::kOk);
  EXPECT_EQ(exponent, 0);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(norm[i], 0);
  EXPECT_EQ(lpd_read_fd_fac_data(&r, 0, 0, lattice, norm, &exponent, nullptr), DecResult::kLpdArgument);
  // 264 is one vector of eight more than the 256 values that the buffers here can hold.
  EXPECT_EQ(lpd_read_fd_fac_data(&r, 0, 264, lattice, norm, &exponent, nullptr), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_read_fd_fac_data(nullptr, 0, 8, lattice, norm, &exponent, nullptr), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_read_fd_fac_data(&r, 0, 8, nullptr, norm, &exponent, nullptr), DecResult::kLpdArgument);
}

TEST(LpdBitstreamTest, FacGainFollowsTenToTheIndexOver28) {
  for (int i = 0; i < 128; ++i) {
    int32_t m = 0, e = 0;
    fxp_pow10_div28(i, &m, &e);
    // The bounds are 2^30 divided and multiplied by the square root of 2, which fixes the exponent
    // for each index. Index 28 stands for 10 = 1.25 * 2^3, so its exponent is 4.
    EXPECT_GE(m, 759250125);   // 0.707 * 2^30
    EXPECT_LE(m, 1518500250);  // 1.414 * 2^30
    const double g = m * std::ldexp(1.0, e - 31);
    EXPECT_NEAR(g / std::pow(10.0, i / 28.0), 1.0, 1e-4) << i;
  }
  int32_t m = 0, e = 0;
  fxp_pow10_div28(0, &m, &e);
  EXPECT_EQ(m, 1 << 30);
  EXPECT_EQ(e, 1);
}

TEST(LpdBitstreamTest, IcbBitsPerCoreMode) {
  const int32_t expect[8] = {20, 28, 36, 44, 52, 64, 12, 16};
  // Runs past 7 to show that only the low three bits of the mode count: 13 gives the same 64 as 5.
  for (int32_t m = 0; m < 16; ++m) EXPECT_EQ(acelp_icb_bits(m), expect[m % 8]);
}

TEST(LpdBitstreamTest, ChannelPairOfTwoLpdChannelsParsesWithTwoContexts) {
  std::mt19937 rng(4);
  std::vector<LpdFrameFields> ch = {RandomFrame(rng, 1024, 25, 0, 1, 0), RandomFrame(rng, 1024, 17, 3, 1, 1)};
  std::vector<ArithEncoder> enc(2);
  BitWriter w;
  WriteLpdAccessUnit(w, true, ch, 1024, enc);
  // Second unit, dependent: each channel's context carries over from the first.
  ch = {RandomFrame(rng, 1024, 24, 0, 1, 1), RandomFrame(rng, 1024, 25, 3, 1, 1)};
  // Without a reset, the second unit's spectrum decodes correctly only if each channel's context
  // was left as the first unit ended it. For that reason the contexts are reset once, ahead of
  // both units.
  ch[0].tcx[0].arith_reset_flag = 0;
  ch[1].tcx[0].arith_reset_flag = 0;
  const int64_t first_end = w.bits();
  WriteLpdAccessUnit(w, false, ch, 1024, enc);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  UsacArithContext ctx[2];
  usac_arith_reset_context(&ctx[0]);
  usac_arith_reset_context(&ctx[1]);
  auto s = std::make_unique<LpdChannelStream>();
  for (int unit = 0; unit < 2; ++unit) {
    const int independent = static_cast<int>(bitreader_read(&r, 1));
    EXPECT_EQ(independent, unit == 0 ? 1 : 0);
    ASSERT_EQ(bitreader_read(&r, 2), 3u);  // core_mode of both channels: LPD
    for (int c = 0; c < 2; ++c) {
      ASSERT_EQ(lpd_read_channel_stream(&r, &ctx[c], 1024, independent, 24000, s.get()), DecResult::kOk);
      // By now ch holds the second unit's fields, so the first unit is checked only by its result
      // code and end position. Both channels share one stream object, so each is compared before
      // the next read overwrites it.
      if (unit == 1) ExpectSame(ch[static_cast<size_t>(c)], *s, 1024);
    }
    if (unit == 0) {
      EXPECT_EQ(bitreader_position(&r), static_cast<uint64_t>(first_end));
    }
  }
  EXPECT_EQ(bitreader_position(&r), static_cast<uint64_t>(w.bits()));
}

TEST(LpdBitstreamTest, RandomBytesStayInRange) {
  std::mt19937 rng(5);
  // Reused for all trials without clearing, so the checks also catch fields left from an earlier
  // parse. The block lengths for 768 (192, 384, 768) and for 1024 (256, 512, 1024) have none in
  // common, and the frame length alternates, so a stale tcx_lg would fail.
  auto s = std::make_unique<LpdChannelStream>();
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<uint8_t> bytes(1 + rng() % 400);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    const int ccfl = trial % 2 ? 768 : 1024;
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    UsacArithContext ctx;
    usac_arith_reset_context(&ctx);
    const DecResult rc = lpd_read_channel_stream(&r, &ctx, ccfl, trial % 3 == 0, 12800, s.get());
    ASSERT_TRUE(rc == DecResult::kOk || rc == DecResult::kLpdMode || rc == DecResult::kLpdFac ||
                rc == DecResult::kLpdSpectrum || rc == DecResult::kLpdTruncated || rc == DecResult::kLpdLpc)
        << dec_result_text(rc);
    // These bounds are checked after failed parses too, so counts and lengths must stay within
    // range wherever the reader gives up.
    ASSERT_LE(s->fac_block_count, 5);
    ASSERT_LE(s->acelp_block_count, 4);
    for (int k = 0; k < 4; ++k) {
      const int lg = s->tcx_lg[k];
      ASSERT_TRUE(lg == 0 || lg == ccfl / 4 || lg == ccfl / 2 || lg == ccfl);
    }
    for (int f = 0; f < s->fac_block_count; ++f) ASSERT_LE(s->fac_length[f], 256);
    for (int b = 1; b <= s->acelp_block_count; ++b)
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(s->acelp[b][i].fraction >= 0 && s->acelp[b][i].fraction <= 3);
  }
}

}  // namespace

}  // namespace lpd_bitstream_test
