/*
 * Loads the vendor's library at run time, opens and version-checks its API, and turns its device
 * records into a status, a text and a list. EnumerateDevices drives this through Load and
 * FindLibrary; when a step before the version check passes fails, the library is unloaded unless a
 * device is open, so the next listing starts again from the search. QueryDevices lists on the
 * caller's thread, while ListDevices returns the cache and leaves the work to EnumerationThread.
 * apiMutex_ guards the vendor side and enumMutex_ the cache and thread flags; no function here
 * holds both at once.
 */
#include "devices/sdrplay/SdrplayApi.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/sdrplay/SdrplayModels.h"

namespace mivo {

namespace {

// stat follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link does not.
bool IsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The version test is on the hundredfold value rounded to the nearest integer, so 3.15 read as
// 3.1499999 still passes; anything not finite or not positive is unreadable.
bool VersionAccepted(float v) {
  // 3.14 gives 314, which is not above 314, and fails; 3.15 gives 315 and passes. The finite test
  // comes first so NaN and infinity never reach the rounding.
  return std::isfinite(v) && v > 0 && std::nearbyint(static_cast<double>(v) * 100.0) > 314.0;
}

std::string FormatVersion(float v) {
  char b[400];
  std::snprintf(b, sizeof b, "%f", static_cast<double>(v));
  return b;
}

}  // namespace

SdrplaySearch SdrplaySearch::FromEnvironment() {
  SdrplaySearch s;
  // A variable that is set but empty still counts as set.
  if (const char* v = std::getenv("HXR_SDRPLAY_LIB")) {
    s.envSet = true;
    s.envValue = v;
  }
  s.folders = {"/usr/local/lib/"};
#ifdef MIVO_MULTIARCH
  // MIVO_MULTIARCH must be a string literal, as it is joined to its neighbours at compile time:
  // "x86_64-linux-gnu" would give "/usr/lib/x86_64-linux-gnu/". The closing slash matters because
  // FindLibrary appends the file name directly.
  s.folders.push_back("/usr/lib/" MIVO_MULTIARCH "/");
#endif
  s.programFolder = DynamicLibrary::ProgramFolder();
  s.names = {"libsdrplay_api.so.3", "libsdrplay_api.so"};
  s.systemNames = {"libsdrplay_api.so.3"};
  s.oldName = "libmirsdrapi-rsp.so";
  return s;
}

SdrplayApi::SdrplayApi(SdrplaySearch search) : search_(std::move(search)) {}

SdrplayApi::~SdrplayApi() {
  // This joins the enumeration thread, which uses the members about to be destroyed.
  Shutdown();
  // A device may still be open (the vendor's stream thread in its code): the code must stay mapped.
  if (library_.IsOpen() && openDevices_ > 0) library_.Leak();
}

// Works without a loaded library too: the function pointer is then null and the number stands
// alone. The text is cut at 256 characters in case it has no terminator.
std::string SdrplayApi::ErrorText(int code) const {
  std::string s = std::to_string(code);
  if (fn_.GetErrorString != nullptr) {
    if (const char* t = fn_.GetErrorString(static_cast<sdrplay_api_ErrT>(code))) {
      s += " ";
      s += std::string(t, ::strnlen(t, 256));
    }
  }
  return s;
}

// Tries candidates in order of priority and stops at the first that loads. `status` is written
// only on failure, while `tried` grows either way.
bool SdrplayApi::FindLibrary(std::string& tried, SdrplayListStatus& status) {
  std::vector<std::string> candidates;
  if (search_.envSet) candidates.push_back(DynamicLibrary::AbsolutePath(search_.envValue));
  for (const auto& folder : search_.folders)
    for (const auto& name : search_.names) candidates.push_back(folder + name);
  if (!search_.programFolder.empty())
    for (const auto& name : search_.names) candidates.push_back(search_.programFolder + name);
  for (const auto& name : search_.systemNames) candidates.push_back(name);
  // Later duplicates dropped (paths on Linux compare with case).
  std::vector<std::string> unique;
  // The first occurrence stays, so priority is kept: a program folder of "/usr/local/lib/" repeats
  // two paths, and each is tried once.
  for (auto& c : candidates)
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);

  bool anyExisted = false;
  for (const auto& c : unique) {
    tried += c + "; ";
    const bool bare = c.find('/') == std::string::npos;
    // A path can be checked before opening, but a bare name is resolved by the system's search, so
    // for it only the result of Open tells that nothing was found.
    if (!bare && !DynamicLibrary::Exists(c)) continue;
    if (library_.Open(c)) return true;
    if (bare && library_.Why() == LibraryStatus::kNotFound) continue;
    // A file that exists but does not load does not end the search; it only decides the status if
    // no later candidate loads.
    anyExisted = true;
    tried += "(load error: " + library_.Error();
    const LibraryStatus why = library_.Why();
    if (why == LibraryStatus::kWrongArchitecture || why == LibraryStatus::kMissingDependency)
      tried += std::string(", ") + LibraryStatusText(why);
    tried += ") ";
  }
  if (anyExisted) {
    status = SdrplayListStatus::kLibraryUnusable;
    return false;
  }
  if (!search_.oldName.empty()) {
    for (const auto& folder : search_.folders) {
      if (IsFile(folder + search_.oldName)) {
        status = SdrplayListStatus::kApiTooOld;
        tried += "(found " + search_.oldName + " in " + folder + ": SDRplay API 2.x, needs 3.15 or later) ";
        return false;
      }
    }
  }
  status = SdrplayListStatus::kLibraryNotFound;
  return false;
}

// The pointers are cleared before the code behind them is unmapped. This does not call the
// vendor's Close, so a caller that opened the API must do that first.
void SdrplayApi::UnloadLibrary() {
  if (openDevices_ > 0) return;  // never under an open device
  fn_ = SdrplayFunctions{};
  library_.Close();
}

// An already open library returns at once with `text` and `status` untouched; its functions are
// bound, because an incomplete library is unloaded below.
bool SdrplayApi::Load(std::string& text, SdrplayListStatus& status) {
  if (library_.IsOpen()) return true;
  std::string tried;
  if (!FindLibrary(tried, status)) {
    text = "sdrplay_api not loaded (tried: " + tried + ")";
    return false;
  }
  std::string missing;
  library_.Resolve("sdrplay_api_Open", fn_.Open, missing);
  library_.Resolve("sdrplay_api_Close", fn_.Close, missing);
  library_.Resolve("sdrplay_api_ApiVersion", fn_.ApiVersion, missing);
  library_.Resolve("sdrplay_api_LockDeviceApi", fn_.LockDeviceApi, missing);
  library_.Resolve("sdrplay_api_UnlockDeviceApi", fn_.UnlockDeviceApi, missing);
  library_.Resolve("sdrplay_api_GetDevices", fn_.GetDevices, missing);
  library_.Resolve("sdrplay_api_SelectDevice", fn_.SelectDevice, missing);
  library_.Resolve("sdrplay_api_ReleaseDevice", fn_.ReleaseDevice, missing);
  library_.Resolve("sdrplay_api_GetErrorString", fn_.GetErrorString, missing);
  library_.Resolve("sdrplay_api_GetDeviceParams", fn_.GetDeviceParams, missing);
  library_.Resolve("sdrplay_api_Init", fn_.Init, missing);
  library_.Resolve("sdrplay_api_Uninit", fn_.Uninit, missing);
  library_.Resolve("sdrplay_api_Update", fn_.Update, missing);
  // Collected apart from `missing` so that a library without this function still loads; its
  // pointer may then be null.
  std::string optional;
  library_.Resolve("sdrplay_api_SwapRspDuoActiveTuner", fn_.SwapRspDuoActiveTuner, optional);
  if (!missing.empty()) {
    text = "sdrplay_api is incomplete (missing: " + missing + ")";
    status = SdrplayListStatus::kLibraryUnusable;
    UnloadLibrary();
    return false;
  }
  return true;
}

SdrplayDeviceList SdrplayApi::EnumerateDevices() {
  SdrplayDeviceList list;
  list.status = SdrplayListStatus::kLibraryNotFound;
  if (!Load(list.text, list.status)) return list;
  if (!apiOpen_) {
    const int e = fn_.Open();
    if (e != sdrplay_api_Success) {
      list.status = e == sdrplay_api_InvalidServiceVersion ? SdrplayListStatus::kLibraryUnusable : SdrplayListStatus::kServiceUnreachable;
      // The text must be built before unloading, which clears GetErrorString.
      list.text = "sdrplay_api_Open: " + ErrorText(e);
      UnloadLibrary();
      return list;
    }
    float v = 0;
    const int ve = fn_.ApiVersion(&v);
    if (ve == sdrplay_api_Success && VersionAccepted(v)) {
      apiVersion_ = v;
      apiOpen_ = true;
    } else {
      list.status = SdrplayListStatus::kApiTooOld;
      // A failed version call is reported as 0, so the text then reads "SDRplay API 0.000000 older
      // than 3.15".
      list.apiVersion = ve == sdrplay_api_Success ? v : 0;
      list.text = "SDRplay API " + FormatVersion(list.apiVersion) + " older than 3.15";
      // Open succeeded but apiOpen_ was never set, so Shutdown would not close the API; it has to
      // happen here.
      fn_.Close();
      UnloadLibrary();
      return list;
    }
  }
  list.apiVersion = apiVersion_;
  sdrplay_api_DeviceT devs[kSdrplayMaxDevices];
  std::memset(devs, 0, sizeof devs);
  unsigned int count = 0;
  int e = fn_.LockDeviceApi();
  if (e == sdrplay_api_Success) {
    e = fn_.GetDevices(devs, &count, kSdrplayMaxDevices);
    fn_.UnlockDeviceApi();
  }
  if (e != sdrplay_api_Success) {
    list.status = SdrplayListStatus::kServiceUnreachable;
    list.text = "sdrplay_api_GetDevices: " + ErrorText(e);
    // An open device keeps the API and the library: its callbacks may still run.
    if (openDevices_ <= 0) {
      fn_.Close();
      apiOpen_ = false;
      UnloadLibrary();
    }
    return list;
  }
  list.status = SdrplayListStatus::kValid;
  // The count is the vendor's word: never more records than were handed over.
  for (unsigned i = 0; i < std::min(count, kSdrplayMaxDevices); ++i) {
    const sdrplay_api_DeviceT& d = devs[i];
    SdrplayDeviceEntry entry;
    // A serial may fill all 64 bytes without a terminator, hence the bounded length.
    entry.serial.assign(d.SerNo, ::strnlen(d.SerNo, sizeof d.SerNo));
    entry.hwVer = d.hwVer;
    entry.model = SdrplayModelFromHwVer(d.hwVer);
    // Only hardware version 3, the RSPduo, is tested. Its mode is a bit mask: 5 (single tuner and
    // master) is usable, 8 (slave) is not.
    entry.usable = d.hwVer != 3 || (d.rspDuoMode & sdrplay_api_RspDuoMode_Single_Tuner) != 0;
    list.entries.push_back(std::move(entry));
  }
  return list;
}

// The locks are taken one after the other, so ListDevices is not held up during the vendor calls.
// Unlike the thread, this lists even while a device is open. The caller must not already hold the
// API mutex, which is not recursive.
SdrplayDeviceList SdrplayApi::QueryDevices() {
  SdrplayDeviceList list;
  {
    std::lock_guard<std::mutex> lock(apiMutex_);
    list = EnumerateDevices();
  }
  std::lock_guard<std::mutex> lock(enumMutex_);
  cached_ = list;
  cacheValid_ = true;
  return list;
}

SdrplayDeviceList SdrplayApi::ListDevices() {
  std::lock_guard<std::mutex> lock(enumMutex_);
  if (!threadStarted_ && !shutdown_) {
    thread_ = std::thread(&SdrplayApi::EnumerationThread, this);
    threadStarted_ = true;
  }
  // A flag, not a counter: several calls during one listing or pause lead to one more listing.
  request_ = true;
  enumCv_.notify_all();
  return cacheValid_ ? cached_ : SdrplayDeviceList{};
}

void SdrplayApi::EnumerationThread() {
  std::unique_lock<std::mutex> lock(enumMutex_);
  for (;;) {
    enumCv_.wait(lock, [&] { return request_ || shutdown_; });
    if (shutdown_) return;
    // Cleared before the listing, so a request that arrives while it runs is kept for the next
    // round.
    request_ = false;
    lock.unlock();
    bool ran = false;
    SdrplayDeviceList list;
    {
      std::lock_guard<std::mutex> api(apiMutex_);
      // Never while a device of this process is open: the list it had then stays.
      if (openDevices_ <= 0) {
        list = EnumerateDevices();
        ran = true;
      }
    }
    lock.lock();
    auto pause = std::chrono::milliseconds(1500);
    if (ran) {
      if (list.status != SdrplayListStatus::kValid) pause = std::chrono::milliseconds(4000);
      cached_ = std::move(list);
      cacheValid_ = true;
    }
    // Only shutdown ends this pause. A new request stays set and is served afterwards, which keeps
    // listings at least 1.5 s apart, or 4 s after a failed one.
    if (enumCv_.wait_for(lock, pause, [&] { return shutdown_; })) return;
  }
}

void SdrplayApi::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(enumMutex_);
    shutdown_ = true;
    enumCv_.notify_all();
  }
  // Joined before the API mutex is taken, since the thread may need that mutex to finish its
  // listing. The id test keeps the thread from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard<std::mutex> lock(apiMutex_);
  if (apiOpen_ && openDevices_ == 0) {
    fn_.Close();
    apiOpen_ = false;
    UnloadLibrary();
  }
}

}  // namespace mivo
