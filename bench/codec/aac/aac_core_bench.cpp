// AAC core per channel and frame: element parse, Huffman codeword reordering, reconstruction and
// filter bank. Real frames from the shared DRM test superframes (24 kHz mono, long windows) and a
// written eight-short channel pair. Counters report heap use after the first frame, which must be 0.
#include "bench/support/AllocationCounter.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <vector>

#include "codec/aac/aac_hcr.h"
#include "codec/aac/aac_reconstruct.h"
#include "codec/aac/aac_syntax.h"
#include "codec/aac/aac_tables.h"
#include "codec/aac/bitreader.h"
#include "testkit/codec/aac/er_aac_writer.h"


namespace {

// Frames of the DRM audio superframes (44-byte recording header, 14-byte border header, 10 CRC
// bytes, 10 frames), in file order.
std::vector<std::vector<uint8_t>> LoadFrames() {
  std::vector<std::vector<uint8_t>> frames;
  const std::filesystem::path dir = std::filesystem::path(MIVO_TESTDATA_DIR) / "aac";
  if (!std::filesystem::exists(dir)) return frames;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".aac") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    std::ifstream f(p, std::ios::binary);
    std::vector<uint8_t> a((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (a.size() < 44 + 24) continue;
    const uint8_t* s = a.data() + 44;
    const int payload = static_cast<int>(a.size()) - 44 - 24;
    int prev = 0;
    for (int i = 0; i < 10; ++i) {
      int border = payload;
      if (i < 9) {
        const int bit = 12 * i;
        border = ((s[bit / 8] << 8) | s[bit / 8 + 1]) >> (4 - bit % 8) & 0xFFF;
      }
      if (border <= prev || border > payload) break;
      frames.emplace_back(s + 24 + prev, s + 24 + border);
      prev = border;
    }
  }
  return frames;
}

void BM_AacCoreRealMonoFrame(benchmark::State& state) {
  const auto frames = LoadFrames();
  if (frames.empty()) {
    state.SkipWithError("no test superframes");
    return;
  }
  AacChannelState ch;
  std::memset(&ch, 0, sizeof(ch));
  int32_t noise = 0;
  int32_t q[960];
  double out[960];
  auto run = [&](const std::vector<uint8_t>& f) {
    BitReader r;
    bitreader_init(&r, f.data(), f.size() * 8);
    AacIcsStream s;
    if (aac_parse_sce(&r, 24000, &s) != DecResult::kOk) return;
    bitreader_init(&r, f.data(), f.size() * 8);
    if (aac_hcr_decode_channel(&r, 24000, &s, q) != DecResult::kOk) return;
    aac_reconstruct_sce(&s, q, 24000, &ch, out, &noise);
    benchmark::DoNotOptimize(out[100]);
  };
  run(frames[0]);  // first frame: per-thread scratch, windows and tables
  const long news0 = mivo::bench::AllocationCount();
  const long heap0 = mivo::bench::HeapBytes();
  size_t i = 0;
  for (auto _ : state) {
    run(frames[i]);
    if (++i == frames.size()) i = 0;
  }
  const double allocs = static_cast<double>(mivo::bench::AllocationCount() - news0);
  const double growth = static_cast<double>(mivo::bench::HeapBytes() - heap0);
  state.counters["allocs_after_first"] = allocs;
  state.counters["heap_growth_bytes"] = growth;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // channel frames
}
BENCHMARK(BM_AacCoreRealMonoFrame);

void BM_AacCoreEightShortPairFrame(benchmark::State& state) {
  std::mt19937 rng(1);
  const erw::Bands b = erw::bands_for_rate(24000);
  erw::Ics ics{2, 1, 14, 0b0110101};
  const auto groups = erw::group_lengths(ics);
  erw::Channel ch[2];
  for (auto& c : ch) {
    int win = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      for (int k = 0; k < ics.max_sfb; ++k) {
        const int cb = 1 + static_cast<int>(rng() % 11);
        c.cb.push_back(cb);
        c.value.push_back(100);
        const int m = cb >= 11 ? 40 : (cb >= 9 ? 12 : (cb >= 7 ? 7 : (cb >= 5 ? 4 : (cb >= 3 ? 2 : 1))));
        for (int j = 0; j < groups[g]; ++j)
          for (int l = b.short_off[k]; l < b.short_off[k + 1]; ++l)
            c.q[static_cast<size_t>(120 * (win + j) + l)] = static_cast<int>(rng() % (2 * m + 1)) - m;
      }
      win += groups[g];
    }
  }
  std::vector<int> used(groups.size() * 14, 1);
  const erw::Element e = erw::Writer(24000).cpe(ics, 1, used, ch[0], ch[1]);
  AacChannelState st[2];
  std::memset(st, 0, sizeof(st));
  int32_t noise = 0;
  int32_t q[2][960];
  double out[2][960];
  auto run = [&]() {
    BitReader r;
    bitreader_init(&r, e.bytes.data(), e.bytes.size() * 8);
    AacIcsStream s[2];
    int32_t mask;
    uint8_t ms[kAacMaxBands];
    if (aac_parse_cpe(&r, 24000, s, &mask, ms) != DecResult::kOk) return;
    for (int c = 0; c < 2; ++c) {
      bitreader_init(&r, e.bytes.data(), e.bytes.size() * 8);
      if (aac_hcr_decode_channel(&r, 24000, &s[c], q[c]) != DecResult::kOk) return;
    }
    aac_reconstruct_cpe(&s[0], q[0], &s[1], q[1], 24000, &st[0], &st[1], mask, ms, out[0], out[1], &noise);
    benchmark::DoNotOptimize(out[1][100]);
  };
  run();
  const long news0 = mivo::bench::AllocationCount();
  const long heap0 = mivo::bench::HeapBytes();
  for (auto _ : state) run();
  const double allocs = static_cast<double>(mivo::bench::AllocationCount() - news0);
  const double growth = static_cast<double>(mivo::bench::HeapBytes() - heap0);
  state.counters["allocs_after_first"] = allocs;
  state.counters["heap_growth_bytes"] = growth;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);  // channel frames
}
BENCHMARK(BM_AacCoreEightShortPairFrame);

}  // namespace
