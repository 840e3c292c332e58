// The readouts of the channel estimate: each frame's MER, weighted MER and SNR measured against
// the points likely sent (a noise fit over the frame's MSC and FAC cells), smoothed for display,
// and carried over a restart of the tracking.
#include "drm/rx/l1/ChannelReadouts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "common/Numeric.h"
#include "common/SimdClones.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

namespace {

using mivo::math::kNaN;
// The ceiling of a ratio measured with zero error: 2^52, as the safe division's own limit.
constexpr double kReadoutRatioCeiling = 4503599627370496.0;

}  // namespace

double ChannelReadouts::merDb(double errorSum, long cells) {
  if (cells <= 0) return kNaN;
  const double mse = errorSum / static_cast<double>(cells);
  if (mse == 0.0) return 10.0 * std::log10(kReadoutRatioCeiling);
  const double r = safeRatio(1.0, mse);
  return r > 0.0 ? 10.0 * std::log10(r) : 0.0;
}

double ChannelReadouts::weightedMerDb(double sum, double errorSum) {
  if (!(sum > 0.0)) return kNaN;
  if (errorSum == 0.0) return 10.0 * std::log10(kReadoutRatioCeiling);
  return 10.0 * std::log10(std::max(1.0, safeRatio(sum, errorSum)));
}

void ChannelReadouts::configure(RobustnessMode mode, int carriers, double meanSymbolPower, double bandwidthFactor,
                                std::size_t msc, std::size_t fac) {
  mode_ = mode;
  k_ = carriers;
  meanSymbolPower_ = meanSymbolPower;
  bandwidthFactor_ = bandwidthFactor;
  // The readouts measure at most this many MSC cells a frame (about 0.14 dB of statistical
  // spread in a frame's MER): over all cells the noise fit cost 0.7 s of CPU per 30 s of mode E
  // at 10 dB (7000 cells a frame, 10 frames a second), half again drm-decode's whole time.
  constexpr std::size_t kReadoutCells = 1024;
  readoutStride_ = static_cast<int>((msc + kReadoutCells - 1) / kReadoutCells);
  readoutStride_ = std::max(readoutStride_, 1);
  readoutSkip_ = 0;
  readoutCells_.clear();
  readoutCells_.reserve(msc / static_cast<std::size_t>(readoutStride_) + 1);
  facCells_.clear();
  facCells_.reserve(fac);
}

void ChannelReadouts::takeFac(std::complex<double> cell, double l) {
  if (l > 0.0 && std::isfinite(cell.real()) && std::isfinite(cell.imag()) && facCells_.size() < facCells_.capacity())
    facCells_.push_back({cell.real(), cell.imag(), l});
}

void ChannelReadouts::restart() {
  readouts_ = {};
  readoutCells_.clear();
  facCells_.clear();
}

void ChannelReadouts::resetTracking(bool configured) {
  keep();
  readouts_ = {};
  restore(configured);
  readoutsTracking_ = true;
}

// The readouts smooth the frames' figures over kReadoutSeconds, so that a steady signal reads
// steady although single frames of a short-wave channel dip by 5 to 15 dB where a fade sits on
// some carriers (Kuwait recording). A frame more than kFollowDb off the readout does not count
// (at 3 dB, runs of fading frames on the Kuwait recording restarted the readout every few
// seconds: +-2 dB in its widest 10 s against 0.9 dB at 4 dB); frames off on one side for
// kFollowSeconds restart it at their mean: a real change shows within about a second (3 frames
// in modes A to D, 10 in mode E).
namespace {
constexpr double kReadoutSeconds = 10.0;
constexpr double kFollowDb = 4.0;
constexpr double kFollowSeconds = 1.0;
// An excursion of the frames that comes back within this time was a fault's (its frames, the
// search and the estimate's start-up after it); one that stays longer a change of the signal.
constexpr double kExcursionSeconds = 5.0;
// A second or more without a frame entered is made up by the frames entering next, spread over
// kCatchUpFrames (after a gap of many smoothing times they all but restart the readout): the
// readout lands where an average that had seen the signal meanwhile stands, not on the frame after
// the fault alone. Carried over 1.5 s of zeros and the search after it, the readout lagged the
// unfaulted one by 0.35 dB where the signal rose, and faults 12 s apart added up to 0.5 dB and more.
// One frame takes it all (the missed frames read between it and those before the gap): spread
// over three, the readout 3 s after 0.5 s of samples dropped was still half way (0.5 dB low after
// the re-acquisition's two start-up frames, 40-minute soak).
constexpr int kCatchUpFrames = 1;
constexpr double kCatchUpSeconds = 1.0;
// Frames after a re-acquisition with the readouts carried that are shown but not averaged in.
constexpr int kStartUpFrames = 2;
// The noise estimate of a frame iterates until it moves by less than this fraction, from the
// previous frame's estimate, in at most kNoisePasses passes; a secant step (fitNoise) stretches a
// plain step at most kMaxStretch times.
constexpr double kNoiseTolerance = 1e-3;
constexpr int kNoisePasses = 12;
constexpr double kMaxStretch = 20.0;
// Likelihood weights below e^-30 (1e-13) change no sum.
constexpr double kNegligibleExponent = 30.0;

// Four doubles; the base build does each operation as two SSE halves.
typedef double Quad __attribute__((vector_size(32)));
typedef std::int64_t QuadBits __attribute__((vector_size(32)));

// The levels of one axis (unit mean energy) of a 4-, 16- or 64-point constellation in two
// quads; the places beyond the constellation's levels lie infinitely far off (weight 0).
struct AxisLevels {
  Quad low, high;
};
const AxisLevels& axisLevels(int size) {
  constexpr double kFar = std::numeric_limits<double>::infinity();
  static const AxisLevels k4{Quad{-0.70710678118654752, 0.70710678118654752, kFar, kFar}, Quad{kFar, kFar, kFar, kFar}};
  static const AxisLevels k16{Quad{-0.94868329805051380, -0.31622776601683793, 0.31622776601683793, 0.94868329805051380},
                              Quad{kFar, kFar, kFar, kFar}};
  static const AxisLevels k64{
      Quad{-1.0801234497346433, -0.77151674981045950, -0.46291004988627570, -0.15430334996209191},
      Quad{0.15430334996209191, 0.46291004988627570, 0.77151674981045950, 1.0801234497346433}};
  return size == 4 ? k4 : size == 16 ? k16 : k64;
}

// e^-z for z in [0, 30] into `out`, within 3e-10 of it: z log2(e) = k + f with k whole and
// |f| <= 1/2, 2^-f by its series to the 8th power, 2^-k put into the exponent bits. (Quads pass
// by reference: by value their ABI differs between the base and the AVX build.)
inline __attribute__((always_inline)) void negExp(const Quad& z, Quad& out) {
  constexpr double kLog2e = 1.4426950408889634, kLn2 = 0.69314718055994531;
  constexpr double kRound = 6755399441055744.0;  // 1.5 x 2^52: adding it rounds to a whole number
  const Quad y = z * kLog2e;
  const Quad t = y + kRound;
  const Quad k = t - kRound;
  const Quad u = (k - y) * kLn2;  // 2^-f = e^u, |u| <= ln(2) / 2
  Quad p = u * (1.0 / 40320) + 1.0 / 5040;
  p = p * u + 1.0 / 720;
  p = p * u + 1.0 / 120;
  p = p * u + 1.0 / 24;
  p = p * u + 1.0 / 6;
  p = p * u + 0.5;
  p = p * u + 1.0;
  p = p * u + 1.0;
  // 2^-k: the exponent of 1.0 lowered by k (the low bits of t hold k).
  QuadBits bits;
  std::memcpy(&bits, &t, sizeof bits);
  QuadBits kBits;
  const Quad rounding = {kRound, kRound, kRound, kRound};
  std::memcpy(&kBits, &rounding, sizeof kBits);
  const QuadBits scaleBits = 0x3ff0000000000000LL - ((bits - kBits) << 52);
  Quad scale;
  std::memcpy(&scale, &scaleBits, sizeof scale);
  out = p * scale;
}

// Expected squared error of one axis value x against the level sent, each level weighted by its
// likelihood under Gaussian noise, exp(-(error^2 - nearest error^2) scale) with scale = 1 / (2 v)
// for the noise variance v of the axis: the nearest level's error where the noise is small, and
// no longer too small where the noise carries cells past the decision borders. All levels at
// once, without a branch or a library call: per axis a third of the time of one exponential per
// level. The error is `se` / `sw`, the weighted errors' sum over the weights' sum; the caller
// divides once for both axes (the divisions' latency held up the loop).
inline __attribute__((always_inline)) void softAxisError(const AxisLevels& a, double x, double scale, double& se,
                                                         double& sw) {
  const Quad dl = x - a.low, dh = x - a.high;
  const Quad el = dl * dl, eh = dh * dh;
  const Quad m = el < eh ? el : eh;
  const double nearest = std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
  if (!(scale < std::numeric_limits<double>::infinity())) {
    se = nearest;
    sw = 1.0;
    return;
  }
  Quad zl = (el - nearest) * scale, zh = (eh - nearest) * scale;
  const QuadBits keepL = zl <= kNegligibleExponent, keepH = zh <= kNegligibleExponent;
  zl = zl <= kNegligibleExponent ? zl : kNegligibleExponent;
  zh = zh <= kNegligibleExponent ? zh : kNegligibleExponent;
  Quad wl, wh;
  negExp(zl, wl);
  negExp(zh, wh);
  wl = keepL ? wl : 0.0;
  wh = keepH ? wh : 0.0;
  const Quad w = wl + wh, we = (keepL ? wl * el : 0.0) + (keepH ? wh * eh : 0.0);
  se = (we[0] + we[1]) + (we[2] + we[3]);
  sw = (w[0] + w[1]) + (w[2] + w[3]);
}

// The sums of a pass of the noise fit at the noise power s: the expected errors of the cells
// (returned) and, weighted by their power, in `weighted`.
MIVO_AVX2_CLONES double noiseSums(const ChannelReadouts::ReadoutCell* cells, std::size_t count, const AxisLevels& a,
                                  double s, double& weighted) {
  double errorSum = 0.0, weightedSum = 0.0;
  const double inverse = 1.0 / s;
  for (std::size_t i = 0; i < count; ++i) {
    const ChannelReadouts::ReadoutCell& c = cells[i];
    // Per axis the equalised noise has half the cell's power, v = s / (2 |H|^2): 1 / (2 v) = |H|^2 / s.
    const double scale = c.power * inverse;
    double seRe, swRe, seIm, swIm;
    softAxisError(a, c.re, scale, seRe, swRe);
    softAxisError(a, c.im, scale, seIm, swIm);
    const double e = (seRe * swIm + seIm * swRe) / (swRe * swIm);
    errorSum += e;
    weightedSum += c.power * e;
  }
  weighted = weightedSum;
  return errorSum;
}

}  // namespace

double ChannelReadouts::ReadoutSmoother::update(double frameDb, int follow, double keep, int excursionFrames,
                                                              double now, double frameSeconds) {
  if (!std::isfinite(frameDb)) return valid ? level.db : kNaN;
  if (!valid) {
    *this = ReadoutSmoother{};
    valid = true;
    level.db = frameDb;
    level.frames = 1;
    level.at = now;
    level.lastDb = level.newestDb = frameDb;
    return level.db;
  }
  const auto average = [&](double value, double when) {
    ++level.frames;
    const double missed = (when - level.at) / frameSeconds - 1.0;
    if (missed >= kCatchUpSeconds / frameSeconds - 0.5) {
      catchUp.owed += missed;
      catchUp.owedShare = catchUp.owed / kCatchUpFrames;
      catchUp.gapFromDb = level.lastDb;
    }
    if (catchUp.owed > 0.0) {
      // The missed frames are taken to have run straight from the last ones before the gap to
      // this one. Made up by the frames after the gap alone, the readout took them for the
      // whole gap: where the signal had been higher just before (Kuwait recording, 0.5 s of
      // samples dropped at a peak) it read 0.3 dB low 3 s after.
      const double share = std::min(catchUp.owed, catchUp.owedShare);
      catchUp.owed -= share;
      level.db += (1.0 - std::pow(keep, share)) * (0.5 * (catchUp.gapFromDb + value) - level.db);
    }
    level.db += std::max(1.0 - keep, 1.0 / level.frames) * (value - level.db);
    level.lastDb = level.frames > 1 ? 0.5 * (level.newestDb + value) : value;
    level.newestDb = value;
    if (std::isfinite(when)) level.at = when;
  };
  const auto keepUndo = [&] {
    undo = {level, catchUp};
    undoValid = true;
  };
  // An excursion's frames that come back nearer the readout before it than the one they restarted
  // (the fault over): `follow` of them in a row return the readout to where it stood, and enter it.
  if (away) {
    const double back = std::fabs(frameDb - before.db);
    if (back <= kFollowDb && back < std::fabs(frameDb - level.db)) {
      const int n = std::min(backRun, static_cast<int>(backFrames.size()) - 1);
      backFrames[static_cast<std::size_t>(n)] = frameDb;
      if (++backRun >= follow) {
        level = before;
        // The first back frame followed the excursion's last: not averaged in (see below).
        for (int i = 1; i < n; ++i) average(backFrames[static_cast<std::size_t>(i)], now - (n - i) * frameSeconds);
        afterOff = false;
        keepUndo();
        average(backFrames[static_cast<std::size_t>(n)], now);
        run = backRun = 0;
        runSum = 0.0;
        away = false;
        return level.db;
      }
    } else {
      backRun = 0;
    }
    // Away longer than a fault and its re-acquisition: the change stood.
    if (++awayFrames > excursionFrames) away = false;
  }
  // The frames next to one far off share the fault's frame or symbols of it (the frame under way
  // when samples were lost or the carrier stepped, the one after the step while the estimate
  // follows it): 1 to 2 dB low on the Kuwait recording, and averaged in, a fault's two or three
  // pulled the readout 0.1 to 0.25 dB low for ten seconds; with faults every 12 s the run read
  // 0.3 dB low before each. Neither the frame before nor the one after a frame far off is
  // averaged in: the one before is taken back.
  double off = frameDb - level.db;
  if (std::fabs(off) > kFollowDb) {
    afterOff = true;
    if (undoValid) {
      level = undo.level;
      catchUp = undo.catchUp;
      undoValid = false;
      off = frameDb - level.db;
    }
  }
  const int side = off > kFollowDb ? 1 : off < -kFollowDb ? -1 : 0;
  if (side != 0 && run == 0 && !away) {
    before = level;
  }
  if (side == 0 || (run != 0 && (run > 0) != (side > 0))) {
    run = side;
    runSum = side == 0 ? 0.0 : frameDb;
  } else {
    run += side;
    runSum += frameDb;
  }
  // A restart takes the frames off to a new level of the signal: they agree with each other. A
  // fault's frame far off and the estimate's way back after it (a 200 ms burst in place of the
  // signal: 0.6, 11.5 and 16.2 dB against 20.3) are no level: the run waits for one that agrees
  // with its mean, or ends where the frames are back. (Restarted at their mean, the readout read
  // 9.4 dB for a second and more after the burst, Kuwait recording, 40-minute soak.)
  if (std::abs(run) >= follow && std::fabs(frameDb - runSum / std::abs(run)) <= kFollowDb) {
    level.db = runSum / std::abs(run);
    level.frames = std::abs(run);
    level.at = now;
    catchUp.owed = 0.0;
    run = 0;
    runSum = 0.0;
    undoValid = afterOff = false;
    level.lastDb = level.newestDb = level.db;
    if (!away) {
      away = true;
      awayFrames = level.frames;
      backRun = 0;
    }
    return level.db;
  }
  // A frame far off waits: if enough follow it, the readout restarts at their mean; if not, they
  // were a fault's frames (a level or carrier step upsets a frame or two of the channel estimate)
  // and are let go. Held to kFollowDb and averaged in, they had pulled the readout 0.3 to 0.9 dB
  // down for ten seconds and more after the step.
  if (side != 0) return level.db;
  // The frame after one far off is not averaged in (see above).
  if (afterOff) {
    afterOff = false;
    return level.db;
  }
  keepUndo();
  average(frameDb, now);
  return level.db;
}

ChannelReadouts::ReadoutSmoother ChannelReadouts::ReadoutSmoother::settled() const {
  ReadoutSmoother s;
  if (!valid) return s;
  s.valid = true;
  // Tracking lost: the last frame entered was most likely the fault's already (as one before a
  // frame far off), and is taken back.
  if (!away && undoValid) {
    s.level = undo.level;
    return s;
  }
  s.level = away ? before : level;
  return s;
}

// The readouts measure the error against the point likely sent rather than the nearest one: the
// noise power s (before equalisation, per cell) is the maximum-likelihood estimate for the frame's
// cells under Gaussian noise, found by expectation-maximisation: the mean over the cells of
// |H|^2 x the expected squared error given s, until s reproduces itself. The nearest point
// underrates the error as soon as noise carries cells past the decision borders (64-QAM at a
// true 14 dB read 17 dB); this estimate stays unbiased where the cells are all noise.
ChannelReadouts::NoiseFit ChannelReadouts::fitNoise(std::span<const ReadoutCell> cells, int size, double start) {
  NoiseFit f;
  if (cells.empty()) return f;
  const AxisLevels& levels = axisLevels(size);
  const double n = static_cast<double>(cells.size());
  const auto sums = [&](double s) { f.errorSum = noiseSums(cells.data(), cells.size(), levels, s, f.weightedSum); };
  double s = start;
  if (!(s > 0.0)) {
    sums(0.0);
    s = f.weightedSum / n;
  }
  // The plain iteration s <- g(s) closes in on the fixed point by a constant factor a pass, 0.6
  // to 0.8 on the Kuwait recording's 64-QAM (5 to 12 passes a frame); from the second pass on the
  // secant through the last two passes' moves g(s) - s lands next to it (2 to 4 passes). Where
  // the two moves do not shrink (g rising faster than s), the plain step is kept.
  double lastS = 0.0, lastMove = 0.0;
  for (int pass = 0; pass < kNoisePasses && s > 0.0; ++pass) {
    sums(s);
    const double next = f.weightedSum / n;
    const double move = next - s;
    if (std::fabs(move) <= kNoiseTolerance * s || pass == kNoisePasses - 1) {
      s = next;
      break;
    }
    double target = next;
    if (pass > 0 && move != lastMove) {
      // The secant's step is move / (1 - slope of g); the slope lies in [0, 1) where the plain
      // iteration converges.
      const double stretch = (s - lastS) / (lastMove - move);
      if (stretch >= 1.0 && stretch <= kMaxStretch && s + stretch * move > 0.0) target = s + stretch * move;
    }
    lastS = s;
    lastMove = move;
    s = target;
  }
  if (!(s > 0.0)) f.errorSum = f.weightedSum = 0.0;  // cells without any error
  f.powerSum = 0.0;
  for (const ReadoutCell& c : cells) f.powerSum += c.power;
  f.noise = s;
  f.valid = std::isfinite(s) && std::isfinite(f.errorSum) && std::isfinite(f.weightedSum) && std::isfinite(f.powerSum);
  return f;
}

void ChannelReadouts::measure(ChannelStatistics& stats, int mscSize, double inputSeconds) {
  const double frameSeconds = TransmissionFrameSeconds(mode_);
  const int follow = std::max(2, static_cast<int>(std::lround(kFollowSeconds / frameSeconds)));
  const int excursion = static_cast<int>(std::lround(kExcursionSeconds / frameSeconds));
  const double keep = std::exp(-frameSeconds / kReadoutSeconds);
  // The first frames after tracking was regained with the readouts carried over a fault are measured
  // while the channel estimate starts up (after 1.5 s of zeros on the Kuwait recording the first 3
  // to 4 dB below the next ones, after 0.5 s of samples dropped the second still 3 dB): they are
  // shown, but not averaged in. (Averaged in, the second weighed as much as the fault's missed
  // frames and read 0.2 dB low for ten seconds.) The first frame of a first acquisition is shown
  // as it is and not averaged in either: a steady mode A signal at 25 dB read 1 dB low in it, and
  // averaged in, the readout crept up by 0.25 dB from 5 s to 40 s.
  const bool startUp = readoutsCarried_ ? trackingFrames_ < kStartUpFrames : readoutsTracking_ && trackingFrames_ < 1;
  if (readoutsTracking_) ++trackingFrames_;
  const auto smooth = [&](ReadoutSmoother& s, double frameDb) {
    return startUp ? (s.valid ? s.level.db : frameDb) : s.update(frameDb, follow, keep, excursion, inputSeconds, frameSeconds);
  };
  NoiseFit msc, fac;
  if (mscSize != 0) msc = fitNoise(readoutCells_, mscSize, readouts_.mscNoise);
  fac = fitNoise(facCells_, 4, readouts_.facNoise);
  readouts_.mscNoise = msc.valid ? msc.noise : 0.0;
  readouts_.facNoise = fac.valid ? fac.noise : 0.0;
  if (msc.valid) {
    stats.readoutMerDb = merDb(msc.errorSum, static_cast<long>(readoutCells_.size()));
    stats.readoutWmerMscDb = weightedMerDb(msc.powerSum, msc.weightedSum);
    stats.readoutMerSmoothedDb = smooth(readouts_.mer, stats.readoutMerDb);
    stats.readoutWmerMscSmoothedDb = smooth(readouts_.wmer, stats.readoutWmerMscDb);
  }
  // The SNR in the nominal bandwidth: the channel power of the frame's MSC and FAC cells over
  // their noise power, an average cell's share of the symbol (as the estimator's own SNR). Over
  // all carriers, not the FAC's few alone: on a short-wave channel a fade on the FAC carriers
  // took 4 dB off for seconds while the signal as a whole held (Kuwait recording, 46 s).
  if (msc.valid || fac.valid) {
    const double power = (msc.valid ? msc.powerSum : 0.0) + (fac.valid ? fac.powerSum : 0.0);
    const double noise = (msc.valid ? msc.weightedSum : 0.0) + (fac.valid ? fac.weightedSum : 0.0);
    const double v = std::max(1.0, safeRatio(power, noise)) * meanSymbolPower_ / k_ * bandwidthFactor_;
    stats.readoutSnrDb = v > 1.0 ? 10.0 * std::log10(v) : 0.0;
    stats.readoutSnrSmoothedDb = smooth(readouts_.snr, stats.readoutSnrDb);
    ++stats.readoutSeq;
  }
  readoutCells_.clear();
  facCells_.clear();
  readoutSkip_ = 0;
}

// A fault (zeros, noise, samples lost) costs the search a restart, and its frames, before the
// restart, restarted the readouts at their mean or pulled them by their 4 dB a frame; the readouts
// then started again from the first frames of the new tracking, measured while the estimates
// settle. Both read 1.5 to 2.5 dB off for ten seconds and more after the signal was back. The
// readouts as they stood before the fault's frames (those waiting, or an excursion under way) are
// carried over it (same mode and carriers: the same signal most likely) and the new frames enter
// them as any frame does; a signal that did change restarts them after a second of frames off.
// (Carried from a fixed 3 s before the restart, they lost the last good seconds before the fault:
// 0.5 to 1 dB low 3 s after it on the Kuwait recording, whose signal rose there.)
void ChannelReadouts::keep() {
  // Those kept at the restart stay until tracking is regained: the frames measured during the
  // search in between are no readouts.
  const bool measured = readouts_.snr.valid || readouts_.mer.valid || readouts_.wmer.valid;
  if (carriedMode_ != RobustnessMode::None || !measured || !readoutsTracking_) {
    readoutsTracking_ = false;
    return;
  }
  carried_ = {};
  carried_.mer = readouts_.mer.settled();
  carried_.wmer = readouts_.wmer.settled();
  carried_.snr = readouts_.snr.settled();
  carriedMode_ = mode_;
  carriedCarriers_ = k_;
  readoutsTracking_ = false;
}

void ChannelReadouts::restore(bool configured) {
  readoutsCarried_ = false;
  trackingFrames_ = 0;
  if (!configured) return;
  if (carriedMode_ == mode_ && carriedCarriers_ == k_) {
    for (auto [to, from] : {std::pair{&readouts_.mer, &carried_.mer}, std::pair{&readouts_.wmer, &carried_.wmer},
                            std::pair{&readouts_.snr, &carried_.snr}})
      if (from->valid) {
        *to = *from;
        readoutsCarried_ = true;
      }
  }
  carried_ = {};
  carriedMode_ = RobustnessMode::None;
  carriedCarriers_ = -1;
}

}  // namespace drm::rx
