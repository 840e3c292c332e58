#include <gtest/gtest.h>

#include <chrono>

#include "common/Clock.h"
#include "common/Log.h"

namespace {

TEST(RepeatCounterTest, LogsBurstThenPowersOfTwo) {
  mivo::RepeatCounter c(3);
  std::vector<int> logged;
  for (int i = 1; i <= 20; ++i)
    if (c.Tick()) logged.push_back(i);
  EXPECT_EQ(logged, (std::vector<int>{1, 2, 3, 4, 8, 16}));
  EXPECT_EQ(c.Count(), 20u);
}

TEST(EnvFlagTest, OffValuesAreOff) {
  struct Case { const char* value; bool on; };
  for (const Case& k : {Case{"1", true}, Case{"yes", true}, Case{"0", false}, Case{"", false},
                        Case{"false", false}, Case{"OFF", false}}) {
    SCOPED_TRACE(k.value);
    setenv("MIVO_TEST_FLAG", k.value, 1);
    EXPECT_EQ(mivo::EnvFlag("MIVO_TEST_FLAG"), k.on);
  }
  unsetenv("MIVO_TEST_FLAG");
  EXPECT_FALSE(mivo::EnvFlag("MIVO_TEST_FLAG"));
}

TEST(FakeClockTest, SleepAdvancesWithoutBlocking) {
  mivo::FakeClock clock;
  const auto t0 = clock.Now();
  clock.SleepFor(std::chrono::hours(1));
  EXPECT_EQ(clock.Now() - t0, std::chrono::hours(1));
}

}  // namespace
