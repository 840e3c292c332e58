// Filter bank of the AAC core: the fast inverse MDCT against the direct formula of
// ISO/IEC 14496-3 (4.6.11.3.1), the Princen-Bradley condition of the windows, and perfect
// reconstruction through every window sequence with a test-side forward MDCT.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec/aac/aac_filterbank.h"

namespace aac_filterbank_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// cos(2 pi / N' (n + n0)(k + 1/2)) = cos(pi / (2N') (2n + N'/2 + 1)(2k + 1)): one table of 4N'
// values indexed exactly in integers keeps the direct sums fast and free of argument rounding.
std::vector<long double> CosTable(int Np) {
  std::vector<long double> c(static_cast<size_t>(4 * Np));
  for (int i = 0; i < 4 * Np; ++i) c[static_cast<size_t>(i)] = std::cos(kPi * static_cast<long double>(i) / (2.0L * Np));
  return c;
}
long double Kernel(const std::vector<long double>& c, int Np, int n, int k) {
  const long long idx = (2LL * n + Np / 2 + 1) * (2LL * k + 1) % (4LL * Np);
  return c[static_cast<size_t>(idx)];
}

// x[n] = (2/N') sum_k X[k] cos(2 pi / N' (n + n0)(k + 1/2)), N' = 2N, n0 = (N'/2 + 1)/2.
std::vector<double> DirectImdct(const std::vector<double>& X) {
  const int N = static_cast<int>(X.size());
  const int Np = 2 * N;
  const auto c = CosTable(Np);
  std::vector<double> y(static_cast<size_t>(Np));
  for (int n = 0; n < Np; ++n) {
    long double acc = 0;
    for (int k = 0; k < N; ++k) acc += X[static_cast<size_t>(k)] * Kernel(c, Np, n, k);
    y[static_cast<size_t>(n)] = static_cast<double>(acc * 2.0L / Np);
  }
  return y;
}

// Forward MDCT of the standard's encoder: X[k] = 2 sum_n z[n] cos(2 pi / N' (n + n0)(k + 1/2)).
std::vector<double> DirectMdct(const double* z, int Np) {
  const int N = Np / 2;
  static std::vector<long double> c1920 = CosTable(1920), c240 = CosTable(240);
  const auto& c = Np == 1920 ? c1920 : c240;
  std::vector<double> X(static_cast<size_t>(N));
  for (int k = 0; k < N; ++k) {
    long double acc = 0;
    for (int n = 0; n < Np; ++n) acc += z[n] * Kernel(c, Np, n, k);
    X[static_cast<size_t>(k)] = static_cast<double>(2.0L * acc);
  }
  return X;
}

// Windows written out from ISO/IEC 14496-3, 4.6.11.3.2, independently of the decoder.
double I0(double x) {
  double s = 1, t = 1;
  for (int k = 1; k < 200; ++k) {
    t *= (x / (2 * k)) * (x / (2 * k));
    s += t;
  }
  return s;
}
std::vector<double> RefWindow(int N, int shape) {
  std::vector<double> w(static_cast<size_t>(2 * N));
  if (shape == 0) {
    for (int n = 0; n < 2 * N; ++n) w[static_cast<size_t>(n)] = std::sin(kPi / (2 * N) * (n + 0.5));
    return w;
  }
  const double alpha = N == 960 ? 4 : 6;
  std::vector<double> k(static_cast<size_t>(N + 1));
  double total = 0;
  for (int j = 0; j <= N; ++j) {
    const double r = 2.0 * j / N - 1.0;
    k[static_cast<size_t>(j)] = I0(kPi * alpha * std::sqrt(1 - r * r));
    total += k[static_cast<size_t>(j)];
  }
  double part = 0;
  for (int n = 0; n < N; ++n) {
    part += k[static_cast<size_t>(n)];
    w[static_cast<size_t>(n)] = w[static_cast<size_t>(2 * N - 1 - n)] = std::sqrt(part / total);
  }
  return w;
}

TEST(AacFilterbankTest, FastImdctEqualsDirectFormula) {
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 1000.0);
  for (int N : {960, 120}) {
    SCOPED_TRACE(N);
    std::vector<double> X(static_cast<size_t>(N));
    for (auto& v : X) v = g(rng);
    std::vector<double> fast(static_cast<size_t>(2 * N));
    ASSERT_EQ(aac_imdct(X.data(), fast.data(), N), DecResult::kOk);
    const auto ref = DirectImdct(X);
    double err = 0, mag = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      err = std::max(err, std::abs(fast[i] - ref[i]));
      mag = std::max(mag, std::abs(ref[i]));
    }
    EXPECT_LT(err, 1e-11 * mag);
  }
  double dummy[2048];
  EXPECT_EQ(aac_imdct(dummy, dummy, 512), DecResult::kTransformLength);
}

TEST(AacFilterbankTest, WindowsMeetPrincenBradleyAndMatchTheStandard) {
  for (int N : {960, 120})
    for (int shape : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "N=" << N << " shape=" << shape);
      const double* w = aac_window_cache(N, shape);
      ASSERT_NE(w, nullptr);
      const auto ref = RefWindow(N, shape);
      for (int n = 0; n < N; ++n) {
        EXPECT_NEAR(w[n] * w[n] + w[n + N] * w[n + N], 1.0, 1e-12);
        EXPECT_NEAR(w[n], w[2 * N - 1 - n], 1e-15);
        EXPECT_NEAR(w[n], ref[static_cast<size_t>(n)], 1e-12);
      }
    }
  // The series of I0 stops once terms no longer matter.
  EXPECT_NEAR(aac_bessel_i0(0.0), 1.0, 0.0);
  EXPECT_NEAR(aac_bessel_i0(kPi * 4) / I0(kPi * 4), 1.0, 1e-14);
}

// Builds the 1920-sample analysis window of frame f exactly as the standard's encoder would.
std::vector<double> EncoderLongWindow(int seq, int prev, int cur) {
  const auto pl = RefWindow(960, prev), cl = RefWindow(960, cur);
  const auto ps = RefWindow(120, prev), cs = RefWindow(120, cur);
  std::vector<double> w(1920, 0.0);
  for (int n = 0; n < 960; ++n) w[static_cast<size_t>(n)] = pl[static_cast<size_t>(n)];
  for (int n = 0; n < 960; ++n) w[static_cast<size_t>(960 + n)] = cl[static_cast<size_t>(960 + n)];
  if (seq == 3) {
    for (int n = 0; n < 960; ++n) w[static_cast<size_t>(n)] = n < 420 ? 0.0 : (n < 540 ? ps[static_cast<size_t>(n - 420)] : 1.0);
  }
  if (seq == 1) {
    for (int n = 0; n < 960; ++n)
      w[static_cast<size_t>(960 + n)] = n < 420 ? 1.0 : (n < 540 ? cs[static_cast<size_t>(120 + n - 420)] : 0.0);
  }
  return w;
}

TEST(AacFilterbankTest, ToneThroughAllSequencesAndShapeChangesReconstructs) {
  struct Frame {
    int seq, shape;
  };
  // long, long with a shape change, start, two short frames (shape change), stop, long, long.
  const std::vector<Frame> frames = {{0, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {0, 0}, {0, 1}};
  const int F = static_cast<int>(frames.size());
  std::vector<double> x(static_cast<size_t>(960 * (F + 1)), 0.0);
  for (size_t n = 0; n < x.size(); ++n) x[n] = 9000.0 * std::sin(2 * kPi * 1234.5 * n / 24000.0) + 300.0 * std::cos(0.37 * n);

  AacChannelState st;
  std::memset(&st, 0, sizeof(st));
  std::vector<double> out(960);
  int prev_shape = frames[0].shape;
  double worst = 0;
  for (int f = 0; f < F; ++f) {
    // Frame f covers input samples 960(f-1) .. 960(f+1); samples before 0 are zero.
    std::vector<double> block(1920, 0.0);
    for (int n = 0; n < 1920; ++n) {
      const long i = 960L * (f - 1) + n;
      if (i >= 0) block[static_cast<size_t>(n)] = x[static_cast<size_t>(i)];
    }
    std::vector<double> spec(960, 0.0);
    if (frames[static_cast<size_t>(f)].seq == 2) {
      for (int w = 0; w < 8; ++w) {
        const auto win0 = RefWindow(120, w == 0 ? prev_shape : frames[static_cast<size_t>(f)].shape);
        const auto win1 = RefWindow(120, frames[static_cast<size_t>(f)].shape);
        double z[240];
        for (int n = 0; n < 240; ++n)
          z[n] = block[static_cast<size_t>(420 + 120 * w + n)] * (n < 120 ? win0[static_cast<size_t>(n)] : win1[static_cast<size_t>(n)]);
        const auto X = DirectMdct(z, 240);
        for (int k = 0; k < 120; ++k) spec[static_cast<size_t>(120 * w + k)] = X[static_cast<size_t>(k)];
      }
    } else {
      const auto win = EncoderLongWindow(frames[static_cast<size_t>(f)].seq, prev_shape, frames[static_cast<size_t>(f)].shape);
      std::vector<double> z(1920);
      for (int n = 0; n < 1920; ++n) z[static_cast<size_t>(n)] = block[static_cast<size_t>(n)] * win[static_cast<size_t>(n)];
      spec = DirectMdct(z.data(), 1920);
    }
    aac_filterbank(&st, spec.data(), out.data(), frames[static_cast<size_t>(f)].seq, frames[static_cast<size_t>(f)].shape);
    prev_shape = frames[static_cast<size_t>(f)].shape;
    if (f == 0) continue;  // the first frame has no overlap yet
    // Output of frame f = input samples 960(f-1) .. 960f.
    for (int n = 0; n < 960; ++n)
      worst = std::max(worst, std::abs(out[static_cast<size_t>(n)] - x[static_cast<size_t>(960 * (f - 1) + n)]));
  }
  EXPECT_LT(worst, 1e-7);
}

TEST(AacFilterbankTest, FirstFrameAddsNothingAndLongStartLeavesZeroTail) {
  std::vector<double> spec(960, 0.0);
  spec[10] = 1000.0;
  AacChannelState st;
  std::memset(&st, 0, sizeof(st));
  std::vector<double> out(960);
  aac_filterbank(&st, spec.data(), out.data(), 1, 1);
  // First frame: bare windowed transform; the previous shape is taken equal to the current one.
  std::vector<double> y(1920);
  ASSERT_EQ(aac_imdct(spec.data(), y.data(), 960), DecResult::kOk);
  const double* kbd = aac_window_cache(960, 1);
  for (int n = 0; n < 960; ++n) ASSERT_NEAR(out[static_cast<size_t>(n)], y[static_cast<size_t>(n)] * kbd[n], 1e-12);
  EXPECT_EQ(st.previous_window_shape, 1);
  // Long start: ones up to 419, the falling short slope, then zeros from 540 on.
  for (int n = 0; n < 420; ++n) ASSERT_NEAR(st.overlap[n], y[static_cast<size_t>(960 + n)], 1e-12);
  for (int n = 540; n < 960; ++n) ASSERT_EQ(st.overlap[n], 0.0);
}

TEST(AacFilterbankTest, EightShortOverlapAddsAllSamplesOfEveryWindow) {
  // One coefficient in the last short window: its 240 samples land at 1260..1499 of the frame,
  // i.e. overlap positions 300..539; nothing lands at 1500 or beyond.
  std::vector<double> spec(960, 0.0);
  spec[7 * 120 + 5] = 500.0;
  AacChannelState st;
  std::memset(&st, 0, sizeof(st));
  std::vector<double> out(960);
  aac_filterbank(&st, spec.data(), out.data(), 2, 0);
  std::vector<double> y(240);
  ASSERT_EQ(aac_imdct(spec.data() + 840, y.data(), 120), DecResult::kOk);
  const double* w = aac_window_cache(120, 0);
  for (int n = 0; n < 960; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], 0.0);
  for (int n = 0; n < 240; ++n) ASSERT_NEAR(st.overlap[300 + n], y[static_cast<size_t>(n)] * w[n], 1e-12);
  for (int n = 540; n < 960; ++n) ASSERT_EQ(st.overlap[n], 0.0);
}

}  // namespace

}  // namespace aac_filterbank_test
