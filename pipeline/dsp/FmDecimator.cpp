#include "pipeline/dsp/FmDecimator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace mivo::dsp {

namespace {

std::int16_t ToInt16(float v) {
  const float s = v * 32767.0f;
  // NaN counts as silence; everything else is limited to the 16-bit range, then truncated.
  if (!(s == s)) return 0;
  return static_cast<std::int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}

}  // namespace

int FmDecimator::ChooseDecimation(int inputRate) {
  for (int d = inputRate / kMinWorkRate; d >= 2; --d) {
    if (inputRate % d == 0 && inputRate / d >= kMinWorkRate) return d;
  }
  return 1;
}

FmDecimator::FmDecimator(int inputRate) : inputRate_(inputRate), decimation_(1) {
  if (inputRate <= 0) throw std::invalid_argument("FmDecimator: input rate must be > 0");
  decimation_ = ChooseDecimation(inputRate);
  if (decimation_ >= 2) {
    filterI_ = DesignLowPassFir(127, 85000.0f, static_cast<float>(inputRate));
    filterQ_ = DesignLowPassFir(127, 85000.0f, static_cast<float>(inputRate));
  }
}

std::size_t FmDecimator::Process(std::span<const std::complex<float>> iq, std::span<std::int16_t> out) {
  const std::size_t n = iq.size();
  if (out.size() < 2 * MaxOutputFrames(n)) {
    throw std::invalid_argument("FmDecimator: output span smaller than 2 * MaxOutputFrames");
  }
  if (decimation_ == 1) {
    for (std::size_t k = 0; k < n; ++k) {
      out[2 * k] = ToInt16(iq[k].real());
      out[2 * k + 1] = ToInt16(iq[k].imag());
    }
    return n;
  }
  if (i_.size() < n) {
    i_.resize(n);
    q_.resize(n);
  }
  const std::size_t room = MaxOutputFrames(n);
  if (di_.size() < room) {
    di_.resize(room);
    dq_.resize(room);
  }
  for (std::size_t k = 0; k < n; ++k) {
    i_[k] = iq[k].real();
    q_[k] = iq[k].imag();
  }
  int skipQ = skip_;
  const std::size_t m = filterI_.ProcessDecimated(std::span<const float>(i_.data(), n), decimation_, skip_, di_);
  filterQ_.ProcessDecimated(std::span<const float>(q_.data(), n), decimation_, skipQ, dq_);
  for (std::size_t k = 0; k < m; ++k) {
    out[2 * k] = ToInt16(di_[k]);
    out[2 * k + 1] = ToInt16(dq_[k]);
  }
  return m;
}

}  // namespace mivo::dsp
