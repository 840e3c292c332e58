// The SDC information store, publisher and EWF fields as the receive chain uses them: SDC
// application and publishing on one thread, FAC resets on another, the supervisor reading.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drm/data/SdcInfoChain.h"
#include "drm/service/FacApplication.h"
#include "drm/service/SdcApplication.h"
#include "drm/service/SdcTestEncoder.h"

namespace drm {
namespace {

// The main thread plays the supervisor and polls until the SDC thread has applied its blocks and
// sets stop, which ends the FAC thread too.
TEST(SdcInfoThreadsTest, SdcFacAndSupervisorThreadsShareTheParameters) {
  using namespace test;
  DRMParameters p;
  SdcInfoChain info(p);
  p.ReplaceServiceSlot(0, 0x100000);
  std::atomic<bool> stop{false};

  std::thread sdc([&] {
    // ApplySdc takes this flag by address, so it is declared outside the loop and keeps its value
    // from block to block.
    bool apply = true;
    for (int i = 0; i < 300; ++i) {
      // The fields change at different rates, mixing repeats with changes: the frequency repeats
      // after 7 blocks, the switching flag flips every 50 and the day steps every 100.
      const auto block = SdcBlock(i % 4, {
          LabelEntity(0, "Radio"),
          AfEntity(i & 1, 1, 0, 0, 0, false, 0, 0, {{0, 1000 + i % 7}}),
          AnnouncementEntity(0, 1, 0, 0, 8, (i / 50) % 2 ? 8 : 0),
          TimeEntity(60000 + i / 100, 10, i % 60),
      });
      if (ApplySdc(&apply, block, p) == DecodeState::kGood) info.AfterGoodBlock();
    }
    stop.store(true);
  });
  std::thread fac([&] {
    int index = 0;
    while (!stop.load()) {
      rx::FacParseResult u;
      u.parsed = true;
      // The index cycles through 0, 1, 2, and only 0 reports the reconfiguration as ended.
      u.reconfigurationIndex = index;
      u.reconfigurationCountdown = index;
      u.reconfigurationEnded = index == 0;
      u.servicesDelivered = true;
      u.services = {{0, 0x100000, 0, 0, 0, 10, 0, true}};
      std::int32_t previous;
      {
        // The inner scope releases the lock before ApplyFacUpdate is called with p.
        ParamsLock lock(p);
        previous = p.reconfigurationIndex;
      }
      ApplyFacUpdate(u, true, previous, p);
      index = (index + 1) % 3;
    }
  });
  std::uint64_t seen = 0;
  while (!stop.load()) {
    info.Publisher().SetReceiverPosition({1, 29.0, 48.0});
    const std::uint64_t rev = info.Publisher().GetRevision();
    if (rev != seen) {
      seen = rev;
      (void)info.Publisher().GetSnapshot();
    }
    (void)p.ewfForcedShortId.load();
    (void)p.ewfActive.load();
    (void)p.reconfigurationTimeMs.load();
    (void)p.IsRecent(15000);
    (void)p.TakeChanged();
    (void)p.numAudioServices.load();
    std::this_thread::yield();
  }
  // Both writers must have ended before the label is read below without a lock.
  sdc.join();
  fac.join();
  EXPECT_GT(info.Publisher().GetRevision(), 0u);
  EXPECT_EQ(p.Services()[0].label, "Radio");
}

}  // namespace
}  // namespace drm
