#pragma once
// The SDRplay driver's implementation object, shared by the device operations, the API's
// callbacks and the settings thread. Internal to devices/sdrplay (and its tests).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/Clock.h"
#include "devices/IqSink.h"
#include "devices/sdrplay/SdrplayApi.h"
#include "devices/sdrplay/SdrplayAutoLna.h"
#include "devices/sdrplay/SdrplayModels.h"
#include "devices/sdrplay/SdrplaySamplePath.h"

namespace mivo {

inline constexpr std::uint64_t kSdrplayLoOffsetHz = 576000;

struct SdrplayWishes {
  std::uint64_t frequency = 98000000;
  std::int32_t attenuation = -1;  // -1 automatic, else 0..100 dB
  std::int32_t port = kSdrplayPortA;
  bool biasT = false;
  bool notch = false;
};

struct SdrplayWantedParams {
  std::uint64_t lo = 0;
  std::int32_t side = 1;
  bool amPort = false;
  std::int32_t acceptedPort = 0;
  std::int32_t effectivePort = 0;
  SdrplayGainList list;
  std::int32_t autoTarget = 0;
  std::int32_t lnaState = 0;
  std::int32_t tuner = sdrplay_api_Tuner_A;
  bool biasT = false, notch = false;
};

// What was last written to the API: the parameters and the wishes they served. Until the first
// write nothing is in force (no list, no automatic target, attenuation -2). The LNA state in force
// is SdrplayDeviceImpl::lnaState (the automatic gain moves it), not params.lnaState.
struct SdrplayApplied {
  SdrplayWishes wishes = [] {
    SdrplayWishes w;
    w.frequency = 0;
    w.attenuation = -2;
    return w;
  }();
  SdrplayWantedParams params = [] {
    SdrplayWantedParams p;
    p.autoTarget = -1;
    return p;
  }();
};

bool SdrplayIsPortValid(std::int32_t model, std::int32_t port);
// Gain reduction aimed at when the attenuation is automatic, by tuned frequency.
std::int32_t SdrplayAutoTarget(std::uint64_t hz);
// Where the LO goes, which input, tuner, list and LNA state serve the wishes. Pure.
SdrplayWantedParams ComputeSdrplayWantedParams(const SdrplayWishes& w, std::int32_t model, std::int32_t activeTuner,
                                               bool tunerPinned, const SdrplayApplied& applied,
                                               std::int32_t appliedLnaState);

struct SdrplayDeviceImpl {
  SdrplayDeviceImpl(SdrplayApi& api, Clock& clock) : api(api), clock(clock) {}

  // Device mutex held by the caller for all of these.
  sdrplay_api_RxChannelParamsT* ActiveChannel() const;
  SdrplayWantedParams ComputeWanted() const;
  void WriteChannelParams(sdrplay_api_RxChannelParamsT* ch, const SdrplayWantedParams& p);
  void WritePorts(sdrplay_api_RxChannelParamsT* ch, const SdrplayWantedParams& p);
  void WriteBiasTAndNotch(sdrplay_api_RxChannelParamsT* ch, const SdrplayWantedParams& p);
  void ApplyInitialParams();
  void ApplyPendingSettings();
  void RecordApplied(const SdrplayWantedParams& p);
  bool Update(int reason, int ext1, const char* label);
  void UpdateBiasT();
  void UpdateNotch();
  void SetLnaState(std::int32_t index);
  void SwapTuner(const SdrplayWantedParams& p);
  void ResetAutoLna();
  void SettingsThread();

  // Stream and event thread.
  void ProcessSamples(const short* xi, const short* xq, unsigned n, bool reset);
  void OnEvent(int eventId, const sdrplay_api_EventParamsT* params);

  void SetLastError(std::string text);

  SdrplayApi& api;
  Clock& clock;

  sdrplay_api_DeviceT record{};
  std::atomic<bool> open{false};
  sdrplay_api_DeviceParamsT* params = nullptr;
  std::atomic<std::int32_t> model{0};
  std::string serial;  // written by open, read under the device mutex

  mutable std::mutex mutex;  // the device mutex
  SdrplayWishes wishes;
  bool tunerPinned = false;
  SdrplayApplied applied;
  std::atomic<std::int32_t> lnaState{0};
  std::atomic<std::int32_t> lnaGrDb{0};

  IqSink sink;
  std::atomic<bool> streaming{false}, lost{false};
  std::atomic<std::int32_t> side{1};
  SdrplaySamplePath path;

  std::thread settingsThread;
  std::condition_variable settingsCv;
  bool stop = false;

  std::atomic<bool> ackPending{false}, overloadEvent{false}, overloaded{false};
  std::atomic<std::int32_t> ifGrDb{-1};
  SdrplayAutoLna autoLna;

  mutable std::mutex errorMutex;
  std::string lastError;
};

}  // namespace mivo
