#include "pipeline/Layer1Stage.h"

#include <algorithm>
#include <string>

#include "common/Log.h"

namespace mivo::pipeline {

namespace {

constexpr int kLayer1StepsPerLoop = 50;

std::int32_t CorrectionMode(std::int32_t mode) { return mode >= 1 && mode <= 3 ? mode : 0; }

}  // namespace

void Layer1Stage::ConfigureAdapter(const IQInputAdapter::Config& config, bool iqSwap) {
  IQInputAdapter::Config c = config;
  c.swap_iq = c.swap_iq || iqSwap;
  if (!adapter_)
    adapter_ = std::make_unique<IQInputAdapter>(c);
  else
    adapter_->Reconfigure(c);
}

void Layer1Stage::RenewAdapter() {
  if (adapter_) adapter_ = std::make_unique<IQInputAdapter>(adapter_->GetConfig());
}

void Layer1Stage::FollowDeviceRate(std::int32_t rate) {
  if (!adapter_ || adapter_->GetConfig().input_rate == rate) return;
  IQInputAdapter::Config cfg = adapter_->GetConfig();
  cfg.input_rate = cfg.output_rate = rate;
  adapter_->Reconfigure(cfg);
}

std::int32_t Layer1Stage::Rate(std::int32_t deviceRate) const {
  if (adapter_ && adapter_->GetConfig().output_rate >= 1) return adapter_->GetConfig().output_rate;
  return deviceRate;
}

bool Layer1Stage::DeviceRateChanged(std::int32_t deviceRate) const {
  return adapter_ ? adapter_->GetConfig().input_rate != deviceRate : rate_ != deviceRate;
}

bool Layer1Stage::Create(const drm::DrmChainBuilder& builder, const Layer1Make& make) {
  layer_.reset();
  retired_.reset();
  rate_ = make.rate;
  layer_ = builder.MakeFrontLayer(make.rate, make.mdi, make.params, clock_);
  if (make.forcedAndHint && drm::rx::IsKnownMode(make.forcedMode)) layer_->SetForcedMode(make.forcedMode);
  layer_->SetDcCorrectionMode(CorrectionMode(dc_correction_mode_.load()));
  layer_->SetIqImbalanceMode(CorrectionMode(iq_imbalance_mode_.load()));
  if (!make.gapResync) layer_->SetGapResyncEnabled(false);
  if (make.forcedAndHint) layer_->SetOccupancyHint(occupancy_hint_.load());
  settings_changed_.store(false);
  occupancy_changed_.store(false);
  const drm::LayerStatus st = layer_->Initialize();
  if (st == drm::LayerStatus::kOk) return true;
  const std::string why = layer_->LastError();
  Warnf("ReceiverWorker", "Layer1 init failed: %d (%s)", static_cast<int>(st), why.c_str());
  state_.statusText.Set("Layer1 init failed: " + std::to_string(static_cast<int>(st)) + " " + why);
  layer_.reset();
  return false;
}

void Layer1Stage::SetDcCorrectionMode(std::int32_t mode) {
  dc_correction_mode_.store(mode);
  settings_changed_.store(true);
}

void Layer1Stage::SetIqImbalanceMode(std::int32_t mode) {
  iq_imbalance_mode_.store(mode);
  settings_changed_.store(true);
}

void Layer1Stage::SetOccupancyHint(std::int32_t hint) {
  occupancy_hint_.store(hint);
  occupancy_changed_.store(true);
}

void Layer1Stage::ApplySettings() {
  if (!layer_) return;
  if (settings_changed_.exchange(false)) {
    layer_->SetDcCorrectionMode(CorrectionMode(dc_correction_mode_.load()));
    layer_->SetIqImbalanceMode(CorrectionMode(iq_imbalance_mode_.load()));
  }
  if (occupancy_changed_.exchange(false)) layer_->SetOccupancyHint(occupancy_hint_.load());
}

void Layer1Stage::Retune(std::int32_t value) {
  std::int32_t v = value;
  if (v > 5) v = -1;  // no occupancy of that number: a retune without a preset
  if (v >= -1) occupancy_hint_.store(v);
  if (!layer_) return;
  if (v >= -1)
    layer_->RetuneWithOccupancyHint(v);
  else
    layer_->RequestResync();
}

void Layer1Stage::Loop(bool reporting, drm::DRMParameters* params, const std::atomic<bool>& running) {
  bool was = layer_->IsTracking();
  last_step_took_input_ = false;
  for (int step = 0; step < kLayer1StepsPerLoop && layer_->HasPendingInput() && running.load(); ++step) {
    const std::int64_t untaken = layer_->UntakenInput();
    const drm::LayerStatus st = layer_->Process();
    last_step_took_input_ = layer_->UntakenInput() < untaken;
    const bool t = layer_->IsTracking();
    status_.UpdateFrameCounters(params, t, layer_->GetSyncState());
    if (!t) status_.UpdateSignalPresence(false);
    status_.OnTrackingStep(was, t, reporting, params);
    was = t;
    if (reporting) {
      if (params && t && (step == 0 || step % 10 == 0)) status_.PublishStatus(*params);
      if (static_cast<std::int32_t>(st) > 1) break;
    }
  }
}

// The front layer takes the input in pieces that end at whole tenths of a second of input, as the
// file decoder feeds it: however much input a pass drains, the first good FAC block is dated to
// the same block end as there (firstGoodFacSeconds), and no pass hands the layer more than a tenth
// of a second before it works the input off.
bool Layer1Stage::Feed(const std::complex<float>* samples, std::size_t count, std::int32_t deviceRate,
                       drm::DRMParameters* params, const std::atomic<bool>& running) {
  if (!adapter_) {
    Logf("ReceiverWorker", "FeedSamples called without iq_adapter_ configured; dropping %zu samples", count);
    return false;
  }
  const int k = adapter_->ProcessFloat(samples, static_cast<int>(count), input_);
  if (k <= 0) return false;
  const std::size_t values = static_cast<std::size_t>(2 * k);
  const std::int64_t block = std::max<std::int64_t>(Rate(deviceRate) / 10, 1);
  std::size_t done = 0;
  while (done < values && layer_) {
    const std::int64_t toBoundary = block - written_ % block;
    const std::size_t n = std::min<std::size_t>(values - done, static_cast<std::size_t>(2 * toBoundary));
    layer_->WriteIq(input_.data() + done, static_cast<std::int32_t>(n));
    done += n;
    written_ += static_cast<std::int64_t>(n / 2);
    Loop(false, params, running);
    NoteFirstFac(params, block);
  }
  return true;
}

void Layer1Stage::ResetFirstFac(std::int32_t goodFacOrigin) {
  written_ = 0;
  first_fac_seen_ = false;
  fac_good_origin_ = goodFacOrigin;
  state_.counts.firstGoodFacSeconds.store(-1.0);
}

void Layer1Stage::NoteFirstFac(drm::DRMParameters* params, std::int64_t block) {
  if (first_fac_seen_ || !params) return;
  {
    drm::ParamsLock lock(*params);
    if (params->facStatus.goodCount < fac_good_origin_) fac_good_origin_ = 0;  // the parameters were cleared
    if (params->facStatus.goodCount <= fac_good_origin_) return;
  }
  first_fac_seen_ = true;
  // Dated to the end of the tenth of a second the input has reached.
  const std::int64_t end = (written_ + block - 1) / block * block;
  state_.counts.firstGoodFacSeconds.store(static_cast<double>(end) / static_cast<double>(block * 10));
}

}  // namespace mivo::pipeline
