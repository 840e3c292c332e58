#pragma once
// Sample-clock correction of the real 48 kHz DRM30 signal: stretches or compresses one block of
// one OFDM symbol length by a ratio close to 1 with a 10-phase, 12-tap polyphase filter and
// linear interpolation between adjacent phases.
#include <span>
#include <vector>

namespace drm::rx {

// Zeroth-order modified Bessel function by its power series.
double besselI0(double x);

// The ratio for FractionalResampler::process that undoes a sample-rate offset of
// offsetA + offsetB Hz (limited to 200 Hz at 48 kHz); NaN offsets give a NaN ratio.
double sampleRateCorrectionRatio(double rate, double offsetA, double offsetB);

class FractionalResampler {
 public:
  static constexpr int kPhases = 10;
  static constexpr int kTapsPerPhase = 12;
  static constexpr int kKept = 13;  // history samples carried from one block to the next
  static constexpr int kMaxBlockSize = 1 << 20;

  explicit FractionalResampler(int blockSize);

  // Consumes exactly blockSize() samples of `block`; writes the resampled signal to `out` and
  // returns the count. Ratios are clamped to [0.9, 1.1] (NaN counts as 1). Returns -1 without
  // touching the state when `block` does not hold blockSize() samples or `out` is shorter than
  // maxOutputSamples().
  int process(std::span<const double> block, double ratio, std::span<double> out);

  int maxOutputSamples() const;
  int blockSize() const { return blockSize_; }
  void reset();

  // The shared prototype low-pass h[0..119] (Kaiser-windowed sinc, single precision).
  static const std::vector<float>& prototype();

 private:
  double filterAt(long e) const {
    const long n = e / kPhases;
    const int p = static_cast<int>(e % kPhases);
    const double* c = &table_[p * kTapsPerPhase];
    const double* h = &history_[n];
    double acc = 0.0;
    for (int k = 0; k < kTapsPerPhase; ++k) acc += c[k] * h[-k];
    return acc;
  }

  int blockSize_;
  std::vector<double> table_;    // [phase][tap] = h[phase + 10 * tap]
  std::vector<double> history_;  // kKept kept samples, then the current block
  double readPos_ = 120.0;       // in tenths of an input sample, from the history start
};

}  // namespace drm::rx
