#pragma once
// Stream content of an audio service that a receiver can play: DRM AAC audio superframes
// (ETSI ES 201 980, audio super framing) of a steady tone near 1 kHz, written by the test-side
// AAC stream writer (tests/codec/aac/drm_aac_stream_writer.h). AAC with or without SBR, with
// parametric stereo or a channel pair as the service's audio parameters say, every frame with
// its CRC-8, sized exactly to the stream's bytes per multiplex frame with part A and part B
// honoured. The content is the same in every superframe.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "support/drmtx/Content.h"

namespace drm::testtx {

class ToneAudio {
 public:
  // mode 0..4 = A..E; partABytes / partBBytes: the stream's bytes per multiplex frame. Throws
  // std::invalid_argument ("ToneAudio: ...") for audio parameters the writer cannot express
  // (xHE-AAC, a core rate other than 12, 24 or 48 kHz that fits the mode, SBR at 48 kHz) or a
  // stream too small for the frames.
  ToneAudio(const AudioParams& audio, int mode, int partABytes, int partBBytes);

  // The stream bytes of multiplex frame `frame` (part A, then part B, then the 4 text bytes
  // when the text flag is set: the text message, or zeros without one); out.size() must be
  // partABytes + partBBytes.
  void Fill(std::int64_t frame, std::span<std::uint8_t> out) const;

  // Frequency of the coded tone: the centre of its MDCT line, (line + 0.5) * coreRate / 1920.
  double ToneHz() const;
  int CoreRate() const { return coreRate_; }
  int AudioFramesPerSuperframe() const { return frames_; }
  // One audio superframe as it goes on air (spread over two multiplex frames in mode E).
  const std::vector<std::uint8_t>& Superframe() const { return superframe_; }

 private:
  int coreRate_ = 24000;
  int frames_ = 10;
  int line_ = 0;
  int streamBytes_ = 0;   // per multiplex frame
  int audioBytes_ = 0;    // per multiplex frame, text bytes excluded
  bool text_ = false;
  std::vector<std::uint8_t> superframe_;
  // The text message as it goes on air, four bytes per multiplex frame, repeated.
  std::vector<std::array<std::uint8_t, 4>> textGroups_;
};

}  // namespace drm::testtx
