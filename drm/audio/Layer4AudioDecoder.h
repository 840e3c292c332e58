#pragma once
// The layer that turns one MSC stream carrying an audio service into stereo PCM on an audio
// output. It reads one MSC frame at a time, looks up the service's SDC audio parameters, runs
// the audio superframe decoder with its codec back end, writes every decoded frame to its output,
// and publishes frame status, levels and the DRM text message. The service supervisor may swap
// the output, attach taps and take statistics while the decoding thread runs.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drm/audio/AudioSuperframeDecoder.h"
#include "drm/audio/DrmAacCodec.h"
#include "drm/audio/PcmSink.h"
#include "drm/mdi/FlightRecorder.h"
#include "drm/service/DRMParameters.h"
#include "drm/service/ServiceChoice.h"
#include "drm/stream/LayerBase.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

// What an audio decoder decodes with and plays into, handed in by whoever builds the chain: the
// real HE-AAC and xHE-AAC entry points and the pipeline's outputs in the programs, scripted
// doubles in tests. Empty codec entry points fail every codec open; an empty sink factory
// decodes into no output; without a recorder the rare anomalies (a text message that does not
// fit the frame, a mode E frame size change) are not noted. The last two are the developer's
// variants (mivo::DiagnosticSwitches); their defaults are what ships.
struct AudioBackends {
  CodecModuleApi codecs;
  PcmSinkFactory sinks;
  std::shared_ptr<FlightRecorder> recorder;
  bool conceal = true;  // off: lost audio frames are not concealed
  DrmAacCodecOptions codec;
};

AudioCodecConfig MakeAudioCodecConfig(const StreamSlot& audio);
std::vector<std::uint8_t> BuildCodecConfigBytes(const StreamSlot& audio);
// The same into an existing record or vector, keeping the byte vector's capacity (once per
// superframe on the decoding thread, so without an allocation).
void MakeAudioCodecConfig(const StreamSlot& audio, AudioCodecConfig& out);
void BuildCodecConfigBytes(const StreamSlot& audio, std::vector<std::uint8_t>& out);

class Layer4AudioDecoder final : public LayerBase {
 public:
  static constexpr std::uint32_t kMaxFrameBytes = 100000;
  // How far xHE-AAC's deliveries wander against their frames' time, as the output is told
  // (PcmSink::SetDeliveryWanderSeconds): a superframe brings the units that end in it, one more or
  // less, each held in the bit reservoir for a while. On a real station that lead spread over
  // 0.27 s; a superframe's span covers it with room for a station whose reservoir holds more.
  static constexpr double kUsacDeliveryWanderS = 0.4;

  Layer4AudioDecoder(ThreadSafeStream* mscStream, DRMParameters* params, std::int32_t streamIndex,
                     AudioBackends backends);
  ~Layer4AudioDecoder() override;

  LayerStatus Initialize() override;
  LayerStatus Process() override;
  void Stop() override;

  void ResetAudioOutput(PcmSink::Type type, const std::string& device);
  void SwapAudioOutput(PcmSink::Type type, const std::string& device);
  // An output handed from one decoder to another with the audio it still holds, so a service
  // switch neither waits for that audio to play out nor opens a new stream behind a lead-in of
  // silence.
  struct HandedOutput {
    std::unique_ptr<PcmSink> sink;
    PcmSink::Type type = PcmSink::kNull;
    std::string device;
    std::int32_t rate = 0;  // the rate the sink was fed at
  };
  // Gives up the output; this decoder goes on into a discarding one. No sink when it had none.
  HandedOutput TakeOutput();
  // Plays on an output another decoder gave up: in place of what that one queued the output
  // plays this decoder's recent audio (kept while it played into a discarding output), where the
  // output can, then this decoder's next frames. False when the output cannot take this
  // decoder's rate (or this decoder has none yet): the sink is left in `handed` for the caller to
  // close.
  bool AdoptOutput(HandedOutput& handed);
  // The recent audio kept while the output discards: a little more than the deepest queue of a
  // sound-card output (its lead-in, the device's buffer and the jitter they cover).
  static constexpr double kRecentSeconds = 1.5;
  void StartThread();
  void StopThread();
  void JoinThread();
  bool Running() const { return running_.load(); }
  // The thread waits for its codec to be made again and reads nothing meanwhile.
  bool AwaitsCodec() const { return awaitingCodec_.load(); }
  // The decoder holds an output now (it has none before a successful Initialize).
  bool HasOutput();

  // The service slot whose stream this decoder decodes, as its owner mapped it (not the listener's
  // choice): Initialize sets up from that service's parameters while it names an audio service.
  void SetStreamService(std::int32_t slot) { service_.started.store(slot); }
  // Where the listener's service is read (its owner's; null: the first service): a stream no
  // service names sets up from it, and the decode status is kept for it. Before Initialize.
  void SetServiceChoice(const ServiceChoice* choice) { service_.listener = choice; }
  void SetLevelCallback(PcmSink::LevelCallback fn, void* user);
  void SetPCMTap(PcmSink::PcmTap fn, std::int32_t sampleRate, void* user);
  void SetStereoTap(PcmSink::StereoTap fn, void* user);
  // Playback volume (clamped to 0..100) and mute: any thread, never waits for a decode. Applied
  // at once to the current output and to every output the decoder makes later.
  void SetVolume(std::int32_t volume);
  void SetMuted(bool muted);
  std::int32_t Volume() const { return audioSettings_.load() & kVolumeMask; }
  bool Muted() const { return (audioSettings_.load() & kMutedBit) != 0; }

  std::string GetTextMessage();
  std::int32_t TakeGoodFramePercent();
  std::int32_t OutputRate() const { return outputRate_.load(); }
  // Level of the block being played now (lock-free; read every 20 ms by the level thread).
  void GetLevels(float& left, float& right) const;

  std::uint32_t FramesWritten() const { return framesWritten_.load(); }
  std::uint32_t GoodFrames() const { return goodFrames_.load(); }
  std::uint32_t OtherFrames() const { return otherFrames_.load(); }
  // Frames whose splitter CRC matched, over the decoder's life.
  std::uint64_t CrcOkFrames() const { return crcOkFrames_.load(); }
  std::uint64_t DecodedFrames() const { return decodedFrames_.load(); }
  // Frames from intact data an output took, over the decoder's life: what the listener hears.
  std::uint64_t PlayedFrames() const { return playedFrames_.load(); }
  // How far ahead of the listener the output was right after the last played frame (ms): the
  // audio queued then and still to be heard.
  std::int64_t PlayedAheadMs() const { return playedAheadMs_.load(); }
  // The length of all the frames played so far (ms at the codec's rate).
  std::int64_t PlayedAudioMs() const { return playedAudioUs_.load() / 1000; }
  std::uint64_t ConcealedFrames() const { return concealedFrames_.load(); }
  // Superframes received whose every frame failed (their split or every frame's CRC), over the
  // decoder's life; lost ones, concealed without data, are not among them.
  std::uint64_t FailedSuperframes() const { return failedSuperframes_.load(); }
  // xHE-AAC, over the decoder's life: good frames whose access unit had a channel in the FD core,
  // in the LPD core (a pair with one of each counts in both), and the LPD's ACELP and TCX blocks.
  struct CoreCounts {
    std::uint64_t fdUnits = 0, lpdUnits = 0, acelpBlocks = 0, tcxBlocks = 0;
  };
  CoreCounts Cores() const {
    return {cores_.fdUnits.load(), cores_.lpdUnits.load(), cores_.acelpBlocks.load(), cores_.tcxBlocks.load()};
  }

 private:
  // RAII for the waiter protocol: announce, lock, un-announce; letting go wakes the decoding
  // thread where it waits for the control operations (YieldToWaiters, a codec to be re-created).
  class ControlLock {
   public:
    explicit ControlLock(Layer4AudioDecoder& d) : d_(d) {
      d_.waiters_.fetch_add(1);
      d_.mutex_.lock();
      d_.waiters_.fetch_sub(1);
    }
    ~ControlLock() {
      d_.mutex_.unlock();
      d_.controlDone_.notify_all();
    }

   private:
    Layer4AudioDecoder& d_;
  };

  static constexpr std::int32_t kVolumeMask = 0xFF;
  static constexpr std::int32_t kMutedBit = 0x100;

  void MakeSuperframeDecoder();
  // Makes sink the output (null: none) and hands it the playback settings; returns the output
  // it replaced, to be destroyed by the caller outside the sink lock.
  std::unique_ptr<PcmSink> InstallOutput(std::unique_ptr<PcmSink> sink);
  // Hands a newly installed output the level callback and the taps (decoder mutex held).
  void AttachCallbacks();
  void UpdateAudioSettings(std::int32_t keep, std::int32_t set);
  void ApplyAudioSettingsLocked();
  AudioStreamSetup BuildStreamSetup(std::int32_t& slot) MIVO_REQUIRES(params_->Mutex());
  // True: the service is scrambled.
  bool PrepareDecodeOptions(DecodeOptions& options) MIVO_REQUIRES(params_->Mutex());
  bool ReadSuperframe();
  void CreateAudioOutput();
  void CloseOutput(bool destroy);
  // play false: the frame counts and meters but does not reach the output. The silent end of a
  // lost stretch is not played on a sound card: the card's own clock kept that time while its
  // ring ran dry, and queueing it again would add the loss to the latency for good.
  void WriteDecodedAudio(DecodedFrame& frame, bool play = true);
  void ComputeLevels(const DecodedFrame& frame);
  void YieldToWaiters(std::unique_lock<std::mutex>& lock);
  void LogInit(const AudioStreamSetup& setup, const StreamSlot& audio);
  void DecodeThreadMain();

  // A sink of the type asked for, initialised; see the definition for the fallback.
  std::unique_ptr<PcmSink> MakeInitialisedSink(PcmSink::Type type, std::int32_t rate, const std::string& device) const;

  DRMParameters* params_;
  std::int32_t streamIndex_;
  const AudioBackends backends_;
  // The decoder's service: the slot its owner started it for (-1: none named), the slot
  // Initialize set up from (the one whose text it keeps), and the listener's choice, read.
  struct Service {
    std::atomic<std::int32_t> started{-1};
    std::int32_t decoded = -1;
    const ServiceChoice* listener = nullptr;
  };
  Service service_;
  ThreadSafeStream* msc_;
  std::unique_ptr<AudioSuperframeDecoder> decoder_;
  bool configured_ = false;
  AudioCodecConfig setupConfig_;
  bool textPresent_ = false;
  std::int32_t transmissionFrames_ = 1;
  std::vector<std::uint8_t> superframe_;
  std::uint32_t bits_ = 0;
  bool sizeError_ = false;
  bool lostFrame_ = false;  // the frame read stands for one the receiver lost
  std::uint32_t lastModeEPayloadBits_ = 0;
  AudioCodecConfig currentConfig_;
  SuperframeDecodeResult result_;
  struct Text {
    std::mutex mutex;
    std::string message;  // the latest whole text message of the decoded service
  };
  Text text_;
  std::vector<double> left_, right_;
  // The newest decoded audio while the output discards (decoder mutex): a ring of samples per
  // channel, `at` the next to write, `fill` how many hold audio.
  struct RecentAudio {
    std::vector<double> left, right;
    std::size_t at = 0, fill = 0;
  };
  RecentAudio recent_;
  void KeepRecent(const DecodedFrame& frame);
  void ForgetRecent();
  std::atomic<std::int32_t> outputRate_{0};
  // The length of every frame decoded or stood in for so far (s): the frames' own time.
  double audioTimeS_ = 0.0;
  // Where the frames came from in the input (DRMParameters::frameInputOffsetS) as the frames are
  // placed by. The value read wanders from frame to frame with where the symbols were found (40 ms
  // in DRM+), while the frames of a clean stretch follow each other: it is taken at and just after
  // a superframe that was not clean (a fault moves the input), else only when it moved by more
  // than kHoldS in two superframes running (the input moved without a frame lost). Decoder thread
  // (PlaceInputOffset).
  struct InputOffset {
    static constexpr double kHoldS = 0.1;
    double seconds = 0.0;
    bool follows = true;  // the next superframe takes the value read
    double moved = std::numeric_limits<double>::quiet_NaN();  // read off by more than kHoldS last time
  };
  InputOffset inputOffset_;
  void PlaceInputOffset();
  bool AwaitingSecondHalf() const;
  // xHE-AAC's frames do not come in a fixed number per superframe: the access units that end in
  // a superframe (three to five of 107 ms at 38.4 kHz) are its frames, so the frames' time runs
  // ahead of the transmission frames by a lead that wanders with the sizes of the units (over
  // 0.27 s on a real station) and holds on average. The reference is that lead's mean over the
  // first clean superframes (all frames good); a fault breaks it, and the first clean superframe
  // after it puts the time back on it (KeepUsacTimeline). AAC's superframes always hold the same
  // frames, lost ones stood in for by as many: its time never leaves the transmission frames'.
  struct UsacTimeline {
    static constexpr int kReferenceSuperframes = 100;  // 40 s
    double leadSum = 0.0;
    int leads = 0;       // clean superframes in the reference so far
    bool fault = false;  // a superframe that was not clean since the last clean one
  };
  UsacTimeline usacTimeline_;
  // Decoder thread, before the superframe's frames take their input times: the reference and the
  // fault (UsacTimeline), and audioTimeS_ moved at the first clean superframe after a fault.
  void KeepUsacTimeline(std::int32_t frameRate);
  std::atomic<std::uint32_t> framesWritten_{0}, goodFrames_{0}, otherFrames_{0};
  std::atomic<std::int32_t> goodRef_{0}, frameRef_{0}, lastPercent_{-1};
  std::atomic<std::uint64_t> crcOkFrames_{0}, decodedFrames_{0}, concealedFrames_{0}, playedFrames_{0};
  std::atomic<std::uint64_t> failedSuperframes_{0};
  std::atomic<std::int64_t> playedAheadMs_{0}, playedAudioUs_{0};
  // CoreCounts as they grow (decoder thread; read any time).
  struct CoreTally {
    std::atomic<std::uint64_t> fdUnits{0}, lpdUnits{0}, acelpBlocks{0}, tcxBlocks{0};
  };
  CoreTally cores_;
  // Level state: block peaks of the last frame, played back in 20 ms steps from timeMs.
  struct LevelMeter {
    std::atomic<float> peakLeft{0.0f}, peakRight{0.0f};
    std::array<std::atomic<float>, 24> blockLeft{}, blockRight{};
    std::atomic<std::int32_t> blocks{0};
    std::atomic<std::int64_t> timeMs{0};
  };
  LevelMeter meter_;

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> awaitingCodec_{false};
  std::mutex mutex_;  // the decoder mutex
  std::atomic<std::int32_t> waiters_{0};
  std::condition_variable controlDone_;  // a control operation let go of the decoder mutex

  // output_ changes only with both the decoder mutex and sinkMutex_ held, so the decoding
  // thread reads it under the first and the volume setters under the second; sinkMutex_ is never
  // held across a write.
  std::unique_ptr<PcmSink> output_;
  std::mutex sinkMutex_;
  // Volume in the low byte, kMutedBit for mute.
  std::atomic<std::int32_t> audioSettings_{100};
  PcmSink::Type outputType_ = PcmSink::kSoundCard;
  std::string deviceName_;
  // Callbacks and taps set by the owner; guarded by their mutex (the decoding thread copies them).
  struct Taps {
    std::mutex mutex;
    PcmSink::LevelCallback levelCallback = nullptr;
    void* levelUser = nullptr;
    PcmSink::PcmTap pcm = nullptr;
    std::int32_t pcmRate = 0;
    void* pcmUser = nullptr;
    PcmSink::StereoTap stereo = nullptr;
    void* stereoUser = nullptr;
  };
  Taps taps_;

  // Superframes read, the decoding thread's alone: the frame timeline counts them.
  std::uint64_t readsOk_ = 0;
  // The decoding thread's counts for its diagnostic lines (each logged every so many).
  struct Trace {
    std::uint64_t processCalls = 0, readsFailed = 0, caBlocked = 0;
    std::uint64_t superframesSplit = 0, splitOk = 0, splitFailed = 0;
    std::int32_t lostInARow = 0;
    std::uint64_t writeCalls = 0;
    std::uint32_t audioWrites = 0;
    std::uint32_t initFailures = 0;  // failed Initialize calls in a row (their logs are rate-limited)
  };
  Trace trace_;
};

}  // namespace drm
