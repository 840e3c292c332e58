#pragma once
// Codec back end over the HE-AAC and xHE-AAC decoder modules: creates the decoder handle lazily
// for the superframe length and robustness mode actually received, collects the PCM of a
// superframe and cuts it into equal frames, and re-creates the decoder when its output shows it
// has lost its footing. Each back end owns its decoder handle, and the handle its own working
// memory, so the back ends of two services decode side by side; one back end's calls (its
// decoder's thread, the supervisor's refresh and reset) are serialised by its own mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codec/aac/drm_aac_dec.h"
#include "codec/usac/drm_usac_dec.h"
#include "drm/audio/CodecBackend.h"

namespace drm {

// The six decoder entry points. Production code uses the real modules (RealCodecModules in
// drm/DrmCodecModules.h); tests substitute scripted doubles.
struct CodecModuleApi {
  DrmAacDecoder* (*aacOpen)(const std::uint8_t*, int, int, rx::RobustnessMode, DecPcmCallback, void*) = nullptr;
  DecResult (*aacPut)(DrmAacDecoder*, const std::uint8_t*, int) = nullptr;
  void (*aacClose)(DrmAacDecoder*) = nullptr;
  DrmUsacDecoder* (*usacOpen)(const std::uint8_t*, int, int, DecPcmCallback, void*) = nullptr;
  DecResult (*usacPut)(DrmUsacDecoder*, const std::uint8_t*, int) = nullptr;
  void (*usacClose)(DrmUsacDecoder*) = nullptr;
  // Optional: 1 when the frame the decoder has just handed to the PCM callback was decoded from
  // intact data (its CRC held), 0 when it was concealed. Asked from inside the callback. Without
  // them every delivered frame counts as good.
  int (*aacFrameOk)(const DrmAacDecoder*) = nullptr;
  int (*usacFrameOk)(const DrmUsacDecoder*) = nullptr;
  // Optional: the cores of the xHE-AAC frame just handed to the PCM callback, asked from inside
  // it. Without it frames report no core use.
  DecResult (*usacFrameCores)(const DrmUsacDecoder*, DrmUsacFrameCores*) = nullptr;
  // Optional: conceal a superframe that never arrived (its frames through the PCM callback).
  // Without them a lost superframe plays as silence of its length.
  DecResult (*aacConceal)(DrmAacDecoder*, int*) = nullptr;
  DecResult (*usacConceal)(DrmUsacDecoder*, int*) = nullptr;
};

// Every audio superframe the codecs sharing it are fed, written for offline analysis: a 16-byte
// header each (length, milliseconds since the file was opened, USAC flag, frame count, robustness
// mode), then the bytes. The chain's owner makes one when asked for
// (mivo::DiagnosticSwitches::dumpSuperframes); it keeps each record whole under its own mutex,
// as the codecs sharing it write from their own threads.
class SuperframeDump {
 public:
  // Opens (truncating) the file; a failure is logged and the dump writes nothing.
  explicit SuperframeDump(const std::string& path);
  ~SuperframeDump();
  SuperframeDump(const SuperframeDump&) = delete;
  SuperframeDump& operator=(const SuperframeDump&) = delete;

  void Write(const std::uint8_t* bytes, std::uint64_t n, bool usac, std::uint64_t frameCount, rx::RobustnessMode mode);

 private:
  std::mutex mutex_;  // one record at a time
  int fd_ = -1;
  std::chrono::steady_clock::time_point origin_;
};

// The developer's variants of a codec back end (mivo::DiagnosticSwitches); the defaults are what
// ships.
struct DrmAacCodecOptions {
  // The decoder is made again after 24 near-silent superframes.
  bool silentReinit = false;
  // Where every superframe fed is written; null: nowhere.
  std::shared_ptr<SuperframeDump> dump;
};

class DrmAacCodec final : public CodecBackend {
 public:
  using ConfigProvider = std::function<const AudioCodecConfig*()>;
  static constexpr std::uint64_t kMaxSuperframeBytes = 8192;

  DrmAacCodec(ConfigProvider provider, const CodecModuleApi& api, DrmAacCodecOptions options = {});
  ~DrmAacCodec() override;

  bool open(const AudioCodecConfig& config, std::int32_t& sampleRate) override;
  std::int32_t SampleRate() const override;
  void feedSuperframe(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t frameCount,
                      rx::RobustnessMode robustnessMode, bool corrupt) override;
  bool NextFrame(const std::uint8_t* bytes, std::uint64_t count, std::uint8_t crc,
                 DecodedFrame& frame) override;
  void refreshConfig() override;
  bool NeedsReinit() const override { return needsReinit_.load(); }
  void NotifySkipped() override;
  bool PassesCorruptSuperframes() override;
  void NotifyResync(std::int32_t) override {}
  std::uint8_t SynthesizeConcealment(DecodedFrame& frame) override;
  void Reset() override;
  std::int64_t OwnFrameCount() const override;
  std::int64_t ConcealLostSuperframe() override;

  // Cuts the collected PCM into m equal frames (samples beyond m equal parts are dropped).
  void splitPcmToFrames(std::int64_t m);

 private:
  static int PcmCallback(void* user, const std::int16_t* samples, std::uint32_t bytes);
  bool HandleOpen() const { return aac_ != nullptr || usac_ != nullptr; }
  void CloseHandle();
  // Drops the decoder's output of the superframe so far, with its per-callback verdicts.
  void ClearPcm();
  void CreateHandle(std::int32_t len, rx::RobustnessMode mode);
  void RecreateHandle(std::int32_t len, rx::RobustnessMode mode);
  DecResult PutInput(const std::uint8_t* bytes, std::int32_t len);

  mutable std::mutex mutex_;  // the decoder handle's calls and the state below that they change
  ConfigProvider provider_;
  CodecModuleApi api_;
  DrmAacCodecOptions options_;
  DrmAacDecoder* aac_ = nullptr;
  DrmUsacDecoder* usac_ = nullptr;
  bool usacMode_ = false;
  std::vector<std::uint8_t> configBytes_;
  std::int32_t sampleRate_ = 0;
  std::int32_t channels_ = 1;
  rx::RobustnessMode decoderMode_ = rx::RobustnessMode::None;
  std::int32_t lastSuperframeLen_ = -1;
  std::vector<std::pair<std::vector<double>, std::vector<double>>> queue_;
  std::size_t queued_ = 0;  // frames of queue_ that hold this superframe's PCM
  std::uint64_t readIndex_ = 0;
  std::vector<std::int16_t> pcm_;
  std::vector<std::uint8_t> pcmFrameOk_;  // the decoder's verdict per callback of this superframe
  std::vector<std::uint8_t> queueOk_;     // per queued frame
  std::vector<CoreUse> pcmCores_;     // the decoder's core use per callback of this superframe
  std::vector<CoreUse> queueCores_;   // per queued frame
  std::int32_t consecutiveEmpty_ = 0;
  std::int32_t consecutiveNearSilent_ = 0;
  std::int32_t superframesFed_ = 0;
  bool produced_ = false;
  std::atomic<bool> needsReinit_{false};
};

}  // namespace drm
