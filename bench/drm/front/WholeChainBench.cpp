// The whole DRM30 receive chain on the Radio Kuwait recording (HE-AAC v2 with parametric
// stereo): front layer and engine, MDI demultiplexing, the audio decoder to PCM (into a null
// output), on their threads as the receiver runs them. The recording is read before the clock
// starts, so file access is not measured. "cpu_s_per_min" is the CPU time of the whole process
// (every thread) per minute of signal; the goal is 0.75 s or less. "audio_frames" says that the
// audio really was decoded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "drm/audio/DrmCodecModules.h"
#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/mdi/MdiProcessor.h"
#include "drm/service/DRMParameters.h"
#include "drm/stream/ThreadSafeStream.h"
#include "pipeline/AudioOutput.h"
#include "tools/iqfile/IqFile.h"

namespace {

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Whether the parameters describe an audio service on stream 0 yet.
bool AudioOnStreamZero(drm::DRMParameters& params) {
  drm::ParamsLock lock(&params);
  for (const drm::ServiceSlot& s : params.services)
    if (s.HasService() && !s.isDataService && s.audio.streamId == 0) return true;
  return false;
}

void BM_WholeChainKuwaitRecording(benchmark::State& state) {
  const auto path = std::filesystem::path(MIVO_TESTDATA_DIR) / "drm/kuwait-15110khz-12k.iq.au";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("recording not present");
    return;
  }
  const auto rec = mivo::iq::ReadIqFile(path.string());
  const int rate = static_cast<int>(rec.sampleRate + 0.5);
  const double minutes = static_cast<double>(rec.samples.size()) / rec.sampleRate / 60.0;
  drm::SetCodecModules(drm::RealCodecModules());
  drm::SetPcmSinkFactory(&drm::AudioOutput::CreateSink);
  double cpu = 0;
  std::uint64_t frames = 0;
  std::vector<double> buf;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    mivo::FakeClock clock;
    drm::DRMParameters params;
    params.SetClock(clock);
    drm::ThreadSafeStream mdi, fac, sdc;
    std::array<std::unique_ptr<drm::ThreadSafeStream>, 4> msc;
    std::array<drm::ThreadSafeStream*, 4> mscPtr{};
    for (std::size_t s = 0; s < 4; ++s) {
      msc[s] = std::make_unique<drm::ThreadSafeStream>(4u << 20);
      mscPtr[s] = msc[s].get();
    }
    drm::Layer1IQToMDI l1(rate, &mdi, &params, clock);
    if (l1.Initialize() != drm::LayerStatus::kOk) {
      state.SkipWithError(l1.LastError().c_str());
      return;
    }
    drm::MdiProcessor processor(&mdi, &fac, &sdc, mscPtr);
    std::thread mdiThread([&processor] { processor.Run(); });
    std::unique_ptr<drm::Layer4AudioDecoder> audio;
    std::vector<std::uint8_t> junk(4096);
    const std::size_t block = static_cast<std::size_t>(rate / 10);
    for (std::size_t pos = 0; pos < rec.samples.size(); pos += block) {
      const std::size_t n = std::min(block, rec.samples.size() - pos);
      buf.resize(2 * n);
      for (std::size_t k = 0; k < n; ++k) {
        buf[2 * k] = rec.samples[pos + k].real() * 32768.0;
        buf[2 * k + 1] = rec.samples[pos + k].imag() * 32768.0;
      }
      if (l1.GetFreeInputSpace() < static_cast<std::int32_t>(n)) l1.ResetInput();
      l1.WriteIq(buf.data(), static_cast<std::int32_t>(2 * n));
      for (int s = 0; s < 50 && l1.HasPendingInput(); ++s) l1.Process();
      clock.Advance(std::chrono::milliseconds(100));
      // The front layer applies FAC and SDC itself; the processor's copies go.
      while (fac.Available() > 0) fac.Read(junk.data(), std::min<std::uint64_t>(junk.size(), fac.Available()));
      while (sdc.Available() > 0) sdc.Read(junk.data(), std::min<std::uint64_t>(junk.size(), sdc.Available()));
      if (!audio && AudioOnStreamZero(params)) {
        audio = std::make_unique<drm::Layer4AudioDecoder>(msc[0].get(), &params, 0);
        audio->ResetAudioOutput(drm::AudioOutput::kNull, "");
        if (audio->Initialize() != drm::LayerStatus::kOk) {
          state.SkipWithError("audio decoder did not start");
          break;
        }
        audio->StartThread();
      }
    }
    mdi.Finish();
    mdiThread.join();
    for (auto& m : msc) m->Finish();
    if (audio) {
      audio->JoinThread();
      audio->StopThread();
      frames = audio->GoodFrames();
    }
    cpu += CpuSeconds() - c0;
  }
  state.counters["cpu_s_per_min"] = cpu / static_cast<double>(state.iterations()) / minutes;
  state.counters["audio_frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_WholeChainKuwaitRecording)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
