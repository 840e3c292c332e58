#include "drm/audio/AudioSuperframeDecoder.h"

#include <algorithm>
#include <limits>

#include "common/Log.h"
#include "drm/rx/RobustnessMode.h"

namespace drm {

std::unique_ptr<CodecBackend> CodecRegistry::Create(AudioCoding coding) const {
  for (const Entry& e : entries_) {
    if (!e.predicate || !e.factory || !e.predicate(coding)) continue;
    if (auto codec = e.factory()) return codec;
  }
  return std::make_unique<SilentCodec>();
}

ConcealmentPolicy::Decision ConcealmentPolicy::Decide(bool good, std::uint32_t count, bool /*uep*/,
                                                      bool passCorrupt, bool extended) {
  Decision d;
  if (good) {
    d.action = Action::Decode;
    d.frameCount = count;
    if (count != 0) lastFrameCount_ = static_cast<std::int32_t>(std::min<std::uint32_t>(count, 0x7FFFFFFF));
    concealed_ = 0;
  } else if (passCorrupt) {
    d.action = Action::PassCorrupt;
    d.frameCount = count != 0 ? count : static_cast<std::uint32_t>(lastFrameCount_);
  } else {
    d.notifySkipped = true;
    const std::uint32_t limit = extended ? extendedLimit_ : normalLimit_;
    if (enabled_ && concealed_ < limit) {
      d.action = Action::Conceal;
      d.frameCount = static_cast<std::uint32_t>(lastFrameCount_);
      concealed_ += 1;
    } else {
      d.action = Action::Mute;
      d.frameCount = count;
    }
  }
  d.feed = (good || d.action == Action::PassCorrupt) && d.frameCount != 0;
  d.passCorrupt = d.action == Action::PassCorrupt;
  return d;
}

bool ConcealmentPolicy::NoteResync(std::int32_t count) {
  if (count == lastResync_) return false;
  lastResync_ = count;
  return true;
}

void FrameStatusTracker::Reset(std::int32_t rate) {
  previousGood_ = true;
  samplesPerFrame_ = rate > 0 ? static_cast<std::uint64_t>(rate / 50) : 960;
}

DecodeState FrameStatusTracker::Update(bool good, DecodedFrame& frame) {
  if (good) {
    previousGood_ = true;
    if (!frame.left.empty()) samplesPerFrame_ = frame.left.size();
    return DecodeState::kGood;
  }
  const DecodeState status = previousGood_ ? DecodeState::kDamaged : DecodeState::kFailed;
  previousGood_ = false;
  if (samplesPerFrame_ != 0 && frame.left.empty()) {
    frame.left.assign(samplesPerFrame_, 0.0);
    frame.right.assign(samplesPerFrame_, 0.0);
  }
  return status;
}

std::unique_ptr<AudioSuperframeDecoder> AudioSuperframeDecoder::Create(CodecRegistry registry, bool concealEnabled) {
  return std::unique_ptr<AudioSuperframeDecoder>(new AudioSuperframeDecoder(std::move(registry), concealEnabled));
}

AudioSuperframeDecoder::AudioSuperframeDecoder(CodecRegistry registry, bool concealEnabled)
    : registry_(std::move(registry)), concealEnabled_(concealEnabled), policy_(concealEnabled) {
  text_.Reset();
}

AudioSuperframeDecoder::~AudioSuperframeDecoder() { DropCodec(); }

void AudioSuperframeDecoder::DropCodec() {
  if (codec_) codec_->Reset();
  codec_.reset();
}

int AudioSuperframeDecoder::Configure(const AudioStreamSetup& setup) {
  splitter_.reset();
  DropCodec();
  configured_ = false;
  goodSuperframes_ = 0;
  lostParts_ = 0;
  silentOwed_ = 0;
  if (!setup.isAudio) return kNotAudio;
  if (!setup.streamValid) return kNoStream;
  robustnessMode_ = setup.robustnessMode;
  const AudioCodecConfig& cfg = setup.config;
  geometry_ = makeSuperframeGeometry(cfg.coding, robustnessMode_,
                                         static_cast<std::int32_t>(cfg.sampleRate), setup.higherProtectedLength,
                                         setup.lowerProtectedLength, cfg.text);
  geometry_.channelPair = cfg.coding == AudioCoding::Aac && cfg.audioMode == 2;
  transmissionFrames_ = geometry_.transmissionFramesPerSuperframe;
  ForgetHalves();
  partBits_ = 0;
  pairingFound_ = false;
  pairingDoubtful_ = false;
  unpairedTries_ = 0;
  lastPairEvidence_ = 0;
  probe_.reset();
  lastText_.clear();
  std::int64_t payload = std::int64_t{setup.higherProtectedLength} + setup.lowerProtectedLength;
  if (cfg.text) {
    textPresent_ = true;
    text_.Reset();
    payload -= 4;
  } else {
    textPresent_ = false;
  }
  if (static_cast<int>(cfg.coding) > 1) return kUnsupported;
  // A 12 kHz AAC core in mode E gives superframes the decoder cannot frame (the frame count
  // would disagree with the splitter's): refuse the service instead of decoding silence.
  if (cfg.coding == AudioCoding::Aac && robustnessMode_ == rx::RobustnessMode::E && cfg.sampleRate != 0 && cfg.sampleRate < 24000) {
    mivo::Warnf("DrmAacCodec", "AAC at %u Hz cannot be framed in robustness mode E: service unsupported",
               cfg.sampleRate);
    return kUnsupported;
  }
  splitter_ = makeFrameSplitter(geometry_);
  if (transmissionFrames_ > 1) probe_ = makeFrameSplitter(geometry_);
  codec_ = registry_.Create(cfg.coding);
  if (!codec_) return kNoCodec;
  std::int32_t rate = codecSampleRate_;
  if (!codec_->open(cfg, rate)) return kNoCodec;
  codecSampleRate_ = rate;
  tracker_.Reset(codecSampleRate_);
  if (payload < 1) return kNoPayload;
  configured_ = true;
  return kConfigured;
}

namespace {

// A result starts empty for each superframe, decoded or lost; its frame buffers keep their room.
void ClearResult(SuperframeDecodeResult& result) {
  result.valid = false;
  result.frameCrcFailed.clear();
  result.frameStatus.clear();
  result.textChanged = false;
  result.split = 0;
  result.action = 0;
  result.synthesisError = 0;
  result.everyFrameFailed = false;
}

// How strongly a split superframe shows that its halves belong together: AAC, the frames whose
// CRC held; xHE-AAC, 1 when the header's CRC and the border directory's repeated frame counts
// held (its access units' own CRCs are checked inside the codec). A wrong AAC pair often splits
// (its borders only have to lie in range), but a frame's CRC-8 holds by chance once in 256.
std::uint32_t PairEvidence(const AudioFrameSplitter& splitter, bool ok, AudioCoding coding) {
  if (!ok) return 0;
  if (coding == AudioCoding::Usac) return 1;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < splitter.frameCount(); ++i) n += splitter.frameCrcOk(i) ? 1 : 0;
  return n;
}

}  // namespace

bool AudioSuperframeDecoder::TakeTextBytes(const std::uint8_t* data, std::size_t inBytes, std::uint32_t bits,
                                           SuperframeDecodeResult& result) {
  if (!textPresent_) return true;
  if (bits < 32) {
    partIndex_ = 0;
    return false;
  }
  std::uint8_t t[4] = {};
  copyBits(t, 0, data, inBytes, bits - 32, 32);
  text_.PushBytes(t[0], t[1], t[2], t[3]);
  if (text_.Message() != lastText_) {
    lastText_ = text_.Message();
    result.textChanged = true;
  }
  return true;
}

bool AudioSuperframeDecoder::AssembleSuperframe(const std::uint8_t* data, std::size_t inBytes, std::uint32_t bits,
                                                std::uint32_t& sfBits) {
  if (transmissionFrames_ <= 1) {
    superframe_.assign(data, data + inBytes);
    if (bits % 8 != 0 && !superframe_.empty()) superframe_.back() &= static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
    sfBits = bits;
    return true;
  }
  const std::int64_t f = textPresent_ ? std::int64_t{bits} - 32 : std::int64_t{bits};
  if (f <= 0 || 2 * static_cast<std::uint64_t>(f) >= (std::uint64_t{1} << 32)) {
    ForgetHalves();
    return false;
  }
  // A frame of another size cannot belong to the previous one: it starts a superframe.
  if (havePrevious_ && f != partBits_) ForgetHalves();
  partBits_ = f;
  currentHalf_.assign(static_cast<std::size_t>((f + 7) / 8), 0);
  copyBits(currentHalf_.data(), 0, data, inBytes, 0, static_cast<std::uint64_t>(f));
  // The previous frame was a first half, or the pairing in use failed and the previous frame,
  // taken as a first half instead, gives better frames with this one.
  const bool complete = havePrevious_ && (partIndex_ == 1 || (pairingDoubtful_ && OtherPairingHolds()));
  if (complete) JoinHalves();
  partIndex_ = complete ? 0 : 1;
  std::swap(previousHalf_, currentHalf_);
  havePrevious_ = true;
  sfBits = complete ? static_cast<std::uint32_t>(2 * f) : 0;
  return complete;
}

void AudioSuperframeDecoder::ForgetHalves() {
  partIndex_ = 0;
  havePrevious_ = false;
}

void AudioSuperframeDecoder::JoinHalves() {
  const auto f = static_cast<std::uint64_t>(partBits_);
  superframe_.assign(static_cast<std::size_t>((2 * f + 7) / 8), 0);
  copyBits(superframe_.data(), 0, previousHalf_.data(), previousHalf_.size(), 0, f);
  copyBits(superframe_.data(), f, currentHalf_.data(), currentHalf_.size(), 0, f);
}

bool AudioSuperframeDecoder::OtherPairingHolds() {
  if (!probe_) return false;
  JoinHalves();
  probe_->reset();
  const bool ok = probe_->split(superframe_, static_cast<std::uint32_t>(2 * partBits_));
  const std::uint32_t evidence = PairEvidence(*probe_, ok, geometry_.coding);
  // Two good frames at least (one where a superframe can show no more): a single frame's CRC
  // holds by chance too often to move a pairing that worked.
  return evidence >= std::min<std::uint32_t>(2, MaxPairEvidence()) && evidence > lastPairEvidence_;
}

std::uint32_t AudioSuperframeDecoder::MaxPairEvidence() const {
  return geometry_.coding == AudioCoding::Usac ? 1 : std::max<std::uint32_t>(geometry_.audioFrames, 1);
}

bool AudioSuperframeDecoder::KeepModeEPairing(bool ok) {
  if (transmissionFrames_ <= 1) return true;
  lastPairEvidence_ = PairEvidence(*splitter_, ok, geometry_.coding);
  // A frame failed: at the next frame the other pairing is tried as well. A wrong pair can give
  // good frames too (those wholly inside a half that is a first half), so only all of them say
  // the pairing is right.
  pairingDoubtful_ = lastPairEvidence_ < MaxPairEvidence();
  if (lastPairEvidence_ > 0) {
    pairingFound_ = true;
    unpairedTries_ = 0;
    return true;
  }
  // Before any pairing gave a good frame the audio has no timeline yet: a failed pair is
  // withheld, three times at most (then failures play as concealment or silence, as later on).
  if (!pairingFound_ && unpairedTries_ < 3) {
    unpairedTries_ += 1;
    return false;
  }
  return true;
}

ConcealmentPolicy::Decision AudioSuperframeDecoder::DecideAction(bool ok, bool ownFrames, const DecodeOptions& options) {
  const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(splitter_->frameCount(), 0xFFFFFFFFu));
  const bool uep = geometry_.uepReorganisation;
  const bool passCorrupt = !ok && !uep && codec_->PassesCorruptSuperframes();
  const bool extended = !ok && !passCorrupt && concealEnabled_ && options.recentReconfiguration;
  ConcealmentPolicy::Decision d = policy_.Decide(ok, count, uep, passCorrupt, extended);
  // xHE-AAC access units run across superframes and carry their own CRCs: the decoder takes
  // every superframe, damaged or not (its splitter checks the header against the border copies),
  // and how many frames came out is its own count. Withholding a superframe whose header failed
  // here lost the units it completed and, with the reservoir reset, the one after.
  if (ownFrames) {
    d.feed = true;
    if (d.action != ConcealmentPolicy::Action::Decode) d.action = ConcealmentPolicy::Action::PassCorrupt;
    d.passCorrupt = !ok;
  }
  return d;
}

void AudioSuperframeDecoder::FeedCodec(const ConcealmentPolicy::Decision& d, std::uint32_t sfBits,
                                       const DecodeOptions& options) {
  if (d.notifySkipped) codec_->NotifySkipped();
  if (!d.feed) return;
  buildCodecSuperframe(superframe_, sfBits, geometry_, splitter_.get(), d.frameCount, codecInput_);
  if (options.serviceConfig != nullptr) {
    config_ = *options.serviceConfig;
    configStored_ = true;
  } else {
    configStored_ = false;
  }
  codec_->feedSuperframe(codecInput_.data(), codecInput_.size(), d.frameCount, robustnessMode_, d.passCorrupt);
}

bool AudioSuperframeDecoder::NextCodecFrame(std::uint32_t i, ConcealmentPolicy::Action action, bool ownFrames,
                                            const DecodeOptions& options, DecodedFrame& fr,
                                            SuperframeDecodeResult& result) {
  switch (action) {
    case ConcealmentPolicy::Action::Decode: {
      const auto& bytes = splitter_->frame(i);
      const bool good = !codec_->NextFrame(bytes.data(), bytes.size(), splitter_->frameCrc(i), fr);
      if (i == 0 && options.currentConfig != nullptr) {
        config_ = *options.currentConfig;
        configStored_ = true;
        codec_->refreshConfig();
        const std::int32_t r = codec_->SampleRate();
        if (r != 0 && r != codecSampleRate_) {
          codecSampleRate_ = r;
          tracker_.Reset(r);
        }
      }
      return good;
    }
    case ConcealmentPolicy::Action::PassCorrupt:
      // The xHE-AAC decoder's verdict is per unit: a unit whose CRC held is good even in a
      // superframe whose header failed.
      return !codec_->NextFrame(nullptr, 0, 0, fr) && ownFrames;
    case ConcealmentPolicy::Action::Conceal: {
      const std::uint8_t e = codec_->SynthesizeConcealment(fr);
      if (i == 0) result.synthesisError = e;
      if (e != 0) {
        fr.left.clear();
        fr.right.clear();
      }
      return false;
    }
    case ConcealmentPolicy::Action::Mute:
      break;
  }
  return false;
}

std::size_t AudioSuperframeDecoder::EmitFrames(const ConcealmentPolicy::Decision& d, bool ok, bool ownFrames,
                                               const DecodeOptions& options, SuperframeDecodeResult& result) {
  std::uint32_t frames = d.frameCount;
  if (ownFrames) frames = static_cast<std::uint32_t>(std::clamp<std::int64_t>(codec_->OwnFrameCount(), 0, 64));
  result.frameCrcFailed.assign(frames, 0);
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (result.frames.size() <= i) result.frames.emplace_back();
    DecodedFrame& fr = result.frames[i];
    fr.left.clear();
    fr.right.clear();
    fr.cores = CoreUse{};
    const bool good = NextCodecFrame(i, d.action, ownFrames, options, fr, result);
    fr.status = tracker_.Update(good, fr);
    fr.good = good;
    framesHandled_ += 1;
    (good ? goodFrames_ : otherFrames_) += 1;
    const bool crcOk = ownFrames ? good : ok && splitter_->frameCrcOk(i);
    result.frameCrcFailed[i] = crcOk ? 0 : 1;
    result.frameStatus.push_back(crcOk ? 0x00 : 0x80);
  }
  return frames;
}

int AudioSuperframeDecoder::Begin(SuperframeDecodeResult& result) {
  ClearResult(result);
  int code = kHandled;
  if (!configured_ || !splitter_ || !codec_) code = kNotConfigured;
  else if (codec_->NeedsReinit()) code = kCodecNeedsRecreation;
  if (code != kHandled) result.frames.clear();
  return code;
}

int AudioSuperframeDecoder::Decode(const std::uint8_t* data, std::uint32_t bits, const DecodeOptions& options,
                                   SuperframeDecodeResult& result) {
  if (const int code = Begin(result); code != kHandled) return code;
  std::size_t produced = 0;
  auto finish = [&](int code) {
    result.frames.resize(produced);
    return code;
  };

  const std::size_t inBytes = (static_cast<std::size_t>(bits) + 7) / 8;
  if (!TakeTextBytes(data, inBytes, bits, result)) return finish(kHandled);
  std::uint32_t sfBits = 0;
  if (!AssembleSuperframe(data, inBytes, bits, sfBits)) return finish(kHandled);
  const bool ok = splitter_->split(superframe_, sfBits);
  result.split = ok ? 1 : 2;
  if (policy_.NoteResync(static_cast<std::int32_t>(splitter_->resyncCount())))
    codec_->NotifyResync(static_cast<std::int32_t>(splitter_->resyncCount()));
  if (!KeepModeEPairing(ok)) return finish(kHandled);

  const bool ownFrames = geometry_.coding == AudioCoding::Usac && codec_->PassesCorruptSuperframes();
  const ConcealmentPolicy::Decision d = DecideAction(ok, ownFrames, options);
  result.action = static_cast<std::uint8_t>(static_cast<int>(d.action) + 1);
  if (ok) goodSuperframes_ += 1;
  FeedCodec(d, sfBits, options);
  produced = EmitFrames(d, ok, ownFrames, options, result);
  result.valid = true;
  const bool anyGood = std::any_of(result.frames.begin(), result.frames.begin() + static_cast<std::ptrdiff_t>(produced),
                                   [](const DecodedFrame& f) { return f.good; });
  if (!anyGood && (produced > 0 || !ok)) {
    result.everyFrameFailed = true;
    failedSuperframes_ += 1;
  }
  return finish(kHandled);
}

int AudioSuperframeDecoder::DecodeLost(SuperframeDecodeResult& result) {
  if (const int code = Begin(result); code != kHandled) return code;
  std::size_t produced = 0;
  auto finish = [&](int code) {
    result.frames.resize(produced);
    return code;
  };
  // A half-assembled mode E superframe cannot be completed: its time is lost with the frame, and
  // the next frame does not pair with one from before the loss.
  const bool halfLost = transmissionFrames_ > 1 && partIndex_ != 0;
  ForgetHalves();
  // Before the first superframe that split there is no timeline to keep.
  if (goodSuperframes_ == 0) return finish(kHandled);
  if (halfLost) lostParts_ += 1;
  lostParts_ += 1;
  const std::uint32_t parts = std::max<std::uint32_t>(transmissionFrames_, 1);
  if (lostParts_ < parts) return finish(kHandled);
  lostParts_ -= parts;

  result.action = static_cast<std::uint8_t>(static_cast<int>(ConcealmentPolicy::Action::Conceal) + 1);
  const std::int64_t concealed = codec_->ConcealLostSuperframe();
  std::uint32_t frames = 0;
  if (concealed >= 0) {
    frames = static_cast<std::uint32_t>(std::min<std::int64_t>(concealed, 64));
  } else {
    // No decoder state to conceal from: silence for the superframe's time, in whole frames.
    const std::uint64_t perFrame = std::max<std::uint64_t>(tracker_.samplesPerFrame(), 1);
    const std::uint64_t ms = robustnessMode_ == rx::RobustnessMode::E ? 200 : 400;
    silentOwed_ += static_cast<std::uint64_t>(std::max(codecSampleRate_, 0)) * ms / 1000;
    frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(silentOwed_ / perFrame, 64));
    silentOwed_ -= frames * perFrame;
  }
  result.frameCrcFailed.assign(frames, 1);
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (result.frames.size() <= i) result.frames.emplace_back();
    DecodedFrame& fr = result.frames[i];
    fr.left.clear();
    fr.right.clear();
    fr.cores = CoreUse{};
    if (concealed >= 0) codec_->NextFrame(nullptr, 0, 0, fr);
    fr.good = false;
    fr.status = tracker_.Update(false, fr);
    framesHandled_ += 1;
    otherFrames_ += 1;
    result.frameStatus.push_back(0x80);
    ++produced;
  }
  result.valid = true;
  return finish(kHandled);
}

}  // namespace drm
