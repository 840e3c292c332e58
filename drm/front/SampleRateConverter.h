#pragma once
// Complex IQ rate conversion over libsamplerate for the Layer-1 engine's input: the "decimator"
// brings a device rate to 48000 Hz (DRM30), the "Mode E" converter to 192000 Hz (DRM+).
//
//   drm::SampleRateConverter dec("decimator");
//   std::size_t n = dec.Process(in, inCount, 48000.0 / 192000.0, out, inCount / 4 + 256);
//
// Samples are interleaved 32-bit float pairs (I, Q), converted as two channels. The filter
// history stays between calls, and input that libsamplerate leaves unconsumed (output buffer
// full) is carried over and converted first at the next call, so every sample is used once.
// One thread uses a converter: the front layer hands both to the engine, which calls them on
// the thread that steps it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/rx/Layer1Receiver.h"

struct SRC_STATE_tag;

namespace drm {

class SampleRateConverter final : public rx::IqRateConverter {
 public:
  // `name` labels the log lines ("decimator", "Mode E"); it must outlive the converter. When
  // libsamplerate cannot create its state the failure is logged and Process produces nothing.
  explicit SampleRateConverter(const char* name);
  ~SampleRateConverter() override;
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  // Converts `inCount` samples at `ratio` (output rate / input rate). Returns the samples
  // written to `out` (at most `outCapacity`). 0, with the carry-over untouched, for a null
  // state or output, a zero capacity or a ratio that is not positive. A libsamplerate error
  // is logged once per converter, drops the carry-over and returns 0.
  std::size_t Process(const float* in, std::size_t inCount, double ratio, float* out,
                      std::size_t outCapacity) override;

  bool Valid() const { return state_ != nullptr; }
  // Samples waiting from earlier calls.
  std::size_t CarryOver() const { return carry_.size() / 2; }
  const char* Name() const { return name_; }

 private:
  const char* name_;
  SRC_STATE_tag* state_ = nullptr;
  bool errorReported_ = false;
  std::vector<float> carry_;    // interleaved I, Q
  std::vector<float> scratch_;  // carry-over plus new input for one call
};

}  // namespace drm
