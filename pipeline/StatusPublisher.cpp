#include "pipeline/StatusPublisher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/Log.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"
#include "pipeline/ServiceInfo.h"

namespace mivo::pipeline {

StatusPublisher::StatusPublisher(ReceptionState& state, ReceptionProcessState& process, mivo::Clock& clock)
    : state_(state), process_(process), clock_(clock) {}

std::int64_t StatusPublisher::NowMs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count() / 1000000;
}

void StatusPublisher::StartRun() {
  frames_ = fac_ok_ = fac_fail_ = 0;
  published_frames_ = published_fac_ok_ = published_fac_fail_ = 0;
  health_window_.clear();
  health_last_ms_ = -1;
  layer1_drops_total_ = 0;
  layer1_drops_last_ = 0;
  state_.losses.layer1DroppedSamples.store(0);
  fac_count_base_ = fac_good_base_ = 0;
  signal_start_ms_ = -1;
  constellation_ms_ = -1;
  run_start_ms_ = diag_last_ms_ = NowMs();
  diag_prev_snr_ = 0.0;
  diag_prev_tracking_ = true;
  diag_prev_frames_ = diag_prev_fac_ok_ = diag_prev_fac_fail_ = 0;
  tracking_lost_count_ = tracking_recovered_count_ = 0;
  has_tracked_ = false;
  fac_fail_run_ = 0;
  fac_lost_ = false;
}

void StatusPublisher::OnRetune(drm::DRMParameters* params) {
  published_fac_ok_ = published_fac_fail_ = 0;
  if (params != nullptr) {
    frames_ = fac_ok_ = fac_fail_ = 0;
    const drm::DecodeStatus fac = params->Channel().facStatus;
    fac_count_base_ = fac.count;
    fac_good_base_ = fac.goodCount;
  }
  audio_decodable_.store(false);
  fac_fail_run_ = 0;
  fac_lost_ = false;
}

void StatusPublisher::OnTrackingStep(bool was, bool now, bool reporting, drm::DRMParameters* params) {
  if (was && !now) {
    ++tracking_lost_count_;
    state_.counts.trackingLostCount.store(static_cast<std::int64_t>(tracking_lost_count_));
    if (reporting) {
      const drm::FrontLayerSnapshot front = params != nullptr ? params->FrontLayer() : drm::FrontLayerSnapshot{};
      const double mer = params != nullptr ? front.mer : -1.0, snr = params != nullptr ? front.snr : -1.0;
      Logf("RW-DIAG", "Tracking LOST, MER=%.1f SNR=%.1f frames=%llu", mer, snr,
           static_cast<unsigned long long>(published_frames_));
      ResetCounters();
    } else {
      audio_decodable_.store(false);
      for (int i = 0; i <= 2; ++i) state_.statusWords[static_cast<std::size_t>(i)].store(0);
    }
  } else if (!was && now) {
    if (has_tracked_) {
      ++tracking_recovered_count_;
      state_.counts.trackingRecoveredCount.store(static_cast<std::int64_t>(tracking_recovered_count_));
    }
    has_tracked_ = true;
    if (reporting) Logf("RW-DIAG", "Tracking RECOVERED, MER=%.1f", params != nullptr ? params->FrontLayer().mer : -1.0);
  }
}

void StatusPublisher::PublishPass(drm::Layer1IQToMDI* layer1, bool drmMode) {
  state_.progress.store(static_cast<std::int64_t>(published_frames_));
  state_.counts.facGoodCount.store(static_cast<std::int64_t>(published_fac_ok_));
  UpdateHealth(layer1, drmMode);
  state_.counts.facFailedCount.store(static_cast<std::int64_t>(published_fac_fail_));
}

void StatusPublisher::UpdateHealth(drm::Layer1IQToMDI* layer1, bool drmMode) {
  const std::int64_t now = NowMs();
  if (health_last_ms_ >= 0 && now - health_last_ms_ < 1000) return;
  health_last_ms_ = now;
  if (layer1 != nullptr) {
    const std::int32_t v = layer1->GetDroppedSampleCount();
    if (v < layer1_drops_last_)
      layer1_drops_total_ += static_cast<std::uint64_t>(v);
    else
      layer1_drops_total_ += static_cast<std::uint64_t>(v - layer1_drops_last_);
    layer1_drops_last_ = v;
    state_.losses.layer1DroppedSamples.store(layer1_drops_total_);
  }
  if (!health_window_.empty() && health_window_.back() > layer1_drops_total_) health_window_.clear();
  health_window_.push_back(layer1_drops_total_);
  while (health_window_.size() > 11) health_window_.pop_front();
  state_.deliveryRatePercent.store(0.0);
  int flags = 0;
  if (drmMode && (!audio_decodable_.load() || !state_.signalPresent5s.load())) flags |= 16;
  if (health_window_.size() >= 2 && health_window_.back() > health_window_.front()) flags |= 4;
  state_.healthFlags.store(flags);
}

bool StatusPublisher::DiagDue(bool drmMode) const { return drmMode && NowMs() - diag_last_ms_ >= 10000; }

void StatusPublisher::DiagLine(drm::Layer1IQToMDI* layer1, drm::DRMParameters* params, std::string_view workerPart) {
  const std::int64_t now = NowMs();
  const bool tracking = layer1 != nullptr && layer1->IsTracking();
  const double snr = state_.snrDb.load();
  // After a retune the published counts restart below the remembered ones: report from 0.
  auto diff = [](std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; };
  char line[512];
  int n = std::snprintf(line, sizeof line, "frames=%llu fac_ok=%llu fac_fail=%llu tracking=%s snr=%.1f mer=%.1f",
                        static_cast<unsigned long long>(diff(published_frames_, diag_prev_frames_)),
                        static_cast<unsigned long long>(diff(published_fac_ok_, diag_prev_fac_ok_)),
                        static_cast<unsigned long long>(diff(published_fac_fail_, diag_prev_fac_fail_)),
                        tracking ? "Y" : "N", snr, state_.merDb.load());
  if (params != nullptr && n > 0 && n < static_cast<int>(sizeof line)) {
    const drm::FrontLayerSnapshot front = params->FrontLayer();
    const drm::ChannelSnapshot channel = params->Channel();
    const int rate = channel.sampleRate;
    const double acq = front.freqOffsetAcq * rate, trk = front.freqOffsetTrk * rate;
    const bool modeE = channel.robustnessMode == drm::RobustnessMode::E;
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n),
                       " resOff=%.3f LOres=%.1fHz freqAcq=%.1fHz freqTrk=%.1fHz timTrk=%d",
                       front.sampleRateOffset, modeE ? acq : acq - 6000.0, acq, trk,
                       front.timingTracking);
  }
  if (n > 0 && n < static_cast<int>(sizeof line))
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%.*s", static_cast<int>(workerPart.size()),
                       workerPart.data());
  if (n > 0) LogLine("DIAG", std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
  const bool lost = diag_prev_tracking_ && !tracking;
  const bool drop = diag_prev_snr_ - snr >= 5.0;
  if (lost || drop) {
    char drops[64] = "";
    if (drop) std::snprintf(drops, sizeof drops, "SNR drop %.1f -> %.1f ", diag_prev_snr_, snr);
    Logf("EVENT", "%s%s@t=%llds", lost ? "tracking LOST " : "", drops,
         static_cast<long long>((now - run_start_ms_) / 1000));
  }
  diag_prev_snr_ = snr;
  diag_prev_tracking_ = tracking;
  diag_prev_frames_ = published_frames_;
  diag_prev_fac_ok_ = published_fac_ok_;
  diag_prev_fac_fail_ = published_fac_fail_;
  diag_last_ms_ = now;
}

void StatusPublisher::UpdateFrameCounters(drm::DRMParameters* params, bool tracking, std::int32_t syncState) {
  if (params == nullptr) return;
  const drm::ChannelSnapshot channel = params->Channel();
  const bool present = channel.AnyService();
  const std::int32_t count = channel.facStatus.count, good = channel.facStatus.goodCount;
  const bool modeE = channel.robustnessMode == drm::RobustnessMode::E;
  if (count < fac_count_base_ || good < fac_good_base_) fac_count_base_ = fac_good_base_ = 0;
  const std::int32_t delta = count - fac_count_base_;
  const std::int32_t ok = std::min(delta, good - fac_good_base_);
  fac_count_base_ = count;
  fac_good_base_ = good;
  if (tracking && delta > 0) {
    frames_ += static_cast<std::uint64_t>(delta);
    fac_ok_ += static_cast<std::uint64_t>(std::max(ok, 0));
    fac_fail_ += static_cast<std::uint64_t>(delta - std::max(ok, 0));
  }
  if (delta > 0) {
    fac_fail_run_ = ok > 0 ? 0 : std::min(fac_fail_run_ + delta, kFacLossBlocksModeE);
    fac_lost_ = fac_fail_run_ >= (modeE ? kFacLossBlocksModeE : kFacLossBlocks);
  }
  audio_decodable_.store(tracking && present && syncState < 4);
  published_frames_ = frames_;
  published_fac_ok_ = fac_ok_;
  published_fac_fail_ = fac_fail_;
  state_.counts.frameCount.store(static_cast<std::int64_t>(frames_));
}

void StatusPublisher::UpdateSignalPresence(bool present) {
  if (present) {
    const std::int64_t now = NowMs();
    if (signal_start_ms_ < 0) signal_start_ms_ = now;
    state_.signalPresent5s.store(now - signal_start_ms_ >= 5000);
    state_.signalPresent60s.store(now - signal_start_ms_ >= 60000);
  } else {
    signal_start_ms_ = -1;
    state_.signalPresent5s.store(false);
    state_.signalPresent60s.store(false);
  }
}

void StatusPublisher::PublishStatus(drm::DRMParameters& p) {
  const bool l = audio_decodable_.load();
  // Two copies, each of one owner's latest update; the checks below read only these.
  const drm::FrontLayerSnapshot front = p.FrontLayer();
  const drm::ChannelSnapshot channel = p.Channel();
  const drm::rx::RobustnessMode mode = channel.robustnessMode;
  const std::int32_t occupancy = channel.spectrumOccupancy;
  const double acq = front.freqOffsetAcq, trk = front.freqOffsetTrk, residual = front.sampleRateOffset;
  const double facMer = front.weightedMerFac, mscMer = front.weightedMerMsc, third = front.mer;
  const double level = front.signalLevelDbuv, doppler = front.dopplerEstimateHz, second = front.dopplerSpreadHz;
  const bool levelFromTuner = front.signalLevelValid;
  const bool known = channel.facStatus.status == drm::DecodeState::kGood && channel.AnyService();
  const int rate = channel.sampleRate;
  const int carriers = channel.cellLayout ? channel.cellLayout->carrierCount : 0;
  const int fftSize = channel.cellLayout ? channel.cellLayout->fftSize : 0;
  const bool sdcGood = channel.sdcStatus.status == drm::DecodeState::kGood;
  const bool timeSync = front.trackingStatus.status == drm::DecodeState::kGood;
  const bool freqSync = front.frameSyncStatus.status == drm::DecodeState::kGood;
  state_.snrDb.store(l ? front.snr : 0.0);
  state_.merDb.store(l ? front.DisplayMer() : 0.0);
  UpdateSignalPresence(l);
  const bool modeE = mode == drm::RobustnessMode::E;
  state_.frequencyOffsetHz.store((acq + trk) * rate - (modeE ? 0.0 : 6000.0));
  state_.residualOffset.store(residual);
  state_.facMerDb.store(l ? facMer : 0.0);
  state_.mscMerDb.store(l ? mscMer : 0.0);
  state_.thirdStatistic.store(l ? third : 0.0);
  if (level > -900.0 && levelFromTuner) {
    state_.level.store(level);
    state_.levelIsDbuv.store(true);
  }
  // Once a second for the whole process: the first call only starts the clock.
  const std::int64_t now = NowMs();
  if (process_.historyLastMs < 0) {
    process_.historyLastMs = now;
  } else if (now - process_.historyLastMs >= 1000) {
    process_.historyLastMs = now;
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() / 100;
    const auto mer = static_cast<float>(front.DisplayMer());
    state_.history.Append({static_cast<float>(front.snr), mer, mer,
                           static_cast<float>(state_.level.load()), state_.statusWords[0].load() ? 1.0f : 0.0f,
                           state_.timeSync.load() ? 1.0f : 0.0f, state_.statusWords[4].load() == 1 ? 1.0f : 0.0f},
                          state_.levelIsDbuv.load(), ticks);
  }
  if (known) {
    state_.statusWords[1].store(1);
    state_.channel.robustnessMode.store(mode);
    state_.channel.spectrumOccupancy.store(occupancy);
    if (fftSize > 0)
      state_.channel.occupiedBandwidthHz.store(
          static_cast<std::int32_t>(static_cast<double>(carriers) * rate / fftSize + 0.5));
    std::vector<ServiceEntry> list(4);
    int audioServices, dataServices;
    bool partA = false;
    {
      drm::ParamsLock lock(p);
      audioServices = p.numAudioServices.load();
      dataServices = p.numDataServices.load();
      const int n = std::min(audioServices + dataServices, 4);
      for (int i = 0; i < 4; ++i)
        if (i < n && p.services[static_cast<std::size_t>(i)].HasService())
          list[static_cast<std::size_t>(i)] = MakeServiceEntry(i, p);
      const int sel = state_.service.ChosenService();
      if (sel >= 0 && sel < 4) {
        const int st = p.services[static_cast<std::size_t>(sel)].audio.streamId;
        if (st >= 0 && st < 4) partA = p.multiplex.lengthA[static_cast<std::size_t>(st)] > 0;
      }
    }
    state_.channel.interleaver.store(channel.shortInterleaving ? 1 : 0);
    state_.channel.mscMode.store(channel.mscMode);
    state_.channel.sdcMode.store(channel.sdc16Qam);
    state_.channel.protectionA.store(channel.multiplex.protectionA);
    state_.channel.protectionB.store(channel.multiplex.protectionB);
    for (auto& e : list)
      if (!e.valid) e.info.label.clear();
    state_.channel.numAudioServices.store(audioServices);
    state_.channel.numDataServices.store(dataServices);
    state_.services.Set(std::move(list));
    state_.statusWords[2].store(sdcGood ? 1 : 2);
    state_.channel.protectedPartA.store(partA);
    state_.dopplerEstimate.store(doppler);
    state_.secondStatistic.store(second);
  } else {
    state_.statusWords[1].store(3);
  }
  state_.statusWords[0].store(timeSync ? 1 : 0);
  state_.timeSync.store(timeSync);
  state_.freqSync.store(freqSync);
  state_.facLock.store(l && !fac_lost_);
}

void StatusPublisher::PublishConstellation(drm::Layer1IQToMDI* layer1, bool amMode) {
  if (amMode || layer1 == nullptr || frames_ == process_.constellationFrames ||
      !state_.DisplayWanted(kDisplayConstellation))
    return;
  // At most as often as a display redraws, however fast the input is worked off.
  const std::int64_t now = NowMs();
  if (constellation_ms_ >= 0 && now >= constellation_ms_ && now - constellation_ms_ < kConstellationEveryMs) return;
  constellation_ms_ = now;
  process_.constellationFrames = frames_;
  std::vector<std::array<float, 2>> points;
  if (layer1->GetConstellation(points, 200) > 0 && !points.empty()) {
    ConstellationSnapshot c;
    for (const auto& pt : points) {
      c.i.push_back(pt[0]);
      c.q.push_back(pt[1]);
    }
    state_.constellation.Set(std::move(c));
  }
  DelayProfileSnapshot d;
  if (layer1->GetDelayProfile(d.delays, d.levels)) state_.delayProfile.Set(std::move(d));
  ChannelResponseSnapshot r;
  if (layer1->GetChannelResponse(r.power, r.phase, r.carriers)) state_.channelResponse.Set(std::move(r));
  CarrierMerSnapshot m;
  if (layer1->GetCarrierMer(m.mer, m.carriers)) state_.carrierMer.Set(std::move(m));
}

void StatusPublisher::ResetCounters() {
  audio_decodable_.store(false);
  fac_fail_run_ = 0;
  fac_lost_ = false;
  for (int i = 0; i <= 4; ++i) state_.statusWords[static_cast<std::size_t>(i)].store(0);
  state_.ClearSyncValues();
  state_.facMerDb.store(0.0);
  state_.mscMerDb.store(0.0);
  state_.thirdStatistic.store(0.0);
}

}  // namespace mivo::pipeline
