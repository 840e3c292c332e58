/*
 * Runs the in-place transform from eight threads at once, joins them, then repeats each length on
 * the main thread and compares the stored outputs exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "codec/aac/fft_mixed_radix.h"

namespace fft_mixed_radix_threads_test {

namespace {

// Threads race the one-time build of the 960-point table and fill their own twiddle caches;
// every thread must get the single-threaded result bit for bit.
TEST(FftMixedRadixThreadsTest, ConcurrentTransformsMatchTheSerialResult) {
  // Thread t starts at index t % 6, so different lengths run at the same time while threads 0 and
  // 6 both begin with 480.
  const int lengths[] = {480, 60, 1024, 768, 900, 128};
  auto signal = [](int n, std::vector<double>* re, std::vector<double>* im) {
    re->resize(n);
    im->resize(n);
    for (int i = 0; i < n; ++i) {
      (*re)[i] = std::sin(0.013 * i * i);
      (*im)[i] = std::cos(0.7 * i);
    }
  };
  // Sized up front so that each thread writes only its own elements and needs no lock: thread 2
  // with length index 3 uses (2 * 6 + 3) * 2 = 30 and 31.
  std::vector<std::vector<double>> results(8 * 6 * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        std::vector<double> re;
        std::vector<double> im;
        signal(lengths[(i + t) % 6], &re, &im);
        fft_mixed_radix(re.data(), im.data(), static_cast<int32_t>(re.size()), -1);
        results[(t * 6 + (i + t) % 6) * 2] = re;
        results[(t * 6 + (i + t) % 6) * 2 + 1] = im;
      }
    });
  }
  // The serial run must wait for this join, as it reads what the threads wrote and, if run
  // earlier, would build the shared table before they could race for it.
  for (auto& th : threads) th.join();
  for (int i = 0; i < 6; ++i) {
    std::vector<double> re;
    std::vector<double> im;
    signal(lengths[i], &re, &im);
    ASSERT_EQ(fft_mixed_radix(re.data(), im.data(), lengths[i], -1), DecResult::kOk);
    for (int t = 0; t < 8; ++t) {
      EXPECT_EQ(results[(t * 6 + i) * 2], re) << "thread " << t << " length " << lengths[i];
      EXPECT_EQ(results[(t * 6 + i) * 2 + 1], im) << "thread " << t << " length " << lengths[i];
    }
  }
}

}  // namespace

}  // namespace fft_mixed_radix_threads_test
