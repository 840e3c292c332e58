/*
 * Tests the parsing of MPS212 frames and the tables and matrices used with them. A Writer codes
 * random frames and keeps its own model of the values and of the history; Parse reads the same
 * bits, and ExpectFrame and ExpectHistory compare the two sides. Other tests put down the bits by
 * hand for one rule at a time. History passes from frame to frame, so within a sequence the frames
 * must be parsed in the order they were written. The last tests check the upmix matrices,
 * dequantisers and band maps against formulas and tables.
 */
#include "codec/usac/mps212_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "codec/usac/mps212_bands.h"
#include "codec/usac/mps212_matrix.h"
#include "mps212_writer.h"

namespace mps212_frame_test {

namespace {

using mps212_writer::BitWriter;
using mps212_writer::Expected;
using mps212_writer::FrameConfig;
using mps212_writer::History;
using mps212_writer::Writer;

struct Parsed {
  DecResult rc = DecResult::kOk;
  Mps212Frame frame{};
  uint64_t bits_used = 0;
};

// Runs the parser over exactly the bits written and records how many it took, so a test can tell
// whether a field was missed or read twice. history may be null for a frame that stands alone.
Parsed Parse(const BitWriter& w, const FrameConfig& c, Mps212History* history) {
  Parsed p;
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  p.rc = mps212_parse_frame(&r, c.independency_flag, c.freq_res, c.temp_shape_config, c.high_rate_mode,
                            c.phase_coding, c.ott_bands_phase, c.time_slots, &p.frame, history);
  p.bits_used = bitreader_position(&r);
  return p;
}

void ExpectFrame(const Mps212Frame& f, const Expected& e, const std::string& where) {
  SCOPED_TRACE(where);
  // An ASSERT leaves only this function, not the test, which is why the caller asks
  // HasFatalFailure afterwards.
  ASSERT_EQ(f.bands, e.bands);
  ASSERT_EQ(f.param_sets, e.sets);
  for (int ps = 0; ps < e.sets; ++ps) {
    EXPECT_EQ(f.param_slots[ps], e.slots[ps]) << "set " << ps;
    // The first index of valid and values picks the parameter: 0 for CLD, 1 for ICC and 2 for IPD.
    EXPECT_EQ(f.cld_valid[ps] != 0, e.valid[0][ps]) << "set " << ps;
    EXPECT_EQ(f.ipd_valid[ps] != 0, e.valid[2][ps]) << "set " << ps;
    // All 32 entries are compared, including those past f.bands, so the unused tail has to agree
    // with the model as well.
    for (int b = 0; b < 32; ++b) {
      ASSERT_EQ(f.cld[ps][b], e.values[0][ps][b]) << "CLD set " << ps << " band " << b;
      ASSERT_EQ(f.icc[ps][b], e.values[1][ps][b]) << "ICC set " << ps << " band " << b;
      ASSERT_EQ(f.ipd[ps][b], e.values[2][ps][b]) << "IPD set " << ps << " band " << b;
    }
  }
  EXPECT_EQ(f.ipd_bands, e.ipd_bands);
  EXPECT_EQ(f.opd_smoothing, e.opd_smoothing);
  EXPECT_EQ(f.ipd_coarse, e.ipd_coarse);
  EXPECT_EQ(f.tsd_enabled, e.tsd_enabled);
  EXPECT_EQ(f.transient_slots, e.transients);
  // Covers the full 64 entries even for shorter frames, so a mark or phase beyond the last slot is
  // noticed.
  for (int s = 0; s < 64; ++s) {
    ASSERT_EQ(f.tsd_transient[s], e.transient[s]) << "slot " << s;
    ASSERT_EQ(f.tsd_phase[s], e.phase[s]) << "slot " << s;
  }
}

void ExpectHistory(const Mps212History& h, const History& e) {
  ASSERT_EQ(h.valid != 0, e.valid);
  // Without a valid history the stored values have no meaning, so they are not compared.
  if (!e.valid) return;
  for (int b = 0; b < 32; ++b) {
    ASSERT_EQ(h.cld[b], e.cld[b]) << "band " << b;
    ASSERT_EQ(h.icc[b], e.icc[b]) << "band " << b;
    ASSERT_EQ(h.ipd[b], e.ipd[b]) << "band " << b;
  }
  EXPECT_EQ(h.ipd_coarse, e.ipd_coarse);
}

FrameConfig RandomConfig(mps212_writer::Rng& rng) {
  FrameConfig c;
  c.freq_res = mps212_writer::Rand(rng, 1, 7);
  c.high_rate_mode = mps212_writer::Rand(rng, 0, 3) != 0 ? 1 : 0;
  c.phase_coding = mps212_writer::Rand(rng, 0, 2) != 0 ? 1 : 0;
  // Shape 2 is left out because the parser refuses it with kMps212Shaping, as the failure test
  // shows.
  static constexpr int kShape[3] = {0, 1, 3};
  c.temp_shape_config = kShape[mps212_writer::Rand(rng, 0, 2)];
  // 0 stands for 64 slots, and 15 covers a count that is not a power of two.
  static constexpr int kSlots[5] = {16, 32, 64, 15, 0};
  c.time_slots = kSlots[mps212_writer::Rand(rng, 0, 4)];
  const int bands = mps212_band_count(c.freq_res);
  // The phase band count is either the default for this resolution or drawn from 1 up to the
  // number of bands, which it must not exceed.
  c.ott_bands_phase = mps212_writer::Chance(rng, 0.5) ? mps212_default_phase_bands(bands)
                                                       : mps212_writer::Rand(rng, 1, bands);
  return c;
}

// Random frame sequences over every coding choice: each sequence keeps its history in the writer's
// model and in the parser, and the two must agree after every frame.
TEST(Mps212FrameTest, RandomFramesRoundTripWithHistory) {
  // The fixed seed makes a failing sequence come back on the next run.
  Writer writer(20261214);
  auto& rng = writer.rng();
  for (int sequence = 0; sequence < 400; ++sequence) {
    // The configuration holds for the whole sequence; only the independency flag changes between
    // frames.
    FrameConfig c = RandomConfig(rng);
    History model;
    Mps212History history{};
    const int frames = mps212_writer::Rand(rng, 1, 6);
    for (int i = 0; i < frames; ++i) {
      // The first frame has no history to refer to, so it has to be independent. Later ones are
      // independent about one time in ten.
      c.independency_flag = i == 0 || mps212_writer::Chance(rng, 0.1) ? 1 : 0;
      // Asks for a large number of parameter sets in about a fifth of the frames; 0 leaves the
      // number to the writer.
      writer.force_sets = mps212_writer::Chance(rng, 0.2) ? mps212_writer::Rand(rng, 3, 8) : 0;
      BitWriter w;
      Expected e;
      std::string log;
      // The log is local to this pass, so the pointer is set again for each frame. Its text is
      // added to the trace to show which fields were written.
      writer.log = &log;
      writer.WriteFrame(c, w, model, e);
      const Parsed p = Parse(w, c, &history);
      std::ostringstream trace;
      trace << "sequence " << sequence << " frame " << i;
      const std::string where = trace.str();
      ASSERT_EQ(p.rc, DecResult::kOk) << where;
      // Equal values alone would not reveal a field read with a wrong width at the end of the
      // frame, so the position is checked too.
      EXPECT_EQ(p.bits_used, static_cast<uint64_t>(w.bits())) << where;
      trace << "\n" << log;
      ExpectFrame(p.frame, e, trace.str());
      if (HasFatalFailure()) return;
      {
        SCOPED_TRACE(where);
        // The history carries over into the next frame, where an error would surface far from its
        // cause; hence the check after each frame.
        ExpectHistory(history, model);
        if (HasFatalFailure()) return;
      }
    }
  }
  // The round trip says something only about coding paths that were really used, so each counter
  // has to be above zero.
  const mps212_writer::Coverage& cov = writer.coverage();
  for (int type = 0; type < 3; ++type) {
    SCOPED_TRACE(type);
    EXPECT_GT(cov.pcm[type][0], 0);
    EXPECT_GT(cov.pcm[type][1], 0);
    EXPECT_GT(cov.one_dim[type][0], 0);
    EXPECT_GT(cov.one_dim[type][1], 0);
    EXPECT_GT(cov.escapes[type], 0);
    for (int li = 0; li < 4; ++li) EXPECT_GT(cov.freq_pair[type][li], 0) << "LAV index " << li;
    // Time pairs are expected for the first two types only; an IPD time pair is an error, as the
    // failure test below shows.
    if (type < 2) {
      for (int li = 0; li < 4; ++li) EXPECT_GT(cov.time_pair[type][li], 0) << "LAV index " << li;
    }
  }
  for (int s = 0; s < 4; ++s) EXPECT_GT(cov.strides[s], 0);
  EXPECT_GT(cov.pairs, 0);
  EXPECT_GT(cov.singles, 0);
  EXPECT_GT(cov.forwards, 0);
  EXPECT_GT(cov.backwards_time, 0);
  EXPECT_GT(cov.keep, 0);
  EXPECT_GT(cov.defaults, 0);
  EXPECT_GT(cov.independent, 0);
  EXPECT_GT(cov.smoothing, 0);
  EXPECT_GT(cov.tsd, 0);
  EXPECT_GT(cov.fixed_slots, 0);
  EXPECT_GT(cov.many_sets, 0);
}

// Bits of a frame without high-rate mode whose CLD and ICC sets take their defaults.
void PutDefaultCldIcc(BitWriter& w, int sets) {
  // Each set has a 2-bit mode for CLD and another for ICC, where 0 means default. Calling this
  // with half the number of sets writes the modes of just one of the two.
  for (int i = 0; i < 2 * sets; ++i) w.Put(0, 2);
}

TEST(Mps212FrameTest, FourSetsKeepEveryValueAndTheLastSetIsTheNextReference) {
  // Four sets: CLD modes 3 (PCM 20), 1 (keep), 3 (PCM 5), 0 (default); then the next frame codes
  // its CLD as time differences of +1 against the history.
  BitWriter w;
  w.Put(0, 1);  // bsFramingType
  // The field holds the number of sets less one.
  w.Put(3, 3);  // four sets
  w.Put(0b11011100, 8);  // modes 3, 1, 3, 0
  // Only the two sets with mode 3 carry data; keep and default need no further bits.
  for (int g = 0; g < 2; ++g) {
    w.Put(0, 1);  // single set
    w.Put(0, 1);  // fine
    // With a stride of 28 the single coded value applies to all 4 bands.
    w.Put(3, 2);  // stride 28: one data band
    w.Put(1, 1);  // PCM
    w.Put(g == 0 ? 20 : 5, 5);
  }
  PutDefaultCldIcc(w, 2);  // ICC modes 0 for four sets: eight bits
  FrameConfig c;
  c.freq_res = 7;  // 4 bands
  // Framing type, set count and smoothing modes are in the frame only with high-rate mode; the
  // tests that turn it off start directly with the CLD mode.
  c.high_rate_mode = 1;
  c.phase_coding = 0;
  c.temp_shape_config = 0;
  c.time_slots = 16;
  c.independency_flag = 1;
  for (int ps = 0; ps < 4; ++ps) w.Put(0, 2);  // smoothing modes
  Mps212History history{};
  Parsed p = Parse(w, c, &history);
  ASSERT_EQ(p.rc, DecResult::kOk);
  EXPECT_EQ(p.bits_used, static_cast<uint64_t>(w.bits()));
  // Set 1 repeats the 20 of set 0, and the default CLD index is 15, the entry for 0 dB.
  const int want[4] = {20, 20, 5, 15};
  for (int ps = 0; ps < 4; ++ps) {
    EXPECT_EQ(p.frame.cld_valid[ps], 1);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(p.frame.cld[ps][b], want[ps]) << ps;
  }
  // The last of the four sets lands on the last of the 16 slots.
  EXPECT_EQ(p.frame.param_slots[3], 15);
  ASSERT_EQ(history.valid, 1);
  // The reference for the next frame is the last set, so 15 is kept rather than one of the coded
  // values 20 or 5.
  EXPECT_EQ(history.cld[0], 15);

  // One set, CLD time differences +1 (1D, DT table: symbol 1 then sign 0) on the last set (15).
  BitWriter w2;
  w2.Put(0, 1);  // framing
  w2.Put(0, 3);  // one set
  w2.Put(0, 1);  // bsIndependencyFlag
  w2.Put(3, 2);  // CLD mode 3
  w2.Put(0, 1);
  w2.Put(0, 1);
  w2.Put(3, 2);  // one data band
  w2.Put(0, 1);  // Huffman
  w2.Put(1, 1);  // time differences
  w2.Put(0, 1);  // 1D
  w2.Put(0b10, 2);  // hcod1D_CLD_DT value 1
  w2.Put(0, 1);     // positive
  w2.Put(0, 2);     // ICC default
  w2.Put(0, 2);     // smoothing
  // With 0 here the frame carries its own independency bit, the third field of w2, and time
  // differences against the history are allowed.
  c.independency_flag = 0;
  p = Parse(w2, c, &history);
  ASSERT_EQ(p.rc, DecResult::kOk);
  EXPECT_EQ(p.bits_used, static_cast<uint64_t>(w2.bits()));
  // The kept 15 plus the difference of 1, spread over all four bands.
  for (int b = 0; b < 4; ++b) EXPECT_EQ(p.frame.cld[0][b], 16);
}

TEST(Mps212FrameTest, CoarsePcmCldIsBroughtToTheFineScale) {
  // Coarse PCM CLD values 7 (0 dB), 0 and 14 (the +-150 dB ends) and 10 (+3 coarse steps).
  const struct {
    int coarse_value;
    int fine_index;
  } cases[] = {{7, 15}, {0, 0}, {14, 30}, {10, 21}, {4, 9}};
  // Coarse steps count double around the middle, 15 + 2 * (value - 7): 10 gives 21 and 4 gives 9.
  // The ends do not follow this, since 0 and 14 would give 1 and 29; they map to 0 and 30, the
  // ends of the fine scale.
  for (const auto& k : cases) {
    BitWriter w;
    w.Put(3, 2);  // CLD mode 3
    w.Put(0, 1);
    w.Put(1, 1);  // coarse
    w.Put(3, 2);
    w.Put(1, 1);  // PCM
    // Coarse PCM has 15 values, 0 to 14, and so takes 4 bits instead of 5.
    w.Put(static_cast<uint64_t>(k.coarse_value), 4);
    w.Put(0, 2);  // ICC default
    FrameConfig c;
    c.freq_res = 7;
    c.high_rate_mode = 0;
    c.phase_coding = 0;
    c.temp_shape_config = 0;
    c.independency_flag = 1;
    const Parsed p = Parse(w, c, nullptr);
    ASSERT_EQ(p.rc, DecResult::kOk);
    EXPECT_EQ(p.frame.cld[0][0], k.fine_index) << k.coarse_value;
    // Band 3 was not coded by itself; it takes the value of the one data band.
    EXPECT_EQ(mps212_cld_dequant(p.frame.cld[0][3]), mps212_cld_dequant(k.fine_index));
  }
  EXPECT_EQ(mps212_cld_dequant(15), 0.0);
}

TEST(Mps212FrameTest, FailuresLeaveTheHistoryUntouched) {
  Mps212History history{};
  history.valid = 1;
  for (int b = 0; b < 32; ++b) history.cld[b] = history.icc[b] = history.ipd[b] = 3;
  const Mps212History before = history;
  FrameConfig c;
  c.freq_res = 7;
  c.high_rate_mode = 1;
  c.phase_coding = 1;
  c.ott_bands_phase = 4;
  // The shape value is wrong for every case, but CLD and IPD come earlier in the frame, so the
  // first two cases fail with their own codes before it matters.
  c.temp_shape_config = 2;
  c.independency_flag = 1;

  struct Case {
    const char* name;
    DecResult expect;
    std::vector<int> fields;  // pairs of (value, bits)
    bool no_history;
  };
  const Case cases[] = {
      // IPD coded as time pairs: pair, fine, stride 1, Huffman, DF, DF, 2D, pairing.
      {"IPD time pair", DecResult::kMps212Ipd,
       {0, 1, 1, 3, 0, 4, 0, 4, 1, 1, 1, 1, 0b1111, 4, 1, 1, 0, 1, 0, 2, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1},
       false},
      // Time differences of the first set without a history.
      {"CLD time difference without history", DecResult::kMps212Cld,
       {0, 1, 0, 3, 0, 1, 3, 2, 0, 1, 0, 1, 0, 2, 0, 1, 1, 1, 0, 1, 0, 4},
       true},
      // Guided envelope shaping enabled.
      {"shaping configuration 2", DecResult::kMps212Shaping,
       {0, 1, 0, 3, 0, 2, 0, 2, 0, 1, 0, 2, 1, 1, 0, 2},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BitWriter w;
    // The list alternates value and width, hence the step of 2.
    for (std::size_t i = 0; i + 1 < k.fields.size(); i += 2) w.Put(static_cast<uint64_t>(k.fields[i]), k.fields[i + 1]);
    // Each case parses with its own copy, so one case cannot disturb the next.
    Mps212History h = k.no_history ? Mps212History{} : history;
    FrameConfig kc = c;
    // An independent frame could not use time differences at all. With the flag at 0 the frame has
    // its own independency bit, the third pair of the list.
    if (k.expect == DecResult::kMps212Cld) kc.independency_flag = 0;
    const Parsed p = Parse(w, kc, &h);
    EXPECT_EQ(p.rc, k.expect);
    if (!k.no_history) {
      // A byte comparison shows that a frame that fails midway leaves none of its values behind.
      EXPECT_EQ(std::memcmp(&h, &before, sizeof(h)), 0);
    }
  }

  Mps212Frame f;
  BitReader r;
  bitreader_init(&r, nullptr, 0);
  EXPECT_EQ(mps212_parse_frame(nullptr, 1, 1, 0, 0, 0, 0, 16, &f, &history), DecResult::kArgument);
  EXPECT_EQ(mps212_parse_frame(&r, 1, 1, 0, 0, 0, 0, 16, nullptr, &history), DecResult::kArgument);
  // The frequency resolution runs from 1 to 7, so 8 is refused.
  EXPECT_EQ(mps212_parse_frame(&r, 1, 8, 0, 0, 0, 0, 16, &f, &history), DecResult::kArgument);
  EXPECT_EQ(std::memcmp(&history, &before, sizeof(history)), 0);
}

TEST(Mps212FrameTest, PhaseModeZeroClearsTheKeptIpd) {
  Mps212History history{};
  history.valid = 1;
  // Nonzero values to start with, so that the zeros expected below can only come from this frame.
  for (int b = 0; b < 32; ++b) history.ipd[b] = 5;
  BitWriter w;
  PutDefaultCldIcc(w, 1);
  w.Put(0, 1);  // bsPhaseMode 0
  FrameConfig c;
  c.freq_res = 7;
  c.high_rate_mode = 0;
  c.phase_coding = 1;
  c.temp_shape_config = 0;
  c.independency_flag = 1;
  const Parsed p = Parse(w, c, &history);
  ASSERT_EQ(p.rc, DecResult::kOk);
  EXPECT_EQ(p.frame.ipd_valid[0], 0);
  // A phase mode of 0 gives no valid IPD and also resets the reference, so a later time difference
  // would start from 0 and not from the old 5.
  for (int b = 0; b < 32; ++b) EXPECT_EQ(history.ipd[b], 0);
  EXPECT_EQ(history.cld[0], 15);
}

// A frame of defaults whose TSD data follow.
Parsed ParseTsd(const BitWriter& tsd, int slots) {
  BitWriter w;
  PutDefaultCldIcc(w, 1);
  w.Put(1, 1);  // bsTsdEnable
  mps212_writer::Append(w, tsd);
  FrameConfig c;
  c.freq_res = 7;
  c.high_rate_mode = 0;
  c.phase_coding = 0;
  // Shape 1 is what makes the parser expect the enable bit and the TSD data after it.
  c.temp_shape_config = 1;
  c.time_slots = slots;
  c.independency_flag = 1;
  Parsed p = Parse(w, c, nullptr);
  // The header is 2 + 2 + 1 = 5 bits; taking it off lets callers compare directly with the length
  // of the TSD data.
  p.bits_used -= 5;  // the defaults and the enable bit
  return p;
}

TEST(Mps212FrameTest, TsdPositionCodeOfEverySubsetOfTenSlots) {
  for (int mask = 1; mask < (1 << 10); ++mask) {
    std::vector<int> slots, phases;
    for (int s = 0; s < 10; ++s)
      if (mask & (1 << s)) {
        slots.push_back(s);
        // Mixes slot and mask so that neighbouring phases differ: mask 5 marks slots 0 and 2 with
        // phases 5 and 3.
        phases.push_back((s * 3 + mask) & 7);
      }
    BitWriter tsd;
    Writer::PutTsd(tsd, 10, slots, phases);
    const Parsed p = ParseTsd(tsd, 10);
    ASSERT_EQ(p.rc, DecResult::kOk) << mask;
    ASSERT_EQ(p.bits_used, static_cast<uint64_t>(tsd.bits())) << mask;
    ASSERT_EQ(p.frame.transient_slots, static_cast<int>(slots.size()));
    // Phases are stored only for marked slots, so i moves on just where a bit of the mask is set.
    for (int s = 0, i = 0; s < 10; ++s) {
      const bool on = (mask & (1 << s)) != 0;
      ASSERT_EQ(p.frame.tsd_transient[s], on ? 1 : 0) << mask << " slot " << s;
      ASSERT_EQ(p.frame.tsd_phase[s], on ? phases[static_cast<std::size_t>(i++)] : 0) << mask;
    }
  }
}

TEST(Mps212FrameTest, TsdEdgeCases) {
  {  // as many transients as slots: no position bits, every slot marked
    std::vector<int> slots, phases;
    for (int s = 0; s < 16; ++s) {
      slots.push_back(s);
      phases.push_back(s & 7);
    }
    BitWriter tsd;
    Writer::PutTsd(tsd, 16, slots, phases);
    // The 4-bit count and sixteen 3-bit phases make 52 bits. There is only one way to mark 16 of
    // 16 slots, so the position needs none.
    EXPECT_EQ(tsd.bits(), 4 + 16 * 3);
    const Parsed p = ParseTsd(tsd, 16);
    ASSERT_EQ(p.rc, DecResult::kOk);
    EXPECT_EQ(p.bits_used, static_cast<uint64_t>(tsd.bits()));
    for (int s = 0; s < 16; ++s) EXPECT_EQ(p.frame.tsd_phase[s], s & 7);
  }
  {  // 64 slots, 32 transients: a 61-bit position code read in 24-bit pieces
    std::vector<int> slots, phases;
    for (int s = 1; s < 64; s += 2) {
      slots.push_back(s);
      phases.push_back(1);
    }
    BitWriter tsd;
    Writer::PutTsd(tsd, 64, slots, phases);
    // C(64, 32) is about 1.83e18, just under 2^61, so this is the longest position code there is.
    const Parsed p = ParseTsd(tsd, 0);  // 0 means 64 slots
    ASSERT_EQ(p.rc, DecResult::kOk);
    EXPECT_EQ(p.bits_used, static_cast<uint64_t>(tsd.bits()));
    for (int s = 0; s < 64; ++s) EXPECT_EQ(p.frame.tsd_transient[s], s & 1) << s;
  }
  {  // more transients than slots, and more than 64 slots
    BitWriter tsd;
    tsd.Put(8, 4);  // nine transients
    // The count field holds the number less one, so 8 asks for nine transients in eight slots.
    EXPECT_EQ(ParseTsd(tsd, 8).rc, DecResult::kMps212Tsd);
    EXPECT_EQ(ParseTsd(tsd, 65).rc, DecResult::kMps212Tsd);
  }
}

TEST(Mps212FrameTest, BinomialIsExactUpTo64) {
  std::vector<std::vector<uint64_t>> pascal(65);
  for (int n = 0; n <= 64; ++n) {
    // Filling the row with 1 sets both its ends; the loop then replaces the inner entries with
    // sums from the row above. Using additions only, no intermediate value can exceed the result,
    // which fits in 64 bits up to n = 64.
    pascal[n].assign(static_cast<std::size_t>(n) + 1, 1);
    for (int k = 1; k < n; ++k) pascal[n][k] = pascal[n - 1][k - 1] + pascal[n - 1][k];
    for (int k = 0; k <= n; ++k) ASSERT_EQ(mps212_binomial(n, k), pascal[n][k]) << n << " " << k;
    // Choosing more than n, or fewer than zero, must give 0 rather than an error.
    EXPECT_EQ(mps212_binomial(n, n + 1), 0u);
    EXPECT_EQ(mps212_binomial(n, -1), 0u);
  }
  EXPECT_EQ(mps212_binomial(-1, 0), 0u);
}

TEST(Mps212FrameTest, GroupedPcmRoundTripsAtEveryLevelCount) {
  std::mt19937 rng(7);
  for (int levels : {3, 4, 7, 8, 11, 13, 15, 16, 19, 25, 26, 31, 51}) {
    for (int count : {1, 4, 5, 6, 7, 13, 32}) {
      std::vector<int> values(static_cast<std::size_t>(count));
      // Drawn from 0 to levels - 1, the range that can be coded.
      for (int& v : values) v = mps212_writer::Rand(rng, 0, levels - 1);
      BitWriter w;
      mps212_writer::PutGroupedPcm(w, levels, values);
      BitReader r;
      bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
      std::vector<int32_t> out(values.size());
      ASSERT_EQ(mps212_read_grouped_pcm(&r, levels, count, out.data()), DecResult::kOk);
      // The position matters most when the last group is only partly filled, because its width
      // then depends on how many values are left.
      EXPECT_EQ(bitreader_position(&r), static_cast<uint64_t>(w.bits())) << levels << " " << count;
      for (int i = 0; i < count; ++i) EXPECT_EQ(out[i], values[i]) << levels << " " << count << " " << i;
    }
  }
  BitReader r;
  int32_t out[4];
  bitreader_init(&r, nullptr, 0);
  // 5 is not among the supported level counts, so the call fails before it takes any bits.
  EXPECT_EQ(mps212_read_grouped_pcm(&r, 5, 4, out), DecResult::kArgument);
  EXPECT_EQ(bitreader_position(&r), 0u);
}

TEST(Mps212MatrixTest, NoPhaseMatrixMatchesItsFormula) {
  double h[4];
  // Equal levels and full correlation: a and b are 0, so each output gets sqrt(0.5) of the first
  // input and nothing of the second.
  mps212_upmix_matrix(0.0, 1.0, h);
  EXPECT_NEAR(h[0], std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(h[2], std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(h[1], 0.0, 1e-15);
  EXPECT_NEAR(h[3], 0.0, 1e-15);
  for (int ci = 0; ci <= 30; ++ci) {
    for (double icc : {1.0, 0.937012, 0.600922, 0.0, -0.588989, -0.98999, -1.0, 1.5}) {
      const double cld = mps212_cld_dequant(ci);
      mps212_upmix_matrix(cld, icc, h);
      const double c = std::pow(10.0, cld / 10.0);
      // c1 and c2 are the output amplitudes, with c1^2 + c2^2 = 1.
      const double c1 = std::sqrt(c / (1 + c)), c2 = std::sqrt(1 / (1 + c));
      // 1.5 in the list above checks that the correlation is limited to 1 before acos, which would
      // give NaN otherwise.
      const double rho = std::min(1.0, std::max(-1.0, icc));
      // The angle between the two rows is 2a, so h[0] * h[2] + h[1] * h[3] is c1 * c2 * rho, the
      // correlation asked for. b turns both rows together and leaves their energies alone, as the
      // last two checks confirm.
      const double a = std::acos(rho) / 2, b = std::atan(std::tan(a) * (c2 - c1) / (c2 + c1));
      EXPECT_NEAR(h[0], c1 * std::cos(b + a), 1e-12);
      EXPECT_NEAR(h[1], c1 * std::sin(b + a), 1e-12);
      EXPECT_NEAR(h[2], c2 * std::cos(b - a), 1e-12);
      EXPECT_NEAR(h[3], c2 * std::sin(b - a), 1e-12);
      EXPECT_NEAR(h[0] * h[0] + h[1] * h[1], c / (1 + c), 1e-12) << ci << " " << icc;
      EXPECT_NEAR(h[2] * h[2] + h[3] * h[3], 1 / (1 + c), 1e-12) << ci << " " << icc;
    }
  }
}

TEST(Mps212MatrixTest, PhaseMatrixMatchesItsFormula) {
  using cd = std::complex<double>;
  for (int ci = 0; ci <= 30; ci += 3) {
    for (double icc : {1.0, 0.84, 0.0, -0.59, -1.0}) {
      for (int pi = 0; pi < 16; pi += 3) {
        for (int residual = 0; residual < 2; ++residual) {
          const double cld = mps212_cld_dequant(ci), ipd = mps212_ipd_dequant(pi);
          double re[4], im[4];
          mps212_upmix_matrix_ipd(cld, icc, ipd, residual, re, im);
          const double c = std::pow(10.0, cld / 10.0), rho = icc;
          const cd e = std::polar(1.0, ipd);
          // g is the energy of the sum of the two outputs. It vanishes when they cancel, as with
          // equal levels, icc -1 and ipd 0: 1 + 1 - 2 = 0.
          const double g = 1 + c + 2 * rho * std::sqrt(c) * e.real();
          cd h11, h21;
          double q, m;
          if (g > 1e-12 * (1 + c)) {
            // h11 + h21 comes to 2q, so q sets the level of the sum; the limit of 1.2 keeps it
            // from being raised without bound when g is small.
            q = 1 / (2 * std::min(std::sqrt((1 + c) / g), 1.2));
            h11 = 2.0 * std::sqrt(c) * (rho * e + std::sqrt(c)) / g * q;
            h21 = 2.0 * (rho * std::sqrt(c) * std::conj(e) + 1.0) / g * q;
            m = 2 * std::sqrt(c * std::max(0.0, 1 - rho * rho)) / g;
          } else {
            // Dividing by g is not possible here, so q takes the value it has at the limit, 1 / (2
            // * 1.2), and both outputs get the same share.
            q = 1 / 2.4;
            h11 = h21 = q;
            m = 0;
          }
          // With a residual signal the second input is used at full weight instead of one derived
          // from the correlation.
          if (residual) m = 1;
          SCOPED_TRACE(testing::Message() << ci << " " << icc << " " << pi << " " << residual);
          EXPECT_NEAR(re[0], h11.real(), 1e-12);
          EXPECT_NEAR(im[0], h11.imag(), 1e-12);
          EXPECT_NEAR(re[2], h21.real(), 1e-12);
          EXPECT_NEAR(im[2], h21.imag(), 1e-12);
          EXPECT_NEAR(re[1], m * q, 1e-12);
          // The second input enters the two outputs with opposite signs, so it drops out of their
          // sum.
          EXPECT_NEAR(re[3], -m * q, 1e-12);
          EXPECT_EQ(im[1], 0.0);
          EXPECT_EQ(im[3], 0.0);
        }
      }
    }
  }
}

TEST(Mps212MatrixTest, DequantisersFollowTheTablesAndClamp) {
  const double cld[31] = {-150, -45, -40, -35, -30, -25, -22, -19, -16, -13, -10, -8, -6, -4, -2, 0,
                          2,    4,   6,   8,   10,  13,  16,  19,  22,  25,  30,  35, 40, 45, 150};
  for (int i = 0; i < 31; ++i) EXPECT_EQ(mps212_cld_dequant(i), cld[i]) << i;
  // Indices outside the table take the nearest end instead of reading past it.
  EXPECT_EQ(mps212_cld_dequant(-5), -150.0);
  EXPECT_EQ(mps212_cld_dequant(99), 150.0);
  for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(mps212_ipd_dequant(i), i * std::numbers::pi / 8) << i;
  EXPECT_EQ(mps212_ipd_dequant(-1), 0.0);
  // Index 16 would be a full turn, but it is clamped to the last entry and not wrapped round to 0.
  EXPECT_DOUBLE_EQ(mps212_ipd_dequant(16), 15 * std::numbers::pi / 8);
}

TEST(Mps212BandsTest, HybridMapsMatchThePrintedTable) {
  const std::vector<std::vector<int>> starts = {
      {0, 8, 13, 30},
      {0, 6, 10, 16, 30},
      {0, 6, 8, 11, 15, 21, 30},
      {0, 4, 6, 8, 10, 12, 14, 16, 21, 30},
      {0, 4, 6, 7, 8, 10, 11, 13, 15, 18, 21, 25, 30, 42},
      {0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 21, 25, 30, 42},
      {0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23, 25, 27, 30, 33, 37, 42, 48, 55}};
  for (const auto& s : starts) {
    const int count = static_cast<int>(s.size());
    for (int p = 0; p < count; ++p) {
      // Each row lists the first hybrid band of every parameter band, and its length is the band
      // count. The last parameter band runs up to hybrid band 70: with 4 bands, 13 to 29 belong to
      // band 2 and 30 to 70 to band 3.
      const int end = p + 1 < count ? s[p + 1] : 71;
      for (int h = s[p]; h < end; ++h) EXPECT_EQ(mps212_param_band_of_hybrid(count, h), p) << count << " " << h;
    }
    EXPECT_EQ(mps212_param_band_of_hybrid(count, -1), kMps212NoBand);
    EXPECT_EQ(mps212_param_band_of_hybrid(count, 71), kMps212NoBand);
  }
  // No map exists for 6 parameter bands, so even a valid hybrid index gives no band.
  EXPECT_EQ(mps212_param_band_of_hybrid(6, 0), kMps212NoBand);
  // The lowest three QMF bands are split into 6, 2 and 2 hybrid bands. From there on the two run
  // in step, with hybrid 10 on QMF 3 and hybrid 70 on QMF 63.
  const int qmf_low[10] = {0, 0, 0, 0, 0, 0, 1, 1, 2, 2};
  for (int h = 0; h < 10; ++h) EXPECT_EQ(mps212_qmf_of_hybrid(h), qmf_low[h]);
  for (int h = 10; h <= 70; ++h) EXPECT_EQ(mps212_qmf_of_hybrid(h), h - 7);
  EXPECT_EQ(mps212_qmf_of_hybrid(-1), kMps212NoBand);
  EXPECT_EQ(mps212_qmf_of_hybrid(71), kMps212NoBand);
}

}  // namespace

}  // namespace mps212_frame_test
