/*
 * Turns interleaved I/Q input into MDI frames, one step at a time. WriteIq copies samples into a
 * mutex-guarded staging buffer; Process then applies the posted requests, drains staging into the
 * Layer-1 engine, runs one engine step, copies the results into the shared DRMParameters and hands
 * the output to the frame assembly. Most setters post their value for the next Process instead of
 * touching the engine, and the status getters read atomics that RefreshStatusCache fills.
 * Initialize has to succeed before input is accepted, and Stop takes the parts down in dependency
 * order. ResetInput and AlignToSuperframe work on the engine directly, so they must not run
 * alongside Process.
 */
#include "drm/front/Layer1IQToMDI.h"
#include "drm/front/Layer1IQToMDIImpl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/Log.h"
#include "drm/front/IqCorrector.h"
#include "drm/front/Layer1ReceiverHost.h"
#include "drm/front/Layer1SelfDecoder.h"
#include "drm/front/MdiFrameAssembly.h"
#include "drm/front/SampleRateConverter.h"
#include "drm/mdi/CStreamOutput.h"
#include "drm/mdi/DiagnosticFile.h"
#include "drm/mdi/MdiControl.h"
#include "drm/mdi/RsiRecorder.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/RsciSpectrum.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/service/DRMParameters.h"

namespace drm {

namespace {

using layer1_iq::kChunk;
using layer1_iq::kEmptyHint;


// Keeps a repeating warning from flooding the log: occurrences 1 to 20 pass, then each hundredth,
// so 20 and 100 are logged while 21 and 99 are not.
bool RateLimited(std::int32_t n) { return n <= 20 || n % 100 == 0; }

// Translates the engine's numeric indicator; 0 and values above 3 count as no state.
DecodeState MapIndicator(std::uint32_t v) {
  switch (v) {
    case 1: return DecodeState::kGood;
    case 2: return DecodeState::kDamaged;
    case 3: return DecodeState::kFailed;
    default: return DecodeState::kNone;
  }
}

// Converts to 16 bits with truncation toward zero and saturation: -1.7 gives -1, 40000 gives
// 32767. NaN is the one value unequal to itself and becomes 0, since converting it to an integer
// would be undefined.
std::int16_t Clamp16(double v) {
  if (!(v == v)) return 0;
  const double t = std::trunc(v);
  return static_cast<std::int16_t>(std::clamp(t, -32768.0, 32767.0));
}

}  // namespace


// ---------------------------------------------------------------------------------------------

LayerStatus Layer1IQToMDI::Impl::Initialize() {
  // A repeated call leaves the running engine alone and reports success.
  if (initialized_.load()) return LayerStatus::kOk;
  if (forcedMode_ == rx::RobustnessMode::E && inputRate_ == 48000) {
    layer_->last_error_ = "Mode E needs an input sample rate above 48 kHz";
    return LayerStatus::kInitFailed;
  }
  try {
    params_->SetSampleRate(48000);
    mivo::Logf("Layer1", "Processing at %d Hz (input %d Hz, %s)", 48000, inputRate_,
               inputRate_ == 48000 ? "native" : "resampled");
    params_->SetRobustnessMode(rx::RobustnessMode::B);
    params_->SetSpectrumOccupancy(3);

    config_ = rx::Layer1Config{};
    config_.inputSampleRate = inputRate_;
    config_.forcedMode = forcedMode_;
    // Presets 0 to 5 are passed on; a hint outside that range becomes -1, so a hint of 6 gives no
    // preset.
    config_.occupancyPreset = (occupancyHint_ >= 0 && occupancyHint_ <= 5) ? occupancyHint_ : -1;
    config_.allowModeE = true;
    const mivo::DiagnosticSwitches& switches = layer_->diagnostics_.switches;
    config_.fastReacquisition = switches.fastReacquisition;
    config_.slipRealign = slipRealign_;
    config_.announcedModeSwitch = announcedSwitch_;
    gainNorm_ = !switches.noGainNormalisation;
    // One diagnostic switch drives all three gain settings together.
    config_.gainNormalisation = config_.gainNormWithGainPilots = config_.gainNormGated = gainNorm_;
    for (bool* f : {&config_.stallCheckByQuality, &config_.fixedSymbolLimit, &config_.skipModeCorrelation,
                    &config_.keepJumpCorrection, &config_.deliverFailedFac, &config_.modeDRefinementsOff})
      *f = true;
    config_.noStallRestart = false;
    // Remembers the setting the engine is built with; ApplyPendingConfig compares later requests
    // against it and calls the engine on a change.
    slipGuess_ = requests_.slipWanted.load() != 0;

    // The host must exist before RebuildReceiver, which hands its pointer to the engine and calls
    // it.
    host_ = std::make_unique<Layer1ReceiverHost>(params_, inputRate_, forcedMode_);
    host_->SetTrackingAcquiredCallback(trackingCallback_);
    host_->SetDiagnostics(switches.layer1);
    host_->SetSdcBlockDump(layer_->diagnostics_.sdcBlocks);

    std::int32_t cap = mlcCap_;
    if (switches.mlcIterations) {
      const char* it = switches.mlcIterations->c_str();
      // Accepts exactly one digit from 0 to 4: "3" sets the limit to 3, while "5" or "10" is
      // warned about and leaves the configured limit in force.
      if (it[0] >= '0' && it[0] <= '4' && it[1] == '\0')
        cap = it[0] - '0';
      else
        mivo::Warnf("MLC", "HXR_MLC_ITERATIONS=%s is not 0-4, ignored", it);
    }
    if (cap != 4) mivo::Logf("MLC", "iteration limit %d", cap);
    mlcCap_ = cap;
    host_->SetMlcIterations(cap);
    config_.mscIterations = static_cast<std::uint32_t>(cap);
    // The hook captures this object, so the host must not outlive it; Stop destroys the host.
    host_->SetReacquisitionHook([this] { assembly_.Reset(); });

    // Takes up DC and imbalance modes posted before initialization, so they hold from the first
    // sample.
    ApplyCorrectionModes();

    spectrum_ = std::make_unique<rx::RsciSpectrum>(inputRate_);
    writer_ = std::make_unique<CStreamOutput>();
    // An output stream, when set, takes precedence over the file name.
    if (outputStream_ != nullptr) {
      if (!writer_->AttachStream(outputStream_)) {
        layer_->last_error_ = "Failed to open ThreadSafeStream for output";
        return LayerStatus::kInitFailed;
      }
    } else if (!writer_->OpenFile(fileName_)) {
      layer_->last_error_ = "Failed to open AF packet output file: " + fileName_;
      return LayerStatus::kInitFailed;
    }
    // Needs writer_ to exist, because the frame writer binds a reference to it.
    assembly_.SetWriter(FrameWriter());
    assembly_.SetDiagnostics(switches.layer1);

    // Comes after host, configuration and writer are in place, since the engine starts inside this
    // call. A missing engine is reported as an exception and ends in the handler below.
    RebuildReceiver(NowMs());
    if (!levelHooks_.empty()) mivo::Logf("Layer1", "level hooks: %s", levelHooks_.c_str());
    RefreshStatusCache();
    // Set last: until then WriteIq refuses input and Process returns kNotInitialized.
    initialized_.store(true);
    layer_->initialized_ = true;
    return LayerStatus::kOk;
  } catch (const std::exception& e) {
    layer_->last_error_ = std::string("Initialization failed: ") + e.what();
    engine_.reset();
    return LayerStatus::kInitFailed;
  }
}

// Replaces the engine and its converters using the current config_. The engine goes first because
// it holds plain pointers to the converters. The old engine's counters are lost here unless
// AccumulateCounters ran before, which RebuildWithReason sees to.
void Layer1IQToMDI::Impl::RebuildReceiver(std::int64_t t) {
  engine_.reset();
  decimator_.reset();
  modeEConverter_.reset();
  if (inputRate_ != 48000) {
    decimator_ = std::make_unique<SampleRateConverter>("decimator");
    modeEConverter_ = std::make_unique<SampleRateConverter>("Mode E");
  }
  // config_ survives rebuilds, so the settings that can change while running are refreshed before
  // the factory reads it.
  config_.slipDetection = slipGuess_;
  {
    // The lock covers just this read and is released before the factory and the engine's start
    // run.
    ParamsLock lock(params_);
    config_.extendedChannelStats = params_->rsiRequests.extendedStatsEnabled;
  }
  engine_ = factory_(config_, host_.get(), decimator_.get(), modeEConverter_.get());
  // Initialize and Process both catch this and turn it into an error status.
  if (!engine_) throw std::runtime_error("no Layer-1 engine");
  levelHooks_ = InstallSelfDecodeHooks(*engine_, layer_->diagnostics_.switches, layer_->diagnostics_.selfDecode);
  host_->ClearAcquiredSinceRebuild();
  host_->SetNow(t);
  engine_->start(t);
  // A new engine counts from zero, so the marks of what was already seen must too. With an old
  // mark of 5, ReportSlipEvents would stay silent on the new engine's first five events.
  seenEvents_ = {};
  seenGroups_ = {};
  lastMerCounter_ = 0;
  ++rebuilds_;
}

// A new recorder replaces the old one; an enabled one's profile letter sets the statistics
// switches, and the engine's extended statistics follow them.
void Layer1IQToMDI::Impl::AttachRsi(std::shared_ptr<RsiRecorder> recorder) {
  rsi_ = std::move(recorder);
  if (rsi_ && rsi_->Enabled()) ApplyModeLetter(*params_, rsi_->Profile());
  bool extended;
  {
    ParamsLock lock(params_);
    extended = params_->rsiRequests.extendedStatsEnabled;
  }
  // Kept in config_ as well, so the stored configuration agrees with the running engine.
  config_.extendedChannelStats = extended;
  // There is no engine yet when a recorder is attached before Initialize; RebuildReceiver reads
  // the switch from the parameters then.
  if (engine_) engine_->setExtendedChannelStats(extended);
}

// A completed batch of the RSCI spectrum: the density over the channel and its strongest bin.
void Layer1IQToMDI::Impl::StoreSpectrum(rx::RsciSpectrum& spectrum) {
  // When no result is ready, the parameters keep the previous spectrum. The computation runs
  // before the lock is taken, so the lock covers only the copying.
  if (!spectrum.compute(params_->GetSpectrumOccupancy(), spectrumResult_)) return;
  ParamsLock lock(params_);
  params_->measurements.powerSpectralDensity = spectrumResult_.values;
  params_->measurements.interferencePeak1 = spectrumResult_.peakOffsetHz;
  params_->measurements.interferencePeak2 = spectrumResult_.peakToRestDb;
}

// Every MDI frame goes to the output stream and, when one is attached and enabled, to the RSCI
// recorder; a recorder failure is kept for Process to report.
MdiFrameWriter Layer1IQToMDI::Impl::FrameWriter() {
  // The returned function refers to this object and to *writer_. Stop therefore installs an empty
  // writer in the assembly before it destroys writer_.
  return [this, stream = StreamOutputWriter(*writer_)](DRMParameters& p, std::uint32_t seq,
                                                        std::span<const std::uint8_t> fac,
                                                        std::span<const std::uint8_t> sdc,
                                                        std::span<const std::vector<std::uint8_t>> streams,
                                                        const MultiplexLengths* mux) {
    // If the main output fails, the recorder is skipped for this frame and the failure goes back
    // to the assembly.
    if (!stream(p, seq, fac, sdc, streams, mux)) return false;
    // A recorder failure still returns true, because the frame did reach the main output;
    // EmitMdiFrame picks up rsiError_ afterwards.
    if (rsi_ && rsi_->Enabled() && !rsi_->WriteFrame(p, seq, fac, sdc, streams, mux))
      rsiError_ = "Failed to write RSI frame: " + rsi_->LastError();
    return true;
  };
}

// The counters of an engine about to go are carried over, so the cached ones never go back.
void Layer1IQToMDI::Impl::AccumulateCounters() {
  if (!engine_) return;
  const rx::Layer1Status& st = engine_->status();
  const rx::AcquisitionCounts& a = st.acquisition;
  // The order fixes the indices of accumulated_: RefreshStatusCache uses 0 to 4, ReportSlipEvents
  // uses 5.
  const std::uint64_t v[6] = {a.realignmentsConfirmed, a.timingJumps, a.realignments,
                              static_cast<std::uint64_t>(st.confirmedFrameMoves), a.modeCorrelationSwitches,
                              st.mscRealignments};
  // Must run once per engine, just before it is destroyed, or its counts are added twice. Example:
  // an engine with 3 timing jumps is replaced, and the new one's first jump shows as 4.
  for (std::size_t k = 0; k < 6; ++k) accumulated_[k] += static_cast<std::int64_t>(v[k]);
}

// Saves the counters while the old engine still exists, then rebuilds. The reason serves the
// diagnostic log alone.
void Layer1IQToMDI::Impl::RebuildWithReason(std::int64_t t, const char* reason) {
  AccumulateCounters();
  if (layer_->diagnostics_.switches.layer1) mivo::Logf("L1-DIAG", "rebuilding Layer1Receiver (%s)", reason);
  engine_.reset();
  RebuildReceiver(t);
}

// Takes each posted mode once: the exchange leaves -1, meaning nothing is waiting, so a mode
// already applied is not set again in the next step. Negative modes are ignored.
void Layer1IQToMDI::Impl::ApplyCorrectionModes() {
  const std::int32_t dc = requests_.dc.exchange(-1);
  if (dc >= 0) corrector_.SetDcMode(dc);
  const std::int32_t iq = requests_.iq.exchange(-1);
  if (iq >= 0) corrector_.SetImbalanceMode(iq);
}

// Runs at the start of each Process, before staging is drained, so new settings cover the samples
// taken in the same step. Each kind of request has one slot: if several are posted between two
// steps, the last one counts.
void Layer1IQToMDI::Impl::ApplyPendingConfig(std::int64_t t) {
  ApplyCorrectionModes();

  std::shared_ptr<RsiRecorder> posted;
  bool havePosted = false;
  {
    // The recorder is taken under the staging mutex but attached after it is released, so WriteIq
    // does not wait for the attachment.
    std::lock_guard<std::mutex> lock(staging_.mutex);
    if (rsiPending_) {
      posted = std::move(pendingRsi_);
      rsiPending_ = false;
      // Needed because a posted null recorder is a request too: it detaches the current one.
      havePosted = true;
    }
  }
  if (havePosted) AttachRsi(std::move(posted));

  // A lasting setting, not a one-shot request: it is read without being cleared and acted on when
  // it differs from slipGuess_.
  const bool wanted = requests_.slipWanted.load() != 0;
  if (wanted != slipGuess_) {
    slipGuess_ = wanted;
    engine_->setSlipDetection(wanted);
    mivo::Logf("SLIP", "missing-sample guessing in the decoder (slip detection, frame position check) %s",
               wanted ? "on" : "off (v2 framed input)");
  }

  bool changed = false;
  // -1 means nothing posted, 0 off, 1 on. Posting the value already in force causes no rebuild.
  const std::int32_t sr = requests_.slipRealign.exchange(-1);
  if (sr >= 0 && (sr != 0) != slipRealign_) {
    slipRealign_ = config_.slipRealign = sr != 0;
    changed = true;
  }
  const std::int32_t am = requests_.announced.exchange(-1);
  if (am >= 0 && (am != 0) != announcedSwitch_) {
    announcedSwitch_ = config_.announcedModeSwitch = am != 0;
    changed = true;
  }
  // Before the first input a rebuild loses nothing, so the change is applied at once. Later the
  // running engine keeps its old setting and config_ holds the new one for the next rebuild.
  if (changed) {
    if (requests_.inputSeen.load())
      mivo::LogLine("Layer1",
                    "slip realign / announced mode switch changed while running: takes effect when the receiver "
                    "instance is next rebuilt");
    else
      RebuildWithReason(t, "configuration set before input");
  }

  // kEmptyHint marks an empty slot. Other values outside 0 to 5 are still requests and clear the
  // preset.
  const std::int32_t h = requests_.occupancy.exchange(kEmptyHint);
  if (h != kEmptyHint) {
    occupancyHint_ = h;
    config_.occupancyPreset = (h >= 0 && h <= 5) ? h : -1;
    // Once the host has acquired a signal since the last rebuild, reception is left undisturbed
    // and the hint waits in config_.
    if (!host_->AcquiredSinceRebuild()) RebuildWithReason(t, "spectrum hint");
  }

  const bool modeEForced = forcedMode_ == rx::RobustnessMode::E;
  // With Mode E forced a resync builds a new engine; otherwise the existing one restarts its
  // search.
  if (requests_.resync.exchange(false)) {
    if (modeEForced)
      RebuildWithReason(t, "forced Mode E retune");
    else
      engine_->requestRestart(t);
  }
  // Unlike the resync above, this restarts the existing engine even when Mode E is forced.
  if (requests_.streamResync.exchange(false)) engine_->requestRestart(t);

  // Differs from the plain occupancy hint in that it also acts on an engine that has already
  // acquired.
  const std::int32_t r = requests_.retune.exchange(kEmptyHint);
  if (r != kEmptyHint) {
    occupancyHint_ = r;
    config_.occupancyPreset = (r >= 0 && r <= 5) ? r : -1;
    if (modeEForced)
      RebuildWithReason(t, "forced Mode E retune");
    else
      engine_->restartWithOccupancyHint(t, config_.occupancyPreset);
  }
}

// Counts are in doubles, not pairs, for both the argument and the result. An odd last value is
// ignored: 7 doubles are 3 pairs, and 6 is returned if all fit. Bad arguments or an uninitialized
// layer return 0.
std::int32_t Layer1IQToMDI::Impl::WriteIq(const double* p, std::int32_t c) {
  if (!initialized_.load() || p == nullptr || c < 2) return 0;
  const std::int64_t n = c / 2;
  // Keeps the samples, gapPos and count consistent with DrainStaging and ResetInput, which take
  // the same mutex.
  std::lock_guard<std::mutex> lock(staging_.mutex);
  const std::int64_t now = NowNs();
  // A pause of more than 1.5 s between writes marks a break in the signal. The index where the new
  // data starts is recorded, and DrainStaging restarts the engine at exactly that sample.
  if (staging_.gapResync.load() && staging_.haveLastWrite && now - staging_.lastWriteNs > 1500000000LL) {
    mivo::Logf("GAP-RESYNC", "data gap %.1fs \u2014 clean resync",
               static_cast<double>(now - staging_.lastWriteNs) / 1e9);
    staging_.gapPos = static_cast<std::int64_t>(staging_.samples.size());
  }
  // Updated even if the samples are dropped below, so a full buffer is not mistaken for a pause in
  // the input.
  staging_.lastWriteNs = now;
  staging_.haveLastWrite = true;
  const std::int64_t stagedCount = static_cast<std::int64_t>(staging_.samples.size());
  // The limit applies to staged samples alone; what the engine has buffered appears in the log's
  // fill figure but does not reduce the space.
  const std::int64_t space = stagingCapacity_ - stagedCount;
  if (space < 1) {
    ++staging_.fullDrops;
    layer_->droppedSamples_.fetch_add(n, std::memory_order_relaxed);
    if (RateLimited(staging_.fullDrops))
      mivo::Warnf("Layer1", "IQ BUFFER FULL! drop#%d fill=%lld/%lld attempted=%lld", staging_.fullDrops,
                 static_cast<long long>(stagedCount + buffered_.load()), static_cast<long long>(stagingCapacity_),
                 static_cast<long long>(n));
    return 0;
  }
  // The beginning of the block is kept and its tail dropped. With room for 100 of 150 pairs, 100
  // are stored, 50 are counted as dropped and 200 is returned.
  const std::int64_t m = std::min(space, n);
  if (m < n) {
    ++staging_.partialWrites;
    layer_->droppedSamples_.fetch_add(n - m, std::memory_order_relaxed);
    if (RateLimited(staging_.partialWrites))
      mivo::Warnf("Layer1", "IQ buffer partial write#%d wrote=%lld/%lld fill=%lld", staging_.partialWrites,
                 static_cast<long long>(m), static_cast<long long>(n),
                 static_cast<long long>(stagedCount + buffered_.load()));
  }
  const std::size_t at = staging_.samples.size();
  staging_.samples.resize(at + static_cast<std::size_t>(m));
  // Interleaved I, Q is the layout of std::complex<double>.
  std::memcpy(static_cast<void*>(staging_.samples.data() + at), p,
              static_cast<std::size_t>(m) * sizeof(std::complex<double>));
  // A copy of the size that GetFreeInputSpace, UntakenInput and HasPendingInput can read without
  // the mutex.
  staging_.count.store(static_cast<std::int64_t>(staging_.samples.size()));
  return static_cast<std::int32_t>(2 * m);
}

// Moves staged samples into spare under the mutex and feeds the engine after releasing it, so
// WriteIq can go on while samples are processed.
void Layer1IQToMDI::Impl::DrainStaging(std::int64_t t) {
  std::int64_t gap;
  {
    // Only what the engine has room for; the rest waits for the next step.
    std::lock_guard<std::mutex> lock(staging_.mutex);
    // Negative room is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    const std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(engine_->freeInputSpace(), 0));
    const std::size_t take = std::min(staging_.samples.size(), room);
    gap = staging_.gapPos;
    staging_.gapPos = -1;
    if (take == staging_.samples.size()) {
      // Taking everything costs a swap instead of a copy. It relies on spare being empty, since
      // whatever it holds becomes the staged input.
      staging_.samples.swap(staging_.spare);
    } else {
      staging_.spare.assign(staging_.samples.begin(), staging_.samples.begin() + static_cast<std::ptrdiff_t>(take));
      staging_.samples.erase(staging_.samples.begin(), staging_.samples.begin() + static_cast<std::ptrdiff_t>(take));
      if (gap >= static_cast<std::int64_t>(take)) {  // the gap lies in what waits
        // The index is moved along with the remaining samples. With 1000 taken and the gap at
        // 1500, it becomes 500 and this drain does no restart.
        staging_.gapPos = gap - static_cast<std::int64_t>(take);
        gap = -1;
      }
    }
    staging_.count.store(static_cast<std::int64_t>(staging_.samples.size()));
  }
  const std::size_t L = staging_.spare.size();
  if (gap != -1) {
    // Splits the block at the gap so that the restart falls between the old samples and the new.
    // The gap can equal the block length when the write after the pause found the buffer full;
    // then the second part is empty.
    const std::size_t first = std::min(L, static_cast<std::size_t>(gap));
    FeedReceiver(staging_.spare.data(), first);
    engine_->requestRestart(t);
    FeedReceiver(staging_.spare.data() + first, L - first);
  } else {
    FeedReceiver(staging_.spare.data(), L);
  }
  staging_.spare.clear();
  // Gives back the memory of a large backlog instead of holding on to it; smaller buffers are kept
  // for reuse.
  if (staging_.spare.capacity() > 65536) staging_.spare.shrink_to_fit();
}

// Hands the collected samples to the engine and empties scratch_ even if the engine took fewer.
// The shortfall shows up in fedAccepted_, which FeedReceiver compares with the block size.
void Layer1IQToMDI::Impl::PushChunk() {
  const std::size_t n = scratch_.size() / 2;
  if (n == 0) return;
  fedAccepted_ += static_cast<std::int64_t>(engine_->pushIq(scratch_.data(), n));
  scratch_.clear();
}

// After a jump that started a fresh search: the `count` samples before the current one go to the
// engine again (those not handed in yet among them), the current one follows as usual.
void Layer1IQToMDI::Impl::ReplayRecent(std::size_t count) {
  // Samples still in scratch_ are also in the ring, so scratch_ is cleared and refilled from
  // there. Of 100 replayed samples with 30 held, 70 were already counted: the correction takes off
  // 70, the push adds 100, and the net gain is the 30 held.
  const std::size_t held = scratch_.size() / 2;
  scratch_.clear();
  const std::size_t length = recent_.size();
  for (std::size_t j = count; j >= 1; --j) {
    // recentPos_ is the next slot to write, so the current sample sits one before it and the
    // wanted one j further back. Adding twice the length keeps the unsigned sum from wrapping.
    // With length 8, recentPos_ 3 and j 2, the current sample is in slot 2 and slot 0 is read.
    const std::complex<double>& v = recent_[(recentPos_ + 2 * length - 1 - j) % length];
    scratch_.push_back(v.real());
    scratch_.push_back(v.imag());
  }
  // The overflow check counts the input's samples once.
  fedAccepted_ -= static_cast<std::int64_t>(count) - static_cast<std::int64_t>(held);
  mivo::Logf("Layer1", "timing jump: the search takes the last %zu samples again", count);
  PushChunk();
}

// Passes one block to the engine, either directly in chunks or sample by sample when something has
// to change or watch the samples. Samples the engine does not accept are lost and counted, not
// retried.
void Layer1IQToMDI::Impl::FeedReceiver(const std::complex<double>* s, std::size_t n) {
  if (n == 0) return;
  const std::size_t count = n;
  // From here on, ApplyPendingConfig no longer rebuilds the engine for slip realign or announced
  // mode switch changes.
  requests_.inputSeen.store(true);

  // Recorded before any correction, so the dump holds the input as it arrived.
  if (layer_->diagnostics_.iq) layer_->diagnostics_.iq->Write(s, n, inputRate_);

  // The input position of the block's first sample; sample k is then reported at u + k.
  const std::int64_t u = engine_->unconsumedSamples();
  fedAccepted_ = 0;
  rx::TimingJumpDetector& jd = host_->JumpDetector();
  const bool capture = host_->CaptureOn();
  rx::RsciSpectrum* spectrum = rsi_ ? spectrum_.get() : nullptr;
  if (!capture && corrector_.Idle() && !jd.active() && spectrum == nullptr) {
    // Nothing changes or watches single samples: the level over the block, and the samples to
    // the engine as they are (interleaved I, Q is the layout of std::complex<double>).
    host_->TrackLevels(s, n);
    for (std::size_t k = 0; k < n; k += kChunk)
      fedAccepted_ += static_cast<std::int64_t>(
          engine_->pushIq(reinterpret_cast<const double*>(s + k), std::min(kChunk, n - k)));
    // Skips the per-sample loop; count still holds the block size for the accounting below.
    n = 0;
  }
  for (std::size_t k = 0; k < n; ++k) {
    double i = s[k].real(), q = s[k].imag();
    // The capture sees the raw sample, in contrast to everything after the corrector.
    if (capture) host_->Capture(static_cast<float>(i), static_cast<float>(q));
    // Corrects i and q in place. The ring below stores corrected values, so a replay does not
    // correct them a second time.
    corrector_.Process(i, q);
    if (jd.active()) {
      const std::size_t length = static_cast<std::size_t>(jd.evaluationLength());
      if (recent_.size() != length) {  // a new mode's detector, not every symbol
        recent_.assign(length, {});
        recentPos_ = 0;
        // Leaves room for a replay on top of a chunk, so the buffer need not grow in the middle of
        // a block.
        scratch_.reserve(2 * (kChunk + length));
      }
      // Stored before the detector sees the sample, because ReplayRecent expects the newest ring
      // entry to be the current one.
      recent_[recentPos_] = {i, q};
      if (++recentPos_ == length) recentPos_ = 0;
      if (jd.push(i, q)) {
        host_->SetLastTimingJump(jd.confirmedJump());
        // Taken first: a search the report starts switches the detector off.
        const std::size_t before = std::min(length, static_cast<std::size_t>(jd.samplesPushed())) - 1;
        // The replay count leaves out the current sample, which is appended further down. With a
        // length of 256 and 100 samples pushed, 99 are replayed. If the report starts no new
        // search, nothing is sent again.
        if (engine_->reportTimingJump(u + static_cast<std::int64_t>(k), jd.confirmedJump())) ReplayRecent(before);
      }
    }
    host_->TrackLevel(i, q);
    if (spectrum != nullptr && spectrum->push(i, q)) StoreSpectrum(*spectrum);
    scratch_.push_back(i);
    scratch_.push_back(q);
    if (scratch_.size() >= 2 * kChunk) PushChunk();
  }
  // Sends the incomplete last chunk, so no samples of this block wait in scratch_ for the next
  // call.
  PushChunk();
  // Counts every sample offered, whether or not the engine took it; EmitMdiFrame derives frame
  // positions from this.
  inputSamples_ += static_cast<std::int64_t>(count);
  // Each shortfall counts as one overflow for the log, while the missing samples add to the
  // layer's dropped total.
  if (fedAccepted_ < static_cast<std::int64_t>(count)) {
    ++feedOverflows_;
    layer_->droppedSamples_.fetch_add(static_cast<std::int64_t>(count) - fedAccepted_, std::memory_order_relaxed);
    if (RateLimited(feedOverflows_))
      mivo::Warnf("Layer1", "IQ BUFFER FULL! drop#%d fill=%lld attempted=%zu accepted=%lld", feedOverflows_,
                 static_cast<long long>(engine_->bufferedSamples()), count, static_cast<long long>(fedAccepted_));
  }
}

// Copies the engine's status and measurements into the shared parameters under a single lock, so a
// reader holding that lock sees the values of one step together.
void Layer1IQToMDI::Impl::SyncParameters(const rx::Layer1Status& st) {
  ParamsLock lock(params_);
  params_->front.freqOffsetAcq = st.coarseFrequencyOffset;
  params_->front.freqOffsetTrk = st.fineFrequencyOffset;
  const double clockHz = st.ShownSampleRateOffsetHz();
  if (clockHz != params_->front.sampleRateOffset) {
    // The host is given the old offset before it is overwritten, and just when the value has
    // changed.
    host_->NotePreviousSampleRateOffset(params_->front.sampleRateOffset);
    params_->front.sampleRateOffset = clockHz;
  }
  params_->front.timingTracking = st.timingShiftTotal;
  params_->front.trackingStatus.status = st.timeSyncIndicator != 0 ? DecodeState::kGood : DecodeState::kNone;
  params_->front.frameSyncStatus.status = MapIndicator(st.frameSyncIndicator);
  params_->facStatus.status = MapIndicator(st.facIndicator);
  params_->sdcStatus.status = MapIndicator(st.sdcIndicator);
  host_->NoteAcquisitionState(st.facLockSeen);

  // A group is new when its counter moved and is not 0; a NaN value means "not measured".
  const auto fresh = [this](std::size_t g, std::uint64_t seq) {
    if (seq == 0 || seq == seenGroups_[g]) return false;
    seenGroups_[g] = seq;
    return true;
  };
  const auto finite = [](double v) { return std::isfinite(v); };
  // The SNR and MER the page shows come from one source, written in one place below: the channel
  // estimator's readouts where it runs, else the FAC cells' figures the status carries.
  double snr = std::numeric_limits<double>::quiet_NaN(), mer = snr;
  if (const rx::ChannelStatistics* cs = engine_->channelStatistics()) {
    // The counter is marked as seen even if the value is NaN, so an unmeasured value is skipped
    // and the older figure stays.
    if (fresh(1, cs->dopplerSeq) && finite(cs->dopplerHz)) {
      params_->front.dopplerSpreadHz = cs->dopplerHz;
      if (finite(cs->dopplerMaxHz)) params_->measurements.dopplerMaxHz = cs->dopplerMaxHz;
      params_->measurements.dopplerBeyondLimit = cs->dopplerBeyondLimit;
      params_->measurements.dopplerLimitChecked = cs->dopplerLimitChecked;
      if (finite(cs->delaySpreadUs)) params_->measurements.delaySpreadUs = cs->delaySpreadUs;
    }
    if (fresh(2, cs->frameStatsSeq)) {
      if (finite(cs->wmerFacDb)) params_->front.weightedMerFac = cs->wmerFacDb;
      params_->measurements.shortestDelayWindowMs = cs->delayMinMs;
      params_->measurements.longestDelayWindowMs = cs->delayMaxMs;
    }
    if (fresh(3, cs->extSeq)) {
      params_->measurements.peakErrorToMeanDb = cs->peakErrorToMeanDb;
      params_->measurements.peakErrorToSignalDb = cs->peakErrorToSignalDb;
      params_->measurements.peakErrorFrequencyHz = cs->peakErrorFreqHz;
    }
    if (fresh(4, cs->sdcSeq) && finite(cs->wmerSdcDb)) params_->front.weightedMerSdc = cs->wmerSdcDb;
    // The readouts (the nearest-point figures of the frame group read high in noise, and the
    // estimator's own SNR follows a change over half a minute: both serve the engine only).
    if (fresh(5, cs->readoutSeq)) {
      // Kept in locals until the end of the function; a NaN left there means no new figure in this
      // step.
      snr = cs->readoutSnrSmoothedDb;
      mer = cs->readoutMerDb;
      if (finite(cs->readoutWmerMscDb)) params_->front.weightedMerMsc = cs->readoutWmerMscDb;
      if (finite(cs->readoutMerSmoothedDb)) params_->front.averagedMer = cs->readoutMerSmoothedDb;
      if (finite(cs->readoutWmerMscSmoothedDb)) params_->front.averagedWeightedMerMsc = cs->readoutWmerMscSmoothedDb;
      params_->front.averagesValid = true;
    }
    // The counter advances even without a recorder, so one attached later starts with the next
    // grid. The grid is copied, rows times columns, because the pointer belongs to the engine's
    // statistics.
    if (fresh(6, cs->gridSeq) && rsi_ && cs->grid != nullptr && cs->gridRows > 0 && cs->gridCols > 0) {
      params_->measurements.gainPilotRows = cs->gridRows;
      params_->measurements.gainPilotCols = cs->gridCols;
      params_->measurements.gainPilotGrid.assign(cs->grid, cs->grid + static_cast<std::size_t>(cs->gridRows) * cs->gridCols);
    }
  } else if (st.facBlocks != 0 && st.facBlocks != lastMerCounter_) {
    // Without a configured channel estimator the status carries the FAC cells' MER and SNR.
    lastMerCounter_ = st.facBlocks;
    mer = st.merDb;
    snr = st.snrDb;
  }
  // Without a fresh finite value the displayed figure stays as it was.
  if (finite(mer)) params_->front.mer = mer;
  if (finite(snr)) params_->front.snr = snr;
  double hz = 0.0;
  if (engine_->dopplerHz(hz) && finite(hz)) params_->front.dopplerEstimateHz = hz;
  double w90 = 0.0, w95 = 0.0, w99 = 0.0;
  if (engine_->delayWindow(w90, w95, w99)) {
    params_->measurements.delayWindowValues = {w90, w95, w99};
    params_->measurements.delayWindowPercent = {90.0, 95.0, 99.0};
  }
  // The delay profile is fetched for a recorder alone. Both buffers have room for 4096 entries,
  // but just the n returned are stored, with the first and last delay giving the range.
  if (rsi_) {
    constexpr int kMax = 4096;
    pdpDelays_.resize(kMax);
    pdpLevels_.resize(kMax);
    const int n = engine_->delayProfile(pdpDelays_.data(), pdpLevels_.data(), kMax);
    if (n > 0) {
      params_->measurements.powerDelayProfile.assign(pdpLevels_.begin(), pdpLevels_.begin() + n);
      params_->measurements.pdpFirstDelayMs = pdpDelays_[0];
      params_->measurements.pdpLastDelayMs = pdpDelays_[static_cast<std::size_t>(n - 1)];
    }
  }
}

// Logs what has happened since the previous step by comparing the engine's counters with the marks
// in seenEvents_. Runs after SyncParameters, so the MER it prints is up to date.
void Layer1IQToMDI::Impl::ReportSlipEvents(const rx::Layer1Status& st) {
  std::int32_t symbolSamples = 0, mscCells = 0;
  {
    ParamsLock lock(params_);
    // Before a cell layout exists both values stay 0, and the jump is then printed unfolded.
    if (params_->channel.cellLayout) {
      symbolSamples = params_->channel.cellLayout->symbolSamples;
      mscCells = params_->channel.cellLayout->mscCellsPerFrame;
    }
  }
  // Each new timing realignment: the jump the host's detector saw, as the shortest move within
  // a symbol.
  for (std::uint64_t k = seenEvents_[0]; k < st.acquisition.realignments; ++k) {
    const std::int32_t j = host_->LastTimingJump();
    std::int32_t r = j;
    if (symbolSamples > 0) {
      // Folds the jump into half a symbol either way. With 1000 samples per symbol, 700 becomes
      // -300, -700 becomes 300 and 2300 becomes 300.
      r = j % symbolSamples;
      if (r > symbolSamples / 2) r -= symbolSamples;
      if (r < -symbolSamples / 2) r += symbolSamples;
    }
    mivo::Logf("SLIP",
               "samples slipped by about %d, then 2 FAC blocks in a row failed (MER %.1f dB, reference %.1f dB) \u2192 "
               "time window moved by %d (tracking moved %lld), no resync",
               j, params_->FrontLayer().mer, -1.0, r, -1LL);
  }
  for (std::uint64_t k = seenEvents_[1]; k < st.mscRealignments; ++k)
    mivo::Logf("L1-MSC-ALIGN", "fill=%d per=%d off=%d -> realign #%lld", -1, mscCells, -1,
               static_cast<long long>(accumulated_[5] + static_cast<std::int64_t>(k) + 1));
  for (std::uint64_t k = seenEvents_[2]; k < st.facResidueDrops; ++k)
    mivo::Logf("Layer1", "FAC cell residue %d after MLC decode — draining to realign block boundary", -1);
  // The mark is still 0 at the first occurrence, so this warns once per engine.
  if (seenEvents_[3] == 0 && st.noConverterBlocks > 0)
    mivo::Warnf("Layer1", "no sample rate converter for input %d Hz — input blocks dropped", inputRate_);
  // Several new failures in one step give one warning, carrying the latest count.
  if (st.configFailures > seenEvents_[4])
    mivo::Warnf("Layer1", "layout / channel estimator configuration failed (#%lld)",
               static_cast<long long>(st.configFailures));
  // The order must match the indices used above.
  seenEvents_ = {st.acquisition.realignments, st.mscRealignments, st.facResidueDrops, st.noConverterBlocks,
                 st.configFailures};

  if (!st.mscUnsupported || st.state != 1) {
    // Forgetting the text when the condition ends lets the same problem be reported again if it
    // returns.
    lastCodingPlan_.clear();
    return;
  }
  std::string text;
  {
    ParamsLock lock(params_);
    if (params_->channel.mscMode == 3 || params_->channel.mscMode == 4) {
      text = "hierarchical 64-QAM";
    } else {
      long long x = 0;
      for (int i = 0; i < kNumStreams; ++i) x += params_->multiplex.lengthA[i];
      const rx::RobustnessMode mode = params_->robustnessMode;
      char buf[160];
      std::snprintf(buf, sizeof buf, "coding plan rejected: mode=%c scheme=%d protA=%d protB=%d X=%lld cells=%d",
                    rx::RobustnessModeLetter(mode), params_->channel.mscMode,
                    params_->multiplex.protectionA, params_->multiplex.protectionB, x,
                    params_->channel.cellLayout ? params_->channel.cellLayout->mscCellsPerFrame : 0);
      text = buf;
    }
  }
  // Without a multiplex description yet, the MSC simply waits for the SDC.
  if (params_->Multiplex() == MultiplexLengths{}) return;
  // Logs when the description changes, not at each step while the same unsupported configuration
  // lasts.
  if (text != lastCodingPlan_) {
    lastCodingPlan_ = text;
    mivo::Warnf("MLC", "%s configuration not supported (%s) \u2014 %s", "MSC", text.c_str(), "FAC/SDC only");
  }
}

// Publishes the engine's state in atomics, so the getters need not touch the engine. Needed after
// each operation that changes the engine; without an engine the last values stay.
void Layer1IQToMDI::Impl::RefreshStatusCache() {
  if (!engine_) return;
  const rx::Layer1Status& st = engine_->status();
  layer_->tracking_.store(st.state == 1, std::memory_order_relaxed);
  layer_->syncState_.store(st.state, std::memory_order_relaxed);
  ready_.store(engine_->isReady(), std::memory_order_relaxed);
  buffered_.store(engine_->bufferedSamples(), std::memory_order_relaxed);
  layer_->facFailStreak_.store(st.facFailStreak, std::memory_order_relaxed);
  // Adds the totals of engines already replaced to the running one's count.
  const auto cached = [this](std::size_t k, std::uint64_t v) { return accumulated_[k] + static_cast<std::int64_t>(v); };
  realignmentsConfirmed_.store(cached(0, st.acquisition.realignmentsConfirmed), std::memory_order_relaxed);
  timingJumps_.store(cached(1, st.acquisition.timingJumps), std::memory_order_relaxed);
  realignments_.store(cached(2, st.acquisition.realignments), std::memory_order_relaxed);
  confirmedFrameMoves_.store(accumulated_[3] + st.confirmedFrameMoves, std::memory_order_relaxed);
  modeCorrelationSwitches_.store(cached(4, st.acquisition.modeCorrelationSwitches), std::memory_order_relaxed);
}

// Returns 0 on success, 2 when just the recorder failed, and otherwise the assembly's own code,
// with the text in last_error_.
int Layer1IQToMDI::Impl::EmitMdiFrame(const rx::Layer1Status& st) {
  // Cleared first, so an earlier recorder failure is not blamed on this frame.
  rsiError_.clear();
  // The frame's place in the input, where the engine says its last symbol began (on this layer's
  // count of the input, which replays and drops do not move); else where the engine stands.
  const std::int64_t position =
      out_.mscInputPosition >= 0.0
          ? std::llround(out_.mscInputPosition) + inputSamples_ - engine_->unconsumedSamples()
          : inputSamples_ - engine_->bufferedSamples();
  // The first form shifts from the engine's count to this layer's: with 100000 samples fed, 90000
  // on the engine's scale and a frame at 85000, the position is 95000. A result before the start
  // of the input is raised to 0.
  assembly_.SetInputPosition(std::max<std::int64_t>(position, 0), inputRate_);
  const int r = assembly_.EmitMdiFrame(out_, st.state == 1);
  if (r != 0) {
    layer_->last_error_ = assembly_.LastError();
    return r;
  }
  // The frame has already reached the main output here, yet the step still reports the recorder's
  // failure.
  if (!rsiError_.empty()) {
    layer_->last_error_ = rsiError_;
    return 2;
  }
  return 0;
}

// Runs one step of the chain, with input optional. An exception ends the step but not the layer:
// it is returned as an error, and the next call goes on if the engine still exists.
LayerStatus Layer1IQToMDI::Impl::Process() {
  if (!initialized_.load() || !engine_) {
    layer_->last_error_ = "Layer not initialized";
    return LayerStatus::kNotInitialized;
  }
  const std::int64_t t = NowMs();
  // Set before the steps below, which can make the engine call the host.
  host_->SetNow(t);
  int r = 0;
  try {
    ApplyPendingConfig(t);
    DrainStaging(t);
    engine_->process(t, out_);
    const rx::Layer1Status& st = engine_->status();
    // Comes before the event report, which prints the MER from the parameters, and before the
    // frame output, whose writer receives them.
    SyncParameters(st);
    host_->NoteOccupancy(st.occupancy);
    ReportSlipEvents(st);
    r = EmitMdiFrame(st);
  } catch (const std::exception& e) {
    layer_->last_error_ = std::string("Processing error: ") + e.what();
    // The requests or the drain may have changed the engine before the exception, so the cached
    // state is renewed here too.
    RefreshStatusCache();
    return LayerStatus::kProcessingError;
  }
  RefreshStatusCache();
  return r == 0 ? LayerStatus::kOk : LayerStatus::kProcessingError;
}

// Clears initialized_ first so that new writes are refused. Then the engine goes before the
// converters and host it points to. The destructor calls this again after an explicit Stop, so
// each step must cope with pointers already reset.
void Layer1IQToMDI::Impl::Stop() {
  initialized_.store(false);
  if (writer_) writer_->Close();
  // Has to come before the engine is destroyed, or its counts would be missing from the totals
  // after a new Initialize.
  AccumulateCounters();
  engine_.reset();
  decimator_.reset();
  modeEConverter_.reset();
  host_.reset();
  // Replaces the function that refers to *writer_ before writer_ itself is destroyed.
  assembly_.SetWriter(MdiFrameWriter());
  writer_.reset();
  spectrum_.reset();
  {
    std::lock_guard<std::mutex> lock(staging_.mutex);
    staging_.samples.clear();
    staging_.gapPos = -1;
    staging_.count.store(0);
  }
  assembly_.Reset();
  layer_->tracking_.store(false);
  layer_->syncState_.store(4);
  ready_.store(false);
  layer_->initialized_ = false;
}

// ---------------------------------------------------------------------------------------------

FrontLayerIqDump::FrontLayerIqDump(std::string name) : dump_(std::move(name), false) {}

FrontLayerIqDump::~FrontLayerIqDump() = default;

void FrontLayerIqDump::Write(const std::complex<double>* s, std::size_t n, std::int32_t inputRate) {
  std::string opened;
  if (!dump_.Ready(&opened)) return;
  // When a file name comes back, the input rate goes into a companion ".rate" file, since the raw
  // samples carry no rate of their own.
  if (!opened.empty()) {
    mivo::Logf("L1-DUMP", "recording to %s @ %d Hz", opened.c_str(), inputRate);
    const int rf = OpenDiagnosticFile(dump_.Name() + ".rate", false);
    if (rf >= 0) {
      const std::string text = std::to_string(inputRate) + "\n";
      const ssize_t w = ::write(rf, text.data(), text.size());
      (void)w;
      ::close(rf);
    }
  }
  // Four bytes per sample: two for I, two for Q.
  std::vector<std::uint8_t> buf(4 * n);
  for (std::size_t k = 0; k < n; ++k) {
    // The unsigned cast keeps the bit pattern and makes the shift well defined: -2 becomes 0xFFFE
    // and is stored as FE, FF.
    const auto i = static_cast<std::uint16_t>(Clamp16(s[k].real()));
    const auto q = static_cast<std::uint16_t>(Clamp16(s[k].imag()));
    buf[4 * k] = static_cast<std::uint8_t>(i & 0xff);
    buf[4 * k + 1] = static_cast<std::uint8_t>(i >> 8);
    buf[4 * k + 2] = static_cast<std::uint8_t>(q & 0xff);
    buf[4 * k + 3] = static_cast<std::uint8_t>(q >> 8);
  }
  dump_.Append(buf.data(), buf.size());
}

Layer1IQToMDI::Layer1IQToMDI(std::int32_t inputRate, ThreadSafeStream* output, DRMParameters* params,
                             mivo::Clock& clock, FrontLayerDiagnostics diagnostics)
    : LayerBase("Layer1IQToMDI"),
      params_(params),
      diagnostics_(std::move(diagnostics)),
      impl_(std::make_unique<Impl>(this, params, inputRate, output, clock)) {}

Layer1IQToMDI::~Layer1IQToMDI() { Stop(); }

LayerStatus Layer1IQToMDI::Initialize() { return impl_->Initialize(); }
LayerStatus Layer1IQToMDI::Process() { return impl_->Process(); }
void Layer1IQToMDI::Stop() { impl_->Stop(); }

std::int32_t Layer1IQToMDI::WriteIq(const double* values, std::int32_t count) { return impl_->WriteIq(values, count); }

// Discards the staged samples and the engine's input and returns how many were dropped, capped at
// the 32-bit limit. They are not added to droppedSamples_, since the caller asked for it.
std::int32_t Layer1IQToMDI::ResetInput() {
  if (!impl_->engine_) return 0;
  std::int64_t dropped;
  {
    // Released before the engine is flushed, so a writer waits just for the clearing.
    std::lock_guard<std::mutex> lock(impl_->staging_.mutex);
    dropped = static_cast<std::int64_t>(impl_->staging_.samples.size());
    impl_->staging_.samples.clear();
    impl_->staging_.gapPos = -1;
    impl_->staging_.count.store(0);
  }
  const std::int64_t t = impl_->NowMs();
  impl_->host_->SetNow(t);
  dropped += impl_->engine_->flushInput(t);
  impl_->RefreshStatusCache();
  return static_cast<std::int32_t>(std::min<std::int64_t>(dropped, INT32_MAX));
}

// Returns an empty string for an acceptable rate, both limits included, and otherwise a message
// for the user.
std::string Layer1IQToMDI::InputRateProblem(std::int32_t rate) {
  if (rate >= kMinInputRate && rate <= kMaxInputRate) return {};
  char why[160];
  std::snprintf(why, sizeof why, "input sample rate %d Hz is outside what DRM reception takes (%d Hz to %d MHz)", rate,
                kMinInputRate, kMaxInputRate / 1000000);
  return why;
}

// Counted in sample pairs, while WriteIq takes and returns doubles, so a free space of 100 takes
// 200 values.
std::int32_t Layer1IQToMDI::GetFreeInputSpace() const {
  const std::int64_t v = impl_->stagingCapacity_ - impl_->staging_.count.load();
  return v < 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(v, INT32_MAX));
}

// The two counts are updated at different moments of a step, so while Process runs the sum can
// briefly miss samples or count them twice.
std::int64_t Layer1IQToMDI::UntakenInput() const {
  return impl_->staging_.count.load() + impl_->buffered_.load(std::memory_order_relaxed);
}

// True when the engine was ready at the last refresh or when samples are staged, even too few for
// a full engine step.
bool Layer1IQToMDI::HasPendingInput() const {
  if (!impl_->initialized_.load()) return false;
  return impl_->ready_.load() || impl_->staging_.count.load() != 0;
}

// Adds confirmed timing realignments and confirmed frame moves, including those of earlier
// engines, and saturates at the 32-bit limits.
std::int32_t Layer1IQToMDI::GetRealignmentCount() const {
  const std::int64_t v = impl_->realignmentsConfirmed_.load(std::memory_order_relaxed) +
                         impl_->confirmedFrameMoves_.load(std::memory_order_relaxed);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Returns true if an earlier request was still waiting. False means either a newly posted request
// or a layer that is not initialized, in which case nothing is posted.
bool Layer1IQToMDI::RequestResync() {
  if (!impl_->initialized_.load()) return false;
  return impl_->requests_.resync.exchange(true);
}
// Has no initialization check: a request posted early waits for the first Process.
bool Layer1IQToMDI::RequestStreamResync() { return impl_->requests_.streamResync.exchange(true); }

// Before initialization the hint is stored directly and Initialize puts it into the configuration;
// afterwards it is posted for the next step.
void Layer1IQToMDI::SetOccupancyHint(std::int32_t occupancy) {
  if (impl_->initialized_.load())
    impl_->requests_.occupancy.store(occupancy);
  else
    impl_->occupancyHint_ = occupancy;
}
void Layer1IQToMDI::RetuneWithOccupancyHint(std::int32_t occupancy) {
  if (impl_->initialized_.load())
    impl_->requests_.retune.store(occupancy);
  else
    impl_->occupancyHint_ = occupancy;
}
// Returns the mode still waiting to be applied, or -1 when the last one has been taken; it does
// not tell the mode in force.
std::int32_t Layer1IQToMDI::SetDcCorrectionMode(std::int32_t mode) { return impl_->requests_.dc.exchange(mode); }
std::int32_t Layer1IQToMDI::SetIqImbalanceMode(std::int32_t mode) { return impl_->requests_.iq.exchange(mode); }
void Layer1IQToMDI::SetSlipGuess(bool on) {
  const std::int32_t before = impl_->requests_.slipWanted.exchange(on ? 1 : 0);
  // Logged here because Initialize takes the setting over silently; on a running layer
  // ApplyPendingConfig does the logging.
  if (!impl_->initialized_.load() && (before != 0) != on)
    mivo::Logf("SLIP", "missing-sample guessing in the decoder (slip detection, frame position check) %s",
               on ? "on" : "off (v2 framed input)");
}
// Initialize does not read this request; the first Process does, and it rebuilds the engine if the
// value differs and no input has been fed yet.
void Layer1IQToMDI::SetSlipRealign(bool on) { impl_->requests_.slipRealign.store(on ? 1 : 0); }
void Layer1IQToMDI::SetAnnouncedModeSwitch(bool on) { impl_->requests_.announced.store(on ? 1 : 0); }
void Layer1IQToMDI::SetGapResyncEnabled(bool on) { impl_->staging_.gapResync.store(on); }

// Call before Initialize, which copies the mode into the engine configuration and the host.
void Layer1IQToMDI::SetForcedMode(rx::RobustnessMode mode) { impl_->forcedMode_ = mode; }
void Layer1IQToMDI::SetTrackingAcquiredCallback(std::function<void()> cb) {
  // Kept for the host that a later Initialize creates, and passed at once to one that already
  // exists.
  impl_->trackingCallback_ = cb;
  if (impl_->host_) impl_->host_->SetTrackingAcquiredCallback(std::move(cb));
}
void Layer1IQToMDI::SetOutputStream(ThreadSafeStream* stream) {
  impl_->outputStream_ = stream;
  if (impl_->writer_) impl_->writer_->AttachStream(stream);
}
// Before initialization the recorder is attached directly. Afterwards it is posted under the
// staging mutex for the next step, so it does not change in the middle of one; a second post
// before then replaces the first.
void Layer1IQToMDI::SetRsiOutput(std::shared_ptr<RsiRecorder> recorder) {
  if (!impl_->initialized_.load()) {
    impl_->AttachRsi(std::move(recorder));
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->staging_.mutex);
  impl_->pendingRsi_ = std::move(recorder);
  impl_->rsiPending_ = true;
}

// Used at the next engine build, so it has to be set before Initialize to affect the first engine.
void Layer1IQToMDI::SetEngineFactory(Layer1EngineFactory factory) { impl_->factory_ = std::move(factory); }

// Works for 48 kHz input alone; at other rates, or without an engine, an empty result comes back
// and nothing is dropped.
rx::InputAlignment Layer1IQToMDI::AlignToSuperframe(std::int32_t pending, double minSeconds) {
  if (!impl_->engine_ || impl_->inputRate_ != 48000) return {};
  const std::int64_t t = impl_->NowMs();
  impl_->host_->SetNow(t);
  // Staged samples are moved in first, as far as there is room, so the alignment works on the
  // input that has already arrived.
  impl_->DrainStaging(t);
  const rx::InputAlignment r = impl_->engine_->alignInputToSuperframe(std::max(pending, 0), minSeconds, t);
  // Dropping samples breaks the continuity the detector's history relies on, so it starts over
  // rather than compare across the cut.
  if (r.samplesDropped > 0) impl_->host_->JumpDetector().reset();
  impl_->RefreshStatusCache();
  return r;
}

}  // namespace drm
