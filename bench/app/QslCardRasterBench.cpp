// One QSL card rasterised in the page once its fonts are loaded: cloning the card, inlining its
// images, embedding the needed font faces, the SVG image and the 1080 x 1920 PNG (including the
// 300 ms the page waits for the image's layout). Goal: at most 3 s per card. One benchmark per
// style; needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "testkit/TempDir.h"
#include "support/webview/WebViewHarness.h"
#include "web/PageAssets.h"

namespace {

const char* const kStyles[] = {"night", "airmail", "certificate", "spectrum", "minimal", "guofeng",
                               "cosmos", "receipt", "cyber", "pixel", "dopamine"};

const char kCard[] = R"({"type":"qsl_card","ready":true,"mode":"drm30","khz":9630,"label":"Radio Kuwait","codec":"xHE-AAC",
  "abr":24.1,"amode":2,"rob":1,"so":3,"qam":2,"utc_start":1740838320,"utc_end":1740841380,"decode":97.2,"mer":21.4,
  "snr":23.0,"no":7,"profile":{"type":"qsl_profile","fields":{"call":"DL1ABC","name":"Anna","qth":"Berlin",
  "ant":"Dipole 20 m","rx":"R75"},"limits":{"call":16,"name":16,"qth":20,"ant":20,"rx":20},"qr":true,"style":"night",
  "styles":["night","airmail","certificate","spectrum","minimal","guofeng","cosmos","receipt","cyber","pixel","dopamine"],
  "lang":"","card_lang":"zh"},"qr":{"size":53,"version":9,"ecc":"M","rows":[]}})";

void BM_RasteriseCard(benchmark::State& state) {
  if (!mivo::test::WebViewHarness::InitDisplay()) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  const std::string style = kStyles[state.range(0)];
  mivo::test::TempDir dir("qsl-raster-bench");
  mivo::test::WebViewHarness h(mivo::PageAssets(), dir.path.string());
  if (!h.WaitForLoad()) {
    state.SkipWithError("the page did not load");
    return;
  }
  // A 53-module pattern for the QR box, then the card shown with its fonts loaded.
  const std::string shown = h.CallAsync(
      "const c = " + std::string(kCard) + "; for (let y = 0; y < 53; y++) { let r = '';"
      " for (let x = 0; x < 53; x++) r += (x * 7 + y * 3) % 5 < 2 ? '1' : '0'; c.qr.rows.push(r); }"
      " document.getElementById('qsl-ov').classList.remove('hidden'); qslPage.state.curStyle = '" + style + "';"
      " await qslPage.onMessage({data: c}); return document.getElementById('qsl-save').disabled ? 'not shown' : 'ok';");
  if (shown != "\"ok\"") {
    state.SkipWithError(("the card was not shown: " + shown).c_str());
    return;
  }
  for (auto _ : state) {
    const std::string r = h.CallAsync(
        "const u = await qslPage.rasterize(qslPage.state.cardRoot, QSL_STYLES['" + style + "']); return u.length;");
    if (r.empty() || r[0] < '0' || r[0] > '9') state.SkipWithError(("rasterising failed: " + r).c_str());
    state.counters["png_bytes"] = std::stod(r) * 3 / 4;
  }
  state.SetLabel(style);
}
BENCHMARK(BM_RasteriseCard)->DenseRange(0, 10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
