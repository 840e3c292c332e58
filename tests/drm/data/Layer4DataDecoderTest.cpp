/*
 * Feeds bit frames through a ThreadSafeStream into a Layer4DataDecoder and checks which data
 * units, statuses and packet counts come out. The decoder picks its components from the shared
 * DRMParameters by stream id, so these must be filled in before Initialize. One test runs the
 * decoder on its own thread, another calls Process directly, one frame per call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drm/data/Layer4DataDecoder.h"
#include "drm/data/PacketWriter.h"
#include "drm/stream/BitFrame.h"

namespace {

using namespace drm;
using Bytes = std::vector<std::uint8_t>;

class Layer4DataDecoderTest : public ::testing::Test {
 protected:
  // Components are keyed by stream and packet id, so a second call with the same slot and pair
  // replaces the first.
  void AddComponent(int slot, int stream, int packetId, int app, int length, int domain = 1) {
    drm::ParamsLock lock(params);
    ServiceSlot& s = params.services[static_cast<std::size_t>(slot)];
    s.serviceId = 0x5000u + static_cast<std::uint32_t>(slot);
    s.isDataService = 1;
    DataComponent c;
    c.streamId = stream;
    c.packetId = packetId;
    c.userApplicationType = app;
    c.packetLength = length;
    c.domain = domain;
    s.dataComponents[{stream, packetId}] = c;
  }
  DRMParameters params;
  ThreadSafeStream msc{1 << 20};
};

TEST_F(Layer4DataDecoderTest, DeliversUnitsOfItsStreamOnItsThread) {
  AddComponent(1, 2, 0, 2, 40);       // slideshow on stream 2
  AddComponent(2, 3, 1, 0x44A, 40);   // Journaline on another stream: not ours
  Layer4DataDecoder dec(&msc, &params, 2, false);
  const auto comps = dec.CollectComponents(false);
  ASSERT_EQ(comps.size(), 1u);
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  std::vector<DataUnit> got;
  dec.SetDataUnitHandler([&](const DataUnit& u, std::int64_t) { got.push_back(u); });
  dec.StartThread();
  // Each packet carries 40 data bytes, so the 150-byte unit takes 4 packets and the two frames
  // hold 8.
  test::PacketWriter w{40};
  Bytes unit(150);
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i);
  const Bytes frame = w.Unit(0, unit);
  ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(frame.size() * 8), frame));
  Bytes bad = w.Unit(0, unit);
  // Damages the first packet only; that one loss costs the whole second unit.
  bad[3] ^= 1;
  ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(bad.size() * 8), bad));
  msc.Finish();
  // Waits at most 400 times 5 ms, about 2 seconds, so a stuck decoder fails the checks below
  // instead of hanging the test.
  for (int i = 0; i < 400 && dec.Packets() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  dec.RequestStop();
  dec.JoinThread();
  // The handler fills got on the decoder's thread, so it is read only after the join.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, unit);
  EXPECT_EQ(got[0].kind, ApplicationKind::MotSlideshow);
  EXPECT_EQ(dec.DataUnits(), 1u);
  // 7 / 8 is 87.5 percent, cut to 87; taking the value resets the count, hence -1 next.
  EXPECT_EQ(dec.TakeGoodPacketPercent(), 87);  // 7 of 8 packets good
  EXPECT_EQ(dec.TakeGoodPacketPercent(), -1);
}

TEST_F(Layer4DataDecoderTest, UnroutedOrUnusableStreamsDoNotConfigure) {
  AddComponent(0, 0, 0, 0x99, 40);  // unknown application
  Layer4DataDecoder dec(&msc, &params, 0, false);
  EXPECT_EQ(dec.Initialize(), LayerStatus::kInitFailed);
  // An unconfigured decoder reads and discards frames.
  const Bytes junk(43, 0);
  ASSERT_TRUE(WriteBitFrame(msc, 43 * 8, junk));
  EXPECT_EQ(dec.Process(), LayerStatus::kOk);
  // An empty frame stands for one the receiver lost: nothing to demultiplex, nothing wrong.
  ASSERT_TRUE(WriteBitFrame(msc, 0, {}));
  EXPECT_EQ(dec.Process(), LayerStatus::kOk);
  // The length field is big-endian and counts bits: 0x01000000 is 16777216 bits, or 2097152 bytes.
  const std::uint8_t huge[4] = {0x01, 0x00, 0x00, 0x00};  // 2 MiB: damage
  ASSERT_TRUE(msc.WriteAll(huge, 4));
  EXPECT_EQ(dec.Process(), LayerStatus::kProcessingError);
  msc.Finish();
  EXPECT_EQ(dec.Process(), LayerStatus::kEndOfStream);
}

TEST_F(Layer4DataDecoderTest, SpiFollowsTheDecodersSwitch) {
  AddComponent(0, 0, 0, 7, 40);
  EXPECT_EQ(Layer4DataDecoder(&msc, &params, 0, false).Initialize(), LayerStatus::kInitFailed);
  EXPECT_EQ(Layer4DataDecoder(&msc, &params, 0, true).Initialize(), LayerStatus::kOk);
}

}  // namespace
