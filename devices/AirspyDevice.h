#pragma once
// The Airspy HF+ receiver through libairspyhf, whose own threads deliver complex float32 blocks;
// each block goes to the IqSink as it stands (no copy). Operations return false on failure with
// the reason in GetLastError(), also logged.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <libairspyhf/airspyhf.h>

#include "devices/IqSink.h"

namespace mivo {

class AirspyDevice {
 public:
  // The library's count is never trusted beyond these.
  static constexpr int kMaxDevices = 64;
  static constexpr std::uint32_t kMaxRates = 64;

  AirspyDevice();
  AirspyDevice(const AirspyDevice&) = delete;
  AirspyDevice& operator=(const AirspyDevice&) = delete;
  ~AirspyDevice();

  static std::vector<std::uint64_t> ListSerials();
  static bool IsFrequencyValid(std::uint64_t hz);

  bool Open(std::uint64_t serial);
  void Close();
  std::vector<std::uint32_t> GetSampleRates() const;
  bool SetSampleRate(std::uint32_t rate);
  bool SetFrequency(std::uint32_t hz);
  bool SetHwAgc(bool on);
  bool SetAttenuation(float db);
  bool SetLna(bool on);
  bool StartStreaming(IqSink sink);
  bool StopStreaming();

  // 0 closed, 1 open, 2 streaming.
  int GetState() const { return state_.load(); }
  std::uint32_t GetSampleRate() const;
  std::uint32_t GetFrequency() const;
  float GetAttenuation() const;
  bool GetAgc() const;
  bool GetLna() const;
  std::string GetLastError() const;

  // Polled by the owner: true once the library stopped streaming by itself (device unplugged,
  // USB failure); the reason is in GetLastError(). Cleared by StartStreaming.
  bool IsLost();

  // The library's per-block callback.
  static int OnSamples(airspyhf_transfer_t* transfer);

 private:
  bool Fail(std::string text);  // stores, logs, returns false; device mutex held

  mutable std::mutex mutex_;
  airspyhf_device_t* handle_ = nullptr;
  std::atomic<int> state_{0};
  std::uint64_t serial_ = 0;
  std::vector<std::uint32_t> sampleRates_;
  std::uint32_t frequencyHz_ = 0;
  std::uint32_t sampleRate_ = 192000;
  float attenuationDb_ = 0;
  bool agc_ = true;
  bool lna_ = false;
  IqSink sink_;  // written only while the library does not call back
  std::atomic<bool> lost_{false};
  std::string lastError_;
};

}  // namespace mivo
