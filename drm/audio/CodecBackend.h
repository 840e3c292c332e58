#pragma once
// The interface through which the audio superframe decoder hands superframes to an audio decoder
// and takes decoded frames back, and the silent fallback used when no decoder accepts a coding.
#include <cstdint>
#include <vector>

#include "drm/audio/AudioFrameSplitter.h"
#include "drm/stream/DecodeState.h"

namespace drm {

// What the xHE-AAC core made of a decoded frame's access unit: its channels in the FD and in the
// LPD core and the LPD's ACELP and TCX blocks. All 0 for other codings and concealed frames.
struct CoreUse {
  std::uint8_t fdChannels = 0;
  std::uint8_t lpdChannels = 0;
  std::uint16_t acelpBlocks = 0;
  std::uint16_t tcxBlocks = 0;
};

// One decoded audio frame, stereo, full scale 1.0.
struct DecodedFrame {
  DecodeState status = DecodeState::kNone;  // kDamaged: the first bad frame after a good one
  bool good = false;
  CoreUse cores;
  std::vector<double> left;
  std::vector<double> right;
};

class CodecBackend {
 public:
  virtual ~CodecBackend() = default;
  // sampleRate is in/out: the rate the decoder will deliver.
  virtual bool open(const AudioCodecConfig& config, std::int32_t& sampleRate) = 0;
  virtual std::int32_t SampleRate() const = 0;
  virtual void feedSuperframe(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t frameCount,
                              rx::RobustnessMode robustnessMode, bool corrupt) = 0;
  // Fills `frame`; true when the frame is bad.
  virtual bool NextFrame(const std::uint8_t* bytes, std::uint64_t count, std::uint8_t crc, DecodedFrame& frame) = 0;
  virtual void refreshConfig() = 0;
  virtual bool NeedsReinit() const = 0;
  virtual void NotifySkipped() = 0;
  virtual bool PassesCorruptSuperframes() = 0;
  virtual void NotifyResync(std::int32_t count) = 0;
  virtual std::uint8_t SynthesizeConcealment(DecodedFrame& frame) = 0;
  virtual void Reset() = 0;
  // Frames the last superframe gave when the codec paces its own frames (xHE-AAC: its access
  // units run across superframes, and the decoder splits, checks and conceals them itself), or
  // -1 when the superframe splitter's count holds.
  virtual std::int64_t OwnFrameCount() const { return -1; }
  // A superframe that never arrived: the decoder conceals its frames (read them with NextFrame)
  // and returns how many, or -1 when it cannot (no decoder yet, or none that conceals).
  virtual std::int64_t ConcealLostSuperframe() { return -1; }
};

class SilentCodec final : public CodecBackend {
 public:
  bool open(const AudioCodecConfig& config, std::int32_t& sampleRate) override;
  std::int32_t SampleRate() const override { return sampleRate_; }
  void feedSuperframe(const std::uint8_t*, std::uint64_t, std::uint64_t, rx::RobustnessMode, bool) override {}
  bool NextFrame(const std::uint8_t*, std::uint64_t, std::uint8_t, DecodedFrame& frame) override;
  void refreshConfig() override {}
  bool NeedsReinit() const override { return false; }
  void NotifySkipped() override {}
  bool PassesCorruptSuperframes() override { return false; }
  void NotifyResync(std::int32_t) override {}
  std::uint8_t SynthesizeConcealment(DecodedFrame& frame) override;
  void Reset() override {}

 private:
  std::uint64_t samplesPerFrame_ = 960;
  std::int32_t sampleRate_ = 0;
};

}  // namespace drm
