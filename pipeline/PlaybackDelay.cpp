#include "pipeline/PlaybackDelay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/Log.h"
#include "pipeline/SoundCard.h"

namespace mivo::pipeline {

void PlaybackDelay::Reset(int deviceRate, std::int64_t bufferMs, int latencyMode) {
  deviceRate_ = deviceRate;
  bufferMs_ = bufferMs;
  latencyMode_ = latencyMode;
  timing_ = false;
  maxLateMs_ = 0;
  setDelayS_ = 0.0;
  patternFromStart_ = true;
  anchored_ = false;
  heldLate_.clear();
  extraLeadInTaken_ = 0;
}

double PlaybackDelay::TakeInputTime() {
  const double inputTime = inputTime_;
  inputTime_ = std::numeric_limits<double>::quiet_NaN();
  return inputTime;
}

void PlaybackDelay::SetDeliverySeconds(double seconds, int sampleRate) {
  deliveryFrames_ = std::isfinite(seconds) && seconds > 0.0 && sampleRate > 0
                        ? std::llround(std::min(seconds, 10.0) * sampleRate)
                        : 0;
}

void PlaybackDelay::SetDeliveryWanderSeconds(double seconds) {
  deliveryWanderS_ = std::isfinite(seconds) ? std::clamp(seconds, 0.0, kDeliveryWanderLimitS) : 0.0;
}

double PlaybackDelay::NoteArrival(std::int64_t nowNs, std::size_t n, int sampleRate) {
  // A gap of more than a second is an outage, not jitter, and starts anew.
  if (!timing_) {
    timing_ = true;
    baseNs_ = nowNs;
    deliveredS_ = 0.0;
  }
  const std::int64_t expected = baseNs_ + static_cast<std::int64_t>(deliveredS_ * 1e9);
  const std::int64_t lateNs = nowNs - expected;
  if (lateNs < 0) {
    // Earlier than the pattern: the pattern's start was late. What is queued is heard that much
    // later than the pattern now says, so the delay to hold is that much longer.
    baseNs_ += lateNs;
    if (patternFromStart_ && setDelayS_ > 0.0) setDelayS_ -= static_cast<double>(lateNs) / 1e9;
  } else if (lateNs > 1000000000) {
    baseNs_ = nowNs;
    deliveredS_ = 0.0;
  } else if (lateNs <= 1000000000) {
    maxLateMs_ = std::max<std::int64_t>(maxLateMs_, lateNs / 1000000);
  }
  const double deliveredBefore = deliveredS_;
  deliveredS_ += static_cast<double>(n) / sampleRate;
  return deliveredBefore;
}

void PlaybackDelay::Delivered(std::size_t n) {
  deliveryFrames_ = std::max<std::int64_t>(0, deliveryFrames_ - static_cast<std::int64_t>(n));
}

std::int64_t PlaybackDelay::LeadInMs(int sampleRate) const {
  const int latencyClass = std::clamp(latencyMode_, 0, 2);
  const std::int64_t wait = std::max<std::int64_t>(kLeadInMs[latencyClass], maxLateMs_);
  // The rest of the delivery this block opens is queued behind it before the next can be late.
  const std::int64_t delivered = sampleRate > 0 ? deliveryFrames_ * 1000 / sampleRate : 0;
  return std::max<std::int64_t>(wait - delivered, kLeadInFloorMs[latencyClass]) + bufferMs_ +
         std::llround(1000.0 * deliveryWanderS_);
}

void PlaybackDelay::TakeExtraLeadIn(std::uint64_t extra) {
  if (extra == extraLeadInTaken_) return;
  // The start's lead-in played longer (the device took more than its buffer): everything
  // queued is heard that much later, and that is the delay the start set.
  const double moved = static_cast<double>(extra - extraLeadInTaken_);
  extraLeadInTaken_ = extra;
  anchorFrames_ += moved;
  firstAnchorFrames_ += moved;
  setDelayS_ += moved / deviceRate_;
  mivo::Logf("PortAudio", "the device took %.0f ms more than its buffer at the start: played as lead-in (%.0f ms so far)",
             1000.0 * moved / deviceRate_, 1000.0 * static_cast<double>(extra) / deviceRate_);
}

double PlaybackDelay::RestartAfterDry(std::int64_t nowNs, double deliveredBefore, std::size_t n, int sampleRate,
                                      double fillS) {
  // The delay holds: the producer was away (a decoder that lost its signal delivers nothing)
  // and the block is its first after. It is heard the set delay after it came, as the first
  // block was: silence up to there, the device's own buffer counted once (it is full, of the
  // dry spell's zeros). A fresh lead-in on top (the device buffer twice, the jitter the whole
  // run saw) moved every later sound by up to 0.6 s. The producer's pattern starts anew here:
  // how much it did not deliver is not known. A delivery of several blocks at once (a DRM
  // superframe: ten frames) is due at its last block, so its first comes as late as the rest of
  // the delivery is long: that much less silence goes before it.
  const double firstLate =
      std::max(0.0, static_cast<double>(deliveryFrames_ - static_cast<std::int64_t>(n)) / sampleRate);
  baseNs_ = nowNs - static_cast<std::int64_t>((deliveredBefore + firstLate) * 1e9);
  patternFromStart_ = false;
  return setDelayS_ - static_cast<double>(bufferMs_) / 1000.0 - fillS - firstLate;
}

void PlaybackDelay::Anchor(std::int64_t from, double inputTime) {
  anchored_ = true;
  cutting_ = false;
  anchorFrames_ = static_cast<double>(from) - inputTime * deviceRate_;
  firstAnchorFrames_ = anchorFrames_;
  if (card_ != nullptr) card_->NoteDelayMoved(0.0);
}

PlaybackDelay::Placement PlaybackDelay::Place(std::int64_t from, double inputTime, std::size_t frames) {
  // The block is heard at the delay the start set after the input it came from. A fault that
  // made the input shorter or longer (samples lost, noise or a burst put in) moves the sound
  // after it against its delivery, not against the input: silence fills what the input grew
  // by, and what came after its time (the ring ran dry meanwhile, the listener heard that
  // silence) is left out. Nothing is repeated or skipped beyond the silence heard.
  const double error = static_cast<double>(from) - (anchorFrames_ + inputTime * deviceRate_);
  const double tolerance = kTimelineToleranceS * deviceRate_;
  Placement p;
  // What is left of the error once this block is queued: the delay's own wander, for the
  // status line.
  p.residual = error;
  if (std::fabs(error) > kTimelineRestartS * deviceRate_) {
    // Another timeline (a producer started anew): held from here.
    p.kind = Placement::kRestart;
    anchorFrames_ = static_cast<double>(from) - inputTime * deviceRate_;
    cutting_ = false;
    p.residual = 0.0;
  } else if (error < -tolerance) {
    p.kind = Placement::kEarly;
    cutting_ = false;
    p.residual = 0.0;
    p.silence = static_cast<std::size_t>(std::llround(-error));
  } else if (error > tolerance || (cutting_ && error >= 1.0)) {
    // What came after its time is left out, over as many blocks as it takes; after the ring ran
    // dry a few milliseconds of it as well. Followed, each dry spell of up to the tolerance (and
    // what a longer lateness left after the block it cut) stayed in the delay for good: a
    // decoder whose superframes came up to 200 ms late after a fault ran the ring dry four
    // times in 8 s, +49 ms.
    p.kind = Placement::kLate;
    const auto lateFrames = static_cast<std::size_t>(std::llround(error));
    p.late = std::min(lateFrames, frames);
    cutting_ = lateFrames > p.late;
    p.residual = error - static_cast<double>(p.late);
  } else {
    // Within the tolerance: the two clocks' drift and the frames' timing wander. The decoded
    // sound runs on the transmitter's clock, the input's times and the device on the receiver's:
    // a recording 12 ppm off is 0.7 ms a minute more or less sound than the device takes.
    // Followed into the delay, that walked it 28 ms off in 40 minutes; instead the delay holds
    // and the block is made a few frames shorter or longer (single frames left out or played
    // twice, spread over it), a part of the error a block, so the wander of a few samples
    // moves nothing.
    p.kind = Placement::kWithin;
    const double maxFrames = std::max(1.0, std::floor(static_cast<double>(frames) * kTimelineCorrectMax));
    p.correction = static_cast<int>(std::llround(std::clamp(kTimelineFollow * error, -maxFrames, maxFrames)));
    p.residual = error - p.correction;
    cutting_ = false;
  }
  return p;
}

void PlaybackDelay::NoteMoved(double residual) {
  if (card_ != nullptr) card_->NoteDelayMoved((anchorFrames_ - firstAnchorFrames_ + residual) / deviceRate_);
}

bool PlaybackDelay::TakeHeldLate(std::vector<float>& into) {
  into.swap(heldLate_);
  return std::exchange(heldLateLost_, false);
}

void PlaybackDelay::HoldLate(std::vector<float>& held, const float* block, std::size_t floats, std::size_t limit,
                             bool lost) {
  if (held.size() + floats > limit) return;
  held.insert(held.end(), block, block + floats);
  heldLate_.swap(held);
  heldLateLost_ = lost;
}

const std::vector<float>& PlaybackDelay::Corrected(const float* data, std::size_t frames, std::size_t ch,
                                                   int correction) {
  const auto c = static_cast<std::size_t>(std::abs(correction));
  corrected_.clear();
  corrected_.reserve((frames + c) * ch);
  std::size_t j = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    const bool mark = j <= c && i == j * frames / (c + 1);
    if (mark) ++j;
    if (mark && correction > 0) continue;
    corrected_.insert(corrected_.end(), data + i * ch, data + (i + 1) * ch);
    if (mark) corrected_.insert(corrected_.end(), data + i * ch, data + (i + 1) * ch);
  }
  return corrected_;
}

}  // namespace mivo::pipeline
