// The whole USAC decoder (usac_decode_au, from access-unit bytes to Q16 samples) on LPD streams:
// the test-side writer's mono and both-LPD stereo streams (ccfl 1024 at a 12.8 kHz core, every
// lpd_mode and ACELP mode, post-filter on and off; target at least 500x real time on one core),
// and the two real xHE-AAC services of the shared recording (mono LPD core with 4:1 eSBR, no MPS),
// whole and with the eSBR stage switched off, whose ratio gives eSBR's share of the time.
// Counters: real-time factor, heap allocations after the first pass (must be 0), units that did
// not decode, and an FNV-1a hash of one pass's output from a fresh decoder, so that builds and
// optimisations can be checked for bit identity.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/drm_usac_dec.h"
#include "codec/usac/drm_usac_splitter.h"
#include "testkit/codec/usac/lpd_random_frames.h"
#include "codec/usac/usac_config.h"
#include "codec/usac/usac_decoder.h"
#include "testkit/codec/usac/usac_lpd_writer.h"
#include "codec/usac/usac_test_data.h"
#include "support/TestData.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Free {
  void operator()(UsacDecoder* d) const { usac_decoder_free(d); }
};
using Decoder = std::unique_ptr<UsacDecoder, Free>;

// One pass over a list of units; a unit that is empty (or whose CRC failed) is concealed.
struct Stream {
  int32_t core_rate = 0;
  int32_t ccfl = 0;
  int channels = 1;
  Bytes config;  // empty for the writer streams (no UsacConfig: plain core at core_rate)
  bool sbr_off = false;
  std::vector<Bytes> units;
  int32_t frame = 0;         // output samples per unit and channel
  double unit_seconds = 0;   // audio per unit
};

Decoder Open(const Stream& s) {
  Decoder d(usac_decoder_create(s.core_rate, s.ccfl, 0));
  if (!s.config.empty()) usac_decoder_configure(d.get(), s.config.data(), static_cast<int32_t>(s.config.size()));
  if (s.channels == 2) usac_decoder_set_layout(d.get(), 0, 2);
  // The core alone: the eSBR element is left unread and the output stays at the core rate.
  if (s.sbr_off) d->sbr_present = 0;
  return d;
}

// Decodes unit u (concealing an empty one); false when the decoder rejected it.
bool DecodeUnit(UsacDecoder* d, const Stream& s, size_t u, int32_t* left, int32_t* right, int32_t capacity) {
  const Bytes& b = s.units[u % s.units.size()];
  if (b.empty()) {
    if (s.channels == 2) return usac_conceal_frame_stereo(d, left, right, capacity) > 0;
    return usac_conceal_frame(d, left, capacity) > 0;
  }
  const auto n = static_cast<int32_t>(b.size());
  const int rc = s.channels == 2 ? usac_decode_au_stereo(d, b.data(), n, left, right, capacity)
                                 : usac_decode_au(d, b.data(), n, left, capacity);
  if (rc > 0) return true;
  if (s.channels == 2) usac_conceal_frame_stereo(d, left, right, capacity);
  else usac_conceal_frame(d, left, capacity);
  return false;
}

// The writer's LPD stream: every lpd_mode in turn (channel 1 shifted by 7), the ACELP core mode
// changing every second unit, a random post-filter flag and FACs; one independent unit in 26.
Stream WriterStream(int channels) {
  using namespace usac_writer;
  Stream s;
  s.core_rate = 12800;
  s.ccfl = 1024;
  s.channels = channels;
  s.frame = 1024;
  s.unit_seconds = 1024.0 / 12800.0;
  std::mt19937 rng(static_cast<uint32_t>(1024 + channels));
  std::vector<ArithEncoder> enc(static_cast<size_t>(channels));
  for (int au = 0; au < 2 * 26; ++au) {
    std::vector<LpdFrameFields> ch;
    for (int c = 0; c < channels; ++c) {
      const int mode = (au + 7 * c) % 26;
      LpdFrameFields f = RandomFrame(rng, 1024, mode, (au / 2 + c) % 8, 1, au == 0 ? 0 : static_cast<int>(rng() & 1));
      for (auto& t : f.tcx) t.arith_reset_flag = 1;
      ch.push_back(f);
    }
    BitWriter w;
    WriteLpdAccessUnit(w, au == 0, ch, 1024, enc);
    s.units.emplace_back(w.bytes().begin(), w.bytes().begin() + static_cast<long>((w.bits() + 7) / 8));
  }
  return s;
}

// A real service's units (CRC removed; empty where the CRC fails), configured from its SDC entity.
Stream RealService(const std::string& name, bool sbr_off) {
  Stream s;
  const Bytes entity = usac_test_data::ReadEntity("usac/" + name + ".sdc9");
  if (entity.size() < 3) return s;
  s.config.assign(entity.begin() + 2, entity.end());
  UsacConfig c{};
  if (drm_usac_parse_config(s.config.data(), static_cast<int32_t>(s.config.size()), &c) != DecResult::kOk) return s;
  s.core_rate = c.sample_rate / 4;
  s.ccfl = c.core_frame_length;
  s.sbr_off = sbr_off;
  s.unit_seconds = 4096.0 / c.sample_rate;  // 4:1 eSBR: four core frames of audio per unit
  s.frame = sbr_off ? c.core_frame_length : 4096;
  auto splitter = std::make_unique<UsacSuperFrameSplitter>();
  drm_usac_splitter_reset(splitter.get());
  std::vector<Bytes> all;
  const auto take = [](void* user, const uint8_t* au, int32_t n) {
    static_cast<std::vector<Bytes>*>(user)->emplace_back(au, au + n);
    return 0;
  };
  for (const Bytes& sf : usac_test_data::ReadFrames("usac/" + name + ".frames"))
    if (!sf.empty()) drm_usac_split_superframe(splitter.get(), sf.data(), static_cast<int32_t>(sf.size()), take, &all);
  for (const Bytes& au : all) {
    const auto n = static_cast<int32_t>(au.size());
    s.units.push_back(drm_usac_check_au_crc(au.data(), n) != 0 ? Bytes(au.begin(), au.end() - 2) : Bytes{});
  }
  return s;
}

void Run(benchmark::State& state, const Stream& s) {
  if (s.units.empty()) {
    state.SkipWithError("no units (test data missing?)");
    return;
  }
  std::vector<int32_t> left(8192), right(8192);
  // One pass from a fresh decoder: the failures and the hash of the output.
  uint32_t hash = 2166136261u;
  int failed = 0;
  {
    Decoder d = Open(s);
    for (size_t u = 0; u < s.units.size(); ++u) {
      failed += DecodeUnit(d.get(), s, u, left.data(), right.data(), 8192) ? 0 : 1;
      for (int c = 0; c < s.channels; ++c) {
        const int32_t* p = c == 0 ? left.data() : right.data();
        for (int32_t i = 0; i < s.frame; ++i) {
          for (int b = 0; b < 4; ++b) hash = (hash ^ ((static_cast<uint32_t>(p[i]) >> (8 * b)) & 0xFF)) * 16777619u;
        }
      }
    }
  }
  Decoder d = Open(s);
  for (size_t u = 0; u < s.units.size(); ++u) DecodeUnit(d.get(), s, u, left.data(), right.data(), 8192);
  const long allocs0 = mivo::bench::AllocationCount();
  size_t u = 0;
  for (auto _ : state) {
    DecodeUnit(d.get(), s, u++, left.data(), right.data(), 8192);
    benchmark::DoNotOptimize(left.data());
  }
  const long allocs = mivo::bench::AllocationCount() - allocs0;
  state.counters["allocs_after_first"] = static_cast<double>(allocs);
  state.counters["x_realtime"] = benchmark::Counter(s.unit_seconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["failed_units"] = failed;
  state.counters["output_fnv1a"] = static_cast<double>(hash);
}

void BM_UsacLpdWriterMono(benchmark::State& state) {
  static const Stream s = WriterStream(1);
  Run(state, s);
}
void BM_UsacLpdWriterStereo(benchmark::State& state) {
  static const Stream s = WriterStream(2);
  Run(state, s);
}
// The real services, per access unit of 4,096 output samples (106.7 ms); the stored units loop.
void BM_UsacRealNews(benchmark::State& state) {
  static const Stream s = RealService("air-news-24x7", false);
  Run(state, s);
}
void BM_UsacRealNewsCoreOnly(benchmark::State& state) {
  static const Stream s = RealService("air-news-24x7", true);
  Run(state, s);
}
void BM_UsacRealMusic(benchmark::State& state) {
  static const Stream s = RealService("air-fm-rainbow", false);
  Run(state, s);
}
void BM_UsacRealMusicCoreOnly(benchmark::State& state) {
  static const Stream s = RealService("air-fm-rainbow", true);
  Run(state, s);
}

BENCHMARK(BM_UsacLpdWriterMono)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsacLpdWriterStereo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsacRealNews)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsacRealNewsCoreOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsacRealMusic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsacRealMusicCoreOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
