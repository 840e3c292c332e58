// Every thread has its own LPD working state: channels decoded on several threads at once give the
// bits one thread gives (run under TSan).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tests/codec/usac/lpd_tcx_frames.h"

namespace lpd_state_threads_test {

namespace {

std::vector<int32_t> DecodeChannel(uint32_t id) {
  std::unique_ptr<LpdChannelState> rec(new LpdChannelState);
  lpd_state_init(rec.get());
  uint32_t seed = id;
  const int32_t mods[2][4] = {{1, 1, 2, 2}, {3, 3, 3, 3}};
  std::vector<int32_t> out;
  std::vector<int32_t> frame(1024);
  for (uint32_t f = 0; f < 6; ++f) {
    auto s = lpd_test::TcxFrame(mods[(f + id) % 2], 1024, 31u * id + f);
    lpd_test::DecodeTcxFrame(rec.get(), s.get(), 1024, &seed, frame.data());
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

TEST(LpdStateThreadsTest, ThreadsDecodeTheirOwnChannels) {
  constexpr uint32_t kThreads = 4;
  std::vector<std::vector<int32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = DecodeChannel(t + 1); });
  for (std::thread& t : threads) t.join();
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], DecodeChannel(t + 1)) << t;
}

}  // namespace

}  // namespace lpd_state_threads_test
