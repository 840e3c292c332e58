#pragma once
// librtlsdr bound at run time. The receiver works without it; the library is searched for when
// the RTL-SDR front end is first probed: the file in "HXR_RTLSDR_LIB", then "librtlsdr.so.0"
// and "librtlsdr.so" in the program's folder, then the system's "librtlsdr.so.0".
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <rtl-sdr.h>

#include "devices/platform/DynamicLibrary.h"

namespace mivo {

// The sixteen functions the driver uses, typed from the library's own header.
struct RtlSdrApi {
  decltype(&rtlsdr_get_device_count) get_device_count = nullptr;
  decltype(&rtlsdr_get_device_name) get_device_name = nullptr;
  decltype(&rtlsdr_get_device_usb_strings) get_device_usb_strings = nullptr;
  decltype(&rtlsdr_open) open = nullptr;
  decltype(&rtlsdr_close) close = nullptr;
  decltype(&rtlsdr_set_center_freq) set_center_freq = nullptr;
  decltype(&rtlsdr_set_freq_correction) set_freq_correction = nullptr;
  decltype(&rtlsdr_get_tuner_type) get_tuner_type = nullptr;
  decltype(&rtlsdr_get_tuner_gains) get_tuner_gains = nullptr;
  decltype(&rtlsdr_set_tuner_gain) set_tuner_gain = nullptr;
  decltype(&rtlsdr_set_tuner_gain_mode) set_tuner_gain_mode = nullptr;
  decltype(&rtlsdr_set_sample_rate) set_sample_rate = nullptr;
  decltype(&rtlsdr_set_agc_mode) set_agc_mode = nullptr;
  decltype(&rtlsdr_reset_buffer) reset_buffer = nullptr;
  decltype(&rtlsdr_read_async) read_async = nullptr;
  decltype(&rtlsdr_cancel_async) cancel_async = nullptr;
};

// Where to look; the programs use FromEnvironment(), tests build their own.
struct RtlSdrSearch {
  bool envSet = false;
  std::string envValue;                    // "HXR_RTLSDR_LIB"
  std::string programFolder;               // with trailing "/", or empty
  std::vector<std::string> programNames;   // tried in the program folder, in order
  std::vector<std::string> systemNames;    // bare sonames for the system's search
  static RtlSdrSearch FromEnvironment();
};

// One binding attempt, made once; thread-safe. The owner (the program's front-end environment, a
// tool's main, a test) makes one and hands it to the devices and listings that use the library.
class RtlSdrBinding {
 public:
  // Loads and binds on the first call; later calls return the stored outcome.
  bool Load(const RtlSdrSearch& search);
  LibraryStatus GetStatus() const;
  std::string GetLoadError() const;
  // The file that was loaded ("" unless loaded).
  std::string GetLoadedFrom() const;
  // The functions; null unless the status is kLoaded.
  const RtlSdrApi* Api() const;

  // Whether the dongle in use tunes HF (an RTL-SDR Blog V4): set from the first dongle by a
  // listing and from the chosen one when the front end starts; the tuning range reads it.
  bool HfCapable() const { return hfCapable_.load(); }
  void SetHfCapable(bool on) { hfCapable_.store(on); }

 private:
  mutable std::mutex mutex_;
  LibraryStatus status_ = LibraryStatus::kNotTried;
  std::string loadError_;
  std::string loadedFrom_;
  DynamicLibrary library_;
  RtlSdrApi api_;
  std::atomic<bool> hfCapable_{false};
};

}  // namespace mivo
