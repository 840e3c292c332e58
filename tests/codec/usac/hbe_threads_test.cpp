// The transposer's process-wide matrices are built by whichever decoder asks first: threads asking
// at once must build each key once and all see complete matrices; transposers on several threads
// (each with its per-thread phase cache) give the output of a single thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "codec/usac/hbe_transposer.h"

namespace hbe_threads_test {

namespace {

constexpr int kThreads = 8;

void StartTogether(std::atomic<int>* ready) {
  ready->fetch_add(1);
  while (ready->load() < kThreads) {
  }
}

TEST(HbeThreadsTest, ConcurrentRequestsBuildEachMatrixOnce) {
  const int64_t builds0 = hbe_matrix_build_count();
  std::vector<std::vector<const void*>> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StartTogether(&ready);
      for (int i = 0; i < 5; ++i) {
        const int M = 4 * (((i + t) % 5) + 1);  // every thread walks the sizes in its own order
        seen[t].push_back(hbe_analysis_matrix(M, 0.5, 4.0 * M));
        seen[t].push_back(hbe_synthesis_matrix(M));
        seen[t].push_back(hbe_cos_matrix(1, M, 0.0, 0.0));
        seen[t].push_back(hbe_cos_matrix(0, M, 0.5, 4.0 * M));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Ten double matrices (two modes for each of the five sizes), each built once.
  EXPECT_EQ(hbe_matrix_build_count() - builds0, 10);
  EXPECT_EQ(hbe_cos_matrix_cache_count(), 10);
  EXPECT_EQ(hbe_analysis_matrix_cache_count(), 5);
  EXPECT_EQ(hbe_synthesis_matrix_cache_count(), 5);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 5; ++i) {
      const int M = 4 * (((i + t) % 5) + 1);
      EXPECT_EQ(seen[t][4 * i], hbe_analysis_matrix(M, 0.5, 4.0 * M));
      EXPECT_EQ(seen[t][4 * i + 1], hbe_synthesis_matrix(M));
      EXPECT_EQ(seen[t][4 * i + 2], hbe_cos_matrix(1, M, 0.0, 0.0));
      EXPECT_EQ(seen[t][4 * i + 3], hbe_cos_matrix(0, M, 0.5, 4.0 * M));
    }
  }
  // The float matrices are the double ones rounded.
  const double* d = hbe_cos_matrix(0, 8, 0.5, 32.0);
  const float* f = hbe_analysis_matrix(8, 0.5, 32.0);
  EXPECT_EQ(f[3], static_cast<float>(d[2 * 3]));
  EXPECT_EQ(f[32 + 3], static_cast<float>(d[2 * 3 + 1]));
  EXPECT_EQ(f[64 + 5], static_cast<float>(d[2 * (32 + 5)]));
}

std::vector<double> Transpose(int kx, int pitch) {
  mivo::aac::SbrBandTables t{};
  const int low[] = {kx, kx + 3, kx + 6, kx + 10, 2 * kx - 1, 2 * kx + 5, 3 * kx - 2, 3 * kx + 6, 4 * kx - 3};
  t.n_low = t.n_high = 8;
  for (int i = 0; i < 9; ++i) t.f_low[i] = t.f_high[i] = static_cast<uint8_t>(std::min(low[i], 64));
  auto st = std::make_unique<HbeState>();
  std::memset(static_cast<void*>(st.get()), 0, sizeof(HbeState));
  std::mt19937 rng(static_cast<unsigned>(kx));
  std::normal_distribution<double> g;
  std::vector<double> in_re(64 * 64), in_im(64 * 64), out_re(64 * 64), out_im(64 * 64), all;
  for (int frame = 0; frame < 4; ++frame) {
    for (int s = 0; s < 32; ++s) {
      for (int m = 0; m < kx; ++m) {
        in_re[64 * s + m] = g(rng);
        in_im[64 * s + m] = g(rng);
      }
    }
    st->pitch = pitch / 12.0;
    int32_t n = 0;
    hbe_process(st.get(), &t, 32, in_re.data(), in_im.data(), 32, 64, out_re.data(), out_im.data(), &n);
    all.insert(all.end(), out_re.begin(), out_re.end());
    all.insert(all.end(), out_im.begin(), out_im.end());
  }
  return all;
}

TEST(HbeThreadsTest, TransposersOnSeveralThreadsMatchOneThread) {
  std::vector<std::vector<double>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StartTogether(&ready);
      got[t] = Transpose(10 + 2 * t, 20 + t);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], Transpose(10 + 2 * t, 20 + t)) << "thread " << t;
}

}  // namespace

}  // namespace hbe_threads_test
