#pragma once
// Power spectral density of the received signal for the RSCI status output: a batch of 19328
// real samples (the input shifted by a quarter of the rate and converted to real), 150
// Hamming-windowed 256-point periodograms with 50 % overlap, averaged, in dB over the DRM
// channel (85 values for spectrum occupancies 0 to 3, 139 for 4 and 5), with the strongest bin
// in the signal band.
//
//   drm::rx::RsciSpectrum psd(48000);
//   for (...) if (psd.push(re, im)) { drm::rx::RsciSpectrumResult r; psd.compute(occupancy, r); }
//
// All buffers and the FFT plan are made at construction; push and compute do not allocate
// (apart from sizing the result's vector).
#include <memory>
#include <vector>

namespace drm::rx {

struct RsciSpectrumResult {
  std::vector<double> values;  // dB; -120 for an empty bin
  double peakOffsetHz = 0.0;   // strongest bin relative to the channel centre
  double peakToRestDb = 0.0;   // its power against the rest of the band (0: undefined)
};

class RsciSpectrum {
 public:
  static constexpr int kSegment = 256;
  static constexpr int kHop = 128;
  static constexpr int kSegments = 150;
  static constexpr int kBatch = kSegments * kHop + kHop;  // 19328

  // Throws std::invalid_argument("RsciSpectrum: sample rate must be positive").
  explicit RsciSpectrum(int sampleRate);
  ~RsciSpectrum();
  RsciSpectrum(const RsciSpectrum&) = delete;
  RsciSpectrum& operator=(const RsciSpectrum&) = delete;

  // One complex sample; true once the batch is complete (further samples are ignored until
  // compute has run).
  bool push(double re, double im);
  // False while the batch is incomplete; otherwise fills `result`, empties the batch, true.
  bool compute(int occupancy, RsciSpectrumResult& result);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drm::rx
