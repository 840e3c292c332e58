// Overhead of the audio path around the codec: splitting an audio superframe and rebuilding the
// codec's input, and how long a control call (output swap, stop) waits for a decoding thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <thread>

#include "drm/audio/AudioFrameSplitter.h"
#include "testkit/drm/audio/AudioSuperframeWriter.h"
#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/rx/Crc.h"
#include "drm/stream/BitFrame.h"
#include "pipeline/AudioOutput.h"
#include "pipeline/AudioOutputFactory.h"

namespace {

using drm::test::Bytes;

Bytes MakeSuperframe(std::size_t frameBytes) {
  std::mt19937 rng(7);
  std::vector<Bytes> frames;
  Bytes crcs;
  for (int i = 0; i < 10; ++i) {
    frames.push_back(drm::test::RandomBytes(rng, frameBytes));
    crcs.push_back(drm::rx::crc8(frames.back().data(), frames.back().size()));
  }
  return drm::test::BuildAacSuperframe(frames, 0, crcs);
}

// Radio Kuwait's geometry: 873 bytes per superframe, 10 frames, equal protection.
void BM_SplitAndFrameSuperframe(benchmark::State& state) {
  const Bytes sf = MakeSuperframe(84);
  const auto g = drm::makeSuperframeGeometry(drm::AudioCoding::Aac, mivo::RobustnessMode::B, 24000, 0,
                                                 static_cast<std::int64_t>(sf.size()), false);
  auto splitter = drm::makeFrameSplitter(g);
  for (auto _ : state) {
    const bool ok = splitter->split(sf, static_cast<std::uint32_t>(sf.size() * 8));
    auto input = drm::buildCodecSuperframe(sf, static_cast<std::uint32_t>(sf.size() * 8), g, splitter.get(), 10);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(input.data());
  }
  state.counters["us_per_superframe"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SplitAndFrameSuperframe);

// A decoder module that takes 4 ms per superframe, about what HE-AAC v2 costs here.
DecPcmCallback g_cb = nullptr;
void* g_user = nullptr;
DrmAacDecoder* SlowOpen(const std::uint8_t*, int, int, drm::rx::RobustnessMode, DecPcmCallback cb, void* user) {
  g_cb = cb;
  g_user = user;
  static int handle;
  return reinterpret_cast<DrmAacDecoder*>(&handle);
}
DecResult SlowPut(DrmAacDecoder*, const std::uint8_t*, int) {
  std::this_thread::sleep_for(std::chrono::milliseconds(4));
  static std::vector<std::int16_t> pcm(10 * 1920 * 2, 0);
  g_cb(g_user, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2));
  return DecResult::kOk;
}
void SlowClose(DrmAacDecoder*) {}

// Wall time of SwapAudioOutput while the decoding thread is busy with a steady stream.
void BM_OutputSwapLatency(benchmark::State& state) {
  drm::CodecModuleApi api;
  api.aacOpen = &SlowOpen;
  api.aacPut = &SlowPut;
  api.aacClose = &SlowClose;
  drm::DRMParameters params;
  const Bytes sf = MakeSuperframe(84);
  {
    drm::ParamsLock lock(params);
    params.SetRobustnessMode(drm::rx::RobustnessMode::B);
    auto& s = params.services[0];
    s.serviceId = 1;
    s.audio.streamId = 0;
    s.audio.audioCoding = 0;
    s.audio.sampleRateCode = 4;
    s.audio.sbr = 1;
    params.multiplex.lengthB[0] = static_cast<std::int32_t>(sf.size());
  }
  drm::ThreadSafeStream msc(64u << 20);
  // Discarding outputs only: no sound card.
  drm::Layer4AudioDecoder dec(&msc, &params, 0, drm::AudioBackends{api, mivo::pipeline::AudioOutputSinks(nullptr), nullptr, true, {}});
  dec.ResetAudioOutput(drm::PcmSink::kNull, "");
  if (dec.Initialize() != drm::LayerStatus::kOk) {
    state.SkipWithError("decoder did not configure");
    return;
  }
  for (int i = 0; i < 20000; ++i) drm::WriteBitFrame(msc, static_cast<std::uint32_t>(sf.size() * 8), sf);
  dec.StartThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto _ : state) dec.SwapAudioOutput(drm::PcmSink::kNull, "");
  msc.Abort();
  const auto t0 = std::chrono::steady_clock::now();
  dec.StopThread();
  state.counters["stop_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
BENCHMARK(BM_OutputSwapLatency)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
