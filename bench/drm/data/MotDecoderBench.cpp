// MOT decoder: assembly throughput, memory under a flood of transport ids, and the cost of
// exporting an object whose file is already there.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "drm/data/MotDecoder.h"
#include "drm/data/MotExport.h"
#include "drm/rx/Crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One MSC data group (EN 300 401, 5.3.3): segment field, transport id, segmentation header, CRC.
Bytes Group(int type, std::uint16_t tid, int seg, bool last, const std::uint8_t* p, std::size_t n) {
  Bytes g(9 + n + 2);
  g[0] = static_cast<std::uint8_t>(0x70 | type);
  g[2] = static_cast<std::uint8_t>((last ? 0x80 : 0) | (seg >> 8));
  g[3] = static_cast<std::uint8_t>(seg);
  g[4] = 0x12;  // transport id, LengthIndicator 2
  g[5] = static_cast<std::uint8_t>(tid >> 8);
  g[6] = static_cast<std::uint8_t>(tid);
  g[7] = static_cast<std::uint8_t>(n >> 8);
  g[8] = static_cast<std::uint8_t>(n);
  std::copy(p, p + n, g.begin() + 9);
  const std::uint16_t crc = drm::rx::crc16(g.data(), 9 + n);
  g[9 + n] = static_cast<std::uint8_t>(crc >> 8);
  g[10 + n] = static_cast<std::uint8_t>(crc);
  return g;
}

// Header core only: BodySize, HeaderSize 7, ContentType 2, ContentSubType 1.
Bytes Header(std::size_t bodySize) {
  return {static_cast<std::uint8_t>(bodySize >> 20), static_cast<std::uint8_t>(bodySize >> 12),
          static_cast<std::uint8_t>(bodySize >> 4), static_cast<std::uint8_t>((bodySize << 4) & 0xF0),
          0x03, 0x84, 0x01};
}

std::vector<Bytes> ObjectGroups(std::uint16_t tid, std::size_t bodySize, std::size_t seg, bool withLast) {
  Bytes body(bodySize);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  const Bytes h = Header(bodySize);
  std::vector<Bytes> out = {Group(3, tid, 0, true, h.data(), h.size())};
  const std::size_t count = (bodySize + seg - 1) / seg;
  for (std::size_t n = 0; n < count; ++n) {
    const bool last = n + 1 == count;
    if (last && !withLast) break;
    out.push_back(Group(4, tid, static_cast<int>(n), last, body.data() + n * seg, std::min(seg, bodySize - n * seg)));
  }
  return out;
}

// A 1 MiB body in 4 KiB segments, export off: the whole data-group path (CRC, parse, store).
void BM_MotAssemble1MiB(benchmark::State& state) {
  const auto groups = ObjectGroups(1, 1 << 20, 4096, true);
  std::size_t bytes = 0;
  for (const auto& g : groups) bytes += g.size();
  for (auto _ : state) {
    drm::MotDecoder d("");
    for (const auto& g : groups) d.AddDataGroup(g.data(), g.size());
    if (d.QueueSize() != 1) state.SkipWithError("object did not complete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MotAssemble1MiB)->Unit(benchmark::kMillisecond);

// New transport ids, each with an unfinished 4 MiB body: the byte budget and the 32 tracked
// ids bound the store. Reports the decoder's byte count and the process's peak RSS.
void BM_MotTransportIdFlood(benchmark::State& state) {
  std::vector<Bytes> partial = ObjectGroups(0, 4 << 20, 8000, false);
  std::uint64_t maxUsed = 0;
  for (auto _ : state) {
    drm::MotDecoder d("");
    for (std::uint16_t tid = 1; tid <= 64; ++tid) {
      for (auto& g : partial) {
        g[5] = static_cast<std::uint8_t>(tid >> 8);
        g[6] = static_cast<std::uint8_t>(tid);
        const std::uint16_t crc = drm::rx::crc16(g.data(), g.size() - 2);
        g[g.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
        g[g.size() - 1] = static_cast<std::uint8_t>(crc);
        d.AddDataGroup(g.data(), g.size());
      }
      maxUsed = std::max(maxUsed, d.BytesUsed());
    }
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["budget_MiB"] = static_cast<double>(drm::MotDecoder::kByteBudget) / (1 << 20);
  state.counters["max_used_MiB"] = static_cast<double>(maxUsed) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_MotTransportIdFlood)->Unit(benchmark::kMillisecond)->Iterations(2);

// Exporting a 16 MiB object whose file already holds the same bytes: one read, no write.
void BM_MotReexportUnchanged16MiB(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string t = (fs::temp_directory_path() / "mot-bench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  Bytes body(16 << 20);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  drm::ExportMotObject(t, "big.bin", body);
  for (auto _ : state)
    if (drm::ExportMotObject(t, "big.bin", body) != drm::MotExportResult::kUnchanged)
      state.SkipWithError("file was rewritten");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  std::error_code ec;
  fs::remove_all(t, ec);
}
BENCHMARK(BM_MotReexportUnchanged16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
