#include "codec/aac/ps_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace ps_process_test {

namespace {

using cd = std::complex<double>;

TEST(PsProcessTest, MixingMatrixClosedForms) {
  double m[4];
  ps_mixing_matrix(0.0, 1.0, m);
  EXPECT_NEAR(m[0], 1.0, 1e-15);
  EXPECT_NEAR(m[1], 1.0, 1e-15);
  EXPECT_NEAR(m[2], 0.0, 1e-15);
  EXPECT_NEAR(m[3], 0.0, 1e-15);
  ps_mixing_matrix(0.0, -1.0, m);
  EXPECT_NEAR(m[0], 0.0, 1e-15);
  EXPECT_NEAR(m[1], 0.0, 1e-15);
  EXPECT_NEAR(m[2], 1.0, 1e-15);
  EXPECT_NEAR(m[3], -1.0, 1e-15);
  // With x and d uncorrelated and of equal power: level ratio 10^(IID/10), total power 2,
  // normalised cross-correlation ICC.
  for (double iid : {-50.0, -25.0, -10.0, 0.0, 7.0, 25.0}) {
    for (double icc : {1.0, 0.937, 0.6, 0.0, -0.589, -1.0}) {
      SCOPED_TRACE(testing::Message() << "IID " << iid << " ICC " << icc);
      ps_mixing_matrix(iid, icc, m);
      const double pl = m[0] * m[0] + m[2] * m[2];
      const double pr = m[1] * m[1] + m[3] * m[3];
      EXPECT_NEAR(pl / pr, std::pow(10.0, iid / 10.0), 1e-9 * std::pow(10.0, std::abs(iid) / 10.0));
      EXPECT_NEAR(pl + pr, 2.0, 1e-12);
      EXPECT_NEAR((m[0] * m[1] + m[2] * m[3]) / std::sqrt(pl * pr), icc, 1e-9);
    }
  }
  ps_mixing_matrix(0.0, 3.0, m);  // ICC beyond 1 is clamped
  EXPECT_NEAR(m[2], 0.0, 1e-15);
}

// Summed over the sub-bands of a QMF band the hybrid filters are a pure 6-slot delay: the
// prototype filters are Nyquist filters around their centre tap.
TEST(PsProcessTest, HybridAnalysisWarmsUpThenDelaysBySixSlots) {
  PsHybridState st;
  ps_hybrid_init(&st, 1);
  std::mt19937 rng(2);
  std::normal_distribution<double> g;
  std::vector<std::array<cd, 3>> history;
  for (int slot = 0; slot < 60; ++slot) {
    double re[64] = {};
    double im[64] = {};
    std::array<cd, 3> x;
    for (int k = 0; k < 3; ++k) {
      x[k] = cd(g(rng), g(rng));
      re[k] = x[k].real();
      im[k] = x[k].imag();
    }
    history.push_back(x);
    double out_re[12];
    double out_im[12];
    const int ok = ps_hybrid_analysis(&st, re, im, out_re, out_im);
    ASSERT_EQ(ok, slot >= 12 ? 1 : 0) << slot;
    if (!ok) {
      for (int s = 0; s < 12; ++s) ASSERT_EQ(out_re[s], 0.0);
      continue;
    }
    cd sum[3];
    for (int s = 0; s < 12; ++s) sum[s < 8 ? 0 : (s < 10 ? 1 : 2)] += cd(out_re[s], out_im[s]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::abs(sum[k] - history[slot - 6][k]), 0.0, 1e-12) << slot;
  }
}

TEST(PsProcessTest, HybridBandMap) {
  EXPECT_EQ(ps_hybrid_band_map(0), 7);
  EXPECT_EQ(ps_hybrid_band_map(63), 70);
  const int32_t want[12] = {2, 3, 4, 5, 5, 4, 0, 1, 7, 6, 8, 9};
  for (int s = 0; s < 12; ++s) EXPECT_EQ(ps_hybrid_band_map(64 + s), want[s]);
  EXPECT_EQ(ps_hybrid_band_map(76), -1);
  EXPECT_EQ(ps_hybrid_band_map(-1), -1);
}

TEST(PsProcessTest, UpperBandsArePlainDelays) {
  auto st = std::make_unique<PsState>();
  ps_state_init(st.get());
  std::mt19937 rng(9);
  std::normal_distribution<double> g;
  for (int entry = 23; entry < 64; ++entry) {  // hybrid bands 30..70
    const int delay = entry + 7 < 42 ? 14 : 1;
    std::vector<cd> in;
    for (int n = 0; n < 40; ++n) {
      in.emplace_back(g(rng), g(rng));
      double r;
      double i;
      ps_decorrelate_band(st.get(), entry, in.back().real(), in.back().imag(), &r, &i);
      const cd want = n >= delay ? in[n - delay] : cd();
      ASSERT_EQ(r, want.real()) << "entry " << entry << " slot " << n;
      ASSERT_EQ(i, want.imag()) << "entry " << entry << " slot " << n;
    }
  }
  double r = 1;
  double i = 1;
  ps_decorrelate_band(st.get(), 80, 1.0, 1.0, &r, &i);
  EXPECT_EQ(r, 0.0);
  EXPECT_EQ(i, 0.0);
}

TEST(PsProcessTest, AllpassBandsKeepTheEnergyOfLongNoise) {
  auto st = std::make_unique<PsState>();
  ps_state_init(st.get());
  std::mt19937 rng(13);
  std::normal_distribution<double> g;
  std::vector<int> entries;
  for (int e = 0; e < 23; ++e) entries.push_back(e);  // hybrid bands 7..29
  for (int e = 64; e < 76; ++e) entries.push_back(e);  // sub-bands
  for (int entry : entries) {
    double ein = 0;
    double eout = 0;
    for (int n = 0; n < 20000; ++n) {
      const cd x(g(rng), g(rng));
      double r;
      double i;
      ps_decorrelate_band(st.get(), entry, x.real(), x.imag(), &r, &i);
      ein += std::norm(x);
      eout += std::norm(cd(r, i));
    }
    EXPECT_NEAR(eout / ein, 1.0, 0.03) << "entry " << entry;
  }
}

// The all-pass decorrelator of QMF band k (centre frequency f = k + 0.5) is
// z^-2 e^(-i pi 0.39 f) times three links (Q_m z^-d_m - A_m) / (1 - A_m Q_m z^-d_m) with
// Q_m = e^(-i pi q_m f), d = 3, 4, 5 and A_m the link coefficient times the band's decay
// (1 - 0.05 (k - 3) above band 3). Its impulse response starts at slot 2 with
// e^(-i pi 0.39 f) (-A_0)(-A_1)(-A_2); three slots later the first link's echo follows,
// e^(-i pi 0.39 f) (1 - A_0^2) Q_0 A_1 A_2.
TEST(PsProcessTest, AllpassImpulseResponseStartsWithTheFractionalDelaysPhase) {
  const double pi = std::acos(-1.0);
  const double link[3] = {0.65143905753106, 0.56471812200776, 0.48954165955695};
  for (int band = 3; band < 23; ++band) {
    SCOPED_TRACE(band);
    auto st = std::make_unique<PsState>();
    ps_state_init(st.get());
    const double f = band + 0.5;
    const double decay = std::max(0.0, 1.0 - 0.05 * (band - 3));
    const double a0 = link[0] * decay, a1 = link[1] * decay, a2 = link[2] * decay;
    const cd phi = std::polar(1.0, -pi * 0.39 * f);
    const cd want[6] = {0.0, 0.0, -phi * a0 * a1 * a2, 0.0, 0.0,
                        phi * (1.0 - a0 * a0) * std::polar(1.0, -pi * 0.43 * f) * a1 * a2};
    for (int n = 0; n < 6; ++n) {
      double r;
      double i;
      ps_decorrelate_band(st.get(), band, n == 0 ? 1.0 : 0.0, 0.0, &r, &i);
      EXPECT_NEAR(std::abs(cd(r, i) - want[n]), 0.0, 1e-12) << "slot " << n;
    }
  }
}

// Entries share their lines' positions; each must still behave as a line of its own when entries
// of every kind (QMF bands 0..2, the all-pass QMF bands and sub-bands, both plain delays) run
// interleaved, skipping turns, on one state.
TEST(PsProcessTest, InterleavedEntriesMatchEntriesRunAlone) {
  const int entries[] = {1, 5, 22, 64 + 7, 64 + 11, 23, 34, 35, 63};
  auto shared = std::make_unique<PsState>();
  ps_state_init(shared.get());
  std::vector<std::unique_ptr<PsState>> alone;
  for (size_t i = 0; i < std::size(entries); ++i) {
    alone.push_back(std::make_unique<PsState>());
    ps_state_init(alone.back().get());
  }
  std::mt19937 rng(23);
  std::normal_distribution<double> g;
  for (int step = 0; step < 3000; ++step) {
    const size_t i = rng() % std::size(entries);
    const double re = g(rng);
    const double im = g(rng);
    double r1, i1, r2, i2;
    ps_decorrelate_band(shared.get(), entries[i], re, im, &r1, &i1);
    ps_decorrelate_band(alone[i].get(), entries[i], re, im, &r2, &i2);
    ASSERT_EQ(r1, r2) << "entry " << entries[i] << " step " << step;
    ASSERT_EQ(i1, i2) << "entry " << entries[i] << " step " << step;
  }
}

TEST(PsProcessTest, DuckingLeavesStationaryInputAloneAndActsOnDrops) {
  auto st = std::make_unique<PsState>();
  ps_state_init(st.get());
  double re[80] = {};
  double im[80] = {};
  int32_t map[80];
  for (int h = 0; h < 80; ++h) map[h] = h < 71 ? h % 20 : -1;
  for (int h = 0; h < 71; ++h) re[h] = 0.5 + 0.01 * h;
  for (int n = 0; n < 200; ++n) {
    ps_transient_ducking(st.get(), 71, re, im, map, 20);
    for (int h = 0; h < 80; ++h) ASSERT_EQ(st->hybrid_gain[h], 1.0) << "slot " << n << " band " << h;
  }
  EXPECT_EQ(st->ducking_valid, 1);
  // A sudden drop of band 3's energy (peak held, difference builds up) ducks that band only.
  for (int h = 0; h < 71; ++h) {
    if (map[h] == 3) re[h] *= 0.05;
  }
  double lowest = 1.0;
  for (int n = 0; n < 8; ++n) {
    ps_transient_ducking(st.get(), 71, re, im, map, 20);
    lowest = std::min(lowest, st->band_gain[3]);
    EXPECT_EQ(st->hybrid_gain[3], st->band_gain[3]);
    EXPECT_EQ(st->band_gain[4], 1.0);
  }
  EXPECT_LT(lowest, 0.9);
  EXPECT_EQ(st->hybrid_gain[75], 1.0);  // no parameter band: never ducked
}

TEST(PsProcessTest, NonFiniteInputResetsTheDecorrelator) {
  auto used = std::make_unique<PsState>();
  auto fresh = std::make_unique<PsState>();
  ps_state_init(used.get());
  ps_state_init(fresh.get());
  double r;
  double i;
  for (int n = 0; n < 50; ++n) ps_decorrelate_band(used.get(), 5, std::sin(n), std::cos(n), &r, &i);
  ps_decorrelate_band(used.get(), 5, NAN, 0.0, &r, &i);
  EXPECT_EQ(r, 0.0);
  EXPECT_EQ(i, 0.0);
  for (int n = 0; n < 50; ++n) {
    double r2;
    double i2;
    ps_decorrelate_band(used.get(), 5, std::sin(0.3 * n), 0.0, &r, &i);
    ps_decorrelate_band(fresh.get(), 5, std::sin(0.3 * n), 0.0, &r2, &i2);
    ASSERT_TRUE(std::isfinite(r) && std::isfinite(i));
    ASSERT_EQ(r, r2) << n;
    ASSERT_EQ(i, i2) << n;
  }
  std::vector<double> nan_energy(80, 0.0);
  std::vector<double> zero(80, 0.0);
  std::vector<int32_t> map(80, 0);
  nan_energy[0] = INFINITY;
  ps_transient_ducking(used.get(), 71, nan_energy.data(), zero.data(), map.data(), 20);
  ps_transient_ducking(used.get(), 71, zero.data(), zero.data(), map.data(), 20);
  EXPECT_TRUE(std::isfinite(used->peak[0]));
  EXPECT_EQ(used->hybrid_gain[0], 1.0);
}

PsFrameParams FlatParams(double iid, double icc) {
  static double iid_v[20];
  static double icc_v[20];
  for (int b = 0; b < 20; ++b) {
    iid_v[b] = iid;
    icc_v[b] = icc;
  }
  PsFrameParams p{};
  p.band_count = 20;
  p.iid = iid_v;
  p.icc = icc_v;
  return p;
}

TEST(PsProcessTest, MatricesRampToTheTargetsOverTheEnvelopes) {
  auto p = std::make_unique<PsProcessor>();
  ps_processor_init(p.get());
  double row_re[64] = {};
  double row_im[64] = {};
  double l_re[64], l_im[64], r_re[64], r_im[64];
  // No stored set: from the identity-like start (1, 1, 0, 0) to the base over the frame.
  PsFrameParams params = FlatParams(10.0, 0.2);
  double base[4];
  ps_mixing_matrix(10.0, 0.2, base);
  ASSERT_EQ(ps_frame_begin(p.get(), &params, 30, 64), DecResult::kOk);
  const double start[4] = {1, 1, 0, 0};
  for (int n = 0; n < 30; ++n) {
    ps_frame_slot(p.get(), n, row_re, row_im, l_re, l_im, r_re, r_im);
    for (int i = 0; i < 4; ++i) ASSERT_NEAR(p->h[7][i], start[i] + (n + 1) * (base[i] - start[i]) / 30, 1e-12);
  }
  // Two sets with explicit borders 5 and 12: targets reached after slots 5 and 12, then held.
  params.set_count = 2;
  params.explicit_borders = 1;
  params.borders[0] = 5;
  params.borders[1] = 12;
  for (int b = 0; b < 20; ++b) {
    params.iid_sets[0][b] = -5.0;
    params.icc_sets[0][b] = 0.9;
    params.iid_sets[1][b] = 3.0;
    params.icc_sets[1][b] = -0.3;
  }
  double t0[4];
  double t1[4];
  ps_mixing_matrix(-5.0, 0.9, t0);
  ps_mixing_matrix(3.0, -0.3, t1);
  ASSERT_EQ(ps_frame_begin(p.get(), &params, 30, 64), DecResult::kOk);
  for (int n = 0; n < 30; ++n) {
    ps_frame_slot(p.get(), n, row_re, row_im, l_re, l_im, r_re, r_im);
    for (int i = 0; i < 4; ++i) {
      if (n <= 5) {
        ASSERT_NEAR(p->h[0][i], base[i] + (n + 1) * (t0[i] - base[i]) / 6, 1e-12) << n;
      } else if (n <= 12) {
        ASSERT_NEAR(p->h[0][i], t0[i] + (n - 5) * (t1[i] - t0[i]) / 7, 1e-12) << n;
      } else {
        ASSERT_NEAR(p->h[0][i], t1[i], 1e-12) << n;
      }
    }
  }
  // The next frame starts from the last target.
  params.set_count = 0;
  ASSERT_EQ(ps_frame_begin(p.get(), &params, 30, 64), DecResult::kOk);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(p->h[0][i], t1[i], 1e-12);
  params.band_count = 0;
  EXPECT_EQ(ps_frame_begin(p.get(), &params, 30, 64), DecResult::kArgument);
}

// Mono input with constant magnitude and random phase per QMF band (no transients, so no
// ducking): left and right come out with the IID as level ratio and the ICC as coherence.
TEST(PsProcessTest, MonoSignalBecomesStereoWithTheChosenIidAndIcc) {
  struct Case {
    double iid;
    double icc;
  };
  for (const Case& c : {Case{6.0, 0.4}, Case{-10.0, 0.9}, Case{0.0, 0.0}, Case{2.0, -0.6}}) {
    SCOPED_TRACE(testing::Message() << "IID " << c.iid << " ICC " << c.icc);
    auto p = std::make_unique<PsProcessor>();
    ps_processor_init(p.get());
    PsFrameParams params = FlatParams(c.iid, c.icc);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> phase(0, 2 * 3.14159265358979);
    double pl = 0;
    double pr = 0;
    double cross = 0;
    double low = 0;
    for (int frame = 0; frame < 40; ++frame) {
      ASSERT_EQ(ps_frame_begin(p.get(), &params, 30, 64), DecResult::kOk);
      for (int n = 0; n < 30; ++n) {
        double row_re[64];
        double row_im[64];
        for (int k = 0; k < 64; ++k) {
          const double a = phase(rng);
          row_re[k] = std::cos(a);
          row_im[k] = std::sin(a);
        }
        double l_re[64], l_im[64], r_re[64], r_im[64];
        ps_frame_slot(p.get(), n, row_re, row_im, l_re, l_im, r_re, r_im);
        if (frame < 2) continue;  // first frame ramps from the start matrices
        for (int k = 3; k < 64; ++k) {
          const cd l(l_re[k], l_im[k]);
          const cd r(r_re[k], r_im[k]);
          pl += std::norm(l);
          pr += std::norm(r);
          cross += std::real(l * std::conj(r));
        }
        for (int k = 0; k < 3; ++k) low += l_re[k] * l_re[k] + r_re[k] * r_re[k];
      }
    }
    EXPECT_NEAR(10 * std::log10(pl / pr), c.iid, 0.3);
    EXPECT_NEAR(cross / std::sqrt(pl * pr), c.icc, 0.05);
    EXPECT_GT(low, 0.0);  // the hybrid sub-bands carry signal too
  }
}

TEST(PsProcessTest, ReinitialisedProcessorMatchesAFreshOne) {
  auto used = std::make_unique<PsProcessor>();
  auto fresh = std::make_unique<PsProcessor>();
  ps_processor_init(used.get());
  PsFrameParams params = FlatParams(4.0, 0.3);
  double row_re[64];
  double row_im[64];
  double a[4][64];
  double b[4][64];
  for (int k = 0; k < 64; ++k) {
    row_re[k] = std::sin(k);
    row_im[k] = std::cos(3 * k);
  }
  ASSERT_EQ(ps_frame_begin(used.get(), &params, 30, 40), DecResult::kOk);
  for (int n = 0; n < 30; ++n) ps_frame_slot(used.get(), n, row_re, row_im, a[0], a[1], a[2], a[3]);
  ps_processor_init(used.get());
  ps_processor_init(fresh.get());
  ASSERT_EQ(ps_frame_begin(used.get(), &params, 30, 40), DecResult::kOk);
  ASSERT_EQ(ps_frame_begin(fresh.get(), &params, 30, 40), DecResult::kOk);
  for (int n = 0; n < 30; ++n) {
    ps_frame_slot(used.get(), n, row_re, row_im, a[0], a[1], a[2], a[3]);
    ps_frame_slot(fresh.get(), n, row_re, row_im, b[0], b[1], b[2], b[3]);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << n;
  }
}

// The slots run two bands at a time with SSE2 and four with AVX2; each must give the bits of one
// band at a time, over the complete band maps, partial ones (bands sitting out), lowered band
// limits, and non-finite or overflowing values in QMF bands and in the hybrid-filtered bands 0..2.
void ExpectKernelMatchesOneBand(int32_t kernel) {
  struct Case {
    int32_t band_count;
    int32_t k_end;
    int32_t set_count;
    int bad_band;  // -1: none; else a NaN, an infinity and a huge value go into this band
  };
  const Case cases[] = {{20, 64, 2, -1}, {34, 40, 4, -1}, {10, 64, 1, -1}, {15, 23, 0, -1}, {3, 64, 2, -1},
                        {7, 50, 3, -1},  {20, 64, 2, 17},  {20, 64, 2, 1},  {10, 45, 0, 40}, {20, 64, 1, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bands " << c.band_count << " k_end " << c.k_end << " bad " << c.bad_band);
    auto wide = std::make_unique<PsProcessor>();
    auto one = std::make_unique<PsProcessor>();
    ps_processor_init(wide.get());
    ps_processor_init(one.get());
    wide->kernel = kernel;
    one->kernel = kPsKernelOneBand;
    std::mt19937 rng(static_cast<uint32_t>(c.band_count * 100 + c.k_end));
    std::normal_distribution<double> g;
    double iid[20];
    double icc[20];
    PsFrameParams params{};
    for (int b = 0; b < 20; ++b) {
      iid[b] = g(rng) * 8;
      icc[b] = std::clamp(g(rng) * 0.5, -1.0, 1.0);
      for (int s = 0; s < 4; ++s) {
        params.iid_sets[s][b] = g(rng) * 8;
        params.icc_sets[s][b] = std::clamp(g(rng) * 0.5, -1.0, 1.0);
      }
    }
    params.iid = iid;
    params.icc = icc;
    params.set_count = c.set_count;
    for (int frame = 0; frame < 6; ++frame) {
      // A full frame first, so that bands sitting out later hold something.
      params.band_count = frame == 0 ? 20 : c.band_count;
      ASSERT_EQ(ps_frame_begin(wide.get(), &params, 30, frame == 0 ? 64 : c.k_end), DecResult::kOk);
      ASSERT_EQ(ps_frame_begin(one.get(), &params, 30, frame == 0 ? 64 : c.k_end), DecResult::kOk);
      for (int n = 0; n < 30; ++n) {
        double re[64];
        double im[64];
        for (int k = 0; k < 64; ++k) {
          re[k] = g(rng);
          im[k] = g(rng);
        }
        if (c.bad_band >= 0 && frame == 3 && n % 10 == 5) {
          re[c.bad_band] = n == 5 ? NAN : 1e300;
          im[c.bad_band] = n == 15 ? -INFINITY : 1e300;
        }
        double a[4][64];
        double b[4][64];
        ps_frame_slot(wide.get(), n, re, im, a[0], a[1], a[2], a[3]);
        ps_frame_slot(one.get(), n, re, im, b[0], b[1], b[2], b[3]);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "frame " << frame << " slot " << n;
      }
    }
  }
}

TEST(PsProcessTest, TwoBandSlotsMatchOneBandSlotsBitForBit) {
  if (!ps_kernel_available(kPsKernelSse2)) GTEST_SKIP() << "SSE2 kernel: not in this build";
  ExpectKernelMatchesOneBand(kPsKernelSse2);
}

TEST(PsProcessTest, FourBandSlotsMatchOneBandSlotsBitForBit) {
  if (!ps_kernel_available(kPsKernelAvx2)) GTEST_SKIP() << "AVX2 kernel: not on this machine";
  ExpectKernelMatchesOneBand(kPsKernelAvx2);
}

// Frames of 30 slots of normal noise through a fresh processor (IID 3 dB, ICC 0.2), one frame
// per band count: edit(frame, slot, re) may change a row's real parts before it goes in, and
// check(frame, slot, processor, real parts of all rows so far, left real parts) sees every slot.
template <class Edit, class Check>
void RunNoiseFrames(std::initializer_list<int32_t> band_counts, uint32_t seed, Edit edit, Check check) {
  auto p = std::make_unique<PsProcessor>();
  ps_processor_init(p.get());
  PsFrameParams params = FlatParams(3.0, 0.2);
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::vector<std::array<double, 64>> rows;
  int frame = 0;
  for (int32_t band_count : band_counts) {
    params.band_count = band_count;
    ASSERT_EQ(ps_frame_begin(p.get(), &params, 30, 64), DecResult::kOk);
    for (int n = 0; n < 30; ++n) {
      std::array<double, 64> re;
      double im[64];
      for (int k = 0; k < 64; ++k) {
        re[k] = g(rng);
        im[k] = g(rng);
      }
      edit(frame, n, re);
      rows.push_back(re);
      double l_re[64], l_im[64], r_re[64], r_im[64];
      ps_frame_slot(p.get(), n, re.data(), im, l_re, l_im, r_re, r_im);
      check(frame, n, *p, rows, l_re);
    }
    ++frame;
  }
}

using Rows = std::vector<std::array<double, 64>>;

// A non-finite band resets the decorrelator in the middle of a slot: the bands run before it lose
// what their lines took in that slot, the bands after it keep it. Seen one slot later on the
// 1-slot delays (QMF bands 35..63), where a kept line gives the previous input and a lost one 0.
TEST(PsProcessTest, NonFiniteBandResetsTheLinesOfTheBandsBeforeIt) {
  RunNoiseFrames(
      {20, 20}, 31,
      [](int frame, int n, std::array<double, 64>& re) {
        if (frame == 1 && n == 5) re[40] = NAN;  // leaves the 6-slot ring at n == 11
      },
      [](int frame, int n, const PsProcessor& p, const Rows& rows, const double* l_re) {
        if (frame != 1 || n != 12) return;
        const std::array<double, 64>& x = rows[rows.size() - 7];
        const double m0 = p.h[19][0];  // QMF bands 35..63 are parameter band 19
        for (int k = 35; k < 64; ++k) {
          if (k <= 40) {
            EXPECT_EQ(l_re[k], m0 * x[k]) << k;
          } else {
            EXPECT_NE(l_re[k], m0 * x[k]) << k;
          }
        }
      });
}

// A band that sits out slots (no parameter band for it) resumes its lines where it stopped: QMF
// band 30's 14-slot delay, idle for a frame of 9 parameter bands, gives back the input of 14
// slots it ran, not of 14 slots of time.
TEST(PsProcessTest, BandsSittingOutAFrameResumeWhereTheyStopped) {
  RunNoiseFrames(
      {20, 9, 20}, 37, [](int, int, std::array<double, 64>&) {},  // 9 bands leave QMF bands 23..63 without one
      [](int frame, int n, const PsProcessor& p, const Rows& rows, const double* l_re) {
        if (frame == 1) {
          EXPECT_EQ(l_re[30], 0.0);
        }
        if (frame != 2 || n != 0) return;
        // Slot 60 mixes the row of slot 54 (6-slot ring) with the delay's value from slot 16,
        // which took the row of slot 10.
        const double* m = p.h[10];
        const double d = p.state.hybrid_gain[37] * rows[10][30];
        EXPECT_EQ(l_re[30], m[0] * rows[54][30] + m[2] * d);
      });
}

}  // namespace

}  // namespace ps_process_test
