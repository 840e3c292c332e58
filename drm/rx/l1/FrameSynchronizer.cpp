#include "common/Numeric.h"
#include "drm/rx/l1/FrameSynchronizer.h"
#include "drm/rx/FrameTables.h"
#include "drm/rx/RobustnessMode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

namespace drm::rx {

namespace {
using mivo::math::kTwoPi;
constexpr int kGateLength = 8;
// Below this coherence, while the pilots are not lost, they dipped: noise stood in for most of the
// gate's symbols (noise alone gives about 0.2, the signal near 1). A timing jump breaks the pilots'
// phase step of one symbol only, which costs the gate an eighth.
constexpr double kDipCoherence = 0.5;
constexpr int kWatchBlocks = 4;    // FAC blocks that judge a move made while tracking
constexpr int kReverifyEqual = 4;  // equal positions that end a re-verification
constexpr int kSmallMove = 3;      // symbols; larger moves need confirmations
// The early first decision: symbols seen at least, how far above its neighbours' metric the time
// reference's stands, and how near its largest possible value (the time references of a symbol
// cut at the right timing line up to 0.98 and more, other symbols reach 0.6 now and then).
constexpr int kEarlySeen = 4;
constexpr double kEarlyMargin = 4.0;
constexpr double kEarlyCoherence = 0.8;
// A move of the search's cut by more than this many samples is a jump of its timing.
constexpr int kSearchTimingJump = 32;
// The first decision of a search: the largest metric of its frame of symbols is taken for the
// time reference only when it is that near its largest possible value or stands that far above
// every other symbol's. A time reference the search did not see (cut across a jump of the
// search's timing, or faded) leaves a frame of data symbols whose largest metric reaches a
// coherence of 0.3 to 0.5; taken for the reference, it put the frame in the wrong place and every
// FAC block of the search failed until its symbol limit (4 s lost on the Kuwait recording). The
// decision waits for the next time reference instead, a frame at most.
constexpr double kFirstCoherence = 0.6;
constexpr double kFirstMargin = 3.0;
// Mode E's sample-rate correction: its range (156 ppm at 192 kHz; a front end's crystal is
// commonly 1 to 100 ppm off).
constexpr double kRateLimitHz = 30.0;
// The first correction, taken at once from the median of the first frames' estimates instead of
// the slow loop's five seconds: at 45 Hz of Doppler a clock 100 ppm slow (19.2 Hz) left for that
// long let the channel estimate fall apart within a second of tracking (COST 207 hilly terrain at
// 486 km/h, 30 dB: an outage from 2.1 to 8.6 s in each of three seeds). Only estimates of frames
// whose references agree with their predecessor's count (fading and noise leave others anywhere),
// from two of them on, within the first two seconds; the median must stand clear of its spread
// and of what the slow loop takes in its stride.
constexpr int kFirstRateWindow = 20;
constexpr int kFirstRateLeast = 2;
constexpr double kFirstRateCoherence = 0.9;
constexpr double kFirstRateClearance = 2.0;
constexpr double kFirstRateFloorHz = 2.0;
// The coarse search for the slope of the references' turns: +-40 Hz in steps whose turn at the
// outermost reference (carrier 80) stays below 0.06 rad.
constexpr int kCoarseSteps = 80;
constexpr double kCoarseStepHz = 0.5;
// Hz of drift over one mode E frame (19200 samples) per radian of turn per carrier, per Hz of
// sample rate: N / (2 pi) samples of shift a frame, at 9 / (800 pi) of the rate.
constexpr double kDriftPerSlope = 9.0 / 2513.2741228718346;

double argOr0(std::complex<double> z) {
  return (z.real() == 0.0 && z.imag() == 0.0) ? 0.0 : std::atan2(z.imag(), z.real());
}
}  // namespace

FrameSynchronizer::FrameSynchronizer(int confirmations)
    : confirmations_(confirmations < 1 ? 1 : confirmations) {}

void FrameSynchronizer::clearHistory() {
  std::fill(metric_.begin(), metric_.end(), std::numeric_limits<double>::lowest());
}

void FrameSynchronizer::configure(const SuperframeLayout& l, std::int32_t carrier0Bin, std::int32_t sampleRate,
                                  double sampleRateOffset) {
  mode_ = l.mode;
  carrierCount_ = l.carrierCount;
  kMin_ = l.kMin;
  carrier0Bin_ = carrier0Bin;
  fftSize_ = l.fftSize;
  symbolSamples_ = l.symbolSamples;
  rate_ = sampleRate;
  if (l.symbolsPerFrame != frameLength_) {
    frameLength_ = std::max(0, l.symbolsPerFrame);
    decisionSlot_ = frameLength_ / 2;
    framePosition_ = 0;
    warmUp_ = frameLength_;
    metric_.assign(static_cast<std::size_t>(frameLength_), 0.0);
    coherence_.assign(static_cast<std::size_t>(frameLength_), 0.0);
  }
  clearHistory();

  // Phase step from carrier to carrier of the time references after the guard interval has
  // been cut: each carrier turns by 2*pi*g; the window also averages it (sinc).
  phi_ = {1.0, 0.0};
  if (l.fftSize > 0) {
    const double g = static_cast<double>(l.guardSamples) / l.fftSize;
    const double s = g == 0.0 ? 1.0 : std::sin(std::numbers::pi * g) / (std::numbers::pi * g);
    phi_ = s * std::polar(1.0, -std::numbers::pi * g);
  }
  // Neighbouring pilot cells of symbol 0 (the time reference), with the phase step between them.
  pairs_.clear();
  auto symbol0Ref = [&](int i) {
    const int k = l.kMin + i;
    return (l.cellType(0, k) & CellType::PilotMask) ? l.pilotRef(0, k) : std::complex<double>{};
  };
  for (int i = 0; i + 1 < l.carrierCount; ++i) {
    const auto r0 = symbol0Ref(i);
    const auto r1 = symbol0Ref(i + 1);
    if (r0 != 0.0 && r1 != 0.0) pairs_.push_back({i, std::conj(r0) * r1 * phi_});
  }

  // The frequency pilots as carrier offsets from kMin, ascending (modes A..D).
  std::vector<std::int32_t> frequencyPilotOffsets;
  if (l.mode != RobustnessMode::E) {
    for (const PilotCell& p : frequencyPilots(l.mode)) frequencyPilotOffsets.push_back(p.carrier - l.kMin);
    std::sort(frequencyPilotOffsets.begin(), frequencyPilotOffsets.end());
  }
  const auto& fp = frequencyPilotOffsets;
  pilotsValid_ = fp.size() == 3 && fp[0] >= 0 && fp[0] < fp[1] && fp[1] < fp[2] && fp[2] < l.carrierCount &&
                 l.fftSize > 0 && l.symbolSamples > 0 && std::isfinite(rate_) && rate_ > 0.0;
  if (pilotsValid_) {
    for (int j = 0; j < 3; ++j) pilots_[j] = fp[static_cast<std::size_t>(j)];
    meanPilotFrequency_ = ((pilots_[0] + kMin_) + (pilots_[1] + kMin_) + (pilots_[2] + kMin_)) /
                          3.0 / fftSize_;
  } else {
    pilots_ = {0, 0, 0};
    meanPilotFrequency_ = 0.0;
  }
  prevPilot_ = {};
  smoothedPilot_ = {};
  freqAcc_ = {};
  prevRateOffset_ = sampleRateOffset;
  if (pilotsValid_) {
    const double symbolsPerSecond = rate_ / symbolSamples_;
    a1_ = std::exp(-1.0 / symbolsPerSecond);
    a2_ = std::exp(-1.0 / (20.0 * symbolsPerSecond));
  } else {
    a1_ = a2_ = 0.0;
  }

  ePilots_.carriers.clear();
  ePilots_.refConj.clear();
  if (l.mode == RobustnessMode::E) {
    // The mode E pilot carriers of symbol 0 with their phases in units of 2*pi/1024.
    for (const PilotCell& p : timeReferenceCells(RobustnessMode::E)) {
      ePilots_.carriers.push_back(p.carrier);
      ePilots_.refConj.push_back(std::polar(1.0, -kTwoPi * p.phase / 1024.0));
    }
  }
  ePilots_.prev.assign(ePilots_.carriers.size(), {});
  ePilots_.cur.assign(ePilots_.carriers.size(), {});
  if (mode_ == RobustnessMode::E) {
    ePilots_.havePrev = false;
    ePilots_.shiftSum = 0;
  }
}

void FrameSynchronizer::restart() {
  framePosition_ = 0;
  referenceCoherence_ = -1.0;
  clearHistory();
  warmUp_ = frameLength_;
  searching_ = true;
  firstDecisionPending_ = true;
  decidedAtReference_ = false;
  referenceWait_ = 0;
  movePending_ = true;
  justConfirmed_ = false;
  watchCountdown_ = 0;
  reverify_ = false;
  equalCount_ = 0;
  lastPosition_ = -1;
  candidate_ = 0;
  candidatePending_ = false;
  disagreements_ = 0;
}

void FrameSynchronizer::startPilotTracking() {
  pilotTracking_ = true;
  gate_.fill = gate_.idx = 0;
  gate_.ring = {};
  pilotsLost_ = false;
  pilotsDipped_ = false;
}

void FrameSynchronizer::stopPilotTracking() {
  pilotTracking_ = false;
  gate_.fill = gate_.idx = 0;
  gate_.ring = {};
  pilotsLost_ = false;
  pilotsDipped_ = false;
}

void FrameSynchronizer::startRateTracking() {
  rateTracking_ = true;
  referenceCoherence_ = -1.0;
  ePilots_.havePrev = false;
  rateSmoothed_ = 0.0;
  rateCount_ = 0;
  firstRate_.count = 0;
  ePilots_.shiftSum = 0;
}

void FrameSynchronizer::restartFrequencyTracking() {
  prevPilot_ = {};
  smoothedPilot_ = {};
  freqAcc_ = {};
  gate_.fill = gate_.idx = 0;
  gate_.ring = {};
  pilotsLost_ = false;
  pilotsDipped_ = false;
  ePilots_.havePrev = false;
  ePilots_.shiftSum = 0;
  // A time reference mixed at the old frequency lines up nowhere (its coherence 0.3 to 0.4, as
  // a data symbol's): the largest metric of its frame was a data symbol's, and taken for the
  // reference while the step's FAC blocks failed it moved the frame position (mode A 64-QAM at
  // 30 dB, -200 Hz: audio lost 4.8 s to the search that followed). A frame of symbols at the new
  // frequency is waited for, as after a timing shift.
  if (!searching_ && !firstDecisionPending_) {
    clearHistory();
    warmUp_ = frameLength_;
    movePending_ = false;
    candidatePending_ = false;
    disagreements_ = 0;
  }
}

void FrameSynchronizer::setSlipCheck(bool on) {
  slipCheck_ = on;
  if (!on) {
    watchCountdown_ = 0;
    reverify_ = false;
    movePending_ = false;
  }
}

void FrameSynchronizer::setMoveCheck(bool on, double ratio) {
  moveCheck_ = on;
  moveCheckRatio_ = std::isnan(ratio) ? -1.0 : ratio;
}

void FrameSynchronizer::setCoherenceGate(bool enabled, double enter, double leave) {
  gate_.enabled = enabled && !std::isnan(enter) && !std::isnan(leave) && leave >= enter;
  gate_.enter = enter;
  gate_.leave = leave;
}

void FrameSynchronizer::advanceFramePosition(int n) {
  if (n > 0 && frameLength_ > 0)
    framePosition_ = (framePosition_ + n % frameLength_) % frameLength_;
}

std::uint8_t FrameSynchronizer::hold(int diff) {
  candidate_ = diff;
  candidatePending_ = true;
  justConfirmed_ = false;
  return 2;
}

int FrameSynchronizer::referenceCandidate(int d) const {
  // Mode E on the move fades a whole symbol within a few milliseconds: the frame's time reference
  // may then carry a smaller metric than a data symbol whose references happen to line up by half
  // (hilly terrain at 45 Hz put the first frame five symbols off, and the search's FAC blocks
  // failed for a second until the position moved twice; at 35 Hz two such symbols three off moved
  // a right position away). The references' coherence does not fade with the symbol: one that
  // lines up as only a time reference does goes before a larger metric that does not.
  if (mode_ != RobustnessMode::E) return d;
  const int c = static_cast<int>(std::max_element(coherence_.begin(), coherence_.end()) - coherence_.begin());
  const auto at = [&](int i) { return coherence_[static_cast<std::size_t>(i)]; };
  return at(d) < kEarlyCoherence && at(c) >= kEarlyCoherence && metric_[static_cast<std::size_t>(c)] > 0.0 ? c : d;
}

bool FrameSynchronizer::referenceStandsOut(int d) const {
  const double top = metric_[static_cast<std::size_t>(d)];
  if (!(top > 0.0)) return false;
  if (coherence_[static_cast<std::size_t>(d)] >= kFirstCoherence) return true;
  for (std::size_t i = 0; i < metric_.size(); ++i)
    if (static_cast<int>(i) != d && kFirstMargin * std::abs(metric_[i]) > top) return false;
  return true;
}

std::uint8_t FrameSynchronizer::timeReferenceStep(std::span<const std::complex<double>> x,
                                                  bool recheck, FrameSymbolInfo& info) {
  const int f = frameLength_;
  if (f <= 0) return 0;
  std::complex<double> c{};
  double scale = 0.0;
  for (const TimeRefPair& p : pairs_) {
    const std::complex<double> t =
        x[static_cast<std::size_t>(p.carrier)] * std::conj(x[static_cast<std::size_t>(p.carrier) + 1]) * p.weight;
    c += t;
    scale += std::abs(t);
  }
  double m = magnitudeMetric_ ? std::abs(c) : c.real();
  if (!std::isfinite(m)) m = std::numeric_limits<double>::lowest();
  std::move(metric_.begin() + 1, metric_.end(), metric_.begin());
  metric_.back() = m;
  // The same metric over its largest possible value: near one only where the time references
  // line up in phase.
  std::move(coherence_.begin() + 1, coherence_.end(), coherence_.begin());
  coherence_.back() = scale > 0.0 && std::isfinite(m) ? m / scale : 0.0;
  if (warmUp_ > 0) {
    --warmUp_;
    if (earlyDecision_ && firstDecisionPending_ && !recheck) {
      // A search that knows the signal (mode and carrier kept after a fault) takes the frame
      // position as soon as one symbol's time references line up and its metric stands far
      // above its neighbours', two symbols after it: the frame that begins there keeps its FAC
      // block instead of waiting for the next frame, a frame of symbols later.
      const int seen = f - warmUp_;
      if (seen >= kEarlySeen) {
        int d = f - seen;
        for (int i = f - seen + 1; i < f; ++i)
          if (metric_[static_cast<std::size_t>(i)] > metric_[static_cast<std::size_t>(d)]) d = i;
        // Its neighbours only: symbols cut before the time synchroniser settled can show
        // anything.
        const double top = metric_[static_cast<std::size_t>(d)];
        bool clear = top > 0.0 && d <= f - 3 && d > f - seen &&
                     coherence_[static_cast<std::size_t>(d)] >= kEarlyCoherence;
        for (int i = std::max(f - seen, d - 3); i < f && clear; ++i)
          if (i != d && kEarlyMargin * std::abs(metric_[static_cast<std::size_t>(i)]) > top) clear = false;
        if (clear) {
          framePosition_ = f - d - 1;
          firstDecisionPending_ = false;
          decidedAtReference_ = true;
          warmUp_ = 0;
        }
      }
    }
    return 0;
  }
  const int d = referenceCandidate(
      static_cast<int>(std::max_element(metric_.begin(), metric_.end()) - metric_.begin()));
  if (firstDecisionPending_) {
    // A search that knows the signal and found the frame's time reference among the newest two
    // symbols waits until it lies two symbols back, as an early decision would: the frame that
    // begins there is then whole (its symbols are held until the decision). Two symbols at most:
    // a metric that keeps rising with the newest symbol is no time reference.
    if (earlyDecision_ && d > f - 3 && referenceWait_ < 2) {
      ++referenceWait_;
      return 0;
    }
    if (!referenceStandsOut(d)) return 0;
    framePosition_ = f - d - 1;  // the symbol at d carried the time reference
    firstDecisionPending_ = false;
    decidedAtReference_ = earlyDecision_ && d == f - 3;
    return 0;
  }
  if (recheck && reverify_ && d == decisionSlot_) {
    if (framePosition_ == lastPosition_) {
      if (++equalCount_ >= kReverifyEqual) {
        reverify_ = false;
        lastPosition_ = -1;
        equalCount_ = 0;
      }
    } else {
      lastPosition_ = framePosition_;
      equalCount_ = 0;
    }
  }
  // Decide only when the largest metric lies half a frame back: then the frame's time
  // reference is clear of both ends of the history.
  if (d != decisionSlot_) return 0;
  if (recheck && (hold_ || pilotsLost_ || reverify_ || watchCountdown_ > 0)) return 0;
  const int expected = f - decisionSlot_ - 1;
  if (framePosition_ == expected) {
    movePending_ = false;
    justConfirmed_ = true;
    return 1;
  }
  const int diff = expected - framePosition_;
  if (!movePending_) {
    movePending_ = true;
    candidate_ = diff;
    candidatePending_ = true;
    const std::uint8_t v = justConfirmed_ ? 2 : 3;
    justConfirmed_ = false;
    return v;
  }
  if (std::abs(diff) <= kSmallMove) {
    disagreements_ = 0;
  } else {
    ++disagreements_;
    if (!recheck && disagreements_ < confirmations_) return hold(diff);
  }
  if (recheck) {
    if (lastFacGood_) return hold(diff);
    const std::size_t here = static_cast<std::size_t>(f - framePosition_ - 1);
    const double atSlot = metric_[static_cast<std::size_t>(decisionSlot_)];
    const bool accept =
        !moveCheck_ || (candidatePending_ && candidate_ == diff) ||
        (moveCheckRatio_ >= 0.0 && !magnitudeMetric_ && atSlot > 0.0 &&
         metric_[here] <= moveCheckRatio_ * atSlot);
    if (!accept) return hold(diff);
  }
  framePosition_ = expected;
  info.frameMoved = true;
  movePending_ = false;
  candidatePending_ = false;
  disagreements_ = 0;
  justConfirmed_ = false;
  if (recheck) watchCountdown_ = kWatchBlocks;
  return 3;
}

void FrameSynchronizer::trackPilots(std::span<const std::complex<double>> x,
                                    const FrameSymbolInfo& info, FrequencyTrackState& track) {
  std::array<std::complex<double>, 3> z{};
  std::complex<double> u{};
  double magnitude = 0.0;
  for (int j = 0; j < 3; ++j) {
    if (info.timingShift != 0) {
      const double bin = carrier0Bin_ + kMin_ + pilots_[j];
      prevPilot_[j] *= std::polar(1.0, -kTwoPi * info.timingShift * bin / fftSize_);
    }
    const std::complex<double> v = x[static_cast<std::size_t>(pilots_[j])];
    z[j] = v * std::conj(prevPilot_[j]);
    // In mode D the first two frequency pilots change sign from symbol to symbol.
    prevPilot_[j] = (mode_ == RobustnessMode::D && j < 2) ? -v : v;
    u += z[j];
    magnitude += std::abs(z[j]);
  }
  if (gate_.enabled) {
    gate_.ring[static_cast<std::size_t>(gate_.idx)] = magnitude > 0.0 ? u / magnitude : 0.0;
    gate_.idx = (gate_.idx + 1) % kGateLength;
    gate_.fill = std::min(gate_.fill + 1, kGateLength);
    if (gate_.fill == kGateLength) {
      std::complex<double> sum{};
      for (const auto& g : gate_.ring) sum += g;
      const double coherence = std::abs(sum) / kGateLength;
      pilotsDipped_ = false;
      if (pilotsLost_) {
        if (coherence >= gate_.leave) pilotsLost_ = false;
      } else if (coherence < gate_.enter) {
        pilotsLost_ = true;
        movePending_ = false;
        candidatePending_ = false;
        disagreements_ = 0;
      } else {
        pilotsDipped_ = coherence < kDipCoherence;
      }
    }
  }
  if (pilotsLost_ || pilotsDipped_) {
    prevRateOffset_ = track.sampleRateOffset;
    return;
  }
  for (int j = 0; j < 3; ++j) smoothedPilot_[j] = z[j] + a2_ * (smoothedPilot_[j] - z[j]);
  // A changed sample-rate correction moves the pilots' phase step; turn the loop with it.
  const double turn = kTwoPi * symbolSamples_ * (track.fine + track.coarse + meanPilotFrequency_) *
                      (prevRateOffset_ - track.sampleRateOffset) / rate_;
  if (std::isfinite(turn)) freqAcc_ *= std::polar(1.0, turn);
  prevRateOffset_ = track.sampleRateOffset;
  const double a1 = track.averagingS > 1.0 ? std::pow(a1_, 1.0 / track.averagingS) : a1_;
  freqAcc_ = u + a1 * (freqAcc_ - u);
  if (!std::isfinite(freqAcc_.real()) || !std::isfinite(freqAcc_.imag())) freqAcc_ = {};
  const double theta = argOr0(freqAcc_);
  freqAcc_ = std::abs(freqAcc_);
  track.fine += theta / (kTwoPi * symbolSamples_);
  if (slopeRateUpdate_) {
    const double a0 = argOr0(smoothedPilot_[0]);
    track.sampleRateOffset += 1.5 * ((argOr0(smoothedPilot_[2]) - a0) / (pilots_[2] - pilots_[0]) +
                                     (argOr0(smoothedPilot_[1]) - a0) / (pilots_[1] - pilots_[0]));
  }
}

void FrameSynchronizer::estimateRate(std::span<const std::complex<double>> x,
                                     FrequencyTrackState& track) {
  const std::size_t n = ePilots_.carriers.size();
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    const int idx = ePilots_.carriers[i] - kMin_;
    if (idx < 0 || idx >= carrierCount_ || static_cast<std::size_t>(idx) >= x.size()) return;
    ePilots_.cur[i] = x[static_cast<std::size_t>(idx)] * ePilots_.refConj[i];
  }
  if (ePilots_.havePrev) {
    // Undo the timing shifts made since the previous reference symbol, once for both passes.
    if (ePilots_.shiftSum != 0) {
      for (std::size_t i = 0; i < n; ++i) {
        const double turns = static_cast<double>(carrier0Bin_ + ePilots_.carriers[i]) *
                             static_cast<double>(ePilots_.shiftSum) / fftSize_;
        ePilots_.prev[i] *= std::polar(1.0, -kTwoPi * (turns - std::floor(turns)));
      }
    }
    // The slope of the references' turns across the band, fitted with each turn weighted by its
    // magnitude after the common turn is taken out. A fading channel turns the references by a
    // random common phase from frame to frame (the channel decorrelates over 100 ms from a few
    // Hz of Doppler on): near a half turn the single turns wrapped apart across the band, and
    // references in a fade were as loud in the fit as the strong ones. The unweighted fit of the
    // turns as they came walked the clock to its clamp of 10 Hz within 10 s on the urban channel
    // at 60 km/h; now it stays within 1 Hz of the truth (2026-12-17, 30 dB, two seeds).
    // Until the first correction, the fit is made round the slope where the references add up
    // best: a clock 100 ppm off turns the outermost references by 2.2 rad a frame, and fading's
    // turns on top of that wrapped them, which pulled the fit towards zero (half the drift and
    // less, on the frames that decide the first correction). Once the clock is near, the fit
    // round zero is the steadier: in fast fading the search now and then takes a side lobe some
    // 25 Hz off, and the slow loop, whose mean such outliers pull, walked an exact clock by up to
    // 1.9 Hz instead of 0.4 (COST 207 hilly terrain at 25 and 45 Hz, 30 dB).
    const double coarse = firstRate_.count >= 0 && rateCount_ < kFirstRateWindow ? coarseSlope() : 0.0;
    std::complex<double> common{};
    for (std::size_t i = 0; i < n; ++i)
      common += ePilots_.cur[i] * std::conj(ePilots_.prev[i]) * std::polar(1.0, -coarse * ePilots_.carriers[i]);
    const double commonMagnitude = std::abs(common);
    const std::complex<double> unturn =
        commonMagnitude > 0.0 && std::isfinite(commonMagnitude) ? std::conj(common) / commonMagnitude : 1.0;
    double sk = 0.0, st = 0.0, skt = 0.0, skk = 0.0, sw = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::complex<double> z =
          ePilots_.cur[i] * std::conj(ePilots_.prev[i]) * unturn * std::polar(1.0, -coarse * ePilots_.carriers[i]);
      const double theta = argOr0(z);
      const double w = std::abs(z);
      if (!std::isfinite(w)) continue;
      const double k = ePilots_.carriers[i];
      sw += w;
      sk += w * k;
      st += w * theta;
      skt += w * k * theta;
      skk += w * k * k;
    }
    const double den = sw * skk - sk * sk;
    const double slope = coarse + (den > 0.0 ? (sw * skt - sk * st) / den : 0.0);
    // How well the references agree with the last frame's once the common turn and the slope are
    // taken out: near 1 with the frame timing held, whatever the noise leaves of it; near 0
    // for noise, or a frame timing lost (the symbol taken for the reference is another).
    std::complex<double> agree{};
    double weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::complex<double>& prev = ePilots_.prev[i];
      const std::complex<double> z = ePilots_.cur[i] * std::conj(prev) * std::polar(1.0, -slope * ePilots_.carriers[i]);
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) continue;
      agree += z;
      weight += std::abs(z);
    }
    referenceCoherence_ = weight > 0.0 ? std::abs(agree) / weight : 0.0;
    // Drift in Hz over one mode E frame of 19200 samples.
    const double e = slope * rate_ * kDriftPerSlope;
    if (std::isfinite(e)) {
      FirstRate& f = firstRate_;
      if (f.count >= 0 && rateCount_ < kFirstRateWindow && referenceCoherence_ >= kFirstRateCoherence) {
        f.estimates[static_cast<std::size_t>(f.count % FirstRate::kKept)] = e;
        ++f.count;
        if (f.count >= kFirstRateLeast && takeFirstRate(track)) f.count = -1;
      }
      rateSmoothed_ = rateCount_ == 0 ? e : 0.9 * rateSmoothed_ + 0.1 * e;
      ++rateCount_;
      if (rateCount_ > 50)
        track.sampleRateOffset =
            std::clamp(track.sampleRateOffset + 0.05 * rateSmoothed_, -kRateLimitHz, kRateLimitHz);
    }
  }
  ePilots_.prev = ePilots_.cur;
  ePilots_.havePrev = true;
  ePilots_.shiftSum = 0;
}

double FrameSynchronizer::coarseSlope() const {
  const double hzPerSlope = rate_ * kDriftPerSlope;
  if (!(hzPerSlope > 0.0)) return 0.0;
  const std::size_t n = ePilots_.carriers.size();
  double best = -1.0, bestSlope = 0.0;
  for (int step = -kCoarseSteps; step <= kCoarseSteps; ++step) {
    const double slope = step * kCoarseStepHz / hzPerSlope;
    std::complex<double> sum{};
    for (std::size_t i = 0; i < n; ++i)
      sum += ePilots_.cur[i] * std::conj(ePilots_.prev[i]) * std::polar(1.0, -slope * ePilots_.carriers[i]);
    const double m = std::norm(sum);
    if (std::isfinite(m) && m > best) {
      best = m;
      bestSlope = slope;
    }
  }
  return bestSlope;
}

bool FrameSynchronizer::takeFirstRate(FrequencyTrackState& track) {
  const std::size_t count = static_cast<std::size_t>(std::min(firstRate_.count, FirstRate::kKept));
  const auto& estimates = firstRate_.estimates;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return 0.5 * (v[(n - 1) / 2] + v[n / 2]);
  };
  const double m = median({estimates.begin(), estimates.begin() + static_cast<std::ptrdiff_t>(count)});
  std::vector<double> spread(count);
  for (std::size_t i = 0; i < count; ++i) spread[i] = std::abs(estimates[i] - m);
  // The median's standard error from the median absolute deviation, as for normal scatter.
  const double error = 1.2533 * 1.4826 * median(spread) / std::sqrt(static_cast<double>(count));
  if (!(std::abs(m) > kFirstRateClearance * error && std::abs(m) > kFirstRateFloorHz)) return false;
  track.sampleRateOffset = std::clamp(track.sampleRateOffset + m, -kRateLimitHz, kRateLimitHz);
  return true;
}

bool FrameSynchronizer::processSymbol(std::span<const std::complex<double>> carriers,
                                      FrameSymbolInfo& info, FrequencyTrackState& track,
                                      std::uint8_t& verdict) {
  verdict = 0;
  info.frameMoved = false;
  if (carriers.size() < static_cast<std::size_t>(carrierCount_) || frameLength_ <= 0) return false;
  const bool recheck = slipCheck_ && pilotTracking_ && !firstDecisionPending_ && !searching_;
  if (recheck && info.shiftApplied) {
    clearHistory();
    warmUp_ = frameLength_;
    movePending_ = false;
    disagreements_ = 0;
  }
  // A known signal's search whose timing jumped (the time synchroniser's first candidate taken)
  // starts its frame of symbols again with this symbol, the first cut at the new timing: a time
  // reference cut at the old timing shows its metric turned or spread, and the first decision
  // would go by whatever else stood highest. The symbols before count as one seen, with no
  // metric, so that this one may be taken early as any later one.
  if (searching_ && earlyDecision_ && firstDecisionPending_ && std::abs(info.timingShift) > kSearchTimingJump) {
    clearHistory();
    metric_.back() = 0.0;
    coherence_.back() = 0.0;
    warmUp_ = frameLength_ - 1;
    referenceWait_ = 0;
  }
  if (track.facBlocks != lastFacCount_) {
    lastFacGood_ = track.facBlocksGood != lastFacGoodCount_;
    lastFacCount_ = track.facBlocks;
    lastFacGoodCount_ = track.facBlocksGood;
    if (watchCountdown_ > 0) {
      if (lastFacGood_) {
        ++confirmedMoves_;
        watchCountdown_ = 0;
      } else if (--watchCountdown_ == 0) {
        reverify_ = true;
      }
    } else if (lastFacGood_) {
      reverify_ = false;
    }
  }
  if (searching_) {
    verdict = timeReferenceStep(carriers, false, info);
  } else {
    if (recheck) timeReferenceStep(carriers, true, info);
    verdict = 1;
  }
  info.framePosition = framePosition_;
  if (rateTracking_) {
    if (ePilots_.havePrev) ePilots_.shiftSum += info.timingShift;
    if (framePosition_ == 0) estimateRate(carriers, track);
  }
  framePosition_ = (framePosition_ + 1) % frameLength_;
  if (pilotTracking_ && pilotsValid_) trackPilots(carriers, info, track);
  return !firstDecisionPending_;
}

}  // namespace drm::rx
