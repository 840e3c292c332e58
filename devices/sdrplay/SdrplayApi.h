#pragma once
// The SDRplay API 3.x, bound at run time: one object, made by the program's owner (the front-end
// environment, a tool's main, a test) and handed to the devices, finds and loads the vendor's
// library, opens the API and checks its version, serialises the vendor calls that must not run
// concurrently, and keeps a cached list of the RSPs present, refreshed by a background thread
// so that the user-interface thread never waits for the vendor's service.
//
// Linux search, in order: the file in "HXR_SDRPLAY_LIB"; "libsdrplay_api.so.3" then
// "libsdrplay_api.so" in /usr/local/lib and in the multiarch library folder; the same two in the
// program's folder; last "libsdrplay_api.so.3" through the system's own search. The 2.x library
// ("libmirsdrapi-rsp.so") is recognised in the two library folders to say why nothing works.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/platform/DynamicLibrary.h"
#include "devices/sdrplay/SdrplayApiTypes.h"

namespace mivo {

// What a listing came to; the front-end scan turns it into its states.
enum class SdrplayListStatus : std::int32_t {
  kNoResultYet = 0,
  kValid = 1,
  kLibraryNotFound = 2,
  kLibraryUnusable = 3,
  kServiceUnreachable = 4,
  kApiTooOld = 5,
};

constexpr const char* SdrplayListStatusText(SdrplayListStatus s) {
  switch (s) {
    case SdrplayListStatus::kNoResultYet: return "no result yet";
    case SdrplayListStatus::kValid: return "listed";
    case SdrplayListStatus::kLibraryNotFound: return "library not found";
    case SdrplayListStatus::kLibraryUnusable: return "library unusable";
    case SdrplayListStatus::kServiceUnreachable: return "service unreachable";
    case SdrplayListStatus::kApiTooOld: return "API too old";
  }
  return "unknown";
}

struct SdrplayDeviceEntry {
  std::string serial;
  std::int32_t model = 0;
  std::int32_t hwVer = 0;
  bool usable = true;  // false for an RSPduo that offers no single-tuner mode
};

struct SdrplayDeviceList {
  SdrplayListStatus status = SdrplayListStatus::kNoResultYet;
  float apiVersion = 0;
  std::vector<SdrplayDeviceEntry> entries;
  std::string text;
};

// The vendor's functions; null when not resolved.
struct SdrplayFunctions {
  sdrplay_api_Open_t Open = nullptr;
  sdrplay_api_Close_t Close = nullptr;
  sdrplay_api_ApiVersion_t ApiVersion = nullptr;
  sdrplay_api_LockDeviceApi_t LockDeviceApi = nullptr;
  sdrplay_api_UnlockDeviceApi_t UnlockDeviceApi = nullptr;
  sdrplay_api_GetDevices_t GetDevices = nullptr;
  sdrplay_api_SelectDevice_t SelectDevice = nullptr;
  sdrplay_api_ReleaseDevice_t ReleaseDevice = nullptr;
  sdrplay_api_GetErrorString_t GetErrorString = nullptr;
  sdrplay_api_GetDeviceParams_t GetDeviceParams = nullptr;
  sdrplay_api_Init_t Init = nullptr;
  sdrplay_api_Uninit_t Uninit = nullptr;
  sdrplay_api_Update_t Update = nullptr;
  sdrplay_api_SwapRspDuoActiveTuner_t SwapRspDuoActiveTuner = nullptr;  // optional
};

// Where to look; the process uses FromEnvironment(), tests build their own.
struct SdrplaySearch {
  bool envSet = false;
  std::string envValue;              // "HXR_SDRPLAY_LIB"
  std::vector<std::string> folders;  // library folders, each ending in "/"
  std::string programFolder;         // with trailing "/", or empty
  std::vector<std::string> names;    // tried in every folder, in order
  std::vector<std::string> systemNames;  // bare sonames for the system's search
  std::string oldName;               // the 2.x library, looked for in `folders`
  static SdrplaySearch FromEnvironment();
};

// Stored copies of the records GetDevices returns at most.
inline constexpr unsigned kSdrplayMaxDevices = SDRPLAY_MAX_DEVICES;

class SdrplayApi {
 public:
  // The search (SdrplaySearch::FromEnvironment() in the programs) is taken at every load.
  explicit SdrplayApi(SdrplaySearch search);
  SdrplayApi(const SdrplayApi&) = delete;
  SdrplayApi& operator=(const SdrplayApi&) = delete;
  ~SdrplayApi();  // Shutdown()

  // Held around every vendor call of listing, device open, close, Init and Uninit.
  std::mutex& ApiMutex() { return apiMutex_; }
  // Loaded functions; valid while the API mutex is held and the library loaded.
  const SdrplayFunctions& Fn() const { return fn_; }

  // Loads (if needed) and binds; false with `text` and `status` written. API mutex held.
  bool Load(std::string& text, SdrplayListStatus& status);
  // A fresh listing. API mutex held.
  SdrplayDeviceList EnumerateDevices();
  // A fresh listing taken under the API mutex and stored as the cached one. Blocks.
  SdrplayDeviceList QueryDevices();
  // The cached list at once (status 0 before the first listing), and asks for a new one.
  SdrplayDeviceList ListDevices();
  // Stops the enumeration thread and closes the API unless a device is still open.
  void Shutdown();

  // The error code as a signed number, a blank and the vendor's text for it when it has one.
  std::string ErrorText(int code) const;

  // Device open and close book-keeping (API mutex held).
  void DeviceOpened() { ++openDevices_; }
  void DeviceClosed() {
    if (openDevices_ > 0) --openDevices_;
  }
  int OpenDevices() const { return openDevices_; }
  bool IsApiOpen() const { return apiOpen_; }

 private:
  bool FindLibrary(std::string& tried, SdrplayListStatus& status);
  void UnloadLibrary();
  void EnumerationThread();

  SdrplaySearch search_;
  std::mutex apiMutex_;
  SdrplayFunctions fn_;
  DynamicLibrary library_;
  bool apiOpen_ = false;
  float apiVersion_ = 0;
  int openDevices_ = 0;

  std::mutex enumMutex_;
  std::condition_variable enumCv_;
  SdrplayDeviceList cached_;
  bool cacheValid_ = false;
  bool request_ = false, shutdown_ = false, threadStarted_ = false;
  std::thread thread_;
};

}  // namespace mivo
