// The service supervisor's cycle: decoders, swaps, texts, quality, watchdog, the end of
// transmission (the data half in ServiceSupervisorData.cpp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/Log.h"
#include "pipeline/ServiceSupervisor.h"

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

void ServiceSupervisor::ResetRun() {
  for (auto& t : last_text_) t.clear();
  for (auto& h : text_history_) h.clear();
  tx_stop_.Reset();
  tx_stop_frequency_ = -1.0;
  tx_stop_retunes_seen_ = retune_count_.load();
  device_generation_seen_ = audio_.DeviceGeneration();
}

void ServiceSupervisor::Thread() {
  bool first = true;
  auto nextCycle = std::chrono::steady_clock::now();
  while (running_.load()) {
    if (!first) {
      // The heard audio's edge between two cycles is published as it comes: the page says the
      // sound stopped or came back within its own tick of the listener hearing it, not a cycle
      // later as well (under a load of 15 to 25 the two together took the page past 0.5 s).
      // One such step between cycles: an edge always lies beyond the step that publishes it.
      bool edgeStep = false;
      {
        const std::int64_t edge = NextHeardEdgeMs();
        auto wake = nextCycle;
        if (edge >= 0) wake = std::min(wake, std::chrono::steady_clock::now() + std::chrono::milliseconds(edge - NowMs()));
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        sleep_cv_.wait_until(lock, wake, [this] { return !running_.load() || cycle_asked_; });
        edgeStep = !cycle_asked_ && edge >= 0 && std::chrono::steady_clock::now() < nextCycle;
      }
      if (!running_.load()) break;
      if (edgeStep) {
        HeardStep();
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        sleep_cv_.wait_until(lock, nextCycle, [this] { return !running_.load() || cycle_asked_; });
      }
      if (params_) params_->TakeChanged();
      if (!running_.load()) break;
    }
    first = false;
    {
      std::lock_guard<std::mutex> lock(sleep_mutex_);
      cycle_asked_ = false;
      ++cycles_begun_;
    }
    try {
      RunCycle();
    } catch (const std::exception& e) {
      Warnf("Supervisor", "cycle failed: %s", e.what());
    }
    nextCycle = std::chrono::steady_clock::now() + kCycle;
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    ++cycles_done_;
    cycle_done_cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(sleep_mutex_);
  cycle_done_cv_.notify_all();
}

bool ServiceSupervisor::CycleNow(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  if (!running_.load()) return false;
  const std::uint64_t wanted = cycles_begun_ + 1;
  cycle_asked_ = true;
  sleep_cv_.notify_all();
  return cycle_done_cv_.wait_for(lock, timeout, [&] { return cycles_done_ >= wanted || !running_.load(); }) &&
         cycles_done_ >= wanted;
}

ServiceSupervisor::ServiceSupervisor(ReceptionState& state, ReceiverControl& control, ReceptionProcessState& process,
                                     mivo::Clock& clock, drm::DrmChain& chain, RunAudio& audio)
    : state_(state), control_(control), process_(process), clock_(clock), chain_(chain), audio_(audio) {
  for (auto& s : stream_to_slot_) s.store(0);
}

std::int64_t ServiceSupervisor::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

void ServiceSupervisor::SetLogoCache(const std::string& path, bool load) {
  logo_cache_path_ = path;
  load_logo_cache_ = load;
}

void ServiceSupervisor::SetEmergencyAlerts(bool ewf, bool gbEmergency) {
  ewf_enabled_.store(ewf);
  gb_emergency_enabled_.store(gbEmergency);
}

void ServiceSupervisor::SetPlayingService(std::int32_t slot) {
  state_.service.Hear(slot);
  WakeForService();
}

void ServiceSupervisor::WakeForService() {
  service_changed_.store(true);
  // The listener waits for the new service: the cycle runs now, not up to 250 ms later.
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    cycle_asked_ = true;
  }
  sleep_cv_.notify_all();
}

void ServiceSupervisor::SelectService(drm::DRMParameters* params, std::int32_t slot) {
  if (params) {
    const std::int32_t total = params->numAudioServices.load() + params->numDataServices.load();
    if (state_.service.Choose(slot, total)) params->NotifyChanged();
  } else {
    state_.service.Hear(slot);
  }
  WakeForService();
}

void ServiceSupervisor::ForgetAudioKeys() {
  for (auto& k : audio_decoder_keys_) k.store(0);
}

void ServiceSupervisor::Begin(drm::DRMParameters* params, bool thread) {
  params_ = params;
  Playing(-1, -1);
  ForgetAudioKeys();
  data_decoder_keys_ = {};
  running_.store(true);
  ResetRun();
  // The logo cache writer's thread starts with the run, not in the cycle that first saves: making
  // a thread in this process takes 0.5 to 1.5 ms, a good part of a cycle's budget.
  if (chain_.Builder().Options().spi) logo_cache_writer_.Start();
  if (thread) thread_ = std::thread([this] { Thread(); });
}

void ServiceSupervisor::End() {
  running_.store(false);
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    sleep_cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  Playing(-1, -1);
  ForgetAudioKeys();
}

void ServiceSupervisor::EndRun() {
  End();
  for (auto& s : stream_to_slot_) s.store(-1);
  // The thread is joined: the last cache file it handed over goes to disk now.
  logo_cache_writer_.Stop();
  params_ = nullptr;
}

void ServiceSupervisor::StartAudioDecoder(std::int32_t stream, bool toSoundCard, std::int32_t serviceSlot) {
  if (stream < 0 || stream > 3 || !chain_.Started()) return;
  audio_.StartDecoder(stream, toSoundCard, serviceSlot, params_);
}

std::uint64_t ServiceSupervisor::AudioDecoderKey(std::int32_t slot, std::int32_t stream) const {
  if (!params_ || slot < 0 || slot > 3 || stream < 0 || stream > 3) return 0;
  drm::ParamsLock lock(*params_);
  const drm::StreamSlot& a = params_->services[static_cast<std::size_t>(slot)].audio;
  std::uint64_t key = (a.textFlag != 0 ? 256u : 0u) | static_cast<std::uint64_t>(a.audioCoding);
  key = (key << 8) | static_cast<std::uint64_t>(a.sbr);
  key = (key << 8) | static_cast<std::uint64_t>(a.sampleRateCode);
  key = (key << 16) | static_cast<std::uint64_t>(params_->multiplex.lengthA[static_cast<std::size_t>(stream)]);
  key = (key << 16) | static_cast<std::uint64_t>(params_->multiplex.lengthB[static_cast<std::size_t>(stream)]);
  return key;
}

void ServiceSupervisor::RunCycle() {
  std::lock_guard<std::recursive_mutex> control(chain_.DecoderControl());
  drm::DRMParameters* p = params_;
  Watchdog();
  const std::array<std::int32_t, 4> g = StreamMap(p);
  // Step 3: the slot to be heard; the warning service while EWF forces one.
  std::int32_t heard = state_.service.Heard();
  if (p && ewf_enabled_.load()) {
    const std::int32_t forced = p->ewfForcedShortId.load();
    if (forced >= 0 && forced <= 3) heard = forced;
  }
  const std::int32_t newStream = heard >= 0 && heard <= 3 && g[static_cast<std::size_t>(heard)] >= 0
                                     ? g[static_cast<std::size_t>(heard)]
                                     : -1;
  // A data service chosen: the audio heard before plays on, but it is not the chosen service's.
  const bool noAudio = newStream < 0 && IsDataService(p, heard);
  AudioDecoders(p, g, newStream);
  Swap(heard, newStream, noAudio);
  DeviceChange();
  const bool changed = service_changed_.exchange(false);
  Texts(g, heard, changed);
  if (!running_.load()) return;
  DataDecoders(p, g);
  Quality(p, newStream);
  Journaline(p);
  Slides(p);
  Spi(p);
  Emergency(p);
  if (p) TxStopStep(p);
  ServiceFollowing(p);
  // What the listener hears: with a data service chosen, the audio heard before it plays on and
  // is said as such (audioHeardInstead names its service), not as no audio while it sounds.
  state_.drmAudioState.store(HeardAudioState(playing_stream_.load()));
  state_.audioHeardInstead.store(noAudio && playing_stream_.load() >= 0 ? playing_slot_ : -1);
}

std::int64_t ServiceSupervisor::NextHeardEdgeMs() const {
  const HeardFlow& f = heard_flow_;
  if (f.lastMs < 0) return -1;
  const std::int64_t now = NowMs();
  if (now < f.audibleFromMs) return f.audibleFromMs;
  if (now <= f.audibleUntilMs) return f.audibleUntilMs + 1;
  return -1;
}

void ServiceSupervisor::HeardStep() {
  std::lock_guard<std::recursive_mutex> control(chain_.DecoderControl());
  if (!running_.load()) return;
  state_.drmAudioState.store(HeardAudioState(playing_stream_.load()));
}

bool ServiceSupervisor::IsDataService(drm::DRMParameters* p, std::int32_t slot) {
  if (!p || slot < 0 || slot > 3) return false;
  drm::ParamsLock lock(*p);
  const drm::ServiceSlot& s = p->services[static_cast<std::size_t>(slot)];
  return s.HasService() && s.isDataService != 0;
}

std::int32_t ServiceSupervisor::HeardAudioState(std::int32_t stream) {
  const drm::Layer4AudioDecoder* decoder = nullptr;
  bool running = false;
  std::uint64_t played = 0;
  std::int64_t ahead = 0, audioMs = 0;
  if (stream >= 0 && stream <= 3)
    chain_.WithAudioDecoder(stream, [&](drm::Layer4AudioDecoder& d) {
      decoder = &d;
      running = d.Running();
      played = d.PlayedFrames();
      ahead = d.PlayedAheadMs();
      audioMs = d.PlayedAudioMs();
    });
  const std::int64_t now = NowMs();
  HeardFlow& f = heard_flow_;
  // A fewer count than before is a new decoder at the old one's address: a new service or a
  // restart, whose first sound is no return from an interruption.
  if (decoder != f.decoder || played < f.played) f = HeardFlow{decoder};
  if (played != f.played) {
    // Audio after silence (or the first): the listener hears it once the output has played
    // what it held before, that is what it holds now less the audio queued since the last look.
    if (f.audibleUntilMs < now) f.audibleFromMs = now + std::max<std::int64_t>(0, ahead - (audioMs - f.audioMs));
    f.played = played;
    f.audioMs = audioMs;
    f.lastMs = now;
    f.audibleUntilMs = now + std::max(ahead, kHeardFlowMs);
  }
  if (!running || f.lastMs < 0) return kHeardAudioNone;
  if (now >= f.audibleFromMs && now <= f.audibleUntilMs) {
    f.heard = true;
    return kHeardAudioPlaying;
  }
  return f.heard ? kHeardAudioInterrupted : kHeardAudioNone;
}

// Step 1: live values that stop changing with the worker are cleared after 3 s.
void ServiceSupervisor::Watchdog() {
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
std::array<std::int32_t, 4> ServiceSupervisor::StreamMap(drm::DRMParameters* p) {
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
        if (static_cast<std::int64_t>(p->multiplex.lengthA[ti]) + p->multiplex.lengthB[ti] <= 0) continue;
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
void ServiceSupervisor::AudioDecoders(drm::DRMParameters* p, const std::array<std::int32_t, 4>& g,
                                             std::int32_t newStream) {
  for (std::int32_t j = 0; j < 4; ++j) {
    const std::int32_t t = g[static_cast<std::size_t>(j)];
    if (t < 0 || t > 3) continue;
    // Two slots on one stream: one decoder serves both, keyed by the slot that plays from it
    // (the later one), so the two keys cannot restart it in turn every cycle.
    if (stream_to_slot_[static_cast<std::size_t>(t)].load() != j) continue;
    const bool plays = t == newStream;
    const auto ti = static_cast<std::size_t>(t);
    drm::Layer4AudioDecoder* d = chain_.AudioDecoderAt(t);
    // Keys are compared only against a map of this cycle: while no audio stream is known (the
    // map is the previous one) the running decoders stay as they are.
    if (d && d->Running() && p && stream_map_fresh_) {
      const std::uint64_t key = AudioDecoderKey(j, t);
      if (key != audio_decoder_keys_[ti].load()) {
        audio_decoder_keys_[ti].store(key);
        Logf("Supervisor", "stream %d: audio parameters changed, restarting its decoder", t);
        StartAudioDecoder(t, plays, j);  // stops the old one first
        if (plays) Playing(t, j);
        d = chain_.AudioDecoderAt(t);
      }
    }
    if (d && !d->Running()) {
      // Its thread ended (the stream was aborted by a retune, or Initialize failed): join it,
      // start from a clean stream, initialise again.
      if (chain_.RestartAudioDecoder(t)) {
        process_.supervisor.initFailures[ti] = 0;
      } else if (process_.supervisor.initFailures[ti]++ % kReportEvery == 0) {
        Logf("Supervisor", "stream %d: audio decoder does not initialise (attempt %llu), retrying", t,
                     static_cast<unsigned long long>(process_.supervisor.initFailures[ti]));
      }
      continue;
    }
    if (d || !running_.load() || !p) continue;
    std::int32_t named;
    {
      drm::ParamsLock lock(*p);
      named = p->services[static_cast<std::size_t>(j)].audio.streamId;
    }
    if (named < 0 || named > 3) continue;
    StartAudioDecoder(t, plays, j);
    if (plays) Playing(t, j);
    audio_decoder_keys_[ti].store(AudioDecoderKey(j, t));
  }
}

// The stream the output plays and the service it plays for go together: the page names that
// service while a data service is chosen.
void ServiceSupervisor::Playing(std::int32_t stream, std::int32_t slot) {
  playing_stream_.store(stream);
  playing_slot_ = slot;
}

// Step 5: the output moves to the stream of the heard service. Every audio stream's decoder runs
// all along, so the new one's audio follows what the output still holds from the old one.
void ServiceSupervisor::Swap(std::int32_t heardSlot, std::int32_t newStream, bool heardCarriesNoAudio) {
  const std::int32_t old = playing_stream_.load();
  if (newStream == old) {
    swap_noted_ = {-2, -2, -2};
    return;
  }
  // Said once for each new state of the swap, not every cycle it lasts.
  const std::array<std::int32_t, 3> note{heardSlot, old, newStream};
  const bool say = note != swap_noted_;
  swap_noted_ = note;
  if (say) Logf("AudioSwap", "playing_svc=%d old_stream=%d new_stream=%d", heardSlot, old, newStream);
  drm::Layer4AudioDecoder* oldDec = old >= 0 && old <= 3 ? chain_.AudioDecoderAt(old) : nullptr;
  if (newStream < 0 && oldDec && oldDec->Running()) {
    if (say) {
      if (heardCarriesNoAudio)
        Logf("AudioSwap", "service %d carries no audio: stream %d plays on", heardSlot, old);
      else
        Logf("AudioSwap", "transient glitch \xE2\x80\x94 keep current");
    }
    return;
  }
  drm::Layer4AudioDecoder* dec = newStream >= 0 && newStream <= 3 ? chain_.AudioDecoderAt(newStream) : nullptr;
  Playing(-1, -1);
  bool handed = false;
  if (oldDec) {
    Logf("AudioSwap", "detach PCM tap from old stream %d", old);
    oldDec->SetPCMTap(nullptr, 0, nullptr);
    handed = dec && audio_.HandOver(*oldDec, *dec, newStream);
    if (!handed) oldDec->SwapAudioOutput(drm::PcmSink::kNull, "");
  }
  if (dec) {
    if (!handed) audio_.PlayOn(*dec, newStream);
    Playing(newStream, heardSlot);
    return;
  }
  if (process_.supervisor.swapAttempts++ % kReportEvery == 0)
    Logf("AudioSwap", "new_stream not ready yet: %d (will retry)", newStream);
}

// Step 6: the listener picked another sound device.
void ServiceSupervisor::DeviceChange() {
  const std::int32_t generation = audio_.DeviceGeneration();
  if (generation == device_generation_seen_) return;
  device_generation_seen_ = generation;
  const std::int32_t stream = playing_stream_.load();
  drm::Layer4AudioDecoder* d = stream >= 0 && stream <= 3 ? chain_.AudioDecoderAt(stream) : nullptr;
  if (d) audio_.ReopenDecoderOutput(*d, stream);
}

// Steps 8-9: text messages of every slot, and the history of the heard one.
void ServiceSupervisor::Texts(const std::array<std::int32_t, 4>& g, std::int32_t heardSlot, bool serviceChanged) {
  for (std::int32_t k = 0; k < 4; ++k) {
    const std::int32_t t = g[static_cast<std::size_t>(k)];
    if (t < 0 || t > 3) continue;
    drm::Layer4AudioDecoder* d = chain_.AudioDecoderAt(t);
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
void ServiceSupervisor::DataDecoders(drm::DRMParameters* p, const std::array<std::int32_t, 4>& g) {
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
  for (std::size_t t = 0; t < 4 && running_.load(); ++t) {
    drm::Layer4DataDecoder* d = chain_.DataDecoderAt(static_cast<std::int32_t>(t));
    const bool runs = d && d->IsRunning();
    if (!wanted[t]) {
      if (d && !runs) {
        chain_.DropDataDecoder(static_cast<std::int32_t>(t));
      }
      continue;
    }
    if (!d) {
      const auto stream = static_cast<std::int32_t>(t);
      if (chain_.Msc(stream)) chain_.Msc(stream)->Reopen();
      chain_.PutDataDecoder(stream, chain_.Builder().MakeDataDecoder(chain_.Msc(stream), p, stream));
      d = chain_.DataDecoderAt(stream);
    }
    if (runs) {
      if (key[t] != data_decoder_keys_[t]) {
        if (chain_.Builder().Options().diagnostics.slides) Logf("SLIDE", "Reinitialize stream %d (cfg changed)", static_cast<int>(t));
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
void ServiceSupervisor::Quality(drm::DRMParameters* p, std::int32_t measuredStream) {
  const std::int32_t tracking = layer1_tracking_.load();
  bool signal = tracking == 1;
  if (tracking < 0 && p) {
    drm::ParamsLock lock(*p);
    signal = p->facStatus.status == drm::DecodeState::kGood;
    for (const auto& s : p->services) signal = signal || s.HasService();
  }
  drm::Layer4AudioDecoder* measured = measuredStream >= 0 && measuredStream <= 3 ? chain_.AudioDecoderAt(measuredStream) : nullptr;
  std::int32_t percent = -1;
  if (signal && measured && measured->Running()) percent = measured->TakeGoodFramePercent();
  if (!state_.facLock.load()) percent = -1;
  if (measured) {
    state_.counts.decodedFrames.store(measured->FramesWritten());
    state_.counts.goodFrames.store(measured->GoodFrames());
  }
  state_.audioQualityLevel.store(signal && percent >= 0 ? QualityLevel(percent) : 0);
  std::int32_t present = 0, contributions = 0, sum = 0;
  bool anyAudio = false;
  for (std::int32_t t = 0; t < 4; ++t) {
    drm::Layer4AudioDecoder* a = chain_.AudioDecoderAt(t);
    anyAudio = anyAudio || (a && a->Running());
    if (!signal) continue;
    drm::Layer4DataDecoder* d = chain_.DataDecoderAt(t);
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
    const std::int32_t sel = state_.service.ChosenService();
    if (sel >= 0 && sel <= 3) {
      switch (p->serviceStatus[static_cast<std::size_t>(sel)].status) {
        case drm::DecodeState::kGood: level = 1; break;
        case drm::DecodeState::kDamaged: level = 2; break;
        case drm::DecodeState::kFailed: level = 3; break;
        case drm::DecodeState::kNone: level = 0; break;
      }
    }
  }
  state_.frameStatusLevel.store(level);
  control_.PollTunerStatus();
}

// Step 20: the SDC announced that the transmission ends at the reconfiguration.
void ServiceSupervisor::TxStopStep(drm::DRMParameters* p) {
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
