// FD channel stream and channel pair parsers against frames written by the test-side writer from
// the syntax: every field, every quantised line and the end bit position come back; bad input
// gives the documented codes without reading or writing outside the records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/aac/bitreader.h"
#include "codec/usac/usac_fd_stream.h"
#include "codec/usac/usac_tables.h"
#include "testkit/codec/usac/usac_writer.h"

namespace usac_fd_stream_test {

namespace {

using usac_writer::BitWriter;

// At this rate a 1024 frame has 49 long bands, a number some of the tests below rely on.
constexpr int kRate = 48000;

// Number of lines per window that carry data, which is the band edge at max_sfb. The table ends at
// the edge after the last band, so max_sfb must not exceed the band count; callers check that
// first where it can happen.
int Coded(int core_length, const usac_writer::Ics& ics) {
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(kRate, core_length, ics.IsShort() ? 1 : 0, &bands, nullptr);
  return swb[ics.max_sfb];
}

int Bands(int core_length, bool is_short) {
  int bands = 0;
  usac_swb_offsets(kRate, core_length, is_short ? 1 : 0, &bands, nullptr);
  return bands;
}

// Random channel content for the given window layout: scale factors around the global gain,
// lines of mixed sizes (some escapes) below the coded limit.
void FillChannel(usac_writer::FdChannel& ch, int core_length, std::mt19937& rng) {
  const int groups = static_cast<int>(ch.ics.Groups().size());
  ch.sf.assign(static_cast<size_t>(ch.ics.max_sfb * groups), 0);
  // The first scale factor equals the global gain and the others walk from it in steps of -10 to
  // 10. The writer codes them as differences, so a first value that departs from the gain could
  // not come back.
  int v = ch.global_gain;
  for (size_t i = 0; i < ch.sf.size(); ++i) {
    if (i > 0) v += static_cast<int>(rng() % 21) - 10;
    ch.sf[i] = v;
  }
  const int n2 = ch.ics.IsShort() ? core_length / 8 : core_length;
  const int coded = Coded(core_length, ch.ics);
  // Each window has its full length, core_length / 8 for short ones. Lines from the coded limit
  // upwards stay zero, and the parser must return them as zero.
  ch.lines.assign(static_cast<size_t>(ch.ics.Windows()), std::vector<int64_t>(static_cast<size_t>(n2), 0));
  for (auto& win : ch.lines) {
    for (int k = 0; k < coded; ++k) {
      const uint32_t r = rng() % 16;
      // Half the lines are zero, six in sixteen have a magnitude of 1 to 3, and two in sixteen one
      // of 1 to 200, which brings in the escapes.
      if (r < 8) continue;
      int64_t mag = r < 14 ? 1 + rng() % 3 : 1 + rng() % 200;
      win[static_cast<size_t>(k)] = (rng() % 2 != 0) ? mag : -mag;
    }
  }
}

std::vector<usac_writer::TnsWindow> SomeTns(const usac_writer::Ics& ics, std::mt19937& rng) {
  std::vector<usac_writer::TnsWindow> tns(static_cast<size_t>(ics.Windows()));
  for (auto& tw : tns) {
    // Long windows get one to three filters and short windows none or one.
    const int filters = ics.IsShort() ? static_cast<int>(rng() % 2) : 1 + static_cast<int>(rng() % 3);
    tw.coef_res = static_cast<int>(rng() % 2);
    for (int f = 0; f < filters; ++f) {
      usac_writer::TnsFilter flt;
      // The ranges fill the syntax fields: 6 bits of length and 4 of order for long windows, 4 and
      // 3 bits for short ones. Order 0 and lengths beyond the band count are thus included.
      flt.length = static_cast<int>(rng() % (ics.IsShort() ? 16 : 64));
      flt.order = static_cast<int>(rng() % (ics.IsShort() ? 8 : 16));
      flt.direction = static_cast<int>(rng() % 2);
      flt.compress = static_cast<int>(rng() % 2);
      // Compression saves one bit per coefficient, and the values are drawn from the signed range
      // that is left. With coef_res 1 and compress 1 the width is 3 bits, giving -4 to 3.
      const int width = tw.coef_res + 3 - flt.compress;
      for (int i = 0; i < flt.order; ++i) flt.coef.push_back(static_cast<int>(rng() % (1u << width)) - (1 << (width - 1)));
      tw.filters.push_back(flt);
    }
  }
  return tns;
}

void ExpectTns(const std::vector<usac_writer::TnsWindow>& want, const UsacTnsData& got, int num_swb) {
  for (size_t w = 0; w < want.size(); ++w) {
    SCOPED_TRACE(w);
    const auto& tw = want[w];
    ASSERT_EQ(got.window[w].n_filt, static_cast<int>(tw.filters.size()));
    // Filters are stacked from the highest band down, each one starting where the one before
    // ended, and clamp at band 0. With 49 bands, lengths 20 and 40 cover 29 to 49 and then 0 to
    // 29.
    int top = num_swb;
    for (size_t f = 0; f < tw.filters.size(); ++f) {
      const auto& wf = tw.filters[f];
      const UsacTnsFilter& gf = got.window[w].filt[f];
      EXPECT_EQ(gf.end_band, top);
      EXPECT_EQ(gf.start_band, std::max(top - wf.length, 0));
      top = gf.start_band;
      EXPECT_EQ(gf.order, wf.order);
      // The resolution is that of the dequantiser and does not shrink with compression, although
      // the coded coefficients do.
      EXPECT_EQ(gf.resolution, tw.coef_res + 3);
      // The direction is coded only for a filter with a nonzero order, so there is nothing to
      // compare otherwise. The written flag 1 comes back as -1 and 0 as 1.
      if (wf.order > 0) {
        EXPECT_EQ(gf.direction, wf.direction != 0 ? -1 : 1);
      }
      for (int i = 0; i < wf.order; ++i) EXPECT_EQ(gf.coef[i], wf.coef[static_cast<size_t>(i)]);
    }
  }
}

// Compares a parsed channel with what was written. Call it after the writer has run, because the
// tuple counts in want are not set by the code that fills the channel. check_tns is off for pairs
// with common TNS, whose channels do not carry their own filters.
void ExpectChannel(const usac_writer::FdChannel& want, const UsacFdChannelStream& got, int core_length,
                   bool check_tns = true) {
  EXPECT_EQ(got.core_mode, 0);
  EXPECT_EQ(got.global_gain, want.global_gain);
  EXPECT_EQ(got.noise_level, want.noise_level);
  EXPECT_EQ(got.noise_offset, want.noise_offset);
  EXPECT_EQ(got.ics.window_sequence, want.ics.window_sequence);
  EXPECT_EQ(got.ics.window_shape, want.ics.window_shape);
  EXPECT_EQ(got.ics.max_sfb, want.ics.max_sfb);
  const auto groups = want.ics.Groups();
  ASSERT_EQ(got.ics.num_window_groups, static_cast<int>(groups.size()));
  for (size_t g = 0; g < groups.size(); ++g) EXPECT_EQ(got.ics.window_group_length[g], groups[g]);
  EXPECT_EQ(got.ics.num_windows, want.ics.Windows());
  EXPECT_EQ(got.coded_lines, Coded(core_length, want.ics));
  ASSERT_EQ(got.scale_factor_count, static_cast<int>(want.sf.size()));
  for (size_t i = 0; i < want.sf.size(); ++i) EXPECT_EQ(got.scale_factor[i], want.sf[i]) << i;
  if (check_tns) {
    EXPECT_EQ(got.tns_data_present, want.tns_data_present);
    if (want.tns_data_present != 0) ExpectTns(want.tns, got.tns, Bands(core_length, want.ics.IsShort()));
  }
  for (int w = 0; w < want.ics.Windows(); ++w) {
    EXPECT_EQ(got.tuples[w], want.tuples[static_cast<size_t>(w)]);
    const auto& lines = want.lines[static_cast<size_t>(w)];
    // Runs over the full window and not just the coded part, so stale values above the coded limit
    // are caught as well.
    for (size_t k = 0; k < lines.size(); ++k) {
      ASSERT_EQ(got.quant[static_cast<size_t>(w) * kUsacWindowStride + k], lines[k]) << "window " << w << " line " << k;
    }
  }
  EXPECT_EQ(got.fac_data_present, 0);
}

struct MonoCase {
  int core_length;
  int window_sequence;
  int shape;
  int max_sfb;
  // Has a meaning for eight short windows only; the long cases leave it at 0.
  int grouping;
  bool tns;
  // Switches noise filling in the writer and in the parser alike. The two must agree, since it
  // decides whether the noise fields are in the stream.
  bool noise;
};

TEST(UsacFdStreamTest, MonoFramesParseBackToTheWrittenRecords) {
  // Mixes long and short windows, both core lengths and max_sfb 0, also in the middle of the
  // stream, so that the arithmetic context has to be carried between spectra of different length.
  const MonoCase cases[] = {
      {1024, 0, 0, 49, 0, false, false}, {1024, 1, 1, 40, 0, true, true},   {1024, 2, 0, 14, 0x5B, true, true},
      {1024, 3, 1, 49, 0, true, false},  {1024, 2, 1, 12, 0x7F, false, true}, {1024, 2, 0, 0, 0x00, true, false},
      {768, 0, 1, 46, 0, true, true},    {768, 2, 0, 12, 0x36, true, true},   {1024, 0, 0, 0, 0, false, true},
  };
  std::mt19937 rng(11);
  auto cs = std::make_unique<UsacFdChannelStream>();
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  usac_writer::ArithEncoder enc;
  bool first = true;
  // One stream of frames: the arithmetic context carries across frames and window changes.
  for (const MonoCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.core_length << " seq " << c.window_sequence << " max_sfb " << c.max_sfb);
    // Skips a case that the band table of its core length cannot hold. This must come before
    // anything is written, so that the writer's and the parser's contexts see the same frames.
    if (c.max_sfb > Bands(c.core_length, c.window_sequence == 2)) continue;
    usac_writer::FdChannel ch;
    ch.global_gain = 90 + static_cast<int>(rng() % 60);
    ch.ics = {c.window_sequence, c.shape, c.max_sfb, c.grouping};
    if (c.noise) {
      ch.noise_level = 1 + static_cast<int>(rng() % 7);
      ch.noise_offset = static_cast<int>(rng() % 32);
    }
    ch.tns_data_present = c.tns ? 1 : 0;
    if (c.tns) ch.tns = SomeTns(ch.ics, rng);
    // No reset is requested. After the independent first frame, each frame is decoded with the
    // context left by the frame before it.
    ch.arith_reset = 0;
    FillChannel(ch, c.core_length, rng);
    BitWriter w;
    // The first frame that is really written is the independent one, even if cases ahead of it
    // were skipped. That is why the flag is cleared at the end of the loop and not derived from
    // the index.
    const bool independent = first;
    w.Put(independent ? 1 : 0, 1);
    usac_writer::WriteFdChannel(w, enc, ch, true, independent, c.noise, true, c.core_length, Coded(c.core_length, ch.ics));
    w.Put(0x2A, 7);  // whatever follows
    BitReader r;
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    ASSERT_EQ(usac_read_sce_mono(&r, &ctx, kRate, c.core_length, c.noise ? 1 : 0, cs.get()), DecResult::kOk);
    EXPECT_EQ(cs->independency_flag, independent ? 1 : 0);
    ExpectChannel(ch, *cs, c.core_length);
    // The seven extra bits must remain unread. A parser that took one bit too many or too few
    // would report another position, even if all its fields matched.
    EXPECT_EQ(cs->end_position, static_cast<uint64_t>(w.bits() - 7));
    first = false;
  }
}

TEST(UsacFdStreamTest, MaxSfbZeroReadsNoSpectrumAndLongTnsFilterEndsAtBandZero) {
  BitWriter w;
  w.Put(1, 1);  // independent
  usac_writer::FdChannel ch;
  ch.ics = {0, 0, 0, 0};
  ch.tns_data_present = 1;
  usac_writer::TnsWindow tw;
  tw.filters.push_back({63, 2, 1, 0, {3, -4}});  // longer than the 49 bands
  ch.tns = {tw};
  ch.lines = {std::vector<int64_t>(1024, 0)};
  usac_writer::ArithEncoder enc;
  // With no coded lines the writer emits no spectrum, yet the channel still has its TNS data and
  // the flags around it.
  usac_writer::WriteFdChannel(w, enc, ch, true, true, false, true, 1024, 0);
  auto cs = std::make_unique<UsacFdChannelStream>();
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  ASSERT_EQ(usac_read_sce_mono(&r, &ctx, kRate, 1024, 0, cs.get()), DecResult::kOk);
  EXPECT_EQ(cs->end_position, static_cast<uint64_t>(w.bits()));
  EXPECT_EQ(cs->tuples[0], 0);
  // The top is band 49, and 49 - 63 is below zero, so the start is clamped to band 0.
  EXPECT_EQ(cs->tns.window[0].filt[0].start_band, 0);
  EXPECT_EQ(cs->tns.window[0].filt[0].end_band, 49);
  for (int k = 0; k < 1024; ++k) ASSERT_EQ(cs->quant[k], 0);
}

TEST(UsacFdStreamTest, CodesForBadInput) {
  auto cs = std::make_unique<UsacFdChannelStream>();
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  BitReader r;
  const uint8_t zeros[8] = {};
  bitreader_init(&r, zeros, 64);
  // Each call leaves out one required pointer and passes usable values for the rest, so a failure
  // points to a single check.
  EXPECT_EQ(usac_read_sce_mono(nullptr, &ctx, kRate, 1024, 0, cs.get()), DecResult::kArgument);
  EXPECT_EQ(usac_read_sce_mono(&r, nullptr, kRate, 1024, 0, cs.get()), DecResult::kArgument);
  EXPECT_EQ(usac_read_sce_mono(&r, &ctx, kRate, 1024, 0, nullptr), DecResult::kArgument);
  UsacStereoData sd;
  // Here the second channel's context is missing.
  EXPECT_EQ(usac_read_cpe_core(&r, &ctx, nullptr, kRate, 1024, 0, 1, nullptr, &sd, cs.get(), cs.get()),
            DecResult::kArgument);
  EXPECT_EQ(usac_read_cplx_pred_data(&r, nullptr, &sd.ics, 1, nullptr, 1024), DecResult::kArgument);

  // max_sfb above the band count of 48 kHz (49 long bands).
  {
    BitWriter w;
    // The header is written by hand: independent, core_mode 0, no TNS data, then a global gain of
    // 100 in 8 bits.
    w.Put(1, 1);
    w.Put(0, 1);
    w.Put(0, 1);
    w.Put(100, 8);
    usac_writer::WriteIcs(w, {0, 0, 50, 0});
    // The padding leaves data to read after the window info, so the result comes from the band
    // count and not from the end of the stream.
    w.Put(0, 32);
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    EXPECT_EQ(usac_read_sce_mono(&r, &ctx, kRate, 1024, 0, cs.get()), DecResult::kFdBands);
  }
  // fac_data after the channel's spectrum goes to the LPD core's reader: all-zero bits are a
  // gain index of 0 and empty AVQ blocks, one FAC of core_length / 8 values.
  {
    BitWriter w;
    w.Put(1, 1);
    usac_writer::FdChannel ch;
    ch.ics = {0, 0, 0, 0};
    ch.lines = {std::vector<int64_t>(1024, 0)};
    usac_writer::ArithEncoder enc;
    usac_writer::WriteFdChannel(w, enc, ch, true, true, false, true, 1024, 0);
    std::vector<uint8_t> bytes = w.bytes();
    // The writer ends the channel with the fac_data_present bit, so setting its last bit turns the
    // FAC data on. With 20 bits written this is bit 19, mask 0x10 in byte 2.
    const int64_t fac_bit = w.bits() - 1;
    bytes[static_cast<size_t>(fac_bit / 8)] |= static_cast<uint8_t>(0x80 >> (fac_bit % 8));
    // Supplies the zero bits that the FAC reader consumes.
    bytes.resize(bytes.size() + 64, 0);
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    EXPECT_EQ(usac_read_sce_mono(&r, &ctx, kRate, 1024, 0, cs.get()), DecResult::kOk);
    EXPECT_EQ(cs->fac_data_present, 1);
    // One eighth of the core length: 1024 / 8 = 128.
    EXPECT_EQ(cs->fac_length, 128);
  }
  // Pair core modes.
  for (int modes : {3, 1, 2}) {
    const uint8_t b[4] = {static_cast<uint8_t>(modes << 6), 0, 0, 0};
    bitreader_init(&r, b, 32);
    UsacArithContext ctx1;
    usac_arith_reset_context(&ctx1);
    EXPECT_EQ(usac_read_cpe_core(&r, &ctx, &ctx1, kRate, 1024, 0, 1, nullptr, &sd, cs.get(), cs.get()),
              modes == 3 ? DecResult::kFdBothLpd : DecResult::kFdMixedPair);
  }
  // core_mode 1 stops after the bit.
  {
    // 0xC0 begins with two set bits, the independency flag and core_mode. The reader stops behind
    // them at position 2 and leaves the rest to the LPD decoder.
    const uint8_t b[2] = {0xC0, 0};
    bitreader_init(&r, b, 16);
    EXPECT_EQ(usac_read_sce_mono(&r, &ctx, kRate, 1024, 0, cs.get()), DecResult::kOk);
    EXPECT_EQ(cs->core_mode, 1);
    EXPECT_EQ(cs->end_position, 2u);
  }
}

TEST(UsacFdStreamTest, RandomBitsGiveCodesAndStayInsideTheRecords) {
  std::mt19937 rng(3);
  auto cs0 = std::make_unique<UsacFdChannelStream>();
  auto cs1 = std::make_unique<UsacFdChannelStream>();
  // The contexts are set up once and not reset between iterations, so whatever a failed frame
  // leaves behind is the starting point of the next one.
  UsacArithContext ctx0, ctx1;
  usac_arith_reset_context(&ctx0);
  usac_arith_reset_context(&ctx1);
  UsacStereoData sd;
  UsacCplxPredState prev{};
  std::vector<uint8_t> bytes(600);
  for (int iter = 0; iter < 400; ++iter) {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    // Even iterations parse a single channel at a rate from 8000 to 97999, odd ones a pair at 48
    // kHz. Every third iteration uses the 768 length, so both parsers see both lengths.
    const int length = iter % 3 == 0 ? 768 : 1024;
    const DecResult rc =
        iter % 2 == 0
            ? usac_read_sce_mono(&r, &ctx0, 8000 + static_cast<int>(rng() % 90000), length, iter % 4 < 2, cs0.get())
            : usac_read_cpe_core(&r, &ctx0, &ctx1, kRate, length, 1, static_cast<int>(rng() % 2), &prev, &sd, cs0.get(),
                                 cs1.get());
    // Whatever is returned must be a code that has a text; an unlisted value would give the
    // fallback string.
    EXPECT_STRNE(dec_result_text(rc), "unknown result");
    // The counts are checked only after a successful FD parse, because an early return may leave
    // the record partly filled.
    if (rc == DecResult::kOk && cs0->core_mode == 0) {
      EXPECT_LE(cs0->scale_factor_count, kUsacMaxScaleFactors);
      EXPECT_LE(cs0->ics.num_window_groups, kUsacMaxGroups);
    }
  }
}

// A channel pair stream over several frames: every StereoCoreToolInfo variant.
struct CpeCase {
  int window_sequence;
  int grouping;
  int common_window;
  // 1 means that both channels share the max_sfb of the window info; with 0 the second channel has
  // its own.
  int common_max_sfb;
  // 0 is plain left and right, 1 sends a flag per band, 2 switches M/S on for all bands, and 3
  // selects complex prediction.
  int ms_mask_present;
  int cplx_all;
  int pred_dir;
  int complex_coef;
  int use_prev;
  // 1 codes the alphas against the previous frame instead of the neighbouring band, so the frames
  // have to be written and parsed in the same order.
  int delta_time;
  int tns_active;
  int common_tns;
  int tns_on_lr;
  int tns_both;
};

TEST(UsacFdStreamTest, PairFramesParseBackToTheWrittenRecords) {
  const CpeCase cases[] = {
      {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},      {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1},
      {1, 0, 1, 1, 2, 0, 0, 0, 0, 0, 1, 1, 1, 0},      {2, 0x35, 1, 0, 3, 0, 1, 1, 1, 1, 1, 0, 1, 0},
      {2, 0x35, 1, 1, 3, 1, 0, 1, 0, 1, 0, 0, 0, 0},   {3, 0, 1, 0, 3, 0, 0, 0, 0, 1, 1, 1, 0, 0},
      {0, 0, 1, 1, 3, 0, 1, 1, 1, 1, 0, 0, 0, 0},      {0, 0, 1, 0, 3, 1, 0, 1, 1, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0},      {2, 0x7F, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0},
  };
  std::mt19937 rng(21);
  auto cs0 = std::make_unique<UsacFdChannelStream>();
  auto cs1 = std::make_unique<UsacFdChannelStream>();
  UsacArithContext ctx[2];
  usac_arith_reset_context(&ctx[0]);
  usac_arith_reset_context(&ctx[1]);
  usac_writer::ArithEncoder enc[2];
  // The writer's record of the last alphas and line count. It is the reference for time
  // differences, and the parser's state is copied from it after each frame.
  usac_writer::PredHistory hist;
  UsacCplxPredState prev{};
  auto sd = std::make_unique<UsacStereoData>();
  constexpr int kLen = 1024;
  for (size_t f = 0; f < std::size(cases); ++f) {
    const CpeCase& c = cases[f];
    SCOPED_TRACE(f);
    const bool independent = f == 0;
    const bool is_short = c.window_sequence == 2;
    usac_writer::Cpe cpe;
    cpe.tns_active = c.tns_active;
    cpe.common_window = c.common_window;
    cpe.ics = {c.window_sequence, static_cast<int>(f % 2), is_short ? 11 + static_cast<int>(f % 3) : 40 + static_cast<int>(f % 7),
               c.grouping};
    cpe.common_max_sfb = c.common_max_sfb;
    cpe.max_sfb1 = is_short ? 9 : 33 + static_cast<int>(f);  // odd max_sfb_ste in some frames
    cpe.ms_mask_present = c.ms_mask_present;
    const int groups = static_cast<int>(cpe.ics.Groups().size());
    const int ste = cpe.MaxSfbSte();
    // The arrays span 64 bands, but just those below the stereo limit are filled and compared.
    cpe.ms_used.assign(static_cast<size_t>(groups), std::vector<int>(64, 0));
    cpe.pred_used = cpe.ms_used;
    cpe.alpha_re = cpe.ms_used;
    cpe.alpha_im = cpe.ms_used;
    for (int g = 0; g < groups; ++g) {
      for (int b = 0; b < ste; ++b) {
        // All the arrays get random content whichever mask mode is set. Entries that the mode does
        // not transmit must not show up in the parsed record.
        cpe.ms_used[g][b] = static_cast<int>(rng() % 2);
        cpe.pred_used[g][b] = static_cast<int>(rng() % 3 != 0);
        cpe.alpha_re[g][b] = static_cast<int>(rng() % 61) - 30;
        cpe.alpha_im[g][b] = static_cast<int>(rng() % 61) - 30;
      }
    }
    cpe.cplx_pred_all = c.cplx_all;
    cpe.pred_dir = c.pred_dir;
    cpe.complex_coef = c.complex_coef;
    cpe.use_prev_frame = c.use_prev;
    cpe.delta_code_time = c.delta_time;
    // Common TNS needs a common window, since one set of filters can serve both channels only if
    // their windows match.
    cpe.common_tns = c.common_window != 0 ? c.common_tns : 0;
    cpe.tns_on_lr = c.tns_on_lr;
    cpe.tns_present_both = c.tns_both;
    cpe.tns = SomeTns(cpe.ics, rng);
    for (int k = 0; k < 2; ++k) {
      auto& ch = cpe.ch[k];
      ch.global_gain = 80 + static_cast<int>(rng() % 80);
      ch.noise_level = static_cast<int>(rng() % 8);
      ch.noise_offset = static_cast<int>(rng() % 32);
      // Without a common window the channels differ on purpose, the first long with 45 bands and
      // the second eight short with 13, so a parser that reuses the first channel's layout fails.
      ch.ics = c.common_window != 0 ? cpe.ics : usac_writer::Ics{k == 0 ? 0 : 2, 1, k == 0 ? 45 : 13, 0x11};
      // In a common window the second channel copies the layout, and its band limit differs only
      // when the pair does not share max_sfb.
      if (c.common_window != 0 && k == 1) ch.ics.max_sfb = c.common_max_sfb != 0 ? cpe.ics.max_sfb : cpe.max_sfb1;
      ch.arith_reset = static_cast<int>(rng() % 2);
      FillChannel(ch, kLen, rng);
      ch.tns = SomeTns(ch.ics, rng);
    }
    // tns_data_present per the pair's flags.
    const bool own = c.tns_active != 0 && cpe.common_tns == 0;
    // When the channels have their own TNS and not both use it, exactly one does: the second in
    // odd frames, the first in even ones. Frame 3 gives it to the second channel and frame 8 to
    // the first.
    cpe.ch[1].tns_data_present = own ? (c.tns_both != 0 ? 1 : static_cast<int>(f % 2)) : 0;
    cpe.ch[0].tns_data_present = own ? (c.tns_both != 0 ? 1 : 1 - cpe.ch[1].tns_data_present) : 0;
    BitWriter w;
    usac_writer::WriteCpe(w, enc, cpe, independent, true, kLen, Coded(kLen, cpe.ch[0].ics), Coded(kLen, cpe.ch[1].ics), hist);
    BitReader r;
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    ASSERT_EQ(usac_read_cpe_core(&r, &ctx[0], &ctx[1], kRate, kLen, 1, independent ? 1 : 0, &prev, sd.get(), cs0.get(),
                                 cs1.get()),
              DecResult::kOk);
    // The second channel is read last, so its end position must be the end of the whole frame. Any
    // misread field before it would shift this position.
    EXPECT_EQ(cs1->end_position, static_cast<uint64_t>(w.bits()));
    EXPECT_EQ(sd->tns_active, c.tns_active);
    EXPECT_EQ(sd->common_window, c.common_window);
    EXPECT_EQ(sd->common_tns, cpe.common_tns);
    // Fields that are absent from the stream must read as 0, not as the value left by the previous
    // frame. sd is reused throughout the loop, so such leftovers would show here.
    EXPECT_EQ(sd->tns_on_lr, c.tns_active != 0 ? c.tns_on_lr : 0);
    EXPECT_EQ(sd->ms_mask_present, c.common_window != 0 ? c.ms_mask_present : 0);
    if (c.common_window != 0) {
      EXPECT_EQ(sd->common_max_sfb, c.common_max_sfb);
      EXPECT_EQ(sd->max_sfb_ste, ste);
      for (int g = 0; g < groups; ++g) {
        for (int b = 0; b < ste; ++b) {
          if (c.ms_mask_present == 1) {
            EXPECT_EQ(sd->ms_used[g][b], cpe.ms_used[g][b]);
          }
          if (c.ms_mask_present == 2) {
            EXPECT_EQ(sd->ms_used[g][b], 1);
          }
          if (c.ms_mask_present != 3) continue;
          // Prediction data is sent once per pair of bands and applies to both. Band 7 is compared
          // with entry 6, and the random values in the odd entries are ignored. An odd stereo
          // limit leaves a last band without a partner.
          const int even = b & ~1;
          // With cplx_pred_all no flags are sent and every band counts as used, whatever pred_used
          // holds.
          const bool used = c.cplx_all != 0 || cpe.pred_used[g][even] != 0;
          EXPECT_EQ(sd->cplx_pred_used[g][b], used ? 1 : 0) << g << " " << b;
          EXPECT_EQ(sd->alpha_q_re[g][b], used ? cpe.alpha_re[g][even] : 0) << g << " " << b;
          EXPECT_EQ(sd->alpha_q_im[g][b], used && c.complex_coef ? cpe.alpha_im[g][even] : 0) << g << " " << b;
        }
      }
      if (c.ms_mask_present == 3) {
        EXPECT_EQ(sd->pred_dir, c.pred_dir);
        EXPECT_EQ(sd->complex_coef, c.complex_coef);
        // The previous frame can be used only if the prediction is complex and the frame is not
        // independent; otherwise the request reads as 0.
        EXPECT_EQ(sd->use_prev_frame, c.complex_coef != 0 && !independent ? c.use_prev : 0);
        EXPECT_EQ(sd->delta_code_time, independent ? 0 : c.delta_time);
      }
    }
    // The first channel's window decides the band count for common TNS. This holds for both
    // channels, as common TNS implies a common window.
    const int nswb = Bands(kLen, cs0->ics.window_sequence == 2);
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      const UsacFdChannelStream& got = k == 0 ? *cs0 : *cs1;
      ExpectChannel(cpe.ch[k], got, kLen, !cpe.common_tns);
      if (cpe.common_tns != 0) {
        EXPECT_EQ(got.tns_data_present, 1);
        // The shared filters must be present in both channel records, so that later stages need
        // not know where they came from.
        ExpectTns(cpe.tns, got.tns, nswb);
      }
    }
    // The decoder's prediction state advances with every pair frame; only its alphas and line
    // count matter to the parser.
    prev.parser_lines = hist.lines;
    std::copy(hist.re, hist.re + 64, prev.alpha_q_re);
    std::copy(hist.im, hist.im + 64, prev.alpha_q_im);
  }
}

TEST(UsacFdStreamTest, TimeCodedAlphasSaturateOverAHostileRun) {
  UsacCplxPredState prev{};
  // Equal to the line count passed to the parser, so the history counts as matching and the time
  // differences build on it.
  prev.parser_lines = 1024;
  UsacStereoData sd{};
  // Two bands form one pair, so a frame holds one codeword for the real and one for the imaginary
  // alpha.
  sd.max_sfb_ste = 2;
  UsacIcsInfo ics{};
  ics.num_window_groups = 1;
  ics.num_windows = 1;
  // Every frame: cplx_pred_all, pred_dir 0, complex_coef 1, use_prev 0, delta_code_time 1, then the
  // codeword of -60 twice: each frame adds 60 to both alphas.
  BitWriter w;
  w.Put(1, 1);
  w.Put(0, 1);
  w.Put(1, 1);
  w.Put(0, 1);
  w.Put(1, 1);
  usac_writer::PutScaleFactorDelta(w, -60);
  usac_writer::PutScaleFactorDelta(w, -60);
  // Without a limit the alphas would reach 5000 * 60 = 300000. The same bits are parsed each time
  // and only the fed-back state changes.
  for (int frame = 0; frame < 5000; ++frame) {
    BitReader r;
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    ASSERT_EQ(usac_read_cplx_pred_data(&r, &sd, &ics, 0, &prev, 1024), DecResult::kOk);
    prev.alpha_q_re[0] = sd.alpha_q_re[0][0];
    prev.alpha_q_im[0] = sd.alpha_q_im[0][0];
  }
  EXPECT_EQ(sd.alpha_q_re[0][0], kUsacAlphaLimit);
  // Looks at band 1, which has no codeword of its own and must receive the limited value of band
  // 0.
  EXPECT_EQ(sd.alpha_q_im[0][1], kUsacAlphaLimit);
  // Too many bands for the arrays.
  sd.max_sfb_ste = 65;
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  EXPECT_EQ(usac_read_cplx_pred_data(&r, &sd, &ics, 0, &prev, 1024), DecResult::kFdCplxPred);
}

}  // namespace

namespace {

// The FD channel of a mixed pair: tns_data_present first, no core_mode, its own ics_info.
TEST(UsacFdStreamTest, FdChannelOfAMixedPairParsesBack) {
  std::mt19937 rng(8);
  // The flag comes from the surrounding frame as an argument and is not in these bits, yet it must
  // appear in the record.
  for (int independent : {1, 0}) {
    usac_writer::FdChannel ch;
    ch.ics = {2, 1, 10, 0x24};
    ch.tns_data_present = 1;
    ch.tns = SomeTns(ch.ics, rng);
    ch.noise_level = 4;
    ch.noise_offset = 9;
    // In the dependent pass this is a reset sent in the stream. Writer and parser both start from
    // a fresh state in each pass, so their contexts agree either way.
    ch.arith_reset = 1;
    FillChannel(ch, 1024, rng);
    BitWriter w;
    w.Put(1, 1);  // tns_data_present of the FD channel
    usac_writer::ArithEncoder enc;
    // The first false leaves out the core_mode and tns_data_present bits. The TNS bit was put in
    // by hand above because in this layout it comes first.
    usac_writer::WriteFdChannel(w, enc, ch, false, independent != 0, true, true, 1024, Coded(1024, ch.ics));
    auto cs = std::make_unique<UsacFdChannelStream>();
    UsacArithContext ctx;
    usac_arith_reset_context(&ctx);
    BitReader r;
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    ASSERT_EQ(usac_read_fd_single(&r, &ctx, kRate, 1024, 1, independent, cs.get()), DecResult::kOk);
    EXPECT_EQ(cs->independency_flag, independent);
    ExpectChannel(ch, *cs, 1024);
    EXPECT_EQ(cs->end_position, static_cast<uint64_t>(w.bits()));
  }
}

}  // namespace

}  // namespace usac_fd_stream_test
