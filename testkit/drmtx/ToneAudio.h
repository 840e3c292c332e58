#pragma once
// Stream content of an audio service that a receiver can play: DRM audio superframes (ETSI
// ES 201 980, audio super framing) of a steady tone near 1 kHz.
// - AAC (coding 0): written by the test-side AAC stream writer (tests/codec/aac/
//   drm_aac_stream_writer.h), with or without SBR, with parametric stereo or a channel pair as the
//   service's audio parameters say, every frame with its CRC-8, sized exactly to the stream's bytes
//   per multiplex frame with part A and part B honoured. The content is the same in every
//   superframe.
// - xHE-AAC (coding 3, no SBR, mono or stereo): independent FD access units of 1,024 samples
//   written by the test-side USAC writer (tests/codec/usac/usac_writer.h), each with its CRC-16,
//   padded to the stream's rate and carried in xHE-AAC super frames by the test-side super frame
//   writer (tests/codec/usac/drm_usac_superframe_writer.h). Access units span super frames, so
//   the super frames differ; they repeat with a fixed period. The first unit only starts the
//   receiver's chain. With AudioParams::lpdCore the units are the writer's LPD-core units
//   (tests/codec/usac/usac_lpd_writer.h) instead, a different one for each unit of a period.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "testkit/drmtx/Content.h"

namespace drm::testtx {

class ToneAudio {
 public:
  // mode 0..4 = A..E; partABytes / partBBytes: the stream's bytes per multiplex frame. Throws
  // std::invalid_argument ("ToneAudio: ...") for audio parameters the writer cannot express
  // (AAC: a core rate other than 12, 24 or 48 kHz that fits the mode, SBR at 48 kHz; xHE-AAC:
  // the SBR flag, more than 14 access units per superframe) or a stream too small for the frames.
  ToneAudio(const AudioParams& audio, int mode, int partABytes, int partBBytes);

  // The stream bytes of multiplex frame `frame` (part A, then part B, then the 4 text bytes
  // when the text flag is set: the text message, or zeros without one); out.size() must be
  // partABytes + partBBytes.
  void Fill(std::int64_t frame, std::span<std::uint8_t> out) const;

  // Frequency of the coded tone: the centre of its MDCT line, (line + 0.5) * coreRate / (2 x the
  // frame length: 960 for AAC, 1,024 for xHE-AAC).
  double ToneHz() const;
  int CoreRate() const { return coreRate_; }
  // AAC: frames per superframe; xHE-AAC: access units per superframe, rounded down.
  int AudioFramesPerSuperframe() const { return frames_; }
  // One audio superframe as it goes on air (spread over two multiplex frames in mode E); for
  // xHE-AAC the first.
  const std::vector<std::uint8_t>& Superframe() const { return superframe_; }
  // xHE-AAC superframe k (0..) as it goes on air.
  const std::vector<std::uint8_t>& UsacSuperframe(std::int64_t k) const;
  // xHE-AAC: the configuration bytes of the SDC audio entity after its first two bytes (from the
  // frame length index on); empty for AAC.
  const std::vector<std::uint8_t>& UsacConfigTail() const { return usacConfigTail_; }

 private:
  void MakeUsac(const AudioParams& audio, int k);

  int frameLength_ = 960;
  std::vector<std::vector<std::uint8_t>> usac_;  // xHE-AAC: a lead-in, then one period
  std::size_t usacLead_ = 0;
  std::vector<std::uint8_t> usacConfigTail_;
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
