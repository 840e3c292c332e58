#pragma once
// Automatic alternative-frequency switching: holds its settings and the tuner interface the
// control object gives it, and is driven once per cycle by the service supervisor. Automatic
// switching is off in this receiver (no setting turns it on), and then the controller keeps no
// switching state and never reports a switched service.
#include <cstdint>
#include <mutex>

#include "drm/data/SdcInfoPublisher.h"

namespace drm {

// What the controller may do to the tuner; the control object implements it over the open front
// end and owns the object.
class AfsTunerInterface {
 public:
  virtual ~AfsTunerInterface() = default;
  // The tuned frequency rounded to whole kHz.
  virtual std::int32_t CurrentFrequencyKhz() = 0;
  // Range check for the current front end, then retune; false when refused.
  virtual bool Retune(std::uint32_t kHz) = 0;
  // Background scanning of alternatives while listening: no front end here can.
  virtual bool CanScanInBackground() { return false; }
};

struct AfsSettings {
  std::uint8_t autoSwitch = 0;         // "afs.auto_switch"
  double degradedSnrDb = 8.0;          // "afs.degraded_snr"
  double recoveredSnrDb = 12.0;        // "afs.recovered_snr"; above degradedSnrDb
  std::int32_t badEvaluations = 8;
  std::int32_t verificationAttempts = 20;
  std::int32_t minimumIntervalMs = 15000;
  std::uint8_t allowAltProgramme = 0;  // "afs.allow_alt_programme"
};

// The supervisor's view of reception for one cycle; not read while automatic switching is off.
struct AfsReceptionQuality {
  double snrDb = 0.0;
  std::uint8_t facOk = 0;
  std::uint8_t sdcOk = 0;
  std::uint8_t audioOk = 0;
};

class AfsController {
 public:
  AfsController() = default;
  AfsController(const AfsController&) = delete;
  AfsController& operator=(const AfsController&) = delete;

  // A recovered SNR not above the degraded one would make the controller switch back and forth;
  // it becomes the degraded one plus 2 dB.
  void SetSettings(const AfsSettings& settings);
  AfsSettings GetSettings() const;
  // Not owned; may be null.
  void SetTuner(AfsTunerInterface* tuner);
  // While an announcement switch is in force the controller stands still.
  void SetSuspended(bool suspended);
  void NotifyTransmissionDiscontinued();
  void Update(const AfSnapshot& snapshot, const AfsReceptionQuality& quality, std::int32_t selectedService,
              std::int64_t nowMs);
  // The service id of the last switch, then 0; 0 when none happened.
  std::uint32_t TakeSwitchedService();

  // For the supervisor's status and tests.
  bool Suspended() const;
  std::int32_t EvaluationState() const;
  bool TransmissionStopMarked() const;

 private:
  mutable std::mutex mutex_;
  AfsSettings settings_;
  AfsTunerInterface* tuner_ = nullptr;
  std::uint8_t suspended_ = 0;
  std::int32_t evaluationState_ = 0;
  std::uint8_t transmissionStop_ = 0;
  std::uint32_t switchedService_ = 0;
};

}  // namespace drm
