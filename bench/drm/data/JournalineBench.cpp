// Journaline: the page of a compressed 4 KiB object (inflate and parse), data-group intake
// throughput, and the store's memory under a flood of new object ids.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "drm/data/JournalineStore.h"
#include "drm/rx/Crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// News-like text: words from a small vocabulary with line breaks and bold marks.
std::string NewsText(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"the", "minister", "said", "on", "Monday", "that", "rain", "will", "reach",
                                       "coastal", "districts", "by", "evening", "&", "markets", "closed", "higher"};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    s += kWords[(seed >> 16) % 17];
    s += (seed >> 8) % 23 == 0 ? '\x10' : ' ';
  }
  s.resize(n);
  return s;
}

Bytes RawDeflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(in.size() + 1024);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A plain-text object: title, then one text whose body fills `bodyBytes`.
Bytes Object(std::uint16_t id, int revision, std::size_t bodyBytes, bool compressed) {
  const std::string text = "\x01" "Headlines\x03" + NewsText(bodyBytes - 11, id);
  const Bytes body(text.begin(), text.end());
  const Bytes payload = compressed ? RawDeflate(body) : body;
  const std::size_t head = compressed ? 4 : 3;
  Bytes o(head + payload.size());
  o[0] = static_cast<std::uint8_t>(id >> 8);
  o[1] = static_cast<std::uint8_t>(id);
  o[2] = static_cast<std::uint8_t>((2 << 5) | (compressed ? 8 : 0) | (revision & 7));
  if (compressed) o[3] = 0x08;
  std::copy(payload.begin(), payload.end(), o.begin() + static_cast<std::ptrdiff_t>(head));
  return o;
}

// One data group: 0x40, the continuity byte, the object, the CRC.
Bytes Group(const Bytes& object) {
  Bytes g(object.size() + 4);
  g[0] = 0x40;
  std::copy(object.begin(), object.end(), g.begin() + 2);
  const std::uint16_t crc = drm::rx::crc16(g.data(), g.size() - 2);
  g[g.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
  g[g.size() - 1] = static_cast<std::uint8_t>(crc);
  return g;
}

// An object whose body inflates to 4089 bytes (the largest allowed): the goal is under 20 us.
void BM_JournalineGetPageCompressed4KiB(benchmark::State& state) {
  drm::JournalineStore store;
  const Bytes g = Group(Object(1, 0, 4089, true));
  store.AddDataGroup(g.data(), g.size(), 0);
  std::size_t chars = 0;
  for (auto _ : state) {
    const drm::JournalinePage p = store.GetPage(1);
    chars = p.items.empty() ? 0 : p.items[0].text.size();
    benchmark::DoNotOptimize(chars);
  }
  state.counters["compressed_bytes"] = static_cast<double>(g.size());
  state.counters["text_chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_JournalineGetPageCompressed4KiB);

// The inflation alone, for the share of the page time above.
void BM_JournalineInflate4KiB(benchmark::State& state) {
  const Bytes o = Object(1, 0, 4089, true);
  Bytes out;
  for (auto _ : state) benchmark::DoNotOptimize(drm::InflateNmlBody(o.data() + 4, o.size() - 4, drm::kMaxNmlObject, out));
  state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_JournalineInflate4KiB);

// 300 ids of 4 KiB groups in turn, every pass a new revision: CRC, checks, replacement and
// eviction. The goal is 100 MB/s or more.
void BM_JournalineAddDataGroup(benchmark::State& state) {
  std::vector<Bytes> groups;
  for (int rev = 0; rev < 2; ++rev)
    for (std::uint16_t id = 0; id < 300; ++id) groups.push_back(Group(Object(id, rev, 4089, false)));
  drm::JournalineStore store;
  std::size_t i = 0, bytes = 0;
  std::int64_t t = 0;
  for (auto _ : state) {
    const Bytes& g = groups[i];
    benchmark::DoNotOptimize(store.AddDataGroup(g.data(), g.size(), ++t));
    bytes += g.size();
    i = (i + 1) % groups.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JournalineAddDataGroup);

// 5000 new ids of 4 KiB: the store keeps 252 objects, so its bytes stay at 252 x 4 KiB.
void BM_JournalineStoreMemory(benchmark::State& state) {
  std::vector<Bytes> groups;
  for (std::uint16_t id = 0; id < 64; ++id) groups.push_back(Group(Object(id, 0, 4089, false)));
  std::size_t maxBytes = 0, maxObjects = 0;
  for (auto _ : state) {
    drm::JournalineStore store;
    for (std::uint16_t id = 0; id < 5000; ++id) {
      Bytes& g = groups[id % groups.size()];
      g[2] = static_cast<std::uint8_t>(id >> 8);
      g[3] = static_cast<std::uint8_t>(id);
      const std::uint16_t crc = drm::rx::crc16(g.data(), g.size() - 2);
      g[g.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
      g[g.size() - 1] = static_cast<std::uint8_t>(crc);
      store.AddDataGroup(g.data(), g.size(), id);
      maxBytes = std::max(maxBytes, store.BytesStored());
      maxObjects = std::max(maxObjects, store.size());
    }
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["max_objects"] = static_cast<double>(maxObjects);
  state.counters["max_stored_KiB"] = static_cast<double>(maxBytes) / 1024.0;
  state.counters["limit_KiB"] = 252.0 * 4;
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_JournalineStoreMemory)->Iterations(3);

}  // namespace
