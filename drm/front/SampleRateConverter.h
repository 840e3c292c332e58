#pragma once
// Complex IQ rate conversion for the Layer-1 engine's input: the "decimator" brings a device rate
// to 48000 Hz (DRM30), the "Mode E" converter to 192000 Hz (DRM+).
//
//   drm::SampleRateConverter dec("decimator");
//   std::size_t n = dec.Process(in, inCount, 48000.0 / 192000.0, out, inCount / 4 + 256);
//
// Samples are interleaved 32-bit float pairs (I, Q). A Kaiser-windowed sinc in a polyphase table
// (256 phases, linear between neighbours) is evaluated at each output instant: 48 taps at the
// input rate when converting up, stretched to 48 taps at the output rate when converting down.
// Half gain at 5/12 of the lower rate, flat (0.1 dB) to a third of it, about 95 dB of rejection
// from half of it: the response of the converter the engine was tuned with, at a fraction of
// its cost (two short dot products per output sample). Converting up by 2 or more (a 12 kHz
// device to 48 kHz), the whole input band passes: half gain at half the input rate.
// The ratio may change between calls (it carries a tracked sample-rate offset); the position in
// the input carries over, so the output stays continuous. Input that did not fit the output
// buffer stays buffered and is converted first at the next call, so every sample is used once.
// One thread uses a converter: the front layer hands both to the engine, which calls them on the
// thread that steps it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/rx/Layer1Receiver.h"

namespace drm {

class SampleRateConverter final : public rx::IqRateConverter {
 public:
  // `name` labels the converter ("decimator", "Mode E"); it must outlive the converter.
  explicit SampleRateConverter(const char* name);
  ~SampleRateConverter() override;
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  // Converts `inCount` samples at `ratio` (output rate / input rate). Returns the samples
  // written to `out` (at most `outCapacity`). 0, with the carry-over untouched, for a null
  // output, a zero capacity or a ratio that is not positive and finite.
  std::size_t Process(const float* in, std::size_t inCount, double ratio, float* out,
                      std::size_t outCapacity) override;

  bool Valid() const { return true; }
  // Samples waiting from earlier calls, beyond those the filter still needs as history.
  std::size_t CarryOver() const;
  const char* Name() const { return name_; }

  // Taps at the lower of the two rates, and table phases per input sample.
  static constexpr int kTaps = 48;
  static constexpr int kPhases = 256;

 private:
  // Builds the table for the given ratio (converting down stretches the filter).
  void design(double ratio);

  const char* name_;
  double designRatio_ = 0.0;  // min(1, ratio) the table was built for; 0 before the first call
  bool designWholeBand_ = false;  // the table passes the whole input band (converting up)
  int taps_ = 0;              // taps per phase at the input rate (a multiple of 4)
  std::vector<float> table_;  // (kPhases + 1) rows of taps_ coefficients, each twice (I and Q)
  std::vector<float> buf_;    // interleaved I, Q: filter history and input not yet converted
  double pos_ = 0.0;          // next output instant, in input samples from buf_'s start
};

}  // namespace drm
