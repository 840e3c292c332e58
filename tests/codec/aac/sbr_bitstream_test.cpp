// SBR bitstream readers against a test-side writer built from the syntax of ISO/IEC 14496-3:
// headers, single and pair elements written from known values parse back identically; time
// references are derived from the band edges as the standard defines them (4.6.18.3.2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/aac/sbr_random_frames.h"
#include "testkit/codec/aac/sbr_test_writer.h"

namespace sbr_bitstream_test {

using namespace mivo::aac;
using sbrtest::BitWriter;
using namespace sbrrand;

namespace {

// Frame length in time slots, handed to sbr_check_frame as the base for the allowed last border.
constexpr int kSlots = 15;

}  // namespace

// The four cases send neither optional group, the first, the second, and both. A reader that mixes
// up the two presence flags or their order fails at least one of them.
TEST(SbrBitstreamTest, HeadersParseBackWithDefaults) {
  std::vector<sbrtest::Header> cases(4);
  cases[1].extra_1 = 1;
  cases[1].freq_scale = 0;
  cases[1].alter_scale = 0;
  cases[1].noise_bands = 3;
  cases[2].extra_2 = 1;
  cases[2].limiter_bands = 0;
  cases[2].limiter_gains = 3;
  cases[2].interpol_freq = 0;
  cases[2].smoothing_mode = 0;
  cases[3] = cases[1];
  cases[3].extra_2 = 1;
  cases[3].amp_res = 0;
  cases[3].start_freq = 15;
  cases[3].stop_freq = 14;
  cases[3].xover_band = 7;
  cases[3].limiter_bands = 1;
  for (const sbrtest::Header& h : cases) {
    BitWriter w;
    sbrtest::WriteHeader(w, h);
    w.Put(0x5, 3);  // whatever follows stays unread
    BitReader br = Reader(w);
    SbrHeader got{};
    ASSERT_EQ(sbr_read_header(&br, &got), DecResult::kOk);
    const SbrHeader want = ToHeader(h);
    EXPECT_TRUE(sbr_header_equal(&got, &want));
    // The position must stop right before the three extra bits, which proves that the header's
    // length was understood and not just its values.
    EXPECT_EQ(bitreader_position(&br), w.bits() - 3);
  }
}

TEST(SbrBitstreamTest, RandomSingleElementsParseBackIdentically) {
  const Fixture fx;
  std::mt19937 rng(1234);
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE(iter);
    const int amp = static_cast<int>(rng() % 2);
    const bool with_hist = rng() % 2;
    // A history is drawn in each round, but handed over only when with_hist is set; writer and
    // reader must get the same choice, or their time references would differ.
    const History hist = RandomHistory(rng, false);
    sbrtest::Channel c;
    c.grid = RandomGrid(rng);
    RandomChannel(rng, fx, &c, amp, false, with_hist ? &hist : nullptr, true);
    sbrtest::Extension ext;
    if (rng() % 3 == 0) {
      ext.present = true;
      ext.size = static_cast<int>(rng() % 20);
      ext.id = static_cast<int>(rng() % 4);
      // The identifier takes two bits of the first byte, so size bytes leave 8 * size - 2 payload
      // bits. For size 0 the bound is -2 and the loop does not run.
      for (int i = 0; i < 8 * ext.size - 2; ++i) ext.payload.push_back(static_cast<int>(rng() % 2));
    }
    const bool extra = rng() % 2;
    BitWriter w;
    sbrtest::WriteSingle(w, c, amp, fx.t.n_q, fx.t.n_high, ext, extra);
    BitReader br = Reader(w);
    SbrFrameData f{};
    fx.Prefill(&f);
    FillHistory(&f, with_hist ? &hist : nullptr, fx);
    SbrHeader h{};
    h.bs_amp_res = amp;
    ASSERT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kOk);
    // Equal positions mean that no bit was skipped or read twice, which the value checks alone
    // could miss at the end of an element.
    EXPECT_EQ(bitreader_position(&br), w.bits());
    ExpectChannel(c, f, fx.t.n_q);
    // The resolution in force can differ from the header's, since a FIXFIX grid with one envelope
    // uses the fine steps.
    EXPECT_EQ(f.amp_res, sbrtest::EffectiveAmpRes(c.grid, amp));
    EXPECT_EQ(f.bs_extended_data, ext.present ? 1 : 0);
    // -1 marks an absent extension and keeps it apart from one that is present with size 0.
    EXPECT_EQ(f.bs_extension_size, ext.present ? ext.size : -1);
    if (ext.present && ext.size > 0) {
      EXPECT_EQ(f.bs_extension_id, ext.id);
      // The count is asserted first, because the loop below uses it to index the payload.
      ASSERT_EQ(f.extension_bits, 8 * ext.size - 2);
      for (int i = 0; i < f.extension_bits; ++i) {
        // Payload bits are packed from the top of each byte: bit 10 is in byte 1 at shift 5.
        ASSERT_EQ((f.extension_data[i >> 3] >> (7 - (i & 7))) & 1, ext.payload[i]) << i;
      }
    }
    EXPECT_EQ(sbr_check_frame(&f, kSlots, 5), 0);
  }
}

TEST(SbrBitstreamTest, RandomPairsParseBackIdentically) {
  const Fixture fx;
  std::mt19937 rng(99);
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(iter);
    const int amp = static_cast<int>(rng() % 2);
    const bool coupling = rng() % 2;
    const bool with_hist = rng() % 2;
    const History h0 = RandomHistory(rng, false), h1 = RandomHistory(rng, coupling);
    sbrtest::Channel c0, c1;
    c0.grid = RandomGrid(rng);
    // Coupled channels share one time grid, so the second must be given the same one before its
    // values are drawn.
    c1.grid = coupling ? c0.grid : RandomGrid(rng);
    RandomChannel(rng, fx, &c0, amp, false, with_hist ? &h0 : nullptr, true);
    RandomChannel(rng, fx, &c1, amp, coupling, with_hist ? &h1 : nullptr, true);
    // The inverse filtering modes are shared under coupling as well; copying them makes the
    // expected second channel match what the reader reports.
    if (coupling) std::copy(c0.invf, c0.invf + 8, c1.invf);
    sbrtest::Extension ext;
    ext.present = rng() % 2;
    ext.size = static_cast<int>(rng() % 4);
    BitWriter w;
    sbrtest::WritePair(w, c0, c1, coupling, amp, fx.t.n_q, fx.t.n_high, ext);
    BitReader br = Reader(w);
    SbrFrameData f0{}, f1{};
    fx.Prefill(&f0);
    fx.Prefill(&f1);
    FillHistory(&f0, with_hist ? &h0 : nullptr, fx);
    FillHistory(&f1, with_hist ? &h1 : nullptr, fx);
    SbrHeader h{};
    h.bs_amp_res = amp;
    ASSERT_EQ(sbr_read_pair_drm(&br, &h, &f0, &f1), DecResult::kOk);
    EXPECT_EQ(bitreader_position(&br), w.bits());
    ExpectChannel(c0, f0, fx.t.n_q);
    ExpectChannel(c1, f1, fx.t.n_q);
    EXPECT_EQ(f0.bs_coupling, coupling ? 1 : 0);
    // Coupled values are turned into energies while reading, because both channels are needed for
    // it. Uncoupled pairs leave the flag at 0.
    EXPECT_EQ(f0.env_dequantised, coupling ? 1 : 0);
    EXPECT_EQ(f0.bs_extension_size, ext.present ? ext.size : -1);
    EXPECT_EQ(sbr_check_frame(&f0, kSlots, 5), 0);
    EXPECT_EQ(sbr_check_frame(&f1, kSlots, 5), 0);
  }
}

TEST(SbrBitstreamTest, CoupledBalanceValuesAreStoredDoubledAndDequantised) {
  const Fixture fx;
  sbrtest::Channel c0, c1;
  c0.grid.env_exp = 0;  // FIXFIX, one envelope: 1.5 dB steps
  c0.grid.fixfix_res = 0;
  c1.grid = c0.grid;
  c0.env_bands[0] = c1.env_bands[0] = fx.t.n_low;
  c0.noise_bands = c1.noise_bands = fx.t.n_q;
  // Equal values in every band make all deltas after the start value zero, so the checks on band 0
  // concern the start value and its doubling.
  for (int k = 0; k < fx.t.n_low; ++k) {
    c0.env[0][k] = 40;
    c1.env[0][k] = 20;  // 6-bit start value 10, stored doubled
  }
  for (int k = 0; k < fx.t.n_q; ++k) {
    c0.noise[0][k] = 5;
    c1.noise[0][k] = 6;  // 5-bit start value 3, stored doubled
  }
  BitWriter w;
  sbrtest::WritePair(w, c0, c1, true, 1, fx.t.n_q, fx.t.n_high);
  BitReader br = Reader(w);
  SbrFrameData f0{}, f1{};
  fx.Prefill(&f0);
  fx.Prefill(&f1);
  SbrHeader h{};
  h.bs_amp_res = 1;
  ASSERT_EQ(sbr_read_pair_drm(&br, &h, &f0, &f1), DecResult::kOk);
  EXPECT_EQ(f1.env[0][0], 20);
  EXPECT_EQ(f1.noise[0][0], 6);
  // ISO/IEC 14496-3, 4.6.18.3.5 without the factor 64, a = 2 (1.5 dB), pan offset 24:
  // left = 2^(E0/2 + 1) / (1 + 2^((24 - E1)/2)), right = 2^(E0/2 + 1) / (1 + 2^((E1 - 24)/2)).
  const double x = std::pow(2.0, 40 / 2.0 + 1.0);
  EXPECT_DOUBLE_EQ(f0.env_energy[0][0], x / (1.0 + std::pow(2.0, (24 - 20) / 2.0)));
  EXPECT_DOUBLE_EQ(f1.env_energy[0][0], x / (1.0 + std::pow(2.0, (20 - 24) / 2.0)));
  // The noise total is 2^(6 - 5 + 1) = 4. A balance of 6 against a centre of 12 gives left 4 / 65
  // and right 4 * 64 / 65.
  const double y = std::pow(2.0, 6 - 5 + 1.0);
  EXPECT_DOUBLE_EQ(f0.noise_level[0][0], y / (1.0 + std::pow(2.0, 12 - 6)));
  EXPECT_DOUBLE_EQ(f1.noise_level[0][0], y / (1.0 + std::pow(2.0, 6 - 12)));
  // The envelope energy hands out the dequantised values in the band of each QMF band.
  EXPECT_DOUBLE_EQ(sbr_envelope_energy(&f1, &fx.t, 0, fx.t.f_low[0], 0), f1.env_energy[0][0]);
}

TEST(SbrBitstreamTest, FixFixSingleEnvelopeUsesFineStepsUnderA3dBHeader) {
  const Fixture fx;
  sbrtest::Channel c;
  c.grid.env_exp = 0;
  c.grid.fixfix_res = 1;
  c.env_bands[0] = fx.t.n_high;
  c.noise_bands = fx.t.n_q;
  // The values run 100, 101, 102 and start again, so the deltas are 1 and -2.
  for (int k = 0; k < fx.t.n_high; ++k) c.env[0][k] = 100 + (k % 3);  // needs the 7-bit start and lav 60
  BitWriter w;
  sbrtest::WriteSingle(w, c, 0, fx.t.n_q, fx.t.n_high);  // written as amp_res 0 ...
  BitReader br = Reader(w);
  SbrFrameData f{};
  fx.Prefill(&f);
  SbrHeader h{};
  h.bs_amp_res = 1;  // ... and read under a 3 dB header
  // The grid overrides the header here. Reading with 3 dB steps would take a start value of
  // another width and lose the position for the rest of the element.
  ASSERT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kOk);
  EXPECT_EQ(f.amp_res, 0);
  for (int k = 0; k < fx.t.n_high; ++k) EXPECT_EQ(f.env[0][k], 100 + (k % 3));
  // The read itself succeeds, so decoding and plausibility are separate steps: a caller must run
  // the check to notice such a level.
  EXPECT_EQ(sbr_check_frame(&f, kSlots, 5), 12);  // 100 is above the plausible 70
}

TEST(SbrBitstreamTest, RangeAndHistoryErrors) {
  const Fixture fx;
  SbrHeader h{};
  // A level envelope value decoding to 128 fails with -17.
  {
    sbrtest::Channel c;
    c.env_bands[0] = fx.t.n_high;
    c.noise_bands = fx.t.n_q;
    // 127 is the largest 7-bit start value, and the delta of 1 to the next band pushes the level
    // out of range.
    c.env[0][0] = 127;
    for (int k = 1; k < fx.t.n_high; ++k) c.env[0][k] = 128;
    BitWriter w;
    sbrtest::WriteSingle(w, c, 0, fx.t.n_q, fx.t.n_high);
    BitReader br = Reader(w);
    SbrFrameData f{};
    fx.Prefill(&f);
    EXPECT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kSbrEnvelopeRange);
  }
  // A balance value of 200 is accepted.
  {
    sbrtest::Channel c0, c1;
    c0.env_bands[0] = c1.env_bands[0] = fx.t.n_high;
    c0.noise_bands = c1.noise_bands = fx.t.n_q;
    c1.env[0][0] = 126;  // 6-bit start 63, doubled
    // The rise to 200 takes two steps because a single delta is limited. Balance steps count
    // double: 126 to 174 is a coded 24, and 174 to 200 a coded 13.
    c1.env[0][1] = 126 + 2 * 24;
    for (int k = 2; k < fx.t.n_high; ++k) c1.env[0][k] = 200;
    BitWriter w;
    sbrtest::WritePair(w, c0, c1, true, 0, fx.t.n_q, fx.t.n_high);
    BitReader br = Reader(w);
    SbrFrameData f0{}, f1{};
    fx.Prefill(&f0);
    fx.Prefill(&f1);
    ASSERT_EQ(sbr_read_pair_drm(&br, &h, &f0, &f1), DecResult::kOk);
    EXPECT_EQ(f1.env[0][2], 200);
  }
  // Time-direction coding of the first envelope without history fails with -3.
  {
    sbrtest::Channel c;
    c.env_bands[0] = fx.t.n_high;
    c.noise_bands = fx.t.n_q;
    // The first envelope is coded against the previous frame, but no FillHistory call follows the
    // Prefill below, so there is nothing to add the deltas to.
    c.df_env[0] = 1;
    BitWriter w;
    sbrtest::WriteSingle(w, c, 0, fx.t.n_q, fx.t.n_high);
    BitReader br = Reader(w);
    SbrFrameData f{};
    fx.Prefill(&f);
    EXPECT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kSbrNoHistory);
  }
  // Band counts and time slots are checked before anything is read.
  {
    uint8_t zeros[8] = {};
    BitReader br;
    bitreader_init(&br, zeros, 64);
    SbrFrameData f{};
    fx.Prefill(&f);
    // 3 and 65 are time slot counts outside the accepted range.
    EXPECT_EQ(sbr_read_single(&br, &h, &f, 0, 3), DecResult::kSbrLength);
    EXPECT_EQ(sbr_read_single(&br, &h, &f, 0, 65), DecResult::kSbrLength);
    f.invf_count = 9;
    EXPECT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kSbrInvfCount);
    // Restoring the valid counts before each new fault leaves one bad field at a time, so the
    // result code belongs to that field.
    fx.Prefill(&f);
    f.n_all = 65;
    EXPECT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kSbrBandsAll);
    fx.Prefill(&f);
    f.n_low = 65;
    EXPECT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kSbrBandsLowHigh);
    fx.Prefill(&f);
    f.n_q = 65;
    EXPECT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kSbrBandsNoise);
    // The position is still 0 after six failed reads, which is also why one reader can serve them
    // all.
    EXPECT_EQ(bitreader_position(&br), 0u);
    EXPECT_EQ(sbr_read_pair_drm(&br, &h, &f, nullptr), DecResult::kNoData);
  }
}

TEST(SbrBitstreamTest, CoarseFrameAfterFineFrameUsesHalvedHistory) {
  const Fixture fx;
  History hist;
  hist.res = 1;
  // The old values alternate between 40 and 41, an even and an odd number, to show that halving
  // rounds down.
  for (int k = 0; k < 64; ++k) hist.env[k] = 40 + (k & 1);  // 1.5 dB steps
  sbrtest::Channel c;
  c.grid.frame_class = 2;  // VARFIX with one envelope: the header's 3 dB steps apply
  c.grid.freq_res[0] = 1;
  c.env_bands[0] = fx.t.n_high;
  c.noise_bands = fx.t.n_q;
  c.df_env[0] = 1;
  for (int k = 0; k < fx.t.n_high; ++k) {
    // The writer codes against the halved value, the same reference the reader has to derive by
    // itself.
    c.env_ref[0][k] = hist.env[k] >> 1;  // 20 for both 40 and 41
    c.env[0][k] = c.env_ref[0][k] + 3;
  }
  BitWriter w;
  sbrtest::WriteSingle(w, c, 1, fx.t.n_q, fx.t.n_high);
  BitReader br = Reader(w);
  SbrFrameData f{};
  fx.Prefill(&f);
  FillHistory(&f, &hist, fx);
  SbrHeader h{};
  h.bs_amp_res = 1;
  ASSERT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kOk);
  EXPECT_EQ(f.amp_res, 1);
  // 20 + 3 = 23 in each band. With the history taken as it is, the result would be 43 or 44.
  for (int k = 0; k < fx.t.n_high; ++k) EXPECT_EQ(f.env[0][k], 23);
}

TEST(SbrBitstreamTest, LowResolutionTimeReferenceFollowsTheBandEdges) {
  // N_high = 7, N_low = 4 (c = 1): low bands 0..3 refer to high indices 0, 1, 3, 5.
  SbrBandTables t{};
  ASSERT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
  // Crossover 9 starts the high table at 24: 24, 26, 28, 31, 34, 37, 41, 45. With seven bands the
  // first low band is one high band wide, so the low edges are 24, 26, 31, 37, 45.
  ASSERT_EQ(sbr_build_band_tables(&t, 9, 1), DecResult::kOk);
  ASSERT_EQ(t.n_high, 7);
  ASSERT_EQ(t.n_low, 4);
  History hist;
  hist.res = 1;
  // Distinct values per high band, 10 to 70, reveal which index a low band took as its reference.
  for (int k = 0; k < 7; ++k) hist.env[k] = 10 * (k + 1);
  sbrtest::Channel c;
  c.grid.fixfix_res = 0;
  c.grid.env_exp = 1;  // two low-resolution envelopes, amp_res from the header (0 here)
  c.env_bands[0] = c.env_bands[1] = 4;
  c.noise_bands = t.n_q;
  c.df_env[0] = 1;
  // These are the old values at the high bands that start on the low edges 24, 26, 31 and 37.
  // Taking every second index from 0 would give 10, 30, 50, 70.
  const int ref[4] = {10, 20, 40, 60};
  for (int k = 0; k < 4; ++k) {
    c.env_ref[0][k] = ref[k];
    c.env[0][k] = ref[k] + 1;
  }
  c.df_env[1] = 1;
  for (int k = 0; k < 4; ++k) {
    // The second envelope refers to the first one of this frame. Both have low resolution, so band
    // k refers to band k without any mapping.
    c.env_ref[1][k] = c.env[0][k];
    c.env[1][k] = c.env[0][k] - 2;
  }
  BitWriter w;
  sbrtest::WriteSingle(w, c, 0, t.n_q, t.n_high);
  BitReader br = Reader(w);
  SbrFrameData f{};
  // The counts are set by hand because this test uses its own crossover and not the tables of the
  // fixture.
  f.n_all = f.n_high = 7;
  f.n_low = 4;
  f.n_q = f.invf_count = t.n_q;
  // f points into hist, so hist has to live until the read is done.
  f.prev_env = hist.env;
  f.prev_freq_res = 1;
  f.prev_n_high = 7;
  f.prev_n_low = 4;
  f.prev_noise = hist.noise;
  SbrHeader h{};
  ASSERT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kOk);
  EXPECT_EQ((std::vector<int>(f.env[0], f.env[0] + 4)), (std::vector<int>{11, 21, 41, 61}));
  // The second row is two below the first: 11 - 2 = 9, 21 - 2 = 19 and so on.
  EXPECT_EQ((std::vector<int>(f.env[1], f.env[1] + 4)), (std::vector<int>{9, 19, 39, 59}));
}

TEST(SbrBitstreamTest, ExtensionPayloadIsKeptUpToItsLimit) {
  const Fixture fx;
  sbrtest::Channel c;
  c.env_bands[0] = fx.t.n_high;
  c.noise_bands = fx.t.n_q;
  sbrtest::Extension ext;
  ext.present = true;
  ext.size = 15 + 255;  // escape: 2,158 payload bits after the identifier
  // Every fifth bit is set, starting at i = 1. Five and eight share no factor, so a payload
  // shifted by one bit or one byte does not match.
  for (int i = 0; i < 8 * ext.size - 2; ++i) ext.payload.push_back((i * 7 + 3) % 5 == 0);
  BitWriter w;
  sbrtest::WriteSingle(w, c, 0, fx.t.n_q, fx.t.n_high, ext);
  // Six known bits behind the element; reading them back at the end shows that the reader stops
  // exactly where the extension does.
  w.Put(0x2A, 6);
  BitReader br = Reader(w);
  SbrFrameData f{};
  fx.Prefill(&f);
  SbrHeader h{};
  ASSERT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kOk);
  EXPECT_EQ(f.bs_extension_size, 270);
  EXPECT_EQ(f.bs_extension_id, 2);
  ASSERT_EQ(f.extension_bits, 2158);
  for (int i = 0; i < 2158; ++i) ASSERT_EQ((f.extension_data[i >> 3] >> (7 - (i & 7))) & 1, ext.payload[i]) << i;
  EXPECT_EQ(bitreader_read(&br, 6), 0x2Au);
}

TEST(SbrBitstreamTest, PairWithOverlongExtensionFails) {
  const Fixture fx;
  sbrtest::Channel c0, c1;
  c0.env_bands[0] = c1.env_bands[0] = fx.t.n_high;
  c0.noise_bands = c1.noise_bands = fx.t.n_q;
  sbrtest::Extension ext;
  ext.present = true;
  ext.size = 40;
  BitWriter w;
  sbrtest::WritePair(w, c0, c1, false, 0, fx.t.n_q, fx.t.n_high, ext);
  SbrHeader h{};
  SbrFrameData f0{}, f1{};
  fx.Prefill(&f0);
  fx.Prefill(&f1);
  BitReader full = Reader(w);
  // The complete stream must parse first, so that the failure below can come only from the
  // shortened length.
  ASSERT_EQ(sbr_read_pair_drm(&full, &h, &f0, &f1), DecResult::kOk);
  BitReader cut;
  // The extension claims 40 bytes and the cut removes the last 20, so the channel data before it
  // is still complete.
  bitreader_init(&cut, w.bytes().data(), w.bits() - 8 * 20);  // the claimed extension runs past the end
  EXPECT_EQ(sbr_read_pair_drm(&cut, &h, &f0, &f1), DecResult::kSbrLength);
}

TEST(SbrBitstreamTest, DrmStartVariantOne) {
  const Fixture fx;
  sbrtest::Channel c;
  c.env_bands[0] = fx.t.n_high;
  c.noise_bands = fx.t.n_q;
  for (int k = 0; k < fx.t.n_high; ++k) c.env[0][k] = 30;
  for (int extra = 0; extra < 2; ++extra) {
    BitWriter standard;
    sbrtest::WriteSingle(standard, c, 0, fx.t.n_q, fx.t.n_high);
    // Variant 1: bs_data_extra, then 4 + 4 reserved bits and one bit when set, one bit when not.
    BitWriter w;
    w.Put(extra, 1);
    // The reserved bits are written as ones, so a reader that expects zeros there would fail. The
    // value 0x1FF covers the 4 + 4 + 1 bits in one call.
    w.Put(extra ? 0x1FF : 1, extra ? 9 : 1);
    BitReader rest = Reader(standard);
    // Skip the bs_data_extra bit of the standard element, as the variant's own start is already
    // written; the copy loop therefore begins at 1.
    bitreader_read(&rest, 1);
    for (uint64_t i = 1; i < standard.bits(); ++i) w.Put(bitreader_read(&rest, 1), 1);
    BitReader br = Reader(w);
    SbrFrameData f{};
    fx.Prefill(&f);
    SbrHeader h{};
    // The last argument selects the variant start. The rest of the element is the same as in
    // variant 0.
    ASSERT_EQ(sbr_read_single_drm(&br, &h, &f, 1), DecResult::kOk) << extra;
    EXPECT_EQ(bitreader_position(&br), w.bits());
    ExpectChannel(c, f, fx.t.n_q);
  }
}

TEST(SbrBitstreamTest, FrameCheckReturnsTheFirstFailedRule) {
  // A plausible VARVAR frame with two envelopes, then one fault per row.
  SbrFrameData base{};
  base.grid.frame_class = kSbrVarVar;
  base.grid.num_env = 2;
  base.grid.t_e[0] = 1;
  base.grid.t_e[1] = 8;
  // The last border may lie up to three slots past the frame's 15; 16 uses that freedom, and 19 in
  // the rows below breaks it.
  base.grid.t_e[2] = 16;
  base.grid.num_noise = 2;
  base.grid.t_q[0] = 1;
  base.grid.t_q[1] = 8;
  base.grid.t_q[2] = 16;
  base.grid.l_a = -1;
  base.n_all = base.n_high = 16;
  base.n_low = 8;
  base.grid.freq_res[0] = base.grid.freq_res[1] = 1;
  // The unchanged frame must pass, or a row could report a fault that it did not cause.
  ASSERT_EQ(sbr_check_frame(&base, kSlots, 5), 0);

  struct Row {
    const char* what;
    int rule;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*spoil)(SbrFrameData*);
  };
  const Row rows[] = {
      {"no envelope", 1, [](SbrFrameData* f) { f->grid.num_env = 0; }},
      {"more than the maximum", 1, [](SbrFrameData* f) { f->grid.num_env = 6; }},
      {"three noise envelopes", 2, [](SbrFrameData* f) { f->grid.num_noise = 3; }},
      {"first border 4", 3, [](SbrFrameData* f) { f->grid.t_e[0] = 4; }},
      {"first border after the last", 4, [](SbrFrameData* f) { f->grid.t_e[2] = 0; }},
      {"last border at slots + 4", 5, [](SbrFrameData* f) { f->grid.t_e[2] = kSlots + 4; }},
      {"last border before slots", 5, [](SbrFrameData* f) { f->grid.t_e[2] = kSlots - 1; }},
      {"borders not increasing", 6, [](SbrFrameData* f) { f->grid.t_e[1] = 1; }},
      {"transient index above L_E", 7, [](SbrFrameData* f) { f->grid.l_a = 3; }},
      {"two noise envelopes with one envelope", 8,
       [](SbrFrameData* f) {
         f->grid.num_env = 1;
         // With one envelope the last border is t_e[1]; moving it to 16 keeps the border rules
         // satisfied, so the check gets as far as rule 8.
         f->grid.t_e[1] = 16;
       }},
      {"noise start differs", 9, [](SbrFrameData* f) { f->grid.t_q[0] = 0; }},
      {"noise end differs", 9, [](SbrFrameData* f) { f->grid.t_q[2] = 15; }},
      {"noise borders not increasing", 10, [](SbrFrameData* f) { f->grid.t_q[1] = 16; }},
      {"noise border not an envelope border", 11, [](SbrFrameData* f) { f->grid.t_q[1] = 9; }},
      {"envelope value 71", 12, [](SbrFrameData* f) { f->env[1][15] = 71; }},
      {"3 dB envelope value 36", 12,
       [](SbrFrameData* f) {
         f->amp_res = 1;
         // With 3 dB steps the limit is half of 70, so 36 is the first value above it.
         f->env[0][3] = 36;
       }},
  };
  for (const Row& r : rows) {
    // Each row spoils a fresh copy, so faults do not add up. Some break several rules: a last
    // border of 0 also lies before the frame end, yet the lower number 4 is returned.
    SbrFrameData f = base;
    r.spoil(&f);
    EXPECT_EQ(sbr_check_frame(&f, kSlots, 5), r.rule) << r.what;
  }
  // The same frame is fine at a value of 70 and with a USAC maximum of 8 envelopes.
  SbrFrameData f = base;
  f.env[1][15] = 70;
  EXPECT_EQ(sbr_check_frame(&f, kSlots, 8), 0);
}

TEST(SbrBitstreamTest, HistoryRecoupling) {
  int32_t a[64], b[64];
  std::fill(a, a + 64, 30);
  std::fill(b, b + 64, 21);
  // Going from separate to coupled coding stores the mean, (30 + 21) / 2 = 25 after rounding down,
  // in a. b becomes 24, the balance at which both channels get the same energy.
  sbr_recouple_history(a, b, 16, 0, 1);
  EXPECT_EQ(a[0], 25);
  EXPECT_EQ(b[0], 24);
  EXPECT_EQ(a[15], 25);
  EXPECT_EQ(a[16], 30);  // beyond the count: untouched
  // Going back to separate coding gives b the common level 25, so both channels start from the
  // same history.
  sbr_recouple_history(a, b, 16, 1, 0);
  EXPECT_EQ(b[0], 25);
  EXPECT_EQ(b[16], 21);
  // No change of coding, or a missing second channel, leaves a as it was.
  sbr_recouple_history(a, b, 16, 1, 1);
  sbr_recouple_history(a, nullptr, 16, 0, 1);
  EXPECT_EQ(a[0], 25);
}

TEST(SbrBitstreamTest, EnvelopeEnergyOutsideTheTableIsZero) {
  const Fixture fx;
  SbrFrameData f{};
  fx.Prefill(&f);
  f.grid.num_env = 1;
  f.grid.freq_res[0] = 1;
  // Band k holds 2 k, so its energy in fine steps is 2^k and the result names the band that was
  // chosen.
  for (int k = 0; k < 16; ++k) f.env[0][k] = 2 * k;
  EXPECT_EQ(sbr_envelope_energy(&f, &fx.t, 0, 12, 0), 0.0);
  // 45 is the end edge of the last band and already outside, while 44 below is its last QMF band.
  EXPECT_EQ(sbr_envelope_energy(&f, &fx.t, 0, 45, 0), 0.0);
  // A stored value of 0 means energy 1, so a result of 0.0 can only stand for a band outside the
  // table.
  EXPECT_EQ(sbr_envelope_energy(&f, &fx.t, 0, 13, 0), 1.0);
  EXPECT_EQ(sbr_envelope_energy(&f, &fx.t, 0, 44, 0), std::ldexp(1.0, 15));  // band 15: 2^(30/2)
  EXPECT_EQ(sbr_envelope_energy(&f, &fx.t, 0, 44, 1), std::ldexp(1.0, 30));
  f.grid.freq_res[0] = 0;  // low resolution: band 7 spans 37..44
  // The value 14 of band 7 gives 2^(14/2). In the high table QMF band 37 starts band 14, which
  // would give 2^14.
  EXPECT_EQ(sbr_envelope_energy(&f, &fx.t, 0, 37, 0), std::ldexp(1.0, 7));
}

}  // namespace sbr_bitstream_test
