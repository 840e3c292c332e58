// The front-end manager on the UI thread, over the fakes of all four front ends.
// BM_ScanFrontends: one scan with every front end present; the SDRplay answers from its cached
// list (goal: under 5 ms). BM_IdleTicks: 10,000 ticks of the window timer while reception is idle
// (1250 rescans); counter "heap_growth_bytes": bytes in use by the heap after the ticks minus
// before (goal: 0, no growth).
#include "common/Sanitizers.h"
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <string>

#if defined(MIVO_ASAN)
// From the sanitizer's allocator interface (its header ships with clang, not with GCC).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "bench/support/AllocationCounter.h"
#include "control/FrontendManager.h"
#include "devices/fakes/FakeSysfs.h"
#include "devices/sdrplay/SdrplayFake.h"
#include "testkit/TempDir.h"

namespace {

// Bytes the heap has handed out and not taken back (the sanitizer's allocator replaces malloc's).
long long HeapInUse() {
#if defined(MIVO_ASAN)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long long>(::mallinfo2().uordblks);
#endif
}

// A backend and a manager with every fake present.
struct Rig {
  mivo::test::TempDir dir{"frontend_bench"};
  mivo::test::FakeSysfs sys;
  std::shared_ptr<mivo::SdrplayApi> api = std::make_shared<mivo::SdrplayApi>(fake::SdrplayOnly(fake::SdrplayPath()));
  mivo::Settings settings{(dir.path / "imgui_settings.json").string()};
  mivo::FrontEndEnvironment env;
  std::unique_ptr<mivo::AppBackend> backend;
  mivo::LaunchOptions options;
  std::unique_ptr<mivo::FrontendManager> manager;
  Rig() {
    ::setenv("HXR_RTLSDR_LIB", (std::string(MIVO_BIN_DIR) + "/../lib/fakes/rtlsdr/librtlsdr.so.0").c_str(), 1);
    sys.AddDevice("1-1", "1209", "0001", "SER1", "Velmora", "ttyACM0");
    env.sysfsRoot = sys.SysRoot();
    env.devRoot = sys.DevRoot();
    env.sdrplay = api;
    api->QueryDevices();
    backend = std::make_unique<mivo::AppBackend>(settings, env);
    manager = std::make_unique<mivo::FrontendManager>(*backend, options, env, (dir.path / "frontend.txt").string());
  }
  ~Rig() {
    manager.reset();
    backend.reset();
    api->Shutdown();
  }
};

void BM_ScanFrontends(benchmark::State& state) {
  Rig rig;
  rig.manager->ScanFrontends();
  for (const auto& f : rig.manager->Table())
    if (!f.present) state.SkipWithError(("not present: " + std::string(mivo::FrontendId(f.kind))).c_str());
  for (auto _ : state) {
    rig.manager->ScanFrontends();
    benchmark::DoNotOptimize(rig.manager->Table().data());
  }
}
BENCHMARK(BM_ScanFrontends)->Unit(benchmark::kMillisecond);

void BM_IdleTicks(benchmark::State& state) {
  Rig rig;
  rig.manager->SwitchFrontend("rtlsdr");
  std::int32_t tick = 0;
  for (int i = 0; i < 64; ++i) rig.manager->PollFrontends(++tick);  // the caches settle
  const long long before = HeapInUse();
  const long a0 = mivo::bench::AllocationCount();
  for (auto _ : state)
    for (int i = 0; i < 10000; ++i) rig.manager->PollFrontends(++tick);
  state.counters["heap_growth_bytes"] = static_cast<double>(HeapInUse() - before);
  state.counters["allocs_per_tick"] =
      static_cast<double>(mivo::bench::AllocationCount() - a0) / (10000.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IdleTicks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
