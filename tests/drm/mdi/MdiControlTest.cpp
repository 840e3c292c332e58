#include "drm/mdi/MdiControl.h"

#include <gtest/gtest.h>

#include "drm/mdi/CStreamOutput.h"

namespace drm {
namespace {

TEST(MdiControlTest, AppliesModeAndChangedLengthsOnly) {
  DRMParameters p;
  ParamsLock lock(p);
  p.multiplex.lengthA[1] = 100;
  p.multiplex.lengthB[1] = 20;
  p.multiplex.protectionHier = 3;
  p.TakeChanged();
  MdiControlRecord robm;
  robm.robustnessMode = rx::RobustnessMode::D;
  MdiControlRecord badMode;
  badMode.robustnessMode = rx::RobustnessMode::None;  // a byte naming no mode: ignored
  MdiControlRecord sdci;
  sdci.kind = MdiControlRecord::kSdci;
  sdci.protectionA = 1;
  sdci.protectionB = 2;
  sdci.streamCount = 2;
  sdci.lengthA = {0, 100, 0, 0};  // stream 0 has no length: untouched
  sdci.lengthB = {0, 20, 0, 0};   // stream 1 unchanged: no change raised
  ApplyMdiControl(p, {robm, badMode, sdci});
  EXPECT_EQ(p.GetRobustnessMode(), rx::RobustnessMode::D);
  EXPECT_FALSE(p.TakeChanged());
  EXPECT_EQ(p.multiplex.protectionA, 1);
  EXPECT_EQ(p.multiplex.protectionB, 2);
  EXPECT_EQ(p.multiplex.protectionHier, 0);
  sdci.lengthA[0] = 50;
  ApplyMdiControl(p, {sdci});
  EXPECT_EQ(p.multiplex.lengthA[0], 50);
  EXPECT_TRUE(p.TakeChanged());
}

TEST(MdiControlTest, ModeLetters) {
  DRMParameters p;
  ParamsLock lock(p);
  EXPECT_EQ(ApplyModeLetter(p, 'q'), 'Q');
  EXPECT_TRUE(p.rsiRequests.delayStatsEnabled && p.rsiRequests.dopplerStatsEnabled && p.rsiRequests.extendedStatsEnabled);
  EXPECT_EQ(ApplyModeLetter(p, 'x'), 'X');
  EXPECT_TRUE(p.rsiRequests.delayStatsEnabled);
  EXPECT_EQ(ApplyModeLetter(p, 'm'), 'M');
  EXPECT_FALSE(p.rsiRequests.delayStatsEnabled || p.rsiRequests.dopplerStatsEnabled || p.rsiRequests.extendedStatsEnabled);
}

TEST(MdiControlTest, FrameOutputTakesMultiplexFromParametersWhenNoneGiven) {
  DRMParameters p;
  ParamsLock lock(p);
  p.SetRobustnessMode(rx::RobustnessMode::B);
  p.multiplex.lengthA[1] = 100;
  p.multiplex.lengthB[1] = 20;
  ThreadSafeStream s(1 << 16);
  CStreamOutput out;
  out.AttachStream(&s);
  const std::vector<std::uint8_t> fac(72, 1);
  ASSERT_TRUE(out.WriteMdiFrame(p, 5, fac, {}, {}, nullptr));
  std::vector<std::uint8_t> packet(s.Available());
  s.ReadExact(packet.data(), packet.size());
  MdiPacketContents c;
  ASSERT_EQ(ParseAfPacket(packet.data(), packet.size(), c), kMdiOk);
  ASSERT_EQ(c.control.size(), 2u);
  EXPECT_EQ(c.control[0].robustnessMode, rx::RobustnessMode::B);
  ASSERT_EQ(c.control[1].streamCount, 1);  // (0,0),(100,20),(0,0),(0,0): one stream listed
  EXPECT_EQ(c.control[1].lengthA[0], 100);
  EXPECT_EQ(c.control[1].lengthB[0], 20);
}

}  // namespace
}  // namespace drm
