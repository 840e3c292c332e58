/*
 * Feeds encoded SDC blocks to ApplySdc and checks what ends up in two places: the fields of
 * DRMParameters and the copy held by SdcInfoStore. A block is a vector with one bit per byte, so a
 * test can damage or cut it at a chosen bit. The entities' version argument decides the route: 0
 * changes the current services, while 1 stages values in p_.next until a current multiplex with
 * the announced lengths arrives. The fixture's parameters keep their state between Apply calls, so
 * the order of blocks within a test matters. Time moves only when a test advances the fake clock.
 */
#include "drm/service/SdcApplication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "SdcTestEncoder.h"
#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/data/SdcInfoChain.h"
#include "drm/service/Utf8.h"

namespace drm {
namespace {

using namespace std::chrono_literals;
using test::SdcBlock;

class SdcApplicationTest : public ::testing::Test {
 protected:
  SdcApplicationTest() {
    clock_.Advance(1h);
    p_.SetClock(clock_);
  }
  // Passes the flag by address, so a test switches between applying and mere checking by setting
  // apply_ before the call.
  DecodeState Apply(const std::vector<std::uint8_t>& bits) { return ApplySdc(&apply_, bits, p_); }

  // The declaration order matters: p_ goes on reading this clock after SetClock, and info_ is
  // built from p_. Members are destroyed in reverse, so each one outlives those that depend on it.
  mivo::FakeClock clock_;
  DRMParameters p_;
  SdcInfoChain info_{p_};
  bool apply_ = true;
};

TEST_F(SdcApplicationTest, FullBlockFillsParametersAndStore) {
  // The lock is held across Apply as well as the reads below, because the test touches the fields
  // of p_ directly.
  ParamsLock lock(p_);
  using namespace test;
  // The services get their ids first, so that the entities for short ids 0 and 1 find occupied
  // slots to fill.
  p_.ReplaceServiceSlot(0, 0x10A0B0);
  p_.ReplaceServiceSlot(1, 0x10A0B1);
  const auto block = SdcBlock(0, {
      MultiplexEntity(0, 1, 0, {{0, 180}, {0, 40}}),
      LabelEntity(0, "DRM_radio_kuwait"),
      AfEntity(0, 1, 0, 0, 0, false, 0, 0, {{0, 15110}, {1, 1000}}),
      DabAppEntity(0, 1, 1, 1, 2, 40, 7),
      AnnouncementEntity(0, 0b0001, 0, 0, 0x00F, 0x008),
      RegionEntity(0, 1, 29, 47, 2, 3, {39}),
      TimeEntity(60000, 12, 34, true, 6),
      AudioEntity(0, 0, 0, 0, 1, 1, 3, 1, 0, 0),
      OtherServiceEntity(0, 1, 2, 0, 0, false, 0, 0, 3, 0x10A0B9, {{0, 9630}}),
      LanguageCountryEntity(0, "ara", "KW"),
      DetailedRegionEntity(0, 2, {{464, 752, 32, 48}}),
  });
  ASSERT_EQ(Apply(block), DecodeState::kGood);

  const ServiceSlot s0 = p_.services[0];
  EXPECT_EQ(s0.label, "DRM_radio_kuwait");
  EXPECT_EQ(s0.languageCode, "ara");
  EXPECT_EQ(s0.countryCode, "KW");
  EXPECT_EQ(s0.audio.streamId, 0);
  EXPECT_EQ(s0.audio.audioCoding, 0);  // AAC
  EXPECT_EQ(s0.audio.sbr, 1);
  EXPECT_EQ(s0.audio.audioMode, 1);       // parametric stereo
  // The entity carries 3, which is AAC's own code for 24 kHz. The stored value is 4 because the
  // parameters use one rate table for every coding.
  EXPECT_EQ(s0.audio.sampleRateCode, 4);  // 24 kHz core
  EXPECT_EQ(s0.audio.textFlag, 1);
  EXPECT_EQ(p_.multiplex.lengthB[0], 180);
  EXPECT_EQ(p_.multiplex.lengthB[1], 40);
  EXPECT_EQ(p_.multiplex.protectionA, 1);
  // Data components are keyed by a pair, here the third and fifth arguments of DabAppEntity, 1 and
  // 2. The count is asserted first because at() throws on a missing key.
  ASSERT_EQ(p_.services[1].dataComponents.count({1, 2}), 1u);
  EXPECT_EQ(p_.services[1].dataComponents.at({1, 2}).userApplicationType, 7);
  EXPECT_EQ(p_.services[1].dataComponents.at({1, 2}).packetLength, 40);
  // One announcement entity feeds both sides: the switching flags are checked here in the
  // parameters, the support flags further down in the store.
  ASSERT_EQ(p_.announcements.size(), 1u);
  EXPECT_EQ(p_.announcements[0].switchingFlags, 0x008);
  EXPECT_EQ(p_.afsIndex, 0);
  EXPECT_TRUE(p_.TakeChanged());

  const SdcInfo info = info_.Store().Copy();
  EXPECT_EQ(info.context.afsIndex, 0);
  EXPECT_EQ(info.context.afsComplete, 1);
  ASSERT_EQ(info.afLists.size(), 1u);
  EXPECT_EQ(info.afLists[0].frequencies[0].value, 15110);
  EXPECT_EQ(info.afLists[0].frequencies[1].multiplier, 1);
  EXPECT_EQ(info.afLists[0].flags.flagConflict, 0);
  ASSERT_EQ(info.announcements.size(), 1u);
  EXPECT_EQ(info.announcements[0].supportFlags, 0x00F);
  ASSERT_EQ(info.context.regions.size(), 2u);
  // Latitude is kept in sixteenths of a degree. The plain region entity sends whole degrees, so 29
  // becomes 464, the same number that the detailed region sends directly.
  EXPECT_EQ(info.context.regions.at(1)[0].latitude, 29 * 16);
  EXPECT_EQ(info.context.regions.at(2)[0].detailed, 1);
  ASSERT_EQ(info.otherServices.size(), 1u);
  EXPECT_EQ(info.otherServices[0].service.announcementIdFlag, 1);
  EXPECT_EQ(info.otherServices[0].service.otherServiceId, 0x10A0B9u);
  EXPECT_EQ(info.context.time.timeValid, 1);
  EXPECT_EQ(info.context.time.mjd, 60000u);  // 2023-02-25
  EXPECT_EQ(info.context.time.utcHour, 12);
  EXPECT_EQ(info.context.time.utcMinute, 34);
  // The entity codes the local offset in half hours: 6 * 30 = 180 minutes.
  EXPECT_EQ(info.context.time.localOffsetMinutes, 180);
  EXPECT_EQ(info.context.counters.malformedEntities, 0);
}

TEST_F(SdcApplicationTest, ScheduleStartsAtItsOwnMinute) {
  // MJD 60009 is a Monday; the schedule runs Mondays 06:07 for 90 minutes. The clock comes with
  // the block, so the check sees the schedule exactly as the store keeps it.
  ParamsLock lock(p_);
  ASSERT_EQ(Apply(SdcBlock(0, {test::ScheduleEntity(0, 3, 0x40, 6 * 60 + 7, 90), test::TimeEntity(60009, 6, 7)})),
            DecodeState::kGood);
  SdcInfo info = info_.Store().Copy();
  ASSERT_EQ(info.context.schedules.count(3), 1u);
  ASSERT_EQ(info.context.schedules.at(3).size(), 1u);
  EXPECT_EQ(info.context.schedules.at(3)[0].startMinute, 6 * 60 + 7);
  EXPECT_EQ(info.context.schedules.at(3)[0].durationMinutes, 90);
  EXPECT_EQ(SdcInfoStore::CheckSchedule(info.context, 3), 1);
  struct Case {
    int hour, minute, inside;
  };
  // The start is minute 367 and the length 90, so the end is minute 457, or 07:37. That minute
  // still counts as inside, and 07:38 is the first one outside. Only the copied context is
  // changed, so the store keeps its own time.
  for (const Case c : {Case{6, 6, 0}, Case{6, 7, 1}, Case{7, 37, 1}, Case{7, 38, 0}}) {
    info.context.time.utcHour = static_cast<std::uint8_t>(c.hour);
    info.context.time.utcMinute = static_cast<std::uint8_t>(c.minute);
    EXPECT_EQ(SdcInfoStore::CheckSchedule(info.context, 3), c.inside) << c.hour << ":" << c.minute;
  }
}

TEST_F(SdcApplicationTest, CrcErrorAppliesNothing) {
  ParamsLock lock(p_);
  auto block = SdcBlock(2, {test::LabelEntity(0, "X"), test::MultiplexEntity(0, 0, 0, {{0, 10}})});
  // A single flipped bit is enough to fail the CRC. The checks that follow show that neither the
  // AFS index 2 nor an entity gets through, and that the change flag stays down, since the CRC is
  // judged before anything is applied.
  block[30] ^= 1;
  EXPECT_EQ(Apply(block), DecodeState::kFailed);
  EXPECT_EQ(p_.afsIndex, -1);
  EXPECT_TRUE(p_.services[0].label.empty());
  EXPECT_EQ(p_.multiplex.lengthB[0], 0);
  EXPECT_EQ(info_.Store().Copy().context.afsIndex, -1);
  EXPECT_FALSE(p_.TakeChanged());
}

TEST_F(SdcApplicationTest, ApplyFlagOffOnlyVerifies) {
  ParamsLock lock(p_);
  // With the flag off the CRC still decides the result, so the state is kGood although the index
  // and the label keep their initial values.
  apply_ = false;
  EXPECT_EQ(Apply(SdcBlock(1, {test::LabelEntity(0, "X")})), DecodeState::kGood);
  EXPECT_EQ(p_.afsIndex, -1);
  EXPECT_TRUE(p_.services[0].label.empty());
}

TEST_F(SdcApplicationTest, InvalidUtf8InLabelsBecomesReplacementCharacters) {
  ParamsLock lock(p_);
  // The explicit length of 10 covers 5 letters and 5 further bytes. The lone lead byte C3 gives
  // one replacement and the parenthesis after it survives, FF gives one, and the cut sequence E2
  // 82 gives one for both of its bytes.
  ASSERT_EQ(Apply(SdcBlock(0, {test::LabelEntity(2, std::string("Radio\xC3(\xFF\xE2\x82", 10)),
                               test::LanguageCountryEntity(2, "d\x80u", "\xC0\xAF")})),
            DecodeState::kGood);
  EXPECT_EQ(p_.services[2].label, "Radio\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(p_.services[2].languageCode, "d\xEF\xBF\xBDu");
  // C0 can't start a valid sequence, so it and the AF after it are replaced separately, giving two
  // replacements for two bytes.
  EXPECT_EQ(p_.services[2].countryCode, "\xEF\xBF\xBD\xEF\xBF\xBD");
  const std::string ok = "\xD8\xA7\xD9\x84\xD9\x83\xD9\x88\xD9\x8A\xD8\xAA \xF0\x9F\x93\xBB";
  EXPECT_EQ(SanitizeUtf8(ok), ok);
  // ED A0 80 would encode a surrogate and F4 90 80 80 a value above U+10FFFF. Neither has a valid
  // prefix longer than its first byte, so each byte is replaced on its own: 3 + 4 = 7
  // replacements.
  EXPECT_EQ(SanitizeUtf8(std::string("\xED\xA0\x80\xF4\x90\x80\x80", 7)),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, JsonEscapingGivesAStringAJsonParserReadsBackAsTheSanitizedText) {
  // Every byte value, in runs that make valid and invalid sequences, quotes and control bytes.
  std::string bytes = "say \"hi\"\\ \n\t\x01\x1F\x7F";
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  bytes += "\xE2\x82\xAC \xF0\x9F\x93\xBB \xE2\x82 \xC0\xAF";
  const std::string json = SanitizeUtf8(bytes, Utf8Escape::kJson);
  // JSON forbids raw bytes below 0x20 inside a string. 0x7F may stay as it is, so it passes this
  // check.
  for (unsigned char c : json) EXPECT_GE(c, 0x20) << "control byte left unescaped";
  // The escaped text comes without surrounding quotes, so they are added here to make it a
  // complete JSON value.
  const auto parsed = nlohmann::json::parse("\"" + json + "\"");  // throws on ill-formed UTF-8
  EXPECT_EQ(parsed.get<std::string>(), SanitizeUtf8(bytes));
  EXPECT_EQ(SanitizeUtf8(std::string("a\"b\\c\nd\x01", 8), Utf8Escape::kJson), "a\\\"b\\\\c\\nd\\u0001");
}

TEST_F(SdcApplicationTest, StagedServicesCommitWhenTheAnnouncedMultiplexArrives) {
  ParamsLock lock(p_);
  using namespace test;
  p_.ReplaceServiceSlot(0, 0x111111);
  ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(0, 1, 1, {{0, 100}})})), DecodeState::kGood);

  // Announcement: next multiplex, next audio (xHE-AAC with its configuration), next data.
  ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(1, 1, 1, {{0, 120}, {0, 30}}),
                               AudioEntity(1, 0, 0, 3, 0, 2, 4, 0, 0, 0, {0xAB, 0xCD}),
                               DabAppEntity(1, 0, 1, 1, 3, 50, 2)})),
            DecodeState::kGood);
  EXPECT_TRUE(p_.IsRecent(1000));
  EXPECT_TRUE(p_.next.multiplexValid);
  EXPECT_TRUE(p_.next.audioStaged[0]);
  EXPECT_TRUE(p_.next.dataStaged[0]);
  // A slot without an audio record reads stream id 5, so this shows that staging has left the
  // current service alone.
  EXPECT_EQ(p_.services[0].audio.streamId, 5);  // not yet
  EXPECT_EQ(p_.multiplex.lengthB[0], 100);

  clock_.Advance(10s);
  // The lengths equal the announced ones and 10 s is within the allowed age, so this block commits
  // the staged audio and data. The staging area is emptied afterwards, which keeps a repeat of the
  // same multiplex from committing twice.
  ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(0, 1, 1, {{0, 120}, {0, 30}})})), DecodeState::kGood);
  EXPECT_EQ(p_.multiplex.lengthB[0], 120);
  EXPECT_EQ(p_.services[0].audio.audioCoding, 3);
  EXPECT_EQ(p_.services[0].audio.codecConfig, (std::vector<std::uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(p_.services[0].dataComponents.count({1, 3}), 1u);
  EXPECT_FALSE(p_.next.multiplexValid);
  EXPECT_FALSE(p_.next.audioStaged[0]);
}

// An audio entity without configuration bytes keeps the configuration received earlier only while
// the coding, the sample rate and the audio mode stay; a change of any of them leaves the decoder
// without one (it waits for the next entity that carries it) instead of handing it a configuration
// of another stream. Current and staged entities alike.
TEST_F(SdcApplicationTest, CodecConfigCarriesOverOnlyForTheSameStreamKind) {
  ParamsLock lock(p_);
  using namespace test;
  struct Case {
    const char* what;
    int coding, mode, rate;  // as the entity codes them
    // The rate expected after conversion. It lets the AAC case, code 3, be compared with xHE-AAC's
    // code 4, since both mean 24000.
    std::uint32_t hz;
    bool kept;
  };
  const Case cases[] = {
      {"same stream", 3, 2, 4, 24000, true},
      {"new sample rate", 3, 2, 7, 48000, false},
      {"new audio mode", 3, 0, 4, 24000, false},
      {"new coding", 0, 2, 3, 24000, false},  // AAC's code for 24 kHz
  };
  const std::vector<std::uint8_t> config{0xAB, 0xCD};
  for (const Case& c : cases) {
    for (const bool staged : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (staged ? ", staged" : ", current"));
      // Each case starts from a slot that holds the same xHE-AAC record: mode 2, rate code 4 and
      // two configuration bytes.
      p_.ReplaceServiceSlot(0, 0x111111);
      ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(0, 1, 1, {{0, 100}}),
                                   AudioEntity(0, 0, 0, 3, 0, 2, 4, 0, 0, 0, config)})),
                DecodeState::kGood);
      ASSERT_EQ(p_.services[0].audio.codecConfig, config);
      const auto entity = AudioEntity(staged ? 1 : 0, 0, 0, c.coding, 0, c.mode, c.rate, 0, 0, 0);
      if (staged) {
        // The staged path takes two blocks: the first announces length 120 together with the
        // audio, the second makes 120 current and so triggers the commit.
        ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(1, 1, 1, {{0, 120}}), entity})), DecodeState::kGood);
        ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(0, 1, 1, {{0, 120}})})), DecodeState::kGood);
      } else {
        ASSERT_EQ(Apply(SdcBlock(0, {entity})), DecodeState::kGood);
      }
      // What the audio decoder is set up with. A staged xHE-AAC record that has lost its
      // configuration is not committed: the service keeps its old record whole until the current
      // entity brings one.
      const bool deferred = staged && !c.kept && c.coding == 3;
      const AudioCodecConfig given = MakeAudioCodecConfig(p_.Services()[0].audio);
      EXPECT_EQ(given.coding, c.coding == 3 ? AudioCoding::Usac : AudioCoding::Aac);
      EXPECT_EQ(given.sampleRate, deferred ? 24000u : c.hz);
      EXPECT_EQ(given.audioMode, deferred ? 2 : c.mode);
      const std::size_t configBytes = given.configBytes.size() - 2;  // after the two header bytes
      EXPECT_EQ(configBytes, c.kept || deferred ? config.size() : 0u);
      p_.ReplaceServiceSlot(0, 0x222222);  // a fresh slot for the next case
      // A deferred audio record could otherwise still be staged and be committed by the next case.
      p_.next = NextConfiguration{};
    }
  }
}

TEST_F(SdcApplicationTest, DifferentMultiplexDiscardsTheStagedServices) {
  ParamsLock lock(p_);
  using namespace test;
  p_.ReplaceServiceSlot(0, 0x111111);
  ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(1, 1, 1, {{0, 120}}),
                               AudioEntity(1, 0, 0, 0, 1, 0, 3, 0, 0, 0)})),
            DecodeState::kGood);
  ASSERT_TRUE(p_.next.audioStaged[0]);
  // 99 doesn't match the announced 120, so the staged audio belongs to a multiplex that didn't
  // come and is dropped. The slot stays at stream id 5.
  ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(0, 1, 1, {{0, 99}})})), DecodeState::kGood);
  EXPECT_EQ(p_.services[0].audio.streamId, 5);
  EXPECT_FALSE(p_.next.audioStaged[0]);
  EXPECT_FALSE(p_.next.multiplexValid);
}

TEST_F(SdcApplicationTest, StaleAnnouncementIsNeitherCommittedNorDiscarded) {
  ParamsLock lock(p_);
  using namespace test;
  ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(1, 1, 1, {{0, 120}}),
                               AudioEntity(1, 0, 0, 0, 1, 0, 3, 0, 0, 0)})),
            DecodeState::kGood);
  // 61 s is past the age limit, so even the matching length 120 doesn't commit. The staged flag
  // stays set, as an outdated announcement is ignored, not cleared.
  clock_.Advance(61s);
  ASSERT_EQ(Apply(SdcBlock(0, {MultiplexEntity(0, 1, 1, {{0, 120}})})), DecodeState::kGood);
  EXPECT_EQ(p_.services[0].audio.streamId, 5);
  EXPECT_TRUE(p_.next.audioStaged[0]);
}

TEST_F(SdcApplicationTest, VersionOneMultiplexAloneOnlyAnnounces) {
  ParamsLock lock(p_);
  ASSERT_EQ(Apply(SdcBlock(0, {test::MultiplexEntity(1, 2, 3, {{0, 77}})})), DecodeState::kGood);
  EXPECT_EQ(p_.multiplex.lengthB[0], 0);
  EXPECT_EQ(p_.next.multiplex.lengthB[0], 77);
  EXPECT_EQ(p_.next.multiplex.protectionB, 3);
  // The clock hasn't moved since the block was applied, so the age is 0 and passes even a limit of
  // 0.
  EXPECT_TRUE(p_.IsRecent(0));
}

TEST_F(SdcApplicationTest, AnnouncementListFollowsTheLatestBlock) {
  ASSERT_EQ(Apply(SdcBlock(0, {test::AnnouncementEntity(0, 1, 0, 0, 8, 8)})), DecodeState::kGood);
  EXPECT_EQ(p_.GetAnnouncementEntries().size(), 1u);
  // A good block without an announcement entity empties the list, so an entry lasts only as long
  // as blocks repeat it.
  ASSERT_EQ(Apply(SdcBlock(0, {test::LabelEntity(0, "A")})), DecodeState::kGood);
  EXPECT_TRUE(p_.GetAnnouncementEntries().empty());
}

TEST_F(SdcApplicationTest, UnchangedDataComponentOnlyRenewsItsStamp) {
  ParamsLock lock(p_);
  p_.ReplaceServiceSlot(1, 0x222222);
  const auto block = SdcBlock(0, {test::DabAppEntity(0, 1, 2, 1, 0, 60, 7)});
  ASSERT_EQ(Apply(block), DecodeState::kGood);
  EXPECT_TRUE(p_.TakeChanged());
  ASSERT_EQ(Apply(block), DecodeState::kGood);
  // TakeChanged also clears the flag, so the call after the first block is needed for this one to
  // speak for the second block alone. The stamp rises to 2 all the same, which keeps the component
  // from looking old.
  EXPECT_FALSE(p_.TakeChanged());
  EXPECT_EQ(p_.services[1].dataComponents.at({2, 0}).sightingStamp, 2u);
}

TEST_F(SdcApplicationTest, TransmissionStopCountsAndKeepsTheLatestTime) {
  ParamsLock lock(p_);
  test::BitWriter stop;
  // Entity 10 with a four-bit body of zeros means a stop, not a channel change, which is why
  // channelValid stays false below.
  stop.Put(0, 4);
  const auto block = SdcBlock(0, {test::Entity(10, 1, stop)});
  ASSERT_EQ(Apply(block), DecodeState::kGood);
  const auto first = p_.transmissionStopMs;
  clock_.Advance(5s);
  ASSERT_EQ(Apply(block), DecodeState::kGood);
  EXPECT_EQ(p_.transmissionStopCount.load(), 2);
  EXPECT_EQ(p_.transmissionStopMs, first + 5000);
  EXPECT_FALSE(p_.next.channelValid);
  EXPECT_EQ(p_.next.channel.mscMode, 1);
}

TEST_F(SdcApplicationTest, MalformedEntitySkipsOnlyTheExpiry) {
  ParamsLock lock(p_);
  p_.ReplaceServiceSlot(0, 0x333333);
  StreamSlot old;
  old.streamId = 0;
  p_.SetAudioParameters(0, old);
  // The expiry compares a record's stamp with this counter. Raising it makes the record due for
  // removal at the next block that allows expiry.
  p_.audioSightings = 100;  // the record is stale
  test::BitWriter body;
  // Four bits plus three bytes is too short for entity 4, so the entity is refused while the label
  // after it is still applied.
  body.Put(1, 4 + 24);
  ASSERT_EQ(Apply(SdcBlock(0, {test::Entity(4, 0, body), test::LabelEntity(0, "Still")})),
            DecodeState::kDamaged);
  EXPECT_EQ(p_.services[0].label, "Still");
  EXPECT_EQ(p_.services[0].audio.streamId, 0);  // no expiry on a block with errors
  EXPECT_EQ(info_.Store().Copy().context.counters.malformedEntities, 1);
  // The first block without errors runs the expiry that was held back, and the slot returns to
  // stream id 5.
  ASSERT_EQ(Apply(SdcBlock(0, {test::LabelEntity(0, "Still")})), DecodeState::kGood);
  EXPECT_EQ(p_.services[0].audio.streamId, 5);
}

}  // namespace
}  // namespace drm
