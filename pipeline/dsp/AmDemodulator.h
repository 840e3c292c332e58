#pragma once
// AM broadcast demodulator: complex baseband at the work rate in, mono audio at the output rate
// out. An FFT search finds the carrier within +-2000 Hz, a second-order loop turns it onto the
// real axis, 63-tap channel filters keep +-bandwidth/2 (the loop steers on their output), the
// in-phase component is detected synchronously and normalised by an AGC that rides on the
// carrier, a 16 Hz high-pass removes the carrier's DC and a biquad limits the audio band. Along
// the way it measures lock, SNR, carrier offset, modulation depth, THD, audio bandwidth and
// fading depth.
//
// Block interface for the reception worker: 16-bit interleaved I/Q in (full scale 32768), float
// audio within -1..1 out, AmDiagnostics after every block. One instance per AM run, used by one
// thread. The work rate should be a whole multiple of the output rate: the decimation keeps every
// D-th sample (D = work rate / output rate) with no further filtering, its phase carried over
// between blocks so that any block split gives the same audio.
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/Fft.h"
#include "pipeline/dsp/Agc.h"
#include "pipeline/dsp/Biquad.h"
#include "pipeline/dsp/DemodDiagnostics.h"
#include "pipeline/dsp/FirFilter.h"

namespace mivo::dsp {

class AmDemodulator {
 public:
  static constexpr int kSearchSize = 4096;
  static constexpr int kAnalysisSize = 2048;
  static constexpr float kDefaultBandwidthKHz = 4.5f;
  // The SNR readout (20 log10 of the mean in-phase over the mean quadrature magnitude in the
  // channel: a channel CNR plus 10 log10(pi) for Gaussian noise) goes no higher. Above it the
  // estimator's own floor decides: the carrier loop's residual and the input's 16-bit steps leave
  // a clean modulated carrier reading 58 to 68 dB from -40 to -6 dBFS, so readouts past 50 dB
  // fall short of the truth by more than 1.5 dB; an unmodulated carrier leaves no quadrature at
  // all and read 148 dB. Measured at 48 and 192 kHz, 4.5 and 9 kHz bandwidth.
  static constexpr float kSnrCeilingDb = 50.0f;

  // Throws std::invalid_argument ("AmDemodulator: ...") for rates <= 0.
  static std::unique_ptr<AmDemodulator> Create(int workRate, int outputRate = 48000);
  AmDemodulator(int workRate, int outputRate);

  // The listener's bandwidth setting 0..3 in kHz: 3.0, 4.5, 6.0, 9.0; any other index 4.5.
  static float BandwidthForIndex(int index);

  // Audio bandwidth in kHz (the channel keeps +-kHz/2 around the carrier), limited to
  // 1 .. work rate/2000 (a value that is not a number gives the default). Redesigns the channel
  // filters (their history restarts) and the audio low-pass (its state stays).
  void SetBandwidthKHz(float kHz);
  float bandwidthKHz() const { return bandwidthKHz_; }

  // The listener's detector choice 0..3 (any other value 1). Detection here is synchronous
  // whatever the choice; it is kept so the owner reads back what it set.
  void SetDetectorMode(int mode) { detectorMode_ = mode >= 0 && mode <= 3 ? mode : 1; }
  int detectorMode() const { return detectorMode_; }

  // Output room (samples) that always suffices for a block of n complex samples.
  std::size_t MaxOutputSamples(std::size_t n) const { return n / static_cast<std::size_t>(decimation_) + 1; }

  // Demodulates iq.size()/2 complex samples (interleaved I, Q); writes at most out.size() audio
  // samples and returns the count written. An empty block returns 0 and changes nothing.
  std::size_t Process(std::span<const std::int16_t> iq, std::span<float> out);
  // The same for raw pointers: n complex samples, room for maxOut; a null pointer or a count
  // <= 0 returns 0 and changes nothing.
  int Process(const std::int16_t* iq, int n, float* out, int maxOut);

  // Impulse blanker on the IQ, ahead of the carrier loop and the channel filters: a sample whose
  // magnitude exceeds thresholdFactor times the running mean magnitude (time constant 500
  // samples) is replaced by the mean of its neighbours. Only there is an impulse still one
  // sample high; the channel filter spreads it over its length at a tenth of its height, below
  // the programme's peaks, where no audio blanker can find it. 0 (the default) switches it off;
  // negative or non-number values count as 0.
  void SetImpulseBlanker(float thresholdFactor);
  float impulseBlanker() const { return blankerFactor_; }
  // IQ samples replaced by the impulse blanker so far.
  std::uint64_t blankedSamples() const { return blanked_; }

  int SampleRate() const { return outputRate_; }
  int workRate() const { return workRate_; }
  int decimation() const { return decimation_; }
  AmDiagnostics Diagnostics() const;

 private:
  void DesignFilters();
  void SearchCarrier(std::size_t n);
  void AnalyseAudio();
  void Grow(std::size_t n);
  void BlankImpulses(std::size_t n);

  int workRate_;
  int outputRate_;
  int decimation_;
  // Channel low-pass taps and the I and Q delay lines of the carrier loop, run sample by sample
  // inside it (each line twice its length, so the taps always read one contiguous stretch).
  std::vector<float> channelTaps_, channelLineI_, channelLineQ_;
  std::size_t channelPos_ = 0;
  Agc agc_;
  Biquad dcBlock_;
  Biquad audioLowPass_;
  float bandwidthKHz_ = kDefaultBandwidthKHz;
  int detectorMode_ = 1;
  float carrierPhase_ = 0.0f;
  float carrierFrequency_ = 0.0f;  // radians per sample
  float maxFrequency_;             // +-2000 Hz in radians per sample
  float loopAlpha_, loopBeta_;
  float lockMetric_ = 0.0f;
  float carrierOffsetHz_ = 0.0f;
  mivo::Fft searchFft_;
  std::vector<std::complex<float>> searchBuffer_, searchSpectrum_;
  int searchFill_ = 0;
  float signalMean_ = 0.0f, noiseMean_ = 0.001f;
  float snrDb_ = 0.0f;
  int depthWindow_;
  float windowMax_ = 0.0f, windowMin_ = 1e9f;
  int windowCount_ = 0;
  float modulationDepth_ = 0.0f;
  float thd_ = 0.0f;
  float audioBandwidthHz_ = 0.0f;
  mivo::Fft analysisFft_;
  std::vector<float> analysisBuffer_, analysisWindow_, analysisWork_, analysisPower_;
  std::vector<std::complex<float>> analysisSpectrum_;
  int analysisFill_ = 0;
  float slowEnvelope_ = 0.0f;
  float fadingMax_ = 0.0f, fadingMin_ = 1e6f;
  float fadingDepthDb_ = 0.0f;
  double elapsed_ = 0.0;
  int decimationSkip_ = 0;  // work-rate samples before the next kept one
  float blankerFactor_ = 0.0f;
  float blankerEnvelope_ = -1.0f;  // mean IQ magnitude; negative until the first block
  float blankerPrevI_ = 0.0f, blankerPrevQ_ = 0.0f;  // the last sample after blanking
  std::uint64_t blanked_ = 0;
  // Work buffers: members that only grow.
  std::vector<float> i_, q_, scratch_;
};

}  // namespace mivo::dsp
