#include "devices/tuner/TunerProtocol.h"
#include "devices/tuner/GpsNotifyPayload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mivo::tuner {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TunerProtocolTest, Crc8MatchesCheckValueAndPythonCrcmod) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc8(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0xF4);

  // Independent oracle: python3-crcmod's predefined "crc-8" over random messages.
  std::mt19937 rng(7);
  std::string hexes, ours;
  for (int m = 0; m < 20; ++m) {
    Bytes msg(1 + rng() % 40);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    std::string hex;
    char buf[4];
    for (auto b : msg) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    hexes += (m ? "," : "") + hex;
    std::snprintf(buf, sizeof buf, "%02x", Crc8(msg.data(), msg.size()));
    ours += std::string(m ? " " : "") + buf;
  }
  const std::string cmd = "/usr/bin/python3 -c \"import crcmod.predefined,sys;f=crcmod.predefined.mkCrcFun('crc-8');"
                          "print(' '.join('%02x'%f(bytes.fromhex(h)) for h in sys.argv[1].split(',')))\" " + hexes;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[256] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  ASSERT_EQ(::pclose(p), 0) << "python3-crcmod is needed (scripts/deps.sh)";
  std::string theirs(out, n);
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  EXPECT_EQ(theirs, ours);
}

TEST(TunerProtocolTest, BuildsTheKnownFramesByteForByte) {
  const Bytes tune = {0x9E, 0x25, 0x00, 0x00};  // 9630 kHz
  const Bytes agc2 = {0x02}, drm = {0x00};
  EXPECT_EQ(BuildFrame(kCmdStreamStart, {}), (Bytes{0xAA, 0x55, 0x31, 0x00, 0xEC}));
  EXPECT_EQ(BuildFrame(kCmdSetAgc, agc2), (Bytes{0xAA, 0x55, 0x35, 0x01, 0x02, 0x3A}));
  EXPECT_EQ(BuildFrame(kCmdSetMode, drm), (Bytes{0xAA, 0x55, 0x30, 0x01, 0x00, 0xF4}));
  EXPECT_EQ(BuildFrame(kCmdTune, tune), (Bytes{0xAA, 0x55, 0x10, 0x04, 0x9E, 0x25, 0x00, 0x00, 0x00}));
  EXPECT_EQ(BuildFrame(kReplyOk, {}), (Bytes{0xAA, 0x55, 0xFE, 0x00, 0xC2}));
}

// Feeds bytes and returns the frames completed (with their CRC verdict).
std::vector<Frame> FeedAll(FrameParser& parser, const Bytes& bytes) {
  std::vector<Frame> frames;
  for (auto b : bytes) {
    if (parser.Feed(b)) frames.push_back(parser.frame());
  }
  return frames;
}

TEST(TunerProtocolTest, ParserFindsFramesAmongGarbageAndRejectsBadOnes) {
  FrameParser parser;
  // Empty payload is complete after its CRC; garbage around frames is skipped.
  auto frames = FeedAll(parser, Bytes{0x00, 0x13, 0xAA, 0x55, 0xFE, 0x00, 0xC2, 0x55, 0x42});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].crcOk);
  EXPECT_EQ(frames[0].type, kReplyOk);
  EXPECT_TRUE(frames[0].payload.empty());

  // A flipped CRC completes a frame that is marked bad.
  frames = FeedAll(parser, Bytes{0xAA, 0x55, 0xFE, 0x00, 0xC3});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].crcOk);

  // AA AA 55 does not synchronise: the frame behind it is missed.
  frames = FeedAll(parser, Bytes{0xAA, 0xAA, 0x55, 0xFE, 0x00, 0xC2});
  EXPECT_TRUE(frames.empty());

  // Length 255 takes 255 payload bytes; a cut-off frame completes nothing.
  Bytes big(255, 0x11);
  frames = FeedAll(parser, BuildFrame(kNotify, big));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].crcOk);
  EXPECT_EQ(frames[0].payload.size(), 255u);
  Bytes cut = BuildFrame(kNotify, big);
  cut.resize(100);
  EXPECT_TRUE(FeedAll(parser, cut).empty());
}

using test::GpsNotifyPayload;

TEST(TunerProtocolTest, DecodesNotifyLevelAndGps) {
  struct Case {
    Bytes payload;
    bool valid;
    double dbuv;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x2C, 0x01, 0, 0, 0, 0, 0, 0}, true, 30.0},  // 10 bytes: level at 2..3
      {{0x2C, 0x01, 0x00}, true, 30.0},
      {{0x9C, 0xFF}, true, -10.0},  // negative level
      {{0xFF, 0x7F}, false, 0.0},   // 0x7FFF: no level
      {{0x00, 0x00, 0x05}, false, 0.0},
  };
  for (const Case& c : cases) {
    const NotifyData d = DecodeNotify(c.payload);
    EXPECT_FALSE(d.ignored);
    EXPECT_EQ(d.levelValid, c.valid);
    if (c.valid) {
      EXPECT_DOUBLE_EQ(d.levelDbuv, c.dbuv);
    }
  }
  EXPECT_TRUE(DecodeNotify(Bytes{0x01}).ignored);

  NotifyData d = DecodeNotify(GpsNotifyPayload(1, 52.5f, 13.25f, 36.0f));
  ASSERT_TRUE(d.hasGps);
  EXPECT_EQ(d.gps.mask, mivo::TunerGpsFix::kTunerFix);
  EXPECT_DOUBLE_EQ(d.gps.latitude, 52.5);
  EXPECT_DOUBLE_EQ(d.gps.speed, 10.0);
  EXPECT_EQ(d.gps.year, 2026);
  EXPECT_EQ(d.gps.satellites, 7);
  // No fix, non-finite or off-globe coordinates: no fix.
  for (const Bytes& p : {GpsNotifyPayload(0, 52.5f, 13.25f, 0), GpsNotifyPayload(1, NAN, 13.25f, 0),
                         GpsNotifyPayload(1, 52.5f, 181.0f, 0), GpsNotifyPayload(1, 52.5f, 13.0f, INFINITY)}) {
    d = DecodeNotify(p);
    EXPECT_TRUE(d.hasGps);
    EXPECT_EQ(d.gps.mask, 0u);
    EXPECT_EQ(d.gps.latitude, 0.0);
  }
}

}  // namespace
}  // namespace mivo::tuner
