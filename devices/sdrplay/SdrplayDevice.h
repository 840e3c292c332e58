#pragma once
// One SDRplay RSP through the vendor's API: 16-bit I/Q at 2304000 Hz in zero-IF mode with the LO
// 576 kHz beside the tuned frequency, rotated to 0 Hz and decimated to 192000 Hz complex float32
// for an IqSink on the API's stream thread. While streaming, a settings thread sends changed
// settings with sdrplay_api_Update, acknowledges overloads and runs the automatic LNA control.
// Operations return false on failure with the reason in GetLastError(); none throws.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "devices/IqSink.h"
#include "devices/sdrplay/SdrplayApi.h"
#include "devices/sdrplay/SdrplayModels.h"

namespace mivo {

struct SdrplayDeviceImpl;

class SdrplayDevice {
 public:
  static constexpr std::uint64_t kMinHz = 10000;
  static constexpr std::uint64_t kMaxHz = 260000000;

  // A closed device on the owner's API binding and clock (Clock::System() in the programs).
  SdrplayDevice(SdrplayApi& api, Clock& clock);
  SdrplayDevice(const SdrplayDevice&) = delete;
  SdrplayDevice& operator=(const SdrplayDevice&) = delete;
  ~SdrplayDevice();

  // Empty serial: the first usable device.
  bool Open(const std::string& serial);
  void Close();
  bool IsOpen() const;
  bool StartStreaming(IqSink sink);
  void StopStreaming();

  static bool IsFrequencyValid(std::uint64_t hz) { return hz >= kMinHz && hz <= kMaxHz; }
  // Wishes: stored before open, written into the parameter block while open and not streaming,
  // sent by the settings thread while streaming.
  bool SetFrequency(std::uint64_t hz);
  void SetAttenuation(std::int32_t db);  // -1 automatic; clamped to -1..100
  void SetPort(std::int32_t port);       // a port the model lacks is used as "a"
  void SetBiasT(bool on);
  void SetNotch(bool on);

  std::int32_t GetModel() const;
  std::string GetSerial() const;
  std::string GetLastError() const;
  // Gain reduction in dB of the applied LNA state; -1 when not open.
  std::int32_t GetLnaState() const;
  // The list in force, sorted and without duplicates; empty before the first open.
  std::vector<std::int32_t> GetLnaSteps() const;
  bool IsNotchActive() const;
  // Set by the API's removal and failure events; cleared by StartStreaming. The owner polls it.
  bool IsLost() const;

  // The wishes as stored (tests, the user interface).
  std::int32_t GetAttenuation() const;

 private:
  std::unique_ptr<SdrplayDeviceImpl> impl_;
};

}  // namespace mivo
