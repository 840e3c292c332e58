// The upmix engine behind the SBR core's MPS entries: set-up on the first call of a run, the
// per-call switches, refusals, and a residual that restores both channels through the core.
#include "codec/usac/mps212_sbr_upmix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "codec/usac/mps212_sbr_rig.h"

namespace mps212_sbr_upmix_test {

using mivo::aac::SbrDecoder;

namespace {

constexpr int kSlots = 32;
constexpr int kIn = kSlots * 32;   // core samples per frame
constexpr int kOut = kSlots * 64;  // output samples per frame and channel

struct Rig : mps212_rig::Rig {
  Rig() { EXPECT_EQ(init_result, DecResult::kOk); }
};

TEST(MpsEntriesTest, SetUpRefusalsAndPerCallSwitches) {
  Rig rig;
  SbrDecoder* d = rig.sbr.get();
  UpmixTool& t = *rig.tool;
  t.config = 2;
  t.staging.set_count = 1;
  t.staging.position[0] = 17;
  std::vector<double> in(kIn, 0.0), o0(kOut), o1(kOut);
  double a[32] = {}, b[32] = {}, ipd[32], values[32];
  for (int i = 0; i < 32; ++i) {
    ipd[i] = 0.05 * i;
    values[i] = -0.01 * i;
  }
  // Missing arguments: refused before anything is set up.
  EXPECT_EQ(sbr_process_mps(d, in.data(), nullptr, nullptr, b, 28, o0.data(), o1.data()), DecResult::kArgument);
  EXPECT_EQ(sbr_process_mps(d, in.data(), nullptr, a, nullptr, 28, o0.data(), o1.data()), DecResult::kArgument);
  EXPECT_EQ(sbr_process_mps(d, in.data(), nullptr, a, b, 28, o0.data(), nullptr), DecResult::kArgument);
  EXPECT_EQ(sbr_process_mps(d, in.data(), nullptr, a, b, 28, nullptr, o1.data()), DecResult::kArgument);
  EXPECT_EQ(sbr_process_mps(d, nullptr, nullptr, a, b, 28, o0.data(), o1.data()), DecResult::kArgument);
  EXPECT_EQ(sbr_process_mps_ipd(d, in.data(), nullptr, a, b, 28, nullptr, 1, 1, o0.data(), o1.data()),
            DecResult::kArgument);
  EXPECT_EQ(sbr_process_mps_residual(d, in.data(), nullptr, nullptr, a, b, 28, 5, values, o0.data(), o1.data()),
            DecResult::kArgument);
  // A band count the engine cannot take.
  EXPECT_EQ(sbr_process_mps(d, in.data(), nullptr, a, b, 8, o0.data(), o1.data()), DecResult::kArgument);
  EXPECT_EQ(d->upmix_in_use, 0);
  EXPECT_EQ(t.engine.slots, 0);

  // The first call sets the engine up with the band count, the record's slots and the stream's
  // configuration, and loads the staging record.
  ASSERT_EQ(sbr_process_mps(d, in.data(), nullptr, a, b, 20, o0.data(), o1.data()), DecResult::kOk);
  EXPECT_EQ(d->upmix_in_use, 1);
  EXPECT_EQ(t.engine.band_count, 20);
  EXPECT_EQ(t.engine.slots, kSlots);
  EXPECT_EQ(t.engine.decorr.config, 2);
  EXPECT_EQ(t.engine.matrix_kind, 1);
  EXPECT_EQ(t.engine.params.position[0], 17);
  EXPECT_EQ(t.engine.set_pos[0], 17);
  EXPECT_EQ(t.engine.slot, 0);  // a whole frame of slots went through

  // Later calls keep the engine (a different band count does not re-initialise it).
  t.engine.decorr.config = 1;
  ASSERT_EQ(sbr_process_mps_ipd(d, in.data(), nullptr, a, b, 28, ipd, 1, 1, o0.data(), o1.data()), DecResult::kOk);
  EXPECT_EQ(t.engine.band_count, 20);
  EXPECT_EQ(t.engine.decorr.config, 1);
  EXPECT_EQ(t.engine.phase_switch, 0);  // cleared after the call
  EXPECT_EQ(t.engine.phase_ipd[31], ipd[31]);
  EXPECT_EQ(t.engine.phase_smoothing, 1);
  EXPECT_EQ(t.engine.phase_threshold, 1);

  ASSERT_EQ(sbr_process_mps_residual(d, in.data(), in.data(), nullptr, a, b, 28, 7, values, o0.data(), o1.data()),
            DecResult::kOk);
  EXPECT_EQ(t.engine.matrix_kind, 0);
  EXPECT_EQ(t.engine.residual_bands, 7);
  EXPECT_EQ(t.engine.res_ipd[9], values[9]);
  EXPECT_EQ(d->residual.input, nullptr);  // detached after the call
  ASSERT_EQ(sbr_process_mps_residual(d, in.data(), in.data(), nullptr, a, b, 28, 7, nullptr, o0.data(), o1.data()),
            DecResult::kOk);
  EXPECT_EQ(t.engine.res_ipd[9], 0.0);
  ASSERT_EQ(sbr_process_mps(d, in.data(), nullptr, a, b, 28, o0.data(), o1.data()), DecResult::kOk);
  EXPECT_EQ(t.engine.matrix_kind, 1);

  // Parametric stereo ends the run; the next MPS call sets the engine up afresh.
  double iid[20] = {}, icc[20] = {};
  ASSERT_EQ(sbr_process_ps(d, in.data(), nullptr, iid, icc, 20, o0.data(), o1.data()), DecResult::kOk);
  EXPECT_EQ(d->upmix_in_use, 0);
  ASSERT_EQ(sbr_process_mps(d, in.data(), nullptr, a, b, 10, o0.data(), o1.data()), DecResult::kOk);
  EXPECT_EQ(t.engine.band_count, 10);
  EXPECT_EQ(t.engine.decorr.config, 2);

  // A copy of the record carries the engine's state into the copy's own tool.
  Rig other;
  mivo::aac::sbr_copy(other.sbr.get(), d);
  EXPECT_EQ(other.sbr->upmix.state, other.tool.get());
  EXPECT_EQ(other.tool->engine.band_count, 10);
}

// Least-squares fit of sinusoids at the given frequencies (cycles per sample): signal-to-residual
// ratio in dB and the fitted amplitudes.
double FitSnr(const double* x, int n, const std::vector<double>& freqs, std::vector<double>* amps) {
  const int m = 2 * static_cast<int>(freqs.size());
  std::vector<std::vector<double>> basis(m, std::vector<double>(n));
  for (size_t f = 0; f < freqs.size(); ++f) {
    for (int i = 0; i < n; ++i) {
      basis[2 * f][i] = std::cos(2.0 * std::numbers::pi * freqs[f] * i);
      basis[2 * f + 1][i] = std::sin(2.0 * std::numbers::pi * freqs[f] * i);
    }
  }
  // Normal equations, solved by Gaussian elimination.
  std::vector<std::vector<double>> g(m, std::vector<double>(m + 1, 0.0));
  for (int r = 0; r < m; ++r) {
    for (int c = 0; c < m; ++c)
      for (int i = 0; i < n; ++i) g[r][c] += basis[r][i] * basis[c][i];
    for (int i = 0; i < n; ++i) g[r][m] += basis[r][i] * x[i];
  }
  for (int p = 0; p < m; ++p) {
    for (int r = p + 1; r < m; ++r) {
      const double k = g[r][p] / g[p][p];
      for (int c = p; c <= m; ++c) g[r][c] -= k * g[p][c];
    }
  }
  std::vector<double> coef(m);
  for (int p = m - 1; p >= 0; --p) {
    double s = g[p][m];
    for (int c = p + 1; c < m; ++c) s -= g[p][c] * coef[c];
    coef[p] = s / g[p][p];
  }
  double sig = 0.0, err = 0.0;
  for (int i = 0; i < n; ++i) {
    double y = 0.0;
    for (int k = 0; k < m; ++k) y += coef[k] * basis[k][i];
    sig += y * y;
    err += (x[i] - y) * (x[i] - y);
  }
  amps->clear();
  for (size_t f = 0; f < freqs.size(); ++f) amps->push_back(std::hypot(coef[2 * f], coef[2 * f + 1]));
  return 10.0 * std::log10(sig / err);
}

// Downmix (l + r)/sqrt(2) and residual (l - r)/sqrt(2), both below kx, with the residual over all
// parameter bands: the outputs are l and r again, at the input's level, with no cross-talk.
TEST(MpsEntriesTest, ResidualThroughTheCoreRestoresBothChannels) {
  Rig rig, ref;
  const int kx = rig.sbr->tables.f_high[0];
  ASSERT_GE(kx, 8);
  // Core rate 24 kHz, output rate 48 kHz: QMF band k covers k x 375 Hz up; keep 2 bands below kx.
  const double top = (kx - 2) * 375.0;
  const std::vector<double> fl = {0.21 * top, 0.83 * top}, fr = {0.47 * top, 0.62 * top};
  double zero[32] = {}, ones[32], full[32];
  std::fill(ones, ones + 32, 1.0);
  std::fill(full, full + 32, 150.0);
  constexpr int kFrames = 12;
  std::vector<double> l0, l1, refl;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<double> dm(kIn), res(kIn), lonly(kIn), o0(kOut), o1(kOut), q0(kOut), q1(kOut);
    for (int i = 0; i < kIn; ++i) {
      const double n = f * kIn + i;
      double l = 0.0, r = 0.0;
      for (double hz : fl) l += 3000.0 * std::sin(2.0 * std::numbers::pi * hz / 24000.0 * n);
      for (double hz : fr) r += 2000.0 * std::cos(2.0 * std::numbers::pi * hz / 24000.0 * n);
      dm[i] = (l + r) / std::sqrt(2.0);
      res[i] = (l - r) / std::sqrt(2.0);
      lonly[i] = l;
    }
    ASSERT_EQ(sbr_process_mps_residual(rig.sbr.get(), dm.data(), res.data(), nullptr, zero, ones, 20, 20, nullptr,
                                       o0.data(), o1.data()),
              DecResult::kOk);
    // Reference: the left channel alone through the plain entry with everything to the left.
    ASSERT_EQ(sbr_process_mps(ref.sbr.get(), lonly.data(), nullptr, full, ones, 20, q0.data(), q1.data()),
              DecResult::kOk);
    l0.insert(l0.end(), o0.begin(), o0.end());
    l1.insert(l1.end(), o1.begin(), o1.end());
    refl.insert(refl.end(), q0.begin(), q0.end());
  }
  // Skip the one-frame delay, the engine's warm-up and the filter start-up.
  const int start = 3 * kOut, n = (kFrames - 3) * kOut;
  std::vector<double> hz_l, hz_r, amps;
  for (double f : fl) hz_l.push_back(f / 48000.0);
  for (double f : fr) hz_r.push_back(f / 48000.0);
  const double snr_l = FitSnr(l0.data() + start, n, hz_l, &amps);
  EXPECT_GE(snr_l, 35.0);
  for (double a : amps) EXPECT_NEAR(20.0 * std::log10(a / 3000.0), 0.0, 0.5);
  const double snr_r = FitSnr(l1.data() + start, n, hz_r, &amps);
  EXPECT_GE(snr_r, 35.0);
  for (double a : amps) EXPECT_NEAR(20.0 * std::log10(a / 2000.0), 0.0, 0.5);
  // Same delay as the plain path (one frame and six slots).
  double err = 0.0, sig = 0.0;
  for (int i = start; i < start + n; ++i) {
    err += (l0[i] - refl[i]) * (l0[i] - refl[i]);
    sig += refl[i] * refl[i];
  }
  EXPECT_GE(10.0 * std::log10(sig / err), 35.0);
  RecordProperty("snr_left_db", std::to_string(snr_l));
  RecordProperty("snr_right_db", std::to_string(snr_r));
}

}  // namespace

}  // namespace mps212_sbr_upmix_test
