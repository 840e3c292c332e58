/*
 * Carries a receiver through search and tracking. SetInStartMode writes a fresh set of channel
 * parameters and clears the run state; FAC and SDC blocks then pass through ApplyFac and ApplySdc
 * into the DRMParameters, and the returned results tell the engine which frame it has and whether
 * to search again. OnTrackingAcquired moves the FAC bookkeeping to stricter rules until the next
 * restart. Direct access to parameter fields happens under ParamsLock, while the counters, the
 * fail streak and the peak level are plain members without a lock.
 */
#include "drm/front/Layer1ReceiverHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <mutex>

#include "common/Log.h"
#include "common/Numeric.h"
#include "drm/mdi/DiagnosticFile.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/service/DRMParameters.h"
#include "drm/service/FacApplication.h"
#include "drm/service/SdcApplication.h"

namespace drm {

namespace {

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Inverse of the points-to-code choice in SetInStartMode: 0, 1, 2 give 4, 16, 64. Any other code
// gives 0, so a caller can tell that no constellation is known.
std::int32_t PointsForCode(std::int32_t code) {
  switch (code) {
    case 0: return 4;
    case 1: return 16;
    case 2: return 64;
    default: return 0;
  }
}


}  // namespace

SdcBlockDump::SdcBlockDump(std::string name) : dump_(std::move(name), true) {}

SdcBlockDump::~SdcBlockDump() = default;

// The buffer starts zeroed and only set bits are ORed in, so the padding of the last byte is 0.
// For n = 10 it has 4 + 2 bytes; bits[0] becomes 0x80 of byte 4 and bits[9] becomes 0x40 of byte
// 5.
void SdcBlockDump::Write(const std::uint8_t* bits, std::size_t n) {
  if (!dump_.Ready()) return;
  std::vector<std::uint8_t> buf(4 + (n + 7) / 8, 0);
  const auto count = static_cast<std::uint32_t>(n);
  for (int k = 0; k < 4; ++k) buf[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(count >> (8 * k));
  for (std::size_t k = 0; k < n; ++k)
    if (bits[k]) buf[4 + k / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
  dump_.Append(buf.data(), buf.size());
}

Layer1ReceiverHost::Layer1ReceiverHost(DRMParameters* params, std::int32_t inputRate, RobustnessMode forcedMode)
    : params_(params), inputRate_(inputRate), forcedMode_(forcedMode) {
  // One tenth of the input rate in samples: 48000 gives 4800, 192000 gives 19200. The product is
  // formed in 64 bits because a rate above about 447000 would overflow 32. Rates below 10 round to
  // 0 and take the 4800 fallback, which keeps the period positive.
  const std::int64_t period = static_cast<std::int64_t>(inputRate) * 4800 / 48000;
  levelPeriod_ = (inputRate > 0 && period > 0) ? static_cast<std::int32_t>(period) : 4800;
  // The symbol lengths in GetModeCorrelations are counted in samples at 48 kHz, so the capture is
  // of use at that rate only. At other rates the buffer stays empty, and Capture must not be
  // called unless CaptureOn() is true.
  captureOn_ = inputRate == 48000;
  if (captureOn_) capture_.assign(kCaptureSamples, {0.f, 0.f});
}

Layer1ReceiverHost::~Layer1ReceiverHost() = default;

rx::ChannelCodingInfo Layer1ReceiverHost::GetChannelCoding() {
  rx::ChannelCodingInfo c;
  ParamsLock lock(params_);
  c.mscPoints = PointsForCode(params_->channel.mscMode);
  // The constellation and the multiplex are read under one lock, so the answer can't mix two
  // states of the parameters.
  const MultiplexLengths mux = params_->multiplex;
  c.protection.protectionA = mux.protectionA;
  c.protection.protectionB = mux.protectionB;
  for (int i = 0; i < kNumStreams; ++i) c.protection.partABytes += mux.lengthA[i];
  c.stream0Bytes = mux.lengthA[0];
  return c;
}

// Applies the block first and fills the result from the parameters as they stand afterwards. The
// counters and the streak are updated last, by rules that depend on tracking_.
rx::FacBlockResult Layer1ReceiverHost::OnFacBlock(const std::uint8_t* bits, std::size_t count, int path) {
  lastFacMs_ = nowMs_;
  facPath_ = path != 0;
  rx::FacBlockResult r;
  // A null pointer is treated as an empty block: the zero count guards each later read of bits[].
  if (bits == nullptr) count = 0;
  // ApplyFac can change the occupancy inside params_, so the old value has to be read before the
  // call.
  const std::int32_t before = params_->GetSpectrumOccupancy();
  const bool applied = ApplyFac(arbiter_, std::span<const std::uint8_t>(bits, count), *params_);
  const std::int32_t after = params_->GetSpectrumOccupancy();
  if (after != before && diagnostics_)
    mivo::Logf("Layer1", "SO change detected%s: %d -> %d", facPath_ ? "" : " (path2)", before, after);

  r.crcOk = applied;
  // The identity needs bits 1 and 2, hence at least three bits; a shorter block leaves frameIndex
  // at its default. Bits 1 and 0 make identity 2, which is frame 2 in modes A to D but frame 3 in
  // mode E.
  if (count >= 3) {
    // ETSI ES 201 980 clause 6.3.3: in modes A to D identity 3 is the first frame of a
    // superframe whose SDC carries the AFS index; a mode E superframe has four frames.
    const int identity = 2 * (bits[1] & 1) + (bits[2] & 1);
    if (params_->GetRobustnessMode() == RobustnessMode::E) {
      // Four frames: identity 0 first, 2 last; the toggle flag (bit 18) tells the middle two apart.
      const bool toggle = count > 18 && (bits[18] & 1);
      // Identities 1 and 3 both land on the toggle test: a set toggle gives frame 1, a clear one
      // frame 2. A block too short to hold bit 18 counts as clear.
      r.frameIndex = identity == 0 ? 0 : (identity == 2 ? 3 : (toggle ? 1 : 2));
    } else {
      r.frameIndex = identity == 3 ? 0 : identity;
    }
  }
  // A block that was not applied reports index 0, so the arbiter's value from an earlier block
  // isn't passed on as if it were new.
  r.reconfigurationIndex = applied ? arbiter_.reconfigurationIndex : 0;
  r.settled = arbiter_.isSettled();
  r.equalsCommitted = applied && arbiter_.matchesCommitted;
  std::int32_t occ = -1, il = 0, msc = 0, sdc = 0, svc = 0;
  if (arbiter_.takePending(occ, il, msc, sdc, svc)) {
    r.reacquisitionRequested = true;
    // Only 0 to 5 are passed on as a preset; anything else becomes -1. The log line prints the raw
    // value.
    r.occupancyPreset = occ >= 0 && occ <= 5 ? occ : -1;
    mivo::Logf("L1-ARB", "re-acquisition requested by FAC arbitration (preset SO %d)", occ);
  }
  {
    // Read after ApplyFac and in one locked section, so cells, occupancy and constellations
    // describe the same channel state. Without a cell layout the SDC cell count is 0.
    ParamsLock lock(params_);
    r.sdcCells = params_->channel.cellLayout ? params_->channel.cellLayout->sdcCellsPerSuperframe : 0;
    r.occupancy = params_->channel.spectrumOccupancy;
    r.shortInterleaving = params_->channel.shortInterleaving;
    r.mscPoints = PointsForCode(params_->channel.mscMode);
    const bool modeE = params_->robustnessMode == RobustnessMode::E;
    r.sdcPoints = (modeE || params_->channel.sdc16Qam == 0) ? 4 : 16;
    r.sdcRateFlag = modeE ? params_->channel.modeESdcBit : 0;
    ++params_->facStatus.count;
    if (applied) ++params_->facStatus.goodCount;
  }
  r.reconfigurationInProgress = params_->IsRecent(15000);
  r.inputLevel = peak_;
  const bool paramsEqual = r.equalsCommitted;

  // While searching, any applied block ends the fail streak. In tracking the block must also equal
  // the committed parameters; one with other parameters counts as good in facGoodTrk_ but leaves
  // streak_, goodCount_ and lockedLevel_ alone.
  if (!tracking_) {
    if (!applied) {
      ++facFailAcq_;
      FailedFac();
    } else {
      ++facGoodAcq_;
      streak_ = 0;
      // The first good block after a restart sets the level outright, later ones move it by a
      // tenth: with 1000 held and a peak of 2000 it becomes 1100.
      lockedLevel_ = lockedLevel_ <= 0 ? peak_ : 0.1 * peak_ + 0.9 * lockedLevel_;
    }
  } else if (!applied) {
    ++facFailTrk_;
    FailedFac();
  } else {
    ++facGoodTrk_;
    if (paramsEqual) {
      ++goodCount_;
      streak_ = 0;
      lockedLevel_ = lockedLevel_ <= 0 ? peak_ : 0.1 * peak_ + 0.9 * lockedLevel_;
    } else if (streak_ > 0) {
      mivo::Logf("L1-WD", "tracking: CRC-OK FAC with other channel params does not reset the FAC-fail count (%d)",
                 streak_);
    }
  }

  ++facLogCount_;
  if (diagnostics_ && (facLogCount_ <= 30 || facLogCount_ % 100 == 0)) {
    mivo::Logf("FAC", "CRC %s frame_id=%d SO=%d %s%s (trk:%llu/%llu acq:%llu/%llu)", applied ? "OK" : "FAIL",
               r.frameIndex, r.occupancy, tracking_ ? "TRK" : "ACQ", facPath_ ? "" : " fill",
               static_cast<unsigned long long>(facGoodTrk_), static_cast<unsigned long long>(facGoodTrk_ + facFailTrk_),
               static_cast<unsigned long long>(facGoodAcq_), static_cast<unsigned long long>(facGoodAcq_ + facFailAcq_));
  }
  return r;
}

// Counts one more failure in a row and reports at 10, 20, up to 60, and once more at 61; a longer
// streak prints no more of these lines. It starts no re-acquisition itself.
void Layer1ReceiverHost::FailedFac() {
  const std::int32_t s = ++streak_;
  if ((s % 10 == 0 && s <= 60) || s == 61) {
    const std::int64_t now = SteadyNs();
    const long long dtUs = streakReportNs_ == 0 ? 0 : static_cast<long long>((now - streakReportNs_) / 1000);
    double mer, sro, sroDelta;
    std::int32_t acq;
    {
      // The values are copied under the lock and printed after it is released, so logging doesn't
      // hold up other users of the parameters.
      ParamsLock lock(params_);
      mer = params_->front.mer;
      sro = params_->front.sampleRateOffset;
      sroDelta = params_->front.sampleRateOffset - previousSampleRateOffset_;
      acq = acquisitionState_;
    }
    mivo::Logf("L1-DIAG", "acqu_restart_count=%d dt_us=%lld d_cnt=%d (state=%s acqstate=%d MER=%.1f rResOff=%.5f resOffDelta=%.5f)",
               s, dtUs, s - streakAtReport_, tracking_ ? "TRK" : "ACQ", acq, mer, sro, sroDelta);
    streakReportNs_ = now;
    streakAtReport_ = s;
  }
  // Prints at streaks of 75, 100, 125 and so on, and only if acquisitionState_ is not 0. It
  // changes no state.
  if (params_->IsRecent(15000) && acquisitionState_ != 0 && s > 60 && s % 25 == 0)
    mivo::Logf("L1-DIAG", "FAC fail=%d > %d but reconfiguration in progress \u2014 holding re-acquisition", s, 60);
}

// ApplySdc writes straight into the parameters, so the multiplex is saved first and put back if
// the block is not good. A null or empty block returns the default result and is not counted.
rx::SdcBlockResult Layer1ReceiverHost::OnSdcBlock(const std::uint8_t* bits, std::size_t count) {
  rx::SdcBlockResult r;
  if (bits == nullptr || count == 0) return r;
  // Dumped before it is applied, so the file also holds blocks that are then rejected.
  if (sdcDump_) sdcDump_->Write(bits, count);

  const MultiplexLengths before = params_->Multiplex();
  const DecodeState s = ApplySdc(&sdcApply_, std::span<const std::uint8_t>(bits, count), *params_);
  ParamsLock lock(params_);
  ++params_->sdcStatus.count;
  if (s == DecodeState::kGood) {
    ++params_->sdcStatus.goodCount;
    r.accepted = true;
    // Compares the two protection levels only; a block that changes nothing but stream lengths
    // leaves this false.
    r.protectionChanged = params_->multiplex.protectionA != before.protectionA ||
                          params_->multiplex.protectionB != before.protectionB;
  } else {
    // A block that did not apply leaves the multiplex description as it was.
    params_->multiplex = before;
  }
  return r;
}

// Both outputs are written even when the result is false, so the caller must check the return
// value before using them.
bool Layer1ReceiverHost::GetModeAndOccupancy(RobustnessMode& mode, std::int32_t& occupancy) {
  ParamsLock lock(params_);
  const AnnouncedChannel& next = params_->next.channel;
  mode = next.robustnessMode;
  occupancy = next.spectrumOccupancy;
  return params_->next.channelValid;
}

void Layer1ReceiverHost::ClearChannelParameters() {
  ParamsLock lock(params_);
  params_->next.ClearChannel();
}

// Writes mode and occupancy into the parameters and remembers both. A negative lastOccupancy_
// means none was set yet, so the first call logs no change.
void Layer1ReceiverHost::InitsForSpectrumOccup(RobustnessMode mode, std::int32_t occupancy) {
  ++initsCount_;
  params_->SetRobustnessMode(mode);
  params_->SetSpectrumOccupancy(occupancy);
  if (diagnostics_ && lastOccupancy_ >= 0 && lastOccupancy_ != occupancy)
    mivo::LogLine("Layer1", "InitsForSpectrumOccup: SO changed, clearing post-OFDM buffers");
  lastMode_ = mode;
  lastOccupancy_ = occupancy;
}

// Follows an occupancy change without writing the parameters or counting an init. It does nothing
// until an earlier call has set a first occupancy.
void Layer1ReceiverHost::NoteOccupancy(std::int32_t occupancy) {
  if (lastOccupancy_ < 0 || lastOccupancy_ == occupancy) return;
  if (diagnostics_) mivo::LogLine("Layer1", "InitsForSpectrumOccup: SO changed, clearing post-OFDM buffers");
  lastOccupancy_ = occupancy;
}

void Layer1ReceiverHost::ConfigureTimingJumpDetector(std::int32_t useful, std::int32_t guard) {
  jumpDetector_.configure(useful, guard);
}

// Returns a ratio, not hertz: carriers times carrier spacing, divided by the nominal channel
// width. 200 carriers with an FFT of 1024 at 48000 Hz span 9375 Hz, which over 10000 gives 0.9375.
// An unknown mode or a missing layout gives the neutral 1.0.
double Layer1ReceiverHost::GetNominalBandwidth(RobustnessMode mode, std::int32_t occupancy, std::int32_t) {
  if (!IsKnownMode(mode)) return 1.0;
  const std::int32_t rate = mode == rx::RobustnessMode::E ? 192000 : 48000;
  const auto layout = rx::buildSuperframeLayout(mode, occupancy, rate);
  if (!layout || layout->fftSize == 0) return 1.0;
  static constexpr double kNominal[6] = {4500, 5000, 9000, 10000, 18000, 20000};
  const double nominal = mode == rx::RobustnessMode::E ? 100000.0 : (occupancy >= 0 && occupancy <= 5 ? kNominal[occupancy] : 10000.0);
  return static_cast<double>(layout->carrierCount) / layout->fftSize * rate / nominal;
}

// Splits the input where a level falls due, because UpdateSignalLevel lowers peak_ and later
// samples must be compared with the lowered value. With a period of 4800, a count of 4700 and n =
// 300, it takes 100 samples, publishes, then takes 200.
void Layer1ReceiverHost::TrackLevels(const std::complex<double>* s, std::size_t n) {
  while (n > 0) {
    // Up to the next publication; the peak of a run is the same whatever the order of its samples.
    const std::size_t run = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(levelPeriod_ - levelCount_, 1)));
    peak_ = std::max(peak_, mivo::math::peakMagnitude(reinterpret_cast<const double*>(s), 2 * run));
    levelCount_ += static_cast<std::int32_t>(run);
    if (levelCount_ >= levelPeriod_) UpdateSignalLevel();
    s += run;
    n -= run;
  }
}

// The level is in dB against 32768, plus 34: a peak of 3276.8 is -20 dB and gives 14. A peak of 0
// or less takes -200, since its logarithm doesn't exist. If signalLevelValid is set, the stored
// level is left alone.
void Layer1ReceiverHost::UpdateSignalLevel() {
  {
    ParamsLock lock(params_);
    if (!params_->front.signalLevelValid) {
      const double l = peak_ > 0 ? 20.0 * std::log10(peak_ / 32768.0) : -200.0;
      params_->front.signalLevelDbuv = l + 34.0;
    }
  }
  // The peak decays after it was published, so that the reading can fall again: 15 per period,
  // then 2 per period once below 15, as in 40, 25, 10, 8.
  if (peak_ >= 15.0)
    peak_ -= 15.0;
  else if (peak_ > 1.0)
    peak_ -= 2.0;
  levelCount_ = 0;
}

// Order matters here: the old mode, occupancy and counters are logged first, then overwritten. The
// word 0x0105 splits into reason 5 and flag 1.
double Layer1ReceiverHost::SetInStartMode(const rx::StartModeRequest& q, std::uint16_t reasonWord, std::int64_t nowMs) {
  // Set before the logging, which takes the time since the last FAC block from it.
  nowMs_ = nowMs;
  const auto reason = static_cast<std::uint8_t>(reasonWord & 0xff);
  const auto flag = static_cast<std::uint8_t>(reasonWord >> 8);
  const auto modeBefore = params_->GetRobustnessMode();
  const std::int32_t occBefore = params_->GetSpectrumOccupancy();
  LogRestartReason(q, reason, flag, modeBefore, occBefore);
  if (diagnostics_ && startModeCount_ > 0 && reason == rx::kRestartOccupancyChange &&
      q.occupancy != lastOccupancy_)
    mivo::LogLine("Layer1", "InitsForSpectrumOccup: SO changed, clearing post-OFDM buffers");
  ++startModeCount_;
  mivo::Logf("L1-SIS", "SetInStartMode #%llu cycle=%d init_mode=%d last_mode=%d last_so=%d cur_mode=%d cur_so=%d",
             static_cast<unsigned long long>(startModeCount_), q.modeE ? 1 : 0, ModeCode(forcedMode_),
             IsKnownMode(lastMode_) ? ModeCode(lastMode_) : -1, lastOccupancy_, ModeCode(q.mode), q.occupancy);
  if (diagnostics_) mivo::Logf("L1-DIAG", "SetInStartMode: reacquisition started (cycle=%d)", q.modeE ? 1 : 0);

  std::int32_t code;
  if (!q.modeE) {
    params_->SetSampleRate(48000);
    params_->SetRobustnessMode(q.mode);
    params_->SetSpectrumOccupancy(q.occupancy);
    // Must stay the inverse of PointsForCode. Points other than 4 and 16 become code 2 here; mode
    // E has just codes 0 and 1.
    code = q.mscPoints == 4 ? 0 : (q.mscPoints == 16 ? 1 : 2);
  } else {
    params_->SetSampleRate(192000);
    params_->SetSpectrumOccupancy(q.occupancy);
    params_->SetRobustnessMode(RobustnessMode::E);
    code = q.mscPoints == 4 ? 0 : 1;
  }
  params_->SetMscMode(code);
  params_->SetInterleaver(q.shortInterleaving);
  params_->SetSdcMode(q.sdcPoints != 4 ? 1 : 0, q.sdcRateFlag);

  {
    ParamsLock lock(params_);
    params_->reconfigurationIndex = 0;
    // Takes ParamsLock a second time on the same thread, so that lock has to remain re-entrant.
    ClearChannelParameters();
    // keepFrequency saves only the acquisition offset; the tracking offset, timing and sample-rate
    // offset restart from 0 either way.
    if (!q.keepFrequency) params_->front.freqOffsetAcq = 0.0;
    params_->front.freqOffsetTrk = 0.0;
    params_->front.timingTracking = 0;
    params_->front.sampleRateOffset = 0.0;
    acquisitionState_ = 0;
    params_->toggleFlag = -1;
    params_->front.trackingStatus.status = DecodeState::kNone;
    params_->front.frameSyncStatus.status = DecodeState::kNone;
    params_->facStatus.status = DecodeState::kNone;
    params_->sdcStatus.status = DecodeState::kNone;
    params_->audioStatus.status = DecodeState::kNone;
    params_->audioStatus2.status = DecodeState::kNone;
  }
  arbiter_.reset(1);
  arbiter_.acceptAtOnce = false;
  lastMode_ = q.mode;
  lastOccupancy_ = q.occupancy;
  // From here FAC blocks count as acquisition again. Resetting lastFacMs_ below makes the
  // starvation time run from this restart, not from the last block before it.
  tracking_ = false;
  streak_ = 0;
  goodCount_ = 0;
  lockedLevel_ = 0.0;
  lastFacMs_ = nowMs;
  // Called last and outside the lock, so the hook finds the new parameters and the cleared state
  // in place.
  if (reacquisitionHook_) reacquisitionHook_();
  return 0.0;
}

// Only logs, from members that SetInStartMode clears afterwards. The limits in the texts are
// literals, so a change of the real limits has to be repeated here. An occupancy change falls
// through and prints two lines.
void Layer1ReceiverHost::LogRestartReason(const rx::StartModeRequest& q, std::uint8_t reason, std::uint8_t flag,
                                          RobustnessMode modeBefore, std::int32_t occBefore) {
  switch (reason) {
    case rx::kRestartFacStarvation:
      mivo::Logf("L1-FACSTARVE", "no FAC block for %llds in TRACKING \u2014 SetInStartMode",
                 static_cast<long long>((nowMs_ - lastFacMs_) / 1000));
      if (q.occupancy != occBefore)
        mivo::Logf("L1-FACSTARVE", "restoring committed SO %d (params carried %d)", q.occupancy, occBefore);
      break;
    case rx::kRestartSymbolLimitAfterFac:
      mivo::LogLine("L1-ARB", "acquisition timeout after a CRC-OK FAC -> full re-acquisition instead of SO cycling");
      break;
    case rx::kRestartOccupancyChange:
      mivo::Logf("Layer1", "confirmed mid-stream SO change%s -> in-place re-acquisition", facPath_ ? "" : " (path2)");
      [[fallthrough]];
    case rx::kRestartArbitration:
      mivo::Logf("Layer1", "SO change -> in-place re-acquisition at SO %d mode %d", q.occupancy, ModeCode(q.mode));
      break;
    case rx::kRestartHostMode:
      mivo::Logf("RECONF",
                 "announced robustness mode change in effect: %c \u2192 %c (spectrum occupancy %d), re-acquiring in "
                 "the new mode",
                 rx::RobustnessModeLetter(modeBefore), rx::RobustnessModeLetter(q.mode), q.occupancy);
      break;
    case rx::kRestartProbation:
      mivo::Logf("L1-PROB", "Tracking probation failed (good=%d/%d in %d frames) \u2192 SetInStartMode", goodCount_, 2, 15);
      break;
    case rx::kRestartFacFailures:
      if (diagnostics_)
        mivo::Logf("L1-DIAG", "FAC fail=%d > %d (%s, cur=%.0f locked=%.0f) MER=%.1f \u2192 SetInStartMode", streak_,
                   flag ? 15 : 60, flag ? "switch" : "fade", peak_, lockedLevel_, params_->FrontLayer().mer);
      break;
    case rx::kRestartJumpOutOfRange:
    case rx::kRestartTimingJump:
      mivo::Logf("SLIP",
                 "samples slipped by about %d, then 2 FAC blocks in a row failed (MER %.1f dB, reference %.1f dB) "
                 "\u2192 resynchronising",
                 lastTimingJump_, params_->FrontLayer().mer, -1.0);
      break;
    case rx::kRestartRealignFailed:
      mivo::Logf(
          "SLIP",
          "FAC blocks failed %d times after the window moved \u2192 resynchronising (not counted as a sample slip)", 8);
      break;
    case rx::kRestartStall:
      mivo::Logf("B5-WD", "no CRC-valid SDC for %d frames in tracking (SO=%d) \u2014 forcing reacquisition", 25, occBefore);
      break;
    default:
      break;
  }
}

// goodCount_ restarts so that it counts matching blocks from this moment. acquiredSinceRebuild_
// survives later restarts until ClearAcquiredSinceRebuild. The callback runs after the lock is
// released.
void Layer1ReceiverHost::OnTrackingAcquired(RobustnessMode) {
  ++trackingCount_;
  tracking_ = true;
  acquiredSinceRebuild_ = true;
  goodCount_ = 0;
  arbiter_.reset(2);
  double mer;
  {
    ParamsLock lock(params_);
    params_->front.trackingStatus.status = DecodeState::kGood;
    params_->front.frameSyncStatus.status = DecodeState::kGood;
    mer = params_->front.mer;
  }
  if (diagnostics_) mivo::Logf("L1-DIAG", "Tracking acquired (2 consecutive FAC), MER=%.1f", mer);
  if (trackingCallback_) trackingCallback_();
}

// An OFDM guard interval repeats the end of its symbol, so samples one useful length apart
// correlate strongly when that length fits the signal. Scores modes A to D this way; false, with
// out untouched, until the capture has filled once.
bool Layer1ReceiverHost::GetModeCorrelations(double* out) {
  if (!captureOn_ || captured_ < static_cast<std::uint64_t>(kCaptureSamples)) return false;
  // Oldest sample first.
  std::rotate(capture_.begin(), capture_.begin() + capturePos_, capture_.end());
  // The rotation moved the oldest sample to index 0, so the next Capture must overwrite that one.
  capturePos_ = 0;
  constexpr int N = kCaptureSamples;
  double power = 0;
  for (const auto& s : capture_) power += double(s[0]) * s[0] + double(s[1]) * s[1];
  power /= N;
  static constexpr int kGuard[4] = {128, 256, 256, 352};
  static constexpr int kUseful[4] = {1152, 1024, 704, 448};
  auto x = [this](int k) { return std::complex<double>(capture_[static_cast<std::size_t>(k)][0], capture_[static_cast<std::size_t>(k)][1]); };
  for (int m = 0; m < 4; ++m) {
    const int G = kGuard[m], U = kUseful[m], S = G + U;
    // Number of whole symbols that can be folded without reading past the capture. For 448 + 352
    // it is 28001 / 800 = 35, and the highest index read is 35 * 800 - 2 + 800 = 28798, within
    // 28800.
    const int h = (N - G - U + 1) / S;
    double value = 0;
    if (h > 1 && power > 0) {
      std::vector<std::complex<double>> bins(static_cast<std::size_t>(S));
      std::complex<double> window = 0;
      for (int k = 0; k < G; ++k) window += x(k) * std::conj(x(k + U));
      for (int k = 0; k < h * S; ++k) {
        // Sums of the same position in successive symbols are added as complex numbers. A constant
        // frequency offset turns them all by the same angle, so they still add up, and the
        // magnitude is taken only at the end.
        bins[static_cast<std::size_t>(k % S)] += window;
        // Slides the window by adding the product that enters and dropping the one that leaves,
        // instead of summing G products at each position.
        if (k + 1 < h * S) window += x(k + G) * std::conj(x(k + G + U)) - x(k) * std::conj(x(k + U));
      }
      double best = 0;
      for (const auto& b : bins) best = std::max(best, std::abs(b));
      // The best bin holds h * G products of about the mean power each, so an exact repetition
      // scores near 1 whatever the input level or mode.
      value = best / (h * G * power);
    }
    modeCorrelations_[static_cast<std::size_t>(m)] = value;
    if (out != nullptr) out[m] = value;
  }
  return true;
}

}  // namespace drm
