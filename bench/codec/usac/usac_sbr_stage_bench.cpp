// The eSBR / MPEG Surround 2-1-2 stage per access unit, fed directly (core signals, SBR element
// records from the test-side writer, MPS frame records), on every path: mono eSBR, eSBR whose
// frames ask for the harmonic transposer, PVC, and layouts 1 (mono downmix), 2 (downmix and
// residual) and 3 (residual with SBR on both channels), at 24 and 48 kHz output (2:1 SBR, 2,048
// samples per unit). And the whole decoder (super frame splitter, CRC, LPD core, eSBR) on the
// two real xHE-AAC services, with libfdk-aac timed on the same units when it is installed.
// Targets: at least 500x real time for mono eSBR and layout 1 at 24 kHz and for the real services;
// no heap allocation per access unit. Counters: x_realtime, allocations and decoder-run-time
// blocks made after the first pass, and the bytes of the decoder with its SBR blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/aac/dec_runtime.h"
#include "codec/usac/drm_usac_dec.h"
#include "codec/usac/drm_usac_splitter.h"
#include "codec/usac/fdk_oracle.h"
#include "codec/usac/usac_esbr_stream.h"
#include "codec/usac/usac_sbr_stage_rig.h"

namespace {

using namespace usac_sbr_stage_rig;
using Bytes = std::vector<uint8_t>;

enum Path { kMono, kTransposer, kPvc, kLayout1, kLayout2, kLayout3 };

void BM_UsacSbrStage(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  Options o;
  o.rate = rate;
  o.harmonic = path == kTransposer ? 1 : 0;
  o.pvc = path == kPvc ? 1 : 0;
  o.layout = path >= kLayout1 ? static_cast<int>(path - kLayout1) + 1 : 0;
  o.channels = o.layout > 0 ? 2 : 1;
  o.residual_bands = o.layout >= 2 ? 10 : 0;
  o.pseudo_lr = o.layout >= 2 ? 1 : 0;
  DecoderPtr d = MakeDecoder(o);
  if (d == nullptr) {
    state.SkipWithError("configuration refused");
    return;
  }
  const auto sbr = SbrElement(d.get(), o.layout == 3 ? 2 : 1);
  if (sbr == nullptr) {
    state.SkipWithError("SBR element refused");
    return;
  }
  const Mps212Frame mps = MpsFrame(19, 2, 0);
  const std::vector<int32_t> left = Tones({{440, 6000}, {1700, 3000}, {3100, 1500}}, 0, rate);
  const std::vector<int32_t> right = Tones({{660, 5000}, {2300, 2000}}, 0, rate);
  const std::vector<int32_t> none;
  const std::vector<int32_t>& second = o.layout >= 2 ? right : none;  // a residual core only
  Out out;
  const auto one = [&] { return RunStage(d.get(), sbr.get(), left, second, o.layout > 0 ? &mps : nullptr, out, o.channels == 2); };
  for (int k = 0; k < 4; ++k) one();
  const long allocs0 = mivo::bench::AllocationCount();
  const uint64_t blocks0 = dec_alloc_live_blocks();
  for (auto _ : state) benchmark::DoNotOptimize(one());
  const long allocs = mivo::bench::AllocationCount() - allocs0;
  state.counters["allocs_after_first"] = static_cast<double>(allocs);
  state.counters["dec_blocks_after_first"] = static_cast<double>(dec_alloc_live_blocks() - blocks0);
  size_t bytes = sizeof(UsacDecoder) + usac_sbr_stage_bytes(d.get());
  for (const mivo::aac::SbrDecoder* s : d->sbr)
    if (s != nullptr) bytes += sizeof(mivo::aac::SbrDecoder);
  state.counters["decoder_bytes"] = static_cast<double>(bytes);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kOut) / rate, benchmark::Counter::kIsIterationInvariantRate);
}

void StagePaths(benchmark::internal::Benchmark* b) {
  for (int path = kMono; path <= kLayout3; ++path)
    for (int rate : {24000, 48000}) b->Args({path, rate});
  b->ArgNames({"path", "rate"});
}
BENCHMARK(BM_UsacSbrStage)->Apply(StagePaths)->Unit(benchmark::kMicrosecond);

// Writer streams through the whole frame loop (usac_decode_au): mono eSBR and the mono-downmix
// layout, at 24 and 48 kHz output.
void BM_UsacWriterStream(benchmark::State& state) {
  const bool mps = state.range(0) != 0;
  const int rate = static_cast<int>(state.range(1));
  const int code = rate == 24000 ? 4 : 7;
  const auto kind = mps ? usac_esbr_stream::Kind::kMonoDownmix : usac_esbr_stream::Kind::kPlain;
  const std::vector<uint8_t> config = usac_esbr_stream::Config(code, kind);
  UsacDecoder* d = usac_decoder_create(rate / 2, kCore, 0);
  if (usac_decoder_configure(d, config.data(), static_cast<int32_t>(config.size())) != DecResult::kOk) {
    usac_decoder_free(d);
    state.SkipWithError("configuration refused");
    return;
  }
  const auto s = usac_esbr_stream::Write(code, rate, kind, d->sbr[0]->tables, 16);
  std::vector<int32_t> left(kOut), right(kOut);
  size_t f = 0;
  const auto one = [&] {
    const auto& u = s.units[f++ % s.units.size()];
    const auto n = static_cast<int32_t>(u.size());
    return mps ? usac_decode_au_stereo(d, u.data(), n, left.data(), right.data(), kOut)
               : usac_decode_au(d, u.data(), n, left.data(), kOut);
  };
  for (int k = 0; k < 4; ++k) one();
  const long allocs0 = mivo::bench::AllocationCount();
  const uint64_t blocks0 = dec_alloc_live_blocks();
  for (auto _ : state) benchmark::DoNotOptimize(one());
  const long allocs = mivo::bench::AllocationCount() - allocs0;
  state.counters["allocs_after_first"] = static_cast<double>(allocs);
  state.counters["dec_blocks_after_first"] = static_cast<double>(dec_alloc_live_blocks() - blocks0);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kOut) / rate, benchmark::Counter::kIsIterationInvariantRate);
  usac_decoder_free(d);
}
BENCHMARK(BM_UsacWriterStream)
    ->ArgsProduct({{0, 1}, {24000, 48000}})
    ->ArgNames({"mono_downmix", "rate"})
    ->Unit(benchmark::kMicrosecond);

// A real service: its configuration and its intact super frames (records 10 on).
struct Service {
  Bytes config;
  std::vector<Bytes> superframes;
  std::vector<Bytes> units;  // CRC-good units without their CRC, for the reference decoder
};

Bytes ReadAll(const std::string& relative) {
  std::ifstream f(std::string(MIVO_TESTDATA_DIR) + "/" + relative, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int TakeUnit(void* user, const uint8_t* au, int32_t length) {
  if (drm_usac_check_au_crc(au, length) != 0) static_cast<Service*>(user)->units.emplace_back(au, au + length - 2);
  return 0;
}

const Service* LoadService(const std::string& name) {
  auto* s = new Service;  // kept for the process's life, like the benchmark registry
  const Bytes entity = ReadAll("usac/" + name + ".sdc9");
  const Bytes all = ReadAll("usac/" + name + ".frames");
  if (entity.size() < 3 || all.empty()) return nullptr;
  s->config.assign(entity.begin() + 2, entity.end());
  size_t k = 0;
  for (size_t at = 0; at + 4 <= all.size(); ++k) {
    const size_t n = (size_t{all[at]} << 24) | (size_t{all[at + 1]} << 16) | (size_t{all[at + 2]} << 8) | all[at + 3];
    at += 4;
    if (at + n > all.size()) break;
    if (k >= 10 && n > 0) s->superframes.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
    at += n;
  }
  UsacSuperFrameSplitter splitter;
  drm_usac_splitter_reset(&splitter);
  for (const Bytes& sf : s->superframes)
    drm_usac_split_superframe(&splitter, sf.data(), static_cast<int32_t>(sf.size()), &TakeUnit, s);
  return s;
}

const Service* RealService(int which) {
  static const Service* services[2] = {LoadService("air-news-24x7"), LoadService("air-fm-rainbow")};
  return services[which];
}

int CountFrame(void* user, const int16_t*, uint32_t) {
  ++*static_cast<long*>(user);
  return 0;
}

// The whole decoder on the service's intact super frames, one pass over them per iteration.
void BM_UsacRealService(benchmark::State& state) {
  const Service* s = RealService(static_cast<int>(state.range(0)));
  if (s == nullptr || s->superframes.empty()) {
    state.SkipWithError("no test data (../shared/testdata/usac)");
    return;
  }
  long frames = 0;
  DrmUsacDecoder* d = drm_usac_dec_open(s->config.data(), static_cast<int>(s->config.size()),
                                        static_cast<int>(s->superframes[0].size()), &CountFrame, &frames);
  const auto pass = [&] {
    for (const Bytes& sf : s->superframes) drm_usac_dec_put_input(d, sf.data(), static_cast<int>(sf.size()));
  };
  pass();
  frames = 0;
  const long allocs0 = mivo::bench::AllocationCount();
  const uint64_t blocks0 = dec_alloc_live_blocks();
  for (auto _ : state) pass();
  const long allocs = mivo::bench::AllocationCount() - allocs0;
  state.counters["allocs_after_first"] = static_cast<double>(allocs);
  state.counters["dec_blocks_after_first"] = static_cast<double>(dec_alloc_live_blocks() - blocks0);
  state.counters["decoder_bytes"] = static_cast<double>(drm_usac_dec_footprint(d));
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) * 4096.0 / 38400.0, benchmark::Counter::kIsRate);
  drm_usac_dec_close(d);
}
BENCHMARK(BM_UsacRealService)->Arg(0)->Arg(1)->ArgName("service")->Unit(benchmark::kMillisecond);

// The reference decoder on the same CRC-good units (opened once per pass).
void BM_FdkRealService(benchmark::State& state) {
  fdk_oracle::Fdk fdk;
  if (!fdk.ok()) {
    state.SkipWithError("libfdk-aac.so.2 (Debian libfdk-aac2, non-free) not available");
    return;
  }
  const Service* s = RealService(static_cast<int>(state.range(0)));
  if (s == nullptr || s->units.empty()) {
    state.SkipWithError("no test data (../shared/testdata/usac)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(fdk.Decode(s->config, s->units));
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(s->units.size()) * 4096.0 / 38400.0,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FdkRealService)->Arg(0)->Arg(1)->ArgName("service")->Unit(benchmark::kMillisecond);

}  // namespace
