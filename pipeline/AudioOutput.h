#pragma once
// Audio sinks of a reception. Every producer (a DRM audio decoder, the AM or FM path) owns one
// output and hands it stereo blocks. All outputs run the same preamble first: peak meters, the
// level callback and a mono PCM tap that drives the audio spectrum.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drm/audio/PcmSink.h"

namespace drm {

// The audio path's PCM sink with meters, taps and volume.
class AudioOutput : public PcmSink {
 public:
  virtual int GetType() const = 0;
  virtual int GetVolume() const = 0;
  virtual bool IsMuted() const = 0;

  // Type 2 writes a WAV file named by the device string of Initialize; any other type except
  // the sound card gives a null output. The sound-card back end is not part of this build:
  // type 1 falls back to a null output so meters and taps keep running.
  static std::unique_ptr<AudioOutput> Create(int type);
  // Create as the audio path's sink factory (drm::SetPcmSinkFactory).
  static std::unique_ptr<PcmSink> CreateSink(int type);

  void SetLevelCallback(LevelCallback fn, int id, void* user) final;
  void SetPCMTap(PcmTap fn, int sampleRate, void* user) final;
  void SetStereoTap(StereoTap fn, void* user) final;

  float PeakLeft() const { return peakLeft_.load(std::memory_order_relaxed); }
  float PeakRight() const { return peakRight_.load(std::memory_order_relaxed); }

 protected:
  // Meters and taps; every Write runs it first, on the unscaled samples.
  void TapAndMeter(const std::vector<double>& left, const std::vector<double>& right);

 private:
  std::atomic<float> peakLeft_{0.0f};
  std::atomic<float> peakRight_{0.0f};
  std::mutex tapMutex_;  // guards the callback and tap pointers only; never held while calling
  LevelCallback level_ = nullptr;
  int levelId_ = -1;
  void* levelUser_ = nullptr;
  PcmTap tap_ = nullptr;
  int tapRate_ = 0;
  void* tapUser_ = nullptr;
  StereoTap stereoTap_ = nullptr;
  void* stereoUser_ = nullptr;
  std::vector<float> monoBuffer_;
  std::vector<float> stereoBuffer_;
};

class NullAudioOutput final : public AudioOutput {
 public:
  bool Initialize(int, int, const std::string&) override { return true; }
  bool Write(const std::vector<double>& left, const std::vector<double>& right) override {
    TapAndMeter(left, right);
    return true;
  }
  void Close() override {}
  int GetType() const override { return kNull; }
  void SetVolume(int) override {}
  int GetVolume() const override { return 100; }
  void SetMuted(bool) override {}
  bool IsMuted() const override { return false; }
};

// Writes 16-bit stereo WAV (the decoder tool's --audio output). The header's sizes are
// completed at Close; a crash leaves a readable file with the sizes of the last flush.
class WavFileAudioOutput final : public AudioOutput {
 public:
  ~WavFileAudioOutput() override { Close(); }
  // device: the file path.
  bool Initialize(int sampleRate, int channels, const std::string& path) override;
  bool Write(const std::vector<double>& left, const std::vector<double>& right) override;
  void Close() override;
  int GetType() const override { return kWavFile; }
  void SetVolume(int v) override { volume_.store(v < 0 ? 0 : v > 100 ? 100 : v); }
  int GetVolume() const override { return volume_.load(); }
  void SetMuted(bool m) override { muted_.store(m); }
  bool IsMuted() const override { return muted_.load(); }
  std::uint64_t FramesWritten() const { return frames_; }

 private:
  void WriteHeader();
  std::FILE* f_ = nullptr;
  int rate_ = 0;
  std::uint64_t frames_ = 0;
  std::atomic<int> volume_{100};
  std::atomic<bool> muted_{false};
  std::vector<std::int16_t> buf_;
};

}  // namespace drm
