#include "pipeline/DeviceClockWatch.h"

#include <algorithm>
#include <cmath>

#include "pipeline/DropoutAccount.h"
#include "pipeline/SoundCard.h"

namespace mivo::pipeline {

void DeviceClockWatch::Reset(int deviceRate, std::int64_t bufferMs) {
  rate_ = deviceRate;
  bufferMs_ = bufferMs;
  lagWindowOpen_ = false;
  lagFloorKnown_ = false;
  underflowNs_ = kNone;
  lastCallbackNs_ = kNone;
  leadInEnd_.store(0);
  extraLeadIn_.store(0);
  firstCallbackNs_ = kNone;
}

std::uint64_t DeviceClockWatch::LeadInExcess(std::uint64_t readPos, std::int64_t nowNs, std::uint64_t heard,
                                             std::uint64_t frames) {
  if (bufferMs_ <= 0 || readPos >= leadInEnd_.load(std::memory_order_acquire)) return 0;
  if (firstCallbackNs_ == kNone) {
    firstCallbackNs_ = nowNs;
    firstCallbackHeard_ = heard;  // the listener's time goes on over the stream's reopenings
  }
  const double rate = static_cast<double>(rate_);
  // Ahead of the wall clock after this callback, less the excess already played as lead-in.
  const double ahead = static_cast<double>(heard + frames - firstCallbackHeard_ -
                                           extraLeadIn_.load(std::memory_order_relaxed)) -
                       static_cast<double>(nowNs - firstCallbackNs_) * 1e-9 * rate;
  const double allowed = (static_cast<double>(bufferMs_) / 1000.0 + kLeadInExcessToleranceS) * rate;
  // At most kLeadInExcessLimitS in all: a device or a clock gone wrong holds the sound back no
  // longer.
  const double room = kLeadInExcessLimitS * rate - static_cast<double>(extraLeadIn_.load(std::memory_order_relaxed));
  if (ahead <= allowed || room < 1.0) return 0;
  const auto excess =
      std::min<std::uint64_t>(frames, static_cast<std::uint64_t>(std::llround(std::min(ahead - allowed, room))));
  extraLeadIn_.fetch_add(excess, std::memory_order_release);
  return excess;
}

void DeviceClockWatch::Track(std::int64_t nowNs, std::uint64_t frames, std::uint64_t& heard, bool underflow,
                             std::uint64_t readPos, DropoutAccount& dropouts) {
  if (rate_ <= 0) return;
  const double rate = static_cast<double>(rate_);
  // The whole process stood still (stopped, a machine suspended) and the host says nothing of
  // it: the device played out its buffer, then silence until this callback. That silence is
  // taken in at once, as a stall found by the lag windows is, so the lag after it holds.
  // Within the span of an underflow the lag windows take the gaps in (a sound server's recovery).
  const bool nearUnderflow = underflowNs_ != kNone &&
                             static_cast<double>(nowNs - underflowNs_) <= kStallSpan * kStallWindowS * 1e9;
  // A device that waits before it takes more of the start's lead-in (a sound server that took
  // 0.6 s at once, then nothing for 1.25 s) starts late: the listener heard the lead-in's silence
  // either way, and taken for a suspension it was counted as a dropout and the sound after it cut
  // by as much (0.6 to 1.06 s in starts of DRM+ xHE-AAC).
  const bool leadInPlaying = readPos < leadInEnd_.load(std::memory_order_acquire);
  if (!underflow && !nearUnderflow && !leadInPlaying && lastCallbackNs_ != kNone) {
    const double covered = static_cast<double>(lastCallbackFrames_) / rate + static_cast<double>(bufferMs_) / 1000.0;
    const double gap = static_cast<double>(nowNs - lastCallbackNs_) * 1e-9;
    if (gap > covered + kSuspendToleranceS) {
      const auto silent = static_cast<std::uint64_t>(std::llround((gap - covered) * rate));
      dropouts.NoteSilence(static_cast<std::int64_t>(heard), static_cast<std::int64_t>(silent));
      heard += silent;
      if (card_ != nullptr) card_->CountStall(static_cast<double>(silent) / rate);
    }
  }
  lastCallbackNs_ = nowNs;
  lastCallbackFrames_ = frames;
  const double lag = static_cast<double>(nowNs) * 1e-9 * rate - static_cast<double>(heard);
  if (!lagWindowOpen_) {
    lagWindowOpen_ = true;
    lagWindowStartNs_ = nowNs;
    lagWindowMin_ = lag;
  } else if (static_cast<double>(nowNs - lagWindowStartNs_) >= kStallWindowS * 1e9) {
    // The window closes before this callback: a late callback opens the next one. A sound
    // server's recovery rises over two windows or three (the first callbacks after it fill the
    // device at once, then it waits), so every rise within kStallSpan windows of an underflow is
    // part of its stall.
    const bool afterUnderflow = underflowNs_ != kNone &&
                                static_cast<double>(nowNs - underflowNs_) <= kStallSpan * kStallWindowS * 1e9;
    if (lagFloorKnown_ && afterUnderflow && lagWindowMin_ - lagFloor_ > kStallToleranceS * rate) {
      const auto stall = static_cast<std::uint64_t>(std::llround(lagWindowMin_ - lagFloor_));
      // The silence the device played, from where it ran dry on; what the underflowing callbacks
      // counted of it already is not counted twice.
      dropouts.NoteSilence(static_cast<std::int64_t>(underflowAt_ + stallTaken_), static_cast<std::int64_t>(stall));
      stallTaken_ += stall;
      heard += stall;
      lagWindowMin_ -= static_cast<double>(stall);
      if (card_ != nullptr) card_->CountStall(static_cast<double>(stall) / rate);
    }
    if (!lagFloorKnown_) firstLagFloor_ = lagWindowMin_;
    lagFloor_ = lagWindowMin_;
    lagFloorKnown_ = true;
    if (card_ != nullptr) card_->NoteDeviceLag((lagFloor_ - firstLagFloor_) / rate);
    lagWindowStartNs_ = nowNs;
    lagWindowMin_ = static_cast<double>(nowNs) * 1e-9 * rate - static_cast<double>(heard);
  } else {
    lagWindowMin_ = std::min(lagWindowMin_, lag);
  }
  if (underflow) {
    if (underflowNs_ == kNone ||
        static_cast<double>(nowNs - underflowNs_) > kStallSpan * kStallWindowS * 1e9) {
      underflowAt_ = heard;
      stallTaken_ = 0;
    }
    underflowNs_ = nowNs;
  }
}

}  // namespace mivo::pipeline
