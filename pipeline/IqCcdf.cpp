#include "pipeline/IqCcdf.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace mivo::pipeline {

namespace {

// T[k] = 10^(0.15 k / 10): the power ratio at the lower edge of bin k.
const std::array<float, IqCcdf::kBins + 1>& Thresholds() {
  static const std::array<float, IqCcdf::kBins + 1> t = [] {
    std::array<float, IqCcdf::kBins + 1> v{};
    for (int k = 0; k <= IqCcdf::kBins; ++k)
      v[static_cast<std::size_t>(k)] = std::pow(10.0f, static_cast<float>(k) * 15.0f / 100.0f / 10.0f);
    return v;
  }();
  return t;
}

}  // namespace

void IqCcdf::Add(const std::vector<std::complex<float>>& tap, int& calls, Guarded<CcdfSnapshot>& out) {
  if (tap.size() < 256) return;
  if (bins_.size() != static_cast<std::size_t>(kBins)) {
    bins_.assign(kBins, 0);
    total_ = 0;
  }
  double sum = 0.0;
  for (const auto& s : tap) sum += static_cast<double>(s.real() * s.real() + s.imag() * s.imag());
  const double mean = sum / static_cast<double>(tap.size());
  if (!(mean >= 1e-20) || !std::isfinite(mean)) return;
  const auto& t = Thresholds();
  for (const auto& s : tap) {
    const float r = static_cast<float>((s.real() * s.real() + s.imag() * s.imag()) / mean);
    int bin;
    if (r >= t[kBins])
      bin = kBins - 1;
    else
      bin = std::max(0, static_cast<int>(std::upper_bound(t.begin(), t.begin() + kBins, r) - t.begin()) - 1);
    ++bins_[static_cast<std::size_t>(bin)];
    ++total_;
  }
  if (++calls < 100) return;
  calls = 0;
  if (total_ < 10000) return;
  CcdfSnapshot snap;
  snap.x.resize(kBins);
  snap.y.resize(kBins);
  std::uint64_t below = 0;
  for (int b = 0; b < kBins; ++b) {
    snap.x[static_cast<std::size_t>(b)] = (static_cast<float>(b) + 0.5f) * 15.0f / 100.0f;
    snap.y[static_cast<std::size_t>(b)] =
        std::max(1e-6f, static_cast<float>(static_cast<double>(total_ - below) / static_cast<double>(total_)));
    below += bins_[static_cast<std::size_t>(b)];
  }
  out.Set(std::move(snap));
  for (auto& b : bins_) b = static_cast<std::uint32_t>(std::uint64_t{b} * 7 / 8);
  total_ = total_ * 7 / 8;
}

void IqCcdf::Reset() {
  bins_.clear();
  total_ = 0;
}

}  // namespace mivo::pipeline
