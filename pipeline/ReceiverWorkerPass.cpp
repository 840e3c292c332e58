// The worker's pass: requests (mode switches, retunes), the IQ intake into the Layer-1 stage or
// the AM and FM paths, spectra, levels, status and the diagnostic line.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "common/Log.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/ServiceInfo.h"

namespace mivo::pipeline {

namespace {

// A pass comes once a pass's share of input waits (the push that brings it wakes the worker), so
// input faster than real time is worked off as fast as it comes and input at real-time pace
// keeps this cadence. At real-time pace every pass costs a wakeup and a working set to bring back
// into the cache, evicted by whatever ran meanwhile: with a pass every 20 ms the worker ran the
// same instructions as in a batch run (to within 3 %) for 1.3 to 2 times its CPU on a busy
// machine, and on the development virtual machine a wakeup alone costs 0.1 to 0.4 ms. So a pass
// works off as much input as the listener allows. AM and FM write their sound in the pass: blocks
// on time leave the ring its whole lead-in (150 ms and the device buffer) whatever their length,
// a pass that is late eats into it, so 50 ms. DRM hands Layer 1 its input in tenths of a second
// anyway and plays in whole audio superframes from the decoders' threads: a tenth of a second.
constexpr auto kPassShareAmFm = std::chrono::milliseconds(50);
constexpr auto kPassShareDrm = std::chrono::milliseconds(100);
// Without input (a stalled device, input handed over in longer bursts) a pass still comes this
// often, for the status and the diagnostic line; requests (a stop, a mode switch, a retune) wake
// the worker at once. AM and FM keep their sound's cadence.
constexpr auto kLongestPauseAmFm = std::chrono::milliseconds(50);
constexpr auto kLongestPauseDrm = std::chrono::milliseconds(250);
// The raised priority of the worker thread: Linux lets an unprivileged thread lower its nice
// value only down to its RLIMIT_NICE, so failure is normal outside a tuned system.
constexpr int kWorkerNice = -10;

}  // namespace

void ReceiverWorker::WorkerThreadMain() {
  if (!running_.load()) return;
  errno = 0;
  const int rc = setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNice);
  const int actual = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  Logf("Worker", "decoding thread nice %d (asked for %d%s)", actual, kWorkerNice, rc == 0 ? "" : ", refused");
  const StallSpec& stall = timing_.Stall();
  if (stall.stallMs > 0)
    Logf("TEST", "HXR_TEST_WORKER_STALL: the decoding thread stalls %d ms every %d s", stall.stallMs, stall.periodS);
  timing_.Begin(NowNs(), NowNs() / 1000000);
  do {
    const std::int64_t start = NowNs();
    std::uint64_t pass = 0;
    {
      std::lock_guard<std::mutex> lock(pass_mutex_);
      pass = ++passes_begun_;
    }
    timing_.PassStarts(start);
    if (const int ms = timing_.StallDue(start, NowNs() / 1000000); ms > 0) {
      Logf("TEST", "decoding thread stalls %d ms", ms);
      InterruptibleSleep(std::chrono::milliseconds(ms));
    }
    Pass();
    timing_.PassEnds(start, NowNs());
    if (intake_.PendingCount() == 0 && !layer1_.WorkLeft()) {
      std::lock_guard<std::mutex> lock(pass_mutex_);
      last_idle_pass_ = pass;
      pass_cv_.notify_all();
    }
    WaitForInput();
    timing_.Slept(NowNs());
  } while (running_.load());
  // A waiter of WaitInputWorked sees the end of the run.
  std::lock_guard<std::mutex> lock(pass_mutex_);
  pass_cv_.notify_all();
}

void ReceiverWorker::WaitForInput() {
  const bool drm = IsDrm(current_mode_.load());
  // The Layer-1 loop stops after its cap of steps: the rest is worked off at once. (Outside DRM
  // the stage is not stepped, whatever it holds.)
  if (drm && layer1_.WorkLeft()) return;
  const auto share = drm ? kPassShareDrm : kPassShareAmFm;
  const auto rate = static_cast<std::size_t>(std::max(iq_sample_rate_.load(), 1));
  intake_.WaitForInput(rate * static_cast<std::size_t>(share.count()) / 1000, drm ? kLongestPauseDrm : kLongestPauseAmFm);
}

std::size_t ReceiverWorker::PushIQWaiting(const std::complex<float>* samples, std::int32_t count) {
  // A quarter second of input waiting keeps the worker's passes long enough to cost little each
  // and the owner's view of the progress (pushed less waiting) close to what was worked.
  const auto quarter = static_cast<std::size_t>(std::max(iq_sample_rate_.load() / 4, 1));
  return intake_.PushWaiting(samples, count, std::max(quarter, static_cast<std::size_t>(std::max(count, 0))));
}

void ReceiverWorker::ReleaseWaits() {
  intake_.ReleasePushers();
  std::lock_guard<std::mutex> lock(pass_mutex_);
  waits_released_.store(true);
  pass_cv_.notify_all();
}

bool ReceiverWorker::WaitInputWorked(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(pass_mutex_);
  if (!running_.load()) return false;
  // A pass that begins after this call drains everything pushed before it.
  const std::uint64_t after = passes_begun_;
  intake_.WakeWorker();
  return pass_cv_.wait_for(lock, timeout,
                           [&] { return last_idle_pass_ > after || !running_.load() || waits_released_.load(); }) &&
         last_idle_pass_ > after;
}

bool ReceiverWorker::CycleSupervisorNow(std::chrono::milliseconds timeout) {
  if (!running_.load() || !IsDrm(current_mode_.load()) || waits_released_.load()) return false;
  return supervisor_.CycleNow(timeout);
}

bool ReceiverWorker::WaitChainCaughtUp(std::chrono::milliseconds timeout) {
  if (!running_.load() || !IsDrm(current_mode_.load()) || !chain_.Started()) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Which streams have a decoder: a cycle that starts one leaves it its stream to read.
  auto decoders = [this] {
    unsigned set = 0;
    for (std::int32_t s = 0; s < 4; ++s)
      if (chain_.AudioDecoderAt(s) != nullptr || chain_.DataDecoderAt(s) != nullptr) set |= 1u << s;
    return set;
  };
  for (;;) {
    const unsigned before = decoders();
    // Every layer waiting on an empty stream, not merely the streams empty: a decoder that has
    // taken the last superframe off its stream is still decoding it, and its frames are written
    // and counted only after that (a look at the streams alone let a summary miss them and a
    // stop drop them).
    while (!chain_.CaughtUp()) {
      if (waits_released_.load() || !running_.load() || std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (waits_released_.load() || !running_.load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!supervisor_.CycleNow(std::max(left, std::chrono::milliseconds(1)))) return false;
    if (decoders() == before) return true;
  }
}

bool ReceiverWorker::InterruptibleSleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  return !sleep_cv_.wait_for(lock, d, [this] { return !running_.load(); });
}

void ReceiverWorker::Pass() {
  device_log_.Flush();
  layer1_.ApplySettings();
  if (retune_requested_.load() && NowNs() / 1000000 - retune_time_ms_.load() >= 300) ApplyRetune();
  if (clear_status_requested_.exchange(false)) ClearSnapshots();
  if (mode_switch_requested_.exchange(false)) SwitchMode();
  // A stop waits for the pass: leave the rest of it once the run is over.
  if (!running_.load()) return;
  ProcessInput();
  drm::Layer1IQToMDI* layer1 = layer1_.Get();
  supervisor_.NoteTracking(layer1 ? (layer1->IsTracking() ? 1 : 0) : -1);
  taps_.UpdateDisplay();
  const bool drm = IsDrm(current_mode_.load());
  // The AM and FM paths publish their levels with their audio; the decoders' exist in DRM only.
  if (drm) audio_.PublishDecoderLevels(supervisor_.StreamSlots());
  status_.PublishPass(layer1, drm);
  losses_.Publish(state_, intake_.Overflows(), settings_.soundCard.get(), iq_sample_rate_.load());
  if (status_.DiagDue(drm)) status_.DiagLine(layer1, params_.get(), WorkerDiagText());
}

std::string ReceiverWorker::WorkerDiagText() {
  char text[256];
  int n = std::snprintf(text, sizeof text, " wkrPeriod=%ums wkrWork=%ums", timing_.PeriodMaxMs(), timing_.WorkMaxMs());
  chain_.WithAudioDecoders([&](std::int32_t i, drm::Layer4AudioDecoder& d) {
    if (n > 0 && n < static_cast<int>(sizeof text))
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " aud[%d]=run:%d", static_cast<int>(i),
                         d.Running() ? 1 : 0);
  });
  return std::string(text, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1) : 0);
}

void ReceiverWorker::ApplyRetune() {
  retune_requested_.store(false);
  layer1_.Retune(retune_value_.load());
  state_.services.Update([](std::vector<ServiceEntry>& list) {
    for (auto& e : list) {
      e.info.label.clear();
      e.valid = false;
    }
  });
  status_.OnRetune(params_.get());
  if (params_) {
    drm::ParamsLock lock(*params_);
    layer1_.ResetFirstFac(params_->facStatus.goodCount);
  } else {
    layer1_.ResetFirstFac(0);
  }
  chain_.AbortMsc();
  supervisor_.ForgetAudioKeys();
}

void ReceiverWorker::ClearSnapshots() {
  state_.services.Clear();
  state_.iqSpectrum.Clear();
  state_.constellation.Clear();
  state_.carrierMer.Clear();
  state_.delayProfile.Clear();
  state_.channelResponse.Clear();
  state_.ccdf.Clear();
  state_.audioSpectrum.Clear();
  state_.history.Clear();
}

void ReceiverWorker::SwitchMode() {
  const ReceptionMode r = requested_mode_.load();
  const ReceptionMode c = current_mode_.load();
  if (SameKind(r, c)) return;
  if (IsDrm(r) || r == ReceptionMode::kAm) taps_.ResetDisplay();
  if (c == ReceptionMode::kAm) am_.Stop();
  if (c == ReceptionMode::kFm) fm_.Stop();
  const std::int32_t oldRate = iq_sample_rate_.load();
  if (TunerHandle* tuner = control_.Tuner()) {
    const StartOptions o = control_.Options();
    const std::int32_t want = InputRateFor(r, o.frequencyKhz);
    if (want != oldRate) {
      tuner->SetOutputRate(static_cast<std::uint32_t>(want));
      iq_sample_rate_.store(want);
      intake_.SetSampleRate(want);
      Logf("ReceiverWorker", "Mode switch: device output rate %d \xE2\x86\x92 %u Hz", oldRate, static_cast<unsigned>(want));
    }
  }
  state_.drmAudioState.store(0);
  try {
    if (!IsDrm(r)) {
      TeardownDrmPipeline();
      if (r == ReceptionMode::kAm)
        StartAmDemod();
      else
        StartFmDemod();
    } else if (!layer1_.Get() || layer1_.DeviceRateChanged(iq_sample_rate_.load())) {
      // The device delivers another rate than the stage was built for (changed by this switch or
      // an earlier one to AM), or there is no Layer 1 since a failed start: a fresh stage for the
      // rate the device now delivers, with the adapter following it.
      const std::int32_t rate = iq_sample_rate_.load();
      Logf("ReceiverWorker", "Rate changed, rebuilding Layer1 @ %d Hz", rate);
      TeardownDrmPipeline();
      layer1_.Reset();
      layer1_.FollowDeviceRate(rate);
      BuildDrmPipeline();
      if (params_ && !CreateLayer1(layer1_.Adapter() ? layer1_.Rate(rate) : rate, false))
        Warnf("ReceiverWorker", "Layer1 re-init failed");
    } else if (!chain_.Started()) {
      BuildDrmPipeline();
      layer1_.Get()->SetOutputStream(chain_.Mdi());
      Logf("ReceiverWorker", "DRM pipeline rebuilt after mode switch");
    }
  } catch (const std::exception& e) {
    // A thread or converter that cannot be made: DRM stays off until the next run.
    Warnf("ReceiverWorker", "Mode switch failed: %s", e.what());
    state_.statusText.Set(std::string("Mode switch failed: ") + e.what());
    TeardownDrmPipeline();
    layer1_.Reset();
  }
  current_mode_.store(r);
}

void ReceiverWorker::PublishInputLevel() {
  if (state_.levelIsDbuv.load()) {
    if (!params_) return;
    drm::ParamsLock lock(*params_);
    if (params_->front.signalLevelDbuv > -900.0 && params_->front.signalLevelValid) state_.level.store(params_->front.signalLevelDbuv);
    return;
  }
  double sum = 0.0;
  for (const auto& s : drained_) sum += static_cast<double>(s.real()) * s.real() + static_cast<double>(s.imag()) * s.imag();
  const double rms = std::sqrt(sum / static_cast<double>(drained_.size()));
  state_.level.store(std::clamp(20.0 * std::log10(rms + 1e-10), -100.0, 0.0));
}

void ReceiverWorker::ProcessInput() {
  const ReceptionMode mode = current_mode_.load();
  if (!IsDrm(mode) && intake_.PendingCount() == 0) return;
  drm::Layer1IQToMDI* layer1 = layer1_.Get();
  if (!layer1 && IsDrm(mode)) {
    // Without a Layer-1 stage DRM input has nowhere to go.
    intake_.Discard();
    return;
  }
  if (layer1) layer1_.Loop(true, params_.get(), running_);
  const bool discontinuity = intake_.Drain(drained_);
  if (drained_.empty()) return;
  // Values of a driver gone wrong are silence, not NaN spectra and levels.
  for (auto& s : drained_)
    if (!std::isfinite(s.real()) || !std::isfinite(s.imag())) s = {0.0f, 0.0f};
  taps_.AddIq(drained_, mode != ReceptionMode::kAm, iq_sample_rate_.load());
  PublishInputLevel();
  if (!IsDrm(mode)) {
    // The path takes what the pass drained in pieces of at most 20 ms of input: the AM audio
    // chain follows the demodulator's measurements once per call (its hi-cut and mute gate), so
    // pieces of that size keep its sound as it was with a pass every 20 ms, however long the
    // passes are. Its spectrum comes through the display path.
    for (std::size_t at = 0, piece = static_cast<std::size_t>(std::max(iq_sample_rate_.load() / 50, 1));
         at < drained_.size(); at += piece) {
      const std::size_t n = std::min(piece, drained_.size() - at);
      if (mode == ReceptionMode::kAm)
        am_.Process(drained_.data() + at, n);
      else
        fm_.Process(drained_.data() + at, n);
    }
    taps_.UpdateDisplay();
    return;
  }
  if (discontinuity) {
    layer1->ResetInput();
    status_.ResetCounters();
  }
  if (!layer1_.Feed(drained_.data(), drained_.size(), iq_sample_rate_.load(), params_.get(), running_)) return;
  if (params_ && layer1->IsTracking()) status_.PublishStatus(*params_);
  if (layer1->IsTracking()) status_.PublishConstellation(layer1, false);
}

}  // namespace mivo::pipeline
