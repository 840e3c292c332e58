// One SBR frame of a DRM stream (30 QMF slots, 960 core samples in, 1920 out): mono, and the
// parametric-stereo entry (two outputs); the record's size and the cost of its initialisation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/aac/sbr_decoder.h"
#include "codec/aac/sbr_test_header.h"

using namespace mivo::aac;

namespace {

SbrHeader Header() { return SbrTestHeader(); }

SbrFrameData Frame(const SbrDecoder& d) {
  SbrFrameData f{};
  f.n_all = f.n_high = d.tables.n_high;
  f.n_low = d.tables.n_low;
  f.n_q = f.invf_count = d.tables.n_q;
  sbr_grid_fixfix(&f, 15, 2, 1, 0);
  for (int l = 0; l < 2; ++l) {
    for (int k = 0; k < 64; ++k) f.env[l][k] = 30 + (k % 5);
  }
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 64; ++k) f.noise[i][k] = 8;
  }
  for (int i = 0; i < 8; ++i) f.bs_invf_mode[i] = 2;
  f.bs_limiter_gains = 2;
  return f;
}

std::unique_ptr<SbrDecoder> NewDecoder() {
  auto d = std::make_unique<SbrDecoder>();
  std::memset(static_cast<void*>(d.get()), 0, sizeof(SbrDecoder));
  const SbrHeader h = Header();
  sbr_init_drm(d.get(), 48000, &h);
  d->any_band_switch = 1;
  d->grid_align[0] = 1;
  return d;
}

std::vector<double> Core() {
  std::mt19937 rng(1);
  std::normal_distribution<double> nd(0.0, 3000.0);
  std::vector<double> v(960);
  for (double& x : v) x = nd(rng);
  return v;
}

void BM_SbrFrameMono(benchmark::State& state) {
  auto d = NewDecoder();
  const SbrFrameData f = Frame(*d);
  const std::vector<double> core = Core();
  std::vector<double> out(1920);
  for (auto _ : state) {
    sbr_process_channel(d.get(), core.data(), &f, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SbrFrameMono);

// The parametric-stereo entry: hybrid analysis, decorrelation, mixing and two synthesis banks.
void BM_SbrFramePsEntry(benchmark::State& state) {
  auto d = NewDecoder();
  const SbrFrameData f = Frame(*d);
  const std::vector<double> core = Core();
  std::vector<double> o0(1920), o1(1920);
  double iid[20] = {}, icc[20];
  for (double& v : icc) v = 1.0;
  for (auto _ : state) {
    sbr_process_ps(d.get(), core.data(), &f, iid, icc, 20, o0.data(), o1.data());
    benchmark::DoNotOptimize(o1.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SbrFramePsEntry);

void BM_SbrInit(benchmark::State& state) {
  auto d = NewDecoder();
  const SbrHeader h = Header();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sbr_init_drm(d.get(), 48000, &h));
  }
  state.counters["record_bytes"] = static_cast<double>(sizeof(SbrDecoder));
}
BENCHMARK(BM_SbrInit);

}  // namespace
