#pragma once
// The listener's service, held in one place for the whole program: the reception state carries it
// (ReceptionState::service), so it outlives the runs and every run's parts read the same one. The
// page and the programs choose through the owner (AppBackend::SelectService) or the run's worker
// (ReceiverWorker::SelectService, SetPlayingService); the service supervisor follows it, and the
// chain's stages read it through drm::ServiceChoice.
//
// It holds two readings of one choice: the slot heard (any value the listener gave; -1 until a
// choice) and the slot the stages read (the heard one as far as the multiplex announced it when
// chosen, else the one before; the first service at the start of a run's parameters).
//
// Threads: any; every value is an atomic read on its own.
#include <atomic>
#include <cstdint>

#include "drm/service/ServiceChoice.h"

namespace mivo::pipeline {

class ListenerService final : public drm::ServiceChoice {
 public:
  // The slot the listener hears; -1 before any choice.
  std::int32_t Heard() const { return heard_.load(); }
  std::int32_t ChosenService() const override { return chosen_.load(); }

  // The listener's choice: heard at once; read by the stages too when the slot is within the
  // `announced` services. True when what the stages read changed.
  bool Choose(std::int32_t slot, std::int32_t announced) {
    heard_.store(slot);
    return slot >= 0 && slot < announced && chosen_.exchange(slot) != slot;
  }
  // The slot heard alone, as a program that picks the service to play (not the one to follow).
  void Hear(std::int32_t slot) { heard_.store(slot); }
  // New parameters for the run: the stages read the first service until the next choice.
  void ForgetChosen() { chosen_.store(0); }

 private:
  std::atomic<std::int32_t> heard_{-1};
  std::atomic<std::int32_t> chosen_{0};
};

}  // namespace mivo::pipeline
