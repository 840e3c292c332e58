/*
 * Hands parse results built by hand to ApplyFacUpdate and checks what reaches DRMParameters:
 * reconfiguration and reception times, channel parameters, service slots and the stop
 * announcement. Time comes from a fake clock that the tests move themselves, so expected times are
 * exact to the millisecond. The SdcInfoChain is attached to the same parameters to show that the
 * end of a reconfiguration resets its store.
 */
#include "drm/service/FacApplication.h"

#include <gtest/gtest.h>

#include <chrono>

#include "drm/data/SdcInfoChain.h"

namespace drm {
namespace {

using namespace std::chrono_literals;

class FacApplicationTest : public ::testing::Test {
 protected:
  FacApplicationTest() {
    // Moves the clock off its start, so a stamped time differs from the unset values 0 and -1.
    clock_.Advance(100s);
    p_.SetClock(clock_);
  }
  bool Apply(const rx::FacParseResult& u, bool enabled = true) {
    // The index is read from the parameters before the call changes them, so the function can
    // compare the new block with the previous state.
    return ApplyFacUpdate(u, enabled, MakeFacParseContext(p_).reconfigurationIndex, p_);
  }
  static rx::FacParseResult Reconfig(int index, int countdown, bool ended) {
    rx::FacParseResult u;
    u.parsed = u.crcGood = true;
    u.reconfigurationIndex = index;
    u.reconfigurationAnnounced = index != 0;
    u.reconfigurationCountdown = countdown;
    u.reconfigurationEnded = ended;
    return u;
  }
  std::int64_t Now() const { return p_.NowMs(); }

  // Declared first and so destroyed last: p_ reads this clock, and info_ in turn works on p_.
  mivo::FakeClock clock_;
  DRMParameters p_;
  SdcInfoChain info_{p_};
};

TEST_F(FacApplicationTest, ReconfigurationCountdownAndEnd) {
  ParamsLock lock(p_);
  // Gives the store something to lose; the -1 at the end then proves the reset.
  info_.Store().NoteAfsIndex(0);
  EXPECT_TRUE(Apply(Reconfig(3, 3, false)));
  // Three superframes of 1200 ms.
  EXPECT_EQ(p_.reconfigurationTimeMs.load(), Now() + 3600);
  EXPECT_EQ(p_.reconfigurationAnnouncedMs.load(), Now());
  EXPECT_TRUE(p_.IsRecent(0));

  clock_.Advance(1200ms);
  Apply(Reconfig(2, 2, false));
  // One superframe later two remain, so the forecast still names the same moment.
  EXPECT_EQ(p_.reconfigurationTimeMs.load(), Now() + 2400);

  clock_.Advance(2400ms);
  Apply(Reconfig(0, 0, true));
  EXPECT_EQ(p_.reconfigurationIndex, 0);
  EXPECT_EQ(p_.reconfigurationTimeMs.load(), Now());
  const SdcInfo info = info_.Store().Copy();
  // The count of reconfigurations survives the reset of the store.
  EXPECT_EQ(info.context.counters.reconfigurations, 1);
  EXPECT_EQ(info.context.afsIndex, -1);  // the store was reset
}

TEST_F(FacApplicationTest, ModeECountsSuperframesOf400Ms) {
  ParamsLock lock(p_);
  p_.SetRobustnessMode(RobustnessMode::E);
  Apply(Reconfig(5, 5, false));
  EXPECT_EQ(p_.reconfigurationTimeMs.load(), Now() + 2000);
}

TEST_F(FacApplicationTest, ReceptionTimesRotate) {
  ParamsLock lock(p_);
  for (int i = 0; i < 3; ++i) {
    Apply(Reconfig(0, -1, false));
    clock_.Advance(400ms);
  }
  // The blocks came at 0, 400 and 800 ms and the clock now stands at 1200, so the latest reading
  // is 400 ms back.
  const std::int64_t t = Now() - 400;  // latest reading
  EXPECT_EQ(p_.facReceptionMs[0], t);
  // Newest to oldest run through entries 0, 2 and 3; entry 1 holds the oldest reading too.
  EXPECT_EQ(p_.facReceptionMs[2], t - 400);
  EXPECT_EQ(p_.facReceptionMs[3], t - 800);
  EXPECT_EQ(p_.facReceptionMs[1], t - 800);
}

TEST_F(FacApplicationTest, DisabledArbiterKeepsTimingAndIdentity) {
  ParamsLock lock(p_);
  rx::FacParseResult u = Reconfig(3, 3, false);
  // Differs from the starting value -1, as the frame index does from 0, so a write would show.
  u.identity = 2;
  u.frameIndex = 1;
  Apply(u, false);
  EXPECT_EQ(p_.reconfigurationIndex, 0);
  EXPECT_EQ(p_.reconfigurationTimeMs.load(), 0);
  EXPECT_EQ(p_.facIdentity, -1);
  EXPECT_EQ(p_.framePosition, 0);
}

TEST_F(FacApplicationTest, ChannelParametersAndServices) {
  ParamsLock lock(p_);
  p_.SetRobustnessMode(rx::RobustnessMode::B);
  rx::FacParseResult u;
  u.parsed = true;
  u.channelUpdatePresent = u.occupancyPresent = u.mscModePresent = u.sdcModePresent = true;
  u.audioServicesPresent = u.dataServicesPresent = true;
  u.occupancy = 3;
  u.shortInterleaving = true;
  u.mscModeCode = 1;
  u.sdc4Qam = true;
  u.audioServices = 1;
  u.dataServices = 1;
  u.services = {{0, 0x10A0B0, 1, 12, 0, 30, 0, true}, {1, 0x10A0B1, 0, 0, 1, 5, 1, false}};
  u.servicesDelivered = true;
  EXPECT_TRUE(Apply(u));
  EXPECT_EQ(p_.GetSpectrumOccupancy(), 3);
  EXPECT_TRUE(p_.channel.shortInterleaving);
  EXPECT_EQ(p_.channel.mscMode, 1);
  EXPECT_EQ(p_.channel.sdc16Qam, 0);
  // Both announced services are counted, though only the confirmed one gets a slot.
  EXPECT_EQ(p_.numAudioServices.load() + p_.numDataServices.load(), 2);
  EXPECT_EQ(p_.services[0].serviceId, 0x10A0B0u);
  EXPECT_EQ(p_.services[0].audioNotScrambled, 0);
  EXPECT_EQ(p_.services[0].language, 12);
  EXPECT_EQ(p_.services[0].serviceDescriptor, 30);
  EXPECT_FALSE(p_.services[1].HasService());  // not confirmed
  EXPECT_EQ(p_.facApplyCount, 1u);

  // A service not announced for more than 25 FAC blocks expires.
  rx::FacParseResult quiet;
  quiet.servicesDelivered = true;
  // These bring the count of applied blocks from 1 to 25, which the slot survives; one more makes
  // 26 and clears it.
  for (int i = 0; i < 24; ++i) Apply(quiet);
  EXPECT_TRUE(p_.services[0].HasService());
  Apply(quiet);
  EXPECT_FALSE(p_.services[0].HasService());
}

TEST_F(FacApplicationTest, NewCountdownLongAfterAStopAnnouncementClearsIt) {
  ParamsLock lock(p_);
  p_.transmissionStopCount.store(1);
  p_.transmissionStopMs = Now();
  clock_.Advance(2400ms);
  Apply(Reconfig(2, 2, false));  // exactly two superframes: still the same stop
  EXPECT_EQ(p_.transmissionStopCount.load(), 1);
  // Ends the running countdown, so the next index counts as a new one. That starts 2401 ms after
  // the stop, 1 ms past two superframes.
  Apply(Reconfig(0, 0, true));
  clock_.Advance(1ms);
  Apply(Reconfig(3, 3, false));
  EXPECT_EQ(p_.transmissionStopCount.load(), 0);
  EXPECT_EQ(p_.transmissionStopMs, -1);
}

}  // namespace
}  // namespace drm
