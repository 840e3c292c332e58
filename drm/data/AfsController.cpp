/*
 * Keeps the settings, the tuner pointer and the switching state under one mutex, so that setters,
 * getters and Update may run on different threads. Suspension changes and discontinuation notices
 * only leave marks in that state. Update, with automatic switching off, clears the evaluation
 * state and the discontinuation mark but leaves the suspension flag as it was.
 */
#include "drm/data/AfsController.h"

namespace drm {

void AfsController::SetSettings(const AfsSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = settings;
  // Also catches a NaN recovered value, which compares false.
  if (!(settings_.recoveredSnrDb > settings_.degradedSnrDb)) settings_.recoveredSnrDb = settings_.degradedSnrDb + 2.0;
}

AfsSettings AfsController::GetSettings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void AfsController::SetTuner(AfsTunerInterface* tuner) {
  std::lock_guard<std::mutex> lock(mutex_);
  tuner_ = tuner;
}

void AfsController::SetSuspended(bool suspended) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint8_t flag = suspended ? 1 : 0;
  // Repeating the current state must not touch the evaluation; only a real change restarts it from
  // 0.
  if (flag == suspended_) return;
  suspended_ = flag;
  evaluationState_ = 0;
}

void AfsController::NotifyTransmissionDiscontinued() {
  std::lock_guard<std::mutex> lock(mutex_);
  transmissionStop_ = 1;
}

void AfsController::Update(const AfSnapshot&, const AfsReceptionQuality&, std::int32_t, std::int64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without automatic switching nothing is evaluated and nothing is remembered.
  if (settings_.autoSwitch == 0) {
    evaluationState_ = 0;
    transmissionStop_ = 0;
  }
}

std::uint32_t AfsController::TakeSwitchedService() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading and clearing under one lock hands an id to one caller, even when two ask at once.
  const std::uint32_t id = switchedService_;
  switchedService_ = 0;
  return id;
}

bool AfsController::Suspended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspended_ != 0;
}

std::int32_t AfsController::EvaluationState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return evaluationState_;
}

bool AfsController::TransmissionStopMarked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transmissionStop_ != 0;
}

}  // namespace drm
