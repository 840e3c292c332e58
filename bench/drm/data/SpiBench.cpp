// SPI documents: a programme-information document of 1 MiB (about 10,000 programmes over eight
// schedules; goal under 20 ms), a service-information document of 1,000 services (goal under
// 2 ms), a service document past the entry cap, and the memory a hostile programme document can
// make the decoder hold (bounded by the caps: 64 schedules x 2048 programmes x 2 texts x 1 KiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drm/data/SpiProgrammeInfo.h"
#include "drm/data/SpiServiceDirectory.h"
#include "testkit/drmtx/SpiWriter.h"

namespace {

using drm::testtx::SpiBytes;

constexpr std::int64_t kStart = 1797206400;  // 2026-12-14T00:00:00Z

// The decoder logs one line per changed schedule on stderr; benchmarks send it elsewhere.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

SpiBytes ProgrammeDocument(int schedules, int perSchedule) {
  drm::testtx::SpiWriterProgrammeInfo info;
  info.tokens = {{1, "Radio"}, {2, "News"}};
  for (int s = 0; s < schedules; ++s) {
    drm::testtx::SpiWriterSchedule sc;
    sc.version = 1;
    sc.scopeStart = drm::testtx::SpiWriterTime{kStart + s * 86400, false, 2};
    sc.serviceScope = 0xE0A000u + static_cast<std::uint32_t>(s % 4);
    for (int i = 0; i < perSchedule; ++i) {
      drm::testtx::SpiWriterProgramme p;
      p.shortId = static_cast<std::uint32_t>(i);
      p.name = "\x01 \x02 at " + std::to_string(i);
      p.description = "Programme " + std::to_string(i) + " of the day with guests, music and the news";
      p.start.unixSeconds = kStart + s * 86400 + i * 60;
      p.durationSeconds = 60;
      sc.programmes.push_back(p);
    }
    info.schedules.push_back(sc);
  }
  return drm::testtx::SpiProgrammeInformation(info);
}

void BM_SpiProgrammeDecode1MiB(benchmark::State& state) {
  const SpiBytes doc = ProgrammeDocument(8, 1250);
  QuietStderr quiet;
  std::size_t programmes = 0;
  for (auto _ : state) {
    drm::SpiProgrammeInfo pi;
    benchmark::DoNotOptimize(pi.Decode(doc.data(), doc.size(), 1, "PI"));
    programmes = 0;
    for (const auto& [k, s] : pi.schedules()) programmes += s.programmes.size();
  }
  state.counters["document_bytes"] = static_cast<double>(doc.size());
  state.counters["programmes"] = static_cast<double>(programmes);
}
BENCHMARK(BM_SpiProgrammeDecode1MiB)->Unit(benchmark::kMillisecond);

// The same document again: every schedule is compared with the stored one by its fingerprint.
void BM_SpiProgrammeDecode1MiBAgain(benchmark::State& state) {
  const SpiBytes doc = ProgrammeDocument(8, 1250);
  QuietStderr quiet;
  drm::SpiProgrammeInfo pi;
  pi.Decode(doc.data(), doc.size(), 1, "PI");
  for (auto _ : state) benchmark::DoNotOptimize(pi.Decode(doc.data(), doc.size(), 1, "PI"));
  state.counters["revision"] = pi.revision();
}
BENCHMARK(BM_SpiProgrammeDecode1MiBAgain)->Unit(benchmark::kMillisecond);

// serviceInformation elements of at most 4,000 services each (an element holds at most 1 MiB).
SpiBytes ServiceDocument(int services) {
  SpiBytes doc;
  for (int first = 0; first < services; first += 4000) {
    drm::testtx::SpiWriterEnsemble top, ensemble;
    for (int i = first; i < services && i < first + 4000; ++i)
      ensemble.services.push_back({0xE00000u + static_cast<std::uint32_t>(i),
                                   {},
                                   {"http://example.org/logos/" + std::to_string(i) + "-32.png",
                                    "http://example.org/logos/" + std::to_string(i) + "-128.png"}});
    top.ensembles.push_back(ensemble);
    const SpiBytes si = drm::testtx::SpiServiceInformation(top);
    doc.insert(doc.end(), si.begin(), si.end());
  }
  return doc;
}

void BM_SpiServiceDecode(benchmark::State& state) {
  const SpiBytes doc = ServiceDocument(static_cast<int>(state.range(0)));
  drm::SpiServiceDirectory d;
  for (auto _ : state) benchmark::DoNotOptimize(d.Decode(doc.data(), doc.size()));
  state.counters["document_bytes"] = static_cast<double>(doc.size());
  state.counters["entries"] = static_cast<double>(d.services().size());
}
// 1,000 services; 20,000 go past the 4,096-entry cap (the duplicate check stays linear).
BENCHMARK(BM_SpiServiceDecode)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Every programme as small as it can be, with one-byte texts that each expand a 255-byte token
// to the 1 KiB cut: what the decoder holds after one such document.
void BM_SpiProgrammeHostileMemory(benchmark::State& state) {
  using drm::testtx::SpiConcat;
  using drm::testtx::SpiTagged;
  SpiBytes table(2 + 255, 't');  // token 1 of 255 bytes
  table[0] = 1;
  table[1] = 255;
  const SpiBytes text = SpiTagged(0x01, {1, 1, 1, 1, 1});
  SpiBytes epg = SpiTagged(0x04, table);
  for (int s = 0; s < 64; ++s) {
    SpiBytes schedule =
        SpiTagged(0x24, SpiConcat({SpiTagged(0x80, drm::testtx::SpiTimeBytes({kStart + s * 86400, false, {}})),
                                   SpiTagged(0x25, SpiTagged(0x80, {0xE0, 0, static_cast<std::uint8_t>(s)}))}));
    for (int i = 0; i < 2100; ++i) {
      const SpiBytes programme = SpiTagged(
          0x1C,
          SpiConcat(
              {SpiTagged(0x11, text), SpiTagged(0x13, SpiTagged(0x1A, text)),
               SpiTagged(0x19, SpiTagged(0x2C, SpiTagged(0x80, drm::testtx::SpiTimeBytes({kStart + i, false, {}}))))}));
      schedule.insert(schedule.end(), programme.begin(), programme.end());
    }
    const SpiBytes element = SpiTagged(0x21, schedule);
    epg.insert(epg.end(), element.begin(), element.end());
  }
  const SpiBytes doc = SpiTagged(0x02, epg);
  QuietStderr quiet;
  std::size_t held = 0;
  for (auto _ : state) {
    drm::SpiProgrammeInfo pi;
    benchmark::DoNotOptimize(pi.Decode(doc.data(), doc.size(), 1, "PI"));
    held = 0;
    for (const auto& [k, s] : pi.schedules())
      for (const auto& p : s.programmes) held += sizeof p + p.name.capacity() + p.description.capacity();
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["document_bytes"] = static_cast<double>(doc.size());
  state.counters["held_MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_SpiProgrammeHostileMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
