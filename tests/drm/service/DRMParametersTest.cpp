/*
 * Exercises the shared receiver state by itself: occupancy fitted to the robustness mode, service
 * slots and their expiry, staged SDC changes, the change flag, and snapshots taken while another
 * thread writes. Tests that touch the plain fields hold ParamsLock, which may be taken again by
 * the same thread. TakeChanged reads the change flag and clears it, so several tests call it once
 * just to drop the mark left by their own setup; without that, the next check would see an old
 * notification.
 */
#include "drm/service/DRMParameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drm/rx/SuperframeLayout.h"

namespace drm {
namespace {

TEST(DRMParametersTest, StartsEmpty) {
  DRMParameters p;
  EXPECT_EQ(p.GetSpectrumOccupancy(), 3);
  EXPECT_EQ(p.GetSampleRate(), 48000);
  EXPECT_EQ(p.GetRobustnessMode(), RobustnessMode::None);
  EXPECT_EQ(p.GetCellLayout(), nullptr);
  // The mark for an empty slot is 2^25, above anything the 24-bit service id of a FAC block can
  // hold, so it cannot collide with a received id.
  for (const auto& s : p.Services()) EXPECT_EQ(s.serviceId, 0x2000000u);
  EXPECT_FALSE(p.IsRecent(4000));
  EXPECT_EQ(p.ewfForcedShortId.load(), -1);
}

// Counts fetches through the layout seam and hands out real layouts from the cache.
struct CountingSource {
  // Shared with the function returned by Source(), so the test reads the count that the copy
  // stored in DRMParameters increments.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  DRMParameters::LayoutSource Source() {
    // Captures the pointer rather than this, so the returned function does not depend on the
    // lifetime of the CountingSource.
    auto c = calls;
    return [c](RobustnessMode m, int o, int r) {
      ++*c;
      return rx::getSuperframeLayout(m, o, r);
    };
  }
};

TEST(DRMParametersTest, ModeFitsOccupancyAndFetchesLayoutOnlyOnChange) {
  DRMParameters p;
  CountingSource src;
  p.SetLayoutSource(src.Source());

  p.SetSpectrumOccupancy(2);  // no mode yet: stored without a fetch
  EXPECT_EQ(p.GetSpectrumOccupancy(), 2);
  EXPECT_EQ(*src.calls, 0);

  p.SetRobustnessMode(RobustnessMode::C);  // C knows only 3 and 5
  // The stored 2 is fitted to 3 in the same step, and mode and occupancy together cost one fetch,
  // not two.
  EXPECT_EQ(p.GetSpectrumOccupancy(), 3);
  EXPECT_EQ(*src.calls, 1);
  EXPECT_NE(p.GetCellLayout(), nullptr);
  p.SetRobustnessMode(RobustnessMode::C);
  EXPECT_EQ(*src.calls, 1);

  p.SetRobustnessMode(RobustnessMode::E);
  EXPECT_EQ(p.GetSpectrumOccupancy(), 0);
  p.SetSpectrumOccupancy(1);  // undefined for mode E: ignored
  EXPECT_EQ(p.GetSpectrumOccupancy(), 0);
  // One fetch for C and one for E; the refused occupancy adds none.
  EXPECT_EQ(*src.calls, 2);

  p.SetRobustnessMode(rx::RobustnessMode::B);  // mode B keeps any occupancy
  p.SetSpectrumOccupancy(1);
  EXPECT_EQ(p.GetSpectrumOccupancy(), 1);
  // Mode B is the third fetch, with occupancy 0 left over from mode E, and the change to 1 is the
  // fourth.
  EXPECT_EQ(*src.calls, 4);
}

// A value the mode does not know falls back to 3 in modes C and D (2 and 4 in the rows below) and
// to 0 in mode E; a value it knows, or one given while there is no mode, passes unchanged.
TEST(DRMParametersTest, FitOccupancyToModeTable) {
  struct Case { RobustnessMode mode; int in, out; };
  const Case cases[] = {{RobustnessMode::None, 2, 2}, {RobustnessMode::A, 1, 1}, {RobustnessMode::B, 5, 5},
                        {RobustnessMode::C, 2, 3},    {RobustnessMode::C, 5, 5}, {RobustnessMode::D, 4, 3},
                        {RobustnessMode::D, 3, 3},    {RobustnessMode::E, 3, 0}};
  for (const auto& c : cases) EXPECT_EQ(FitOccupancyToMode(c.mode, c.in), c.out) << c.in;
}

TEST(DRMParametersTest, ReplaceServiceSlotClearsOnlyOnRealReplacement) {
  DRMParameters p;
  ParamsLock lock(p);  // one thread: the calls below take it again
  p.ReplaceServiceSlot(0, 0x123456);  // empty -> id: notifies, keeps the other fields
  EXPECT_TRUE(p.TakeChanged());
  p.services[0].label = "Radio";
  p.services[0].audio.streamId = 0;
  // Data components are keyed by stream id, then packet id.
  p.services[0].dataComponents[{1, 0}] = DataComponent{};

  p.ReplaceServiceSlot(0, 0x123456);  // same id
  EXPECT_FALSE(p.TakeChanged());
  EXPECT_EQ(p.services[0].label, "Radio");

  p.ReplaceServiceSlot(0, 0x654321);
  EXPECT_TRUE(p.TakeChanged());
  EXPECT_TRUE(p.services[0].label.empty());
  // 5 stands for no audio stream; 0 would not do, as it is a stream id in use.
  EXPECT_EQ(p.services[0].audio.streamId, 5);
  EXPECT_TRUE(p.services[0].dataComponents.empty());

  p.ReplaceServiceSlot(7, 0x111111);  // out of range: ignored
  EXPECT_FALSE(p.TakeChanged());
}

// With 30 FAC blocks applied and a limit of 25, a slot last announced at 4 is 26 blocks old and
// goes, while one announced at 5 is exactly 25 old and stays.
TEST(DRMParametersTest, GhostSlotExpiresAfterMoreThanLimitFacFrames) {
  for (auto [announced, expired] : {std::pair{4u, true}, std::pair{5u, false}}) {
    DRMParameters p;
    ParamsLock lock(p);
    p.ReplaceServiceSlot(1, 0xABCDEF);
    // Drops the mark set by filling the slot, so the later check sees only what the expiry did.
    p.TakeChanged();
    p.facApplyCount = 30;
    p.slotLastAnnounced[1] = announced;
    p.services[1].serviceDescriptor = 10;
    p.ExpireGhostSlots(25);
    EXPECT_EQ(!p.services[1].HasService(), expired) << announced;
    EXPECT_EQ(p.TakeChanged(), expired);
    if (expired) {
      EXPECT_EQ(p.services[1].serviceDescriptor, 0);
    }
  }
}

TEST(DRMParametersTest, AudioRecordExpiresAfterTwentyOtherSightings) {
  DRMParameters p;
  ParamsLock lock(p);
  p.ReplaceServiceSlot(0, 0x100000);
  StreamSlot a;
  a.streamId = 0;
  a.audioCoding = 0;
  p.audioSightings = 9;
  // The sighting counter goes from 9 to 10 first, and the record is stamped with the new value.
  p.SetAudioParameters(0, a);  // stamp 10
  ASSERT_EQ(p.services[0].audio.sightingStamp, 10u);
  // 30 - 10 = 20 sightings since the stamp is still within the limit; 31 makes it 21 and the
  // record is cleared.
  p.audioSightings = 30;
  p.ExpireStaleComponents();
  EXPECT_EQ(p.services[0].audio.streamId, 0);
  p.audioSightings = 31;
  p.TakeChanged();
  p.ExpireStaleComponents();
  EXPECT_EQ(p.services[0].audio.streamId, 5);
  EXPECT_TRUE(p.TakeChanged());
}

TEST(DRMParametersTest, AudioParametersKeepEarlierCodecConfigAndNotifyOnlyOnChange) {
  DRMParameters p;
  ParamsLock lock(p);
  StreamSlot a;
  a.streamId = 0;
  a.audioCoding = 3;
  a.sampleRateCode = 4;
  a.codecConfig = {1, 2, 3};
  p.SetAudioParameters(0, a);
  EXPECT_TRUE(p.TakeChanged());

  StreamSlot b = a;
  b.codecConfig.clear();
  p.SetAudioParameters(0, b);  // no config in the entity: the stored one stays
  EXPECT_EQ(p.services[0].audio.codecConfig, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(p.TakeChanged());
  // The stamp moves with every sighting, changed or not: it serves expiry, while the change flag
  // serves the readers of the state.
  EXPECT_EQ(p.services[0].audio.sightingStamp, 2u);

  b.sampleRateCode = 5;  // another rate: the old configuration does not fit
  p.SetAudioParameters(0, b);
  EXPECT_TRUE(p.services[0].audio.codecConfig.empty());
  EXPECT_TRUE(p.TakeChanged());
}

TEST(DRMParametersTest, CommitDefersXheAacWithoutConfigAndRenewsKnownComponents) {
  DRMParameters p;
  ParamsLock lock(p);
  p.next.audioStaged[0] = true;
  p.next.audio[0].streamId = 1;
  p.next.audio[0].audioCoding = 3;  // no configuration bytes
  p.next.audioStaged[1] = true;
  p.next.audio[1].streamId = 2;
  p.next.audio[1].audioCoding = 0;
  p.next.dataStaged[2] = true;
  p.next.data[2].streamId = 3;
  p.next.data[2].packetId = 1;
  p.next.data[2].userApplicationType = 7;
  p.CommitSdcReconfiguration();
  // Slot 0 is held back, because coding 3 cannot be used without its configuration bytes; slot 1,
  // with coding 0, goes through in the same commit.
  EXPECT_EQ(p.services[0].audio.streamId, 5);
  EXPECT_EQ(p.services[1].audio.streamId, 2);
  ASSERT_EQ(p.services[2].dataComponents.count({3, 1}), 1u);
  EXPECT_EQ(p.services[2].dataComponents.at({3, 1}).sightingStamp, 1u);
  EXPECT_TRUE(p.TakeChanged());

  // Only the audio flags are cleared. The commit leaves the staged flags set, so the data
  // component of slot 2 is committed a second time.
  p.next.audioStaged = {};
  p.CommitSdcReconfiguration();  // same component again: only the stamp moves
  EXPECT_EQ(p.services[2].dataComponents.at({3, 1}).sightingStamp, 2u);
  EXPECT_FALSE(p.TakeChanged());
}

// The mark is a flag and not a queue: five notifications give one true, so whoever takes it has to
// read the whole current state.
TEST(DRMParametersTest, TakeChangedCollapsesNotifications) {
  DRMParameters p;
  for (int i = 0; i < 5; ++i) p.NotifyChanged();
  EXPECT_TRUE(p.TakeChanged());
  EXPECT_FALSE(p.TakeChanged());
}

// The channel snapshot is what the FAC and SDC application last set, every field of it (a field
// the copy forgot would read its default to the status publisher and the diagnostic line).
TEST(DRMParametersTest, ChannelSnapshotCarriesWhatWasSet) {
  DRMParameters p;
  p.SetSampleRate(192000);
  p.SetRobustnessMode(RobustnessMode::E);
  p.SetInterleaver(true);
  p.SetMscMode(1);
  p.SetSdcMode(1, 1);
  p.ReplaceServiceSlot(2, 0x1234);
  {
    // These fields are written directly, not through a setter, so the test has to hold the lock
    // itself.
    ParamsLock lock(p);
    p.multiplex.protectionA = 1;
    p.facStatus.goodCount = 7;
    p.sdcStatus.count = 9;
  }
  const ChannelSnapshot c = p.Channel();
  EXPECT_EQ(c.robustnessMode, RobustnessMode::E);
  // No occupancy was set here; 0 comes from the switch to mode E.
  EXPECT_EQ(c.spectrumOccupancy, 0);
  EXPECT_EQ(c.sampleRate, 192000);
  ASSERT_NE(c.cellLayout, nullptr);
  // The snapshot shares the layout object instead of building its own.
  EXPECT_EQ(c.cellLayout, p.GetCellLayout());
  EXPECT_TRUE(c.shortInterleaving);
  EXPECT_EQ(c.mscMode, 1);
  EXPECT_EQ(c.sdc16Qam, 1);
  EXPECT_EQ(c.modeESdcBit, 1);
  EXPECT_EQ(c.multiplex.protectionA, 1);
  EXPECT_EQ(c.facStatus.goodCount, 7);
  EXPECT_EQ(c.sdcStatus.count, 9);
  EXPECT_EQ(c.serviceIds[2], 0x1234u);
  EXPECT_TRUE(c.AnyService());
}

// A writer changes fields in pairs under one hold of the lock; snapshots never show half a pair.
TEST(DRMParametersTest, SnapshotsNeverShowHalfAnUpdate) {
  DRMParameters p;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::int32_t i = 1; !stop.load(); ++i) {
      // Taken anew in each round: all six writes fall under one hold, and the release in between
      // gives the reader its turn.
      ParamsLock lock(p);
      p.multiplex.lengthA[0] = i;
      p.multiplex.lengthB[0] = -i;
      p.front.freqOffsetAcq = i;
      p.front.freqOffsetTrk = -i;
      p.services[1].serviceId = static_cast<std::uint32_t>(i);
      p.services[1].label = std::to_string(i);
    }
  });
  int torn = 0;
  for (int k = 0; k < 2000; ++k) {
    const ChannelSnapshot c = p.Channel();
    const FrontLayerSnapshot f = p.FrontLayer();
    const auto services = p.Services();
    // Each pair is compared within one snapshot, since the three calls may see different rounds of
    // the writer. Before the first write both numbers are 0, which also matches.
    torn += c.multiplex.lengthA[0] != -c.multiplex.lengthB[0];
    torn += f.freqOffsetAcq != -f.freqOffsetTrk;
    // An empty slot has no label, so without the HasService test the state before the first write
    // would count as torn.
    torn += services[1].HasService() && services[1].label != std::to_string(services[1].serviceId);
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(torn, 0);
}

// No values are compared. The reader takes no ParamsLock while the writer changes the same state
// under it, so the test shows its result by finishing, and a race detector can watch the accesses.
TEST(DRMParametersTest, LockFreeReadersRaceWithWriters) {
  DRMParameters p;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)p.IsRecent(1000);
      (void)p.numAudioServices.load();
      (void)p.reconfigurationTimeMs.load();
      (void)p.TakeChanged();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ParamsLock lock(p);
    p.SetServiceCounts(i % 3, 1);
    p.reconfigurationAnnouncedMs.store(i);
    p.reconfigurationTimeMs.store(i);
    p.ReplaceServiceSlot(0, static_cast<std::uint32_t>(i));
  }
  stop.store(true);
  reader.join();
  SUCCEED();
}

}  // namespace
}  // namespace drm
