// The interpolation of the channel estimate across the band: Wiener filters over the pilot
// columns, for a flat delay window or the averaged delay profile.
#include "drm/rx/l1/FrequencyInterpolator.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/Numeric.h"
#include "common/SimdClones.h"

namespace drm::rx {

namespace {

using mivo::math::kPi;
using mivo::math::kTwoPi;
using mivo::math::positiveFinite;

// Mode D's profile filter (designProfileFilter): the delays counted as paths stand above this many
// times the profile's median; the design is made again once the profile's normalised weights
// have moved by this much in all (sum of the differences) or the SNR by this share.
constexpr double kProfileFloorFactor = 2.0;
constexpr double kProfileRedesign = 0.1, kProfileSnrChange = 0.1;

bool finiteValue(std::complex<double> v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

}  // namespace

void FrequencyInterpolator::configure(int carriers, int spacing, int taps, int columns, std::vector<int> first,
                                      std::vector<int> offset) {
  k_ = carriers;
  x_ = spacing;
  d_ = taps;
  a_ = columns;
  h_ = spacing * (taps - 1) + 1;
  const int h = h_, d = d_, a = a_;
  winFirst_ = std::move(first);
  winOffset_ = std::move(offset);
  wf_.assign(static_cast<std::size_t>(h) * d, {});
  wfSolution_.assign(static_cast<std::size_t>(h) * d, 0.0);
  rhoTable_.assign(static_cast<std::size_t>(h), 0.0);
  phaseTable_.assign(2 * static_cast<std::size_t>(h) - 1, {});
  profile_.assign(static_cast<std::size_t>(a), 0.0);
  profileWork_.assign(static_cast<std::size_t>(a), 0.0);
  profileWeights_.reserve(static_cast<std::size_t>(a));
  profileCorr_.assign(2 * static_cast<std::size_t>(h) - 1, {});
  profileMatrix_.assign(static_cast<std::size_t>(d) * d, {});
  profileRhs_.assign(static_cast<std::size_t>(d), {});
  solver_ = ToeplitzSolver(d);
  scratchR_.assign(static_cast<std::size_t>(d), 0.0);
  scratchB_.assign(static_cast<std::size_t>(d), 0.0);
  scratchX_.assign(static_cast<std::size_t>(d), 0.0);
}

bool FrequencyInterpolator::windows(int k, int x, int d, int a, int unused, std::vector<int>& first,
                                    std::vector<int>& offset) {
  const int h = x * (d - 1) + 1;
  first.assign(static_cast<std::size_t>(k), 0);
  offset.assign(static_cast<std::size_t>(k), 0);
  for (int j = 0; j < k; ++j) {
    const int e = j / x;
    int f = e < d / 2 ? 0 : std::min(a - d, e - d / 2);
    if (unused >= 0) {
      // Never let a window take the column of the unused carrier.
      if (unused - e > 0 && unused - e < d) f = unused - d;
      if (e - unused > 0 && e - unused < d) f = unused + 1;
    }
    const int o = j - x * f;
    if (f < 0 || f + d > a || o < 0 || o >= h) return false;
    first[j] = f;
    offset[j] = o;
  }
  return true;
}

void FrequencyInterpolator::reset() {
  wfValid_ = false;
  profileValid_ = false;
}

void FrequencyInterpolator::design(bool profile, double profileSnr, double snr, double t, double s0,
                                   DelayProfileTracker* tracker) {
  if (!(profile && tracker && designProfileFilter(profileSnr, s0, *tracker))) {
    profileValid_ = false;
    designFrequencyFilter(snr, t, s0);
  }
}

void FrequencyInterpolator::designFrequencyFilter(double snr, double t, double s0) {
  if (wfValid_ && snr == wfSnr_ && t == wfT_ && s0 == wfS0_) return;
  const double eps = t / k_;
  // The solutions depend on the SNR and the window's length only: a window start that moves with
  // the timing (every few symbols) turns the phases alone. Each distance's correlation and phase
  // is computed once (the taps at one distance share them).
  if (!(wfValid_ && snr == wfSnr_ && t == wfT_)) {
    for (int i = 0; i < h_; ++i) {
      const double a = kPi * i * eps;
      rhoTable_[static_cast<std::size_t>(i)] = a == 0.0 ? 1.0 : std::sin(a) / a;
    }
    for (int j = 0; j < d_; ++j) scratchR_[j] = rhoTable_[static_cast<std::size_t>(j * x_)];
    scratchR_[0] += 1.0 / snr;
    if (!solver_.factor(scratchR_, d_)) return;
    for (int o = 0; o < h_; ++o) {
      for (int j = 0; j < d_; ++j) scratchB_[j] = rhoTable_[static_cast<std::size_t>(std::abs(j * x_ - o))];
      solver_.solve(scratchB_, scratchX_);
      std::copy(scratchX_.begin(), scratchX_.begin() + d_, wfSolution_.begin() + static_cast<std::ptrdiff_t>(o) * d_);
    }
  }
  const double phaseStep = kPi * (2.0 * s0 / k_ + eps);
  // Distances j x - o from -(H - 1) to (D - 1) x = H - 1.
  for (int m = 1 - h_; m < h_; ++m) phaseTable_[static_cast<std::size_t>(m + h_ - 1)] = std::polar(1.0, phaseStep * m);
  for (int o = 0; o < h_; ++o)
    for (int j = 0; j < d_; ++j) {
      const std::size_t at = static_cast<std::size_t>(o) * d_ + j;
      wf_[at] = wfSolution_[at] * phaseTable_[static_cast<std::size_t>(j * x_ - o + h_ - 1)];
    }
  wfValid_ = true;
  wfSnr_ = snr;
  wfT_ = t;
  wfS0_ = s0;
}

bool FrequencyInterpolator::designProfileFilter(double snr, double s0, DelayProfileTracker& tracker) {
  if (!positiveFinite(snr) || !std::isfinite(s0)) return false;
  int zero = 0;
  const int n = tracker.delayProfile(profile_.data(), static_cast<int>(profile_.size()), zero);
  if (n < 2) return false;
  // The profile's floor is the pilots' noise spread over every delay: most of a period holds no
  // path, so its median reads it. The averaged noise bins scatter about it by a fraction of it
  // (a quarter-second average), so only what stands above twice the median counts as a path.
  std::copy(profile_.begin(), profile_.begin() + n, profileWork_.begin());
  std::nth_element(profileWork_.begin(), profileWork_.begin() + n / 2, profileWork_.begin() + n);
  const double floor = kProfileFloorFactor * profileWork_[static_cast<std::size_t>(n / 2)];
  // The whole period of the pilot columns from the tracker's window start: in mode D the tracker's
  // window, found on the pilots of single symbols, left out the latest paths of HF channel 6 (6 ms
  // and 4 ms, 24 and 12 dB down): an estimate floor near -20 dB at any C/N. The averaged profile
  // places the filter's weight on the paths it has seen, and none between them, so the noise of
  // the empty delays stays out (at 16 dB: -22.3 dB of estimate error against -17.8).
  // The pilot columns' transform spans x a carriers: a bin is Tu / (x a) of delay. Where the
  // profile covers the whole span (x = 1, mode D) the period's start changes nothing.
  const int span = x_ * a_;
  const int first = n == span ? 0 : static_cast<int>(std::floor(s0));
  profileWeights_.assign(static_cast<std::size_t>(n), 0.0);
  double total = 0.0;
  for (int i = 0; i < n; ++i) {
    const double v = profile_[static_cast<std::size_t>((((zero + first + i) % n) + n) % n)] - floor;
    const double w = std::isfinite(v) ? std::max(v, 0.0) : 0.0;
    profileWeights_[static_cast<std::size_t>(i)] = w;
    total += w;
  }
  if (!(total > 0.0) || !std::isfinite(total)) return false;
  for (double& w : profileWeights_) w /= total;
  // The profile is averaged over a quarter of a second and moves a little with every symbol: the
  // filter is designed again only once it has moved by a share of its weight (or the SNR or the
  // window's start changed), not for every symbol.
  if (profileValid_ && first == profileFirst_ && n == static_cast<int>(profileDesigned_.size()) &&
      std::abs(snr - profileSnr_) <= kProfileSnrChange * profileSnr_) {
    double moved = 0.0;
    for (int i = 0; i < n; ++i)
      moved += std::abs(profileWeights_[static_cast<std::size_t>(i)] - profileDesigned_[static_cast<std::size_t>(i)]);
    if (moved < kProfileRedesign) return true;
  }
  wfValid_ = false;
  profileValid_ = false;
  if (static_cast<int>(profileRoots_.size()) != span) {
    profileRoots_.resize(static_cast<std::size_t>(span));
    for (int r = 0; r < span; ++r) profileRoots_[static_cast<std::size_t>(r)] = std::polar(1.0, -kTwoPi * r / span);
  }
  for (int m = 1 - h_; m < h_; ++m) {
    std::complex<double> r{};
    for (int i = 0; i < n; ++i) {
      const double w = profileWeights_[static_cast<std::size_t>(i)];
      if (w == 0.0) continue;
      const long long at = (static_cast<long long>(m) * (first + i)) % span;
      r += w * profileRoots_[static_cast<std::size_t>(at < 0 ? at + span : at)];
    }
    profileCorr_[static_cast<std::size_t>(m + h_ - 1)] = r;
  }
  auto corr = [&](int m) { return profileCorr_[static_cast<std::size_t>(m + h_ - 1)]; };
  // The pilots' correlation (Hermitian, positive definite with the noise on its diagonal), factored
  // as L L^H in place (lower triangle).
  std::complex<double>* A = profileMatrix_.data();
  for (int i = 0; i < d_; ++i)
    for (int j = 0; j < d_; ++j) A[i * d_ + j] = corr((j - i) * x_) + (i == j ? 1.0 / snr : 0.0);
  for (int j = 0; j < d_; ++j) {
    double diag = A[j * d_ + j].real();
    for (int k = 0; k < j; ++k) diag -= std::norm(A[j * d_ + k]);
    if (!(diag > 0.0) || !std::isfinite(diag)) return false;
    const double l = std::sqrt(diag);
    A[j * d_ + j] = l;
    for (int i = j + 1; i < d_; ++i) {
      std::complex<double> v = A[i * d_ + j];
      for (int k = 0; k < j; ++k) v -= A[i * d_ + k] * std::conj(A[j * d_ + k]);
      A[i * d_ + j] = v / l;
    }
  }
  std::complex<double>* b = profileRhs_.data();
  for (int o = 0; o < h_; ++o) {
    // The target carrier's correlation with each pilot, then L y = b and L^H w = y.
    for (int i = 0; i < d_; ++i) b[i] = corr(o - i * x_);
    for (int i = 0; i < d_; ++i) {
      std::complex<double> v = b[i];
      for (int k = 0; k < i; ++k) v -= A[i * d_ + k] * b[k];
      b[i] = v / A[i * d_ + i].real();
    }
    for (int i = d_ - 1; i >= 0; --i) {
      std::complex<double> v = b[i];
      for (int k = i + 1; k < d_; ++k) v -= std::conj(A[k * d_ + i]) * b[k];
      b[i] = v / A[i * d_ + i].real();
    }
    for (int j = 0; j < d_; ++j) {
      if (!finiteValue(b[j])) return false;
      wf_[static_cast<std::size_t>(o) * d_ + j] = b[j];
    }
  }
  profileValid_ = true;
  profileDesigned_ = profileWeights_;
  profileSnr_ = snr;
  profileFirst_ = first;
  return true;
}

#if defined(__x86_64__)
namespace {
// The frequency filter two carriers to a register, each carrier's sums in the plain loop's order
// and roundings (w.re * p.re - w.im * p.im as an add of the negated product: the same value).
__attribute__((target("avx2"))) void FrequencyFilterAvx2(const std::complex<double>* wf,
                                                         const std::complex<double>* pv, const int* winOffset,
                                                         const int* winFirst, int k, int d,
                                                         std::complex<double>* hEst) {
  const __m256d sign = _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0);
  int c = 0;
  for (; c + 1 < k; c += 2) {
    const std::complex<double>* w0 = wf + static_cast<std::size_t>(winOffset[c]) * d;
    const std::complex<double>* w1 = wf + static_cast<std::size_t>(winOffset[c + 1]) * d;
    const std::complex<double>* p0 = pv + winFirst[c];
    const std::complex<double>* p1 = pv + winFirst[c + 1];
    __m256d acc = _mm256_setzero_pd();
    for (int j = 0; j < d; ++j) {
      const __m256d w = _mm256_loadu2_m128d(reinterpret_cast<const double*>(w1 + j), reinterpret_cast<const double*>(w0 + j));
      const __m256d p = _mm256_loadu2_m128d(reinterpret_cast<const double*>(p1 + j), reinterpret_cast<const double*>(p0 + j));
      const __m256d x = _mm256_mul_pd(_mm256_movedup_pd(w), p);                    // wr pr, wr pi
      const __m256d y = _mm256_mul_pd(_mm256_permute_pd(w, 0xF), _mm256_permute_pd(p, 0x5));  // wi pi, wi pr
      acc = _mm256_add_pd(acc, _mm256_add_pd(x, _mm256_xor_pd(y, sign)));
    }
    alignas(32) double r[4];
    _mm256_store_pd(r, acc);
    hEst[c] = {r[0], r[1]};
    hEst[c + 1] = {r[2], r[3]};
  }
  for (; c < k; ++c) {
    const std::complex<double>* w = wf + static_cast<std::size_t>(winOffset[c]) * d;
    const std::complex<double>* p = pv + winFirst[c];
    double re = 0.0, im = 0.0;
    for (int j = 0; j < d; ++j) {
      re += w[j].real() * p[j].real() - w[j].imag() * p[j].imag();
      im += w[j].real() * p[j].imag() + w[j].imag() * p[j].real();
    }
    hEst[c] = {re, im};
  }
}
}  // namespace
#endif

void FrequencyInterpolator::interpolate(const std::vector<std::complex<double>>& p_,
                                        std::vector<std::complex<double>>& hEst_) const {
#if defined(__x86_64__)
  if (mivo::HasAvx2()) {
    FrequencyFilterAvx2(wf_.data(), p_.data(), winOffset_.data(), winFirst_.data(), k_, d_, hEst_.data());
  } else
#endif
  for (int k = 0; k < k_; ++k) {
    const std::complex<double>* w = &wf_[static_cast<std::size_t>(winOffset_[k]) * d_];
    const std::complex<double>* p = &p_[static_cast<std::size_t>(winFirst_[k])];
    // Plain products: the library's complex multiply re-checks every product for infinities.
    double re = 0.0, im = 0.0;
    for (int j = 0; j < d_; ++j) {
      re += w[j].real() * p[j].real() - w[j].imag() * p[j].imag();
      im += w[j].real() * p[j].imag() + w[j].imag() * p[j].real();
    }
    hEst_[k] = {re, im};
  }
}

}  // namespace drm::rx
