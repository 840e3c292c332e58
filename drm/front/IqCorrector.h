#pragma once
// DC offset removal and gain/phase imbalance correction of complex baseband samples, one
// sample at a time, ahead of the Layer-1 engine.
//
//   drm::IqCorrector c;
//   c.SetDcMode(drm::CorrectionMode::kAutoInitial);
//   c.SetImbalanceMode(drm::CorrectionMode::kAutoDynamic);
//   for (...) c.Process(i, q);
//
// Each correction is off, always on, decided once from the first 100000 samples
// ("auto_initial"), or decided then and re-decided every 50000 samples from running
// statistics ("auto_dynamic"). Decisions use ratios only, so the sample scale does not matter.
//
// Imbalance model: I = a·cos(wt), Q = g'·a·sin(wt + phi) with the measured gain
// g = sqrt(P_I / P_Q) and sin(phi) = E[IQ] / sqrt(P_I·P_Q). The corrected quadrature
//   Q' = (g·Q − sin(phi)·I) / cos(phi)
// has the power of I and no correlation with it; I itself is left alone.
// Single-threaded.
#include <cstdint>
#include <string>

namespace drm {

enum CorrectionMode : std::int32_t {
  kCorrectionOff = 0,
  kCorrectionOn = 1,
  kCorrectionAutoInitial = 2,
  kCorrectionAutoDynamic = 3,
};

// "off", "on", "auto_initial", "auto_dynamic"; "unknown" for any other value.
const char* CorrectionModeName(std::int32_t mode);

class IqCorrector {
 public:
  static constexpr std::int64_t kAnalysisLength = 100000;
  static constexpr std::int32_t kReevaluationPeriod = 50000;

  IqCorrector() = default;

  // Corrects one sample in place.
  void Process(double& i, double& q);
  // Process() would leave every sample as it is and keep no statistics (both corrections off).
  bool Idle() const { return !AnyAutomatic() && analysisDone_ && !(dcOn_ && dcFilterOn_) && !iqOn_; }

  // DC mode: 0 removal off (filter cleared), 1 on, 2 and 3 off until the analysis decides
  // (filter cleared, estimation restarted); other values are only stored.
  void SetDcMode(std::int32_t mode);
  // Imbalance mode, applied through ResetForMode; 2 and 3 also restart the estimation.
  void SetImbalanceMode(std::int32_t mode);
  // Applies the stored imbalance mode (no estimation restart).
  void ResetForMode();
  // Restarts the statistics and the analysis (when a mode is automatic).
  void ResetEstimates();

  // "DC:<mode> IQ:<mode> [DC:ON|off IQ:ON|off(fixed)]" or "... (analyzing N%)".
  std::string StatusText() const;

  std::int32_t DcMode() const { return dcMode_; }
  std::int32_t ImbalanceMode() const { return iqMode_; }
  bool DcRemovalOn() const { return dcOn_; }
  bool ImbalanceCorrectionOn() const { return iqOn_; }
  bool ImbalanceFixed() const { return iqFixed_; }
  bool AnalysisDone() const { return analysisDone_; }
  double PowerRatioDb() const { return ratioDb_; }
  double Correlation() const { return rho_; }
  double FixedGain() const { return fixedGain_; }
  double FixedAngle() const { return fixedAngle_; }
  double TrackedGain() const { return trackGain_; }
  double TrackedAngle() const { return trackAngle_; }

 private:
  bool Automatic(std::int32_t m) const { return m == kCorrectionAutoInitial || m == kCorrectionAutoDynamic; }
  bool AnyAutomatic() const { return Automatic(dcMode_) || Automatic(iqMode_); }
  bool AnyDynamic() const { return dcMode_ == kCorrectionAutoDynamic || iqMode_ == kCorrectionAutoDynamic; }
  void Accumulate(double i, double q);
  void FinishAnalysis();
  void Centred(double pI, double pQ, double c);
  void Evaluate();
  void ClearDcFilter();
  void ResetTracking();
  void TickReevaluation();

  std::int32_t dcMode_ = kCorrectionOff;
  std::int32_t iqMode_ = kCorrectionOff;

  double alphaStats_ = 0.00001;
  double dcThreshold_ = 0.15;
  double ratioThresholdDb_ = 2.0;
  double correlationThreshold_ = 0.17;
  double hysteresis_ = 0.5;

  bool analysisDone_ = true;
  std::int64_t count_ = 0;
  std::int32_t reevalCounter_ = 0;

  double sumI_ = 0, sumQ_ = 0, sumII_ = 0, sumQQ_ = 0, sumIQ_ = 0;
  double meanI_ = 0, meanQ_ = 0, sdI_ = 1.0, sdQ_ = 1.0, ratioDb_ = 0, rho_ = 0;

  bool dcOn_ = false;
  bool dcFilterOn_ = false;
  bool iqOn_ = false;
  bool iqFixed_ = false;
  double fixedGain_ = 1.0;
  double fixedAngle_ = 0.0;

  // First-order DC blocker y = x - x' + R·y'.
  double pole_ = 0.9999;
  double prevInI_ = 0, prevInQ_ = 0, prevOutI_ = 0, prevOutQ_ = 0;

  double alphaTrack_ = 0.0001;
  double trackGain_ = 1.0, trackAngle_ = 0.0;
  double powI_ = 1.0, powQ_ = 1.0, cross_ = 0.0;
  bool tracking_ = false;
};

}  // namespace drm
