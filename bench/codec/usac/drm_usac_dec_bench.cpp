// The DRM xHE-AAC entry on 400 ms super frames of the writer's FD-only stereo stream at 24 kHz
// (9.375 access units of 1,024 samples per super frame, every unit independent, padded to a fixed
// rate as on air). Targets: put_input at least 1,000x real time on one core; splitter and CRC
// under 1 % of it; no heap allocation per super frame. Counters: real-time factor, allocations
// after the first pass, bytes per open decoder. libfdk-aac, when installed, is timed on the same
// units as the reference (it is skipped by name otherwise).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/drm_usac_dec.h"
#include "codec/usac/drm_usac_splitter.h"
#include "testkit/codec/usac/drm_usac_superframe_writer.h"
#include "codec/usac/fdk_oracle.h"
#include "codec/usac/usac_fd_streams.h"
#include "testkit/codec/usac/usac_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr double kSuperframeSeconds = 0.4;
constexpr size_t kUnits = 150;

struct Stream {
  Bytes config;
  std::vector<Bytes> units;  // with CRC
  std::vector<Bytes> superframes;
  int superframe_length = 0;
};

const Stream& StereoStream() {
  static const Stream s = [] {
    Stream st;
    usac_writer::ConfigFields f;
    f.rate_code = 4;  // 24 kHz
    f.audio_mode = 2;
    f.noise_filling = 1;
    usac_writer::BitWriter w;
    usac_writer::WriteConfig(f, w);
    st.config = w.bytes();
    const auto raw = usac_fd_streams::WriteStream(24000, 2, usac_fd_streams::kStereoFrames, kUnits, 1, 7);
    size_t longest = 0;
    for (const auto& u : raw) longest = std::max(longest, u.size());
    const double unit_bytes = static_cast<double>(longest + 2);
    st.units = drm_usac_sf::PadToRate(raw, unit_bytes);
    st.superframe_length = static_cast<int>(9.375 * unit_bytes) + 2 + 2 * 11;
    drm_usac_sf::Writer wr(st.superframe_length);
    wr.Add(st.units);
    while (wr.Queued() > st.superframe_length) st.superframes.push_back(wr.Next());
    return st;
  }();
  return s;
}

int Discard(void*, const int16_t* samples, uint32_t bytes) {
  benchmark::DoNotOptimize(samples);
  return static_cast<int>(bytes);
}

void BM_DrmUsacPutInputStereo24k(benchmark::State& state) {
  const Stream& s = StereoStream();
  DrmUsacDecoder* d = drm_usac_dec_open(s.config.data(), static_cast<int>(s.config.size()), s.superframe_length,
                                        &Discard, nullptr);
  if (d == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  const auto put = [&](size_t k) {
    const Bytes& sf = s.superframes[k % s.superframes.size()];
    return drm_usac_dec_put_input(d, sf.data(), static_cast<int>(sf.size()));
  };
  for (size_t k = 0; k < s.superframes.size(); ++k) put(k);
  const long allocs0 = mivo::bench::AllocationCount();
  size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(put(k++));
  const long allocs = mivo::bench::AllocationCount() - allocs0;
  state.counters["allocs_after_first"] = static_cast<double>(allocs);
  state.counters["x_realtime"] = benchmark::Counter(kSuperframeSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["decoder_bytes"] = static_cast<double>(drm_usac_dec_footprint(d));
  state.counters["superframe_bytes"] = s.superframe_length;
  drm_usac_dec_close(d);
}

// The splitter and the CRC-16 of every unit alone, on the same super frames.
void BM_DrmUsacSplitAndCrcStereo24k(benchmark::State& state) {
  const Stream& s = StereoStream();
  static UsacSuperFrameSplitter splitter;
  drm_usac_splitter_reset(&splitter);
  int good = 0;
  const auto check = [](void* user, const uint8_t* au, int32_t n) {
    *static_cast<int*>(user) += drm_usac_check_au_crc(au, n);
    return 0;
  };
  size_t k = 0;
  for (auto _ : state) {
    const Bytes& sf = s.superframes[k++ % s.superframes.size()];
    benchmark::DoNotOptimize(
        drm_usac_split_superframe(&splitter, sf.data(), static_cast<int32_t>(sf.size()), check, &good));
  }
  state.counters["x_realtime"] = benchmark::Counter(kSuperframeSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The reference: libfdk-aac on the same units (CRC bytes removed), opened once per pass over all
// of them; per super frame of audio.
void BM_FdkReferenceStereo24k(benchmark::State& state) {
  fdk_oracle::Fdk fdk;
  if (!fdk.ok()) {
    state.SkipWithError("libfdk-aac.so.2 (Debian libfdk-aac2, non-free) not available");
    return;
  }
  const Stream& s = StereoStream();
  std::vector<Bytes> bare;
  for (const auto& u : s.units) bare.emplace_back(u.begin(), u.end() - 2);
  for (auto _ : state) benchmark::DoNotOptimize(fdk.Decode(s.config, bare));
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(bare.size()) * 1024.0 / 24000.0,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DrmUsacPutInputStereo24k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrmUsacSplitAndCrcStereo24k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FdkReferenceStereo24k)->Unit(benchmark::kMicrosecond);

}  // namespace
