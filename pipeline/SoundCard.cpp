#include "pipeline/SoundCard.h"

#include <utility>

namespace mivo::pipeline {

SoundCard::SoundCard(std::shared_ptr<AudioStreamHost> host) : host_(std::move(host)) {}

bool SoundCard::OnPortAudio() const { return host_ != nullptr && host_ == PortAudioHost(); }

void SoundCard::HoldEarlySetUp(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  early_held_until_ = std::chrono::steady_clock::now() + limit;
}

void SoundCard::ReleaseEarlySetUp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    early_held_until_ = {};
  }
  early_.notify_all();
}

void SoundCard::WaitForEarlySetUp(const std::atomic<bool>& stop) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The hold is read again on every wake: a release clears it, a later hold moves it.
  while (!stop.load() && std::chrono::steady_clock::now() < early_held_until_)
    early_.wait_until(lock, early_held_until_);
}

void SoundCard::WakeEarlySetUp() const {
  // Taken so that a waiter between its test of `stop` and its wait does not miss the call.
  { std::lock_guard<std::mutex> lock(mutex_); }
  early_.notify_all();
}

std::string SoundCard::PreferredDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return preferred_;
}

void SoundCard::SetPreferredDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  preferred_ = name;
}

}  // namespace mivo::pipeline
