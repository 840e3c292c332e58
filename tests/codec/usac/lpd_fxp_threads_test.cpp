// The process-wide table caches of the LPD transforms are filled by whichever thread gets there
// first; threads racing on empty caches must all see complete tables (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "codec/usac/lpd_fxp.h"
#include "codec/usac/lpd_fxp_transform.h"

namespace lpd_fxp_threads_test {

namespace {

// The result depends only on n and seed, so two calls can be compared bit for bit. It holds n DCT
// values, 192 values of the 96-point DFT, one cosine and one square root.
std::vector<int32_t> Transform(int32_t n, uint32_t seed) {
  std::vector<int32_t> x(n);
  uint32_t s = seed;
  for (int32_t& v : x) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform.
    s = s * 1664525u + 1013904223u;
    v = static_cast<int32_t>(s) >> 2;
  }
  int32_t e = 0;
  fxp_dct4(x.data(), n, &e);
  std::vector<int32_t> c(2 * 96);
  // Lengths below 192 repeat their DCT output to fill the 96 complex points.
  for (int32_t i = 0; i < 2 * 96; ++i) c[i] = x[i % n];
  fxp_dft_complex(c.data(), 96);
  x.insert(x.end(), c.begin(), c.end());
  x.push_back(fxp_cos(seed, 3));
  x.push_back(fxp_sqrt(static_cast<int32_t>(seed)));
  return x;
}

TEST(LpdFxpThreadsTest, ConcurrentFirstUseGivesSameBitsAsOneThread) {
  const int32_t lengths[] = {128, 256, 512, 1024, 2048, 768, 384, 192, 96, 48, 64};
  constexpr int kThreads = 6;
  std::vector<std::vector<std::vector<int32_t>>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread spins until all six have arrived; otherwise an early one could fill the caches
      // before the others start.
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int r = 0; r < 3; ++r)
        for (size_t i = 0; i < std::size(lengths); ++i) {
          const size_t j = (i + t) % std::size(lengths);  // threads start on different lengths
          // Each thread appends only to its own element of got, which is sized beforehand, so no
          // lock is needed.
          got[t].push_back(Transform(lengths[j], static_cast<uint32_t>(j * 7 + r)));
        }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < 3; ++r)
      for (size_t i = 0; i < std::size(lengths); ++i) {
        const size_t j = (i + t) % std::size(lengths);
        // The reference runs after the joins, because computing it earlier would fill the caches
        // and remove the race.
        ASSERT_EQ(got[t][r * std::size(lengths) + i], Transform(lengths[j], static_cast<uint32_t>(j * 7 + r)))
            << "thread " << t << " length " << lengths[j];
      }
}

}  // namespace

}  // namespace lpd_fxp_threads_test
