// The decorrelator's constant tables are built by whichever engine gets there first; engines on
// several threads starting at once must all see complete tables (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "codec/usac/mps212_upmix.h"

namespace mps212_upmix_threads_test {

namespace {

std::vector<double> RunEngine(int config) {
  auto e = std::make_unique<UpmixEngine>();
  EXPECT_EQ(upmix_init(e.get(), 28, 32), DecResult::kOk);
  e->decorr.config = config;
  double cld[32], icc[32];
  for (int b = 0; b < 32; ++b) {
    cld[b] = (b % 9) - 4.0;
    icc[b] = 0.25;
  }
  std::vector<double> out;
  uint32_t s = 7u + static_cast<uint32_t>(config);
  for (int t = 0; t < 48; ++t) {
    double re[64], im[64], o[4][64];
    for (int k = 0; k < 64; ++k) {
      s = s * 1664525u + 1013904223u;
      re[k] = static_cast<int32_t>(s) / 2147483648.0;
      im[k] = -re[k] * 0.5;
    }
    upmix_process_plain(e.get(), re, im, cld, icc, o[0], o[1], o[2], o[3]);
    out.insert(out.end(), &o[0][0], &o[0][0] + 4 * 64);
  }
  return out;
}

TEST(UpmixThreadsTest, ConcurrentFirstUseGivesTheSameOutputAsOneThread) {
  constexpr int kThreads = 6;
  std::vector<std::vector<double>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      got[t] = RunEngine(t % 4);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], RunEngine(t % 4)) << "thread " << t;
}

}  // namespace

}  // namespace mps212_upmix_threads_test
