/*
 * Finds librtlsdr on the machine, loads it and fills the table of function pointers through which
 * the dongles are driven. RtlSdrSearch carries the candidate places, and RtlSdrBinding::Load tries
 * them in order until one opens, then resolves the functions from it. The outcome is kept as a
 * status with either an error text or the loaded path, and the getters read these under the mutex
 * that Load holds. Until Load has succeeded, Api() gives null.
 */
#include "devices/RtlSdrLibrary.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace mivo {

namespace {

// The loader's text and, for the causes a user can act on, what to do.
std::string Describe(const DynamicLibrary& lib) {
  std::string s = lib.Error();
  switch (lib.Why()) {
    case LibraryStatus::kWrongArchitecture: {
      utsname u {};
      const std::string machine = ::uname(&u) == 0 ? u.machine : "this machine's";
      s += " (wrong architecture: install the " + machine + " build of librtlsdr)";
      break;
    }
    case LibraryStatus::kMissingDependency:
      s += " (a library it depends on is missing, usually libusb-1.0: install libusb-1.0-0)";
      break;
    default:
      break;
  }
  return s;
}

}  // namespace

RtlSdrSearch RtlSdrSearch::FromEnvironment() {
  RtlSdrSearch s;
  if (const char* v = std::getenv("HXR_RTLSDR_LIB")) {
    s.envSet = true;
    s.envValue = v;
  }
  s.programFolder = DynamicLibrary::ProgramFolder();
  s.programNames = {"librtlsdr.so.0", "librtlsdr.so"};
  s.systemNames = {"librtlsdr.so.0"};
  return s;
}

// The lock is held for the whole search, so a second thread calling meanwhile waits and gets the
// same outcome. A failure is final too: a library installed later is not noticed by this binding,
// and a different search passed to a later call is ignored.
bool RtlSdrBinding::Load(const RtlSdrSearch& search) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != LibraryStatus::kNotTried) return status_ == LibraryStatus::kLoaded;

  std::string tried;
  std::string diagnosis;  // why the first existing file that failed did so
  LibraryStatus cause = LibraryStatus::kNotFound;
  auto attempt = [&](const std::string& file, const std::string& label) {
    if (library_.Open(file)) {
      loadedFrom_ = file;
      return true;
    }
    // Bare names have no slash and are skipped here, since the system's search gives no path to
    // check. If no candidate with a path exists, the cause stays kNotFound.
    if (diagnosis.empty() && file.find('/') != std::string::npos && DynamicLibrary::Exists(file)) {
      diagnosis = label + ": " + Describe(library_);
      cause = library_.Why();
    }
    return false;
  };

  bool loaded = false;
  if (search.envSet) {
    tried += search.envValue + "; ";
    loaded = attempt(DynamicLibrary::AbsolutePath(search.envValue), search.envValue);
  }
  std::string namesInFolder;
  for (std::size_t i = 0; !loaded && i < search.programNames.size(); ++i) {
    const std::string& name = search.programNames[i];
    // Names are collected even when the program folder is unknown and nothing is tried there. With
    // the variable unset and nothing found, the error reads "tried: librtlsdr.so.0 / librtlsdr.so
    // (program folder), librtlsdr.so.0 (system library path)".
    namesInFolder += (i ? " / " : "") + name;
    if (!search.programFolder.empty())
      loaded = attempt(search.programFolder + name, name + " in program folder");
  }
  for (std::size_t i = 0; !loaded && i < search.systemNames.size(); ++i) loaded = attempt(search.systemNames[i], "");

  if (!loaded) {
    tried += namesInFolder + " (program folder)";
    for (const auto& n : search.systemNames) tried += ", " + n + " (system library path)";
    if (!diagnosis.empty()) tried += "; " + diagnosis;
    status_ = cause;
    loadError_ = "librtlsdr not loaded (tried: " + tried + ")";
    return false;
  }

  std::string missing;
  library_.Resolve("rtlsdr_get_device_count", api_.get_device_count, missing);
  library_.Resolve("rtlsdr_get_device_name", api_.get_device_name, missing);
  library_.Resolve("rtlsdr_get_device_usb_strings", api_.get_device_usb_strings, missing);
  library_.Resolve("rtlsdr_open", api_.open, missing);
  library_.Resolve("rtlsdr_close", api_.close, missing);
  library_.Resolve("rtlsdr_set_center_freq", api_.set_center_freq, missing);
  library_.Resolve("rtlsdr_set_freq_correction", api_.set_freq_correction, missing);
  library_.Resolve("rtlsdr_get_tuner_type", api_.get_tuner_type, missing);
  library_.Resolve("rtlsdr_get_tuner_gains", api_.get_tuner_gains, missing);
  library_.Resolve("rtlsdr_set_tuner_gain", api_.set_tuner_gain, missing);
  library_.Resolve("rtlsdr_set_tuner_gain_mode", api_.set_tuner_gain_mode, missing);
  library_.Resolve("rtlsdr_set_sample_rate", api_.set_sample_rate, missing);
  library_.Resolve("rtlsdr_set_agc_mode", api_.set_agc_mode, missing);
  library_.Resolve("rtlsdr_reset_buffer", api_.reset_buffer, missing);
  library_.Resolve("rtlsdr_read_async", api_.read_async, missing);
  library_.Resolve("rtlsdr_cancel_async", api_.cancel_async, missing);
  if (!missing.empty()) {
    // Some pointers in api_ may be set by now, but this status keeps Api() null, so no caller gets
    // a partly filled table.
    status_ = LibraryStatus::kBroken;
    loadError_ = "librtlsdr is incomplete (missing: " + missing + ")";
    return false;
  }
  // Read loops may outlive their device (an abandoned stop), so the code stays mapped.
  library_.Leak();
  status_ = LibraryStatus::kLoaded;
  return true;
}

LibraryStatus RtlSdrBinding::GetStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::string RtlSdrBinding::GetLoadError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadError_;
}

std::string RtlSdrBinding::GetLoadedFrom() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The path is stored as soon as the file opens, before its functions are resolved, so an
  // incomplete library leaves one behind that must not be reported.
  return status_ == LibraryStatus::kLoaded ? loadedFrom_ : std::string();
}

const RtlSdrApi* RtlSdrBinding::Api() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pointer leads into this binding, which must outlive its users. They need no lock to call
  // through it, because Load does not write the table again once loaded.
  return status_ == LibraryStatus::kLoaded ? &api_ : nullptr;
}

}  // namespace mivo
