#include "devices/AirspyDevice.h"

#include <algorithm>
#include <cmath>

#include "common/Log.h"

namespace mivo {

namespace {
const std::vector<std::uint32_t> kFallbackRates = {768000, 384000, 256000, 192000};
}

AirspyDevice::AirspyDevice() = default;

AirspyDevice::~AirspyDevice() { Close(); }

std::vector<std::uint64_t> AirspyDevice::ListSerials() {
  const int n = airspyhf_list_devices(nullptr, 0);
  if (n <= 0) return {};
  std::vector<std::uint64_t> serials(static_cast<std::size_t>(std::min(n, kMaxDevices)));
  const int got = airspyhf_list_devices(serials.data(), static_cast<int>(serials.size()));
  if (got <= 0) return {};
  serials.resize(std::min(serials.size(), static_cast<std::size_t>(got)));
  return serials;
}

bool AirspyDevice::IsFrequencyValid(std::uint64_t hz) {
  return (hz >= 500 && hz <= 31000000) || (hz >= 60000000 && hz <= 260000000);
}

bool AirspyDevice::Fail(std::string text) {
  LogLine("AirspyDevice", "Error: " + text);
  lastError_ = std::move(text);
  return false;
}

bool AirspyDevice::Open(std::uint64_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ != nullptr) return Fail("Device already open");
  airspyhf_device_t* h = nullptr;
  if (airspyhf_open_sn(&h, serial) != AIRSPYHF_SUCCESS || h == nullptr)
    return Fail("Failed to open Airspy HF+ device with serial " + std::to_string(serial));
  handle_ = h;
  serial_ = serial;
  lost_.store(false);
  sampleRates_.clear();
  std::uint32_t count = 0;
  if (airspyhf_get_samplerates(h, &count, 0) == AIRSPYHF_SUCCESS && count > 0) {
    count = std::min(count, kMaxRates);
    std::vector<std::uint32_t> rates(count);
    if (airspyhf_get_samplerates(h, rates.data(), count) == AIRSPYHF_SUCCESS) sampleRates_ = std::move(rates);
  }
  if (!sampleRates_.empty()) {
    sampleRate_ = sampleRates_.front();
    airspyhf_set_samplerate(h, sampleRate_);
  }
  airspyhf_set_lib_dsp(h, 1);  // the library's IQ correction
  if (airspyhf_set_hf_agc(h, 1) == AIRSPYHF_SUCCESS) {
    agc_ = true;
    airspyhf_set_hf_agc_threshold(h, 0);
  }
  if (airspyhf_set_hf_lna(h, 1) == AIRSPYHF_SUCCESS) lna_ = true;
  state_.store(1);
  return true;
}

void AirspyDevice::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ != nullptr) {
    if (state_.load() == 2) airspyhf_stop(handle_);
    airspyhf_close(handle_);
    handle_ = nullptr;
  }
  state_.store(0);
  sink_ = nullptr;  // the library calls back no more
}

std::vector<std::uint32_t> AirspyDevice::GetSampleRates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sampleRates_.empty() ? kFallbackRates : sampleRates_;
}

bool AirspyDevice::SetSampleRate(std::uint32_t rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ == nullptr) return Fail("Device not open");
  const auto& rates = sampleRates_.empty() ? kFallbackRates : sampleRates_;
  if (std::find(rates.begin(), rates.end(), rate) == rates.end())
    return Fail("Invalid sample rate: " + std::to_string(rate));
  if (airspyhf_set_samplerate(handle_, rate) != AIRSPYHF_SUCCESS) return Fail("Failed to set sample rate");
  sampleRate_ = rate;
  return true;
}

bool AirspyDevice::SetFrequency(std::uint32_t hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ == nullptr) return Fail("Device not open");
  if (airspyhf_set_freq(handle_, hz) != AIRSPYHF_SUCCESS) return Fail("Failed to set frequency");
  frequencyHz_ = hz;
  return true;
}

bool AirspyDevice::SetHwAgc(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ == nullptr) return Fail("Device not open");
  if (airspyhf_set_hf_agc(handle_, on ? 1 : 0) != AIRSPYHF_SUCCESS) return Fail("Failed to set hardware AGC");
  if (on) airspyhf_set_hf_agc_threshold(handle_, 0);
  agc_ = on;
  return true;
}

bool AirspyDevice::SetAttenuation(float db) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ == nullptr) return Fail("Device not open");
  // NaN has no step: converting it would be undefined, and guessing a step would hide the fault.
  if (std::isnan(db)) return Fail("Invalid attenuation: nan");
  // Nine steps of 6 dB, the nearest one (half a step rounds up).
  const auto step = static_cast<std::uint8_t>(std::clamp(db, 0.0f, 48.0f) / 6.0f + 0.5f);
  if (airspyhf_set_hf_att(handle_, step) != AIRSPYHF_SUCCESS) return Fail("Failed to set attenuation");
  attenuationDb_ = static_cast<float>(step) * 6.0f;
  return true;
}

bool AirspyDevice::SetLna(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ == nullptr) return Fail("Device not open");
  if (airspyhf_set_hf_lna(handle_, on ? 1 : 0) != AIRSPYHF_SUCCESS) return Fail("Failed to set LNA");
  lna_ = on;
  return true;
}

bool AirspyDevice::StartStreaming(IqSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ == nullptr) return Fail("Device not open");
  if (state_.load() == 2) return Fail("Already streaming");
  sink_ = std::move(sink);  // before the start: the first block may arrive at once
  lost_.store(false);
  if (airspyhf_start(handle_, &AirspyDevice::OnSamples, this) != AIRSPYHF_SUCCESS) {
    sink_ = nullptr;
    return Fail("Failed to start streaming");
  }
  state_.store(2);
  return true;
}

bool AirspyDevice::StopStreaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ != nullptr && state_.load() == 2) {
    airspyhf_stop(handle_);  // returns once the library's threads call back no more
    state_.store(1);
    sink_ = nullptr;
  }
  return true;
}

bool AirspyDevice::IsLost() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!lost_.load() && handle_ != nullptr && state_.load() == 2 && airspyhf_is_streaming(handle_) == 0) {
    lastError_ = "Airspy HF+ removed or stopped streaming by itself; check its cable or plug it in again";
    LogLine("AirspyDevice", "Error: " + lastError_);
    lost_.store(true);
  }
  return lost_.load();
}

int AirspyDevice::OnSamples(airspyhf_transfer_t* transfer) {
  if (transfer == nullptr) return 0;
  auto* self = static_cast<AirspyDevice*>(transfer->ctx);
  if (self == nullptr || !self->sink_ || transfer->samples == nullptr || transfer->sample_count <= 0) return 0;
  // airspyhf_complex_float_t is two floats, re then im: the layout of std::complex<float>.
  static_assert(sizeof(airspyhf_complex_float_t) == sizeof(std::complex<float>));
  return self->sink_(reinterpret_cast<const std::complex<float>*>(transfer->samples),
                     static_cast<std::size_t>(transfer->sample_count), transfer->dropped_samples);
}

std::uint32_t AirspyDevice::GetSampleRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sampleRate_;
}
std::uint32_t AirspyDevice::GetFrequency() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frequencyHz_;
}
float AirspyDevice::GetAttenuation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attenuationDb_;
}
bool AirspyDevice::GetAgc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return agc_;
}
bool AirspyDevice::GetLna() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lna_;
}
std::string AirspyDevice::GetLastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

}  // namespace mivo
