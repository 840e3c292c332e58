// Emergency broadcasts: segment-stream intake in 8 KiB data fields, parsing a 4 MiB content
// table, converting a 4 KB GB18030 text (with glibc iconv's open-convert-close for comparison),
// and the manager's memory with 64 alerts of the largest size the transport can carry.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drm/data/EmergencyBroadcastManager.h"
#include "drm/data/EmergencySegmentAssembler.h"
#include "drm/data/EmergencyTables.h"
#include "testkit/drmtx/EmergencyWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace drm::testtx;

const std::string kId = "11010100000000000000000000000000001";

// Alert-like text: hanzi with some ASCII, `n` UTF-8 bytes or a little less.
std::string AlertText(std::size_t n) {
  static const char* const kParts[] = {"暴雨", "红色", "预警", "：", "请", "注意", "防范", " 2026 ", "地质灾害", "，", "Level II "};
  std::string s;
  unsigned seed = 1;
  while (true) {
    seed = seed * 1103515245u + 12345u;
    const std::string p = kParts[(seed >> 16) % 11];
    if (s.size() + p.size() > n) break;
    s += p;
  }
  return s;
}

// The largest content table the transport carries (1023 segments of 4095 bytes), or about
// `bytes`: 15 items with the longest texts (GB18030 hanzi grow by half as UTF-8), the rest in blocks.
Bytes LargeContent(std::size_t bytes, const std::string& id = kId) {
  EmgContentRecord r;
  r.ebmId = id;
  const Bytes text = EmgEncodeText(0, AlertText(98000));  // about 65 000 GB18030 bytes
  const std::size_t itemText = std::min<std::size_t>(text.size(), 65535);
  const std::size_t perItem = (bytes - 18) / 15;
  for (int i = 0; i < 15; ++i) {
    EmgContentItemRecord it;
    it.text.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(itemText));
    it.auxText = std::string(255, 'a');
    std::size_t left = perItem - 3 - 3 - 1 - 2 - itemText - 1 - 255 - 1;
    for (int b = 0; b < 15 && left > 3; ++b) {
      const std::size_t n = std::min<std::size_t>(65535, left - 3);
      it.blocks.emplace_back(b, Bytes(n, static_cast<std::uint8_t>(b)));
      left -= 3 + n;
    }
    r.items.push_back(std::move(it));
  }
  return EmgContentTableBytes(r);
}

// 8 KiB data fields carrying content tables of about 1.2 MB in 4095-byte segments; each repetition has
// the next update sequence, so every table is reassembled, parsed and handed on.
void BM_EmergencyFeed8KiBFields(benchmark::State& state) {
  Bytes stream;
  for (int rep = 0; rep < 16; ++rep) {
    EmgSegmentOptions o;
    o.updateSeq = rep;
    for (const auto& s : EmgSegments(1, 1, LargeContent(1200000), o)) stream.insert(stream.end(), s.begin(), s.end());
  }
  const auto fields = EmgDataFields(stream, 8192, 0);
  std::size_t tables = 0;
  drm::EmergencySegmentAssembler a;
  a.onContent = [&](drm::emergency::EmergencyContent) { ++tables; };
  for (auto _ : state)
    for (const Bytes& f : fields) a.Feed(f);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["tables"] = static_cast<double>(tables);
}
BENCHMARK(BM_EmergencyFeed8KiBFields)->Unit(benchmark::kMillisecond);

void BM_EmergencyParseContent4MiB(benchmark::State& state) {
  const Bytes table = LargeContent(4u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(drm::emergency::ParseEmergencyContent(table));
  state.counters["table_bytes"] = static_cast<double>(table.size());
}
BENCHMARK(BM_EmergencyParseContent4MiB)->Unit(benchmark::kMillisecond);

Bytes Gb18030Text4KB() {
  Bytes t = EmgEncodeText(0, AlertText(6200));
  t.resize(4000);
  return t;
}

void BM_EmergencyGb18030Text4KB(benchmark::State& state) {
  const Bytes t = Gb18030Text4KB();
  for (auto _ : state) benchmark::DoNotOptimize(drm::emergency::DecodeEmergencyText(0, t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_EmergencyGb18030Text4KB)->Unit(benchmark::kMicrosecond);

void BM_IconvGb18030Text4KB(benchmark::State& state) {
  Bytes t = Gb18030Text4KB();
  std::string out(t.size() * 2, '\0');
  for (auto _ : state) {
    iconv_t cd = ::iconv_open("UTF-8", "GB18030");
    char* in = reinterpret_cast<char*>(t.data());
    std::size_t il = t.size(), ol = out.size();
    char* op = out.data();
    ::iconv(cd, &in, &il, &op, &ol);
    ::iconv_close(cd);
    benchmark::DoNotOptimize(op);
  }
}
BENCHMARK(BM_IconvGb18030Text4KB)->Unit(benchmark::kMicrosecond);

// 64 alerts of the largest content the transport carries, through the manager's handler; the
// kept bytes (texts decoded, blocks raw) and the process's peak resident size.
void BM_EmergencyManagerMemory64LargestAlerts(benchmark::State& state) {
  const std::size_t largest = 1023 * 4095;
  const drm::emergency::EmergencyContent content = drm::emergency::ParseEmergencyContent(LargeContent(largest));
  std::size_t kept = 0;
  for (const auto& it : content.items) {
    kept += it.message.language.size() + it.message.text.size() + it.message.auxText.size();
    for (const auto& b : it.blocks) kept += b.data.size();
  }
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    drm::EmergencyBroadcastManager m;
    for (int n = 0; n < 64; ++n) {
      drm::emergency::EmergencyContent c = content;
      c.ebmId = std::to_string(1000 + n) + kId.substr(4);
      m.HandleContentTable(std::move(c));
    }
    benchmark::DoNotOptimize(m.GetStateRevision());
  }
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["alert_MiB"] = static_cast<double>(kept) / (1 << 20);
  state.counters["alerts_MiB"] = 64.0 * static_cast<double>(kept) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(before.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_EmergencyManagerMemory64LargestAlerts)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the supervisor's publish each second takes from a manager holding 16 alerts of the largest
// content: all of each alert (arg 0, blocks included) or the texts the snapshot shows (arg 1).
void BM_EmergencyPublish16LargestAlerts(benchmark::State& state) {
  const drm::emergency::EmergencyContent content = drm::emergency::ParseEmergencyContent(LargeContent(1023 * 4095));
  drm::EmergencyBroadcastManager m;
  for (int n = 0; n < 16; ++n) {
    drm::emergency::EmergencyContent c = content;
    c.ebmId = std::to_string(1000 + n) + kId.substr(4);
    m.HandleContentTable(std::move(c));
  }
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(m.GetAlerts());
    } else {
      std::vector<drm::EmergencyAlertTexts> texts;
      m.AppendAlertTexts(texts);
      benchmark::DoNotOptimize(texts);
    }
  }
}
BENCHMARK(BM_EmergencyPublish16LargestAlerts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
