// The eSBR / MPEG Surround 2-1-2 stage fed directly: core signals in Q16, SBR frame records read
// from the test-side SBR writer's elements, MPS frame records as the spatial frame parser leaves
// them. Argument checks, the parameter record, the MPS hold, the path each layout takes, the
// rebuilt stereo low band of the residual layouts, the level difference of the mono-downmix
// layout, and the faults the stage mends (header that cannot be applied, the right channel of a
// two-channel stream after a gap).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "codec/aac/sbr_decoder.h"
#include "codec/usac/mps212_matrix.h"
#include "codec/usac/mps212_sbr_upmix.h"
#include "codec/usac/usac_decoder.h"
#include "codec/usac/usac_sbr_stage_rig.h"

namespace usac_sbr_stage_test {

namespace {

using namespace usac_sbr_stage_rig;

bool SameChannels(const Out& o) { return std::equal(o.left.begin(), o.left.begin() + kOut, o.right.begin()); }

// Power of a tone (Hz at 48 kHz) in a Q16 output block, by correlation.
double TonePower(const std::vector<int32_t>& x, double hz) {
  double re = 0, im = 0;
  for (int i = 0; i < kOut; ++i) {
    const double ph = 2 * std::numbers::pi * hz * i / kRate;
    re += x[static_cast<size_t>(i)] * std::cos(ph);
    im += x[static_cast<size_t>(i)] * std::sin(ph);
  }
  return (re * re + im * im) / (static_cast<double>(kOut) * kOut);
}

TEST(UsacSbrStageTest, RefusesMissingArgumentsAndShortCapacity) {
  DecoderPtr d = MakeDecoder({});
  ASSERT_NE(d, nullptr);
  std::vector<int32_t> out(kOut);
  int32_t n = -1;
  EXPECT_EQ(usac_sbr_mps_stage(nullptr, nullptr, out.data(), kOut, kCore, nullptr, &n), DecResult::kNoDecoder);
  EXPECT_EQ(usac_sbr_mps_stage(d.get(), nullptr, nullptr, kOut, kCore, nullptr, &n), DecResult::kNoData);
  EXPECT_EQ(usac_sbr_mps_stage(d.get(), nullptr, out.data(), kOut - 1, kCore, nullptr, &n), DecResult::kNoRoom);  // L - 1
  EXPECT_EQ(n, 0);
  EXPECT_EQ(usac_sbr_mps_stage(d.get(), nullptr, out.data(), kOut, kCore, nullptr, &n), DecResult::kOk);
  EXPECT_EQ(n, kOut);
  // Without a configuration there is no SBR decoder to run.
  DecoderPtr bare(usac_decoder_create(kRate / 2, kCore, 0), usac_decoder_free);
  EXPECT_EQ(usac_sbr_mps_stage(bare.get(), nullptr, out.data(), kOut, kCore, nullptr, &n), DecResult::kSbrInit);
}

TEST(UsacSbrStageTest, EngineParametersTakeEveryParameterSetOfTheFrame) {
  UpmixParams p;
  std::memset(&p, 0x55, sizeof(p));
  mps212_to_engine_params(nullptr, &p, 2);
  EXPECT_EQ(p.set_count, 0);
  EXPECT_EQ(p.cld[0][0], 0.0);

  Mps212Frame f{};
  f.bands = 7;
  f.param_sets = 8;
  f.ipd_bands = 3;
  for (int s = 0; s < 8; ++s) {
    f.cld_valid[s] = 1;
    f.ipd_valid[s] = s % 2;
    f.param_slots[s] = 4 * s + 3;
    for (int b = 0; b < kMps212MaxBands; ++b) {
      f.cld[s][b] = s == 0 ? 40 : 15 + s;  // 40 is clamped to 30
      f.icc[s][b] = s == 1 ? -3 : s;       // -3 is clamped to 0
      f.ipd[s][b] = 4;
    }
  }
  for (int mode : {0, 1, 2}) {
    mps212_to_engine_params(&f, &p, mode);
    ASSERT_EQ(p.set_count, 8);
    for (int s = 0; s < 8; ++s) {
      EXPECT_EQ(p.position[s], 4 * s + 3);
      for (int b = 0; b < kMps212MaxBands; ++b) {
        const bool in = b < 7;
        EXPECT_DOUBLE_EQ(p.cld[s][b], mps212_cld_dequant(in ? (s == 0 ? 30 : 15 + s) : 0));  // index 0 past the bands
        static constexpr double kIcc[8] = {1.0, 0.937012, 0.841187, 0.600922, 0.367645, 0.0, -0.588989, -0.98999};
        EXPECT_DOUBLE_EQ(p.icc[s][b], in ? kIcc[s == 1 ? 0 : s] : 1.0);
        const bool phase = mode != 0 && s % 2 == 1 && b < 3;
        EXPECT_DOUBLE_EQ(p.ipd[s][b], phase ? std::numbers::pi / 2 : 0.0) << mode << " " << s << " " << b;
      }
    }
  }
  // A later set without data ends the list.
  f.cld_valid[3] = 0;
  mps212_to_engine_params(&f, &p, 0);
  EXPECT_EQ(p.set_count, 3);
  f.param_sets = 1;
  mps212_to_engine_params(&f, &p, 0);
  EXPECT_EQ(p.set_count, 1);
}

TEST(UsacSbrStageTest, EachLayoutTakesItsPathWithAndWithoutData) {
  struct Case {
    int layout, channels;
    bool sbr, mps;
    bool stereo;  // the outputs differ (a stereo path ran)
  };
  const Mps212Frame frame = MpsFrame(22, 0);
  for (const Case& c : {Case{0, 1, true, false, false}, Case{0, 2, true, false, true}, Case{0, 2, false, false, false},
                        Case{1, 2, true, true, true}, Case{1, 2, true, false, false}, Case{1, 2, false, true, true},
                        Case{2, 2, true, true, true}, Case{2, 2, true, false, false}, Case{2, 2, false, true, true},
                        Case{3, 2, true, true, true}, Case{3, 2, true, false, false}, Case{3, 2, false, true, false}}) {
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " channels " << c.channels << " sbr " << c.sbr
                                    << " mps " << c.mps);
    Options o;
    o.layout = c.layout;
    o.channels = c.channels;
    o.residual_bands = c.layout >= 2 ? 10 : 0;
    DecoderPtr d = MakeDecoder(o);
    ASSERT_NE(d, nullptr);
    const int sbr_channels = c.layout == 3 || (c.layout == 0 && c.channels == 2) ? 2 : 1;
    const auto sbr = c.sbr ? SbrElement(d.get(), sbr_channels) : nullptr;
    Out out;
    for (int k = 0; k < 3; ++k) {  // past the SBR decoder's one-frame delay
      ASSERT_EQ(RunStage(d.get(), sbr.get(), Tones({{500, 3000}, {1500, 2000}}, k * kCore),
                    Tones({{800, 2500}, {2500, 1500}}, k * kCore), c.mps ? &frame : nullptr, out),
                kOut);
      if (!c.mps && c.layout > 0) {
        EXPECT_EQ(d->mps_hold_state, -1);
      }
    }
    EXPECT_EQ(!SameChannels(out), c.stereo);
    EXPECT_EQ(d->sbr_stage->residual_initialised, c.stereo && c.layout == 3 ? 1 : 0);
    EXPECT_EQ(d->sbr_stage->sbr1_initialised, c.stereo && (c.layout == 3 || c.layout == 0) ? 1 : 0);
    EXPECT_EQ(d->sbr[0]->upmix_in_use, c.stereo && (c.layout == 1 || c.layout == 2) ? 1 : 0);
  }
}

TEST(UsacSbrStageTest, PvcAndTransposerElementsRunTheMonoPath) {
  // Until the harmonic transposer is attached, frames that ask for it are generated by copy-up
  // patching like any other.
  for (const bool pvc : {true, false}) {
    SCOPED_TRACE(pvc ? "PVC" : "transposer");
    Options o;
    o.pvc = pvc ? 1 : 0;
    o.harmonic = pvc ? 0 : 1;
    DecoderPtr d = MakeDecoder(o);
    ASSERT_NE(d, nullptr);
    const auto sbr = SbrElement(d.get(), 1);
    ASSERT_NE(sbr, nullptr);
    EXPECT_EQ(sbr->bs_pvc_mode, pvc ? 1 : 0);
    Out out;
    double high = 0;
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(RunStage(d.get(), sbr.get(), Tones({{1500, 6000}}, k * kCore), {}, nullptr, out, false), kOut);
      if (k >= 2) high += TonePower(out.left, 1500);
    }
    EXPECT_GT(high, 0.0);
  }
}

TEST(UsacSbrStageTest, MpsParametersAreHeldOneAccessUnit) {
  Options o;
  o.layout = 1;
  o.channels = 2;
  DecoderPtr d = MakeDecoder(o);
  ASSERT_NE(d, nullptr);
  const auto sbr = SbrElement(d.get(), 1);
  const std::vector<int32_t> core = Tones({{700, 4000}}, 0);
  const Mps212Frame a = MpsFrame(20, 2), b = MpsFrame(9, 5);
  Out out;
  // First MPS unit: the neutral set (0 dB, full coherence), then each unit's set one unit late.
  const struct {
    const Mps212Frame* sent;
    double cld, icc;  // of the set used; NaN: no set, mono path
  } steps[] = {{&a, 0.0, 1.0}, {&b, mps212_cld_dequant(20), 0.841187}, {nullptr, mps212_cld_dequant(9), 0.0},
               {nullptr, NAN, NAN}, {&a, NAN, NAN}, {&b, mps212_cld_dequant(20), 0.841187}};
  UpmixTool* tool = nullptr;
  for (const auto& s : steps) {
    ASSERT_EQ(RunStage(d.get(), sbr.get(), core, {}, s.sent, out), kOut);
    if (tool == nullptr) tool = d->sbr_stage->upmix_tool;
    ASSERT_NE(tool, nullptr);
    if (std::isnan(s.cld)) {
      EXPECT_TRUE(SameChannels(out));
      continue;
    }
    EXPECT_EQ(tool->staging.set_count, 1);
    EXPECT_DOUBLE_EQ(tool->staging.cld[0][0], s.cld);
    EXPECT_DOUBLE_EQ(tool->staging.icc[0][19], s.icc);
    EXPECT_DOUBLE_EQ(tool->staging.cld[0][20], mps212_cld_dequant(0));  // index 0 beyond the frame's bands
  }
}

// Power ratio (dB) of left to right of a tone, over frames 3..7 of a steady stream.
double LevelDifference(int cld_index, double hz) {
  Options o;
  o.layout = 1;
  o.channels = 2;
  DecoderPtr d = MakeDecoder(o);
  if (d == nullptr) {
    ADD_FAILURE() << "configuration refused";
    return {};
  }
  const auto sbr = SbrElement(d.get(), 1);
  const Mps212Frame f = MpsFrame(cld_index, 0);
  Out out;
  double l = 0, r = 0;
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(RunStage(d.get(), sbr.get(), Tones({{hz / 2 * 1.0, 0}, {hz, 6000}}, k * kCore), {}, &f, out), kOut);
    if (k < 3) continue;
    l += TonePower(out.left, hz);
    r += TonePower(out.right, hz);
  }
  return 10 * std::log10(l / r);
}

TEST(UsacSbrStageTest, MonoDownmixWithFullCoherenceSplitsByTheCldSent) {
  for (int index : {15, 19, 22, 9}) {
    for (double hz : {375.0, 2062.5, 4500.0}) {
      EXPECT_NEAR(LevelDifference(index, hz), mps212_cld_dequant(index), 0.3) << index << " " << hz;
    }
  }
}

// The stereo signal the residual layouts carry (pseudo-L/R: the core holds left and right).
const std::vector<std::pair<double, double>> kLeftTones = {{445.3125, 5000}, {1312.5, 3000}, {3000, 1500}};
const std::vector<std::pair<double, double>> kRightTones = {{750, 4000}, {2250, 2500}, {3562.5, 1000}};

// SNR (dB) of the output's low band (tones of both channels) against the transmitted stereo
// signal, and the output's level relative to it.
struct Rebuilt {
  double snr_db = 0;
  double gain = 0;
};

Rebuilt RebuildStereo(int layout, int fixed_gain) {
  Options o;
  o.layout = layout;
  o.channels = 2;
  o.pseudo_lr = 1;
  o.fixed_gain = fixed_gain;
  o.residual_bands = 20;
  DecoderPtr d = MakeDecoder(o);
  if (d == nullptr) {
    ADD_FAILURE() << "configuration refused";
    return {};
  }
  const auto sbr = SbrElement(d.get(), layout == 3 ? 2 : 1, 0);
  const Mps212Frame f = MpsFrame(15, 0);  // CLD 0 dB, ICC 1
  Out out;
  double sig = 0, err = 0, out_power = 0;
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(RunStage(d.get(), sbr.get(), Tones(kLeftTones, k * kCore), Tones(kRightTones, k * kCore), &f, out), kOut);
    if (k < 4) continue;
    for (int ch = 0; ch < 2; ++ch) {
      const auto& x = ch == 0 ? out.left : out.right;
      const auto& want = ch == 0 ? kLeftTones : kRightTones;
      const auto& other = ch == 0 ? kRightTones : kLeftTones;
      for (const auto& [hz, amp] : want) {
        const double p = TonePower(x, hz) / (65536.0 * 65536.0);
        sig += amp * amp / 4;
        out_power += p;
        err += std::pow(std::sqrt(p) - amp / 2, 2);
      }
      for (const auto& [hz, amp] : other) err += TonePower(x, hz) / (65536.0 * 65536.0);  // crosstalk
    }
  }
  return {10 * std::log10(sig / err), std::sqrt(out_power / sig)};
}

TEST(UsacSbrStageTest, ResidualLayoutsRebuildTheStereoLowBand) {
  for (int layout : {2, 3}) {
    SCOPED_TRACE(layout);
    const Rebuilt unity = RebuildStereo(layout, 0);
    RecordProperty("layout" + std::to_string(layout) + "_snr_db", std::to_string(unity.snr_db));
    EXPECT_GE(unity.snr_db, 35.0);
    EXPECT_NEAR(unity.gain, 1.0, 0.02);  // bsFixedGainDMX 0: unscaled
    const Rebuilt gained = RebuildStereo(layout, 2);  // 3 dB
    EXPECT_NEAR(gained.gain, std::pow(10.0, 3.0 / 20), 0.03);
  }
}

TEST(UsacSbrStageTest, AHeaderThatCannotBeAppliedRunsTheFrameWithoutNewData) {
  Options o;
  o.channels = 2;
  DecoderPtr d = MakeDecoder(o);
  ASSERT_NE(d, nullptr);
  auto sbr = SbrElement(d.get(), 2);
  Out out;
  const std::vector<int32_t> left = Tones({{500, 3000}}, 0), right = Tones({{900, 3000}}, 0);
  ASSERT_EQ(RunStage(d.get(), sbr.get(), left, right, nullptr, out), kOut);
  const mivo::aac::SbrHeader before = d->sbr[0]->header;
  sbr->header.bs_start_freq = 15;
  sbr->header.bs_stop_freq = 0;  // no valid master table at 48 kHz
  ASSERT_NE(mivo::aac::sbr_update_header(d->sbr[0], &sbr->header), DecResult::kOk);
  ASSERT_EQ(RunStage(d.get(), sbr.get(), left, right, nullptr, out), kOut);
  EXPECT_EQ(d->sbr[0]->header.bs_start_freq, before.bs_start_freq);
  EXPECT_EQ(d->sbr[1]->header.bs_start_freq, before.bs_start_freq);
  EXPECT_FALSE(SameChannels(out));  // both channels ran, each on its own decoder
}

TEST(UsacSbrStageTest, RightChannelOfATwoChannelStreamKeepsItsOwnDecoderAcrossAGap) {
  Options o;
  o.channels = 2;
  DecoderPtr d = MakeDecoder(o);
  ASSERT_NE(d, nullptr);
  const auto sbr = SbrElement(d.get(), 2);
  Out out;
  for (int k = 0; k < 6; ++k) {
    const bool gap = k == 3 || k == 4;  // units without SBR data (parse error or re-decode)
    ASSERT_EQ(RunStage(d.get(), gap ? nullptr : sbr.get(), Tones({{500, 5000}}, k * kCore), Tones({{1700, 5000}}, k * kCore),
                  nullptr, out),
              kOut);
    if (k < 2) continue;
    // The right output carries the right core's tone, never the left one.
    EXPECT_GT(TonePower(out.right, 1700), 100 * TonePower(out.right, 500)) << k;
    EXPECT_GT(TonePower(out.left, 500), 100 * TonePower(out.left, 1700)) << k;
  }
}

}  // namespace

}  // namespace usac_sbr_stage_test
