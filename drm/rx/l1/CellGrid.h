#pragma once
// The cell map the channel estimate runs over, shared by its parts: each cell's type and pilot
// reference in a frame (symbol by symbol, carrier by carrier), and the turn a timing shift gives a
// carrier's value.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/Numeric.h"

namespace drm::rx {

// The sizes of the estimate: carriers, transform, symbols a frame, the gain pilots' spacing in
// carriers and symbols, pilot columns, the latency in symbols, the unused carrier (-1: none), and
// the sample rate, symbol time and symbol rate.
struct ChannelGeometry {
  int k = 0, n = 0, nsym = 0, x = 0, y = 0, a = 0, delta = 0, unused = -1;
  double fs = 0.0, ts = 0.0, rs = 0.0;
};

class CellGrid {
 public:
  // `types` and `refs` hold a frame's cells, `carriers` a symbol; `fftSize` the transform the
  // timing shifts are counted in, `firstBin` its bin of carrier 0.
  void assign(std::vector<std::uint8_t> types, std::vector<std::complex<double>> refs, int carriers, int fftSize,
              int firstBin) {
    types_ = std::move(types);
    refs_ = std::move(refs);
    k_ = carriers;
    n_ = fftSize;
    firstBin_ = firstBin;
    roots_.clear();
    if (n_ >= 1 && n_ <= 4096) {
      roots_.resize(static_cast<std::size_t>(n_));
      for (int l = 0; l < n_; ++l) roots_[l] = std::polar(1.0, -mivo::math::kTwoPi * l / n_);
    }
  }
  std::uint8_t type(int symbol, int k) const { return types_[static_cast<std::size_t>(symbol) * k_ + k]; }
  std::complex<double> ref(int symbol, int k) const { return refs_[static_cast<std::size_t>(symbol) * k_ + k]; }
  const std::uint8_t* types(int symbol) const { return &types_[static_cast<std::size_t>(symbol) * k_]; }
  const std::complex<double>* refs(int symbol) const { return &refs_[static_cast<std::size_t>(symbol) * k_]; }
  const std::vector<std::uint8_t>& allTypes() const { return types_; }
  int firstBin() const { return firstBin_; }
  // `v` as seen `shift` samples later in the timing, at transform bin `bin`.
  std::complex<double> rotate(std::complex<double> v, std::int64_t shift, int bin) const {
    if (shift == 0) return v;
    std::int64_t r = (shift * bin) % n_;
    if (r < 0) r += n_;
    if (!roots_.empty()) return v * roots_[static_cast<std::size_t>(r)];
    return v * std::polar(1.0, -mivo::math::kTwoPi * static_cast<double>(r) / n_);
  }

 private:
  std::vector<std::uint8_t> types_;
  std::vector<std::complex<double>> refs_;
  std::vector<std::complex<double>> roots_;
  int k_ = 0, n_ = 0, firstBin_ = 0;
};

}  // namespace drm::rx
