// The 250 ms tick without a window: the deferred settings save, the front-end poll and the
// state messages with their one-second samples.
#include <gtest/gtest.h>

#include <vector>

#include "app/UiTick.h"

namespace mivo {
namespace {

struct Recorder {
  ShellState shell;
  std::vector<int> saves, polls, states, samples;
  UiTickHooks hooks;
  Recorder() {
    hooks.pollFrontends = [this] { polls.push_back(shell.UiTick); };
    hooks.saveSettings = [this] { saves.push_back(shell.UiTick); };
    hooks.postState = [this](bool take) {
      states.push_back(shell.UiTick);
      if (take) samples.push_back(shell.UiTick);
    };
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) RunUiTick(shell, hooks);
  }
};

TEST(UiTickTest, TwoChangesThreeTicksApartGiveOneSaveFourTicksAfterTheSecond) {
  Recorder r;
  r.Ticks(2);
  MarkSettingsDirty(r.shell);  // at tick 2
  r.Ticks(3);
  MarkSettingsDirty(r.shell);  // at tick 5
  r.Ticks(10);
  EXPECT_EQ(r.saves, std::vector<int>{9});
}

TEST(UiTickTest, AChangeBeforeThePageIsReadyIsSavedToo) {
  Recorder r;
  MarkSettingsDirty(r.shell);
  r.Ticks(3);
  r.shell.PageReady = true;
  r.Ticks(3);
  EXPECT_EQ(r.saves, std::vector<int>{4});
  EXPECT_FALSE(r.shell.SettingsDirty);
}

TEST(UiTickTest, StateMessagesStartWithThePageAndSamplesFallOnEveryFourthTick) {
  Recorder r;
  r.Ticks(2);
  EXPECT_TRUE(r.states.empty());
  r.shell.PageReady = true;
  r.Ticks(10);
  EXPECT_EQ(r.states, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(r.samples, (std::vector<int>{4, 8, 12}));
}

TEST(UiTickTest, TheFrontEndPollRunsOnlyWithTheBackend) {
  Recorder r;
  r.Ticks(2);
  EXPECT_TRUE(r.polls.empty());
  r.shell.AppBackendInstance = reinterpret_cast<AppBackend*>(&r);  // never touched by the tick
  r.Ticks(2);
  EXPECT_EQ(r.polls, (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace mivo
