// Applying one 10,000-bit SDC block, the largest the SDC decoder accepts, filled with entities
// that grow the parameters and the alternative-frequency store. Guards against quadratic work in
// the parser, the duplicate checks of the store and the snapshot build.
#include <benchmark/benchmark.h>

#include "drm/data/SdcInfoChain.h"
#include "drm/service/SdcApplication.h"
#include "drm/service/SdcTestEncoder.h"

namespace {

std::vector<std::uint8_t> BigBlock() {
  using namespace drm::test;
  std::vector<std::vector<std::uint8_t>> e;
  e.push_back(MultiplexEntity(0, 1, 0, {{0, 180}, {0, 40}}));
  e.push_back(LabelEntity(0, "DRM_radio_kuwait"));
  e.push_back(AudioEntity(0, 0, 0, 0, 1, 1, 3, 1, 0, 0));
  e.push_back(LanguageCountryEntity(0, "ara", "KW"));
  e.push_back(TimeEntity(60000, 12, 34, true, 6));
  for (int k = 0; k < 30; ++k) {
    std::vector<std::pair<int, int>> f;
    for (int j = 0; j < 8; ++j) f.push_back({0, 5000 + 10 * k + j});
    e.push_back(AfEntity(0, 1, 0, 0, 0, false, 0, 0, f));
    e.push_back(OtherServiceEntity(0, k & 1, k & 3, 0, 3, false, 0, 0, 3, 0x100000u + k, {{0, k}, {0, k + 1}}));
    e.push_back(AnnouncementEntity(0, 1, 0, k & 3, 1 << (k % 10), 0));
    e.push_back(RegionEntity(0, 1 + k % 15, k, k, 1, 1, {1 + k}));
  }
  auto block = SdcBlock(0, e, (10000 - 20) / 8);
  block.resize(10000);
  return block;
}

void BM_ApplySdc10000Bits(benchmark::State& state) {
  const auto block = BigBlock();
  drm::DRMParameters params;
  drm::SdcInfoChain info(params);
  for (std::uint32_t s = 0; s < 4; ++s) params.ReplaceServiceSlot(s, 0x100000u + s);
  bool apply = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(drm::ApplySdc(&apply, block, params));
    info.Publisher().Publish(info.Store().Copy());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplySdc10000Bits);

// Steady state without the snapshot: the store's duplicate checks against a full store.
void BM_ApplySdc10000BitsNoPublish(benchmark::State& state) {
  const auto block = BigBlock();
  drm::DRMParameters params;
  drm::SdcInfoChain info(params);
  bool apply = true;
  for (auto _ : state) benchmark::DoNotOptimize(drm::ApplySdc(&apply, block, params));
}
BENCHMARK(BM_ApplySdc10000BitsNoPublish);

void BM_ApplySdc10000BitsFresh(benchmark::State& state) {
  const auto block = BigBlock();
  bool apply = true;
  for (auto _ : state) {
    drm::DRMParameters params;
    drm::SdcInfoChain info(params);
    benchmark::DoNotOptimize(drm::ApplySdc(&apply, block, params));
  }
}
BENCHMARK(BM_ApplySdc10000BitsFresh);

void BM_ParseSdc10000Bits(benchmark::State& state) {
  const auto block = BigBlock();
  for (auto _ : state) benchmark::DoNotOptimize(drm::SdcBlockParser::Parse(block, drm::SdcParseContext{}));
}
BENCHMARK(BM_ParseSdc10000Bits);

}  // namespace
