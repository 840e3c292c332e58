// USAC SBR: the element reader per access unit (single, pair, PVC), the PVC prediction per frame
// (target 5 us or less), and one 32-slot frame of the SBR core with a PVC envelope next to a
// regular one (the HE-AAC mono frame of 30 slots measures 36-40 us on this machine class). The
// frame benchmarks count heap allocations after the first frame (expected: none).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/aac/sbr_decoder.h"
#include "codec/aac/sbr_pvc.h"
#include "codec/aac/sbr_usac.h"
#include "codec/aac/sbr_usac_writer.h"
#include "codec/aac/sbr_test_header.h"

using namespace mivo::aac;

namespace {

SbrHeader Header() { return SbrTestHeader(1); }

// Band counts of Header() at 48 kHz.
struct Bands {
  int n_high, n_low, n_q;
};
Bands BandCounts() {
  SbrBandTables t{};
  sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t);
  sbr_build_band_tables(&t, 0, 2);
  return {t.n_high, t.n_low, t.n_q};
}

// A channel of two FIXFIX envelopes, the second coded in time against the first.
sbrtest::Channel Channel(std::mt19937& rng, const Bands& b) {
  sbrtest::Channel c;
  c.grid.env_exp = 1;
  c.grid.fixfix_res = 1;
  for (int l = 0; l < 2; ++l) {
    c.env_bands[l] = b.n_high;
    c.df_env[l] = l;
    for (int k = 0; k < b.n_high; ++k) {
      c.env[l][k] = 10 + static_cast<int>(rng() % 8);
      c.env_ref[l][k] = l ? c.env[0][k] : 0;
    }
  }
  c.noise_bands = b.n_q;
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < b.n_q; ++k) c.noise[i][k] = 5 + static_cast<int>(rng() % 4);
  for (int i = 0; i < 8; ++i) c.invf[i] = static_cast<int>(rng() % 4);
  return c;
}

std::vector<std::vector<uint8_t>> Units(int kind) {
  std::mt19937 rng(7);
  const Bands b = BandCounts();
  std::vector<std::vector<uint8_t>> units;
  for (int n = 0; n < 32; ++n) {
    sbrtest::BitWriter w;
    sbrtest::UsacInfo info;
    info.pvc_mode = kind == 2 ? 1 : 0;
    sbrtest::UsacHeader header;
    sbrtest::WriteInfoAndHeader(w, true, true, &info, &header);
    if (kind == 0) {
      sbrtest::WriteSingleUsac(w, Channel(rng, b), 1, b.n_q, b.n_high, true, true);
    } else if (kind == 1) {
      sbrtest::WritePairUsac(w, Channel(rng, b), Channel(rng, b), false, 1, b.n_q, b.n_high, true, true, nullptr);
    } else {
      sbrtest::Channel c = Channel(rng, b);
      c.grid.env_exp = 0;
      sbrtest::Pvc p;
      p.div_mode = 3;
      p.lengths[0] = 3;
      p.lengths[1] = 4;
      p.lengths[2] = 2;
      for (int i = 0; i < 4; ++i) p.ids[i] = static_cast<int>(rng() % 128);
      sbrtest::WriteSinglePvc(w, c, p, b.n_q, b.n_high, true);
    }
    w.Put(0, 8);
    units.push_back(w.bytes());
  }
  return units;
}

void BM_SbrReadUsacElement(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto units = Units(kind);
  const SbrHeader dflt = Header();
  const SbrUsacConfig config{kind == 1 ? 2 : 1, 0, 1, 1, 48000, 0, 16, &dflt};
  auto element = std::make_unique<SbrUsacElement>();
  auto history = std::make_unique<SbrElementHistory>();
  size_t i = 0;
  int failures = 0;
  for (auto _ : state) {
    BitReader br;
    bitreader_init(&br, units[i].data(), units[i].size() * 8);
    failures += sbr_read_usac_element(&br, 1, &config, element.get(), history.get()) != DecResult::kOk;
    benchmark::DoNotOptimize(element->frame[0].env[0][0]);
    if (++i == units.size()) i = 0;
  }
  state.counters["failures"] = failures;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SbrReadUsacElement)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"single0_pair1_pvc2"});

void BM_SbrPvcPredict(benchmark::State& state) {
  std::mt19937 rng(3);
  std::normal_distribution<double> nd(0.0, 100.0);
  auto re = std::make_unique<double[][64]>(kSbrPvcRows);
  auto im = std::make_unique<double[][64]>(kSbrPvcRows);
  for (int r = 0; r < kSbrPvcRows; ++r)
    for (int b = 0; b < 64; ++b) {
      re[r][b] = nd(rng);
      im[r][b] = nd(rng);
    }
  int32_t ids[16];
  for (int32_t& id : ids) id = static_cast<int32_t>(rng() % 128);
  double memory[16][3] = {};
  double next[16][3], rows[16][64];
  SbrPvcInput in{};
  in.qmf_re = re.get();
  in.qmf_im = im.get();
  in.first_row = 26;
  in.ratio = 2;
  in.kx = 20;
  in.mode = static_cast<int32_t>(state.range(0));
  in.ns = in.mode == 1 ? 16 : 12;
  in.pvc_id = ids;
  in.memory = memory;
  for (auto _ : state) {
    sbr_pvc_predict(&in, next, rows);
    benchmark::DoNotOptimize(rows[15][63]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SbrPvcPredict)->Arg(1)->Arg(2)->ArgNames({"mode"});

// The USAC decoder's 2:1 core: 32 QMF slots of 32-band input, low-band copy.
void BM_SbrUsacFrame(benchmark::State& state) {
  const bool pvc = state.range(0) != 0;
  auto d = std::make_unique<SbrDecoder>();
  std::memset(static_cast<void*>(d.get()), 0, sizeof(SbrDecoder));
  const SbrHeader h = Header();
  sbr_init(d.get(), 48000, &h, 32, 2, 0, 32);
  d->lowband_copy_switch = 1;
  d->grid_align[1] = 1;
  SbrFrameData f{};
  f.n_all = f.n_high = d->tables.n_high;
  f.n_low = d->tables.n_low;
  f.n_q = f.invf_count = d->tables.n_q;
  sbr_grid_fixfix(&f, 16, 2, 1, 1);
  for (int l = 0; l < 2; ++l)
    for (int k = 0; k < 64; ++k) f.env[l][k] = 15 + (k % 5);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 64; ++k) f.noise[i][k] = 8;
  for (int i = 0; i < 8; ++i) f.bs_invf_mode[i] = 2;
  f.amp_res = 1;
  f.bs_limiter_gains = 2;
  f.patching_mode = 1;
  f.pvc_sin_position = 31;
  if (pvc) {
    f.pvc_mode = 1;
    f.pvc_ns = 16;
    for (int t = 0; t < 16; ++t) f.pvc_id[t] = 20 + t;
  }
  std::mt19937 rng(1);
  std::normal_distribution<double> nd(0.0, 3000.0);
  std::vector<double> core(32 * 32), out(64 * 32);
  for (double& x : core) x = nd(rng);
  sbr_process_channel(d.get(), core.data(), &f, out.data());  // first frame: per-thread scratch
  const long news0 = mivo::bench::AllocationCount();
  for (auto _ : state) {
    sbr_process_channel(d.get(), core.data(), &f, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - news0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SbrUsacFrame)->Arg(0)->Arg(1)->ArgNames({"pvc"});

}  // namespace
