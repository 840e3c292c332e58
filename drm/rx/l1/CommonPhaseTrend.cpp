// The trend of the symbols' common phase: the frequency offset's steady turn, followed by a loop
// of its own while the Doppler is low; the rest of the common phase is the fading's swing.
#include "drm/rx/l1/CommonPhaseTrend.h"

#include <cmath>

#include "common/Numeric.h"

namespace drm::rx {

namespace {

using mivo::math::kTwoPi;

// The common phase's trend (see follow): the gains a symbol of its step and of its phase.
// With 0.02 of the phase a carrier step's remainder, pulled in by the frequency loop, turned the
// pilots for seconds (mode B, -1 kHz: the readouts 1.5 dB off the unfaulted run's 3 s after);
// with 0.1 the trend keeps up with it and still leaves a deep fade's jump of the mean phase
// undone (mode A, two paths 1 ms apart at 40 dB: MSC WMER 30.5 dB, 31.5 undoing all of it).
constexpr double kTrendStepGain = 0.2, kTrendPhaseGain = 0.1;
constexpr int kTrendSettleSymbols = 30;
// The trend follows (see trendFollows_) while the Doppler read lies below this share of the symbol
// rate (0.75 Hz in modes A and B, 1 Hz in C, 1.2 Hz in D), and again once it falls below the lower
// share.
constexpr double kTrendOffShare = 0.02, kTrendOnShare = 0.015;
// The trend stands on a Doppler read of this many frames after a restart, not before: the first
// frame's correlation holds the pilots' placeholders (a clean signal read 0.76 Hz of Gaussian
// spread there, and the trend stood for four frames: readouts 0.7 dB off 3 s after a 200 ms burst
// in mode A restarted the search). Five frames cost the fast channels their start (mode B, 5 Hz,
// seed 1: 84 audio frames of 930 against 552).
constexpr int kTrendReads = 2;

}  // namespace

double CommonPhaseTrend::offWidthHz(double rs) { return kTrendOffShare * rs; }

void CommonPhaseTrend::reset() {
  trendPhase_ = trendStep_ = lastCommonPhase_ = 0.0;
  trendValid_ = false;
  trendFollows_ = true;
  trendReads_ = 0;
  trendAge_ = 0;
}

double CommonPhaseTrend::follow(double commonPhase) {
  const double step = trendValid_ ? std::remainder(commonPhase - lastCommonPhase_, kTwoPi) : 0.0;
  if (!trendValid_) {
    trendPhase_ = lastCommonPhase_ = commonPhase;
    trendStep_ = 0.0;
    trendValid_ = true;
    trendAge_ = 0;
  } else {
    lastCommonPhase_ = commonPhase;
    // At a Doppler the trend would follow (its loop has a time constant of some ten symbols) it
    // stands still: what it took out of the pilots then is the fading's own turn, which the time
    // filter must see to follow the channel (see trendFollows_).
    if (trendFollows_) {
      trendStep_ += kTrendStepGain * (step - trendStep_);
      trendPhase_ += trendStep_;
      trendPhase_ += kTrendPhaseGain * std::remainder(commonPhase - trendPhase_, kTwoPi);
    }
    trendPhase_ = std::remainder(trendPhase_, kTwoPi);
  }
  // Until the trend has followed the loop's pull-in for a while (after a search or a break), its
  // remainder is the pull-in itself, not the fading's swing: nothing is put back then.
  double jitter = 0.0;
  if (++trendAge_ > kTrendSettleSymbols) jitter = std::remainder(commonPhase - trendPhase_, kTwoPi);
  return jitter;
}

void CommonPhaseTrend::read(double width, bool allowed, double rs) {
  if (trendReads_ < kTrendReads) ++trendReads_;
  if (allowed && trendReads_ >= kTrendReads) {
    const double off = kTrendOffShare * rs;
    if (width > off) trendFollows_ = false;
    if (width < off * kTrendOnShare / kTrendOffShare) trendFollows_ = true;
  }
}

}  // namespace drm::rx
