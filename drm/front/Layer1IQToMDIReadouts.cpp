// The front layer's measurements for the displays and the status: constellation, delay profile,
// carrier MER, channel response and the event counters, read from the running engine.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "drm/front/Layer1IQToMDI.h"
#include "drm/front/Layer1IQToMDIImpl.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/service/DRMParameters.h"

namespace drm {

// Copies measurements out of the running engine for display. The delay profile and per-carrier
// getters fill local buffers, cut them to the count the engine reports and swap them into the
// caller's vectors last, so a false return leaves those untouched; GetConstellation empties its
// vector first. The per-carrier getters also need the layout in DRMParameters, which sizes their
// buffers and turns positions into carrier numbers. GetCounters reads the layer's own bookkeeping
// and needs no engine.
std::int32_t Layer1IQToMDI::GetConstellation(std::vector<std::array<float, 2>>& points, std::int32_t n) {
  points.clear();
  if (!impl_->engine_ || n <= 0) return 0;
  // Two floats per point: n = 100 takes 200 floats, with point k at 2k and 2k + 1.
  std::vector<float> buf(2 * static_cast<std::size_t>(n));
  const std::size_t got = impl_->engine_->constellation(buf.data(), static_cast<std::size_t>(n));
  for (std::size_t k = 0; k < got; ++k) points.push_back({buf[2 * k], buf[2 * k + 1]});
  return static_cast<std::int32_t>(got);
}

bool Layer1IQToMDI::GetDelayProfile(std::vector<double>& delays, std::vector<double>& levels) {
  if (!impl_->engine_) return false;
  constexpr int kMax = 4096;
  std::vector<double> d(kMax), l(kMax);
  const int n = impl_->engine_->delayProfile(d.data(), l.data(), kMax);
  if (n <= 0) return false;
  // The clamp keeps a count above the capacity from padding the result with zeros: 5000 would
  // still give 4096 entries.
  d.resize(static_cast<std::size_t>(std::min(n, kMax)));
  l.resize(d.size());
  delays.swap(d);
  levels.swap(l);
  return true;
}

// Carrier count and lowest carrier of the layout in DRMParameters; false without one.
static bool LayoutCarriers(DRMParameters& params, std::int32_t& count, std::int32_t& kMin) {
  // Held across both reads, so the count and the lowest carrier belong to the same layout.
  ParamsLock lock(params);
  if (!params.channel.cellLayout || params.channel.cellLayout->carrierCount <= 0) return false;
  count = params.channel.cellLayout->carrierCount;
  kMin = params.channel.cellLayout->kMin;
  return true;
}

bool Layer1IQToMDI::GetCarrierMer(std::vector<double>& mer, std::vector<std::int32_t>& carriers) {
  std::int32_t count = 0, kMin = 0;
  if (!impl_->engine_ || !LayoutCarriers(*params_, count, kMin)) return false;
  std::vector<std::int32_t> c(static_cast<std::size_t>(count));
  std::vector<double> v(static_cast<std::size_t>(count));
  const int n = impl_->engine_->carrierMerDb(c.data(), v.data(), count);
  if (n <= 0) return false;
  v.resize(static_cast<std::size_t>(std::min(n, count)));
  c.resize(v.size());
  // The engine's indices count from the lowest carrier: with kMin = -10, index 3 becomes carrier
  // -7.
  for (auto& k : c) k += kMin;
  mer.swap(v);
  carriers.swap(c);
  return true;
}

bool Layer1IQToMDI::GetChannelResponse(std::vector<double>& a, std::vector<double>& b,
                                       std::vector<std::int32_t>& carriers) {
  std::int32_t count = 0, kMin = 0;
  if (!impl_->engine_ || !LayoutCarriers(*params_, count, kMin)) return false;
  std::vector<double> p(static_cast<std::size_t>(count)), q(static_cast<std::size_t>(count));
  const int n = impl_->engine_->channelResponse(p.data(), q.data(), count);
  if (n <= 0) return false;
  p.resize(static_cast<std::size_t>(std::min(n, count)));
  q.resize(p.size());
  std::vector<std::int32_t> c(p.size());
  // This engine call returns no indices, so its values are taken as consecutive carriers from
  // kMin: -10, -9, -8 for three values and kMin = -10.
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = kMin + static_cast<std::int32_t>(k);
  a.swap(p);
  b.swap(q);
  carriers.swap(c);
  return true;
}

Layer1IQToMDI::Counters Layer1IQToMDI::GetCounters() const {
  Counters c;
  {
    // WriteIq may run on another thread; the lock covers just the staging fields.
    std::lock_guard<std::mutex> lock(impl_->staging_.mutex);
    c.fullDrops = impl_->staging_.fullDrops;
    c.partialWrites = impl_->staging_.partialWrites;
    // Counts complex samples, half the number of doubles staged.
    c.staged = static_cast<std::int64_t>(impl_->staging_.samples.size());
  }
  c.feedOverflows = impl_->feedOverflows_;
  c.rebuilds = impl_->rebuilds_;
  c.mlcIterations = impl_->mlcCap_;
  c.occupancyHint = impl_->occupancyHint_;
  c.occupancyPreset = impl_->config_.occupancyPreset;
  c.framesWritten = impl_->assembly_.WrittenFrames();
  c.framesSkipped = impl_->assembly_.SkippedFrames();
  c.framesWithoutOwnFac = impl_->assembly_.WrittenWithoutOwnFac();
  c.levelHooks = impl_->levelHooks_;
  c.correction = impl_->corrector_.StatusText();
  return c;
}

// Refers to the layer's own configuration, not a copy, so it must not outlive the layer.
const rx::Layer1Config& Layer1IQToMDI::EngineConfig() const { return impl_->config_; }

}  // namespace drm
