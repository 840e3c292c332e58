#include "drm/audio/Layer4AudioDecoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/Log.h"
#include "common/Numeric.h"
#include "drm/mdi/FlightRecorder.h"

namespace drm {

namespace {

constexpr const char* kLayer4AudioTag = "Layer4AudioDecoder";

std::atomic<std::uint32_t> g_concealLines{0};
std::atomic<std::uint32_t> g_synthesisErrors{0};

bool Silent(const DecodedFrame& frame) {
  const auto zero = [](double x) { return x == 0.0; };
  return std::all_of(frame.left.begin(), frame.left.end(), zero) && std::all_of(frame.right.begin(), frame.right.end(), zero);
}

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::uint32_t kRates[8] = {9600, 12000, 16000, 19200, 24000, 32000, 38400, 48000};

}  // namespace

std::vector<std::uint8_t> BuildCodecConfigBytes(const StreamSlot& a) {
  std::vector<std::uint8_t> out;
  BuildCodecConfigBytes(a, out);
  return out;
}

void BuildCodecConfigBytes(const StreamSlot& a, std::vector<std::uint8_t>& out) {
  std::int32_t rate = 0;
  if (a.sampleRateCode >= 0 && a.sampleRateCode <= 7) {
    rate = a.sampleRateCode;
    if (a.sampleRateCode == 7 && a.audioCoding != 3) rate = 5;
    if (a.sampleRateCode == 4) rate = a.audioCoding == 3 ? 4 : (a.audioCoding == 0 || a.audioCoding == 1) ? 3 : 0;
  }
  const std::int32_t coder = (a.audioCoding == 0 || a.audioCoding == 3) ? (a.mpegSurroundMode & 7) * 4 : 0;
  out.assign(2 + a.codecConfig.size(), 0);
  out[0] = static_cast<std::uint8_t>((a.audioCoding & 3) * 64 + (a.sbr & 1) * 32 + (a.audioMode & 3) * 8 + rate);
  out[1] = static_cast<std::uint8_t>(((a.textFlag ? 64 : 0) + (a.enhancementFlag ? 32 : 0) + coder) * 2);
  std::copy(a.codecConfig.begin(), a.codecConfig.end(), out.begin() + 2);
}

AudioCodecConfig MakeAudioCodecConfig(const StreamSlot& a) {
  AudioCodecConfig c;
  MakeAudioCodecConfig(a, c);
  return c;
}

void MakeAudioCodecConfig(const StreamSlot& a, AudioCodecConfig& c) {
  c.coding = a.audioCoding == 0 ? AudioCoding::Aac : a.audioCoding == 3 ? AudioCoding::Usac : AudioCoding::Other;
  c.sampleRate = (a.sampleRateCode >= 0 && a.sampleRateCode <= 7) ? kRates[a.sampleRateCode] : 0;
  c.sbr = a.sbr == 1;
  c.audioMode = static_cast<std::uint8_t>(a.audioMode);
  c.text = a.textFlag != 0;
  BuildCodecConfigBytes(a, c.configBytes);
}

Layer4AudioDecoder::Layer4AudioDecoder(ThreadSafeStream* mscStream, DRMParameters* params, std::int32_t streamIndex,
                                       AudioBackends backends)
    : LayerBase("Layer4AudioDecoder"),
      params_(params),
      streamIndex_(streamIndex),
      backends_(std::move(backends)),
      msc_(mscStream) {
  MakeSuperframeDecoder();
}

Layer4AudioDecoder::~Layer4AudioDecoder() {
  StopThread();
  ControlLock lock(*this);
  CloseOutput(true);
  configured_ = false;
  decoder_.reset();
}

void Layer4AudioDecoder::MakeSuperframeDecoder() {
  CodecRegistry registry;
  const CodecModuleApi modules = backends_.codecs;
  registry.Add([](AudioCoding c) { return static_cast<int>(c) < 2; },
               [this, modules] {
                 return std::make_unique<DrmAacCodec>(
                     [this]() -> const AudioCodecConfig* { return decoder_ ? decoder_->CurrentConfig() : nullptr; },
                     modules, backends_.codec);
               });
  decoder_ = AudioSuperframeDecoder::Create(std::move(registry), backends_.conceal);
}

void Layer4AudioDecoder::CloseOutput(bool destroy) {
  if (output_) {
    output_->Close();
    if (destroy) InstallOutput(nullptr);
  }
}

std::unique_ptr<PcmSink> Layer4AudioDecoder::InstallOutput(std::unique_ptr<PcmSink> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  output_.swap(sink);
  ApplyAudioSettingsLocked();
  return sink;
}

void Layer4AudioDecoder::ApplyAudioSettingsLocked() {
  if (!output_) return;
  const std::int32_t s = audioSettings_.load();
  output_->SetVolume(s & kVolumeMask);
  output_->SetMuted((s & kMutedBit) != 0);
}

void Layer4AudioDecoder::UpdateAudioSettings(std::int32_t keep, std::int32_t set) {
  std::int32_t s = audioSettings_.load();
  while (!audioSettings_.compare_exchange_weak(s, (s & keep) | set)) {
  }
  // Whoever holds the sink lock last read the newest value: racing setters and output
  // replacements leave the output with the last settings given.
  std::lock_guard<std::mutex> lock(sinkMutex_);
  ApplyAudioSettingsLocked();
}

void Layer4AudioDecoder::SetVolume(std::int32_t volume) {
  UpdateAudioSettings(kMutedBit, std::clamp(volume, 0, 100));
}

void Layer4AudioDecoder::SetMuted(bool muted) { UpdateAudioSettings(kVolumeMask, muted ? kMutedBit : 0); }

void Layer4AudioDecoder::ResetAudioOutput(PcmSink::Type type, const std::string& device) {
  ControlLock lock(*this);
  CloseOutput(true);
  outputType_ = type;
  deviceName_ = device;
  if (type != PcmSink::kNull) ForgetRecent();
}

bool Layer4AudioDecoder::HasOutput() {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  return output_ != nullptr;
}

// A sound card or file that fails leaves the discarding sink, so levels and taps go on and
// reception continues. The sink holds the volume and mute from the start (installing it applies
// them again, for a setter that ran meanwhile): no output ever opens at the default volume while
// the listener has it muted.
std::unique_ptr<PcmSink> Layer4AudioDecoder::MakeInitialisedSink(PcmSink::Type type, std::int32_t rate,
                                                                 const std::string& device) const {
  if (!backends_.sinks) return nullptr;
  const std::int32_t volume = Volume();
  const bool muted = Muted();
  auto made = [&](PcmSink::Type t) {
    std::unique_ptr<PcmSink> s = backends_.sinks(t);
    if (s) {
      s->SetVolume(volume);
      s->SetMuted(muted);
    }
    return s;
  };
  std::unique_ptr<PcmSink> sink = made(type);
  if (sink && sink->Initialize(rate, 2, device)) return sink;
  if (type == PcmSink::kNull) return nullptr;
  // A machine without a sound card is common and the page shows the audio state; a file the user
  // named that cannot be written was told by its writer in its own line: a diagnostic either way.
  if (type == PcmSink::kSoundCard)
    mivo::Logf(kLayer4AudioTag, "no sound card output, using the discarding output");
  else
    mivo::Logf(kLayer4AudioTag, "output type %d unavailable, using the discarding output", static_cast<int>(type));
  // The discarding output stands for the same sound: it keeps the device text, whose owner named
  // the heard service's output by it (a discarding output of a service nobody hears has none).
  sink = made(PcmSink::kNull);
  if (sink && sink->Initialize(rate, 2, device)) return sink;
  return nullptr;
}

void Layer4AudioDecoder::SwapAudioOutput(PcmSink::Type type, const std::string& device) {
  ControlLock lock(*this);
  CloseOutput(true);
  outputType_ = type;
  deviceName_ = device;
  if (type != PcmSink::kNull) ForgetRecent();
  const std::int32_t rate = outputRate_.load();
  if (rate <= 0) return;
  std::unique_ptr<PcmSink> sink = MakeInitialisedSink(type, rate, deviceName_);
  if (!sink) return;
  InstallOutput(std::move(sink));
  AttachCallbacks();
}

void Layer4AudioDecoder::AttachCallbacks() {
  if (!output_) return;
  std::lock_guard<std::mutex> tl(taps_.mutex);
  if (taps_.levelCallback != nullptr) output_->SetLevelCallback(taps_.levelCallback, streamIndex_, taps_.levelUser);
  if (taps_.pcm != nullptr) {
    mivo::Logf("L4-Swap", "re-apply pcm_tap, sr=%d stream=%d", taps_.pcmRate, streamIndex_);
    output_->SetPCMTap(taps_.pcm, taps_.pcmRate, taps_.pcmUser);
  }
  if (taps_.stereo != nullptr) output_->SetStereoTap(taps_.stereo, taps_.stereoUser);
}

Layer4AudioDecoder::HandedOutput Layer4AudioDecoder::TakeOutput() {
  ControlLock lock(*this);
  HandedOutput handed;
  handed.type = outputType_;
  handed.device = deviceName_;
  handed.rate = outputRate_.load();
  if (!output_) return handed;
  std::unique_ptr<PcmSink> discard = handed.rate > 0 ? MakeInitialisedSink(PcmSink::kNull, handed.rate, "") : nullptr;
  handed.sink = InstallOutput(std::move(discard));
  outputType_ = PcmSink::kNull;
  deviceName_.clear();
  AttachCallbacks();
  return handed;
}

bool Layer4AudioDecoder::AdoptOutput(HandedOutput& handed) {
  ControlLock lock(*this);
  const std::int32_t rate = outputRate_.load();
  if (!handed.sink || rate <= 0) return false;
  if (handed.rate != rate && !handed.sink->ChangeInputRate(rate)) return false;
  if (recent_.fill > 0) {
    // Oldest first, as they were decoded.
    const std::size_t size = recent_.left.size(), from = (recent_.at + size - recent_.fill) % size;
    std::vector<double> left(recent_.fill), right(recent_.fill);
    for (std::size_t i = 0; i < recent_.fill; ++i) {
      left[i] = recent_.left[(from + i) % size];
      right[i] = recent_.right[(from + i) % size];
    }
    handed.sink->PlayInstead(left, right);
  }
  ForgetRecent();
  std::unique_ptr<PcmSink> replaced = InstallOutput(std::move(handed.sink));
  outputType_ = handed.type;
  deviceName_ = handed.device;
  AttachCallbacks();
  if (replaced) replaced->Close();
  return true;
}

void Layer4AudioDecoder::KeepRecent(const DecodedFrame& frame) {
  const std::int32_t rate = outputRate_.load();
  if (rate <= 0 || frame.left.empty()) return;
  const auto size = static_cast<std::size_t>(kRecentSeconds * rate);
  if (recent_.left.size() != size) {
    recent_.left.assign(size, 0.0);
    recent_.right.assign(size, 0.0);
    recent_.at = recent_.fill = 0;
  }
  const std::size_t n = frame.left.size();
  const std::vector<double>& right = frame.right.size() >= n ? frame.right : frame.left;
  // In at most two runs up to the ring's end (a division per sample cost 2 % of a decode).
  for (std::size_t i = n > size ? n - size : 0; i < n;) {
    const std::size_t run = std::min(n - i, size - recent_.at);
    std::copy_n(frame.left.begin() + static_cast<std::ptrdiff_t>(i), run,
                recent_.left.begin() + static_cast<std::ptrdiff_t>(recent_.at));
    std::copy_n(right.begin() + static_cast<std::ptrdiff_t>(i), run,
                recent_.right.begin() + static_cast<std::ptrdiff_t>(recent_.at));
    i += run;
    recent_.at += run;
    if (recent_.at == size) recent_.at = 0;
  }
  recent_.fill = std::min(size, recent_.fill + n);
}

void Layer4AudioDecoder::ForgetRecent() {
  recent_.left = {};
  recent_.right = {};
  recent_.at = recent_.fill = 0;
}

void Layer4AudioDecoder::SetLevelCallback(PcmSink::LevelCallback fn, void* user) {
  ControlLock lock(*this);
  {
    std::lock_guard<std::mutex> tl(taps_.mutex);
    taps_.levelCallback = fn;
    taps_.levelUser = user;
  }
  if (output_) output_->SetLevelCallback(fn, streamIndex_, user);
}

void Layer4AudioDecoder::SetPCMTap(PcmSink::PcmTap fn, std::int32_t sampleRate, void* user) {
  // The output guards its own tap fields, so this needs no decoder mutex; the output pointer
  // itself only changes under the decoder mutex, which control operations hold.
  ControlLock lock(*this);
  {
    std::lock_guard<std::mutex> tl(taps_.mutex);
    taps_.pcm = fn;
    taps_.pcmRate = sampleRate;
    taps_.pcmUser = user;
  }
  mivo::Logf("L4-SetTap", "stream=%d incoming_sr=%d ao=%s", streamIndex_, sampleRate, output_ ? "Y" : "N");
  if (output_) output_->SetPCMTap(fn, sampleRate, user);
}

void Layer4AudioDecoder::SetStereoTap(PcmSink::StereoTap fn, void* user) {
  ControlLock lock(*this);
  {
    std::lock_guard<std::mutex> tl(taps_.mutex);
    taps_.stereo = fn;
    taps_.stereoUser = user;
  }
  if (output_) output_->SetStereoTap(fn, user);
}

void Layer4AudioDecoder::StartThread() {
  if (running_.load()) return;
  if (thread_.joinable()) thread_.join();
  stopRequested_.store(false);
  running_.store(true);
  thread_ = std::thread([this] { DecodeThreadMain(); });
}

void Layer4AudioDecoder::StopThread() {
  stopRequested_.store(true);
  {
    ControlLock lock(*this);
    CloseOutput(false);
  }
  JoinThread();
  running_.store(false);
}

void Layer4AudioDecoder::JoinThread() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  thread_.join();
}

void Layer4AudioDecoder::Stop() {
  ControlLock lock(*this);
  CloseOutput(true);
  configured_ = false;
  decoder_.reset();
}

std::string Layer4AudioDecoder::GetTextMessage() {
  std::lock_guard<std::mutex> lock(text_.mutex);
  return text_.message;
}

std::int32_t Layer4AudioDecoder::TakeGoodFramePercent() {
  const auto f = static_cast<std::int32_t>(framesWritten_.load());
  const auto g = static_cast<std::int32_t>(goodFrames_.load());
  const std::int32_t oldF = frameRef_.exchange(f);
  const std::int32_t oldG = goodRef_.exchange(g);
  if (f - oldF < 1) return lastPercent_.load();
  const std::int32_t p = (g - oldG) * 100 / (f - oldF);
  lastPercent_.store(p);
  return p;
}

void Layer4AudioDecoder::GetLevels(float& left, float& right) const {
  const std::int32_t c = meter_.blocks.load();
  if (c > 0) {
    const std::int64_t step = std::max<std::int64_t>((SteadyMs() - meter_.timeMs.load()) / 20, 0);
    const auto i = static_cast<std::size_t>(std::min<std::int64_t>(step, c - 1));
    left = meter_.blockLeft[i].load();
    right = meter_.blockRight[i].load();
  } else {
    left = meter_.peakLeft.load();
    right = meter_.peakRight.load();
  }
}

AudioStreamSetup Layer4AudioDecoder::BuildStreamSetup(std::int32_t& slot) {
  const ServiceSlot* sv = params_->services.data();  // under the lock the caller holds
  const std::int32_t hint = service_.started.load();
  auto audioService = [&](std::int32_t i) { return sv[static_cast<std::size_t>(i)].HasService() && sv[static_cast<std::size_t>(i)].isDataService == 0; };
  slot = -1;
  if (hint >= 0 && hint <= 3 && audioService(hint)) slot = hint;
  for (std::int32_t i = 0; slot < 0 && i < kNumServiceSlots; ++i)
    if (audioService(i) && sv[static_cast<std::size_t>(i)].audio.streamId == streamIndex_) slot = i;
  if (slot < 0) {
    const std::int32_t sel = ChosenService(service_.listener);
    slot = (sel >= 0 && sel <= 3) ? sel : 0;
  }
  const ServiceSlot& s = sv[static_cast<std::size_t>(slot)];
  AudioStreamSetup setup;
  setup.isAudio = s.isDataService == 0;
  setup.streamValid = s.audio.streamId >= 0 && s.audio.streamId < 4;
  setup.config = MakeAudioCodecConfig(s.audio);
  if (setup.streamValid) {
    setup.higherProtectedLength = params_->multiplex.lengthA[static_cast<std::size_t>(s.audio.streamId)];
    setup.lowerProtectedLength = params_->multiplex.lengthB[static_cast<std::size_t>(s.audio.streamId)];
  }
  setup.robustnessMode = params_->GetRobustnessMode();
  return setup;
}

void Layer4AudioDecoder::LogInit(const AudioStreamSetup& s, const StreamSlot& a) {
  const std::uint32_t rate = s.config.sampleRate;
  char rateText[32];
  if (rate == 0) std::snprintf(rateText, sizeof rateText, "?");
  else if (rate % 1000 != 0) std::snprintf(rateText, sizeof rateText, "%.1fk", rate / 1000.0);
  else std::snprintf(rateText, sizeof rateText, "%uk", rate / 1000);
  const auto& g = decoder_->geometry();
  mivo::Logf("L4-Init",
             "s%d codec=%s audio_sr=%s (eASR=%d) sid=%d PartA=%d PartB=%d sf_logical=%u sf_audioFrames=%u "
             "uep_reorg=%s codec_sr=%d text=%s",
             streamIndex_, audioCodingName(s.config.coding), rateText, a.sampleRateCode, a.streamId,
             s.higherProtectedLength, s.lowerProtectedLength, g.transmissionFramesPerSuperframe, g.audioFrames,
             g.uepReorganisation ? "Y" : "N", outputRate_.load(), s.config.text ? "Y" : "N");
}

LayerStatus Layer4AudioDecoder::Initialize() {
  ControlLock lock(*this);
  if (!decoder_) MakeSuperframeDecoder();
  configured_ = false;
  trace_.audioWrites = 0;
  goodRef_.store(0);
  frameRef_.store(0);
  lastPercent_.store(-1);
  AudioStreamSetup setup;
  std::int32_t slot = 0;
  StreamSlot audio;  // the service's audio parameters as configured, for the logs
  {
    ParamsLock pl(params_);
    setup = BuildStreamSetup(slot);
    audio = params_->services[static_cast<std::size_t>(slot)].audio;
  }
  const int code = decoder_->Configure(setup);
  outputRate_.store(decoder_->CodecSampleRate());
  usacTimeline_ = UsacTimeline{};  // the new configuration's units set their own lead
  inputOffset_.follows = true;
  {
    std::lock_guard<std::mutex> tl(text_.mutex);
    text_.message = decoder_->TextMessage();
  }
  if (code == 0 || code == 3 || code == 4 || code == 5) {
    service_.decoded = slot;
    ParamsLock pl(params_);
    params_->services[static_cast<std::size_t>(slot)].audio.textMessage.clear();
  }
  // The owner retries a failed Initialize every few hundred milliseconds: the reason is logged
  // on the 1st, 21st, 41st ... failure in a row.
  const bool report = trace_.initFailures % 20 == 0;
  switch (code) {
    case AudioSuperframeDecoder::kNotAudio:
      if (report) mivo::Logf(kLayer4AudioTag, "Service %d is not audio", slot);
      ++trace_.initFailures;
      return LayerStatus::kInitFailed;
    case AudioSuperframeDecoder::kNoStream:
    case AudioSuperframeDecoder::kNoPayload:
      ++trace_.initFailures;
      return LayerStatus::kInitFailed;
    case AudioSuperframeDecoder::kUnsupported:
      if (report)
        mivo::Warnf(kLayer4AudioTag, "Unsupported audio codec: %d (failure %u)", audio.audioCoding,
                    trace_.initFailures + 1);
      ++trace_.initFailures;
      return LayerStatus::kInitFailed;
    case AudioSuperframeDecoder::kNoCodec:
      if (report) mivo::Warnf(kLayer4AudioTag, "Failed to open codec (failure %u)", trace_.initFailures + 1);
      ++trace_.initFailures;
      return LayerStatus::kInitFailed;
    default:
      break;
  }
  trace_.initFailures = 0;
  const auto& g = decoder_->geometry();
  setupConfig_ = setup.config;
  textPresent_ = setup.config.text;
  transmissionFrames_ = static_cast<std::int32_t>(g.transmissionFramesPerSuperframe);
  lastModeEPayloadBits_ = 0;
  CreateAudioOutput();
  LogInit(setup, audio);
  configured_ = true;
  return LayerStatus::kOk;
}

void Layer4AudioDecoder::CreateAudioOutput() {
  const std::int32_t rate = outputRate_.load();
  const bool reuse = outputType_ == PcmSink::kNull && output_ != nullptr;
  if (reuse) {
    if (!output_->Initialize(rate, 2, deviceName_)) InstallOutput(nullptr);
  } else {
    InstallOutput(MakeInitialisedSink(outputType_, rate, deviceName_));
  }
  if (!output_) return;
  std::lock_guard<std::mutex> tl(taps_.mutex);
  if (taps_.levelCallback != nullptr) output_->SetLevelCallback(taps_.levelCallback, streamIndex_, taps_.levelUser);
  if (!reuse && taps_.pcm != nullptr) output_->SetPCMTap(taps_.pcm, taps_.pcmRate, taps_.pcmUser);
  if (!reuse && taps_.stereo != nullptr) output_->SetStereoTap(taps_.stereo, taps_.stereoUser);
}

bool Layer4AudioDecoder::ReadSuperframe() {
  std::uint8_t len[4];
  if (msc_ == nullptr || !msc_->ReadExact(len, 4)) return false;
  const std::uint32_t bits = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
  const std::uint64_t n = (std::uint64_t{bits} + 7) / 8;
  // An empty frame stands for one the receiver lost (the MDI layer writes one per missing frame).
  lostFrame_ = bits == 0;
  if (lostFrame_) {
    bits_ = 0;
    return true;
  }
  if (n > kMaxFrameBytes) {
    mivo::Warnf(kLayer4AudioTag, "Invalid frame size: %llu bytes (len_bytes: %02x %02x %02x %02x), flushing stream",
               static_cast<unsigned long long>(n), len[0], len[1], len[2], len[3]);
    std::uint8_t junk[4096];
    while (msc_->Available() > 0)
      if (msc_->Read(junk, std::min<std::uint64_t>(sizeof junk, msc_->Available())) == 0) break;
    sizeError_ = true;
    return false;
  }
  superframe_.resize(static_cast<std::size_t>(n));
  if (!msc_->ReadExact(superframe_.data(), n)) return false;
  bits_ = bits;
  return true;
}

bool Layer4AudioDecoder::PrepareDecodeOptions(DecodeOptions& o) {
  const ServiceSlot* sv = params_->services.data();  // under the lock the caller holds
  const std::int32_t hint = service_.started.load();
  std::int32_t slot = -1;
  if (hint >= 0 && hint <= 3 && sv[static_cast<std::size_t>(hint)].HasService()) slot = hint;
  for (std::int32_t i = 0; slot < 0 && i < kNumServiceSlots; ++i) {
    const ServiceSlot& s = sv[static_cast<std::size_t>(i)];
    if (s.HasService() && s.isDataService == 0 && s.audio.streamId == streamIndex_) slot = i;
  }
  o.recentReconfiguration = params_->IsRecent(15000);
  if (slot >= 0) {
    const ServiceSlot& s = sv[static_cast<std::size_t>(slot)];
    if (s.audio.streamId >= 0 && s.audio.streamId < 4) {
      MakeAudioCodecConfig(s.audio, currentConfig_);
      o.serviceConfig = &currentConfig_;
      o.currentConfig = &currentConfig_;
    }
    return s.audioNotScrambled == 0;
  }
  const std::int32_t sel = ChosenService(service_.listener);
  if (sel >= 0 && sel <= 3) {
    const ServiceSlot& s = sv[static_cast<std::size_t>(sel)];
    if (s.audio.streamId >= 0 && s.audio.streamId < 4) {
      MakeAudioCodecConfig(s.audio, currentConfig_);
      o.currentConfig = &currentConfig_;
    }
  }
  return false;
}

void Layer4AudioDecoder::YieldToWaiters(std::unique_lock<std::mutex>& lock) {
  // The control operations waiting for the decoder mutex take it in turn while this thread waits;
  // the last one to let go wakes it (ControlLock). Operations that keep coming hold it up for
  // 200 ms at most.
  controlDone_.wait_for(lock, std::chrono::milliseconds(200), [this] { return waiters_.load() == 0; });
}

LayerStatus Layer4AudioDecoder::Process() {
  trace_.processCalls += 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!configured_ || !decoder_) {
      if (trace_.processCalls % 200 == 1)
        mivo::Logf("L4-Proc", "s%d do_not_process_data (call=%llu)", streamIndex_,
                   static_cast<unsigned long long>(trace_.processCalls));
      return LayerStatus::kNotInitialized;
    }
    if (decoder_->NeedsReinit()) return LayerStatus::kProcessingError;
  }
  sizeError_ = false;
  if (!ReadSuperframe()) {
    trace_.readsFailed += 1;
    if (trace_.readsFailed % 100 == 1)
      mivo::Logf("L4-Proc", "s%d read FAIL ok=%llu fail=%llu size_err=%d", streamIndex_,
                 static_cast<unsigned long long>(readsOk_), static_cast<unsigned long long>(trace_.readsFailed),
                 sizeError_ ? 1 : 0);
    return sizeError_ ? LayerStatus::kProcessingError : LayerStatus::kEndOfStream;
  }
  readsOk_ += 1;
  if (readsOk_ % 25 == 1)
    mivo::Logf("L4-Proc", "s%d read OK ok=%llu fail=%llu bits=%u", streamIndex_,
               static_cast<unsigned long long>(readsOk_), static_cast<unsigned long long>(trace_.readsFailed), bits_);
  DecodeOptions options;

  std::unique_lock<std::mutex> lock(mutex_);
  if (!decoder_) return LayerStatus::kNotInitialized;
  std::uint32_t payloadBits = bits_;
  if (lostFrame_) {
    // Nothing to read: the text message and mode E bookkeeping wait for the next real frame.
  } else if (textPresent_ && bits_ < 32) {
    if (backends_.recorder) backends_.recorder->Record("L4A!", "TextMsg OOB: frameBits=%u need=%u", bits_, 32u);
  } else if (transmissionFrames_ > 1) {
    payloadBits = textPresent_ ? bits_ - 32 : bits_;
    if (lastModeEPayloadBits_ != 0 && lastModeEPayloadBits_ != payloadBits && backends_.recorder)
      backends_.recorder->Record("L4A!", "ModeE frame size change: bits=%u prev=%u", payloadBits,
                                 lastModeEPayloadBits_);
    lastModeEPayloadBits_ = payloadBits;
  }
  bool scrambled;
  {
    ParamsLock pl(params_);
    scrambled = PrepareDecodeOptions(options);
  }
  if (scrambled) {
    trace_.caBlocked += 1;
    if (trace_.caBlocked % 100 == 1)
      mivo::Logf("L4-Proc", "s%d Audio CA indication set, frame not decoded (frames=%llu)", streamIndex_,
                 static_cast<unsigned long long>(trace_.caBlocked));
    return LayerStatus::kOk;
  }
  const int r = lostFrame_ ? decoder_->DecodeLost(result_) : decoder_->Decode(superframe_.data(), bits_, options, result_);
  if (r != 0) {
    mivo::Logf("L4-Proc", "s%d frame of %u bits not consumed (result %d), dropped", streamIndex_, bits_, r);
    return r == 1 ? LayerStatus::kNotInitialized : LayerStatus::kProcessingError;
  }
  if (result_.split != 0) {
    trace_.superframesSplit += 1;
    (result_.split == 1 ? trace_.splitOk : trace_.splitFailed) += 1;
    if (trace_.superframesSplit % 25 == 0) {
      const std::uint32_t inBits = (transmissionFrames_ > 1 && bits_ > (textPresent_ ? 32u : 0u)) ? 2 * payloadBits : bits_;
      mivo::Logf("L4-SF", "s%d codec=%s total=%llu ok=%llu fail=%llu inBits=%u", streamIndex_,
                 audioCodingName(setupConfig_.coding), static_cast<unsigned long long>(trace_.superframesSplit),
                 static_cast<unsigned long long>(trace_.splitOk), static_cast<unsigned long long>(trace_.splitFailed),
                 inBits);
    }
  }
  if (result_.split == 1) trace_.lostInARow = 0;
  if (result_.everyFrameFailed) failedSuperframes_.fetch_add(1);
  if (result_.action == 3) {
    trace_.lostInARow += 1;
    if (!result_.frames.empty()) {
      if (result_.synthesisError == 0) {
        const std::uint32_t c = ++g_concealLines;
        if (c <= 10 || c % 50 == 0)
          mivo::Logf("L4-CONCEAL", "lost superframe #%d \xE2\x80\x94 synthesizing %u frames", trace_.lostInARow,
                     static_cast<unsigned>(result_.frames.size()));
      } else if (++g_synthesisErrors <= 10) {
        mivo::Logf("L4-CONCEAL", "synthesis unavailable (err=%d) \xE2\x80\x94 silent fallback", result_.synthesisError);
      }
    }
  }
  const auto played = [&](const DecodedFrame& f) {
    return !f.left.empty() && !(lostFrame_ && outputType_ == PcmSink::kSoundCard && Silent(f));
  };
  if (output_) {
    // The superframe's audio goes out at once: the output's start counts it against the wait
    // for the next one.
    std::size_t samples = 0;
    for (const DecodedFrame& f : result_.frames)
      if (played(f)) samples += f.left.size();
    const std::int32_t rate = outputRate_.load();
    output_->SetDeliverySeconds(rate > 0 ? static_cast<double>(samples) / rate : 0.0);
    output_->SetDeliveryWanderSeconds(setupConfig_.coding == AudioCoding::Usac ? kUsacDeliveryWanderS : 0.0);
  }
  // Each frame's place on the input's time: the frames' own time (every frame decoded or stood
  // in for, played or not, as the lost frames keep it) moved by where the frames came from in the
  // input, which a fault of a length that is not a whole number of frames shifts.
  PlaceInputOffset();
  const double inputOffset = inputOffset_.seconds;
  const std::int32_t frameRate = outputRate_.load();
  if (setupConfig_.coding == AudioCoding::Usac && frameRate > 0) KeepUsacTimeline(frameRate);
  for (std::size_t i = 0; i < result_.frames.size(); ++i) {
    YieldToWaiters(lock);
    if (stopRequested_.load() || !decoder_) break;
    if (i < result_.frameCrcFailed.size() && result_.frameCrcFailed[i] == 0) crcOkFrames_.fetch_add(1);
    if (result_.action == 1) decodedFrames_.fetch_add(1);
    else concealedFrames_.fetch_add(1);
    DecodedFrame& f = result_.frames[i];
    if (output_) output_->SetInputTime(audioTimeS_ + inputOffset);
    if (frameRate > 0) audioTimeS_ += static_cast<double>(f.left.size()) / frameRate;
    WriteDecodedAudio(f, played(f));
  }
  YieldToWaiters(lock);
  if (stopRequested_.load() || !decoder_) return LayerStatus::kOk;
  if (result_.textChanged) {
    std::lock_guard<std::mutex> tl(text_.mutex);
    text_.message = decoder_->TextMessage();
  }
  if (result_.valid || result_.textChanged) {
    ParamsLock pl(params_);
    if (result_.valid) params_->pendingAudioFrameStatus = result_.frameCrcFailed;
    if (result_.textChanged && service_.decoded >= 0 && service_.decoded <= 3)
      params_->services[static_cast<std::size_t>(service_.decoded)].audio.textMessage = decoder_->TextMessage();
  }
  return LayerStatus::kOk;
}

bool Layer4AudioDecoder::AwaitingSecondHalf() const {
  // The first half of a mode E superframe waits for its pair: nothing to place yet.
  return !lostFrame_ && result_.split == 0 && result_.frames.empty();
}

void Layer4AudioDecoder::PlaceInputOffset() {
  if (AwaitingSecondHalf()) return;
  bool clean = !lostFrame_ && result_.split == 1 && result_.action == 1;
  for (const DecodedFrame& f : result_.frames) clean = clean && f.good;
  const double read = params_->frameInputOffsetS.load();
  // Taken at every superframe, the wander of the value read moved the frames against each other:
  // the sound card's output, which plays each frame at its delay after the input it says it came
  // from, left out or put in 20 to 30 ms every few seconds on a clean DRM+ signal.
  InputOffset& o = inputOffset_;
  if (o.follows || !clean || !std::isfinite(read) || !std::isfinite(o.seconds)) {
    o.seconds = read;
    o.moved = std::numeric_limits<double>::quiet_NaN();
  } else if (std::fabs(read - o.seconds) <= InputOffset::kHoldS) {
    o.moved = std::numeric_limits<double>::quiet_NaN();
  } else if (std::isfinite(o.moved) && std::fabs(read - o.moved) <= InputOffset::kHoldS) {
    // The input moved without a frame lost: the superframe before said so too.
    mivo::Logf("L4-Time", "s%d the input moved %+.3f s on a clean stretch (superframe %llu)", streamIndex_,
               read - o.seconds, static_cast<unsigned long long>(readsOk_));
    o.seconds = read;
    o.moved = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Off by more than the wander for one superframe: taken once the next one agrees. Taken at
    // once, a read that came back at the next superframe (a frame found off the frames' timing)
    // would move the sound out and back: silence put in and as much sound left out a superframe
    // later (a clean DRM+ tone played for 30 minutes had 0.12 s of each twice, nothing lost).
    mivo::Logf("L4-Time", "s%d the input read %+.3f s off a clean stretch (superframe %llu): held", streamIndex_,
               read - o.seconds, static_cast<unsigned long long>(readsOk_));
    o.moved = read;
  }
  o.follows = !clean;
}

void Layer4AudioDecoder::KeepUsacTimeline(std::int32_t frameRate) {
  if (AwaitingSecondHalf()) return;
  double superframeAudio = 0.0;
  bool clean = !lostFrame_ && result_.split == 1 && result_.action == 1;
  for (const DecodedFrame& f : result_.frames) {
    superframeAudio += static_cast<double>(f.left.size()) / frameRate;
    clean = clean && f.good;
  }
  // How far the frames' time runs ahead of the transmission frames read, once this superframe's
  // frames are written.
  const double frameSpan = transmissionFrames_ > 1 ? 0.1 : 0.4;
  const double lead = audioTimeS_ + superframeAudio - frameSpan * static_cast<double>(readsOk_);
  if (!clean) {
    usacTimeline_.fault = usacTimeline_.leads > 0;
    return;
  }
  if (usacTimeline_.fault) {
    // The first clean superframe after a fault. The frames stood in for what was lost, and those
    // of a superframe whose directory was garbage, are as many as the decoder could tell: seldom
    // the time the fault took. Left in the frames' time, each fault's error added to the last
    // ones', and the output, which plays every frame at the delay its start set after the input
    // the frame says it came from, held each later superframe that much nearer its arrival (0.1
    // to 0.2 s a fault on a real station's frames) until none came in time. The time is put back
    // on the clean superframes' mean lead; less than half a frame off is the units' own wander
    // (the output would put in or leave out that much for nothing).
    usacTimeline_.fault = false;
    const double move = usacTimeline_.leadSum / static_cast<double>(usacTimeline_.leads) - lead;
    const double halfFrame =
        result_.frames.empty() ? 0.0 : 0.5 * static_cast<double>(result_.frames.back().left.size()) / frameRate;
    if (std::fabs(move) >= halfFrame) {
      audioTimeS_ += move;
      mivo::Logf("L4-Time", "s%d the frames' time moved %+.3f s after a fault (superframe %llu)", streamIndex_, move,
                 static_cast<unsigned long long>(readsOk_));
    }
    return;
  }
  if (usacTimeline_.leads < UsacTimeline::kReferenceSuperframes) {
    usacTimeline_.leadSum += lead;
    usacTimeline_.leads += 1;
  }
}

void Layer4AudioDecoder::WriteDecodedAudio(DecodedFrame& frame, bool play) {
  framesWritten_.fetch_add(1);
  (frame.good ? goodFrames_ : otherFrames_).fetch_add(1);
  if (frame.good) {
    if (frame.cores.fdChannels > 0) cores_.fdUnits.fetch_add(1);
    if (frame.cores.lpdChannels > 0) cores_.lpdUnits.fetch_add(1);
    cores_.acelpBlocks.fetch_add(frame.cores.acelpBlocks);
    cores_.tcxBlocks.fetch_add(frame.cores.tcxBlocks);
  }
  {
    ParamsLock pl(params_);
    const DecodeState status = frame.status;
    params_->audioStatus.status = status;
    params_->audioStatus2.status = status;
    params_->audioStatus.count += 1;
    if (status == DecodeState::kGood) params_->audioStatus.goodCount += 1;
    const std::int32_t sel = ChosenService(service_.listener);
    if (sel >= 0 && sel < kNumServiceSlots) params_->serviceStatus[static_cast<std::size_t>(sel)].status = status;
  }
  if (!frame.left.empty()) ComputeLevels(frame);
  trace_.writeCalls += 1;
  if (trace_.writeCalls % 50 == 1) {
    if (!frame.left.empty()) {
      double peak = 0;
      for (double x : frame.left) peak = std::max(peak, std::fabs(x));
      mivo::Logf("L4-Dec", "s%d err=%d sz=%zu peak=%g", streamIndex_, frame.good ? 0 : 1, frame.left.size(), peak);
    }
    mivo::Logf("L4-Out", "s%d ao=%s sz=%zu writes=%u", streamIndex_, output_ ? "Y" : "N", frame.left.size(),
               trace_.audioWrites);
  }
  if (!output_ || frame.left.empty() || !play) return;
  // A discarding output keeps the newest audio, for the moment this service is chosen.
  if (outputType_ == PcmSink::kNull) KeepRecent(frame);
  trace_.audioWrites += 1;
  left_ = frame.left;
  right_ = frame.right;
  output_->SetLostAudio(!frame.good);
  if (output_->Write(left_, right_) && frame.good) {
    playedAheadMs_.store(std::llround(1000.0 * output_->BufferedSeconds()));
    const std::int32_t rate = outputRate_.load();
    if (rate > 0) playedAudioUs_.fetch_add(static_cast<std::int64_t>(left_.size()) * 1000000 / rate);
    playedFrames_.fetch_add(1);
  }
}

void Layer4AudioDecoder::ComputeLevels(const DecodedFrame& frame) {
  const std::int32_t rate = outputRate_.load();
  const std::size_t b = rate < 50 ? 960 : static_cast<std::size_t>(rate) * 20 / 1000;
  const std::size_t n = frame.left.size();
  const std::size_t blocks = std::min<std::size_t>((n + b - 1) / b, 24);
  float maxL = 0, maxR = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::size_t end = std::min(n, (k + 1) * b), endRight = std::min(end, frame.right.size());
    const double l = mivo::math::peakMagnitude(frame.left.data() + k * b, end - k * b);
    const double r = endRight > k * b ? mivo::math::peakMagnitude(frame.right.data() + k * b, endRight - k * b) : 0.0;
    const float fl = static_cast<float>(std::min(l, 1.0)), fr = static_cast<float>(std::min(r, 1.0));
    meter_.blockLeft[k].store(fl);
    meter_.blockRight[k].store(fr);
    maxL = std::max(maxL, fl);
    maxR = std::max(maxR, fr);
  }
  meter_.timeMs.store(SteadyMs());
  meter_.blocks.store(static_cast<std::int32_t>(blocks));
  meter_.peakLeft.store(maxL);
  meter_.peakRight.store(maxR);
}

void Layer4AudioDecoder::DecodeThreadMain() {
  while (!stopRequested_.load()) {
    LayerStatus s;
    try {
      s = Process();
    } catch (const std::exception& e) {
      mivo::Warnf(kLayer4AudioTag, "s%d decoding failed: %s", streamIndex_, e.what());
      s = LayerStatus::kProcessingError;
    }
    if (s == LayerStatus::kProcessingError) {
      // A codec waiting for re-creation returns at once without reading: do not spin.
      bool waiting;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting = decoder_ && decoder_->NeedsReinit();
      }
      if (waiting) {
        // Nothing re-creates the codec once the stream has ended: the thread ends too, so an
        // owner joining it at the end of the input does not wait for ever.
        if (msc_->WriterEnded()) break;
        // The owner re-creates the codec, or stops the thread, under ControlLock, which wakes
        // this wait at once. The stream's end has nothing to wake it with: it is looked at again
        // every 15 ms.
        awaitingCodec_.store(true);
        std::unique_lock<std::mutex> lock(mutex_);
        controlDone_.wait_for(lock, std::chrono::milliseconds(15), [this] {
          return stopRequested_.load() || !decoder_ || !decoder_->NeedsReinit();
        });
      }
      awaitingCodec_.store(false);
      continue;
    }
    if (s != LayerStatus::kOk) break;
  }
  running_.store(false);
}

}  // namespace drm
