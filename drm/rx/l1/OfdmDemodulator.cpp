#include "drm/rx/l1/OfdmDemodulator.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/Fft.h"

namespace drm::rx {

OfdmDemodulator::OfdmDemodulator() = default;
OfdmDemodulator::~OfdmDemodulator() = default;

void OfdmDemodulator::configure(int fftSize, int firstBin, int lastBin) {
  if (fftSize < 1) throw std::invalid_argument("OfdmDemodulator: fftSize must be >= 1");
  if (lastBin < firstBin ||
      static_cast<long long>(lastBin) - firstBin + 1 > static_cast<long long>(fftSize))
    throw std::invalid_argument(
        "OfdmDemodulator: need firstBin <= lastBin and at most fftSize carriers");
  if (!fft_ || fftSize != fftSize_) fft_ = std::make_unique<mivo::Fft>(fftSize, mivo::Fft::ComplexDouble);
  work_.assign(static_cast<std::size_t>(fftSize), {});
  spectrum_.assign(static_cast<std::size_t>(fftSize), {});
  fftSize_ = fftSize;
  firstBin_ = firstBin;
  lastBin_ = lastBin;
  start_ = firstBin % fftSize;
  if (start_ < 0) start_ += fftSize;
}

bool OfdmDemodulator::demodulate(std::span<const std::complex<double>> samples,
                                 std::span<std::complex<double>> carriers,
                                 std::span<double> power) {
  if (fftSize_ < 1) return false;
  const std::size_t n = static_cast<std::size_t>(fftSize_);
  const std::size_t count = static_cast<std::size_t>(carrierCount());
  if (samples.size() < n || carriers.size() < count || (!power.empty() && power.size() < n))
    return false;
  std::copy_n(samples.begin(), n, work_.begin());
  fft_->forward(work_, spectrum_);
  if (!power.empty())
    for (std::size_t k = 0; k < n; ++k) power[k] = std::norm(spectrum_[k]);
  const double scale = 1.0 / fftSize_;
  std::size_t bin = static_cast<std::size_t>(start_);
  for (std::size_t i = 0; i < count; ++i) {
    carriers[i] = spectrum_[bin] * scale;
    if (++bin == n) bin = 0;
  }
  return true;
}

void ModeEIntegerOffset::configure(int fftSize, int firstBin, int lastBin, bool enable, int symbolsPerEvaluation) {
  if (!enable) {
    acc_.clear();
    records_ = {};
    fftSize_ = firstBin_ = lastBin_ = 0;
    symbols_ = evaluations_ = 0;
    enabled_ = finished_ = false;
    return;
  }
  if (fftSize < 1 || firstBin > lastBin)
    throw std::invalid_argument("ModeEIntegerOffset: need fftSize >= 1 and firstBin <= lastBin");
  if (std::abs(static_cast<long long>(firstBin)) > (1 << 20) ||
      std::abs(static_cast<long long>(lastBin)) > (1 << 20))
    throw std::invalid_argument("ModeEIntegerOffset: |firstBin|, |lastBin| must be <= 2^20");
  fftSize_ = fftSize;
  firstBin_ = firstBin;
  lastBin_ = lastBin;
  symbols_ = evaluations_ = 0;
  perEvaluation_ = std::max(1, symbolsPerEvaluation);
  records_ = {};
  finished_ = false;
  enabled_ = true;
  acc_.resize(static_cast<std::size_t>(fftSize), 0.0);
}

std::array<int, 2> ModeEIntegerOffset::edgeShifts(std::span<const double> power, int firstBin,
                                                  int lastBin) {
  const int n = static_cast<int>(power.size());
  if (n < 2) return {0, 0};
  auto at = [&](int bin) {
    int b = bin % n;
    if (b < 0) b += n;
    return power[static_cast<std::size_t>(b)];
  };
  double inBand = 0.0;
  for (int k = 1; k <= 50; ++k) inBand += at(k);
  inBand /= 50.0;
  // The threshold stands 30 % of the way from the noise outside the band (the bins beyond the
  // search spans) to the power inside it. Taken from zero it lay below the noise once the C/N fell
  // to about 4 dB: noise bins outside the band passed as edges, the edges never agreed, and a
  // carrier a whole spacing or more off was never found (no lock at 3-4 dB). The noise is their
  // median: with a channel of a 100 kHz raster on one side, as far as a front end's filter lets
  // it through (+-85 kHz), a third of those bins hold it.
  double floor = 0.0;
  const int outFirst = lastBin + kOutside + 2, outLast = firstBin - kOutside - 2 + n;
  if (outLast - outFirst >= 16) {
    std::vector<double> outside;
    outside.reserve(static_cast<std::size_t>(outLast - outFirst + 1));
    for (int b = outFirst; b <= outLast; ++b) outside.push_back(at(b));
    const auto mid = outside.begin() + static_cast<std::ptrdiff_t>(outside.size() / 2);
    std::nth_element(outside.begin(), mid, outside.end());
    floor = std::min(*mid, inBand);
  }
  const double threshold = floor + 0.3 * (inBand - floor);
  // Each edge is the first bin, walking in from outside the span, that exceeds the threshold
  // together with its inner neighbour and carries at least half the inner neighbour's power. The
  // first condition ignores a lone noise bin outside the band; the second ignores the leakage
  // that a fractional carrier offset (the guard-interval loop is still settling while this
  // detector runs) spills past an edge: at a residual of a third of a carrier that leakage
  // reaches the threshold but stays well under half the edge carrier's power.
  auto isEdge = [threshold](double outer, double inner) {
    return outer > threshold && inner > threshold && outer >= 0.5 * inner;
  };
  // An edge is only taken after the walk has passed a bin at or below the threshold: the span
  // reaches 14 kHz outside the band, where the neighbouring channel of a 100 kHz raster begins
  // (12 bins beyond the edge); the walk crosses that channel and the gap to the band's own edge.
  int lower = 0;
  bool gap = false;
  for (int b = firstBin - kOutside; b <= firstBin + kInside; ++b) {
    if (at(b) <= threshold) {
      gap = true;
    } else if (gap && isEdge(at(b), at(b + 1))) {
      lower = b - firstBin;
      break;
    }
  }
  int upper = 0;
  gap = false;
  for (int b = lastBin + kOutside; b >= lastBin - kInside; --b) {
    if (at(b) <= threshold) {
      gap = true;
    } else if (gap && isEdge(at(b), at(b - 1))) {
      upper = b - lastBin;
      break;
    }
  }
  return {lower, upper};
}

IntegerOffsetResult ModeEIntegerOffset::accumulate(std::span<const double> power) {
  IntegerOffsetResult r;
  if (!isActive() || power.size() < acc_.size()) return r;
  for (std::size_t k = 0; k < acc_.size(); ++k) acc_[k] += power[k];
  if (++symbols_ < perEvaluation_) return r;
  symbols_ = 0;
  ++evaluations_;
  const auto [lower, upper] = edgeShifts(acc_, firstBin_, lastBin_);
  Record rec;
  if (lower == upper) {
    rec = {true, lower};  // the band moved as a whole
  } else if (lower == -upper) {
    rec = {true, 0};      // symmetric about its nominal place
  }
  records_[static_cast<std::size_t>((evaluations_ - 1) % kRecords)] = rec;
  std::fill(acc_.begin(), acc_.end(), 0.0);
  if (evaluations_ < kRecords) return r;

  for (const Record& cand : records_) {
    if (!cand.agree) continue;
    int same = 0;
    for (const Record& other : records_)
      if (other.agree && other.offset == cand.offset) ++same;
    if (same >= kAgreeing) {
      finished_ = true;
      r.verdict = cand.offset != 0 ? kIntegerOffsetFound : kIntegerOffsetZero;
      r.offset = cand.offset;
      return r;
    }
  }
  if (evaluations_ >= kMaxEvaluations) {
    finished_ = true;
    r.verdict = kIntegerOffsetGivenUp;
  }
  return r;
}

}  // namespace drm::rx
