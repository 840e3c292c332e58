#pragma once
// Input side of the Layer-1 engine: from the pushed I/Q pairs to the complex samples the time
// synchroniser cuts symbols from.
//   48 kHz input: rotation (+6 kHz, or what puts an off-centre signal there), Hilbert converter to a real signal, sample-rate correction,
//                 coarse frequency acquisition and mixing (DRM30).
//   other rates:  DRM30: the host's converter to 48 kHz, sample-rate correction included, then
//                 the rotation and the frequency acquisition and mixing on the complex signal,
//                 in single precision up to the mixer (no real signal and no second resampler);
//                 mode E: its converter to 192 kHz, then the NCO that takes the carrier offset out.
#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "drm/rx/Layer1Receiver.h"
#include "drm/rx/l1/Fifo.h"
#include "drm/rx/l1/FractionalResampler.h"
#include "drm/rx/l1/FrequencyAcquisition.h"
#include "drm/rx/l1/HilbertConverter.h"
#include "drm/rx/l1/IqSpectrumProbe.h"

namespace drm::rx {

// The carrier frequency the input side mixes by, shared with the symbol side that refines it.
struct CarrierFrequency {
  double carrier = 0.0;  // carrier 0, cycles per sample (coarse + loop)
  double coarse = 0.0;
  bool found = false;      // the coarse acquisition has an estimate (always in mode E)
  bool inputSeen = false;  // input reached the coarse acquisition since the last reconfiguration
  // Set by the engine while it holds no frame: the input side watches the pilots' place
  // (FrequencyAcquisition::setWatch) and, when the carrier moved, moves `carrier` and `coarse`
  // with it and sets `moved` for the symbol side.
  bool watch = false;
  bool moved = false;
};

class InputStage {
 public:
  using Cplx = std::complex<double>;
  // Values (I and Q) the input ring holds at most.
  static constexpr std::size_t kRealInputCapacity = 524288;
  // The input rotation moves in 64ths of the rate (750 Hz), from -18 to +30 kHz: every place of
  // the I/Q band can be brought to 6 kHz.
  static constexpr int kRotationSteps = 64;
  static constexpr int kNominalRotationStep = 8;
  static constexpr int kMinRotationStep = -24;
  static constexpr int kMaxRotationStep = 40;
  // DRM30 from complex input at other rates starts with the delay of the 48 kHz real path (the
  // Hilbert converter's 50 samples and the resampler's 7), zeros at 48 kHz: the timing search
  // then meets the signal where it met it on that path. (On the Kuwait recording, starting 50
  // samples sooner made the first frame's FAC fail and lock came 1.2 s later; any lead-in from
  // 57 samples on locks at 1.6 s.)
  static constexpr int kLeadIn = HilbertConverter::kDelay + 7;

  // The converters are the host's and may be null (see Layer1Receiver).
  InputStage(const Layer1Config& config, IqRateConverter* decimator, IqRateConverter* modeEConverter);

  // Interleaved I, Q pairs at the input rate; non-finite pairs become 0 and are counted.
  void push(const double* iq, std::size_t pairs, Layer1Status& st);
  bool realInput() const { return input48_; }
  // Samples waiting in the input ring, and the pairs it can still take.
  std::size_t buffered() const { return input48_ ? inputA_.size() : inputC_.size(); }
  std::size_t freeSpace() const;
  // Samples between the input and the time synchroniser (all rings), and those after the
  // conversion to 48 kHz (real input, DRM30).
  std::size_t held() const {
    return inputA_.size() + inputC_.size() + inputE_.size() + inputX_.size() + ringB_.size() + ringC_.size();
  }
  std::size_t heldAfterInputRing() const { return inputA_.size() + inputX_.size() + ringB_.size() + ringC_.size(); }
  // held() in input samples: the input rings as they are, what the conversion made of them
  // counted back from the rate it runs at (`inputPerInternal` input samples to one of them).
  double heldInputSamples(double inputPerInternal) const {
    return static_cast<double>(inputA_.size() + inputC_.size()) +
           inputPerInternal * static_cast<double>(inputE_.size() + inputX_.size() + ringB_.size() + ringC_.size());
  }

  // DRM30 mode of symbol length ts and useful length tu; a new search restarts the coarse
  // acquisition and empties the rings after the input ring.
  void configureDrm30(int ts, int tu, bool restartSearch);
  // After configureDrm30 with a restarted search: the carrier is known, no search runs and the
  // signal's place stays as it was.
  void keepCarrier() {
    freqAcq_.skipSearch();
    rotationChecked_ = true;
  }
  void configureModeE() {
    nco_ = Cplx(1.0, 0.0);
    ringC_.clear();
    replayLimit_ = kRingCCapacity;
    clearHistory();
  }
  void resetNco() { nco_ = Cplx(1.0, 0.0); }
  // Everything held goes (a reconfiguration); clearInput() only the input ring. clearConverted()
  // keeps the input ring as pushed (other rates than 48 kHz): the first configuration after a
  // spectrum look at held input.
  void clearAll();
  void clearConverted();

  // The spectrum look at the input of each search (IqSpectrumProbe): restarted with every
  // reconfiguration; its verdict, once ready, picks the first input rotation of a DRM30 search.
  void restartProbe() {
    probe_.reset();
    probeApplied_ = false;
  }
  const IqSpectrumProbe& probe() const { return probe_; }

  // Input that fell silent (a tenth of a second 60 dB below its average, as a stalled USB or
  // network source delivers zeros) and then came back: true once per return.
  bool takeSignalReturn() {
    const bool r = signalReturned_;
    signalReturned_ = false;
    return r;
  }
  void clearInput() {
    lag_.drop(ringB_.size(), inputA_.size());
    inputA_.clear();
    inputC_.clear();
    clearHistory();
  }

  // One step: converts blocks of b input samples (not at 48 kHz) and runs the DRM30 or mode E
  // chain into the symbol ring. Returns true when a per-step limit left input for the next step.
  bool run(std::size_t b, bool modeE, bool drm30Ready, Layer1Status& st, CarrierFrequency& f);
  // Samples for the time synchroniser.
  Fifo<Cplx>& symbolRing() { return ringC_; }
  // The time synchroniser took the first n samples of the symbol ring: they go into the history
  // of the last second of them.
  void consumeSymbolSamples(std::size_t n);
  // The pilots showed the signal disturbed (lost or dipped) at the samples consumed so far.
  void markDisturbed() { disturbedAt_ = consumed_; }
  // A search that keeps the mode and the carrier starts on input already looked at: nothing
  // held is dropped (the rings, the resampler and the mixer stay), and the samples consumed since
  // the last disturbance, at most a second of them, go back in front of the symbol ring.
  // Returns how many.
  std::size_t replayHistory();
  // Forgets the history (the input before a reconfiguration that drops it is no longer followed).
  void clearHistory() {
    historyCount_ = 0;
    disturbedAt_ = consumed_;
  }
  // Replayed samples still fill the symbol ring beyond half its usual limit (more than a frame in
  // every DRM30 mode): the engine has work without new input.
  bool replayBacklog() const { return replayLimit_ > kRingCCapacity && ringC_.size() >= kRingCCapacity / 2; }
  // Of those, the ones mixed already (at the carrier frequency of their time).
  std::size_t mixedHeld() const { return ringC_.size(); }
  // The carrier moved by d cycles per sample after those were mixed: they are turned as if mixed
  // at the new frequency, their phase joined to the next sample's.
  void remixHeld(double d);

  // Real input while tracking: the carrier followed to where carriers kMin..kMax (tu samples
  // apart) reach below 0 Hz or near the top of the real band, where the Hilbert converter folds
  // them onto the others. The rotation moves so that carrier 0 comes back near 6 kHz and the
  // carrier frequency with it; the samples converted at the old rotation and not yet mixed are
  // mixed at the old frequency still (see RotationLag). True when the rotation moved.
  bool recentreTracking(int kMin, int kMax, int tu, CarrierFrequency& f);
  // Superframe alignment (real input only): the input ring's samples, and dropping `m` of them
  // out of `g` skipped in all; the mixer keeps its phase as if they had passed.
  std::size_t realHeld() const { return inputA_.size(); }
  void clearReal() {
    lag_.drop(ringB_.size(), inputA_.size());
    inputA_.clear();
    clearHistory();
  }
  void dropAligned(std::int64_t m, std::int64_t g);

  std::uint64_t overflows() const { return overflows_; }
  // The spectrum occupancy the coarse acquisition's spectrum showed at its last find, or -1.
  int occupancyGuess() const { return freqAcq_.occupancyGuess(); }
  // The rotation beyond the nominal +6 kHz, in cycles per sample: a carrier found at c in the
  // rotated signal sits at c - rotationShift() as the nominal rotation would have placed it.
  double rotationShift() const {
    return static_cast<double>(rotStep_ - kNominalRotationStep) / kRotationSteps;
  }
  std::uint64_t rotationChanges() const { return rotationChanges_; }

 private:
  bool convert(std::size_t b, bool modeE, Layer1Status& st, Cplx turn);
  // Mode E: n samples at 192 kHz through the NCO (turning by `turn` a sample) into the symbol ring.
  void mixModeE(const Cplx* x, std::size_t n, Cplx turn);
  void rotateAndConvert(double i, double q);
  // DRM30 from complex input at other rates: the converted signal in blocks of a symbol through
  // the rotation, the frequency acquisition and the mixer.
  void runComplex(std::size_t n, CarrierFrequency& f);
  void leadIn();
  // Once per search: true when the carrier found calls for another rotation (the search restarted).
  bool recentre(double carrier);
  // Takes the search's first estimate as the carrier; true when the input was re-centred on it
  // instead and the search starts again (the caller stops feeding it this pass).
  bool takeEstimate(CarrierFrequency& f);
  void takeMove(CarrierFrequency& f);
  // Once per search, when the spectrum look is ready: a rotation that keeps the signal's band
  // inside the real signal's band (the search restarted), or false when the current one does.
  bool rotateToProbedBand();
  void restartSearchAfterRotation();
  // n samples of ringB_ through the mixer at f.carrier into the symbol ring (those still rotated
  // the old way at the old frequency); false when the coarse search restarted on a new rotation.
  bool mixReal(std::size_t n, CarrierFrequency& f);

  static constexpr std::size_t kComplexInputCapacity = 262144;
  static constexpr std::size_t kRingBCapacity = 28096;
  static constexpr std::size_t kRingCCapacity = 46528;

  std::int32_t inputRate_;
  bool input48_;
  IqRateConverter* decimator_;
  IqRateConverter* modeEConverter_;
  // Mode E at 192 kHz: the rate offset (Hz) from which the converter corrects it (about 1.6 ppm;
  // below it the delay tracking follows the timing's walk of a third of a sample a second), and
  // whether it has taken over since the last search.
  static constexpr double kModeEConverterOnHz = 0.3;
  bool modeEConverting_ = false;
  Fifo<Cplx> inputC_;  // input ring at other rates: the complex samples as pushed
  Fifo<Cplx> inputE_;  // mode E: complex signal at 192 kHz before the mixer
  // DRM30 at other rates than 48 kHz: the converter's output at 48 kHz, rate-corrected, not yet
  // rotated; and one block of it rotated.
  Fifo<std::complex<float>> inputX_;
  std::vector<std::complex<float>> rotated_;
  std::vector<float> convIn_, convOut_;
  Cplx nco_{1.0, 0.0};
  // The input rotation and the Hilbert converter.
  HilbertConverter hilbert_;
  int rotIndex_ = 0;
  int rotStep_ = kNominalRotationStep;
  bool rotationChecked_ = false;
  std::uint64_t rotationChanges_ = 0;
  // A rotation moved while tracking (recentreTracking) reaches the mixer only with the samples
  // rotated after it: those held before it (in the converter's delay line, the input ring, the
  // resampler and ringB_) still have the band where it was and are mixed `cycles` (per sample)
  // lower than the carrier, `samples` of them (counted at the mixer). Mixed at the new frequency
  // they came out 750 Hz (a multiple of it) off, and they and the symbols turned to the new
  // carrier before them went as stepped: after a -1 kHz step in mode B three symbols more had
  // their data cells erased and a FAC block from that stretch passed its check with a service
  // that is not there (64-QAM: audio back 3.1 s after the step; 0.3 s, as after +-200 Hz, now).
  struct RotationLag {
    double cycles = 0.0;
    std::int64_t samples = 0;
    // The n samples `from` places ahead of the mixer went (dropped or cleared).
    void drop(std::size_t from, std::size_t n) {
      const auto a = static_cast<std::int64_t>(from), m = static_cast<std::int64_t>(n);
      if (samples > a) samples = std::max(a, samples - m);
    }
  };
  RotationLag lag_;
  IqSpectrumProbe probe_;
  bool probeApplied_ = false;
  // Silence watch on the pushed input.
  static constexpr double kSilenceFloor = 1e-6;  // of the average power: 60 dB below it
  static constexpr std::size_t kWatchBlock = 128;
  struct SilenceWatch {
    double average, floor;
    std::int64_t run;
    const std::int64_t minimum;
    const double weight;
    bool seen, returned;
    void watch(double p) {
      if (p <= floor) {
        if (++run >= minimum) seen = true;
        return;
      }
      if (seen) returned = true;
      seen = false;
      run = 0;
      // About a second's average of the input power; the floor 60 dB below it.
      average += (p - average) * weight;
      floor = kSilenceFloor * average;
    }
    // A block of kWatchBlock samples at once when none of them can lie at the floor: the average
    // only moves between its value and the block's powers, so powers all above the floor of the
    // largest of those (with room for rounding) all count as signal. Their average is then the
    // recursion's in closed form, decay = (1 - weight)^kWatchBlock and the powers weighted by
    // `blockWeights` (weight (1 - weight)^(kWatchBlock - 1 - k)); it differs from the sample by
    // sample one in its last digits only (well below 1e-10 of it). False, and nothing done, otherwise.
    bool watchBlock(const Cplx* x, const double* blockWeights, double decay);
  };
  std::array<double, kWatchBlock> watchWeights_{};
  double watchDecay_ = 1.0;
  double powerAvg_ = 0.0;
  double silenceFloor_ = 0.0;
  std::int64_t silentRun_ = 0;
  std::int64_t silenceMin_ = 4800;
  double silenceWeight_ = 1.0 / 48000.0;  // 1 / (10 silenceMin_)
  bool silenceSeen_ = false;
  bool signalReturned_ = false;
  Fifo<double> inputA_;  // real signal at 48 kHz
  std::unique_ptr<FractionalResampler> resampler_;
  Fifo<double> ringB_;  // resampled
  FrequencyAcquisition freqAcq_;
  Fifo<Cplx> ringC_;  // mixed to the nominal place
  std::vector<double> resampled_;
  std::vector<Cplx> mixed_;
  std::vector<Cplx> ncoRun_;  // mode E: the oscillator's phasor for each sample of a run
  int ts_ = 0;
  std::uint64_t overflows_ = 0;
  // The last second of samples the time synchroniser consumed (a circle), the count consumed in
  // all and where the last disturbance was marked.
  static constexpr std::size_t kHistoryCapacity = 48000;
  std::vector<Cplx> history_;
  std::size_t historyWrite_ = 0, historyCount_ = 0;
  std::int64_t consumed_ = 0, disturbedAt_ = 0;
  // The symbol ring's limit, raised by a replay until it has been worked off.
  std::size_t replayLimit_ = kRingCCapacity;
};

}  // namespace drm::rx
