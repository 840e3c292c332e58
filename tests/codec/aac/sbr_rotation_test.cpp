// Per-thread rotation cache of the SBR decoder and the process-wide QMF table caches under
// concurrent first use. Each case runs on a fresh thread so that it starts from an empty cache.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "codec/aac/qmf.h"
#include "codec/aac/sbr_rotation.h"

namespace sbr_rotation_test {

using namespace mivo::aac;

namespace {

template <typename F>
void OnFreshThread(F f) {
  std::thread t(f);
  t.join();
}

}  // namespace

TEST(SbrRotationTest, SlotsFillInTurnAndHitsDoNotRebuild) {
  OnFreshThread([] {
    SbrRotationCache* c = sbr_scratch();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sbr_scratch(), c);  // one record per thread
    const SbrRotationSlot* a = sbr_rotation_lookup(c, -63.0);
    EXPECT_EQ(a, &c->slot[0]);
    const double th = 2.0 * 3.14159265358979323846 * -63.0 * (5 + 0.5) / 128.0;
    EXPECT_DOUBLE_EQ(a->cos[5], std::cos(th));
    EXPECT_DOUBLE_EQ(a->sin[5], std::sin(th));
    EXPECT_EQ(sbr_rotation_lookup(c, -62.0), &c->slot[1]);
    EXPECT_EQ(c->next, 2);
    EXPECT_EQ(sbr_rotation_lookup(c, -63.0), &c->slot[0]);  // hit, nothing rebuilt
    EXPECT_EQ(c->next, 2);
    // x = 0 is a key like any other: empty slots are told by their flag, not their zero shift.
    EXPECT_EQ(sbr_rotation_lookup(c, 0.0), &c->slot[2]);
    EXPECT_EQ(c->slot[2].cos[7], 1.0);
    EXPECT_EQ(sbr_rotation_lookup(c, 1.5), &c->slot[3]);
    // A fifth shift overwrites slot 0 even though slot 0 was used recently.
    EXPECT_EQ(sbr_rotation_lookup(c, 2.5), &c->slot[0]);
    EXPECT_EQ(c->slot[0].x, 2.5);
    EXPECT_EQ(sbr_rotation_lookup(c, -63.0), &c->slot[1]);
  });
}

TEST(SbrRotationTest, ThreadsHaveTheirOwnCaches) {
  SbrRotationCache* main_cache = sbr_scratch();
  SbrRotationCache* other = nullptr;
  OnFreshThread([&] { other = sbr_scratch(); });
  EXPECT_NE(main_cache, other);
}

TEST(QmfTablesTest, ConcurrentFirstUseBuildsOneTable) {
  // Band counts nobody else in this process asks for first: a fresh race for their tables.
  std::vector<const float*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&got, i] { got[i] = qmf_cosmod_table(112); });
  for (std::thread& t : threads) t.join();
  for (const float* p : got) EXPECT_EQ(p, got[0]);
  ASSERT_NE(got[0], nullptr);
  // Any-band analyses in parallel give the same result as one alone.
  const double* proto = qmf_prototype(0);
  std::vector<double> in(24 * 20);
  for (std::size_t n = 0; n < in.size(); ++n) in[n] = std::sin(0.1 * static_cast<double>(n)) * 1000.0;
  auto run = [&](std::vector<double>* out) {
    QmfAnyState st{};
    double re[64], im[64];
    for (int s = 0; s < 20; ++s) {
      qmf_analysis_any(&st, 24, &in[24 * s], proto, re, im);
      out->insert(out->end(), re, re + 24);
    }
  };
  std::vector<std::vector<double>> outs(4);
  threads.clear();
  for (int i = 0; i < 4; ++i) threads.emplace_back(run, &outs[i]);
  for (std::thread& t : threads) t.join();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(outs[i], outs[0]);
}

}  // namespace sbr_rotation_test
