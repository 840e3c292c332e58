// The page host's costs: the scheme's answer per request (goal: well under 50 us, the bytes
// served in place), and the time from process start to the page's "hello" (goal: 1.5 s; needs a
// display: run under xvfb-run).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "web/EmbeddedAsset.h"
#include "app/WebHost.h"
#include "support/MivoProcess.h"
#include "web/PageAssets.h"

namespace {

void BM_SchemeAnswer(benchmark::State& state) {
  const auto table = mivo::PageAssets();
  std::string uris[2];
  for (auto _ : state) {
    for (const mivo::EmbeddedAsset& row : table) {
      uris[0] = std::string("mivo://app/") + row.path + "?v=1";
      WebKitURISchemeResponse* r = mivo::MakeSchemeResponse(table, uris[0].c_str(), mivo::kPageContentSecurityPolicy);
      benchmark::DoNotOptimize(r);
      g_object_unref(r);
    }
    WebKitURISchemeResponse* r = mivo::MakeSchemeResponse(table, "mivo://app/missing.js", mivo::kPageContentSecurityPolicy);
    g_object_unref(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(table.size() + 1));
}
BENCHMARK(BM_SchemeAnswer);

void BM_StartToHello(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  mivo::test::TempDir home("mivo-bench");
  {
    // Warm the fresh folders' caches (fonts) once, outside the timing.
    mivo::test::MivoProcess warm({}, home.path, true);
    warm.WaitForLog("[JS→C] hello", 60);
    warm.Signal(SIGTERM);
    warm.Wait(20);
  }
  for (auto _ : state) {
    mivo::test::MivoProcess p({}, home.path, true);
    if (!p.WaitForLog("[JS→C] hello", 30)) state.SkipWithError("no hello");
    state.PauseTiming();
    p.Signal(SIGTERM);
    p.Wait(20);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToHello)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
