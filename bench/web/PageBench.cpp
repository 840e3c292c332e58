// The page's own costs in the program's engine (WebKitGTK), timed inside the page with
// performance.now():
// - onState for a full state message: four services with 16 kB logos, 20 texts, the spectrum and
//   a guide of 100 programmes, all on the day shown (the heaviest list the guide draws); goal: a
//   mean of at most 4 ms and a 95th percentile of at most 8 ms over 400 messages. The messages are
//   the native builder's, with reception values that change from one to the next, delivered
//   through the real bridge; two animation frames pass between them, so that style, layout and
//   paint run as at four messages a second. Run with the now-playing view and with the guide open.
// - One frame of the spectrum drawing on its canvas; goal: at most 2 ms.
// The reported time is the page's mean; the counters give the 95th percentile, the maximum and
// the style and layout that follow onState. Needs a display: run under
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bin/bench_page
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "testkit/app/page/PageFakes.h"
#include "app/page/StateMessage.h"
#include "support/webview/WebViewHarness.h"
#include "web/PageAssets.h"

namespace {

using nlohmann::json;

// Injected after the bridge and before the page's scripts: one message listener ahead of the
// page's and one after it bracket onState; requestAnimationFrame is wrapped to time the
// spectrum's frames.
constexpr char kTimingScript[] = R"JS((function () {
  const b = { on: [], layout: [], spectrum: [], t0: 0 };
  window.__bench = b;
  const w = window.chrome && window.chrome.webview;
  if (!w) return;
  const isState = (e) => e.data && e.data.type === 'state';
  w.addEventListener('message', (e) => { if (isState(e)) b.t0 = performance.now(); });
  document.addEventListener('DOMContentLoaded', () => w.addEventListener('message', (e) => {
    if (!isState(e)) return;
    const t1 = performance.now();
    b.on.push(t1 - b.t0);
    void document.body.offsetHeight;
    b.layout.push(performance.now() - t1);
  }));
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf((ts) => {
    const a = performance.now();
    cb(ts);
    if (cb.name === 'drawSpectrum') b.spectrum.push(performance.now() - a);
  });
})();)JS";

void PutChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(n >> s));
  const std::size_t from = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  const auto crc = static_cast<std::uint32_t>(crc32(0L, png.data() + from, static_cast<uInt>(png.size() - from)));
  for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(crc >> s));
}

// A real PNG of RGB noise (it barely compresses: about 3 bytes a pixel), so the page decodes
// images of the size a broadcast sends.
std::vector<std::uint8_t> NoisePng(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 3 * width; ++x) raw.push_back(static_cast<std::uint8_t>(rng()));
  }
  std::vector<std::uint8_t> z(compressBound(static_cast<uLong>(raw.size())));
  uLongf zn = static_cast<uLongf>(z.size());
  compress(z.data(), &zn, raw.data(), static_cast<uLong>(raw.size()));
  z.resize(zn);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  for (const int v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  PutChunk(png, "IHDR", ihdr);
  PutChunk(png, "IDAT", z);
  PutChunk(png, "IEND", {});
  return png;
}

// The native side of the page: the state message builder on a control object with reception
// values filled in as a DRM reception of four services would leave them.
class Reception {
 public:
  Reception() {
    auto& s = h_.backend->State();
    std::vector<mivo::pipeline::ServiceEntry> services;
    drm::StationLogoMap logos;
    for (std::uint32_t i = 0; i < 4; ++i) {
      mivo::pipeline::ServiceEntry e;
      e.valid = true;
      e.info.serviceId = 0xE01001 + i;
      e.info.label = "Service " + std::to_string(i + 1);
      e.info.isAudio = true;
      e.hasText = 1;
      e.hasSlideshow = i == 0 ? 1 : 0;
      e.info.codec = "xHE-AAC";
      e.audioMode = 1;
      e.info.audioBitrateKbps = 24.0;
      e.info.dataApplications = i == 0 ? "MOT Slideshow, SPI" : "";
      e.info.languageText = "eng";
      e.info.programmeType = 1 + static_cast<int>(i);
      services.push_back(e);
      logos[e.info.serviceId] = {NoisePng(74, 74, i), "image/png"};  // 16.5 kB
    }
    s.services.Set(services);
    s.stationLogos.Set(logos);
    h_.backend->SelectService(0);
    // 100 programmes of 14 minutes from midnight (UTC, the bench's time zone): one day's list.
    const std::int64_t midnight = static_cast<std::int64_t>(std::time(nullptr)) / 86400 * 86400;
    std::vector<drm::SpiProgramme> guide(100);
    for (int k = 0; k < 100; ++k) {
      guide[k].start = midnight + k * 840;
      guide[k].durationSeconds = 840;
      guide[k].name = "Programme " + std::to_string(k + 1) + ": news and music";
      guide[k].onAir = false;
    }
    s.programmeGuide.Set({{0xE01001, guide}});
    s.guideRevision = 1;
    std::vector<std::string> texts;
    for (int k = 0; k < 20; ++k) texts.push_back(Text(k));
    s.textHistory.Set(texts);
    s.facLock = true;
    s.channel.robustnessMode = drm::rx::RobustnessMode::B;
    s.drmAudioState = 1;
    h_.shell.SpectrumRequested = true;
    h_.shell.UiTick = 1;
  }

  // The next message: new reception figures and spectrum every time, a new text every 8th, a
  // new slide every 40th. Reception is shown as running (the control object here has no device).
  json Next() {
    auto& s = h_.backend->State();
    ++n_;
    h_.shell.UiTick = n_;
    s.snrDb = 18.0 + 0.1 * (n_ % 37);
    s.merDb = 16.0 + 0.1 * (n_ % 29);
    mivo::pipeline::IqSpectrumSnapshot snap;
    std::normal_distribution<float> d(-80.0f, 10.0f);
    snap.smoothed.resize(4096);
    for (auto& b : snap.smoothed) b = d(rng_);
    snap.bins = 4096;
    snap.valid = true;
    snap.sampleRate = 192000;
    s.iqSpectrum.Set(snap);
    if (n_ % 8 == 0) s.textHistory.Update([&](std::vector<std::string>& t) { t.push_back(Text(20 + n_)); });
    if (n_ % 40 == 1)
      s.slides.Set({{0xE01001, {NoisePng(160, 120, n_), "image/png", "slide" + std::to_string(n_) + ".png"}}});
    json m = mivo::page::BuildStateMessage(h_.ctx);
    m["running"] = true;
    return m;
  }

 private:
  static std::string Text(int k) { return "Now playing: a text message of typical length, number " + std::to_string(k); }

  mivo::page::test::Harness h_;
  std::mt19937 rng_{3};
  int n_ = 0;
};

struct Page {
  mivo::test::TempDir dir{"page-bench"};
  std::unique_ptr<mivo::test::WebViewHarness> h;

  bool Open(benchmark::State& state) {
    ::setenv("TZ", "UTC", 1);  // the web process takes it: the guide's day is the UTC day
    if (!mivo::test::WebViewHarness::InitDisplay()) {
      state.SkipWithError("no display: run under xvfb-run");
      return false;
    }
    h = std::make_unique<mivo::test::WebViewHarness>(mivo::PageAssets(), dir.path.string());
    if (!h->WaitForLoad()) return Fail(state, "the page did not load");
    WebKitUserScript* script = webkit_user_script_new(kTimingScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(h->Host().View()), script);
    webkit_user_script_unref(script);
    h->Host().Load(mivo::kPageEntry);
    if (!h->WaitForLoad() || h->Eval("typeof window.__bench") != "\"object\"") return Fail(state, "no timing hook");
    return true;
  }
  static bool Fail(benchmark::State& state, const char* why) {
    state.SkipWithError(why);
    return false;
  }
  // Waits for two animation frames; the page's last timings of the given list.
  json AfterFrames(int frames, const char* list) {
    const std::string r = h->CallAsync("for (let i = 0; i < " + std::to_string(frames) +
                                       "; ++i) await new Promise((r) => requestAnimationFrame(r));"
                                       " const b = window.__bench; return [b." + std::string(list) + ".length, b." +
                                       list + ".at(-1), b.layout.at(-1)];");
    return json::parse(r, nullptr, false);
  }
};

void Summarise(benchmark::State& state, std::vector<double> ms, const char* prefix) {
  if (ms.empty()) return;
  double sum = 0;
  for (const double v : ms) sum += v;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(std::ceil(q * ms.size())) - 1)]; };
  state.counters[std::string(prefix) + "mean_ms"] = sum / static_cast<double>(ms.size());
  state.counters[std::string(prefix) + "p95_ms"] = at(0.95);
  state.counters[std::string(prefix) + "max_ms"] = ms.back();
}

void BM_OnState(benchmark::State& state) {
  Page page;
  if (!page.Open(state)) return;
  if (state.range(0) != 0) page.h->Eval("location.hash = '#guide'; 1");
  Reception rx;
  std::size_t bytes = 0;
  for (int i = 0; i < 20; ++i) page.h->Host().PostJson(rx.Next());  // warm-up
  json r = page.AfterFrames(2, "on");
  std::size_t seen = r.is_array() ? r[0].get<std::size_t>() : 0;
  std::vector<double> on, layout;
  for (auto _ : state) {
    const json m = rx.Next();
    bytes = m.dump().size();
    page.h->Host().PostJson(m);
    r = page.AfterFrames(2, "on");
    if (!r.is_array() || r[0].get<std::size_t>() != seen + 1) {
      state.SkipWithError("a state message was not handled");
      return;
    }
    seen = r[0].get<std::size_t>();
    on.push_back(r[1].get<double>());
    layout.push_back(r[2].get<double>());
    state.SetIterationTime(on.back() / 1000.0);
  }
  if (state.range(0) != 0 && page.h->Eval("document.querySelectorAll('#guideList .prog').length") != "100")
    state.SkipWithError("the guide does not show the 100 programmes");
  Summarise(state, on, "");
  Summarise(state, layout, "layout_");
  state.counters["message_kB"] = static_cast<double>(bytes) / 1000.0;
}
BENCHMARK(BM_OnState)->ArgName("guide_open")->Arg(0)->Arg(1)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SpectrumFrame(benchmark::State& state) {
  Page page;
  if (!page.Open(state)) return;
  Reception rx;
  page.h->Host().PostJson(rx.Next());
  page.h->Eval("document.getElementById('btnSpectrum').click(); 1");
  json r = page.AfterFrames(10, "spectrum");
  std::size_t seen = r.is_array() ? r[0].get<std::size_t>() : 0;
  std::vector<double> ms;
  int frame = 0;
  for (auto _ : state) {
    if (++frame % 15 == 0) page.h->Host().PostJson(rx.Next());  // four messages a second at 60 frames
    r = page.AfterFrames(1, "spectrum");
    if (!r.is_array() || r[0].get<std::size_t>() <= seen) {
      state.SkipWithError("the spectrum was not drawn");
      return;
    }
    seen = r[0].get<std::size_t>();
    ms.push_back(r[1].get<double>());
    state.SetIterationTime(ms.back() / 1000.0);
  }
  state.counters["canvas_px"] = json::parse(page.h->Eval("(() => { const c = document.getElementById('spectrum'); return c.width * c.height; })()")).get<double>();
  Summarise(state, ms, "");
}
BENCHMARK(BM_SpectrumFrame)->Iterations(600)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
