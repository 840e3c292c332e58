// The control object with a recording in place of a device: a run streams from the source at its
// rate, whatever front end is chosen, and the stop ends the source's delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <mutex>
#include <thread>
#include <vector>

#include "control/AppBackend.h"
#include "devices/ExternalIqSource.h"
#include "testkit/TempDir.h"
#include "support/WaitFor.h"

namespace mivo {
namespace {

class FakeSource final : public ExternalIqSource {
 public:
  std::int32_t SampleRate() const override { return rate; }
  bool StartStreaming(IqSink sink) override {
    std::lock_guard<std::mutex> lock(mutex);
    this->sink = std::move(sink);
    starts.fetch_add(1);
    return !refuse;
  }
  void StopStreaming() override {
    std::lock_guard<std::mutex> lock(mutex);
    sink = nullptr;
    stops.fetch_add(1);
  }
  std::string GetLastError() const override { return refuse ? "refused" : ended ? "fake.wav: gone" : ""; }
  bool Ended() const override { return ended.load(); }
  std::string DisplayName() const override { return "fake.wav"; }
  bool Deliver(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!sink) return false;
    std::vector<std::complex<float>> block(n, {0.25f, -0.25f});
    sink(block.data(), block.size(), 0);
    return true;
  }

  std::mutex mutex;
  IqSink sink;
  std::atomic<int> starts{0}, stops{0};
  std::atomic<bool> ended{false};
  bool refuse = false;
  std::int32_t rate = 24000;
};

using mivo::test::WaitFor;

TEST(RecordingInputTest, ARunStreamsFromTheSourceInPlaceOfTheDevice) {
  test::TempDir dir("recording");
  Settings settings((dir.path / "s.json").string());
  auto source = std::make_shared<FakeSource>();
  FrontEndEnvironment env;
  env.sysfsRoot = (dir.path / "nosys").string();  // no device could be found anyway
  env.devRoot = (dir.path / "nodev").string();
  env.external = source;
  AppBackend backend(settings, env);
  backend.SetInputSource(FrontEndKind::kRtlSdr);  // the chosen front end does not matter
  backend.Listening().SetAudioOutputMode(0);
  backend.Start();
  ASSERT_TRUE(WaitFor([&] { return source->starts.load() == 1; }));
  backend.WaitIdle();
  EXPECT_TRUE(backend.IsRunning());
  EXPECT_EQ(backend.Devices().SampleRate(), 24000);
  EXPECT_FALSE(backend.Options().sourceIsTuner);
  EXPECT_TRUE(backend.Devices().GetFrontendProblem().frontend.empty());
  ASSERT_NE(backend.Worker(), nullptr);
  EXPECT_TRUE(source->Deliver(240));
  backend.Stop();
  backend.WaitIdle();
  EXPECT_FALSE(backend.IsRunning());
  EXPECT_GE(source->stops.load(), 1);
  EXPECT_FALSE(source->Deliver(240));  // no sink after the stop
  EXPECT_EQ(backend.Worker(), nullptr);
}

TEST(RecordingInputTest, ASourceThatWillNotStartEndsTheRun) {
  test::TempDir dir("recording");
  Settings settings((dir.path / "s.json").string());
  auto source = std::make_shared<FakeSource>();
  source->refuse = true;
  FrontEndEnvironment env;
  env.external = source;
  AppBackend backend(settings, env);
  backend.Listening().SetAudioOutputMode(0);
  backend.Start();
  ASSERT_TRUE(WaitFor([&] { return source->starts.load() == 1 && !backend.IsRunning(); }));
  backend.WaitIdle();
  EXPECT_EQ(backend.Devices().GetFrontendProblem().reason, "refused");
  EXPECT_EQ(backend.Worker(), nullptr);
}

// A recording that stopped on its own is the front end lost, with the source's reason; a DRM run
// on a rate DRM reception does not take does not start and says why. Either way the page is told
// (the problem "iqfile") and the run does not search for ever.
TEST(RecordingInputTest, ARecordingThatCannotBePlayedIsAProblemWithItsReason) {
  test::TempDir dir("recording");
  Settings settings((dir.path / "s.json").string());
  auto source = std::make_shared<FakeSource>();
  FrontEndEnvironment env;
  env.external = source;
  AppBackend backend(settings, env);
  backend.Listening().SetAudioOutputMode(0);
  backend.Start();
  ASSERT_TRUE(WaitFor([&] { return source->starts.load() == 1; }));
  backend.WaitIdle();
  ASSERT_TRUE(backend.IsRunning());
  EXPECT_FALSE(backend.Devices().CheckDevices());
  source->ended = true;  // the file was deleted while it played
  const FrontEndDevices::Loss loss = backend.Devices().CheckDevices();
  EXPECT_TRUE(loss.recording && !loss.device);
  EXPECT_EQ(backend.Devices().GetFrontendProblem().frontend, "iqfile");
  EXPECT_EQ(backend.Devices().GetFrontendProblem().reason, "fake.wav: gone");
  backend.Stop();
  backend.WaitIdle();

  source->ended = false;
  source->rate = 1000;
  backend.Start();
  ASSERT_TRUE(WaitFor([&] { return !backend.IsRunning(); }));
  backend.WaitIdle();
  EXPECT_EQ(backend.Devices().GetFrontendProblem().frontend, "iqfile");
  EXPECT_EQ(backend.Devices().GetFrontendProblem().reason,
            "input sample rate 1000 Hz is outside what DRM reception takes (4500 Hz to 20 MHz)");
  EXPECT_EQ(source->starts.load(), 1);  // never streamed
  // In AM the rate is taken.
  backend.SetMode(pipeline::ReceptionMode::kAm);
  backend.Start();
  ASSERT_TRUE(WaitFor([&] { return source->starts.load() == 2; }));
  backend.WaitIdle();
  EXPECT_TRUE(backend.IsRunning());
  EXPECT_TRUE(backend.Devices().GetFrontendProblem().frontend.empty());
  backend.Stop();
  backend.WaitIdle();
}

// The end of a recording (deleted while it played) ends that run; it is no loss for a start that
// follows before the source streams again (the source keeps its end until it is started: the
// listener's retry was stopped with the old reason before it could play the file put back).
TEST(RecordingInputTest, ARecordingsEndDoesNotStopTheNextStart) {
  test::TempDir dir("recording");
  Settings settings((dir.path / "s.json").string());
  auto source = std::make_shared<FakeSource>();
  FrontEndEnvironment env;
  env.external = source;
  AppBackend backend(settings, env);
  backend.Listening().SetAudioOutputMode(0);
  backend.Start();
  ASSERT_TRUE(WaitFor([&] { return source->starts.load() == 1; }));
  backend.WaitIdle();
  source->ended = true;
  EXPECT_TRUE(backend.Devices().CheckDevices().recording);
  backend.Stop();
  backend.WaitIdle();
  EXPECT_FALSE(backend.Devices().CheckDevices()) << "an end of a source that does not stream";
  EXPECT_EQ(backend.Devices().GetFrontendProblem().reason, "fake.wav: gone") << "the reason stays for the page";
  // The file back in place: the start plays it, and the old reason goes.
  source->ended = false;
  backend.Start();
  ASSERT_TRUE(WaitFor([&] { return source->starts.load() == 2; }));
  backend.WaitIdle();
  EXPECT_TRUE(backend.IsRunning());
  EXPECT_FALSE(backend.Devices().CheckDevices());
  EXPECT_TRUE(backend.Devices().GetFrontendProblem().frontend.empty());
  backend.Stop();
  backend.WaitIdle();
}

}  // namespace
}  // namespace mivo
