// The service supervisor of the DRM pipeline: every 250 ms it keeps one audio decoder per audio
// stream in use and gives the output of the run (sound card or WAV file) to the stream of the
// service being heard, keeps one data decoder per data stream, the text messages and their
// history, the quality levels, a watchdog over the worker's progress, publishes what the data
// decoders finished (ReceiverWorkerData.cpp), and follows the SDC's announcement that the
// transmission ends.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/Log.h"
#include "pipeline/ReceiverWorker.h"

namespace mivo::pipeline {

namespace {

constexpr auto kCycle = std::chrono::milliseconds(250);
// Cycles without worker progress (3 s) after which the live measurements read 0.
constexpr std::int32_t kStallCycles = 12;
// A decoder that does not initialise, or a swap target without a decoder yet, is retried every
// cycle but reported on the 1st, 21st, 41st ... attempt.
constexpr std::uint64_t kReportEvery = 20;

// Percentages of good frames or packets as the page shows them: 1 good .. 3 poor.
std::int32_t QualityLevel(std::int32_t percent) {
  if (percent > 80) return 1;
  if (percent > 40) return 2;
  return 3;
}

}  // namespace

// ---- thread --------------------------------------------------------------------------------

void ReceiverWorker::ResetSupervisorRun() {
  for (auto& t : last_text_) t.clear();
  for (auto& h : text_history_) h.clear();
  tx_stop_.Reset();
  tx_stop_frequency_ = -1.0;
  tx_stop_retunes_seen_ = retune_count_.load();
  audio_device_generation_seen_ = output_device_generation_.load();
}

void ReceiverWorker::ServiceSupervisorThread() {
  bool first = true;
  while (supervisor_running_.load()) {
    if (!first) {
      {
        std::unique_lock<std::mutex> lock(supervisor_sleep_mutex_);
        supervisor_sleep_cv_.wait_for(lock, kCycle, [this] { return !supervisor_running_.load(); });
      }
      if (params_) params_->TakeChanged();
      if (!supervisor_running_.load()) break;
    }
    first = false;
    try {
      RunSupervisorCycle();
    } catch (const std::exception& e) {
      Warnf("Supervisor", "cycle failed: %s", e.what());
    }
  }
}

drm::Layer4AudioDecoder* ReceiverWorker::AudioDecoderAt(std::int32_t stream) {
  // Only this thread (or the teardown after joining it) replaces the decoders, so the pointer
  // stays good after the lock; the lock orders the read against the worker pass's.
  std::lock_guard<std::mutex> lock(decoders_mutex_);
  return audio_decoders_[static_cast<std::size_t>(stream & 3)].get();
}

drm::Layer4DataDecoder* ReceiverWorker::DataDecoderAt(std::int32_t stream) {
  std::lock_guard<std::mutex> lock(decoders_mutex_);
  return data_decoders_[static_cast<std::size_t>(stream & 3)].get();
}

bool ReceiverWorker::AudioDecoderRunning(int stream) {
  std::lock_guard<std::mutex> lock(decoders_mutex_);
  const auto& d = audio_decoders_[static_cast<std::size_t>(stream & 3)];
  return d && d->Running();
}

bool ReceiverWorker::DataDecoderExists(int stream) { return DataDecoderAt(stream) != nullptr; }

std::uint64_t ReceiverWorker::AudioDecoderKey(std::int32_t slot, std::int32_t stream) const {
  if (!params_ || slot < 0 || slot > 3 || stream < 0 || stream > 3) return 0;
  drm::ParamsLock lock(*params_);
  const drm::StreamSlot& a = params_->services[static_cast<std::size_t>(slot)].audio;
  std::uint64_t key = (a.textFlag != 0 ? 256u : 0u) | static_cast<std::uint64_t>(a.audioCoding);
  key = (key << 8) | static_cast<std::uint64_t>(a.sbr);
  key = (key << 8) | static_cast<std::uint64_t>(a.sampleRateCode);
  key = (key << 16) | static_cast<std::uint64_t>(params_->lengthA[static_cast<std::size_t>(stream)]);
  key = (key << 16) | static_cast<std::uint64_t>(params_->lengthB[static_cast<std::size_t>(stream)]);
  return key;
}

void ReceiverWorker::RunSupervisorCycle() {
  std::lock_guard<std::recursive_mutex> control(decoder_control_mutex_);
  drm::DRMParameters* p = params_.get();
  SupervisorWatchdog();
  const std::array<std::int32_t, 4> g = SupervisorStreamMap(p);
  // Step 3: the slot to be heard; the warning service while EWF forces one.
  std::int32_t heard = selected_service_.load();
  if (p && ewf_enabled_.load()) {
    const std::int32_t forced = p->ewfForcedShortId.load();
    if (forced >= 0 && forced <= 3) heard = forced;
  }
  const std::int32_t newStream = heard >= 0 && heard <= 3 && g[static_cast<std::size_t>(heard)] >= 0
                                     ? g[static_cast<std::size_t>(heard)]
                                     : -1;
  SupervisorAudioDecoders(p, g, newStream);
  SupervisorSwap(heard, newStream);
  SupervisorDeviceChange();
  const bool changed = service_changed_.exchange(false);
  SupervisorTexts(g, heard, changed);
  if (!supervisor_running_.load()) return;
  SupervisorDataDecoders(p, g);
  SupervisorQuality(p, newStream);
  SupervisorJournaline(p);
  SupervisorSlides(p);
  SupervisorSpi(p);
  SupervisorEmergency(p);
  if (p) SupervisorTxStop(p);
  SupervisorServiceFollowing(p);
  state_.drmAudioState.store(HeardAudioFlows(playing_stream_.load()) ? 1 : 0);
}

bool ReceiverWorker::HeardAudioFlows(std::int32_t stream) {
  const drm::Layer4AudioDecoder* decoder = nullptr;
  bool running = false;
  std::uint64_t played = 0;
  if (stream >= 0 && stream <= 3) {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    const auto& d = audio_decoders_[static_cast<std::size_t>(stream)];
    if (d) {
      decoder = d.get();
      running = d->Running();
      played = d->PlayedFrames();
    }
  }
  const std::int64_t now = NowMs();
  // A fewer count than before is a new decoder at the old one's address.
  if (decoder != heard_flow_.decoder || played < heard_flow_.played) {
    heard_flow_ = {decoder, played, played > 0 ? now : -1};
  } else if (played != heard_flow_.played) {
    heard_flow_.played = played;
    heard_flow_.lastMs = now;
  }
  // Superframes come every 400 ms (DRM30) or less; a decoder that delivered nothing for longer
  // than a few of them plays silence or concealment, not the broadcast.
  constexpr std::int64_t kFlowMs = 2000;
  return running && heard_flow_.lastMs >= 0 && now - heard_flow_.lastMs <= kFlowMs;
}

// Step 1: live values that stop changing with the worker are cleared after 3 s.
void ReceiverWorker::SupervisorWatchdog() {
  SupervisorProcessState& w = process_.supervisor;
  const std::int64_t progress = state_.progress.load();
  if (progress != w.lastProgress) {
    w.lastProgress = progress;
    w.stalls = 0;
    return;
  }
  if (w.stalls < 1000) ++w.stalls;
  if (w.stalls < kStallCycles) return;
  state_.snrDb.store(0.0);
  state_.displayMerDb.store(0.0);
  state_.merDb.store(0.0);
  state_.facMerDb.store(0.0);
  state_.mscMerDb.store(0.0);
  state_.thirdStatistic.store(0.0);
  state_.facLock.store(false);
  state_.signalPresent5s.store(false);
  state_.signalPresent60s.store(false);
}

// Step 2: which stream carries the audio of which slot. A run without any known audio stream
// keeps the previous map.
std::array<std::int32_t, 4> ReceiverWorker::SupervisorStreamMap(drm::DRMParameters* p) {
  std::array<std::int32_t, 4>& last = process_.supervisor.lastAudioStreamMap;
  if (p) {
    std::array<std::int32_t, 4> map{-1, -1, -1, -1};
    bool any = false;
    {
      drm::ParamsLock lock(*p);
      for (std::size_t s = 0; s < 4; ++s) {
        const drm::ServiceSlot& slot = p->services[s];
        const std::int32_t t = slot.audio.streamId;
        if (!slot.HasService() || slot.isDataService != 0 || t < 0 || t > 3) continue;
        const auto ti = static_cast<std::size_t>(t);
        if (static_cast<std::int64_t>(p->lengthA[ti]) + p->lengthB[ti] <= 0) continue;
        map[s] = t;
        any = true;
      }
    }
    if (any) last = map;
    stream_map_fresh_ = any;
  } else {
    stream_map_fresh_ = false;
  }
  std::array<std::int32_t, 4> slotOf{-1, -1, -1, -1};
  for (std::size_t s = 0; s < 4; ++s)
    if (last[s] >= 0 && last[s] <= 3) slotOf[static_cast<std::size_t>(last[s])] = static_cast<std::int32_t>(s);
  for (std::size_t t = 0; t < 4; ++t) stream_to_slot_[t].store(slotOf[t]);
  return last;
}

// Step 4: one running decoder per audio stream in the map; a changed key restarts it.
void ReceiverWorker::SupervisorAudioDecoders(drm::DRMParameters* p, const std::array<std::int32_t, 4>& g,
                                             std::int32_t newStream) {
  for (std::int32_t j = 0; j < 4; ++j) {
    const std::int32_t t = g[static_cast<std::size_t>(j)];
    if (t < 0 || t > 3) continue;
    // Two slots on one stream: one decoder serves both, keyed by the slot that plays from it
    // (the later one), so the two keys cannot restart it in turn every cycle.
    if (stream_to_slot_[static_cast<std::size_t>(t)].load() != j) continue;
    const bool plays = t == newStream;
    const auto ti = static_cast<std::size_t>(t);
    drm::Layer4AudioDecoder* d = AudioDecoderAt(t);
    // Keys are compared only against a map of this cycle: while no audio stream is known (the
    // map is the previous one) the running decoders stay as they are.
    if (d && d->Running() && p && stream_map_fresh_) {
      const std::uint64_t key = AudioDecoderKey(j, t);
      if (key != audio_decoder_keys_[ti].load()) {
        audio_decoder_keys_[ti].store(key);
        Logf("Supervisor", "stream %d: audio parameters changed, restarting its decoder", t);
        StartAudioDecoder(t, plays, j);  // stops the old one first
        if (plays) playing_stream_.store(t);
        d = AudioDecoderAt(t);
      }
    }
    if (d && !d->Running()) {
      // Its thread ended (the stream was aborted by a retune, or Initialize failed): join it,
      // start from a clean stream, initialise again.
      d->JoinThread();
      if (msc_streams_[ti]) msc_streams_[ti]->Reopen();
      if (d->Initialize() == drm::LayerStatus::kOk) {
        d->StartThread();
        process_.supervisor.initFailures[ti] = 0;
      } else if (process_.supervisor.initFailures[ti]++ % kReportEvery == 0) {
        Logf("Supervisor", "stream %d: audio decoder does not initialise (attempt %llu), retrying", t,
                     static_cast<unsigned long long>(process_.supervisor.initFailures[ti]));
      }
      continue;
    }
    if (d || !supervisor_running_.load() || !p) continue;
    std::int32_t named;
    {
      drm::ParamsLock lock(*p);
      named = p->services[static_cast<std::size_t>(j)].audio.streamId;
    }
    if (named < 0 || named > 3) continue;
    StartAudioDecoder(t, plays, j);
    if (plays) playing_stream_.store(t);
    audio_decoder_keys_[ti].store(AudioDecoderKey(j, t));
  }
}

// Step 5: the output moves to the stream of the heard service.
void ReceiverWorker::SupervisorSwap(std::int32_t heardSlot, std::int32_t newStream) {
  const std::int32_t old = playing_stream_.load();
  if (newStream == old) return;
  Logf("AudioSwap", "playing_svc=%d old_stream=%d new_stream=%d", heardSlot, old, newStream);
  drm::Layer4AudioDecoder* oldDec = old >= 0 && old <= 3 ? AudioDecoderAt(old) : nullptr;
  if (newStream < 0 && oldDec && oldDec->Running()) {
    Logf("AudioSwap", "transient glitch \xE2\x80\x94 keep current");
    return;
  }
  if (oldDec) {
    Logf("AudioSwap", "detach PCM tap from old stream %d", old);
    oldDec->SetPCMTap(nullptr, 0, nullptr);
    oldDec->SwapAudioOutput(drm::PcmSink::kNull, "");
  }
  playing_stream_.store(-1);
  drm::Layer4AudioDecoder* dec = newStream >= 0 && newStream <= 3 ? AudioDecoderAt(newStream) : nullptr;
  if (dec) {
    const AudioOutputSpec spec = GetAudioOutputSpec();
    Logf("AudioSwap", "swap new_stream=%d out_type=%d running=%d", newStream, spec.type,
                 dec->Running() ? 1 : 0);
    dec->SwapAudioOutput(spec.type, spec.device);
    ApplyDecoderAudioSettings(newStream);
    const int rate = dec->OutputRate() > 0 ? dec->OutputRate() : 48000;
    dec->SetPCMTap(&OnMonoTap, rate, this);
    Logf("AudioSwap", "PCM tap attached to stream %d, ao=%s", newStream, dec->HasOutput() ? "ok" : "null");
    playing_stream_.store(newStream);
    return;
  }
  if (process_.supervisor.swapAttempts++ % kReportEvery == 0)
    Logf("AudioSwap", "new_stream not ready yet: %d (will retry)", newStream);
}

// Step 6: the listener picked another sound device.
void ReceiverWorker::SupervisorDeviceChange() {
  const std::int32_t generation = output_device_generation_.load();
  if (generation == audio_device_generation_seen_) return;
  audio_device_generation_seen_ = generation;
  const std::int32_t stream = playing_stream_.load();
  drm::Layer4AudioDecoder* d = stream >= 0 && stream <= 3 ? AudioDecoderAt(stream) : nullptr;
  if (!d) return;
  const AudioOutputSpec spec = GetAudioOutputSpec();
  if (spec.type != drm::PcmSink::kSoundCard) return;
  Logf("AudioSwap", "output device changed, reopen stream %d", stream);
  d->SwapAudioOutput(spec.type, spec.device);
  ApplyDecoderAudioSettings(stream);
}

// Steps 8-9: text messages of every slot, and the history of the heard one.
void ReceiverWorker::SupervisorTexts(const std::array<std::int32_t, 4>& g, std::int32_t heardSlot, bool serviceChanged) {
  for (std::int32_t k = 0; k < 4; ++k) {
    const std::int32_t t = g[static_cast<std::size_t>(k)];
    if (t < 0 || t > 3) continue;
    drm::Layer4AudioDecoder* d = AudioDecoderAt(t);
    if (!d || !d->Running()) continue;
    const std::string text = d->GetTextMessage();
    const auto ki = static_cast<std::size_t>(k);
    if (text.empty() || text == last_text_[ki]) continue;
    last_text_[ki] = text;
    std::vector<std::string>& h = text_history_[ki];
    AddTextToHistory(h, text);
    state_.services.Update([&](std::vector<ServiceEntry>& list) {
      if (list.size() > ki) list[ki].textMessage = text;
    });
    if (k == heardSlot) state_.textHistory.Set(h);
  }
  if (serviceChanged && heardSlot >= 0 && heardSlot <= 3)
    state_.textHistory.Set(text_history_[static_cast<std::size_t>(heardSlot)]);
}

// Steps 10-11: one data decoder per stream that carries a data component.
void ReceiverWorker::SupervisorDataDecoders(drm::DRMParameters* p, const std::array<std::int32_t, 4>& g) {
  std::array<bool, 4> wanted{};
  std::array<std::uint64_t, 4> key{};
  if (p) {
    drm::ParamsLock lock(*p);
    for (std::size_t s = 0; s < 4; ++s) {
      const drm::ServiceSlot& slot = p->services[s];
      if (!slot.HasService()) continue;
      const std::uint64_t k = (slot.dataNotScrambled == 0 ? 0x1000u : 0u) + s + 1;
      for (const auto& [id, c] : slot.dataComponents) {
        if (c.streamId < 0 || c.streamId > 3) continue;
        const auto t = static_cast<std::size_t>(c.streamId);
        wanted[t] = true;
        const std::uint64_t a = (k << 16) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(c.packetId) + 1);
        const std::uint64_t b = (a << 20) ^ static_cast<std::uint64_t>(c.userApplicationType);
        const std::uint64_t v = (b << 4) ^ static_cast<std::uint64_t>(c.domain);
        key[t] += v * 0x9E3779B1u;
      }
    }
  }
  // A stream read by an audio decoder gets no data decoder: one reader per stream.
  for (std::int32_t s : g)
    if (s >= 0 && s <= 3) wanted[static_cast<std::size_t>(s)] = false;
  for (std::size_t t = 0; t < 4 && supervisor_running_.load(); ++t) {
    drm::Layer4DataDecoder* d = DataDecoderAt(static_cast<std::int32_t>(t));
    const bool runs = d && d->IsRunning();
    if (!wanted[t]) {
      if (d && !runs) {
        d->JoinThread();
        std::unique_ptr<drm::Layer4DataDecoder> gone;
        {
          std::lock_guard<std::mutex> lock(decoders_mutex_);
          gone = std::move(data_decoders_[t]);
        }
        gone.reset();
        if (msc_streams_[t]) msc_streams_[t]->Reopen();
      }
      continue;
    }
    if (!d) {
      if (msc_streams_[t]) msc_streams_[t]->Reopen();
      auto made = chain_.MakeDataDecoder(msc_streams_[t].get(), p, static_cast<std::int32_t>(t));
      std::lock_guard<std::mutex> lock(decoders_mutex_);
      data_decoders_[t] = std::move(made);
      d = data_decoders_[t].get();
    }
    if (runs) {
      if (key[t] != data_decoder_keys_[t]) {
        if (chain_.Options().diagnostics.slides) Logf("SLIDE", "Reinitialize stream %d (cfg changed)", static_cast<int>(t));
        d->Reconfigure();
        data_decoder_keys_[t] = key[t];
      }
    } else {
      d->JoinThread();
      if (d->Initialize() == drm::LayerStatus::kOk) {
        d->StartThread();
        data_decoder_keys_[t] = key[t];
      }
    }
  }
}

// Steps 12-14: signal presence, quality levels, the frame-status level.
void ReceiverWorker::SupervisorQuality(drm::DRMParameters* p, std::int32_t measuredStream) {
  const std::int32_t tracking = layer1_tracking_.load();
  bool signal = tracking == 1;
  if (tracking < 0 && p) {
    drm::ParamsLock lock(*p);
    signal = p->facStatus.status == 3;
    for (const auto& s : p->services) signal = signal || s.HasService();
  }
  drm::Layer4AudioDecoder* measured = measuredStream >= 0 && measuredStream <= 3 ? AudioDecoderAt(measuredStream) : nullptr;
  std::int32_t percent = -1;
  if (signal && measured && measured->Running()) percent = measured->TakeGoodFramePercent();
  if (!state_.facLock.load()) percent = -1;
  if (measured) {
    state_.decodedFrames.store(measured->FramesWritten());
    state_.goodFrames.store(measured->GoodFrames());
  }
  state_.audioQualityLevel.store(signal && percent >= 0 ? QualityLevel(percent) : 0);
  std::int32_t present = 0, contributions = 0, sum = 0;
  bool anyAudio = false;
  for (std::int32_t t = 0; t < 4; ++t) {
    drm::Layer4AudioDecoder* a = AudioDecoderAt(t);
    anyAudio = anyAudio || (a && a->Running());
    if (!signal) continue;
    drm::Layer4DataDecoder* d = DataDecoderAt(t);
    if (!d || !d->IsRunning()) continue;
    ++present;
    const std::int32_t pc = d->TakeGoodPacketPercent();
    if (pc >= 0) {
      ++contributions;
      sum += pc;
    }
  }
  state_.dataQualityLevel.store(signal && present > 0 && contributions > 0 ? QualityLevel(sum / contributions) : 0);
  std::int32_t level = 0;
  if (signal && p && (anyAudio || present > 0)) {
    drm::ParamsLock lock(*p);
    const std::int32_t sel = p->GetSelectedService();
    if (sel >= 0 && sel <= 3) {
      const std::int32_t st = p->serviceStatus[static_cast<std::size_t>(sel)].status;
      level = st == 3 ? 1 : st == 2 ? 2 : st == 1 ? 3 : 0;
    }
  }
  state_.frameStatusLevel.store(level);
  control_.PollTunerStatus();
}

// Step 20: the SDC announced that the transmission ends at the reconfiguration.
void ReceiverWorker::SupervisorTxStop(drm::DRMParameters* p) {
  TxStopInputs in;
  in.blocks = p->transmissionStopCount.load();
  in.flipMs = p->reconfigurationTimeMs.load();
  in.pending = p->IsRecent(4000);
  {
    drm::ParamsLock lock(*p);
    in.lastBlockMs = p->transmissionStopMs;
    in.thirdLastFacMs = p->facReceptionMs[1];
  }
  const std::int64_t now = NowMs();
  const double frequency = control_.Options().frequencyKhz;
  const std::int32_t retunes = retune_count_.load();
  if (frequency != tx_stop_frequency_ || retunes != tx_stop_retunes_seen_) {
    tx_stop_frequency_ = frequency;
    tx_stop_retunes_seen_ = retunes;
    tx_stop_.Reset();
  }
  const std::int32_t old = tx_stop_.Step(in, now);
  if (old != tx_stop_.state) {
    const auto rel = [now](std::int64_t t) { return t > 0 ? static_cast<long long>(t - now) : 0LL; };
    Logf("TX-STOP", "%s -> %s (blocks %d, last block %lld ms, pending %d, flip %lld ms, 3rd last FAC %lld ms)",
                 TxStopTracker::Name(old), TxStopTracker::Name(tx_stop_.state), in.blocks, rel(in.lastBlockMs),
                 in.pending ? 1 : 0, rel(in.flipMs), rel(in.thirdLastFacMs));
    if (tx_stop_.state == TxStopTracker::kEnded) control_.NotifyTransmissionDiscontinued();
  }
  state_.txStopState.store(tx_stop_.state);
  state_.txStopDeadlineMs.store(tx_stop_.deadlineMs);
}

}  // namespace mivo::pipeline
