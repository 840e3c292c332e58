// The channel estimator as the coordinator of its parts: configuration, the ring of symbols the
// estimate waits on, the Doppler's design decision, the slow estimates kept over an upset of the
// pilots, and the equalisation of each symbol. The parts (ChannelEstimator.h lists them) each keep
// their own state.
#include "drm/rx/l1/ChannelEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/Numeric.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

namespace {

using mivo::math::kPi;
using mivo::math::kTwoPi;
using mivo::math::kNaN;

struct ModeRow {
  int freqTaps, timeTaps;
  double baseDopplerHz;
};
// Mode E's time filter takes 11 pilots (100 ms): at 45 Hz of Doppler, 90 % of the Nyquist rate of
// its pilots, 7 interpolated the channel to -19 dB, 11 to -25.6 dB (classical spectrum, 33 dB).
constexpr ModeRow kModeRows[5] = {{6, 5, 1.6}, {11, 7, 2.7}, {11, 9, 5.7}, {13, 9, 4.5}, {11, 11, 1.5}};
// The classical model's design before the first estimate, and its margin over the estimate: 10 %
// and 1 Hz (a residual frequency offset widens the spectrum the filter must pass).
constexpr double kClassicalStartHz = 24.0;
constexpr double kClassicalMargin = 1.1, kClassicalMarginHz = 1.0;
// Mode E's shortest delay window for the frequency filter, a share of the useful part (45 us).
constexpr double kMinimumDelayWindow = 0.02;
// The estimate's floor: below it the pilots' correlation over the averaging time cannot tell.
constexpr double kClassicalFloorHz = 0.5;
// Modes A-D (eitherDopplerSpectrum): each carrier's pilots sample the channel every y symbols,
// which follows a Doppler up to half that rate (3.75 Hz in mode A, 6.25 in B, 12.5 in C, 10 in D);
// the filter is designed up to this share of it. The floor and the margin over the Doppler read
// are shares of the pilots' rate (0.04 and 0.08 Hz in mode A): at HF the Doppler of a quiet path
// is a fraction of a hertz, and the former design, a Gaussian spectrum of a fixed width for every
// channel, lost mode A from 1.5 Hz and mode B from 3 Hz on, with the pilots good for twice that.
// The filter is designed for no less than kPilotDesignShare of the pilots' rate (0.23 Hz in mode
// A): designed down to the floor it read the clean channel's MER 0.5 dB higher in mode D at 16 dB
// but decoded fewer 64-QAM frames (708 and 750 of 930 in 40 s against 745 and 749, two seeds).
constexpr double kPilotLimitShare = 0.9;
constexpr double kPilotFloorShare = 0.005, kPilotMarginShare = 0.01, kPilotDesignShare = 0.03;

bool finite(std::complex<double> v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }
using mivo::math::positiveFinite;

// The layout's sizes and the configuration's figures within what the estimate can take.
bool acceptable(const ChannelEstimatorConfig& c) {
  if (!c.layout) return false;
  const SuperframeLayout& l = *c.layout;
  return !(!IsKnownMode(l.mode) || l.carrierCount <= 0 || l.fftSize <= 0 || l.symbolsPerFrame <= 0 ||
           l.gainSpacingCarriers <= 0 || l.gainSpacingSymbols <= 0 || l.sampleRate <= 0 || l.guardSamples < 0 ||
           !positiveFinite(l.meanSymbolPower) ||
           !positiveFinite(l.meanGainPilotPower) || !positiveFinite(c.bandwidthFactor) ||
           !positiveFinite(c.csiExponent) || !(c.dopplerLimitHz == 0.0 || positiveFinite(c.dopplerLimitHz)) ||
           c.csiMode < 0 || c.csiMode > 4 || !std::isfinite(c.csiMax) || c.csiMax < 0.125 ||
           static_cast<long long>(l.fftSize) + l.guardSamples > 1048576 || std::abs(l.firstBin) > 1048576 ||
           std::abs(l.kMin) > 1048576 || l.framesPerSuperframe < 0 || l.framesPerSuperframe > 1024);
}

}  // namespace

ChannelEstimator::ChannelEstimator() = default;

bool ChannelEstimator::configure(const ChannelEstimatorConfig& config) {
  configured_ = false;
  readouts_.keep();
  readouts_.restart();
  try {
    return applyConfig(config);
  } catch (const std::bad_alloc&) {
    configured_ = false;
    return false;
  }
}

bool ChannelEstimator::applyConfig(const ChannelEstimatorConfig& c) {
  if (!acceptable(c)) return false;
  const SuperframeLayout& l = *c.layout;
  const ModeRow& row = kModeRows[ModeIndex(l.mode)];
  const double ts = static_cast<double>(l.fftSize + l.guardSamples) / l.sampleRate;
  const double rs = 1.0 / ts;
  if (rs > 4096.0 || static_cast<long long>(l.gainSpacingSymbols) * row.timeTaps > 1048576) return false;
  const int k = l.carrierCount, nsym = l.symbolsPerFrame, x = l.gainSpacingCarriers, y = l.gainSpacingSymbols;
  if (nsym % y != 0 || (k - 1) % x != 0) return false;
  const std::size_t frameCells = static_cast<std::size_t>(k) * static_cast<std::size_t>(nsym);
  if (l.cellTypes.size() < frameCells || l.pilotRefs.size() < frameCells) return false;
  for (int s = 0; s < nsym; ++s) {
    bool any = false;
    for (int j = 0; j < k && !any; ++j) any = (l.cellTypes[static_cast<std::size_t>(s) * k + j] & CellType::GainRef) != 0;
    if (!any) return false;
  }
  const int a = (k - 1) / x + 1;
  const int d = row.freqTaps;
  if (a < d) return false;
  int unused = -1;
  if (l.mode == RobustnessMode::D) {
    int count = 0;
    for (int j = 0; j < k; ++j)
      if (l.cellTypes[j] == CellType::Unused) {
        ++count;
        unused = j;
      }
    if (count != 1 || unused >= a) return false;
  }
  std::vector<int> first, offset;
  if (!FrequencyInterpolator::windows(k, x, d, a, unused, first, offset)) return false;

  cfg_ = c;
  k_ = k;
  n_ = l.fftSize;
  g_ = l.guardSamples;
  nsym_ = nsym;
  x_ = x;
  y_ = y;
  a_ = a;
  c_ = row.timeTaps;
  lags_ = std::min(c_, 3);
  delta_ = (y * (c_ - 1) + 2) / 2 + y / 2 - 1;
  unused_ = unused;
  fs_ = l.sampleRate;
  ts_ = ts;
  rs_ = rs;
  fdMax_ = c.dopplerLimitHz > 0.0 ? c.dopplerLimitHz / 2.0 : row.baseDopplerHz / 2.0;
  // The classical model's limit is the largest Doppler frequency itself.
  const double pilotRate = rs / y;
  if (c.classicalDoppler)
    fdMax_ = c.dopplerLimitHz > 0.0 ? c.dopplerLimitHz
                                    : c.eitherDopplerSpectrum ? kPilotLimitShare * pilotRate / 2.0 : row.baseDopplerHz;
  const double floorHz = c.eitherDopplerSpectrum ? kPilotFloorShare * pilotRate : kClassicalFloorHz;
  marginHz_ = c.eitherDopplerSpectrum ? kPilotMarginShare * pilotRate : kClassicalMarginHz;
  designFloorHz_ = c.eitherDopplerSpectrum ? kPilotDesignShare * pilotRate : 0.0;
  gaussian_ = false;
  std::vector<std::uint8_t> types(l.cellTypes.begin(), l.cellTypes.begin() + static_cast<std::ptrdiff_t>(frameCells));
  std::vector<std::complex<double>> refs(l.pilotRefs.begin(), l.pilotRefs.begin() + static_cast<std::ptrdiff_t>(frameCells));
  // A cell that carries MSC data in the first frame but not in some later one (a reserved cell)
  // would read as a decision error there: it is not measured in any frame.
  if (l.framesPerSuperframe > 1 && l.cellTypes.size() >= static_cast<std::size_t>(l.framesPerSuperframe) * frameCells) {
    for (int f = 1; f < l.framesPerSuperframe; ++f)
      for (std::size_t i = 0; i < frameCells; ++i)
        if (!(l.cellTypes[static_cast<std::size_t>(f) * frameCells + i] & CellType::Msc))
          types[i] = static_cast<std::uint8_t>(types[i] & ~CellType::Msc);
  }
  grid_.assign(std::move(types), std::move(refs), k, l.fftSize, l.firstBin);
  sg_ = 0;
  for (int s = 0; s < nsym; ++s)
    if (type(s, 0) & CellType::GainRef) {
      sg_ = s;
      break;
    }
  freq_.configure(k, x, d, a, std::move(first), std::move(offset));
  {
    ChannelStateWeights::Options w;
    w.csiMode = c.csiMode;
    w.csiExponent = c.csiExponent;
    w.symbolCsi = c.symbolCsi;
    w.csiMax = c.csiMax;
    weights_.configure(grid_, k, rs, w);
  }
  const int fastSnrPeriod = c.fastSnrStart ? static_cast<int>(std::floor(15.0 * fs_ / (n_ + g_))) : 0;
  measurement_.configure(grid_, k, nsym, x, y, rs, fastSnrPeriod, l.meanSymbolPower);
  ring_.assign(static_cast<std::size_t>(delta_ + 1) * k, {});
  phaseRing_.assign(static_cast<std::size_t>(delta_ + 1), 0.0);
  {
    TimeInterpolator::Options o;
    o.undoCommonPhase = c.undoCommonPhase;
    o.classicalDoppler = c.classicalDoppler;
    o.capSumBelowHz = c.eitherDopplerSpectrum ? CommonPhaseTrend::offWidthHz(rs_) : 0.0;
    time_.configure(grid_, a, x, y, c_, lags_, delta_, sg_, ts_, o);
  }
  doppler_.configure(a, y, lags_, ts_, fdMax_, floorHz, c.dopplerAveragingS, c.eitherDopplerSpectrum);
  p_.assign(static_cast<std::size_t>(a), {});
  hEst_.assign(static_cast<std::size_t>(k), {});
  gain_.configure(grid_, k, y, l.mode, c.gainNormWithGainPilots, c.gainNormGated);
  {
    std::size_t msc = 0, fac = 0;
    for (const std::uint8_t t : grid_.allTypes()) {
      msc += (t & CellType::Msc) ? 1 : 0;
      fac += (t & CellType::Fac) ? 1 : 0;
    }
    readouts_.configure(l.mode, k, l.meanSymbolPower, c.bandwidthFactor, msc, fac);
  }
  time_.designTimeFilter(std::pow(10.0, 2.5), c.classicalDoppler ? std::min(fdMax_, kClassicalStartHz) : fdMax_,
                         gaussian_);
  {
    ChannelGeometry g;
    g.k = k;
    g.n = n_;
    g.nsym = nsym;
    g.x = x;
    g.y = y;
    g.a = a;
    g.delta = delta_;
    g.unused = unused;
    g.fs = fs_;
    g.ts = ts_;
    g.rs = rs_;
    if (ff_.configure(grid_, c.frequencyFirst, g)) timeFirstColumns_.assign(static_cast<std::size_t>(a), {});
  }
  trueChannel_.assign(static_cast<std::size_t>(k), {});
  {
    TruthAligner::Geometry tg;
    tg.carriers = k;
    tg.kMin = l.kMin;
    tg.firstBin = l.firstBin;
    tg.fftSize = l.fftSize;
    tg.symbolsPerFrame = nsym;
    tg.spacingCarriers = x;
    tg.spacingSymbols = y;
    tg.latency = delta_;
    aligner_.configure(perfect_.channel || perfect_.noise ? perfect_.truth : nullptr, tg);
  }
  time_.keepInitial();
  configured_ = true;
  reset();
  return true;
}

void ChannelEstimator::reset() {
  std::fill(ring_.begin(), ring_.end(), std::complex<double>{});
  std::fill(phaseRing_.begin(), phaseRing_.end(), 0.0);
  trend_.reset();
  ringWrite_ = 0;
  doppler_.reset();
  slowKept_[0].valid = slowKept_[1].valid = false;
  slowAge_ = slowHold_ = 0;
  std::fill(p_.begin(), p_.end(), std::complex<double>{});
  std::fill(hEst_.begin(), hEst_.end(), std::complex<double>{});
  weights_.reset();
  time_.reset();
  fd_ = cfg_.classicalDoppler ? std::min(fdMax_, kClassicalStartHz) : fdMax_;
  gaussian_ = false;
  freq_.reset();
  warmup_ = delta_;
  dopplerCountdown_ = nsym_;
  dopplerSum_ = 0.0;
  dopplerCount_ = 0;
  gain_.reset(stats_.frameStatsSeq);
  measurement_.reset();
  if (tracker_) tracker_->configure(delta_ + 1);
  aligner_.reset();
  ffUsed_ = false;
  dopplerKnown_ = dopplerBeyond_ = false;
  dopplerSeconds_ = 0.0;
  ff_.reset(fdMax_);
}

void ChannelEstimator::setConstellations(int msc, int sdc) {
  mscSize_ = (msc == 4 || msc == 16 || msc == 64) ? msc : 0;
  sdcSize_ = sdc == 4 ? 4 : 16;
}

void ChannelEstimator::keepSlowEstimates(bool upset) {
  if (upset) {
    slowHold_ = nsym_;
    slowAge_ = 0;
    return;
  }
  if (slowHold_ > 0) {
    if (--slowHold_ > 0) return;
    const SlowEstimates& k = slowKept_[1].valid ? slowKept_[1] : slowKept_[0];
    if (k.valid) {
      measurement_.restoreSnr(k.snr);
      fd_ = k.fd;
      gaussian_ = k.gaussian;
      trend_.setFollows(k.trendFollows);
      doppler_.lagCorr() = k.lagCorr;
    }
    slowKept_[0].valid = slowKept_[1].valid = false;
    return;
  }
  if (++slowAge_ < nsym_ || !measurement_.snrValid()) return;
  slowAge_ = 0;
  std::swap(slowKept_[0], slowKept_[1]);  // [1]: the older
  SlowEstimates& k = slowKept_[0];
  k.valid = true;
  k.snr = measurement_.snrState();
  k.fd = fd_;
  k.gaussian = gaussian_;
  k.trendFollows = trend_.follows();
  k.lagCorr = doppler_.lagCorr();
}

void ChannelEstimator::updateDoppler(double q) {
  if (!dopplerAdaptation_) return;
  if (dopplerCountdown_ > 0) {
    if (std::isfinite(q)) {
      dopplerSum_ += q;
      ++dopplerCount_;
    }
    --dopplerCountdown_;
    return;
  }
  if (cfg_.classicalDoppler) {
    const double pilotSnr = dopplerCount_ > 0 ? dopplerSum_ / dopplerCount_ : q;
    double fd = doppler_.classicalDopplerHz(pilotSnr, doppler_.lagCorr());
    // Beyond the pilots' limit (DRM+): not before the correlations have averaged over their time
    // constant, until then they carry the start's transients (at 40 Hz a pair beyond the limit in
    // the first second).
    dopplerSeconds_ += nsym_ * ts_;
    dopplerBeyond_ = !cfg_.eitherDopplerSpectrum &&
                     dopplerSeconds_ >= (cfg_.dopplerAveragingS > 0.0 ? cfg_.dopplerAveragingS : 60.0) &&
                     doppler_.beyondPilotLimit(pilotSnr);
    // Either spectrum: the Gaussian one where it fits the correlation better (its sigma then
    // designs the filter, fd_ being sigma and the spread 2 sigma). A classical filter on a
    // Gaussian path of the same curvature misses the spectrum's tails (mode B, 4 Hz spread: an
    // estimate 7 dB worse than the matched design), a Gaussian one on a classical path its edges.
    bool gaussian = false;
    if (cfg_.eitherDopplerSpectrum && std::isfinite(fd)) {
      const double sigma = doppler_.gaussianDopplerHz(doppler_.lagCorr());
      if (std::isfinite(sigma) && doppler_.gaussianFitsBetter(pilotSnr, fd, sigma, doppler_.lagCorr())) {
        fd = sigma;
        gaussian = true;
      } else if (double s1 = kNaN; doppler_.ambiguousGaussian(pilotSnr, fd, s1)) {
        fd = s1;
        gaussian = true;
      }
    }
    if (std::isfinite(fd)) {
      fd_ = fd;
      dopplerKnown_ = true;
    }
    const double meanQ = dopplerCount_ > 0 ? dopplerSum_ / dopplerCount_ : 100.0;
    const double limit = gaussian ? fdMax_ / 2.0 : fdMax_;
    // (A Gaussian's floor as the classical one's of the same curvature, sigma = fd / sqrt 2.)
    const double designFloor = gaussian ? designFloorHz_ / std::numbers::sqrt2 : designFloorHz_;
    double design = std::isfinite(fd) ? std::min(std::max(kClassicalMargin * fd + marginHz_, designFloor), limit) : fdMax_;
    // The spectrum's width in the classical model's terms (a Gaussian's 2 sigma).
    const double width = gaussian ? 2.0 * fd : fd;
    if (!std::isfinite(fd)) {
      design = fdMax_;
      gaussian = false;
    }
    gaussian_ = gaussian;
    // Not while the pilots are upset (a burst in their place reads as a wide spectrum; the trend
    // goes back to what it did before, with the other slow estimates).
    trend_.read(width, cfg_.undoCommonPhase && std::isfinite(fd) && slowHold_ == 0, rs_);
    time_.designTimeFilter(meanQ, design, gaussian_);
    if (cfg_.eitherDopplerSpectrum) doppler_.readReadout(pilotSnr);
    ff_.setPilotSnr(meanQ);
    if (ff_.active()) ff_.designTime(design);
    time_.limitMmse(q);
    dopplerCountdown_ = nsym_;
    dopplerSum_ = 0.0;
    dopplerCount_ = 0;
    return;
  }
  // The fit of log |R(tau)| against tau^2 over the lags from `first` on. Lag 0 holds the noise
  // power besides the channel's; fitted with the others it reads noise as fading (mode E, 4-QAM
  // in white noise at 3 dB: a 4.7 Hz width, and with a limit that lets the filter open to it the
  // MER falls from 3.5 to 1.3 dB). Lags 1 and 2 carry no noise.
  const int first = cfg_.dopplerFitFromLag1 ? 1 : 0;
  const int points = lags_ - first;
  double lbar = 0.0, mbar = 0.0;
  bool ok = true;
  for (int k = first; k < lags_; ++k) {
    const double mag = std::abs(doppler_.lagCorr()[k]);
    ok = ok && mag > 0.0 && std::isfinite(mag);
    lbar += ok ? std::log(mag) : 0.0;
    mbar += static_cast<double>(k * y_) * (k * y_);
  }
  double fd = kNaN;
  if (ok && points >= 2) {
    lbar /= points;
    mbar /= points;
    double num = 0.0, den = 0.0;
    for (int k = first; k < lags_; ++k) {
      const double tau2 = static_cast<double>(k * y_) * (k * y_);
      num += (std::log(std::abs(doppler_.lagCorr()[k])) - lbar) * (tau2 - mbar);
      den += (tau2 - mbar) * (tau2 - mbar);
    }
    const double sigma = num / den;
    if (sigma <= 0.0) fd = std::clamp(std::sqrt(-2.0 * sigma) / (kTwoPi * ts_), 0.05, fdMax_);
  }
  // A rising correlation has no Gaussian width: keep the previous estimate, design with fdMax.
  if (std::isfinite(fd)) fd_ = fd;
  const double meanQ = dopplerCount_ > 0 ? dopplerSum_ / dopplerCount_ : 100.0;
  time_.designTimeFilter(meanQ, std::isfinite(fd) ? std::min(3.0 * fd, fdMax_) : fdMax_, gaussian_);
  time_.limitMmse(q);
  dopplerCountdown_ = nsym_;
  dopplerSum_ = 0.0;
  dopplerCount_ = 0;
}

bool ChannelEstimator::processSymbol(const EqualiserSymbol& sym, std::span<EqualisedCell> out, int& outIndex) {
  if (!configured_) return false;
  if (sym.carrierCount != k_ || !sym.cells) {
    reset();
    return false;
  }
  // A symbol cut after a jump is cut at the new timing and belongs to the fresh estimate: after
  // samples dropped it is the frame's time reference the search was started from, and thrown
  // away the estimate began a symbol later, its first frame's early symbols equalised wrongly
  // with full weights.
  if (sym.frameDiscontinuity || sym.timingDiscontinuity) reset();
  if (sym.symbolIndex < 0 || sym.symbolIndex >= nsym_ || out.size() < static_cast<std::size_t>(k_)) return false;
  symbolInputS_ = sym.inputSeconds;
  ff_.addShift(sym.timingShift);
  keepSlowEstimates(sym.pilotsUpset);
  std::complex<double>* slot = &ring_[static_cast<std::size_t>(ringWrite_) * k_];
  std::copy(sym.cells, sym.cells + k_, slot);
  if (cfg_.gainNormalisation) gain_.apply(slot, sym.symbolIndex, stats_);
  measurement_.collectPilotGrid(slot, sym.symbolIndex, sym.timingShift, stats_);
  if (cfg_.classicalDoppler) ff_.measureDelaySpread(slot, sym.symbolIndex, stats_);
  if (aligner_.active())
    aligner_.enter(slot, grid_.refs(sym.symbolIndex), grid_.types(sym.symbolIndex),
                   sym.symbolIndex, sym.timingShift, sym.commonPhase);
  double jitter = 0.0;
  if (cfg_.undoCommonPhase && std::isfinite(sym.commonPhase)) {
    // What is put back is the common phase less its trend: a frequency offset's steady turn stays
    // taken out (a carrier step's remainder turns the pilots fast until the loop has it), the
    // fading's swings of the mean phase go back to the pilots they belong to.
    // After a carrier step the phase the frequency loop settles to is a new one: the trend starts
    // again from it (mode A, 30 dB, steps of +-200 Hz and +-1 kHz: the trend took some 50 symbols
    // to reach it, and the remainder of up to 0.6 rad put back on the pilots cost 1 to 3 audio
    // frames of 670). The symbols still in the ring were measured against the old trend, the
    // stepped ones with the step's own turn of up to 0.6 rad as their swing: their estimates come
    // out unturned (mode A 64-QAM at 30 dB, steps of +-200 Hz and +-1 kHz at four places in their
    // frame, three signals: 31844 good audio frames of 32160 against 31829 turned back).
    if (sym.commonPhaseRestart) {
      trend_.restart();
      std::fill(phaseRing_.begin(), phaseRing_.end(), 0.0);
    }
    jitter = trend_.follow(sym.commonPhase);
  }
  phaseRing_[static_cast<std::size_t>(ringWrite_)] = jitter;
  time_.updateTimeDirection(slot, sym.symbolIndex, sym.timingShift, jitter,
                            cfg_.undoCommonPhase && std::isfinite(sym.commonPhase) ? sym.commonPhase - jitter : 0.0,
                            doppler_, p_);
  updateDoppler(measurement_.snr() * k_ * cfg_.layout->meanGainPilotPower / cfg_.layout->meanSymbolPower);
  if (ff_.active()) ff_.enter(slot, sym.symbolIndex, fd_, dopplerKnown_);
  ringWrite_ = (ringWrite_ + 1) % (delta_ + 1);
  if (cfg_.undoCommonPhase) {
    // The interpolated pilots into the frame of the symbol they are for (the oldest in the ring).
    const std::complex<double> to = std::polar(1.0, -phaseRing_[static_cast<std::size_t>(ringWrite_)]);
    for (std::complex<double>& v : p_) v *= to;
  }
  if (warmup_ > 0) {
    --warmup_;
    return false;
  }
  // The delay tracker is fed the columns interpolated in time whichever estimate is taken. Fed the
  // frequency-first columns, it saw only what their own window let through: a window placed on
  // the wrong delays (a start on a wrong frequency, the averaged profile still empty) held itself
  // there, and the timing with it (COST 207 hilly terrain at 45 Hz, a start on a wrong frequency:
  // audio from 12.1 s, fed the columns in time from 2.9 s).
  if (ff_.active()) std::copy(p_.begin(), p_.end(), timeFirstColumns_.begin());
  ffUsed_ = ff_.active() && ff_.target(p_, fd_, dopplerKnown_);
  if (unused_ >= 0) p_[static_cast<std::size_t>(unused_)] = 0.0;
  double t = 0.0, s0 = 0.0;
  if (tracker_) tracker_->update(ff_.active() ? timeFirstColumns_.data() : p_.data(), a_, sym.timingShift, t, s0);
  // Mode E's frequency filter takes the delay window the tracker measured, down to 45 us (a
  // fiftieth of the symbol; the delay profile's bins are 10 us): the former floor of 225 us, 45
  // times the urban channel's spread, let in that much more noise (0.2 to 1 dB of MSC WMER on
  // the fading channels at 30 dB, most at 45 Hz of Doppler; 16-QAM in white noise at 7 dB: 174
  // of 1410 audio frames against 100).
  if (cfg_.minimumDelayWindow) t = std::max(t, kMinimumDelayWindow * k_);
  if (tracker_ && ff_.active()) ff_.placeWindow(t, s0, tracker_);
  measurement_.enterDelay(t);
  freq_.design(cfg_.profileFrequencyFilter, 1.0 / time_.mmse(), 1.0 / (ffUsed_ ? ff_.mmse() : time_.mmse()), t, s0, tracker_);
  freq_.interpolate(p_, hEst_);
  double trueNoise = 0.0;
  const bool truthHere = aligner_.active() && aligner_.channelOfOldest(trueChannel_, trueNoise);
  if (truthHere && perfect_.channel) std::copy(trueChannel_.begin(), trueChannel_.end(), hEst_.begin());
  const std::complex<double>* oldest = &ring_[static_cast<std::size_t>(ringWrite_) * k_];
  for (int k = 0; k < k_; ++k) {
    // Division through the squared magnitude: the estimates lie far from the range where that
    // over- or underflows, and an overflow only erases the cell. A zero or broken estimate
    // (digital silence, zero-filled gaps) gives an erased cell.
    const double n = std::norm(hEst_[k]);
    const std::complex<double> q = oldest[k] * std::conj(hEst_[k]) / n;
    if (n > 0.0 && std::isfinite(n) && finite(q))
      out[k] = {q.real(), q.imag(), std::sqrt(n)};
    else
      out[k] = {0.0, 0.0, 0.0};
  }
  int index = (sym.symbolIndex - delta_) % nsym_;
  if (index < 0) index += nsym_;
  outIndex = index;
  const std::span<EqualisedCell> cells = out.first(static_cast<std::size_t>(k_));
  measurement_.updateSnr(index, cells, hEst_);
  if (truthHere && perfect_.noise && trueNoise > 0.0) measurement_.takeTruth(trueChannel_, trueNoise);
  weights_.measureDecisions(index, cells, hEst_, mscSize_, sdcSize_, measurement_.frame(), readouts_);
  if (cfg_.csiMode != 0 || cfg_.symbolCsi) weights_.weightCsi(cells);
  if (cfg_.levelHold) weights_.holdLevel(index, cells, hEst_);
  if (measurement_.snrValid()) {
    const double v = measurement_.snr() * cfg_.bandwidthFactor;
    stats_.snrDb = v > 1.0 ? 10.0 * std::log10(v) : 0.0;
    ++stats_.snrSeq;
  }
  // The classical spectrum spans -fd to fd: its width is the Doppler spread the readout shows.
  const bool readout = cfg_.eitherDopplerSpectrum && std::isfinite(doppler_.readoutFd());
  const double shownFd = readout ? doppler_.readoutFd() : fd_;
  const bool shownGaussian = readout ? doppler_.readoutGaussian() : gaussian_;
  stats_.dopplerHz = 2.0 * shownFd;
  if (cfg_.classicalDoppler) {
    // The Gaussian spectrum has no largest frequency: the one within which 95 % of it lies.
    stats_.dopplerMaxHz = shownGaussian ? 2.0 * shownFd : shownFd;
    stats_.dopplerBeyondLimit = dopplerBeyond_;
    stats_.dopplerLimitChecked = !cfg_.eitherDopplerSpectrum;
  }
  ++stats_.dopplerSeq;
  if (index == nsym_ - 1) finishFrame();
  return true;
}

void ChannelEstimator::finishFrame() {
  measurement_.finishFrame(stats_, frameIndex_ == 0, cfg_.layout->mode, 1000.0 * n_ / (fs_ * a_ * x_));
  readouts_.measure(stats_, mscSize_, symbolInputS_);
  if (tracker_) tracker_->frameDone();
  if (extended_) measurement_.measureExtended(stats_, weights_, cfg_.layout->kMin, fs_, n_);
}

int ChannelEstimator::carrierMerDb(std::span<int> carriers, std::span<double> values) const {
  if (!configured_ || carriers.size() < static_cast<std::size_t>(k_) || values.size() < static_cast<std::size_t>(k_))
    return 0;
  return measurement_.carrierMerDb(weights_, cfg_.bandwidthFactor, carriers, values);
}

int ChannelEstimator::channelResponse(std::span<double> power, std::span<double> phase) const {
  if (!configured_ || power.size() < static_cast<std::size_t>(k_) || phase.size() < static_cast<std::size_t>(k_))
    return 0;
  const double tu = static_cast<double>(n_) / fs_;
  for (int k = 0; k < k_; ++k) {
    const double p = std::norm(hEst_[k]);
    power[k] = p > 0.0 ? 10.0 * std::log10(p / 1073676289.0) : -200.0;
    const int m = std::min(std::max(k, 1), k_ - 1);
    double d = m >= 1 ? std::arg(hEst_[m]) - std::arg(hEst_[m - 1]) : 0.0;
    if (d > 4.0) d -= kTwoPi;
    if (d < -4.0) d += kTwoPi;
    phase[k] = d * tu * 1000.0;
  }
  return k_;
}

}  // namespace drm::rx
