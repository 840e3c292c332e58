// The lock the worker publishes for the page and the tools (ReceptionState::facLock): on while
// audio can be decoded, off after a run of failed FAC blocks two seconds of frames long although
// the timing still tracks, and on again with the next good block.
#include "pipeline/StatusPublisher.h"

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "drm/service/DRMParameters.h"

namespace mivo::pipeline {
namespace {

struct Rig {
  explicit Rig(RobustnessMode mode) {
    params.SetRobustnessMode(mode);
    drm::ParamsLock lock(params);
    params.services[0].serviceId = 0x4321;  // a service is known
  }
  // One Layer-1 step, tracking and synchronised, that decoded `blocks` FAC blocks, all good or
  // all failed; then the lock as published.
  bool Step(int blocks, bool good) {
    {
      drm::ParamsLock lock(params);
      params.facStatus.count += blocks;
      if (good) params.facStatus.goodCount += blocks;
    }
    status.UpdateFrameCounters(&params, true, 0);
    status.PublishStatus(params);
    return state.facLock.load();
  }

  ReceptionState state;
  ReceptionProcessState process;
  FakeClock clock;
  StatusPublisher status{state, process, clock};
  drm::DRMParameters params;
};

TEST(StatusPublisherTest, LockDropsWhenTheFacIsLostAndComesBackWithAGoodBlock) {
  const struct {
    const char* what;
    RobustnessMode mode;
    int limit;  // 2 s of transmission frames
  } cases[] = {{"mode B, 400 ms frames", RobustnessMode::B, 5}, {"mode E, 100 ms frames", RobustnessMode::E, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r(c.mode);
    r.status.StartRun();
    ASSERT_TRUE(r.Step(3, true));
    for (int i = 1; i < c.limit; ++i) ASSERT_TRUE(r.Step(1, false)) << i << " failed blocks";
    EXPECT_FALSE(r.Step(1, false)) << "the FAC is lost";
    EXPECT_TRUE(r.status.AudioDecodable()) << "the timing still tracks";
    EXPECT_FALSE(r.Step(c.limit, false));
    EXPECT_TRUE(r.Step(1, true)) << "back with the first good block";
    // A run of failures that one step reports at once counts the same.
    EXPECT_TRUE(r.Step(c.limit - 1, false));
    EXPECT_FALSE(r.Step(1, false));
    // A new run forgets the last run's losses.
    r.status.StartRun();
    EXPECT_TRUE(r.Step(1, true));
  }
}

}  // namespace
}  // namespace mivo::pipeline
