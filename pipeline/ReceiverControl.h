#pragma once
// What a reception run asks of the object that owns it: the start options it reads, the tuner
// it may retune, and the calls back for service following. The owner implements it; a plain
// ReceiverControl is an owner without a tuner that accepts every default.
#include <cstdint>

#include "drm/data/AfsController.h"
#include "drm/data/AnnouncementSwitcher.h"
#include "drm/data/SdcInfoPublisher.h"
#include "pipeline/ReceptionChoice.h"

namespace mivo::pipeline {

// The maker's tuner, when one is open: the worker sets its output rate on a mode switch.
class TunerHandle {
 public:
  virtual ~TunerHandle() = default;
  virtual std::uint32_t OutputRate() const = 0;
  virtual void SetOutputRate(std::uint32_t hz) = 0;
};

// Options the owner sets from its settings before the start.
struct StartOptions {
  bool sourceIsTuner = false;  // the front end is the maker's tuner
  double frequencyKhz = 0.0;
  bool soundCard = false;      // audio output to the sound card (else discarded)
  int amBandwidth = 1;         // 0..3
  int amNoiseReduction = 2;    // 0..3
  int amAgcMode = 1;
  int amDetectorMode = 1;      // 0..3
  int fmDeemphasisUs = 50;
  int fmStereoMode = 0;        // 0..2
};

// The owner's service-following objects the supervisor drives each cycle; null: none.
struct ServiceFollowingTargets {
  drm::AfSnapshotHolder* holder = nullptr;
  drm::AfsController* afs = nullptr;
  drm::AnnouncementSwitcher* announcements = nullptr;
};

class ReceiverControl {
 public:
  virtual ~ReceiverControl() = default;
  virtual StartOptions Options() const { return {}; }
  // The open tuner, or null.
  virtual TunerHandle* Tuner() { return nullptr; }
  // Refreshes the tuner status (level, position); called from the worker's threads.
  virtual void PollTunerStatus() {}
  virtual bool IsFrequencyValid(double /*khz*/) const { return true; }
  virtual bool SetFrequency(double /*khz*/) { return false; }
  // The frequency tuned, for service following.
  virtual double CurrentFrequencyKhz() const { return Options().frequencyKhz; }
  // The tuner's GPS fix (not valid without one).
  virtual drm::ReceiverPosition Position() const { return {}; }
  virtual ServiceFollowingTargets Following() { return {}; }
  // The transmission ended as its SDC announced (service following may look elsewhere).
  virtual void NotifyTransmissionDiscontinued() {}
};

}  // namespace mivo::pipeline
