#pragma once
// Sound-card streams without a sound card: the output's real ring and callback run, called by
// the test (Pump, on its own timeline) or by a thread at the pace of a device (512 frames per
// 10.67 ms at 48 kHz).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "pipeline/AudioStream.h"
#include "pipeline/SoundCard.h"

namespace drm::test {

// What a test sees of the stream an output opened; outlives the stream.
struct StreamControl {
  mivo::pipeline::AudioPull pull = nullptr;
  void* user = nullptr;
  int channels = 2;
  int rate = 0;
  std::atomic<bool> started{false}, closed{false};
  std::atomic<bool> vanished{false};  // IsActive answers false, as for a removed device
  std::atomic<int> callbacks{0};
  // The paced thread's next callback comes this much late, as on a busy machine; the device ran
  // dry meanwhile, which the host says with kHostUnderflow.
  std::atomic<int> delayNextMs{0};
  double latencyS = 0.0;  // the device buffer the stream reports
  std::vector<float> buffer;

  // One callback of frames on the caller's thread; the played floats land in buffer.
  int Pump(unsigned long frames, unsigned flags = 0) {
    buffer.resize(frames * static_cast<std::size_t>(channels));
    callbacks.fetch_add(1);
    return pull(buffer.data(), frames, flags, user);
  }
};

class TestAudioStream final : public mivo::pipeline::AudioStream {
 public:
  TestAudioStream(std::shared_ptr<StreamControl> c, bool paced, bool failStart)
      : c_(std::move(c)), paced_(paced), failStart_(failStart) {}
  ~TestAudioStream() override { Close(); }
  bool Start(std::string& error) override {
    if (failStart_) {
      error = "refused by the test";
      return false;
    }
    c_->started.store(true);
    if (paced_) thread_ = std::thread([this] { Run(); });
    return true;
  }
  bool IsActive() override { return c_->started.load() && !c_->vanished.load(); }
  double LatencySeconds() const override { return c_->latencyS; }
  void Close() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    c_->started.store(false);
    c_->closed.store(true);
  }

 private:
  // A device's pace: 512 frames every 512 / rate seconds on the steady clock. A delayed
  // callback is flagged as an underflow and the pace starts again after it, as a device that
  // played silence meanwhile.
  void Run() {
    constexpr unsigned long kFrames = 512;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * kFrames / c_->rate));
    auto next = std::chrono::steady_clock::now();
    std::vector<float> out(kFrames * static_cast<std::size_t>(c_->channels));
    while (!stop_.load()) {
      next += period;
      std::this_thread::sleep_until(next);
      unsigned flags = 0;
      if (const int late = c_->delayNextMs.exchange(0); late > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(late));
        next = std::chrono::steady_clock::now();
        flags = mivo::pipeline::kHostUnderflow;
      }
      if (c_->vanished.load()) continue;
      c_->callbacks.fetch_add(1);
      if (c_->pull(out.data(), kFrames, flags, c_->user) != 0) break;
    }
  }

  std::shared_ptr<StreamControl> c_;
  bool paced_, failStart_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens TestAudioStreams; every stream's control is kept in streams.
class TestAudioHost final : public mivo::pipeline::AudioStreamHost {
 public:
  int deviceRate = 0;     // 0: every rate is taken; else the device runs at this rate only
  bool paced = false;     // a thread calls the callback at the device's pace
  bool failOpen = false;  // as a host without a usable device
  bool failStart = false;
  double latencyS = 0.0;  // the device buffer every stream reports
  std::vector<mivo::pipeline::AudioStreamRequest> requests;
  std::vector<std::shared_ptr<StreamControl>> streams;

  std::unique_ptr<mivo::pipeline::AudioStream> Open(const mivo::pipeline::AudioStreamRequest& r,
                                                    mivo::pipeline::AudioPull pull, void* user,
                                                    int* openedRate) override {
    requests.push_back(r);
    if (failOpen) return nullptr;
    auto c = std::make_shared<StreamControl>();
    c->pull = pull;
    c->user = user;
    c->channels = r.channels;
    c->rate = deviceRate > 0 ? deviceRate : r.sampleRate;
    c->latencyS = latencyS;
    *openedRate = c->rate;
    streams.push_back(c);
    return std::make_unique<TestAudioStream>(c, paced, failStart);
  }
  StreamControl& Last() { return *streams.back(); }
};

// A machine without any output device, as a CI machine is: every open fails the way PortAudio's
// does there. Tests of the reception play on it so they never reach this machine's sound card:
//   env.soundCard = drm::test::NoSoundCard();
class NoDeviceHost final : public mivo::pipeline::AudioStreamHost {
 public:
  std::unique_ptr<mivo::pipeline::AudioStream> Open(const mivo::pipeline::AudioStreamRequest&, mivo::pipeline::AudioPull,
                                                    void*, int*) override {
    mivo::LogLine("PortAudio", "No default output device available");
    return nullptr;
  }
};

inline std::shared_ptr<mivo::pipeline::SoundCard> NoSoundCard() {
  return std::make_shared<mivo::pipeline::SoundCard>(std::make_shared<NoDeviceHost>());
}

}  // namespace drm::test
