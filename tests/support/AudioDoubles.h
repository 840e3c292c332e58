#pragma once
// Doubles for the DRM audio path: a scripted AAC decoder module that delivers blocks of a constant
// level, and a PcmSink that plays into memory. A test hands them to the decoders it builds
// (FakeChain); the recording sinks list what they played in a registry each test resets first.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drm/audio/DrmAacCodec.h"
#include "drm/audio/PcmSink.h"
#include "drm/chain/DrmChainBuilder.h"
#include "drm/service/DRMParameters.h"

namespace drm::test {

// Every put delivers framesPerPut x 960 stereo samples of 8192 (0.25 of full scale).
struct FakeAacModule {
  static inline std::atomic<int> puts{0};
  static inline int framesPerPut = 10;
  static inline DecPcmCallback cb = nullptr;
  static inline void* user = nullptr;
  static DrmAacDecoder* Open(const std::uint8_t*, int, int, mivo::RobustnessMode, DecPcmCallback c, void* u) {
    cb = c;
    user = u;
    static int handle;
    return reinterpret_cast<DrmAacDecoder*>(&handle);
  }
  static DecResult Put(DrmAacDecoder*, const std::uint8_t*, int) {
    ++puts;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(framesPerPut) * 960 * 2, 8192);
    cb(user, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2));
    return DecResult::kOk;
  }
  static void Close(DrmAacDecoder*) {}
  static CodecModuleApi Api() {
    CodecModuleApi api;
    api.aacOpen = &Open;
    api.aacPut = &Put;
    api.aacClose = &Close;
    return api;
  }
};

// Four AAC services at 24 kHz, slot i on MSC stream i (824 bytes in part B each), mode B.
inline void FourAudioServices(DRMParameters& p) {
  ParamsLock lock(p);
  p.SetRobustnessMode(drm::rx::RobustnessMode::B);
  for (std::size_t i = 0; i < 4; ++i) {
    ServiceSlot& s = p.services[i];
    s.serviceId = 0x1000 + static_cast<std::uint32_t>(i);
    s.isDataService = 0;
    s.audio.streamId = static_cast<int>(i);
    s.audio.audioCoding = 0;
    s.audio.sampleRateCode = 4;
    s.audio.audioMode = 2;
    p.multiplex.lengthA[i] = 0;
    p.multiplex.lengthB[i] = 824;
  }
}

// What one sink was told and what it played. Outlives the sink, so a test can look at the
// outputs of decoders that are gone.
struct PlayedAudio {
  std::atomic<int> volume{100};
  std::atomic<bool> muted{false};
  std::atomic<bool> alive{true};
  std::atomic<int> blocksPlayed{0};
  std::mutex mutex;
  std::vector<double> peaks;  // per block: the largest |left| as heard (after volume and mute)
  std::vector<double> deliveries;  // the non-zero deliveries announced (SetDeliverySeconds), in s
  // Per block played: the input time it was given (SetInputTime; NaN: none) and its length.
  std::vector<std::pair<double, std::size_t>> timedBlocks;
  std::vector<bool> lost;  // per block played: whether it stood for lost audio (SetLostAudio)
};

// Plays like a sound card would (volume and mute scale what is heard) into a PlayedAudio.
class RecordingPcmSink final : public PcmSink {
 public:
  // The sink factory a test hands to its decoders; every sink made is listed by Made().
  static std::unique_ptr<PcmSink> Make(int) { return std::make_unique<RecordingPcmSink>(); }
  static std::vector<std::shared_ptr<PlayedAudio>> Made() {
    std::lock_guard<std::mutex> lock(registryMutex_);
    return made_;
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(registryMutex_);
    made_.clear();
  }

  RecordingPcmSink() : played_(std::make_shared<PlayedAudio>()) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    made_.push_back(played_);
  }
  ~RecordingPcmSink() override { played_->alive.store(false); }

  bool Initialize(int, int, const std::string&) override { return true; }
  bool Write(const std::vector<double>& left, const std::vector<double>&) override {
    const double gain = played_->muted.load() ? 0.0 : played_->volume.load() * 0.01;
    double peak = 0.0;
    for (double x : left) peak = std::max(peak, x < 0 ? -x * gain : x * gain);
    {
      std::lock_guard<std::mutex> lock(played_->mutex);
      played_->peaks.push_back(peak);
      played_->timedBlocks.emplace_back(std::exchange(inputTime_, std::numeric_limits<double>::quiet_NaN()),
                                        left.size());
      played_->lost.push_back(lost_);
    }
    played_->blocksPlayed.fetch_add(1);
    return true;
  }
  void Close() override {}
  void SetDeliverySeconds(double seconds) override {
    if (seconds == 0.0) return;
    std::lock_guard<std::mutex> lock(played_->mutex);
    played_->deliveries.push_back(seconds);
  }
  void SetInputTime(double seconds) override { inputTime_ = seconds; }
  void SetLostAudio(bool lost) override { lost_ = lost; }
  void SetVolume(int volume) override { played_->volume.store(volume); }
  void SetMuted(bool muted) override { played_->muted.store(muted); }
  void SetLevelCallback(LevelCallback, int, void*) override {}
  void SetPCMTap(PcmTap, int, void*) override {}
  void SetStereoTap(StereoTap, void*) override {}

 private:
  static inline std::mutex registryMutex_;
  static inline std::vector<std::shared_ptr<PlayedAudio>> made_;
  std::shared_ptr<PlayedAudio> played_;
  double inputTime_ = std::numeric_limits<double>::quiet_NaN();
  bool lost_ = false;
};

// The scripted module and the given sinks (by default the recording ones) as a chain's
// collaborators, SPI as given.
inline DrmChainOptions FakeChain(PcmSinkFactory sinks = &RecordingPcmSink::Make, bool spi = false) {
  DrmChainOptions o;
  o.codecs = FakeAacModule::Api();
  o.sinks = std::move(sinks);
  o.spi = spi;
  return o;
}

}  // namespace drm::test
