// The process-wide window cache under concurrent first use: every thread gets complete, correct
// slopes while others insert entries.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "codec/usac/usac_fd_recon.h"

namespace usac_fd_window_threads_test {

namespace {

TEST(UsacFdWindowThreadsTest, ConcurrentFirstUseGivesCompleteWindows) {
  const int lengths[] = {64, 80, 112, 160, 192, 240, 320, 384};
  std::vector<std::thread> threads;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> w(512);
      for (int round = 0; round < 20; ++round) {
        for (int n : lengths) {
          for (int shape : {0, 1}) {
            usac_window_half(w.data(), n, shape);
            for (int i = 0; i < n; ++i) {
              // Power complementarity holds for both shapes; the sine slope also by value.
              const double pc = w[static_cast<size_t>(i)] * w[static_cast<size_t>(i)] +
                                w[static_cast<size_t>(n - 1 - i)] * w[static_cast<size_t>(n - 1 - i)];
              if (std::fabs(pc - 1.0) > 1e-12) ++bad[static_cast<size_t>(t)];
              if (shape == 0 && std::fabs(w[static_cast<size_t>(i)] - std::sin(std::numbers::pi / (2.0 * n) * (i + 0.5))) > 1e-15)
                ++bad[static_cast<size_t>(t)];
            }
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
  EXPECT_LE(usac_window_cache_count(), 32);
}

}  // namespace

}  // namespace usac_fd_window_threads_test
