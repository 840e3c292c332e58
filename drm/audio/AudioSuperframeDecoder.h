#pragma once
// Per-stream engine between the Layer-4 audio decoder (one MSC frame at a time) and a codec back
// end (whole audio superframes): takes off the text-message bytes, joins the two transmission
// frames of a mode E superframe, splits, decides decode / pass corrupt / conceal / mute, feeds the
// codec and returns one stereo frame per audio frame.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "drm/audio/AudioFrameSplitter.h"
#include "drm/audio/CodecBackend.h"
#include "drm/audio/TextMessageAssembler.h"
#include "drm/rx/RobustnessMode.h"

namespace drm {

class CodecRegistry {
 public:
  using Predicate = std::function<bool(AudioCoding)>;
  using Factory = std::function<std::unique_ptr<CodecBackend>()>;
  void Add(Predicate predicate, Factory factory) { entries_.push_back({std::move(predicate), std::move(factory)}); }
  // The first entry that accepts the coding and makes a codec wins; otherwise a SilentCodec.
  std::unique_ptr<CodecBackend> Create(AudioCoding coding) const;

 private:
  struct Entry {
    Predicate predicate;
    Factory factory;
  };
  std::vector<Entry> entries_;
};

class ConcealmentPolicy {
 public:
  enum class Action : std::uint8_t { Decode = 0, PassCorrupt = 1, Conceal = 2, Mute = 3 };
  struct Decision {
    Action action = Action::Mute;
    std::uint32_t frameCount = 0;
    bool notifySkipped = false;
    bool feed = false;
    bool passCorrupt = false;
  };
  explicit ConcealmentPolicy(bool enabled) : enabled_(enabled) {}
  Decision Decide(bool good, std::uint32_t count, bool uep, bool passCorrupt, bool extended);
  // True (and remembered) when the splitter's resynchronisation count changed.
  bool NoteResync(std::int32_t count);
  std::int32_t lastFrameCount() const { return lastFrameCount_; }

 private:
  bool enabled_;
  std::uint32_t normalLimit_ = 3;
  std::uint32_t extendedLimit_ = 6;
  std::int32_t lastFrameCount_ = 2;
  std::uint32_t concealed_ = 0;
  std::int32_t lastResync_ = 0;
};

class FrameStatusTracker {
 public:
  void Reset(std::int32_t rate);
  DecodeState Update(bool good, DecodedFrame& frame);
  std::uint64_t samplesPerFrame() const { return samplesPerFrame_; }

 private:
  bool previousGood_ = true;
  std::uint64_t samplesPerFrame_ = 0;
};

// What the Layer-4 audio decoder knows of the stream when it configures the superframe decoder.
struct AudioStreamSetup {
  bool isAudio = false;
  bool streamValid = false;
  AudioCodecConfig config;
  std::int32_t higherProtectedLength = 0;
  std::int32_t lowerProtectedLength = 0;
  rx::RobustnessMode robustnessMode = rx::RobustnessMode::None;
};

struct DecodeOptions {
  const AudioCodecConfig* serviceConfig = nullptr;
  const AudioCodecConfig* currentConfig = nullptr;
  bool recentReconfiguration = false;
};

struct SuperframeDecodeResult {
  std::vector<DecodedFrame> frames;
  bool valid = false;
  std::vector<std::uint8_t> frameCrcFailed;
  std::vector<std::uint8_t> frameStatus;  // 0x00 CRC matched, 0x80 otherwise
  bool textChanged = false;
  std::uint8_t split = 0;   // 0 not split, 1 split, 2 split failed
  std::uint8_t action = 0;  // 0 none, 1 decode, 2 pass corrupt, 3 conceal, 4 mute
  std::uint8_t synthesisError = 0;
  // Handed out with no good frame (its split or every frame's CRC failed).
  bool everyFrameFailed = false;
};

class AudioSuperframeDecoder {
 public:
  enum ConfigureResult : int { kConfigured = 0, kNotAudio = 1, kNoStream = 2, kUnsupported = 3, kNoCodec = 4, kNoPayload = 5 };
  enum DecodeResult : int { kHandled = 0, kNotConfigured = 1, kCodecNeedsRecreation = 2 };

  static std::unique_ptr<AudioSuperframeDecoder> Create(CodecRegistry registry, bool concealEnabled);
  ~AudioSuperframeDecoder();

  int Configure(const AudioStreamSetup& setup);
  int Decode(const std::uint8_t* data, std::uint32_t bits, const DecodeOptions& options,
             SuperframeDecodeResult& result);
  // One MSC frame of the stream that never arrived (the receiver lost the signal for its time):
  // once a whole superframe's time is lost, its frames are concealed by the codec (fading to
  // silence) or, where the codec cannot conceal, played as silence, so the audio keeps the
  // signal's timeline. Nothing comes out before the first superframe that split (acquisition).
  int DecodeLost(SuperframeDecodeResult& result);
  const AudioCodecConfig* CurrentConfig() const { return configStored_ ? &config_ : nullptr; }
  std::int32_t CodecSampleRate() const { return codecSampleRate_; }
  bool NeedsReinit() const { return codec_ != nullptr && codec_->NeedsReinit(); }
  const std::string& TextMessage() const { return lastText_; }
  const AudioSuperframeGeometry& geometry() const { return geometry_; }

  std::uint64_t framesHandled() const { return framesHandled_; }
  std::uint64_t goodFrames() const { return goodFrames_; }
  std::uint64_t otherFrames() const { return otherFrames_; }
  // Superframes handed out with every frame failed (everyFrameFailed); mode E halves withheld
  // while the pairing is first sought are not counted.
  std::uint64_t failedSuperframes() const { return failedSuperframes_; }

 private:
  AudioSuperframeDecoder(CodecRegistry registry, bool concealEnabled);
  void DropCodec();
  // The steps of Decode, in order. False: the frame was too short for its text bytes.
  bool TakeTextBytes(const std::uint8_t* data, std::size_t inBytes, std::uint32_t bits,
                     SuperframeDecodeResult& result);
  // Leaves a whole superframe in superframe_ (sfBits long); false while a mode E superframe
  // waits for its second half or the frame could not be taken.
  bool AssembleSuperframe(const std::uint8_t* data, std::size_t inBytes, std::uint32_t bits, std::uint32_t& sfBits);
  // Mode E: notes how well the pairing in use did; false when the superframe is withheld.
  bool KeepModeEPairing(bool ok);
  void ForgetHalves();
  // Clears the result for a call: kHandled when a superframe can be taken now, else why not
  // (the result then holds no frames).
  int Begin(SuperframeDecodeResult& result);
  // superframe_ = the previous half, then the current one.
  void JoinHalves();
  // The previous and the current frame as one superframe, split aside: true when its frames
  // are better than those of the pairing in use.
  bool OtherPairingHolds();
  std::uint32_t MaxPairEvidence() const;
  ConcealmentPolicy::Decision DecideAction(bool ok, bool ownFrames, const DecodeOptions& options);
  void FeedCodec(const ConcealmentPolicy::Decision& d, std::uint32_t sfBits, const DecodeOptions& options);
  // Frame i out of the codec (or concealed, or muted); true when it is good.
  bool NextCodecFrame(std::uint32_t i, ConcealmentPolicy::Action action, bool ownFrames, const DecodeOptions& options,
                      DecodedFrame& fr, SuperframeDecodeResult& result);
  // Fills result's frames; returns how many.
  std::size_t EmitFrames(const ConcealmentPolicy::Decision& d, bool ok, bool ownFrames, const DecodeOptions& options,
                         SuperframeDecodeResult& result);

  CodecRegistry registry_;
  bool concealEnabled_;
  ConcealmentPolicy policy_;
  TextMessageAssembler text_;
  FrameStatusTracker tracker_;
  std::uint64_t framesHandled_ = 0;
  std::uint64_t goodFrames_ = 0;
  std::uint64_t otherFrames_ = 0;
  std::int32_t codecSampleRate_ = 0;
  bool configStored_ = false;
  AudioCodecConfig config_;
  std::string lastText_;
  bool configured_ = false;
  std::unique_ptr<AudioFrameSplitter> splitter_;
  std::unique_ptr<CodecBackend> codec_;
  AudioSuperframeGeometry geometry_;
  std::uint32_t transmissionFrames_ = 1;
  bool textPresent_ = false;
  rx::RobustnessMode robustnessMode_ = rx::RobustnessMode::None;
  std::uint64_t goodSuperframes_ = 0;
  // Transmission frames lost since the last whole superframe's time was concealed (mode E: two
  // make a superframe), and silent samples owed where the codec cannot conceal.
  std::uint32_t lostParts_ = 0;
  std::uint64_t silentOwed_ = 0;
  std::uint64_t failedSuperframes_ = 0;
  // Mode E: a superframe is two transmission frames (halves) of partBits_ bits each. The last
  // frame waits in previousHalf_; partIndex_ 1: it is a first half, the next frame completes it.
  // Which frames pair is judged by the frames they give (PairEvidence): after a superframe with
  // a failed frame the pairing is doubtful, and the other pairing is split aside (probe_) at the
  // next frame and taken when it does better.
  std::uint32_t partIndex_ = 0;
  bool havePrevious_ = false;
  std::vector<std::uint8_t> previousHalf_;
  std::vector<std::uint8_t> currentHalf_;
  std::int64_t partBits_ = 0;
  bool pairingFound_ = false;  // some pairing gave a good frame since Configure
  bool pairingDoubtful_ = false;
  std::uint32_t unpairedTries_ = 0;
  std::uint32_t lastPairEvidence_ = 0;
  std::unique_ptr<AudioFrameSplitter> probe_;
  std::vector<std::uint8_t> superframe_;
  std::vector<std::uint8_t> codecInput_;
};

}  // namespace drm
