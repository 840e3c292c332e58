/*
 * Runs AAC and xHE-AAC decoding behind the CodecBackend interface, through a table of decoder
 * functions. A superframe given to feedSuperframe goes into the decoder, which answers through
 * PcmCallback; the collected samples are then cut into equal stereo frames that NextFrame hands
 * out in order. The decoder handle is opened only when a superframe arrives, because its length
 * and the robustness mode are needed for that, and it is reopened when either changes or the
 * output stalls. One mutex guards this state, and the callback relies on its caller holding it. A
 * diagnostic superframe writer and the silent fallback codec are here too.
 */
#include "drm/audio/DrmAacCodec.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Log.h"
#include "drm/rx/RobustnessMode.h"

namespace drm {

namespace {

constexpr const char* kAacCodecTag = "DrmAacCodec";

// Passes counts 1 to 10, then each hundredth (100, 200, ...), so a lasting error cannot flood the
// log.
bool RateLimited(std::uint64_t n) { return n <= 10 || n % 100 == 0; }

// Shared by all codec instances in the process, hence atomic: an instance's mutex would not
// protect them.
std::atomic<std::uint64_t> g_corruptPutErrors{0};
std::atomic<std::uint64_t> g_putErrors{0};
std::atomic<bool> g_passThroughAnnounced{false};

// Writes the low byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

SuperframeDump::SuperframeDump(const std::string& path) : origin_(std::chrono::steady_clock::now()) {
  // An existing dump is emptied, and a path whose last component is a symbolic link is refused. On
  // failure fd_ stays negative, which turns Write into a no-op.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    mivo::Warnf("SF-DUMP", "open %s failed: %s", path.c_str(), std::strerror(errno));
    return;
  }
  mivo::Logf("SF-DUMP", "Layer4 superframe dump \xE2\x86\x92 %s", path.c_str());
}

SuperframeDump::~SuperframeDump() {
  if (fd_ >= 0) ::close(fd_);
}

void SuperframeDump::Write(const std::uint8_t* bytes, std::uint64_t n, bool usac, std::uint64_t frameCount,
                           rx::RobustnessMode mode) {
  if (fd_ < 0 || n == 0) return;
  // Header and payload are two writes; the lock keeps records from different threads from
  // interleaving.
  std::lock_guard<std::mutex> lock(mutex_);
  // Record header: payload length in bytes 0-3, milliseconds since the dump was opened in 4-7,
  // then the coding flag, the low 8 bits of the frame count and the mode code. Bytes 11-15 stay
  // zero.
  std::uint8_t hdr[16] = {};
  Put32(hdr, static_cast<std::uint32_t>(n));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin_);
  Put32(hdr + 4, static_cast<std::uint32_t>(ms.count()));
  hdr[8] = usac ? 1 : 0;
  hdr[9] = static_cast<std::uint8_t>(frameCount);
  hdr[10] = static_cast<std::uint8_t>(rx::ModeCode(mode));
  if (::write(fd_, hdr, sizeof hdr) != static_cast<ssize_t>(sizeof hdr)) return;
  if (::write(fd_, bytes, n) != static_cast<ssize_t>(n)) return;
}

DrmAacCodec::DrmAacCodec(ConfigProvider provider, const CodecModuleApi& api, DrmAacCodecOptions options)
    : provider_(std::move(provider)), api_(api), options_(std::move(options)) {}

// The decoder was given this object as its callback argument, so the handle has to be closed
// before the members go away.
DrmAacCodec::~DrmAacCodec() { Reset(); }

// Called by the decoder while PutInput or a conceal call runs, when mutex_ is already held;
// locking it here would deadlock.
int DrmAacCodec::PcmCallback(void* user, const std::int16_t* samples, std::uint32_t bytes) {
  auto* self = static_cast<DrmAacCodec*>(user);
  if (self == nullptr || samples == nullptr) return static_cast<int>(bytes);
  // The size comes in bytes and a sample takes two: 3840 bytes are 1920 values, or 960 per channel
  // in stereo.
  self->pcm_.insert(self->pcm_.end(), samples, samples + bytes / 2);
  // Without a status function in the table the frame counts as good.
  int ok = 1;
  if (self->aac_ != nullptr && self->api_.aacFrameOk != nullptr) ok = self->api_.aacFrameOk(self->aac_);
  if (self->usac_ != nullptr && self->api_.usacFrameOk != nullptr) ok = self->api_.usacFrameOk(self->usac_);
  self->pcmFrameOk_.push_back(ok != 0 ? 1 : 0);
  CoreUse use;
  DrmUsacFrameCores c{};
  if (self->usac_ != nullptr && self->api_.usacFrameCores != nullptr &&
      self->api_.usacFrameCores(self->usac_, &c) == DecResult::kOk) {
    // Clamped before narrowing, since a plain cast would wrap: 300 would turn into 44 in eight
    // bits.
    const auto small = [](std::int32_t v, std::int32_t top) { return std::clamp(v, 0, top); };
    use.fdChannels = static_cast<std::uint8_t>(small(c.fd_channels, 255));
    use.lpdChannels = static_cast<std::uint8_t>(small(c.lpd_channels, 255));
    use.acelpBlocks = static_cast<std::uint16_t>(small(c.acelp_blocks, 65535));
    use.tcxBlocks = static_cast<std::uint16_t>(small(c.tcx_blocks, 65535));
  }
  // Pushed even when no core use is known, so that pcmCores_ and pcmFrameOk_ keep one entry per
  // callback and share their index.
  self->pcmCores_.push_back(use);
  return static_cast<int>(bytes);
}

void DrmAacCodec::CloseHandle() {
  if (aac_ != nullptr && api_.aacClose != nullptr) api_.aacClose(aac_);
  if (usac_ != nullptr && api_.usacClose != nullptr) api_.usacClose(usac_);
  // Cleared so that a second call, such as Reset from the destructor, does not close a handle
  // twice.
  aac_ = nullptr;
  usac_ = nullptr;
}

void DrmAacCodec::CreateHandle(std::int32_t len, rx::RobustnessMode mode) {
  const auto* cfg = configBytes_.data();
  const int cfgLen = static_cast<int>(configBytes_.size());
  if (usacMode_) {
    if (api_.usacOpen != nullptr) usac_ = api_.usacOpen(cfg, cfgLen, len, &PcmCallback, this);
  } else {
    if (api_.aacOpen != nullptr) aac_ = api_.aacOpen(cfg, cfgLen, len, mode, &PcmCallback, this);
  }
  // Noted even if the open failed. That does no harm, as feedSuperframe tests HandleOpen first and
  // tries again with the next superframe.
  lastSuperframeLen_ = len;
  decoderMode_ = mode;
}

void DrmAacCodec::RecreateHandle(std::int32_t len, rx::RobustnessMode mode) {
  CloseHandle();
  lastSuperframeLen_ = -1;
  decoderMode_ = rx::RobustnessMode::None;
  CreateHandle(len, mode);
}

DecResult DrmAacCodec::PutInput(const std::uint8_t* bytes, std::int32_t len) {
  if (usac_ != nullptr) return api_.usacPut(usac_, bytes, len);
  if (aac_ != nullptr) return api_.aacPut(aac_, bytes, len);
  return DecResult::kNoDecoder;
}

// Only stores the configuration; the decoder itself is opened by the first feedSuperframe. Empty
// configuration bytes fail before the caller's sampleRate is touched.
bool DrmAacCodec::open(const AudioCodecConfig& config, std::int32_t& sampleRate) {
  std::lock_guard<std::mutex> lock(mutex_);
  usacMode_ = config.coding == AudioCoding::Usac;
  configBytes_ = config.configBytes;
  if (configBytes_.empty()) return false;
  // A rate of 0 counts as 24000, and SBR doubles the output rate: 24000 becomes 48000.
  std::int32_t rate = config.sampleRate != 0 ? static_cast<std::int32_t>(config.sampleRate) : 24000;
  if (config.sbr) rate *= 2;
  sampleRate_ = rate;
  sampleRate = rate;
  decoderMode_ = rx::RobustnessMode::None;
  // No real length is negative, so -1 makes the next feedSuperframe replace a handle still open
  // from an earlier configuration.
  lastSuperframeLen_ = -1;
  queue_.clear();
  queued_ = 0;
  readIndex_ = 0;
  ClearPcm();
  consecutiveEmpty_ = 0;
  superframesFed_ = 0;
  produced_ = false;
  channels_ = config.audioMode != 0 ? 2 : 1;
  return true;
}

std::int32_t DrmAacCodec::SampleRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sampleRate_;
}

void DrmAacCodec::feedSuperframe(const std::uint8_t* bytes, std::uint64_t n, std::uint64_t frameCount,
                                 rx::RobustnessMode mode, bool corrupt) {
  // Asked before the lock is taken, so a provider that calls back into this codec does not
  // deadlock.
  const AudioCodecConfig* cfg = provider_ ? provider_() : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // Picks up new configuration bytes within the same coding and forces a new handle. A change
  // between AAC and xHE-AAC is left to refreshConfig.
  if (cfg != nullptr && (cfg->coding == AudioCoding::Usac) == usacMode_ && !cfg->configBytes.empty() &&
      cfg->configBytes != configBytes_) {
    configBytes_ = cfg->configBytes;
    decoderMode_ = rx::RobustnessMode::None;
    lastSuperframeLen_ = -1;
    channels_ = cfg->audioMode != 0 ? 2 : 1;
  }
  superframesFed_ += 1;
  // Replaced before the comparison below; otherwise the mode stored and the mode asked for could
  // differ each time and reopen the decoder for each superframe.
  if (!rx::IsKnownMode(mode)) mode = rx::RobustnessMode::A;
  const auto len = static_cast<std::int32_t>(std::min<std::uint64_t>(n, 0x7FFFFFFF));
  if (HandleOpen()) {
    if (len != lastSuperframeLen_ || mode != decoderMode_) RecreateHandle(len, mode);
  } else {
    CreateHandle(len, mode);
  }
  if (!HandleOpen()) {
    queued_ = 0;  // the frames' storage stays for the next superframe
    readIndex_ = 0;
    return;
  }
  // The old frames are dropped before any early return, so a refused superframe yields bad frames
  // from NextFrame and not the previous audio again.
  ClearPcm();
  queued_ = 0;  // the frames' storage stays for the next superframe
  readIndex_ = 0;
  if (n > kMaxSuperframeBytes) {
    static mivo::RepeatCounter tooLarge;
    if (tooLarge.Tick())
      mivo::Warnf(kAacCodecTag, "AAC! superframe too large: %d bytes (%llu times)", len,
                 static_cast<unsigned long long>(tooLarge.Count()));
    return;
  }
  if (options_.dump) options_.dump->Write(bytes, n, usacMode_, frameCount, mode);

  DecResult ret = PutInput(bytes, len);
  if (ret != DecResult::kOk) {
    // An error on damaged input says nothing against the decoder, so its state is kept and only
    // partial output is dropped. The superframe still counts as empty below, so a run of five
    // reopens the handle after all.
    if (corrupt) {
      const std::uint64_t c = ++g_corruptPutErrors;
      if (RateLimited(c))
        mivo::Logf(kAacCodecTag, "put_input: %s on corrupt superframe \xE2\x80\x94 no reinit (n=%llu)",
                   dec_result_text(ret), static_cast<unsigned long long>(c));
      ClearPcm();
    } else {
      const std::uint64_t c = ++g_putErrors;
      if (RateLimited(c))
        mivo::Logf(kAacCodecTag, "put_input: %s \xE2\x80\x94 decoder error, reinit (n=%llu)", dec_result_text(ret),
                   static_cast<unsigned long long>(c));
      RecreateHandle(len, mode);
      consecutiveEmpty_ = 0;
      consecutiveNearSilent_ = 0;
      ClearPcm();
      // One retry of the same superframe on the fresh handle; if it gives samples, they are used
      // as this superframe's output.
      if (HandleOpen()) ret = PutInput(bytes, len);
    }
  }
  if (pcm_.empty()) {
    consecutiveEmpty_ += 1;
    // Reached at the fifth empty superframe in a row. NotifySkipped raises the same counter, so
    // three empty and two skipped ones also add up to five.
    if (consecutiveEmpty_ > 4) {
      mivo::Logf(kAacCodecTag, "Reinit after %d consecutive empty SFs (produced=%d)", consecutiveEmpty_, produced_ ? 1 : 0);
      RecreateHandle(len, mode);
      consecutiveEmpty_ = 0;
      ClearPcm();
      if (HandleOpen()) PutInput(bytes, len);
    }
  } else {
    consecutiveEmpty_ = 0;
    produced_ = true;
    if (options_.silentReinit) {
      int peak = 0;
      for (std::int16_t s : pcm_) peak = std::max(peak, std::abs(static_cast<int>(s)));
      // The peak is on the 16-bit scale, where 24 is about -63 dB. The 25th quiet superframe in a
      // row reopens the decoder; one louder sample starts the count again, while an empty
      // superframe leaves it as it is.
      if (peak > 24) {
        consecutiveNearSilent_ = 0;
      } else if (++consecutiveNearSilent_ > 24) {
        mivo::Logf(kAacCodecTag,
                   "Reinit after %d consecutive near-silent SFs (peak=%d) \xE2\x80\x94 suspected frame-border desync",
                   consecutiveNearSilent_, peak);
        RecreateHandle(len, mode);
        consecutiveEmpty_ = 0;
        consecutiveNearSilent_ = 0;
        ClearPcm();
        if (HandleOpen()) PutInput(bytes, len);
      }
    } else {
      consecutiveNearSilent_ = 0;
    }
  }
  if (usacMode_) {
    // One frame per PCM callback: the xHE-AAC decoder delivers each unit, concealment and pacing
    // frame by itself, whatever count the superframe splitter saw.
    splitPcmToFrames(static_cast<std::int64_t>(pcmFrameOk_.size()));
  } else if (frameCount > 0) {
    splitPcmToFrames(static_cast<std::int64_t>(std::min<std::uint64_t>(frameCount, 1u << 20)));
  }
}

std::int64_t DrmAacCodec::OwnFrameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // queued_ does not fall as frames are read, so this remains the last superframe's count until
  // the next feed or conceal call.
  return usacMode_ ? static_cast<std::int64_t>(queued_) : -1;
}

std::int64_t DrmAacCodec::ConcealLostSuperframe() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Emptied first, so that a failed concealment leaves no earlier frames to be read.
  queued_ = 0;
  readIndex_ = 0;
  ClearPcm();
  int delivered = 0;
  DecResult concealed = DecResult::kNoDecoder;
  if (usac_ != nullptr && api_.usacConceal != nullptr) concealed = api_.usacConceal(usac_, &delivered);
  else if (aac_ != nullptr && api_.aacConceal != nullptr) concealed = api_.aacConceal(aac_, &delivered);
  if (concealed != DecResult::kOk) return -1;
  // One frame per PCM callback, each with the decoder's verdict (concealed: bad).
  splitPcmToFrames(static_cast<std::int64_t>(pcmFrameOk_.size()));
  return static_cast<std::int64_t>(queued_);
}

// Cuts pcm_ into m equal frames. With 19200 stereo values and m = 10, f is 1920 values per frame
// and c is 960 samples per channel. Callers set queued_ to 0 beforehand, so an early return means
// no frames.
void DrmAacCodec::splitPcmToFrames(std::int64_t m) {
  if (pcm_.empty() || m <= 0) return;
  const std::uint64_t total = pcm_.size();
  const std::uint64_t f = total / static_cast<std::uint64_t>(m);
  const std::uint64_t c = f / static_cast<std::uint64_t>(channels_);
  if (c == 0) return;
  // The frame vectors of earlier superframes are reused: every sample is written below.
  if (queue_.size() < static_cast<std::size_t>(m)) queue_.resize(static_cast<std::size_t>(m));
  // queue_ may hold more entries than this from a longer superframe; only the first queued_ are
  // current.
  queued_ = static_cast<std::size_t>(m);
  // One callback per frame is the rule; when the counts differ the verdicts cannot be placed,
  // and a frame counts as good only if every callback of the superframe was.
  const bool perFrame = pcmFrameOk_.size() == static_cast<std::size_t>(m);
  // With 5 frames but 4 callbacks, one bad verdict marks all 5 frames bad.
  const bool allOk = std::all_of(pcmFrameOk_.begin(), pcmFrameOk_.end(), [](std::uint8_t v) { return v != 0; });
  queueOk_.assign(static_cast<std::size_t>(m), 0);
  for (std::int64_t k = 0; k < m; ++k)
    queueOk_[static_cast<std::size_t>(k)] = perFrame ? pcmFrameOk_[static_cast<std::size_t>(k)] : (allOk ? 1 : 0);
  // Core use only where each frame has its own callback.
  queueCores_.assign(static_cast<std::size_t>(m), CoreUse{});
  if (perFrame && pcmCores_.size() == static_cast<std::size_t>(m)) std::copy(pcmCores_.begin(), pcmCores_.end(), queueCores_.begin());
  for (std::int64_t k = 0; k < m; ++k) {
    auto& [left, right] = queue_[static_cast<std::size_t>(k)];
    left.resize(c);
    right.resize(c);
    // Frame k starts k * f values in: with f = 1920, frame 2 starts at value 3840. Stereo values
    // alternate left and right.
    const std::int16_t* s = pcm_.data() + static_cast<std::uint64_t>(k) * f;
    for (std::uint64_t i = 0; i < c; ++i) {
      if (channels_ == 2) {
        // Maps 16-bit samples to -1.0 up to just below 1.0; 16384 gives 0.5.
        left[i] = s[2 * i] / 32768.0;
        right[i] = s[2 * i + 1] / 32768.0;
      } else {
        left[i] = right[i] = s[i] / 32768.0;
      }
    }
  }
  readIndex_ = 0;
}

bool DrmAacCodec::NextFrame(const std::uint8_t*, std::uint64_t, std::uint8_t, DecodedFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (readIndex_ < queued_) {
    frame.left = queue_[readIndex_].first;
    frame.right = queue_[readIndex_].second;
    // The verdict was stored by splitPcmToFrames under the same index, so it must be read before
    // readIndex_ moves on.
    const bool ok = readIndex_ < queueOk_.size() && queueOk_[readIndex_] != 0;
    frame.cores = readIndex_ < queueCores_.size() ? queueCores_[readIndex_] : CoreUse{};
    ++readIndex_;
    return !ok;  // a frame the decoder had to conceal is a bad frame (its samples still play)
  }
  // No PCM for this frame (no decoder handle, e.g. a configuration the decoder refused, or fewer
  // frames decoded than the superframe holds): a bad frame, never counted as decoded.
  frame.left.clear();
  frame.right.clear();
  return true;
}

void DrmAacCodec::refreshConfig() {
  const AudioCodecConfig* cfg = provider_ ? provider_() : nullptr;
  if (cfg == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool usac = cfg->coding == AudioCoding::Usac;
  // The old handle stays open until the next feedSuperframe, where the invalid length forces a new
  // one of the right kind. The flag tells the owner that the codec changed.
  if (usac != usacMode_) {
    usacMode_ = usac;
    configBytes_ = cfg->configBytes;
    decoderMode_ = rx::RobustnessMode::None;
    lastSuperframeLen_ = -1;
    needsReinit_.store(true);
  }
  channels_ = cfg->audioMode != 0 ? 2 : 1;
}

void DrmAacCodec::NotifySkipped() {
  std::lock_guard<std::mutex> lock(mutex_);
  consecutiveEmpty_ += 1;
  if (consecutiveEmpty_ > 4) {
    mivo::Logf(kAacCodecTag, "NotifySkipped: reinit after %d skipped frames (produced=%d)", consecutiveEmpty_,
               produced_ ? 1 : 0);
    // Closed without reopening, since there is no superframe here to take the length from; the
    // next feedSuperframe creates the handle.
    CloseHandle();
    decoderMode_ = rx::RobustnessMode::None;
    lastSuperframeLen_ = -1;
    consecutiveEmpty_ = 0;
  }
}

bool DrmAacCodec::PassesCorruptSuperframes() {
  // exchange returns the old value, so only the first call in the process logs, even with several
  // threads.
  if (!g_passThroughAnnounced.exchange(true))
    mivo::LogLine(kAacCodecTag, "decoder statically linked \xE2\x80\x94 corrupt-superframe pass-through ON");
  return true;
}

// Makes no samples itself: the frame comes back empty with a nonzero code. Decoder-made
// concealment comes from ConcealLostSuperframe.
std::uint8_t DrmAacCodec::SynthesizeConcealment(DecodedFrame& frame) {
  frame.left.clear();
  frame.right.clear();
  return 3;
}

void DrmAacCodec::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseHandle();
  decoderMode_ = rx::RobustnessMode::None;
  lastSuperframeLen_ = -1;
  // With no configuration bytes left, open or a provider's configuration has to supply them before
  // decoding can resume.
  configBytes_.clear();
  queue_.clear();
  queued_ = 0;
  readIndex_ = 0;
  ClearPcm();
}

// The three lists are cleared together because verdicts and core use are matched to the samples by
// callback order.
void DrmAacCodec::ClearPcm() {
  pcm_.clear();
  pcmFrameOk_.clear();
  pcmCores_.clear();
}


// Returns false as no decoder is opened, yet the rate and frame length are set and NextFrame
// works. An unlisted rate falls back to 24000.
bool SilentCodec::open(const AudioCodecConfig& config, std::int32_t& sampleRate) {
  static constexpr std::uint32_t kRates[] = {9600, 12000, 16000, 19200, 24000, 32000, 38400, 48000};
  const bool known = std::find(std::begin(kRates), std::end(kRates), config.sampleRate) != std::end(kRates);
  sampleRate_ = known ? static_cast<std::int32_t>(config.sampleRate) : 24000;
  sampleRate = sampleRate_;
  // A fiftieth of a second per frame: 480 samples at 24000, 960 at 48000.
  samplesPerFrame_ = static_cast<std::uint64_t>(sampleRate_ / 50);
  return false;
}

// Full-length silence keeps playback time running, and returning true marks the frame bad so it
// does not pass for decoded audio.
bool SilentCodec::NextFrame(const std::uint8_t*, std::uint64_t, std::uint8_t, DecodedFrame& frame) {
  frame.left.assign(samplesPerFrame_, 0.0);
  frame.right.assign(samplesPerFrame_, 0.0);
  return true;
}

std::uint8_t SilentCodec::SynthesizeConcealment(DecodedFrame& frame) {
  frame.left.clear();
  frame.right.clear();
  return 3;
}

}  // namespace drm
