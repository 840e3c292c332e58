// Concurrent first use of the transform twiddle cache: threads race to build and read the entries
// of the same and of different lengths; every result must equal the single-threaded one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codec/usac/usac_imdct.h"
#include "usac_imdct_oracle.h"

namespace usac_imdct_threads_test {

namespace {

TEST(UsacImdctThreadsTest, TwiddleCacheFilledConcurrently) {
  const std::vector<int32_t> lengths = {64, 128, 256, 1024, 2048, 768, 96, 512, 192, 32};
  std::vector<std::vector<double>> inputs;
  std::vector<std::vector<double>> want;
  for (int32_t n : lengths) {
    inputs.push_back(usac_imdct_oracle::RandomCoefficients(n, static_cast<uint32_t>(n)));
    want.push_back(usac_imdct_oracle::DirectImdct(inputs.back()));
  }
  constexpr int kThreads = 6;
  std::atomic<int> go{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (go.load(std::memory_order_acquire) == 0) {
      }
      std::vector<double> y(8192);
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < lengths.size(); ++i) {
          const size_t k = (i + static_cast<size_t>(t)) % lengths.size();
          const int32_t n = lengths[k];
          const int radix2 = usac_imdct_radix2_ok(n);
          if (usac_imdct_fft(inputs[k].data(), y.data(), n, radix2) != DecResult::kOk ||
              usac_imdct_oracle::MaxRelativeError(y, want[k]) > 1e-9)
            bad.fetch_add(1);
        }
      }
    });
  }
  go.store(1, std::memory_order_release);
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(usac_dct4_cache_count(), 8);  // ten lengths, eight entries; the rest ran without tables
}

}  // namespace

}  // namespace usac_imdct_threads_test
