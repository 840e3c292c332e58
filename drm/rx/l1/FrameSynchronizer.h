#pragma once
// Frame synchronisation on demodulated OFDM symbols: the position of each symbol within its
// transmission frame from the time-reference pattern of symbol 0, the fine frequency from the
// three frequency pilots (modes A..D, with a coherence gate that holds decisions while they are
// lost), and the sample-rate drift from the mode E pilots of symbol 0, frame to frame.
#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

struct FrameSymbolInfo {
  std::int32_t timingShift = 0;  // the time synchroniser's shift for this symbol
  bool shiftApplied = false;
  std::int32_t framePosition = 0;  // out: 0 for the time-reference symbol
  bool frameMoved = false;         // out
};

struct FrequencyTrackState {
  double coarse = 0.0;            // cycles per sample
  double fine = 0.0;              // cycles per sample
  double sampleRateOffset = 0.0;  // Hz
  std::int64_t facBlocks = 0;
  std::int64_t facBlocksGood = 0;
  double averagingS = 1.0;  // the frequency pilots' loop time constant, s (1 or longer)
};

class FrameSynchronizer {
 public:
  explicit FrameSynchronizer(int confirmations = 1);

  // Takes the frame's geometry and pilots from the layout; carrier0Bin is the FFT bin of
  // carrier 0 in the demodulated symbols, sampleRate the input rate.
  void configure(const SuperframeLayout& layout, std::int32_t carrier0Bin, std::int32_t sampleRate,
                 double sampleRateOffset);
  void restart();
  void stopSearch() { searching_ = false; }
  void startPilotTracking();
  void stopPilotTracking();
  void startRateTracking();
  // The carrier was moved under the tracking: the pilots' history (phase steps, coherence gate,
  // mode E reference symbol, the time-reference metrics of the frame) belongs to the old
  // frequency and starts afresh.
  void restartFrequencyTracking();
  void setSlipCheck(bool on);
  void setHold(bool on) { hold_ = on; }
  bool pilotsLost() const { return pilotsLost_; }
  // The pilots' coherence over the last symbols fell below the dip level at the last symbol while
  // not lost: a burst too short to count as the pilots lost (their coherence measured over eight
  // symbols, a 0.2 s burst fills most of them but not all).
  bool pilotsDipped() const { return pilotsDipped_; }
  // Mode E in tracking: the agreement (0..1) of the last frame's time references with the frame's
  // before, turn and slope taken out; -1 before two frames were seen.
  double referenceCoherence() const { return referenceCoherence_; }
  int confirmedMoves() const { return confirmedMoves_; }
  void advanceFramePosition(int n);

  // Options the engine sets after configure.
  void setConfirmations(int n) { confirmations_ = n < 1 ? 1 : n; }
  void setMagnitudeMetric(bool on) { magnitudeMetric_ = on; }
  void setMoveCheck(bool on, double ratio);
  void setCoherenceGate(bool enabled, double enter, double leave);
  void setSlopeRateUpdate(bool on) { slopeRateUpdate_ = on; }
  // The first decision of a search may come before a whole frame of symbols has been seen, as
  // soon as one time reference stands out clearly (kept across restart()).
  void setEarlyDecision(bool on) { earlyDecision_ = on; }
  // The search's first decision came two symbols after the frame's time reference (early, or at
  // the end of a known signal's first frame of symbols): the caller's held symbols from the time
  // reference on begin the frame.
  bool decidedAtReference() const { return decidedAtReference_; }

  // One demodulated symbol (carrierCount values). verdict: 0 none, 1 position confirmed,
  // 2 move pending or held, 3 moved. True once the first frame decision has been made.
  bool processSymbol(std::span<const std::complex<double>> carriers, FrameSymbolInfo& info,
                     FrequencyTrackState& track, std::uint8_t& verdict);

  int framePosition() const { return framePosition_; }
  bool searching() const { return searching_; }
  bool pilotsValid() const { return pilotsValid_; }
  double smoothedRateEstimate() const { return rateSmoothed_; }
  int rateEstimates() const { return rateCount_; }

 private:
  std::uint8_t timeReferenceStep(std::span<const std::complex<double>> x, bool recheck,
                                 FrameSymbolInfo& info);
  std::uint8_t hold(int diff);
  // The first decision's candidate at history slot d is clear enough to be the time reference.
  bool referenceStandsOut(int d) const;
  // The history slot taken for the time reference: d, the largest metric's, or in mode E the
  // symbol whose time references line up where d's do not.
  int referenceCandidate(int d) const;
  void clearHistory();
  void trackPilots(std::span<const std::complex<double>> x, const FrameSymbolInfo& info,
                   FrequencyTrackState& track);
  void estimateRate(std::span<const std::complex<double>> x, FrequencyTrackState& track);
  // The slope (radians per carrier) at which the references of the last two frames add up best.
  double coarseSlope() const;
  // The first correction from the estimates kept so far, when they are clear enough; true once
  // taken.
  bool takeFirstRate(FrequencyTrackState& track);

  int confirmations_;
  RobustnessMode mode_ = RobustnessMode::A;
  int carrierCount_ = 0, kMin_ = 0, carrier0Bin_ = 0, fftSize_ = 0, symbolSamples_ = 0;
  double rate_ = 0.0;
  struct TimeRefPair {
    int carrier;
    std::complex<double> weight;  // conj(r_i) * r_(i+1) * phi
  };
  std::vector<TimeRefPair> pairs_;
  std::complex<double> phi_{1.0, 0.0};
  std::array<int, 3> pilots_{};
  bool pilotsValid_ = false;
  double meanPilotFrequency_ = 0.0;

  int frameLength_ = 0, decisionSlot_ = 0, framePosition_ = 0;
  std::vector<double> metric_, coherence_;
  int warmUp_ = 0;
  int referenceWait_ = 0;  // symbols the first decision waited for its time reference to age
  bool searching_ = false, pilotTracking_ = false, rateTracking_ = false,
       firstDecisionPending_ = true, movePending_ = false, justConfirmed_ = false,
       slipCheck_ = false, magnitudeMetric_ = false, slopeRateUpdate_ = false, moveCheck_ = false,
       candidatePending_ = false, hold_ = false, earlyDecision_ = false, decidedAtReference_ = false;
  double moveCheckRatio_ = 0.2;
  int candidate_ = 0, disagreements_ = 0;
  // The coherence gate of the frequency pilots.
  struct CoherenceGate {
    bool enabled = false;
    double enter = 0.0, leave = 0.0;
    std::array<std::complex<double>, 8> ring{};
    int fill = 0, idx = 0;
  };
  CoherenceGate gate_;
  bool pilotsLost_ = false;
  bool pilotsDipped_ = false;
  int watchCountdown_ = 0;
  bool reverify_ = false;
  int equalCount_ = 0, lastPosition_ = -1, confirmedMoves_ = 0;
  std::int64_t lastFacCount_ = 0, lastFacGoodCount_ = 0;
  bool lastFacGood_ = false;
  std::array<std::complex<double>, 3> prevPilot_{}, smoothedPilot_{};
  std::complex<double> freqAcc_{};
  double prevRateOffset_ = 0.0;
  double a1_ = 0.0, a2_ = 0.0;
  // Mode E: the pilots of symbol 0 (carriers and conjugate references), as received in the last
  // frame and in this one, and the timing shifts applied since the last.
  struct ModeEPilots {
    std::vector<int> carriers;
    std::vector<std::complex<double>> refConj;
    std::vector<std::complex<double>> prev, cur;
    bool havePrev = false;
    std::int64_t shiftSum = 0;
  };
  ModeEPilots ePilots_;
  double rateSmoothed_ = 0.0;
  double referenceCoherence_ = -1.0;
  int rateCount_ = 0;
  // The first frames' estimates kept for the first correction (a ring); count -1 once it was taken.
  struct FirstRate {
    static constexpr int kKept = 8;
    std::array<double, kKept> estimates{};
    int count = 0;
  };
  FirstRate firstRate_;
};

}  // namespace drm::rx
