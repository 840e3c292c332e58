#pragma once
// FM broadcast demodulator: complex baseband at the work rate (at least 192 kHz for the full
// multiplex) in, stereo audio at 48 kHz out. DC removal, channel filter, polar discriminator,
// 19 kHz pilot loop, synchronous L-R demodulation at 38 kHz, a stereo blend governed by pilot
// lock and SNR, decimation, polyphase resampling where a fractional step is left, and
// de-emphasis.
//
// The discriminator, the pilot loop and the L-R sub-carrier need the whole multiplex, so they run
// at the work rate. The two 15 kHz low-passes after them (mono and L-R) compute only every d-th
// output, d the largest whole divisor of the work rate that keeps the audio rate at or above the
// output rate (192 kHz: 4, straight to 48 kHz; 256 kHz: 5, then 51.2 -> 48 kHz). They are the
// anti-alias filters of that step: what folds into the 15 kHz audio band lies at or above the
// audio rate less 15 kHz (33 kHz and up), where they are more than 60 dB down (their stopband
// starts below 20 kHz at every work rate from 192 to 384 kHz).
//
// One instance per FM run, used by one thread; only SetStereoMode may be called from another.
// The output for a signal does not depend on how it is split into blocks: the levels, SNR and
// blend target are evaluated on a fixed grid of 10 ms segments of the work-rate stream.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pipeline/dsp/Biquad.h"
#include "pipeline/dsp/DemodDiagnostics.h"
#include "pipeline/dsp/FirFilter.h"
#include "pipeline/dsp/IqDcRemover.h"
#include "pipeline/dsp/Pll.h"
#include "pipeline/dsp/PolyphaseResampler.h"

namespace mivo::dsp {

class FmDemod {
 public:
  // Throws std::invalid_argument ("FmDemod: ...") for rates <= 0.
  static std::unique_ptr<FmDemod> Create(int workRate, int outputRate = 48000);
  FmDemod(int workRate, int outputRate);

  // Rebuilds every filter, the loop, the resamplers and the de-emphasis: a fresh start.
  void DesignFilters();
  // Time constant in microseconds; 0 or less (or not a number) switches de-emphasis off.
  void SetDeemphasisUs(float us);
  // 0 automatic, 1 stereo whenever the pilot is locked, 2 mono; anything else acts as 0.
  // Takes effect with the next block; safe to call from another thread.
  void SetStereoMode(int mode);

  // Output room (frames) that always suffices for a block of n complex samples.
  std::size_t MaxOutputFrames(std::size_t n) const;
  // Demodulates one block of interleaved 16-bit I/Q (full scale 32768); writes interleaved
  // left/right floats within -1..1 and returns the frame count (at most out.size()/2; frames
  // beyond the room are dropped).
  std::size_t Process(std::span<const std::int16_t> iq, std::span<float> out);

  FmDiagnostics Diagnostics() const;
  int workRate() const { return workRate_; }
  int outputRate() const { return outputRate_; }

 private:
  void UpdateDeemphasis();
  void Grow(std::size_t n);
  void EndSegment();

  int workRate_;
  int outputRate_;
  float prevI_ = 0.0f, prevQ_ = 0.0f;
  IqDcRemover dc_;
  FirFilter channelI_, channelQ_, mono_, pilot_, difference_, differenceBand_, noiseBand_;
  Pll pilotPll_;
  Biquad deemphLeft_, deemphRight_;
  float deemphasisUs_ = 50.0f;
  float subcarrierGain_ = 1.0f;  // makes up the discriminator's loss at 38 kHz
  // Audio-rate decimation: factor, the work-rate inputs before the next kept output, the audio
  // rate (work rate / factor) and whether the resamplers still have a step to make from it.
  int audioFactor_ = 1;
  int audioSkip_ = 0;
  int audioRate_ = 1;
  bool resample_ = false;
  PolyphaseResampler resampleLeft_, resampleRight_;
  float snrDb_ = 0.0f;
  float noiseRms_ = 0.001f;
  float signalRms_ = 0.0f;
  float mpxLevelDb_ = -120.0f;
  float pilotLevelDb_ = -120.0f;
  std::atomic<std::uint8_t> stereoMode_{0};
  float blend_ = 0.0f;
  float blendTarget_ = 0.0f;
  float pilotAmplitude_ = 0.0f;
  bool pilotLocked_ = false;
  std::uint32_t lockCounter_ = 0;
  std::vector<float> monoDelay_;  // the last 63 multiplex samples of the stream so far

  // Level segments: sums over the current segment, its position and index.
  int segmentLength_ = 1;
  int segPos_ = 0;
  std::uint64_t segIndex_ = 0;
  double sumMpx_ = 0, sumPilot_ = 0, sumMono_ = 0, sumNoise_ = 0;

  // Work buffers: members that only grow.
  // mono0_, lrAudio_, left_, right_ are at the audio rate, the others at the work rate.
  std::vector<float> i_, q_, mpx_, mono0_, monoDelayed_, pilot0_, band_, lr_, lrAudio_, noise_, left_, right_;
  std::vector<float> outLeft_, outRight_;
  std::vector<std::uint8_t> locked_;  // pilot detector state per sample of the block
};

}  // namespace mivo::dsp
