/*
 * Checks SdcBlockParser::Parse by itself: an encoded block and a context go in, a status and an
 * ordered list of events come out. The parser's knowledge of earlier blocks comes from the
 * SdcParseContext argument, so a test sets up an earlier announcement by filling that in. The
 * events follow the order of the entities, framed by the AFS index at the start and the
 * end-of-block and expiry events at the end. A failed CRC gives no events, whereas a malformed
 * entity costs its own events and the expiry. The last test compares the date conversion with the
 * standard calendar.
 */
#include "drm/service/SdcBlockParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "SdcTestEncoder.h"
#include "common/CivilDate.h"

namespace drm {
namespace {

using test::SdcBlock;

// Reduces the events to their kinds, so that one comparison covers the order, the number and the
// absence of extra events.
std::vector<SdcEvent> Kinds(const SdcBlockResult& r) {
  std::vector<SdcEvent> k;
  for (const auto& e : r.events) k.push_back(e.kind);
  return k;
}

using E = SdcEvent;

// The entities a typical DRM30 multiplex sends, one of each kind this receiver uses.
std::vector<std::vector<std::uint8_t>> FullEntitySet() {
  using namespace test;
  // The order is that of the entity types, 0 up to 13, and the expected event list and its indexes
  // depend on it. An entity added in the middle shifts every index after it.
  return {
      MultiplexEntity(0, 1, 0, {{0, 180}, {10, 20}}),
      LabelEntity(0, "DRM_radio_kuwait"),
      AfEntity(0, 1, 0, 0, 0, true, 1, 2, {{0, 15110}, {1, 1000}}),
      DabAppEntity(0, 1, 1, 1, 2, 40, 7),
      AnnouncementEntity(0, 0b0001, 0, 0, 0x00F, 0x008),
      RegionEntity(0, 1, 29, 47, 2, 3, {39, 40}),
      TimeEntity(60000, 12, 34, true, -3),
      AudioEntity(0, 0, 0, 0, 1, 1, 3, 1, 0, 0),
      OtherServiceEntity(0, 0, 0, 1, 3, false, 0, 0, 3, 0xC0FFEE, {{0, 12}, {0, 205}}),
      LanguageCountryEntity(0, "ara", "KW"),
      DetailedRegionEntity(0, 2, {{464, 752, 32, 48}, {-16, -2870, 16, 16}}),
  };
}

TEST(SdcBlockParserTest, FullBlockGivesEventsInBlockOrder) {
  const auto block = SdcBlock(3, FullEntitySet());
  const auto r = SdcBlockParser::Parse(block, SdcParseContext{});
  ASSERT_EQ(r.status, DecodeState::kGood);
  EXPECT_EQ(r.afsIndex, 3);
  // One entity can give several events. The multiplex gives one per stream and then the
  // protection, and the detailed region gives one per rectangle, whereas the plain region gives a
  // single event that holds its zones. Entities with a version flag report kVersion ahead of their
  // content.
  const std::vector<SdcEvent> expected = {
      E::kAfsIndex, E::kStreamLengths, E::kStreamLengths, E::kCurrentProtection,  // entity 0
      E::kLabel,                                                                    // 1
      E::kVersion, E::kFrequencyList,                                              // 3
      E::kDataComponent,                                                           // 5
      E::kAnnouncementEntry, E::kVersion, E::kAnnouncement,                        // 6
      E::kVersion, E::kRegion,                                                     // 7
      E::kTime,                                                                    // 8
      E::kAudio,                                                                   // 9
      E::kVersion, E::kOtherService,                                               // 11
      E::kLanguageCountry,                                                         // 12
      E::kVersion, E::kRegion, E::kRegion,                                         // 13
      E::kEndOfBlock, E::kExpiry};
  ASSERT_EQ(Kinds(r), expected);  // the fields below are read by index

  const auto& ev = r.events;
  EXPECT_EQ(ev[1].streamIndex, 0);
  EXPECT_EQ(ev[1].multiplex.lengthB[0], 180);
  EXPECT_EQ(ev[2].multiplex.lengthA[1], 10);
  EXPECT_EQ(ev[2].multiplex.lengthB[1], 20);
  EXPECT_EQ(std::string(ev[4].bytes.begin(), ev[4].bytes.end()), "DRM_radio_kuwait");
  EXPECT_EQ(ev[6].afList.frequencies.size(), 2u);
  EXPECT_EQ(ev[6].afList.frequencies[1].multiplier, 1);
  EXPECT_EQ(ev[6].afList.frequencies[1].value, 1000);
  EXPECT_EQ(ev[6].afList.flags.regionId, 1);
  EXPECT_EQ(ev[6].afList.flags.scheduleId, 2);
  // 15 sets all four bits, so a list without a restriction holds for every short id.
  EXPECT_EQ(ev[6].afList.flags.shortIdFlags, 15);  // no service restriction field
  EXPECT_EQ(ev[7].data.userApplicationType, 7);
  EXPECT_EQ(ev[7].data.packetLength, 40);
  EXPECT_EQ(ev[12].region.latitude, 29 * 16);
  EXPECT_EQ(ev[12].region.cirafZones, (std::vector<std::uint8_t>{39, 40}));
  // The offset is signed and counted in half hours: -3 * 30 = -90 minutes.
  EXPECT_EQ(ev[13].time.localOffsetMinutes, -90);
  EXPECT_EQ(ev[14].audio.sampleRateCode, 4);  // 24 kHz
  EXPECT_EQ(ev[14].audio.sbr, 1);
  EXPECT_EQ(ev[14].audio.audioMode, 1);
  EXPECT_EQ(ev[16].otherServiceEntry.service.otherServiceId, 0xC0FFEEu);
  EXPECT_EQ(ev[16].otherServiceEntry.frequencies[1].value, 205);
  EXPECT_EQ(ev[19].region.latitude, 464);
  // -2870 sixteenths of a degree is -179.375 degrees, so this checks the sign of a longitude close
  // to the end of its range.
  EXPECT_EQ(ev[20].region.longitude, -2870);
}

TEST(SdcBlockParserTest, AnyFlippedBitFailsTheCrcWithoutEvents) {
  const auto block = SdcBlock(0, FullEntitySet());
  // Bits 0 to 3 are not transmitted (the CRC takes zeros for them); every other bit counts.
  for (std::size_t i = 4; i < block.size(); i += 37) {
    auto bad = block;
    bad[i] ^= 1;
    const auto r = SdcBlockParser::Parse(bad, SdcParseContext{});
    EXPECT_EQ(r.status, DecodeState::kFailed) << i;
    EXPECT_TRUE(r.events.empty());
  }
}

TEST(SdcBlockParserTest, ShortBlockCoversOnlyTheAfsIndex) {
  // 8 + 16 bits, cut to 19: no data field, the five missing CRC bits read as 0.
  int bad = 0;
  for (int afs = 0; afs < 16; ++afs) {
    auto block = SdcBlock(afs, {});
    ASSERT_EQ(block.size(), 24u);
    // The cut removes the last five CRC bits, which the parser then reads as zeros. The block can
    // match only if they were zeros already, so this is worked out before the resize and predicts
    // the result.
    const bool lastBitZero = std::all_of(block.begin() + 19, block.end(), [](auto b) { return b == 0; });
    block.resize(19);
    const auto r = SdcBlockParser::Parse(block, SdcParseContext{});
    EXPECT_EQ(r.status, lastBitZero ? DecodeState::kGood : DecodeState::kFailed) << afs;
    if (lastBitZero) {
      EXPECT_EQ(Kinds(r), (std::vector<SdcEvent>{E::kAfsIndex, E::kEndOfBlock, E::kExpiry}));
    }
    bad += lastBitZero ? 0 : 1;
  }
  // Makes sure that at least one index had a nonzero tail; without it the loop could pass with the
  // failing path never run.
  EXPECT_GT(bad, 0);
  const std::uint8_t zero = 0;  // an empty block: the CRC of one zero byte against 16 zero bits
  // The expectation is computed with the same CRC function, so the test doesn't depend on what the
  // CRC of a zero byte happens to be.
  EXPECT_EQ(SdcBlockParser::Parse({}, SdcParseContext{}).status,
            drm::rx::crc16(&zero, 1) == 0 ? DecodeState::kGood : DecodeState::kFailed);
}

TEST(SdcBlockParserTest, SkipsUnparsedTypesAndStopsAtPadding) {
  test::BitWriter skip;
  // Four bits plus two bytes makes a complete body, so the parser can step over an entity whose
  // type it doesn't use and still find the label behind it.
  skip.Put(0, 4 + 16);
  // The last argument of SdcBlock adds padding after the label. It must end the parsing quietly,
  // without a kMalformed event and with the expiry kept.
  const auto r = SdcBlockParser::Parse(
      SdcBlock(0, {test::Entity(2, 0, skip), test::Entity(14, 0, skip), test::Entity(15, 1, skip),
                   test::LabelEntity(1, "X")},
               40),
      SdcParseContext{});
  EXPECT_EQ(Kinds(r), (std::vector<SdcEvent>{E::kAfsIndex, E::kLabel, E::kEndOfBlock, E::kExpiry}));
}

TEST(SdcBlockParserTest, MalformedEntityKeepsOtherEventsButNoExpiry) {
  test::BitWriter body;  // entity 4 with L = 3
  body.Put(1, 4 + 24);
  const auto r = SdcBlockParser::Parse(
      SdcBlock(0, {test::LabelEntity(0, "A"), test::Entity(4, 0, body), test::LabelEntity(1, "B")}),
      SdcParseContext{});
  // The label after the bad entity is still found, because the entity's length tells where the
  // next one starts. The expiry is withheld because a record that seems missing may have been in
  // the damaged part.
  EXPECT_EQ(r.status, DecodeState::kDamaged);
  EXPECT_EQ(Kinds(r), (std::vector<SdcEvent>{E::kAfsIndex, E::kLabel, E::kMalformed, E::kLabel,
                                             E::kEndOfBlock}));
}

TEST(SdcBlockParserTest, ScheduleKeepsItsFieldsAndRefusesAStartPastTheDay) {
  struct Case {
    int id, days, start, duration;
    bool ok;
  };
  // The accepted cases reach the limits: 1439 is 23:59, the last minute of a day, and 16383 fills
  // 14 bits. The refused ones start at 1440 or later, or have a zero id, no day or no duration.
  const Case cases[] = {
      {1, 0x40, 0, 1, true},        {15, 0x7F, 1439, 16383, true}, {2, 0x01, 6 * 60 + 7, 90, true},
      {1, 0x40, 1440, 60, false},   {1, 0x40, 2047, 60, false},    {0, 0x40, 60, 60, false},
      {1, 0x00, 60, 60, false},     {1, 0x40, 60, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << ", id " << c.id);
    const auto r = SdcBlockParser::Parse(SdcBlock(0, {test::ScheduleEntity(1, c.id, c.days, c.start, c.duration)}),
                                         SdcParseContext{});
    if (!c.ok) {
      EXPECT_EQ(r.status, DecodeState::kDamaged);
      // A refused schedule gives no kVersion either, so a bad entity can't change the version
      // state of its type.
      EXPECT_EQ(Kinds(r), (std::vector<SdcEvent>{E::kAfsIndex, E::kMalformed, E::kEndOfBlock}));
      continue;
    }
    ASSERT_EQ(Kinds(r), (std::vector<SdcEvent>{E::kAfsIndex, E::kVersion, E::kSchedule, E::kEndOfBlock, E::kExpiry}));
    EXPECT_EQ(r.events[1].entityType, 4);
    EXPECT_EQ(r.events[1].versionFlag, 1);
    const SdcEntity& e = r.events[2];
    EXPECT_EQ(e.scheduleId, c.id);
    EXPECT_EQ(e.schedule.dayCode, c.days);
    EXPECT_EQ(e.schedule.startMinute, c.start);
    EXPECT_EQ(e.schedule.durationMinutes, c.duration);
  }
}

TEST(SdcBlockParserTest, AudioSampleRateCodesPerCoding) {
  struct Case { int coding, rate; bool ok; int hz100; };
  // AAC accepts 1, 3 and 5 here and refuses 0 and 4. The xHE-AAC codes agree with the parameters'
  // table, for example 4 for 24 kHz, whereas AAC's 3 has to be translated to 4 and its 5 to 7.
  const Case cases[] = {
      {0, 1, true, 120}, {0, 3, true, 240}, {0, 5, true, 480}, {0, 4, false, 0}, {0, 0, false, 0},
      {3, 0, true, 96},  {3, 1, true, 120}, {3, 4, true, 240}, {3, 7, true, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "coding " << c.coding << " rate " << c.rate);
    const auto r = SdcBlockParser::Parse(
        SdcBlock(0, {test::AudioEntity(0, 1, 2, c.coding, 0, 2, c.rate, 0, 0, 0, {0x12, 0x34})}),
        SdcParseContext{});
    EXPECT_EQ(r.status, c.ok ? DecodeState::kGood : DecodeState::kDamaged);
    if (!c.ok) continue;
    ASSERT_EQ(r.events.size(), 4u);
    const StreamSlot& a = r.events[1].audio;
    // The parameters' rate codes 0..7: 9.6, 12, 16, 19.2, 24, 32, 38.4 and 48 kHz.
    static constexpr int kRate100Hz[8] = {96, 120, 160, 192, 240, 320, 384, 480};
    // These are assertions, not expectations, because the value indexes an array of eight next; a
    // code out of range has to end the test first.
    ASSERT_GE(a.sampleRateCode, 0);
    ASSERT_LT(a.sampleRateCode, 8);
    EXPECT_EQ(kRate100Hz[a.sampleRateCode], c.hz100);
    // Only xHE-AAC carries configuration bytes; AAC's entity has none to take.
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(a.codecConfig, (c.coding == 3 ? Bytes{0x12, 0x34} : Bytes{}));
  }
}

TEST(SdcBlockParserTest, AnnouncedMultiplexThatArrivesCommitsAndDiscards) {
  SdcParseContext ctx;
  // Length 100 is the current state, and no announcement is pending in the context. The commit
  // below therefore rests on the announcement made earlier in the same block.
  ctx.lengthB = {100, 0, 0, 0};
  const auto r = SdcBlockParser::Parse(
      SdcBlock(0, {test::MultiplexEntity(1, 1, 0, {{0, 120}, {5, 6}}),
                   test::MultiplexEntity(0, 1, 0, {{0, 120}, {5, 6}})}),
      ctx);
  // kCommit has to come before kDiscardNext: the other way round, the staged services would be
  // gone before they could be taken over.
  EXPECT_EQ(Kinds(r), (std::vector<SdcEvent>{E::kAfsIndex, E::kNextMultiplex, E::kNextAnnounced,
                                             E::kStreamLengths, E::kStreamLengths,
                                             E::kCurrentProtection, E::kCommit, E::kDiscardNext,
                                             E::kEndOfBlock, E::kExpiry}));

  // A different multiplex discards without committing; one announced too long ago does neither.
  for (auto [age, expect] : {std::pair{1000, std::vector<SdcEvent>{E::kDiscardNext}},
                             std::pair{60001, std::vector<SdcEvent>{}}}) {
    SdcParseContext c2 = ctx;
    c2.nextMultiplexValid = true;
    c2.nextMultiplexAgeMs = age;
    c2.nextLengthB = {200, 0, 0, 0};
    const auto r2 =
        SdcBlockParser::Parse(SdcBlock(0, {test::MultiplexEntity(0, 1, 0, {{0, 120}})}), c2);
    std::vector<SdcEvent> want = {E::kAfsIndex, E::kStreamLengths, E::kCurrentProtection};
    // The expected extra events go between the protection and the end of the block, the place
    // where the parser decides about a pending announcement.
    want.insert(want.end(), expect.begin(), expect.end());
    want.push_back(E::kEndOfBlock);
    want.push_back(E::kExpiry);
    EXPECT_EQ(Kinds(r2), want) << age;
  }
}

TEST(SdcBlockParserTest, HierarchicalFirstStreamUsesTheHierarchicalLayout) {
  SdcParseContext ctx;
  // The MSC mode comes from the context, not from the entity, and the same bits would be read
  // differently under another mode.
  ctx.mscMode = 3;
  test::BitWriter b;
  b.Put(2, 2);
  b.Put(1, 2);
  // The hierarchical fields take 2 + 10 + 12 = 24 bits, as much as the two 12-bit lengths they
  // replace. The second stream, 11 and 22, therefore starts at its usual place.
  b.Put(3, 2);    // hierarchical protection
  b.Put(0, 10);   // rfu
  b.Put(77, 12);  // hierarchical length
  b.Put(11, 12);
  b.Put(22, 12);
  const auto r = SdcBlockParser::Parse(SdcBlock(0, {test::Entity(0, 0, b)}), ctx);
  ASSERT_EQ(r.status, DecodeState::kGood);
  ASSERT_GE(r.events.size(), 4u);
  // The hierarchical length ends up in lengthB of stream 0, so later code finds 77 where it finds
  // an ordinary length.
  EXPECT_EQ(r.events[1].multiplex.lengthB[0], 77);
  EXPECT_EQ(r.events[2].multiplex.lengthA[1], 11);
  EXPECT_EQ(r.events[3].multiplex.protectionHier, 3);
}

TEST(SdcBlockParserTest, ChannelParametersAndTransmissionStop) {
  test::BitWriter stop, other;
  stop.Put(0, 4);
  other.Put(1, 4);
  auto kinds = [](const std::vector<std::uint8_t>& e) {
    return Kinds(SdcBlockParser::Parse(SdcBlock(0, {e}), SdcParseContext{}));
  };
  EXPECT_EQ(kinds(test::Entity(10, 1, stop)),
            (std::vector<SdcEvent>{E::kAfsIndex, E::kTransmissionStop, E::kEndOfBlock, E::kExpiry}));
  // A short body with a value other than 0 is neither a stop nor an error: it gives no event of
  // its own, and the expiry still follows.
  EXPECT_EQ(kinds(test::Entity(10, 1, other)),
            (std::vector<SdcEvent>{E::kAfsIndex, E::kEndOfBlock, E::kExpiry}));

  // sdcMode: 1 for the flag 0 (mode E always signals 1).
  struct Case { int mode, modeE, msc, sdc; char letter; int code, sdcMode; };
  // The meaning of the MSC field depends on the mode E flag: 3 becomes code 1 under D but 0 under
  // E, and 0 becomes 2 under B but 1 with the flag set. The last case has no valid mode and still
  // gives the event.
  const Case cases[] = {{1, 0, 0, 0, 'B', 2, 1}, {3, 0, 3, 1, 'D', 1, 0}, {0, 1, 3, 0, 'E', 0, 0},
                        {2, 1, 0, 0, '?', 1, 0}};
  for (const auto& c : cases) {
    const auto r = SdcBlockParser::Parse(
        SdcBlock(0, {test::ChannelEntity(c.mode, c.modeE, 7, 1, c.msc, c.sdc, 5)}), SdcParseContext{});
    ASSERT_GE(r.events.size(), 2u);
    ASSERT_EQ(r.events[1].kind, E::kNextChannel);
    const AnnouncedChannel& ch = r.events[1].channel;
    EXPECT_EQ(ch.robustnessMode, rx::ModeFromLetter(c.letter));  // '?': no mode
    EXPECT_EQ(ch.mscMode, c.code);
    EXPECT_EQ(ch.sdcMode, c.sdcMode);
    // An occupancy out of range is replaced by 3 and doesn't cause the whole announcement to be
    // refused.
    EXPECT_EQ(ch.spectrumOccupancy, 3);  // 7 is not an occupancy
    EXPECT_TRUE(ch.shortInterleaving);
    EXPECT_EQ(ch.servicesCode, 5);
  }
}

TEST(SdcBlockParserTest, RegionAndOtherServiceChecks) {
  struct Case { std::vector<std::uint8_t> entity; std::vector<SdcEvent> kinds; DecodeState status; };
  const std::vector<SdcEvent> bad = {E::kAfsIndex, E::kMalformed, E::kEndOfBlock};
  // Some faults are only counted: the event appears, but the status stays kGood and the expiry
  // still runs. The detailed region with id 0 is one of these, whereas the plain region with id 0
  // damages the block.
  const std::vector<SdcEvent> countedOnly = {E::kAfsIndex, E::kMalformed, E::kEndOfBlock, E::kExpiry};
  const Case cases[] = {
      {test::DetailedRegionEntity(0, 0, {{0, 0, 1, 1}}), countedOnly, DecodeState::kGood},
      {test::RegionEntity(0, 0, 10, 10, 1, 1, {}), bad, DecodeState::kDamaged},    // id 0
      {test::RegionEntity(0, 1, 80, 10, 20, 1, {}), bad, DecodeState::kDamaged},   // past the pole
      {test::RegionEntity(0, 1, 10, 10, 1, 1, {86}), bad, DecodeState::kDamaged},  // no such zone
      {test::OtherServiceEntity(0, 0, 0, 0, 12, false, 0, 0, 0, 0, {}), countedOnly, DecodeState::kGood},
      {test::OtherServiceEntity(0, 0, 0, 0, 0, false, 0, 0, 2, 0, {}), bad, DecodeState::kDamaged},
  };
  for (const auto& c : cases) {
    const auto r = SdcBlockParser::Parse(SdcBlock(0, {c.entity}), SdcParseContext{});
    EXPECT_EQ(Kinds(r), c.kinds);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(SdcBlockParserTest, ApplicationWordOfDabApplication1098) {
  const auto r = SdcBlockParser::Parse(
      SdcBlock(0, {test::DabAppEntity(1, 2, 3, 1, 1, 96, 1098, 0xFFFF, 0x1234)}), SdcParseContext{});
  // The version argument of 1 turns the component into a staged one, and kNextAnnounced follows so
  // that the announcement gets its time.
  ASSERT_EQ(r.events[1].kind, E::kStagedDataComponent);
  EXPECT_EQ(r.events[2].kind, E::kNextAnnounced);
  // 1098 is greater than 1023, so it is correct only if more than ten bits of the type are read.
  EXPECT_EQ(r.events[1].data.userApplicationType, 1098);
  EXPECT_EQ(r.events[1].data.applicationWord, 0x1234);
  EXPECT_EQ(r.events[1].data.domain, 1);
  EXPECT_EQ(r.events[1].data.packetId, 1);
}

TEST(SdcBlockParserTest, TimeWithReservedBitsCarriesOnlyTheClock) {
  const auto r =
      SdcBlockParser::Parse(SdcBlock(0, {test::TimeEntity(59000, 7, 8, true, 2, 1)}), SdcParseContext{});
  ASSERT_GE(r.events.size(), 2u);
  ASSERT_EQ(r.events[1].kind, E::kTime);
  // The reserved bits make the date and the offset unusable, although both were sent. The hour and
  // the minute are still delivered, so a reader has to look at timeValid before using the date.
  EXPECT_EQ(r.events[1].time.timeValid, 0);
  EXPECT_EQ(r.events[1].time.utcHour, 7);
  EXPECT_EQ(r.events[1].time.utcMinute, 8);
  EXPECT_EQ(r.events[1].time.localOffsetPresent, 0);
}

// The date of a time entity's MJD (the information sink's schedules and the emergency clock
// convert it so).
TEST(SdcBlockParserTest, MjdMatchesTheCalendarLibrary) {
  using namespace std::chrono;
  // MJD 0 is 1858-11-17; cover the whole 17-bit range of entity 8 and well beyond.
  const sys_days epoch = sys_days{year{1858} / November / 17};
  // The loop starts well before 1970, so CivilFromDays also gets negative day numbers. Steps of 7
  // keep it short while it still passes through every month and many leap days.
  for (std::int32_t mjd = 0; mjd < 400000; mjd += 7) {
    const year_month_day ref{epoch + days{mjd}};
    std::int64_t y = 0;
    int m = 0, d = 0;
    mivo::CivilFromDays(mjd - mivo::kMjdOfUnixEpoch, y, m, d);
    ASSERT_EQ(y, static_cast<int>(ref.year())) << mjd;
    ASSERT_EQ(m, static_cast<int>(static_cast<unsigned>(ref.month()))) << mjd;
    ASSERT_EQ(d, static_cast<int>(static_cast<unsigned>(ref.day()))) << mjd;
  }
  std::int64_t y = 0;
  int m = 0, d = 0;
  mivo::CivilFromDays(60000 - mivo::kMjdOfUnixEpoch, y, m, d);  // a worked value: MJD 60000 is 2023-02-25
  // Packs the date into one number, 2023 * 10000 + 2 * 100 + 25, so that one comparison checks all
  // three parts.
  EXPECT_EQ(y * 10000 + m * 100 + d, 20230225);
}

}  // namespace
}  // namespace drm
