/*
 * Checks that PS decoding gives identical output when several processors start at about the same
 * moment. RunFrames builds its own processor and a fixed input signal, so its calls share no test
 * data. Six threads run it first and the lone reference run follows the join; a reference made
 * before the threads would already have built the tables and left nothing to race for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "codec/aac/ps_process.h"

namespace ps_process_threads_test {

namespace {

// Decoders on several threads race the one-time build of the PS tables; each must produce the
// result of a lone decoder.
std::vector<double> RunFrames() {
  auto p = std::make_unique<PsProcessor>();
  ps_processor_init(p.get());
  double iid[20];
  double icc[20];
  for (int b = 0; b < 20; ++b) {
    iid[b] = b - 10.0;
    icc[b] = std::cos(0.2 * b);
  }
  PsFrameParams params{};
  params.band_count = 20;
  params.iid = iid;
  params.icc = icc;
  std::vector<double> out;
  for (int frame = 0; frame < 4; ++frame) {
    ps_frame_begin(p.get(), &params, 30, 48);
    for (int n = 0; n < 30; ++n) {
      double re[64];
      double im[64];
      for (int k = 0; k < 64; ++k) {
        re[k] = std::sin(0.37 * (frame * 30 + n) + k);
        im[k] = std::cos(0.11 * (frame * 30 + n) * k);
      }
      double o[4][64];
      ps_frame_slot(p.get(), n, re, im, o[0], o[1], o[2], o[3]);
      out.insert(out.end(), &o[0][0], &o[0][0] + 4 * 64);
    }
  }
  return out;
}

TEST(PsProcessThreadsTest, ConcurrentDecodersMatchALoneOne) {
  std::vector<std::vector<double>> results(6);
  std::vector<std::thread> threads;
  // The vector is sized beforehand and t is captured by value, so each thread assigns its own
  // element without a lock.
  for (int t = 0; t < 6; ++t) threads.emplace_back([&, t] { results[t] = RunFrames(); });
  for (auto& th : threads) th.join();
  const std::vector<double> want = RunFrames();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(results[t], want) << "thread " << t;
}

}  // namespace

}  // namespace ps_process_threads_test
