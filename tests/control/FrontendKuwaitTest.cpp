// A real signal end to end through the front-end manager: the Kuwait short-wave recording played
// by the fake dongle as an RTL-SDR would capture it (1.92 MHz, unsigned 8 bits, 480 kHz below the
// dongle's centre) is found by the scan, started like the receiver starts it, and decoded by the
// pipeline to FAC lock with good FAC blocks after it.
#include <samplerate.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "control/FrontendManager.h"
#include "devices/RtlSdrDevice.h"
#include "devices/RtlSdrSamplePath.h"
#include "devices/fakes/FakeControl.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverWorker.h"
#include "testkit/TempDir.h"
#include "testkit/TestAudioStream.h"
#include "support/TestData.h"
#include "devices/iqfile/IqFile.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;


constexpr const char* kRecording = "drm/kuwait-15110khz-12k.iq.au";
constexpr double kSeconds = 25.0;  // of the recording, played once

std::string FakeLib(const char* rel) { return std::string(MIVO_BIN_DIR) + "/../lib/fakes/" + rel; }

// The recording as a dongle's capture: to 192 kHz with libsamplerate's best sinc, then linearly
// to 1.92 MHz (the images lie at multiples of 192 kHz, which the driver's decimators remove),
// moved to -480 kHz (a quarter of the rate: multiplying by (-j)^n) and quantised to unsigned
// 8 bits around 127.5 with the RMS at 24 LSB.
std::vector<std::uint8_t> AsDongleCapture(const std::string& path) {
  iq::IqRecording rec = iq::ReadIqFile(path);
  rec.samples.resize(std::min<std::size_t>(rec.samples.size(), static_cast<std::size_t>(kSeconds * rec.sampleRate)));
  const auto at192 = iq::ResampleIq(rec.samples, rec.sampleRate, 192000.0);
  double power = 0;
  for (const auto& s : at192) power += std::norm(s);
  const double scale = 24.0 / std::sqrt(power / static_cast<double>(at192.size()) / 2.0);

  std::vector<std::uint8_t> out;
  out.reserve(at192.size() * 20 + 64);
  int error = 0;
  SRC_STATE* src = src_new(SRC_LINEAR, 2, &error);
  EXPECT_NE(src, nullptr) << src_strerror(error);
  if (src == nullptr) return out;
  std::vector<float> chunk(2 * 20000 * 10 + 64);
  std::size_t n = 0;  // output sample index, for the quarter-rate shift
  constexpr std::size_t kIn = 20000;
  for (std::size_t pos = 0; pos < at192.size();) {
    const std::size_t take = std::min(kIn, at192.size() - pos);
    SRC_DATA d{};
    d.data_in = reinterpret_cast<const float*>(at192.data() + pos);
    d.input_frames = static_cast<long>(take);
    d.data_out = chunk.data();
    d.output_frames = static_cast<long>(chunk.size() / 2);
    d.src_ratio = 10.0;
    d.end_of_input = pos + take == at192.size() ? 1 : 0;
    error = src_process(src, &d);
    EXPECT_EQ(error, 0) << src_strerror(error);
    if (error != 0) break;
    for (long k = 0; k < d.output_frames_gen; ++k, ++n) {
      const double i = chunk[2 * k], q = chunk[2 * k + 1];
      double si = i, sq = q;  // x * (-j)^n
      switch (n & 3) {
        case 1: si = q; sq = -i; break;
        case 2: si = -i; sq = -q; break;
        case 3: si = -q; sq = i; break;
        default: break;
      }
      out.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(127.5 + scale * si, 0.0, 255.0))));
      out.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(127.5 + scale * sq, 0.0, 255.0))));
    }
    pos += static_cast<std::size_t>(d.input_frames_used);
    if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
  }
  src_delete(src);
  return out;
}

TEST(FrontendKuwaitTest, RecordingThroughTheFakeDongleReachesFacLock) {
  if (!test::HaveTestData(kRecording)) GTEST_SKIP() << "shared test data absent: " << kRecording;
  test::TempDir dir("kuwait");
  const auto capture = AsDongleCapture(test::TestDataPath(kRecording).string());
  ASSERT_GT(capture.size(), static_cast<std::size_t>(20 * 1920000 * 2));
  const std::string file = (dir.path / "kuwait.cu8").string();
  test::WriteAll(file, std::string(capture.begin(), capture.end()));

  ::setenv("HXR_RTLSDR_LIB", FakeLib("rtlsdr/librtlsdr.so.0").c_str(), 1);
  fake::Control rtl(FakeLib("rtlsdr/librtlsdr.so.0"), "fake_rtlsdr");
  rtl.Reset();
  rtl.SetText("manufacturer", "RTLSDRBlog");  // an HF-capable dongle
  rtl.SetText("product", "Blog V4");
  rtl.SetText("recording", file.c_str());
  // Played once: the fake falls silent after the recording's last whole buffer instead of looping.
  const long long buffers = static_cast<long long>(capture.size() / RtlSdrSamplePath::kBufferBytes);
  rtl.Set("buffers_then_idle", buffers);

  Settings settings((dir.path / "imgui_settings.json").string());
  FrontEndEnvironment env;
  env.soundCard = drm::test::NoSoundCard();
  env.drmChain = pipeline::PlayingChainOptions(env.soundCard);
  env.sysfsRoot = (dir.path / "nosys").string();
  env.devRoot = (dir.path / "nodev").string();
  AppBackend backend(settings, env);
  backend.Listening().SetAudioOutputMode(0);
  LaunchOptions options;
  backend.SetMode(ReceptionMode::kDrm30);
  options.frequency_khz = 15110;
  FrontendManager frontends(backend, options, env, (dir.path / "frontend.txt").string());
  frontends.ScanFrontends();
  ASSERT_TRUE(frontends.IsFrontendPresent(FrontEndKind::kRtlSdr));
  ASSERT_TRUE(frontends.StartFrontend("rtlsdr"));
  frontends.SetCurrentFrontendId("rtlsdr");
  frontends.ApplyModeAndFrequency();
  ASSERT_EQ(backend.Mode(), ReceptionMode::kDrm30);
  ASSERT_EQ(options.frequency_khz, 15110.0);
  backend.Start();
  backend.WaitIdle();
  ASSERT_TRUE(backend.IsRunning()) << backend.Devices().GetFrontendProblem().reason;
  EXPECT_EQ(rtl.Get("centre"), 15110000 + 480000);

  // The pipeline is judged on the whole recording, however long a loaded machine takes for it:
  // until the fake has played it all and no FAC block has come for 3 s (at most 120 s).
  const auto start = std::chrono::steady_clock::now();
  auto& state = backend.State();
  std::int64_t ok0 = -1, fail0 = 0, lastCount = -1;
  double lockedAt = 0;
  auto lastChange = start;
  while (std::chrono::steady_clock::now() - start < 120s) {
    frontends.PollFrontends(0);
    const auto now = std::chrono::steady_clock::now();
    if (ok0 < 0 && state.facLock.load()) {
      ok0 = state.counts.facGoodCount.load();
      fail0 = state.counts.facFailedCount.load();
      lockedAt = std::chrono::duration<double>(now - start).count();
    }
    const std::int64_t count = state.counts.facGoodCount.load() + state.counts.facFailedCount.load();
    if (count != lastCount) {
      lastCount = count;
      lastChange = now;
    }
    if (rtl.Get("buffers") >= buffers && now - lastChange > 3s) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::int64_t ok = state.counts.facGoodCount.load() - ok0, fail = state.counts.facFailedCount.load() - fail0;
  const auto worker = backend.Worker();
  ASSERT_NE(worker, nullptr);
  const std::uint64_t dropped = worker->DroppedSamples();
  backend.Stop();
  backend.WaitIdle();
  ASSERT_GE(ok0, 0) << "no FAC lock";
  std::printf("[kuwait] FAC lock after %.1f s; after it %lld good, %lld failed FAC blocks; %llu samples dropped\n",
              lockedAt, static_cast<long long>(ok), static_cast<long long>(fail),
              static_cast<unsigned long long>(dropped));
  EXPECT_GE(ok + fail, 40);  // 400 ms frames over most of the recording
  EXPECT_GE(static_cast<double>(ok), 0.95 * static_cast<double>(ok + fail));
}

}  // namespace
}  // namespace mivo
