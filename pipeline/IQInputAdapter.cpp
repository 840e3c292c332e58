#include "pipeline/IQInputAdapter.h"

#include <samplerate.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace mivo::pipeline {

void IQInputAdapter::Check(const Config& config, const char* what) {
  if (!config.assume_zero_if) throw std::invalid_argument(what);
  if (config.input_rate <= 0 || config.output_rate <= 0)
    throw std::invalid_argument("IQInputAdapter: rates must be > 0 (input " + std::to_string(config.input_rate) +
                                ", output " + std::to_string(config.output_rate) + ")");
}

IQInputAdapter::IQInputAdapter(const Config& config) : config_(config) {
  Check(config, "IQInputAdapter v1 requires assume_zero_if=true (non-zero-IF input not supported)");
  MakeConverter();
}

IQInputAdapter::~IQInputAdapter() {
  if (src_ != nullptr) src_delete(src_);
}

void IQInputAdapter::Reconfigure(const Config& config) {
  Check(config, "IQInputAdapter v1 requires assume_zero_if=true");
  const bool rates = config.input_rate != config_.input_rate || config.output_rate != config_.output_rate;
  const Config old = config_;
  config_ = config;
  if (!rates) return;
  try {
    MakeConverter();
  } catch (...) {
    config_ = old;
    throw;
  }
}

void IQInputAdapter::MakeConverter() {
  if (src_ != nullptr) {
    src_delete(src_);
    src_ = nullptr;
  }
  if (config_.input_rate == config_.output_rate) return;
  int error = 0;
  src_ = src_new(SRC_SINC_FASTEST, 2, &error);
  if (src_ == nullptr) throw std::runtime_error(std::string("IQInputAdapter: src_new failed: ") + src_strerror(error));
}

int IQInputAdapter::ProcessFloat(const std::complex<float>* samples, int count, std::vector<double>& out) {
  if (samples == nullptr || count <= 0) {
    out.clear();
    return 0;
  }
  const auto n = static_cast<std::size_t>(count);
  work_.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    float re = samples[i].real(), im = samples[i].imag();
    // A NaN or infinity from a driver would poison the converter's filter state and every
    // later estimate of the front layer.
    if (!std::isfinite(re)) re = 0.0f;
    if (!std::isfinite(im)) im = 0.0f;
    float first = config_.swap_iq ? im : re;
    float second = config_.swap_iq ? re : im;
    if (config_.conjugate) second = -second;
    work_[2 * i] = first;
    work_[2 * i + 1] = second;
  }
  const float* src = work_.data();
  std::size_t produced = n;
  if (src_ != nullptr) {
    const double ratio = static_cast<double>(config_.output_rate) / config_.input_rate;
    converted_.resize(2 * (static_cast<std::size_t>(static_cast<double>(n) * ratio) + 16));
    SRC_DATA d{};
    d.data_in = work_.data();
    d.input_frames = static_cast<long>(n);
    d.data_out = converted_.data();
    d.output_frames = static_cast<long>(converted_.size() / 2);
    d.src_ratio = ratio;
    d.end_of_input = 0;
    if (src_process(src_, &d) != 0) {
      out.clear();
      return 0;
    }
    src = converted_.data();
    produced = static_cast<std::size_t>(d.output_frames_gen);
  }
  out.resize(2 * produced);
  for (std::size_t k = 0; k < 2 * produced; ++k) out[k] = static_cast<double>(src[k]) * 32768.0;
  return static_cast<int>(produced);
}

}  // namespace mivo::pipeline
