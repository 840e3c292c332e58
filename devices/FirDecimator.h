#pragma once
// Linear-phase low-pass FIR filter with integer decimation for complex float32 samples,
// designed by the Kaiser window method. It brings the high capture rates of the RTL-SDR and
// SDRplay front ends down in two stages to the pipeline's 192000 Hz. It keeps its own history,
// so consecutive blocks form one continuous stream; only every factor-th output is computed.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace mivo {

struct FirDecimatorConfig {
  double sampleRate = 0;     // input rate, Hz
  double passHz = 0;         // pass-band edge
  double stopHz = 0;         // stop-band edge, above the pass-band edge
  int factor = 1;            // decimation factor; below 2 means 1
  double attenuationDb = 0;  // wanted stop-band attenuation, above 8 dB
};

class FirDecimator {
 public:
  // Largest estimated order accepted; far beyond any useful design (the drivers use 27 to 95).
  static constexpr double kMaxOrder = 100000;

  // Designs the taps; throws std::invalid_argument ("FirDecimator: ...") for a design the
  // formulas cannot take (rate, edges or attenuation not finite, rate <= 0, stop <= pass,
  // attenuation <= 8 dB, order above kMaxOrder).
  explicit FirDecimator(const FirDecimatorConfig& c);

  // Filters `in` and writes every output it completes to the front of `out`; returns their
  // number. `out` must hold MaxOutput(in.size()) samples (std::invalid_argument otherwise).
  // Allocates only when a block is longer than any before (or than Reserve allowed for).
  std::size_t Process(std::span<const std::complex<float>> in, std::span<std::complex<float>> out);
  // Upper bound of the outputs one call with `inCount` samples can produce.
  std::size_t MaxOutput(std::size_t inCount) const;
  // Makes room for blocks of up to `maxBlock` samples, so the stream allocates nothing.
  void Reserve(std::size_t maxBlock);
  // Back to the just-designed state: T - 1 zeros of history.
  void Reset();

  static double BesselI0(double x);

  const std::vector<float>& Taps() const { return taps_; }
  int Factor() const { return factor_; }
  double Beta() const { return beta_; }
  double EstimatedOrder() const { return estimatedOrder_; }
  // Samples waiting in the history for the next call.
  std::size_t Pending() const { return length_ - position_; }

 private:
  std::vector<float> taps_;
  std::vector<float> tapsIq_;  // each tap twice, to run over interleaved I/Q directly
  std::vector<std::complex<float>> history_;
  std::size_t length_ = 0;    // valid samples in history_
  std::size_t position_ = 0;  // where the next output window starts
  int factor_ = 1;
  double beta_ = 0;
  double estimatedOrder_ = 0;
};

}  // namespace mivo
