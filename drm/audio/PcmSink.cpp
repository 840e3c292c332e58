/*
 * Keeps one process-wide sink factory, swapped atomically, through which sinks are made by type.
 */
#include "drm/audio/PcmSink.h"

#include <atomic>

namespace drm {

namespace {
std::atomic<PcmSinkFactory> g_factory{nullptr};
}  // namespace

void SetPcmSinkFactory(PcmSinkFactory factory) { g_factory.store(factory); }

std::unique_ptr<PcmSink> CreatePcmSink(int type) {
  const PcmSinkFactory factory = g_factory.load();
  // Null before a factory is set.
  return factory != nullptr ? factory(type) : nullptr;
}

}  // namespace drm
