// Multilevel decoding of one MSC multiplex frame at the heaviest codings, and the Viterbi decoder
// alone and against the cheapest-codeword shortcut. "allocs_per_decode" counts heap allocations inside the timed decode calls (must be 0).
#include "bench/support/AllocationCounter.h"
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <vector>

#include "drm/rx/MlcDecoder.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/ViterbiDecoder.h"
#include "testkit/drmtx/Coding.h"


namespace {

using drm::rx::MlcCell;

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Noisy 2-D cells on the unit-power constellation grid (content does not matter for timing,
// the noise keeps the iterations going).
std::vector<MlcCell> Cells(int count, int qam, double snrDb) {
  std::mt19937 rng(3);
  const int side = qam == 64 ? 8 : (qam == 16 ? 4 : 2);
  const double scale = qam == 64 ? std::sqrt(42.0) : (qam == 16 ? std::sqrt(10.0) : std::sqrt(2.0));
  const double sigma = std::sqrt(0.5 * std::pow(10.0, -snrDb / 10.0));
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<MlcCell> cells(static_cast<std::size_t>(count));
  for (auto& c : cells) {
    const double i = (2.0 * (rng() % side) - side + 1) / scale;
    const double q = (2.0 * (rng() % side) - side + 1) / scale;
    c = {i + g(rng), q + g(rng), 1.0};
  }
  return cells;
}

// One encoded mode E frame (random bits) with noise at `snrDb`: a first pass can settle it.
std::vector<MlcCell> CodedCells(int cells, int qam, int protection, double snrDb) {
  std::mt19937 rng(5);
  const auto coding = drm::testtx::MscCoding(4, qam, 0, protection, 0, cells);
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(coding.totalBits()));
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng() & 1u);
  const double sigma = std::sqrt(0.5 * std::pow(10.0, -snrDb / 10.0));
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<MlcCell> out;
  for (const auto& c : drm::testtx::EncodeChannel(coding, bits)) out.push_back({c.real() + g(rng), c.imag() + g(rng), 1.0});
  return out;
}

void RunMsc(benchmark::State& state, int mode, int occupancy, unsigned qam, int protection, bool weighting,
            double codedSnrDb = 0.0, bool earlyStop = false) {
  const auto layout = drm::rx::getSuperframeLayout(drm::rx::ModeFromCode(mode), occupancy, mode == 4 ? 192000 : 48000);
  drm::rx::MlcParameters p;
  p.channel = drm::rx::kMlcChannelMsc;
  p.mode = drm::rx::ModeFromCode(mode);
  p.qam = qam;
  p.protection.protectionB = protection;
  p.cells = layout->mscCellsPerFrame;
  p.mscIterations = 4;
  p.weightingMode = weighting ? 1 : 0;
  drm::rx::MlcDecoder dec;
  dec.earlyStop = earlyStop;  // false: the worst case, every pass runs
  if (!dec.configure(p)) {
    state.SkipWithError("configure failed");
    return;
  }
  const auto cells = codedSnrDb > 0.0 ? CodedCells(p.cells, static_cast<int>(qam), protection, codedSnrDb)
                                      : Cells(p.cells, static_cast<int>(qam), 8.0);
  std::vector<std::uint32_t> tags(cells.size());
  for (std::size_t i = 0; i < tags.size(); ++i) tags[i] = static_cast<std::uint32_t>((i / 400) * 1024 + i % 400);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dec.outputBits()));
  long steps = 0;
  for (int l = 0; l < dec.coding().levelCount; ++l)
    steps += dec.coding().levels[l].bitsA + dec.coding().levels[l].bitsB + 6;
  dec.decode(cells.data(), tags.data(), cells.size(), 5.0, out.data(), out.size());  // warm-up
  const long before = mivo::bench::AllocationCount();
  long passes = 0;
  for (auto _ : state) {
    dec.decode(cells.data(), tags.data(), cells.size(), 5.0, out.data(), out.size());
    passes += dec.passesRun;
    benchmark::DoNotOptimize(out.data());
  }
  const long allocations = mivo::bench::AllocationCount() - before;
  state.counters["allocs_per_decode"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["viterbi_steps_per_s"] =
      benchmark::Counter(static_cast<double>(passes * steps), benchmark::Counter::kIsRate);
  state.counters["passes"] = static_cast<double>(passes) / static_cast<double>(state.iterations());
}

void BM_MlcMscModeA_SO5_64Qam(benchmark::State& state) { RunMsc(state, 0, 5, 64, 0, state.range(0) != 0); }
BENCHMARK(BM_MlcMscModeA_SO5_64Qam)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MlcMscModeE_16Qam(benchmark::State& state) { RunMsc(state, 4, 0, 16, 0, false); }
BENCHMARK(BM_MlcMscModeE_16Qam)->Unit(benchmark::kMillisecond);

// A clean mode E frame (30 dB): every pass (0) against the decoder's own stop (1), which ends
// after a first pass that settles the block; the ratio of the two is the saving, "passes" shows it.
void BM_MlcMscModeE_16Qam_30dB(benchmark::State& state) { RunMsc(state, 4, 0, 16, 1, false, 30.0, state.range(0) != 0); }
BENCHMARK(BM_MlcMscModeE_16Qam_30dB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Steps per second of each add-compare-select kernel (0 plain loop, 1 SSE2, 2 AVX2, 3 the
// machine's choice).
void BM_Viterbi(benchmark::State& state) {
  const bool six = state.range(0) != 0;
  const auto kernel = static_cast<drm::rx::ViterbiDecoder::Kernel>(
      std::array{1, 2, 3, 0}[static_cast<std::size_t>(state.range(1))]);
  const int bits = 20000;
  drm::rx::PuncturingPattern pattern;
  pattern.build(0, 0, 1, six ? 6 : 2, 0, bits, 1, 0);
  std::mt19937 rng(4);
  std::vector<drm::rx::SoftPair> soft(pattern.transmittedBits);
  for (auto& s : soft) s = {static_cast<double>(rng() % 100) / 50.0, static_cast<double>(rng() % 100) / 50.0};
  std::vector<std::uint8_t> out(bits);
  drm::rx::ViterbiDecoder vd;
  if (!vd.useKernel(kernel)) {
    state.SkipWithError("kernel not available");
    return;
  }
  vd.reserve(pattern.masks.size());
  for (auto _ : state) {
    vd.decode(six, pattern, soft.data(), soft.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * pattern.masks.size(),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Viterbi)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->ArgNames({"six", "kernel"});

// A clean mode E MSC level (30 dB, 16-QAM level 0 at protection 1): the trellis against the
// shortcut that takes the cheaper bits when the trellis is bound to return them, as a ratio in one
// run. "ratio" is the shortcut's CPU time over the trellis's; "taken" says the shortcut held.
void BM_ViterbiCheapestCodewordVsTrellis(benchmark::State& state) {
  drm::rx::MlcParameters p;
  p.channel = drm::rx::kMlcChannelMsc;
  p.mode = drm::rx::RobustnessMode::E;
  p.qam = 16;
  p.protection.protectionB = 1;
  p.cells = drm::rx::getSuperframeLayout(drm::rx::RobustnessMode::E, 0, 192000)->mscCellsPerFrame;
  drm::rx::MlcCoding coding;
  if (!p.compute(coding)) {
    state.SkipWithError("no coding");
    return;
  }
  const drm::rx::MlcLevelCoding& level = coding.levels[0];
  const drm::rx::PuncturingPattern pattern(level);
  std::mt19937 rng(6);
  std::vector<std::uint8_t> info(static_cast<std::size_t>(level.bitsB));
  for (auto& b : info) b = static_cast<std::uint8_t>(rng() & 1u);
  std::vector<std::uint8_t> code(pattern.transmittedBits);
  drm::rx::convolutionalEncode(info, pattern, code.data(), code.size());
  std::normal_distribution<double> g(0.0, std::sqrt(0.5 * std::pow(10.0, -3.0)));
  std::vector<drm::rx::SoftPair> soft;
  for (std::uint8_t b : code) {
    const double y = (b ? -1.0 : 1.0) + g(rng);
    soft.push_back({std::abs(y - 1.0), std::abs(y + 1.0)});
  }
  std::vector<std::uint8_t> out(info.size()), outCode(code.size());
  drm::rx::ViterbiDecoder vd;
  vd.reserve(pattern.masks.size());
  double trellis = 0, shortcut = 0;
  bool taken = true;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    for (int r = 0; r < 10; ++r) vd.decode(true, pattern, soft.data(), soft.size(), out.data());
    trellis += CpuSeconds() - c0;
    c0 = CpuSeconds();
    for (int r = 0; r < 10; ++r)
      taken = drm::rx::ViterbiDecoder::cheapestCodeword(true, pattern, soft.data(), soft.size(), out.data(),
                                                        outCode.data()) && taken;
    shortcut += CpuSeconds() - c0;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["trellis_ms"] = 1000.0 * trellis / (10.0 * static_cast<double>(state.iterations()));
  state.counters["shortcut_ms"] = 1000.0 * shortcut / (10.0 * static_cast<double>(state.iterations()));
  state.counters["ratio"] = trellis > 0 ? shortcut / trellis : 0.0;
  state.counters["taken"] = taken ? 1.0 : 0.0;
}
BENCHMARK(BM_ViterbiCheapestCodewordVsTrellis)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
