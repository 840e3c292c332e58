#pragma once
// Cutting DRM audio superframes (ETSI ES 201 980, audio super framing) into audio frames:
// AAC with a border header, optional unequal protection and a CRC-8 per frame; xHE-AAC with a
// border directory at the end and a byte reservoir that lets access units span superframes.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "drm/rx/RobustnessMode.h"

namespace drm {

enum class AudioCoding : std::uint8_t { Aac = 0, Usac = 1, Other = 9 };

// "AAC", "USAC" or "OTHER", as the logs name them.
const char* audioCodingName(AudioCoding c);

// Codec configuration of one audio service, from the SDC audio information entity.
struct AudioCodecConfig {
  AudioCoding coding = AudioCoding::Aac;
  std::uint32_t sampleRate = 0;  // Hz, 0 when unknown
  bool sbr = false;
  std::uint8_t audioMode = 0;  // 0 mono, 1 parametric stereo, 2 stereo
  bool text = false;
  // Audio coding byte, flags byte, then any xHE-AAC configuration bytes.
  std::vector<std::uint8_t> configBytes;
};

struct AudioSuperframeGeometry {
  AudioCoding coding = AudioCoding::Aac;
  rx::RobustnessMode robustnessMode = rx::RobustnessMode::None;
  std::int32_t sampleRate = 0;  // the AAC core rate
  bool channelPair = false;     // AAC stereo (audio mode 2): every frame is a channel pair
  std::uint32_t transmissionFramesPerSuperframe = 1;
  std::uint32_t audioFrames = 0;          // AAC only
  std::uint32_t higherProtectedLength = 0;  // bytes per superframe, AAC only
  std::uint32_t lowerProtectedLength = 0;   // bytes per superframe (text bytes excluded), AAC only
  std::uint32_t usacSuperframeLength = 0;   // xHE-AAC only
  bool uepReorganisation = false;
  bool textAtEnd = false;
  bool fits = false;
};

// lengthA / lengthB: higher- and lower-protected bytes of the stream per transmission frame
// (negative counts as 0). Text bytes (4 per transmission frame) are not audio: they are taken
// off the lower-protected part before any audio length is derived.
AudioSuperframeGeometry makeSuperframeGeometry(AudioCoding coding, rx::RobustnessMode robustnessMode,
                                               std::int32_t sampleRate, std::int64_t lengthA,
                                               std::int64_t lengthB, bool text);

class AudioFrameSplitter {
 public:
  virtual ~AudioFrameSplitter() = default;
  // Splits one superframe of `bits` bits; false when it cannot be split.
  virtual bool split(const std::vector<std::uint8_t>& data, std::uint32_t bits) = 0;
  virtual std::uint64_t frameCount() const = 0;
  // Frame i; empty when i is out of range.
  virtual const std::vector<std::uint8_t>& frame(std::size_t i) const = 0;
  virtual std::uint8_t frameCrc(std::size_t i) const = 0;
  // The frame's CRC verdict: the one the AAC decoder gates the frame with.
  virtual bool frameCrcOk(std::size_t i) const = 0;
  virtual std::uint32_t resyncCount() const = 0;
  // Forgets what earlier superframes left (the xHE-AAC byte reservoir); the AAC split keeps nothing.
  virtual void reset() {}
  // Failure counters of splitters that keep them; null otherwise.
  virtual const void* statistics() const = 0;
};

class AacSplitter final : public AudioFrameSplitter {
 public:
  // coreRate and channelPair describe the frames for their CRC verdict.
  AacSplitter(std::uint32_t frameCount, std::uint64_t higherProtectedLength,
              std::uint64_t lowerProtectedLength, bool fits, std::int32_t coreRate, bool channelPair);
  bool split(const std::vector<std::uint8_t>& data, std::uint32_t bits) override;
  std::uint64_t frameCount() const override { return frameCount_; }
  const std::vector<std::uint8_t>& frame(std::size_t i) const override;
  std::uint8_t frameCrc(std::size_t i) const override;
  bool frameCrcOk(std::size_t i) const override;
  std::uint32_t resyncCount() const override { return 0; }
  const void* statistics() const override { return nullptr; }
  bool valid() const { return valid_; }

 private:
  std::uint32_t frameCount_;
  bool valid_;
  std::uint64_t hp_;
  std::uint64_t lp_;
  std::int32_t coreRate_;
  bool channelPair_;
  std::vector<std::uint32_t> frameLengths_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::uint8_t> crcBytes_;
  std::vector<bool> crcMatches_;
};

struct UsacSplitterStats {
  std::uint32_t calls = 0;
  std::uint32_t goodSuperframes = 0;
  std::uint32_t headerErrors = 0;
  std::uint32_t underruns = 0;
  std::uint32_t lengthErrors = 0;
};

class UsacSplitter final : public AudioFrameSplitter {
 public:
  static constexpr std::size_t kMaxFrames = 16;
  UsacSplitter(std::uint64_t superframeLength, bool fits);
  bool split(const std::vector<std::uint8_t>& data, std::uint32_t bits) override;
  std::uint64_t frameCount() const override { return lastFrameCount_; }
  const std::vector<std::uint8_t>& frame(std::size_t i) const override;
  std::uint8_t frameCrc(std::size_t) const override { return 0; }
  bool frameCrcOk(std::size_t) const override { return true; }
  std::uint32_t resyncCount() const override { return resyncs_; }
  void reset() override { resetAndFail(); }
  const void* statistics() const override { return &stats_; }
  const UsacSplitterStats& stats() const { return stats_; }
  std::size_t reservoirSize() const { return reservoir_.size(); }
  bool started() const { return started_; }

 private:
  bool resetAndFail();
  std::uint64_t superframeLength_;
  bool fits_;
  std::deque<std::uint8_t> reservoir_;
  bool started_ = false;
  std::uint32_t resyncs_ = 0;
  UsacSplitterStats stats_;
  std::uint64_t lastFrameCount_ = 0;
  std::vector<std::vector<std::uint8_t>> frames_;
};

std::unique_ptr<AudioFrameSplitter> makeFrameSplitter(const AudioSuperframeGeometry& g);

// The superframe as the codec receives it: text bytes cut off, and with unequal protection
// rebuilt as header, CRC bytes and whole frames (as if it had been sent with equal protection).
std::vector<std::uint8_t> buildCodecSuperframe(const std::vector<std::uint8_t>& superframe,
                                               std::uint32_t bits,
                                               const AudioSuperframeGeometry& g,
                                               const AudioFrameSplitter* splitter,
                                               std::uint32_t frameCount);
// The same into `out` (replacing its contents, keeping its capacity).
void buildCodecSuperframe(const std::vector<std::uint8_t>& superframe, std::uint32_t bits,
                          const AudioSuperframeGeometry& g, const AudioFrameSplitter* splitter,
                          std::uint32_t frameCount, std::vector<std::uint8_t>& out);

// Copies `count` bits MSB first; source bytes past srcLen read as 0; destination bits outside
// the run are kept. The destination must hold dstBit + count bits.
void copyBits(std::uint8_t* dst, std::uint64_t dstBit, const std::uint8_t* src, std::size_t srcLen,
              std::uint64_t srcBit, std::uint64_t count);

}  // namespace drm
