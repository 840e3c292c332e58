// The Layer-4 data decoder with emergency-broadcast managers: one per packet id of user
// application 0x44B, fed from the packet stream, found by packet id, kept across reconfigurations
// that empty their segment assemblers; and the test transmitter's JSON "emergency" member.
#include <gtest/gtest.h>

#include "drm/data/DataComponents.h"
#include "drm/data/Layer4DataDecoder.h"
#include "drm/stream/BitFrame.h"
#include "testkit/drmtx/EmergencyWriter.h"
#include "testkit/drmtx/JsonConfig.h"
#include "testkit/drmtx/PacketCarousel.h"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Shared by the configured components and the carousel, which must agree on the packet size.
constexpr int kEmergencyPacketLength = 40;

// Builds the data units of a single command table that sets the default volume. Equal arguments
// give the same table, which lets the test tell a suppressed repetition from a table handled
// again.
std::vector<Bytes> VolumeUnits(int volume) {
  return testtx::EmgCarouselUnits({{3, 1, testtx::EmgCommandTableBytes({{6, testtx::EmgVolumeBody(volume, {})}}), {}}}, 50);
}

// Writes and decodes one frame at a time on the calling thread, so nothing piles up in the stream.
// Each frame holds 8 packets of 43 bytes, 40 of data and 3 of overhead, 344 bytes in all. A failed
// ASSERT leaves only this function, and the calling test goes on.
void Send(ThreadSafeStream& msc, Layer4DataDecoder& dec, testtx::PacketCarousel& carousel, int frames) {
  Bytes frame(8 * (kEmergencyPacketLength + 3));
  for (int i = 0; i < frames; ++i) {
    carousel.Fill(frame);
    ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(frame.size() * 8), frame));
    ASSERT_EQ(dec.Process(), LayerStatus::kOk);
  }
}

TEST(Layer4DataEmergencyTest, ManagersPerPacketIdFedAndKeptAcrossReconfiguration) {
  DRMParameters params;
  ThreadSafeStream msc(1 << 20);
  test::AddPacketComponent(params, 0, 0x7000, 1, 0x44B, kEmergencyPacketLength);
  test::AddPacketComponent(params, 1, 0x7001, 2, 0x44A, kEmergencyPacketLength);
  Layer4DataDecoder dec(&msc, &params, 0, false);
  // No manager exists before Initialize, so even the request for a default one gives null.
  EXPECT_EQ(dec.GetEmergencyManager(-1), nullptr);
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  EmergencyBroadcastManager* m = dec.GetEmergencyManager(1);
  ASSERT_NE(m, nullptr);
  // Ids 0 and 2 get null rather than a substitute: 0 has no component and 2 carries another
  // application. The values -1 and 4 lie outside the two-bit packet id range and fall back to an
  // existing manager.
  EXPECT_EQ(dec.GetEmergencyManager(0), nullptr);
  EXPECT_EQ(dec.GetEmergencyManager(2), nullptr);
  EXPECT_EQ(dec.GetEmergencyManager(-1), m);
  EXPECT_EQ(dec.GetEmergencyManager(4), m);

  testtx::PacketCarousel carousel(kEmergencyPacketLength);
  // Only packet id 1 is ever given units, which is why the manager added later for id 0 still has
  // no data at the end.
  carousel.SetUnits(1, VolumeUnits(4));
  Send(msc, dec, carousel, 4);
  EXPECT_TRUE(m->HasData());
  EXPECT_EQ(m->GetStateRevision(), 1u);  // repetitions are suppressed
  EXPECT_EQ(m->GetControlState().defaultVolume, 4);

  // Packet id 0 joins the application: the existing manager stays, a new one appears; the
  // reconfiguration empties the assembler, so the same table is handled once more.
  test::AddPacketComponent(params, 2, 0x7002, 0, 0x44B, kEmergencyPacketLength);
  ASSERT_EQ(dec.Reconfigure(), LayerStatus::kOk);
  // The pointer taken before Reconfigure must stay valid and keep its state, since the revision
  // below goes on from 1 to 2 instead of starting over.
  EXPECT_EQ(dec.GetEmergencyManager(1), m);
  ASSERT_NE(dec.GetEmergencyManager(0), nullptr);
  // The fallback now picks the lower id, so -1 need not name the same manager after a
  // reconfiguration.
  EXPECT_EQ(dec.GetEmergencyManager(-1), dec.GetEmergencyManager(0));
  Send(msc, dec, carousel, 4);
  EXPECT_EQ(m->GetStateRevision(), 2u);
  EXPECT_FALSE(dec.GetEmergencyManager(0)->HasData());
}

TEST(Layer4DataEmergencyTest, TransmitterJsonMemberCarriesTheTables) {
  const testtx::TxJob job = testtx::ParseTxJob(R"({"services": [{"data": true, "application": {"packet_id": 1,
      "emergency": {"field_bytes": 40, "tables": [
        {"type": "content", "ebm_id": "00000000000000000000000000000000007", "update_seq": 2,
         "items": [{"language": "chi", "encoding": 1, "text": "地震"}, {"language": "eng", "encoding": 4, "bom": "be", "text": "Quake"}]},
        {"type": "auth", "long_items_hex": ["0102"], "tail_hex": "ff"},
        {"type": "commands", "commands": [{"reback_period": 600}, {"type": 9, "body_hex": "01"}]}]}}}]})");
  ASSERT_EQ(job.tx.services.size(), 1u);
  const testtx::DataParams& d = job.tx.services[0].data;
  // The JSON gives no application type; the "emergency" member alone selects 0x44B.
  EXPECT_EQ(d.userAppType, 0x44B);
  EmergencyBroadcastManager m;
  // The units go straight to the manager, with no packets or decoder between, so this checks the
  // tables themselves.
  for (const Bytes& u : d.units) m.OnDataGroup(u);
  // One step for each of the three tables, although the last one carries two commands.
  EXPECT_EQ(m.GetStateRevision(), 3u);
  const auto alerts = m.GetAlerts();
  // Only the content table makes an alert, and its two languages become two items of that alert.
  ASSERT_EQ(alerts.size(), 1u);
  ASSERT_EQ(alerts[0].content.items.size(), 2u);
  EXPECT_EQ(alerts[0].content.items[0].message.text, "地震");
  EXPECT_EQ(alerts[0].content.items[1].message.text, "Quake");
  EXPECT_EQ(m.GetControlState().rebackPeriod, 600u);
  EXPECT_EQ(m.GetRecentCommands(0).back().command.type, 9);

  // In order: an empty table list, an unknown table type, field_bytes of 2, an index entry with
  // the ebm_id "1", and a clock that is not a time. Each must throw while parsing, before a job
  // exists.
  for (const char* bad : {
           R"({"services": [{"data": true, "application": {"emergency": {"tables": []}}}]})",
           R"({"services": [{"data": true, "application": {"emergency": {"tables": [{"type": "news"}]}}}]})",
           R"({"services": [{"data": true, "application": {"emergency": {"field_bytes": 2, "tables": [{"type": "auth"}]}}}]})",
           R"({"services": [{"data": true, "application": {"emergency": {"tables": [{"type": "index", "entries": [{"ebm_id": "1"}]}]}}}]})",
           R"({"services": [{"data": true, "application": {"emergency": {"tables": [{"type": "commands", "commands": [{"clock": "today"}]}]}}}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(testtx::ParseTxJob(bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace drm
