#pragma once
// Brings device IQ to the FM work rate: the largest integer factor d with in/d >= 192 kHz that
// divides the input rate (1 when none), a 127-tap 85 kHz low-pass per component, and the
// conversion to the demodulator's 16-bit interleaved I/Q (x 32767, limited to full scale,
// truncated towards zero).
//
// The decimation phase carries over between blocks and only the kept outputs are computed:
// restarting it with every block dropped count mod d samples per block, a timing jump heard as
// clicks. The output equals decimating the whole stream at once, whatever the block split.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/dsp/FirFilter.h"

namespace mivo::dsp {

class FmDecimator {
 public:
  static constexpr int kMinWorkRate = 192000;

  // Throws std::invalid_argument ("FmDecimator: ...") for inputRate <= 0.
  explicit FmDecimator(int inputRate);

  static int ChooseDecimation(int inputRate);

  int decimation() const { return decimation_; }
  int workRate() const { return inputRate_ / decimation_; }
  // Frames a block of n input samples can give at most.
  std::size_t MaxOutputFrames(std::size_t n) const { return n / static_cast<std::size_t>(decimation_) + 1; }

  // Writes interleaved I/Q at the work rate; out must hold 2 * MaxOutputFrames(iq.size()) values
  // (checked). Returns the frame count.
  std::size_t Process(std::span<const std::complex<float>> iq, std::span<std::int16_t> out);

 private:
  int inputRate_;
  int decimation_;
  FirFilter filterI_, filterQ_;
  int skip_ = 0;
  std::vector<float> i_, q_, di_, dq_;
};

}  // namespace mivo::dsp
