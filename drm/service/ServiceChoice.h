#pragma once
// The listener's service as the receive chain reads it. The chain does not keep the choice: the
// program that runs the chain holds it once, and hands the stages this view of it.
#include <cstdint>

namespace drm {

class ServiceChoice {
 public:
  virtual ~ServiceChoice() = default;
  // The service slot (0..3) the listener chose, as far as the multiplex announced it when chosen:
  // the slot whose status the audio decoders keep and whose parameters a decoder without a service
  // of its own falls back to. Any thread.
  virtual std::int32_t ChosenService() const = 0;
};

// A chain without an owner's choice reads the first service.
inline std::int32_t ChosenService(const ServiceChoice* choice) { return choice != nullptr ? choice->ChosenService() : 0; }

}  // namespace drm
