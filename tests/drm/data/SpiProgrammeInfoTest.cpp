// SPI programme information against the test-side SPI writer, hand-made byte ranges and Python's
// datetime as the oracle of the time arithmetic.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "drm/data/SpiProgrammeInfo.h"
#include "support/Command.h"
#include "support/DiagnosticsOnStderr.h"
#include "support/Numbered.h"
#include "testkit/drmtx/SpiWriter.h"

namespace {

using drm::SpiProgrammeInfo;
using drm::SpiSchedule;
using drm::testtx::SpiBytes;
using drm::testtx::SpiConcat;
using drm::testtx::SpiTagged;
using drm::testtx::SpiText;
using drm::testtx::SpiWriterProgramme;
using drm::testtx::SpiWriterProgrammeInfo;
using drm::testtx::SpiWriterSchedule;
using drm::testtx::SpiWriterTime;

constexpr std::int64_t kDay = 86400;
// MJD 61388 less 40587, the MJD of 1970-01-01, is 20801 days, and 20801 * 86400 gives this value.
constexpr std::int64_t k20261214 = 1797206400;  // 2026-12-14T00:00:00Z

// Sets only name, start and duration. Tests that need a short id, a description, a broadcast mark
// or seconds in the start time set them on the result.
SpiWriterProgramme Programme(const std::string& name, std::int64_t start, int duration = 1800) {
  SpiWriterProgramme p;
  p.name = name;
  p.start.unixSeconds = start;
  p.durationSeconds = duration;
  return p;
}

// The scope start carries neither seconds nor a local time offset. Tests that need an offset set
// it on the result, because it can move the schedule to another local day and so to another key.
SpiWriterSchedule Schedule(std::uint32_t service, std::int64_t start, std::vector<SpiWriterProgramme> programmes) {
  SpiWriterSchedule s;
  s.scopeStart = SpiWriterTime{start, false, {}};
  s.serviceScope = service;
  s.programmes = std::move(programmes);
  return s;
}

// The fixed 1 and the name are what the log line shows as tid=1 and name="PI.bin".
bool Decode(SpiProgrammeInfo& pi, const SpiBytes& doc, const char* name = "PI.bin") {
  return pi.Decode(doc.data(), doc.size(), 1, name);
}

// Each token pairs a byte with the text that replaces this byte in names and descriptions. The
// table is written into the document itself, so a document made without tokens leaves such bytes
// as they are.
SpiBytes Doc(std::vector<SpiWriterSchedule> schedules, std::vector<std::pair<std::uint8_t, std::string>> tokens = {}) {
  SpiWriterProgrammeInfo info;
  info.schedules = std::move(schedules);
  info.tokens = std::move(tokens);
  return drm::testtx::SpiProgrammeInformation(info);
}

TEST(SpiProgrammeInfoTest, WriterDocumentDecodesToWhatWasWritten) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  SpiWriterSchedule a = Schedule(0xE0A001, k20261214 + 6 * 3600, {});
  a.version = 7;
  // Two half hours ahead of 06:00 UTC is 07:00 local time, still 14 December, so the key keeps the
  // day 20261214.
  a.scopeStart->ltoHalfHours = 2;
  // The byte 0x01 here and 0x02 in the description are tokens. The table passed to Doc turns them
  // into "Radio" and "today".
  SpiWriterProgramme news = Programme("\x01 News", k20261214 + 6 * 3600 + 17, 3600);  // with seconds
  news.start.withSeconds = true;
  news.shortId = 0x123456;
  news.description = "Headlines \x02";
  news.broadcast = 1;
  // 65535 is the largest duration that two bytes hold. It must come back as a positive number of
  // seconds, so the field cannot be read as a signed 16-bit value.
  SpiWriterProgramme music = Programme("Music", k20261214 + 7 * 3600, 65535);
  music.broadcast = 2;
  a.programmes = {news, music};
  SpiWriterSchedule b = Schedule(0xE0A002, k20261214 + kDay, {Programme("Late", k20261214 + kDay + 60)});
  const SpiBytes doc = Doc({a, b}, {{1, "Radio"}, {2, "today"}});

  SpiProgrammeInfo pi;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Decode(pi, doc));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[SPI-PI] schedule E0A001|20261214 version=7 programmes=2 tid=1 name=\"PI.bin\""),
            std::string::npos)
      << log;
  ASSERT_EQ(pi.schedules().size(), 2u);
  // One step for each of the two schedules stored, not one for the document.
  EXPECT_EQ(pi.revision(), 2);
  const SpiSchedule& s = pi.schedules().at("E0A001|20261214");
  EXPECT_EQ(s.serviceId, 0xE0A001u);
  EXPECT_EQ(s.version, 7);
  EXPECT_EQ(s.start, k20261214 + 6 * 3600);
  EXPECT_EQ(s.ltoHalfHours, 2);
  ASSERT_EQ(s.programmes.size(), 2u);
  EXPECT_EQ(s.programmes[0].shortId, 0x123456u);
  EXPECT_EQ(s.programmes[0].name, "Radio News");
  EXPECT_EQ(s.programmes[0].description, "Headlines today");
  EXPECT_TRUE(s.programmes[0].onAir);
  EXPECT_EQ(s.programmes[0].start, k20261214 + 6 * 3600 + 17);
  EXPECT_EQ(s.programmes[0].durationSeconds, 3600);
  EXPECT_EQ(s.programmes[1].name, "Music");
  EXPECT_FALSE(s.programmes[1].onAir);
  EXPECT_EQ(s.programmes[1].durationSeconds, 65535);
  EXPECT_EQ(s.programmes[1].shortId, 0u);
  const SpiSchedule& t = pi.schedules().at("E0A002|20261215");
  EXPECT_EQ(t.version, 1);  // absent
  ASSERT_EQ(t.programmes.size(), 1u);
  EXPECT_EQ(t.programmes[0].start, k20261214 + kDay + 60);
  // The service id is printed in decimal here, unlike in the key: 0xE0A002 is 14721026.
  EXPECT_EQ(drm::FormatProgramme(t), "1|14721026|0," + std::to_string(k20261214 + kDay + 60) + ",1800,Late,;");
}

TEST(SpiProgrammeInfoTest, TokensExpandOnceAndAreCut) {
  SpiProgrammeInfo pi;
  const std::string e = "\xC3\xA9";  // U+00E9, two bytes
  std::string long254;
  // 127 characters of two bytes make 254 bytes. Ten of these tokens in one name give 2540 bytes,
  // far over the limit of 1024.
  for (int i = 0; i < 127; ++i) long254 += e;
  // Each programme tests one rule: a byte without a token, a token whose own text contains a token
  // byte, and a name that outgrows the limit when expanded.
  const SpiBytes doc = Doc({Schedule(1, k20261214,
                                     {Programme("\x01 News \x03", k20261214), Programme("\x02", k20261214 + 60),
                                      Programme("a" + std::string(10, '\x04'), k20261214 + 120)})},
                           {{1, "Radio"}, {2, "x\x01y"}, {4, long254}});
  ASSERT_TRUE(Decode(pi, doc));
  const auto& p = pi.schedules().begin()->second.programmes;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].name, "Radio News \x03");  // a byte without token stays
  EXPECT_EQ(p[1].name, "x\x01y");           // the token text is not expanded again
  // "a" and 1270 bytes of two-byte characters, cut at 1024 bytes without splitting one.
  std::string cut = "a";
  // 1 + 511 * 2 = 1023 bytes. One more character would end at byte 1025, so the cut falls one byte
  // short of the limit.
  for (int i = 0; i < 511; ++i) cut += e;
  EXPECT_EQ(p[2].name, cut);

  // A token whose text runs past the table ends the list; the tokens before it stay.
  SpiProgrammeInfo cut2;
  // An entry is the token byte, a length and the text. The first one is complete with "ok"; the
  // second claims 9 bytes and has a single one.
  const SpiBytes table = SpiTagged(0x04, SpiConcat({{1, 2, 'o', 'k'}, {2, 9, 'x'}}));
  const SpiBytes programme = drm::testtx::SpiProgrammeProgramme(Programme("\x01\x02", k20261214));
  const SpiBytes tokensDoc = SpiTagged(0x02, SpiConcat({table, SpiTagged(0x21, programme)}));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Decode(cut2, tokensDoc));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cut2.tokens().size(), 1u);
  // Token 2 was never stored, so its byte stays in the name next to the expanded "ok".
  EXPECT_EQ(cut2.schedules().begin()->second.programmes[0].name, "ok\x02");

  // A document of 3 bytes changes nothing, not even the token table.
  const SpiBytes tiny = {0x02, 0x01, 0x00};
  EXPECT_FALSE(Decode(pi, tiny));
  EXPECT_EQ(pi.tokens().at(1), "Radio");
  // Tokens belong to one document.
  ASSERT_TRUE(Decode(pi, Doc({Schedule(2, k20261214, {Programme("\x01", k20261214)})})));
  EXPECT_TRUE(pi.tokens().empty());
  // The "Radio" of the earlier document must not reach this name.
  EXPECT_EQ(pi.schedules().at("000002|20261214").programmes[0].name, "\x01");
}

TEST(SpiProgrammeInfoTest, RevisionCountsChangedSchedulesOnly) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  SpiProgrammeInfo pi;
  const SpiBytes doc = Doc({Schedule(1, k20261214, {Programme("A", k20261214)}),
                            Schedule(1, k20261214 + 3600, {Programme("A", k20261214)})});  // same key, same content
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Decode(pi, doc));
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[SPI-PI]"), 0u);
  // Only the first schedule counts. The second has the same version and programmes, and another
  // start within the same day is no change for the revision.
  EXPECT_EQ(pi.revision(), 1);
  EXPECT_EQ(pi.schedules().size(), 1u);
  EXPECT_EQ(pi.schedules().begin()->second.start, k20261214 + 3600);  // replaced all the same
  // The same document again: still true, no change, no line.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Decode(pi, doc));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pi.revision(), 1);
  // A second schedule of the same day that differs counts once more.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Decode(pi, Doc({Schedule(1, k20261214, {Programme("A", k20261214)}),
                              Schedule(1, k20261214 + 60, {Programme("B", k20261214)})})));
  testing::internal::GetCapturedStderr();
  // The first schedule of this document equals the stored one in content and adds nothing. The
  // second brings programme B and takes the revision from 1 to 2.
  EXPECT_EQ(pi.revision(), 2);
  EXPECT_EQ(pi.schedules().begin()->second.programmes[0].name, "B");
}

TEST(SpiProgrammeInfoTest, KeysByServiceAndLocalDay) {
  SpiProgrammeInfo pi;
  testing::internal::CaptureStderr();
  // 00:30 UTC with an offset of minus one hour is the previous local day.
  SpiWriterSchedule early = Schedule(0xE0A001, k20261214 + 1800, {});
  // Minus two half hours turns 00:30 into 23:30 on 13 December, which gives the key
  // E0A001|20261213.
  early.scopeStart->ltoHalfHours = -2;
  // 23:30 UTC plus one hour is the next day.
  SpiWriterSchedule late = Schedule(0xE0A002, k20261214 + kDay - 1800, {});
  late.scopeStart->ltoHalfHours = 2;
  // Without serviceScope: service 000000. Without scope: start 0, 1970-01-01.
  SpiWriterSchedule noService = Schedule(0, k20261214, {});
  noService.serviceScope.reset();
  SpiWriterSchedule noScope;  // an empty schedule element would be stepped over
  noScope.version = 1;
  ASSERT_TRUE(Decode(pi, Doc({early, late, noService, noScope})));
  // serviceScope ids: one of 4 bytes is ignored; a second 3-byte one does not replace the first.
  const SpiBytes scope = SpiTagged(0x24, SpiConcat({SpiTagged(0x80, drm::testtx::SpiTimeBytes({k20261214, false, {}})),
                                                    SpiTagged(0x25, SpiTagged(0x80, {0xE0, 0xA0, 0x09, 0x01})),
                                                    SpiTagged(0x25, SpiTagged(0x80, {0xE0, 0xA0, 0x03})),
                                                    SpiTagged(0x25, SpiTagged(0x80, {0xE0, 0xA0, 0x04}))}));
  ASSERT_TRUE(Decode(pi, SpiTagged(0x02, SpiTagged(0x21, scope))));
  testing::internal::GetCapturedStderr();
  std::vector<std::string> keys;
  for (const auto& [k, s] : pi.schedules()) keys.push_back(k);
  // The keys come out sorted by service and then by day, not in document order. The four schedules
  // of the first document are still there after the second one, as decoding adds to what is held
  // and does not start over.
  EXPECT_EQ(keys, (std::vector<std::string>{"000000|19700101", "000000|20261214", "E0A001|20261213", "E0A002|20261215",
                                            "E0A003|20261214"}));
}

TEST(SpiProgrammeInfoTest, AtMost64SchedulesTheEarliestGoes) {
  SpiProgrammeInfo pi;
  testing::internal::CaptureStderr();
  std::vector<SpiWriterSchedule> days;
  // Day 1 is 15 December, so the 65 schedules have different keys and go one over the limit.
  for (int d = 1; d <= 65; ++d) days.push_back(Schedule(1, k20261214 + d * kDay, {}));
  ASSERT_TRUE(Decode(pi, Doc(days)));
  EXPECT_EQ(pi.schedules().size(), 64u);
  EXPECT_EQ(pi.revision(), 66);  // 65 stored, one removed
  // 15 December is the earliest start of the 65 and had to go. 16 December is now the earliest one
  // left.
  EXPECT_EQ(pi.schedules().count("000001|20261215"), 0u);
  EXPECT_EQ(pi.schedules().count("000001|20261216"), 1u);
  // A 65th that is the earliest of all is removed right after it was stored.
  ASSERT_TRUE(Decode(pi, Doc({Schedule(2, k20261214, {})})));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(pi.schedules().size(), 64u);
  // Storing and removing count one step each, so 66 becomes 68 although the set of schedules ends
  // up as it was.
  EXPECT_EQ(pi.revision(), 68);
  EXPECT_EQ(pi.schedules().count("000002|20261214"), 0u);
}

TEST(SpiProgrammeInfoTest, MalformedPartsAreDroppedAlone) {
  const SpiBytes good = drm::testtx::SpiProgrammeProgramme(Programme("Good", k20261214));
  // Skips the tag and the length byte, leaving the bare content for the cases to wrap again. This
  // holds as long as the programme is short enough for a length of one byte.
  const SpiBytes goodBody(good.begin() + 2, good.end());
  const SpiBytes time = drm::testtx::SpiTimeBytes({k20261214, false, {}});
  // A name and a location with a time are the two parts a programme cannot do without. The cases
  // below combine them or leave one out.
  const SpiBytes name = SpiTagged(0x11, SpiTagged(0x01, SpiText("N")));
  const SpiBytes location = SpiTagged(0x19, SpiTagged(0x2C, SpiTagged(0x80, time)));
  struct Case {
    const char* what;
    SpiBytes programme;  // whole programme element
    bool kept;
  };
  // A zero-length element and a lone last byte, too short for a tag and a length, are stepped
  // over. A length that cannot be satisfied drops the whole programme: 0x10 0x05 0x00 claims five
  // bytes and has one, and 0xFF announces more length bytes than the one that follows.
  const Case cases[] = {
      {"zero-length element inside", SpiTagged(0x1C, SpiConcat({SpiBytes{0x10, 0x00, 0x85, 0x00}, goodBody})), true},
      {"no name", SpiTagged(0x1C, location), false},
      {"no time", SpiTagged(0x1C, name), false},
      {"time of 3 bytes",
       SpiTagged(0x1C, SpiConcat({name, SpiTagged(0x19, SpiTagged(0x2C, SpiTagged(0x80, {1, 2, 3})))})), false},
      {"content of one byte", SpiBytes{0x1C, 0x01, 0x00}, false},
      {"element past the end", SpiTagged(0x1C, SpiConcat({goodBody, SpiBytes{0x10, 0x05, 0x00}})), false},
      {"length bytes cut off", SpiTagged(0x1C, SpiConcat({goodBody, SpiBytes{0x10, 0xFF, 0x00}})), false},
      {"one trailing byte", SpiTagged(0x1C, SpiConcat({goodBody, SpiBytes{0x10}})), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpiProgrammeInfo pi;
    testing::internal::CaptureStderr();
    // The schedule keeps its good programme whatever happens to the other one.
    const SpiBytes doc = SpiTagged(0x02, SpiTagged(0x21, SpiConcat({c.programme, good})));
    ASSERT_TRUE(Decode(pi, doc));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(pi.schedules().size(), 1u);
    EXPECT_EQ(pi.schedules().begin()->second.programmes.size(), c.kept ? 2u : 1u);
  }
  // A malformed schedule is dropped; the next one of the document is stored.
  SpiProgrammeInfo pi;
  testing::internal::CaptureStderr();
  // 0xFE calls for further length bytes and only one is left. The fault lies in the schedule's own
  // list of elements, so the schedule goes as a whole, its good programme included.
  const SpiBytes bad = SpiTagged(0x21, SpiConcat({good, SpiBytes{0x10, 0xFE, 0x00}}));
  // The version bytes 0 and 9 mark the second schedule, so the version check below shows which of
  // the two was stored.
  const SpiBytes doc = SpiTagged(0x02, SpiConcat({bad, SpiTagged(0x21, SpiConcat({SpiTagged(0x80, {0, 9}), good}))}));
  ASSERT_TRUE(Decode(pi, doc));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(pi.schedules().size(), 1u);
  EXPECT_EQ(pi.schedules().begin()->second.version, 9);
  // Only malformed schedules: false.
  EXPECT_FALSE(Decode(pi, SpiTagged(0x02, bad)));
}

// Attributes of 0 to 5 bytes: a zero-length one is stepped over; the others give what their
// first bytes allow.
TEST(SpiProgrammeInfoTest, AttributesOfZeroToFiveBytes) {
  // The attributes are read with the first byte as the highest: one byte gives 0x02, two give
  // 0x0201 and three give 0x020100.
  const SpiBytes bytes = {0x02, 0x01, 0x00, 0xE0, 0x05};
  const SpiBytes name = SpiTagged(0x11, SpiTagged(0x01, SpiText("N")));
  // Each pass puts the same n bytes into five attributes at once: schedule version, service id,
  // programme short id, broadcast mark and duration.
  for (std::size_t n = 0; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const SpiBytes value(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // The duration sits beside the start time under tag 0x81. The start time stays whole in each
    // pass, because a programme without a valid time would be dropped.
    const SpiBytes time =
        SpiConcat({SpiTagged(0x80, drm::testtx::SpiTimeBytes({k20261214, false, {}})), SpiTagged(0x81, value)});
    const SpiBytes programme = SpiTagged(0x1C, SpiConcat({SpiTagged(0x81, value), SpiTagged(0x84, value), name,
                                                          SpiTagged(0x19, SpiTagged(0x2C, time))}));
    const SpiBytes scope =
        SpiTagged(0x24, SpiConcat({SpiTagged(0x80, drm::testtx::SpiTimeBytes({k20261214, false, {}})),
                                   SpiTagged(0x25, SpiConcat({SpiTagged(0x80, value), SpiTagged(0x80, {0, 0, 9})}))}));
    const SpiBytes doc = SpiTagged(0x02, SpiTagged(0x21, SpiConcat({SpiTagged(0x80, value), scope, programme})));
    SpiProgrammeInfo pi;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Decode(pi, doc));
    testing::internal::GetCapturedStderr();
    const SpiSchedule& s = pi.schedules().begin()->second;
    // The version uses two bytes at most, so from n = 2 on the result no longer changes. With n =
    // 0 it falls back to 1, as for an absent attribute.
    EXPECT_EQ(s.version, n == 0 ? 1 : n == 1 ? 0x02 : 0x0201);
    // With any other length the value is passed over and the second id, 0 0 9, is taken. With n =
    // 3 the value is the first usable id and wins.
    EXPECT_EQ(s.serviceId, n == 3 ? 0x020100u : 9u);  // only an id of exactly 3 bytes counts
    ASSERT_EQ(s.programmes.size(), 1u);
    const drm::SpiProgramme& p = s.programmes[0];
    // The short id takes up to three bytes and ignores the fourth and fifth.
    EXPECT_EQ(p.shortId, n == 0 ? 0u : n == 1 ? 0x02u : n == 2 ? 0x0201u : 0x020100u);
    EXPECT_EQ(p.onAir, n == 0);  // first byte 2: off air
    // A duration needs both of its bytes. A single byte gives 0, not 0x02.
    EXPECT_EQ(p.durationSeconds, n < 2 ? 0 : 0x0201);
  }
}

TEST(SpiProgrammeInfoTest, AtMost2048ProgrammesPerSchedule) {
  std::vector<SpiWriterProgramme> many;
  for (int i = 0; i < 2100; ++i) many.push_back(Programme(mivo::test::Numbered("P", i), k20261214 + i * 60));
  SpiProgrammeInfo pi;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Decode(pi, Doc({Schedule(1, k20261214, many)})));
  testing::internal::GetCapturedStderr();
  const auto& p = pi.schedules().begin()->second.programmes;
  ASSERT_EQ(p.size(), SpiProgrammeInfo::kMaxProgrammes);
  // 2100 programmes go in and the first 2048 stay, numbered 0 to 2047, so the surplus is cut from
  // the end and the schedule itself is kept.
  EXPECT_EQ(p.back().name, "P2047");
}

TEST(SpiProgrammeInfoTest, LogLineEscapesControlBytesOfTheName) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  SpiProgrammeInfo pi;
  testing::internal::CaptureStderr();
  // Data and size come from two temporary documents. Equal input makes them equally long, and both
  // live until the end of the full expression, so the pointer is valid during the call.
  ASSERT_TRUE(pi.Decode(Doc({Schedule(1, k20261214, {})}).data(), Doc({Schedule(1, k20261214, {})}).size(), 42,
                        std::string("a\x01\x1b[2Jb\x7f\"", 9)));
  const std::string log = testing::internal::GetCapturedStderr();
  // Control bytes and 0x7F are printed as \x and two hexadecimal digits, so the escape sequence in
  // the name reaches a terminal as plain text.
  EXPECT_EQ(log, "[SPI-PI] schedule 000001|20261214 version=1 programmes=0 tid=42 name=\"a\\x01\\x1B[2Jb\\x7F\"\"\n");
}

TEST(SpiProgrammeInfoTest, ShortAndBrokenTimes) {
  struct Case {
    const char* what;
    SpiBytes bytes;
    bool ok;
    std::int64_t seconds;
    std::int32_t lto;
  };
  // MJD 61388 = 2026-12-14; 0x80000000 validity | MJD << 14 | flags | 12:34.
  const std::uint32_t base = 0x80000000u | (61388u << 14) | (12u << 6) | 34u;
  // Splits the time word with the highest byte first, the order in which the decoder reads it.
  const auto word = [](std::uint32_t w) {
    return SpiBytes{static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                    static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
  };
  const std::int64_t t = k20261214 + 12 * 3600 + 34 * 60;
  // Flag 0x800 calls for two more bytes with the seconds in the upper six bits of the first, hence
  // 59 << 2. Flag 0x1000 calls for one offset byte after them, in half hours with 0x20 as the
  // sign: 0x1F is +31, or 15.5 hours, and 0x22 is -2. A time is refused when a byte its flags call
  // for is missing.
  const Case cases[] = {
      {"0 bytes", {}, false, 0, 0},
      {"3 bytes", {0x80, 0x00, 0x00}, false, 0, 0},
      {"short form", word(base), true, t, 0},
      {"UTC flag without seconds", word(base | 0x800), false, 0, 0},
      {"UTC flag, 5 bytes", SpiConcat({word(base | 0x800), {0xF0}}), false, 0, 0},
      {"long form, 59 s", SpiConcat({word(base | 0x800), {59 << 2, 0xFF}}), true, t + 59, 0},
      {"LTO flag without its byte", word(base | 0x1000), false, 0, 0},
      {"LTO +15.5 h", SpiConcat({word(base | 0x1000), {0x1F}}), true, t, 31},
      {"long form with LTO -1 h", SpiConcat({word(base | 0x1800), {4 << 2, 0, 0x22}}), true, t + 4, -2},
      {"long form, LTO byte missing", SpiConcat({word(base | 0x1800), {4 << 2, 0}}), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No case expects -1, so finding it again after a refused time shows that the seconds were not
    // written.
    std::int64_t s = -1;
    std::int32_t lto = -99;
    // The empty case passes a null pointer with size 0, so the size has to be checked before the
    // first byte is read.
    EXPECT_EQ(drm::DecodeSpiTime(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), s, lto), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.seconds);
      EXPECT_EQ(lto, c.lto);
    } else {
      EXPECT_EQ(s, -1);
    }
  }
}

// Python derives MJD, Unix time and local date from random calendar dates from 1970 to 2100; the
// decoder must agree after the fields are packed here.
TEST(SpiProgrammeInfoTest, TimesAgreeWithPythonDatetime) {
  // The fixed seed repeats the same dates on each run. The first four rounds are edge dates with
  // seconds and offsets of -31, -29, -27 and -25 half hours; the others are random. A line gives
  // -1 for a time without seconds and x for one without an offset.
  const std::string script = R"PY(
import datetime, random
random.seed(41)
epoch = datetime.datetime(1970, 1, 1)
for i in range(3000):
    d = epoch + datetime.timedelta(seconds=random.randrange(0, int((datetime.datetime(2100, 12, 31, 23, 59, 59) - epoch).total_seconds())))
    if i < 4: d = [datetime.datetime(1970, 1, 1), datetime.datetime(2000, 2, 29, 23, 59, 59), datetime.datetime(2100, 2, 28, 0, 30), datetime.datetime(2100, 12, 31, 23, 59, 59)][i]
    secs = random.random() < 0.5 or i < 4
    if not secs: d = d.replace(second=0)
    lto = random.choice([None, random.randint(-31, 31)]) if i >= 4 else -31 + 2 * i
    mjd = (d.date() - datetime.date(1858, 11, 17)).days
    unix = int((d - epoch).total_seconds())
    local = (d + datetime.timedelta(minutes=30 * (lto or 0))).date()
    print(mjd, d.hour, d.minute, d.second if secs else -1, 'x' if lto is None else lto, unix, local.strftime('%Y%m%d'))
)PY";
  // The quoted EOF marker keeps the shell from expanding anything inside the script, and the
  // double quotes keep the line breaks that Python needs. Error output is merged in, so the final
  // message can show why Python failed.
  const std::string out = mivo::test::RunCommand("python3 -c \"$(cat <<'EOF'\n" + script + "\nEOF\n)\" 2>&1");
  std::istringstream in(out);
  std::int64_t mjd, hour, minute, second, unix;
  std::string lto, local;
  int n = 0;
  // Reading stops at the first line that does not fit the seven fields. Error text from the shell
  // or Python therefore leaves n below 3000, which the check after the loop catches.
  while (in >> mjd >> hour >> minute >> second >> lto >> unix >> local) {
    SCOPED_TRACE(std::to_string(mjd) + " " + std::to_string(hour) + ":" + std::to_string(minute) + " lto " + lto);
    const bool hasLto = lto != "x";
    const int ltoValue = hasLto ? std::stoi(lto) : 0;
    // The day number has the 17 bits between the validity bit and the flags. The last date,
    // 2100-12-31, is MJD 88433 and fits below 131072.
    const std::uint32_t w = 0x80000000u | (static_cast<std::uint32_t>(mjd) << 14) | (hasLto ? 0x1000u : 0u) |
                            (second >= 0 ? 0x800u : 0u) | (static_cast<std::uint32_t>(hour) << 6) |
                            static_cast<std::uint32_t>(minute);
    SpiBytes b = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                  static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
    // Only the upper six bits of the first byte carry the seconds. The 0x3F after it fills bits
    // that must not alter the result.
    if (second >= 0) b.insert(b.end(), {static_cast<std::uint8_t>(second << 2), 0x3F});
    // Sign and magnitude, not two's complement: -31 becomes 0x20 | 31 = 0x3F. The magnitude has
    // five bits, so 31 is the largest offset that fits.
    if (hasLto) b.push_back(static_cast<std::uint8_t>((ltoValue < 0 ? 0x20 : 0) | std::abs(ltoValue)));
    SpiSchedule s;
    ASSERT_TRUE(drm::DecodeSpiTime(b.data(), b.size(), s.start, s.ltoHalfHours));
    EXPECT_EQ(s.start, unix);
    EXPECT_EQ(s.ltoHalfHours, ltoValue);
    // The schedule has no service id set, so the key starts with 000000 and the comparison rests
    // on the local day.
    EXPECT_EQ(drm::SpiScheduleKey(s), "000000|" + local);
    ++n;
  }
  ASSERT_EQ(n, 3000) << "python3 did not run: " << out.substr(0, 500);
}

}  // namespace
