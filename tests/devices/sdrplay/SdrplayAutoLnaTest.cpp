#include "devices/sdrplay/SdrplayAutoLna.h"

#include <gtest/gtest.h>

using mivo::SdrplayAutoLna;
using namespace std::chrono_literals;

namespace {

// Drives the control on a fake clock whose origin is 0, as the settings thread would.
struct Driver {
  mivo::FakeClock clock;
  SdrplayAutoLna lna;
  int state = 3;
  int steps = 7;
  int ifGr = 10;
  bool overloaded = false;
  int Pass(bool overload) {
    const int next = lna.Pass(clock.Now(), overload, state, steps, ifGr, overloaded);
    if (next >= 0) state = next;
    return next;
  }
  // Quiet passes every 20 ms for `d`.
  void Quiet(mivo::Clock::Duration d) {
    for (auto t = 0ms; t < d; t += 20ms) {
      clock.Advance(20ms);
      Pass(false);
    }
  }
};

}  // namespace

TEST(SdrplayAutoLnaTest, BacksOffAtMostOnceASecondFromTheFirstOverload) {
  Driver d;
  EXPECT_EQ(d.Pass(true), 4);  // at time 0: the first step is not delayed
  d.clock.Advance(500ms);
  EXPECT_EQ(d.Pass(true), -1);
  d.clock.Advance(500ms);
  EXPECT_EQ(d.Pass(true), 5);
  EXPECT_EQ(d.lna.RaisedTo(), 5);
  d.state = 6;
  d.clock.Advance(2s);
  EXPECT_EQ(d.Pass(true), -1);  // no state beyond the list's last
}

TEST(SdrplayAutoLnaTest, ComesBackOneStepPerTwentyQuietSecondsAfterTheHold) {
  Driver d;
  d.Pass(true);  // 3 -> 4 at t = 0
  d.clock.Advance(1s);
  d.Pass(false);  // quiet period begins
  d.Quiet(58s);
  EXPECT_EQ(d.state, 4);  // held at the forced state for 60 s after the overload
  d.Quiet(1s + 20ms);
  EXPECT_EQ(d.state, 3);  // 60 s passed and 20 s quiet: one step down
  d.Quiet(19s);
  EXPECT_EQ(d.state, 3);
  d.Quiet(1s + 20ms);
  EXPECT_EQ(d.state, 2);
}

TEST(SdrplayAutoLnaTest, IfAgcOrOverloadKeepsItFromComingBack) {
  for (int ifGr : {-1, 26}) {
    Driver d;
    d.ifGr = ifGr;
    d.Quiet(100s);
    EXPECT_EQ(d.state, 3) << ifGr;
  }
  Driver d;
  d.overloaded = true;
  d.Quiet(100s);
  EXPECT_EQ(d.state, 3);
  Driver z;
  z.state = 0;
  z.Quiet(100s);
  EXPECT_EQ(z.state, 0);
  Driver q;  // no overload ever: 20 quiet seconds step down once
  q.Pass(false);
  q.Quiet(20s);
  EXPECT_EQ(q.state, 2);
}

TEST(SdrplayAutoLnaTest, OverloadSoonAfterAStepDownSetsAFloor) {
  Driver d;
  d.state = 4;
  d.Pass(false);
  d.Quiet(20s);
  ASSERT_EQ(d.state, 3);  // stepped down at 20 s
  d.clock.Advance(5s);
  EXPECT_EQ(d.Pass(true), 4);  // within 20 s of the step down
  EXPECT_EQ(d.lna.Floor(), 4);
  d.Quiet(300s);
  EXPECT_EQ(d.state, 4);  // never below the floor
  d.lna.Reset();
  EXPECT_EQ(d.lna.Floor(), -1);
  d.Pass(false);
  d.Quiet(20s);
  EXPECT_EQ(d.state, 3);
}
