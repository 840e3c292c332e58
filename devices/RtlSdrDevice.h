#pragma once
// One RTL-SDR dongle: captures at 1920000 Hz tuned 480 kHz above the wanted frequency and hands
// 192000 Hz complex float32 to an IqSink on the library's read thread. Operations return false
// on failure with the reason in GetLastError(); none throws.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/IqSink.h"
#include "devices/RtlSdrLibrary.h"

namespace mivo {

struct RtlSdrDeviceInfo {
  std::uint32_t index = 0;
  std::string name, manufacturer, product, serial;
  bool usbStringsReadable = false;  // rtlsdr_get_device_usb_strings returned 0
  // The RTL-SDR Blog V4 tunes HF directly (from 500 kHz).
  bool IsBlogV4() const;
};

class RtlSdrDevice {
 public:
  static constexpr std::uint32_t kSampleRate = 1920000;
  static constexpr std::uint64_t kTuningOffsetHz = 480000;  // a quarter of the sample rate
  // Listing never trusts the library's count beyond this many dongles.
  static constexpr std::uint32_t kMaxDevices = 64;
  static constexpr int kMaxGainSteps = 256;

  // A closed device on the owner's library binding.
  explicit RtlSdrDevice(RtlSdrBinding& binding);
  RtlSdrDevice(const RtlSdrDevice&) = delete;
  RtlSdrDevice& operator=(const RtlSdrDevice&) = delete;
  ~RtlSdrDevice();

  // Empty when the library cannot be loaded; sets the binding's HF-capable flag from the first
  // dongle.
  static std::vector<RtlSdrDeviceInfo> ListDevices(RtlSdrBinding& binding);

  bool Open(std::uint32_t index);
  void Close();
  bool IsOpen() const;

  // hfCapable: the dongle tunes HF (RtlSdrBinding::HfCapable).
  static bool IsFrequencyValid(std::uint64_t hz, bool hfCapable);
  bool SetFrequency(std::uint64_t hz);
  bool SetGain(std::int32_t tenthsDb);
  bool SetPpmCorrection(std::int32_t ppm);
  std::uint64_t GetFrequency() const { return frequency_.load(); }
  std::int32_t GetGain() const { return gain_.load(); }
  std::int32_t GetPpm() const { return ppm_.load(); }
  std::string GetTunerType() const;
  std::vector<std::int32_t> GetGainSteps() const;

  bool StartStreaming(IqSink sink);
  // Never hangs: after 5 s of cancels a read loop that still runs is abandoned (cut off from the
  // sink, the device handle left open) and the stop returns. Not on the read thread.
  bool StopStreaming();

  // Set on the read thread when the read loop ends while streaming (unplugged, USB error);
  // the reason is in GetLastError(). Cleared by StartStreaming.
  bool IsLost() const;
  std::string GetLastError() const;

 private:
  struct Stream;
  struct Status;  // last error and lost flag, shared with the read thread
  void SetLastError(std::string text);
  static void ReadThread(std::shared_ptr<Stream> s);

  RtlSdrBinding* binding_;
  const RtlSdrApi* api_ = nullptr;
  rtlsdr_dev_t* handle_ = nullptr;
  std::atomic<std::uint64_t> frequency_{98000000};
  std::atomic<std::int32_t> gain_{-1};
  std::atomic<std::int32_t> ppm_{0};
  std::vector<std::int32_t> gainSteps_;
  std::string tunerType_ = "unknown";
  std::shared_ptr<Stream> stream_;
  std::thread readThread_;
  std::shared_ptr<Status> status_;
};

}  // namespace mivo
