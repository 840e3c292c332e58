/*
 * Removes DC from I/Q samples with a one-pole high-pass, then rebalances Q against I. In the
 * automatic modes Process first feeds the raw sample to Accumulate; FinishAnalysis turns the
 * collected sums into means, deviations and ratios, and Evaluate switches the corrections from
 * them. Both corrections share one set of statistics, so restarting it for one restarts it for the
 * other. sumII_, sumQQ_ and sumIQ_ change meaning when the analysis ends: plain sums before,
 * running averages after.
 */
#include "drm/front/IqCorrector.h"

#include <algorithm>
#include <cmath>

namespace drm {

const char* CorrectionModeName(std::int32_t mode) {
  switch (mode) {
    case kCorrectionOff: return "off";
    case kCorrectionOn: return "on";
    case kCorrectionAutoInitial: return "auto_initial";
    case kCorrectionAutoDynamic: return "auto_dynamic";
    default: return "unknown";
  }
}

namespace {
// Rounding can push the variance to zero or below; the tiny positive result keeps the division in
// Evaluate defined and makes a constant nonzero input count as strong DC.
double SafeSd(double power, double mean) {
  const double v = power - mean * mean;
  return v > 0.0 ? std::sqrt(v) : 1e-10;
}
// The limit keeps asin in its domain and the angle below about 82 degrees, so its cosine stays
// above 0.14 where Process divides by it.
double ClampedAsin(double x) { return std::asin(std::clamp(x, -0.99, 0.99)); }
}  // namespace

// With zero history the first filtered sample passes unchanged, and an offset decays from there.
void IqCorrector::ClearDcFilter() { prevInI_ = prevInQ_ = prevOutI_ = prevOutQ_ = 0.0; }

// These values describe a balanced signal, so tracking restarts from no correction.
void IqCorrector::ResetTracking() {
  trackGain_ = 1.0;
  trackAngle_ = 0.0;
  powI_ = powQ_ = 1.0;
  cross_ = 0.0;
}

void IqCorrector::SetDcMode(std::int32_t mode) {
  // Must be stored first: ResetEstimates reads it through AnyAutomatic to decide whether to reopen
  // the analysis.
  dcMode_ = mode;
  switch (mode) {
    case kCorrectionOff:
      dcOn_ = dcFilterOn_ = false;
      ClearDcFilter();
      break;
    case kCorrectionOn:
      dcOn_ = dcFilterOn_ = true;
      break;
    case kCorrectionAutoInitial:
    case kCorrectionAutoDynamic:
      dcOn_ = dcFilterOn_ = false;
      ClearDcFilter();
      ResetEstimates();
      break;
    default:
      break;
  }
}

void IqCorrector::SetImbalanceMode(std::int32_t mode) {
  iqMode_ = mode;
  ResetForMode();
  if (Automatic(mode)) ResetEstimates();
}

// Chooses where gain and angle come from: iqFixed_ selects the values measured once, tracking_
// those followed sample by sample. The automatic modes start switched off and leave the rest to
// Evaluate.
void IqCorrector::ResetForMode() {
  switch (iqMode_) {
    case kCorrectionOff:
      iqOn_ = tracking_ = false;
      ResetTracking();
      break;
    case kCorrectionOn:
      iqOn_ = tracking_ = true;
      iqFixed_ = false;
      break;
    case kCorrectionAutoInitial:
      iqOn_ = tracking_ = false;
      iqFixed_ = true;
      ResetTracking();
      break;
    case kCorrectionAutoDynamic:
      iqOn_ = tracking_ = false;
      iqFixed_ = false;
      ResetTracking();
      break;
    default:
      break;
  }
}

void IqCorrector::ResetEstimates() {
  sdI_ = sdQ_ = 1.0;
  fixedGain_ = 1.0;
  fixedAngle_ = 0.0;
  ResetTracking();
  ClearDcFilter();
  count_ = 0;
  sumI_ = sumQ_ = sumII_ = sumQQ_ = sumIQ_ = 0.0;
  meanI_ = meanQ_ = ratioDb_ = rho_ = 0.0;
  // Reopens the analysis window, which is why count_ and the sums had to be zeroed above.
  if (AnyAutomatic()) analysisDone_ = false;
}

void IqCorrector::Accumulate(double i, double q) {
  ++count_;
  if (!analysisDone_) {
    sumI_ += i;
    sumQ_ += q;
    sumII_ += i * i;
    sumQQ_ += q * q;
    sumIQ_ += i * q;
    return;
  }
  if (!AnyDynamic()) return;
  // With a weight of 0.00001 these averages span roughly 100000 samples, like the analysis. They
  // continue from the averages FinishAnalysis left in the sums, so there is no jump.
  const double a = alphaStats_;
  meanI_ = (1.0 - a) * meanI_ + a * i;
  meanQ_ = (1.0 - a) * meanQ_ + a * q;
  sumII_ = a * i * i + (1.0 - a) * sumII_;
  sumQQ_ = a * q * q + (1.0 - a) * sumQQ_;
  sumIQ_ = a * i * q + (1.0 - a) * sumIQ_;
  sdI_ = SafeSd(sumII_, meanI_);
  sdQ_ = SafeSd(sumQQ_, meanQ_);
  Centred(sumII_, sumQQ_, sumIQ_);
}

// Expects averages, not sums, and meanI_ and meanQ_ already updated. Variances 4 and 1 with
// covariance 0.4 give 6.02 dB and a correlation of 0.2.
void IqCorrector::Centred(double pI, double pQ, double c) {
  // The imbalance is a property of the mixer, not of the DC offset (which the DC filter takes
  // away before the imbalance correction): judge and measure it on the centred moments.
  const double vI = pI - meanI_ * meanI_, vQ = pQ - meanQ_ * meanQ_, cov = c - meanI_ * meanQ_;
  // Below the floors of 1e-10 the logarithm or division is skipped and the previous value stands.
  if (vQ > 1e-10 && vI > 1e-10) ratioDb_ = 10.0 * std::log10(vI / vQ);
  const double norm = std::sqrt(std::max(vI, 0.0) * std::max(vQ, 0.0));
  if (norm > 1e-10) rho_ = cov / norm;
}

void IqCorrector::FinishAnalysis() {
  if (count_ > 0) {
    const double n = static_cast<double>(count_);
    meanI_ = sumI_ / n;
    meanQ_ = sumQ_ / n;
    const double pI = sumII_ / n, pQ = sumQQ_ / n, c = sumIQ_ / n;
    sdI_ = SafeSd(pI, meanI_);
    sdQ_ = SafeSd(pQ, meanQ_);
    Centred(pI, pQ, c);
    // Freezes the correction for auto_initial: variances 4 and 1 give a gain of 2. A vanishing
    // variance falls back to the neutral gain 1 and angle 0.
    if (iqMode_ == kCorrectionAutoInitial) {
      const double vI = pI - meanI_ * meanI_, vQ = pQ - meanQ_ * meanQ_;
      fixedGain_ = (vQ > 1e-10 && vI > 1e-10) ? std::sqrt(vI / vQ) : 1.0;
      fixedAngle_ = (vQ > 1e-10 && vI > 1e-10) ? ClampedAsin(rho_) : 0.0;
    }
    // From here on the accumulators carry running averages (auto_dynamic).
    sumII_ = pI;
    sumQQ_ = pQ;
    sumIQ_ = c;
    Evaluate();
  }
  analysisDone_ = true;
}

void IqCorrector::TickReevaluation() {
  if (!AnyDynamic()) return;
  if (++reevalCounter_ >= kReevaluationPeriod) {
    reevalCounter_ = 0;
    Evaluate();
  }
}

void IqCorrector::Evaluate() {
  // Hysteresis keeps a value near a threshold from toggling a correction: DC removal starts above
  // 0.15 and stops below 0.075, and in between the state holds.
  const double off = 1.0 - hysteresis_;
  if (Automatic(dcMode_)) {
    const double mq = sdQ_ > 0.0 ? std::fabs(meanQ_) / sdQ_ : 0.0;
    const double mi = sdI_ > 0.0 ? std::fabs(meanI_) / sdI_ : 0.0;
    // The worse of the two channels decides for both.
    const double m = std::max(mq, mi);
    if (dcOn_ && m < off * dcThreshold_) {
      dcOn_ = dcFilterOn_ = false;
      ClearDcFilter();
    } else if (!dcOn_ && m > dcThreshold_) {
      dcOn_ = dcFilterOn_ = true;
    }
  }
  if (Automatic(iqMode_)) {
    const double r = std::fabs(ratioDb_), a = std::fabs(rho_);
    // Stopping needs both measures low, under 1 dB and 0.085; starting needs just one high, over 2
    // dB or 0.17.
    if (iqOn_ && r < ratioThresholdDb_ * off && a < correlationThreshold_ * off) {
      iqOn_ = false;
      tracking_ = false;
      ResetTracking();
    } else if (!iqOn_ && (r > ratioThresholdDb_ || a > correlationThreshold_)) {
      iqOn_ = true;
      if (!iqFixed_) tracking_ = true;
    }
  }
}

void IqCorrector::Process(double& i, double& q) {
  // Statistics must see the sample before it is corrected; otherwise an active correction would
  // hide the error that justifies it and Evaluate would switch it off.
  if (AnyAutomatic()) Accumulate(i, q);
  if (!analysisDone_) {
    if (count_ >= kAnalysisLength) {
      FinishAnalysis();
      TickReevaluation();
    }
  } else if (AnyDynamic()) {
    TickReevaluation();
  }

  if (dcOn_ && dcFilterOn_) {
    const double yi = pole_ * prevOutI_ + (i - prevInI_);
    const double yq = pole_ * prevOutQ_ + (q - prevInQ_);
    // The history needs the unfiltered input, so it is saved before i and q are overwritten. A
    // constant input of 1 comes out as 1, 0.9999, 0.9998 and so on.
    prevInI_ = i;
    prevInQ_ = q;
    prevOutI_ = yi;
    prevOutQ_ = yq;
    i = yi;
    q = yq;
  }

  if (!iqOn_) return;
  double phi, g;
  if (iqFixed_) {
    phi = fixedAngle_;
    g = fixedGain_;
  } else if (tracking_) {
    const double a = alphaTrack_;
    // Runs on the sample after DC removal, with averages spanning roughly 10000 samples.
    powI_ = a * i * i + (1.0 - a) * powI_;
    powQ_ = a * q * q + (1.0 - a) * powQ_;
    cross_ = a * i * q + (1.0 - a) * cross_;
    if (powQ_ > 1e-10) trackGain_ = std::sqrt(powI_ / powQ_);
    const double norm = std::sqrt(powI_ * powQ_);
    if (norm > 1e-10) trackAngle_ = ClampedAsin(cross_ / norm);
    phi = trackAngle_;
    g = trackGain_;
  } else {
    return;
  }
  // For gain 2 and 30 degrees, i = 1 and q = 0.6 give (1.2 - 0.5) / 0.866, about 0.81.
  const double c = std::cos(phi);
  // Scale Q to the power of I first, then remove the part of I that leaked into it.
  if (std::fabs(c) > 1e-6) q = (g * q - std::sin(phi) * i) / c;
}

std::string IqCorrector::StatusText() const {
  std::string s = "DC:";
  s += CorrectionModeName(dcMode_);
  s += " IQ:";
  s += CorrectionModeName(iqMode_);
  if (analysisDone_) {
    s += " [DC:";
    s += dcOn_ ? "ON" : "off";
    s += " IQ:";
    s += iqOn_ ? "ON" : "off";
    if (iqOn_ && iqFixed_) s += "(fixed)";
    s += "]";
  } else {
    // Multiplying before the integer division keeps the percentage: 25000 samples give 25, not 0.
    s += " (analyzing " + std::to_string(count_ * 100 / kAnalysisLength) + "%)";
  }
  return s;
}

}  // namespace drm
