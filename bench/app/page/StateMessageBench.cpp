// The state message four times a second on the UI thread: building and serialising a full
// message (four services with 16 kB logos, 20 texts, the spectrum) must stay well inside a tick;
// the target is 1.5 ms. The spectrum reduction alone: at most 20 us.
#include <benchmark/benchmark.h>

#include <random>

#include "app/page/PageActions.h"
#include "testkit/app/page/PageFakes.h"
#include "app/page/StateMessage.h"

namespace {

using mivo::page::test::Harness;

std::vector<std::uint8_t> Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::vector<float> Spectrum() {
  std::mt19937 rng(3);
  std::normal_distribution<float> d(-80.0f, 10.0f);
  std::vector<float> bins(4096);
  for (auto& b : bins) b = d(rng);
  return bins;
}

void Fill(Harness& h) {
  auto& s = h.backend->State();
  std::vector<mivo::pipeline::ServiceEntry> services;
  drm::StationLogoMap logos;
  for (std::uint32_t i = 0; i < 4; ++i) {
    mivo::pipeline::ServiceEntry e;
    e.valid = true;
    e.info.serviceId = 0x1000 + i;
    e.info.label = "Service " + std::to_string(i);
    e.info.isAudio = true;
    e.info.codec = "xHE-AAC";
    e.info.audioBitrateKbps = 24.0;
    e.info.dataApplications = "MOT Slideshow, SPI";
    e.info.languageText = "eng";
    services.push_back(e);
    logos[e.info.serviceId] = {Noise(16384, i), "image/png"};
  }
  s.services.Set(services);
  s.stationLogos.Set(logos);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back("Now playing: a text message of typical length, number " + std::to_string(i));
  s.textHistory.Set(texts);
  mivo::pipeline::IqSpectrumSnapshot snap;
  snap.smoothed = Spectrum();
  snap.bins = 4096;
  snap.valid = true;
  snap.sampleRate = 192000;
  s.iqSpectrum.Set(snap);
  s.slides.Set({{0x1000, {Noise(30000, 9), "image/jpeg", "slide.jpg"}}});
  h.shell.SpectrumRequested = true;
  h.shell.UiTick = 1;  // no per-second samples in the steady state measured
}

// A page that takes the text and keeps nothing.
class NullHost final : public mivo::page::PageHost {
 public:
  std::size_t bytes = 0;
  bool HasPage() const override { return true; }
  void PostJson(const std::string& json) override { bytes = json.size(); }
  void SetWindowTitle(const std::string&) override {}
  void OpenUri(const std::string&) override {}
  std::string ExecutablePath() const override { return {}; }
};

// The UI thread's whole share: build, serialise and hand over, as the tick does it.
void BM_BuildAndSerialiseStateMessage(benchmark::State& state) {
  Harness h;
  NullHost host;
  h.ctx.host = &host;
  Fill(h);
  mivo::page::BuildAndPostStateMessage(h.ctx);  // the slide goes out once
  for (auto _ : state) mivo::page::BuildAndPostStateMessage(h.ctx);
  state.counters["message_bytes"] = static_cast<double>(host.bytes);
}
BENCHMARK(BM_BuildAndSerialiseStateMessage)->Unit(benchmark::kMicrosecond);

void BM_ReduceSpectrum4096(benchmark::State& state) {
  const std::vector<float> bins = Spectrum();
  const bool wide = state.range(0) != 0;
  mivo::page::PageSpectrum out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mivo::page::ReducePageSpectrum(bins, 192000, wide, out));
    benchmark::DoNotOptimize(out.values.data());
  }
}
BENCHMARK(BM_ReduceSpectrum4096)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
