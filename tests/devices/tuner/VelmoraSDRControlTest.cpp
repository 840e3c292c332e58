#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "devices/fakes/FakeTunerFirmware.h"
#include "devices/tuner/GpsNotifyPayload.h"
#include "devices/tuner/VelmoraSDR.h"

namespace mivo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::FakeTunerFirmware;

Bytes Notify(const Bytes& payload) { return tuner::BuildFrame(tuner::kNotify, payload); }

Bytes GpsPayload(std::uint8_t valid) { return test::GpsNotifyPayload(valid, 48.25f, -3.5f, 72.0f); }

class VelmoraControlTest : public ::testing::Test {
 protected:
  void OpenOn(std::uint16_t product) {
    TunerDeviceInfo info;
    info.product_id = product;
    info.port_path = firmware.path();
    ASSERT_TRUE(tuner.OpenControl(info));
    tuner.SetLogCallback([this](const char* line) { log.emplace_back(line); });
  }
  FakeTunerFirmware firmware;
  VelmoraSDR tuner;
  std::vector<std::string> log;
};

TEST_F(VelmoraControlTest, SettersSendTheirFramesAndRecordConfirmedValues) {
  OpenOn(VelmoraSDR::kProductHxr410);
  EXPECT_TRUE(tuner.SetFrequency(9630)) << tuner.GetLastError();
  EXPECT_TRUE(tuner.SetMode(true));
  EXPECT_TRUE(tuner.SetAgc(2));
  EXPECT_EQ(tuner.GetConfirmedFrequencyKhz(), 9630u);
  EXPECT_EQ(tuner.GetConfirmedAgcLevel(), 2);
  const auto raw = firmware.RawReceived();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0], (Bytes{0xAA, 0x55, 0x10, 0x04, 0x9E, 0x25, 0x00, 0x00, 0x00}));
  EXPECT_EQ(raw[1], (Bytes{0xAA, 0x55, 0x30, 0x01, 0x00, 0xF4}));
  EXPECT_EQ(raw[2], (Bytes{0xAA, 0x55, 0x35, 0x01, 0x02, 0x3A}));
  tuner.Close();
  EXPECT_EQ(tuner.GetConfirmedFrequencyKhz(), 0u);
  EXPECT_EQ(tuner.GetConfirmedAgcLevel(), -1);
}

TEST_F(VelmoraControlTest, FailuresGiveTheirTexts) {
  // Closed driver.
  EXPECT_FALSE(tuner.SetFrequency(9630));
  EXPECT_EQ(tuner.GetLastError(), "Device not connected");
  EXPECT_FALSE(tuner.SetAgc(1));
  EXPECT_EQ(tuner.GetLastError(), "Device not connected");

  // Range checks touch no port.
  OpenOn(VelmoraSDR::kProductHxr410);
  EXPECT_TRUE(tuner.IsFrequencyValid(27000));
  EXPECT_FALSE(tuner.IsFrequencyValid(27001));
  EXPECT_FALSE(tuner.IsFrequencyValid(143));
  EXPECT_FALSE(tuner.SetFrequency(27001));
  EXPECT_EQ(tuner.GetLastError(), "Frequency out of range: 27001 kHz");
  EXPECT_FALSE(tuner.SetAgc(-1));
  EXPECT_EQ(tuner.GetLastError(), "AGC level out of range: -1");
  EXPECT_FALSE(tuner.SetAgc(4));
  EXPECT_EQ(tuner.GetLastError(), "AGC level out of range: 4");
  EXPECT_TRUE(firmware.RawReceived().empty());

  // Negative reply ends the wait with the command's own text.
  firmware.On(tuner::kCmdTune, {.replyType = 0x01});
  EXPECT_FALSE(tuner.SetFrequency(9630));
  EXPECT_EQ(tuner.GetLastError(), "TUNE command failed");
  EXPECT_EQ(tuner.GetConfirmedFrequencyKhz(), 0u);
  firmware.On(tuner::kCmdSetMode, {.replyType = 0x02});
  EXPECT_FALSE(tuner.SetMode(false));
  EXPECT_EQ(tuner.GetLastError(), "SET_MODE command failed");
  firmware.On(tuner::kCmdSetAgc, {.replyType = 0x35});
  EXPECT_FALSE(tuner.SetAgc(0));
  EXPECT_EQ(tuner.GetLastError(), "SET_AGC command failed");

  // GET_AGC: too short, not echoing 0x38, and a good one.
  float in = 0, fb = 0;
  firmware.On(tuner::kCmdGetAgc, {.replyPayload = {0x38, 0x10, 0x00}});
  EXPECT_FALSE(tuner.GetAgc(in, fb, 300));
  EXPECT_EQ(tuner.GetLastError(), "GET_AGC command failed");
  firmware.On(tuner::kCmdGetAgc, {.replyPayload = {0x37, 0x10, 0x00, 0x20, 0x00}});
  EXPECT_FALSE(tuner.GetAgc(in, fb, 300));
  firmware.On(tuner::kCmdGetAgc, {.replyPayload = {0x38, 0xF5, 0x00, 0x2C, 0x01}});
  EXPECT_TRUE(tuner.GetAgc(in, fb, 300));
  EXPECT_FLOAT_EQ(in, 24.5f);
  EXPECT_FLOAT_EQ(fb, 30.0f);

  // Firmware statistics exist on the HXR420 only.
  std::int32_t overflows = 0, drops = 0;
  EXPECT_FALSE(tuner.GetFirmwareStats(overflows, drops));
}

TEST_F(VelmoraControlTest, FirmwareStatsOnHxr420) {
  OpenOn(VelmoraSDR::kProductHxr420);
  EXPECT_TRUE(tuner.IsFrequencyValid(108000));
  ASSERT_TRUE(tuner.SetMode(true));  // opens the port
  std::int32_t overflows = 0, drops = 0;
  firmware.On(tuner::kCmdGetFwStats, {.replyPayload = Bytes(12, 0)});
  EXPECT_FALSE(tuner.GetFirmwareStats(overflows, drops));
  firmware.On(tuner::kCmdGetFwStats, {.replyPayload = {0, 5, 0, 0, 0, 9, 9, 9, 9, 0x10, 0x27, 0, 0}});
  ASSERT_TRUE(tuner.GetFirmwareStats(overflows, drops));
  EXPECT_EQ(overflows, 5);
  EXPECT_EQ(drops, 10000);
}

TEST_F(VelmoraControlTest, PortProblems) {
  TunerDeviceInfo info;  // no port known
  info.product_id = VelmoraSDR::kProductHxr410;
  ASSERT_TRUE(tuner.OpenControl(info));
  EXPECT_FALSE(tuner.SetFrequency(9630));
  EXPECT_EQ(tuner.GetLastError(), "CDC port not available");
  std::vector<std::uint8_t> reply;
  EXPECT_FALSE(tuner.SendCommand(tuner::kCmdStreamStart, {}, reply, 50));
  EXPECT_EQ(tuner.GetLastError(), "CDC port not open");

  info.port_path = "/nonexistent/ttyACM9";
  ASSERT_TRUE(tuner.OpenControl(info));
  EXPECT_FALSE(tuner.SetMode(true));
  EXPECT_NE(tuner.GetLastError().find("/nonexistent/ttyACM9"), std::string::npos) << tuner.GetLastError();

  // No reply, or a NOTIFY flood, ends at the time-out; then the device vanishes mid-exchange.
  OpenOn(VelmoraSDR::kProductHxr410);
  ASSERT_TRUE(tuner.SetMode(true));
  tuner.PollCdc();  // nothing to read is no failure
  EXPECT_EQ(tuner.GetCdcStats().readFail, 0u);
  firmware.On(tuner::kCmdStreamStart, {.answer = false});
  EXPECT_FALSE(tuner.SendCommand(tuner::kCmdStreamStart, {}, reply, 100));
  EXPECT_EQ(tuner.GetLastError(), "Command timeout");
  Bytes flood;
  for (int i = 0; i < 200; ++i) {
    const Bytes n = Notify({0x2C, 0x01});
    flood.insert(flood.end(), n.begin(), n.end());
  }
  firmware.On(tuner::kCmdStreamStop, {.answer = false, .before = flood});
  EXPECT_FALSE(tuner.SendCommand(tuner::kCmdStreamStop, {}, reply, 150));
  EXPECT_EQ(tuner.GetLastError(), "Command timeout");
  firmware.Vanish();
  EXPECT_FALSE(tuner.SendCommand(tuner::kCmdSetAgc, Bytes{1}, reply, 100));
  EXPECT_EQ(tuner.GetLastError(), "Failed to write command");
  // The streaming poll counts every failed read and logs each new error code once.
  log.clear();
  tuner.PollCdc();
  tuner.PollCdc();
  EXPECT_EQ(tuner.GetCdcStats().readFail, 2u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[RP2040] CDC ReadFile failed: err=5");  // EIO
}

TEST_F(VelmoraControlTest, NotifyDuringTuneUpdatesLevelAndGpsAndTuneCompletes) {
  OpenOn(VelmoraSDR::kProductHxr410);
  std::vector<double> levels;
  tuner.SetLevelCallback([&levels](double dbuv) { levels.push_back(dbuv); });
  Bytes before = Notify(GpsPayload(1));
  const Bytes junk = {0x13, 0xAA, 0x55, 0xFE, 0x00, 0xC3};  // garbage, then a reply with a bad CRC
  before.insert(before.begin(), junk.begin(), junk.end());
  Bytes b = tuner::BuildFrame(tuner::kBulkInfo, Bytes{1, 2});
  before.insert(before.end(), b.begin(), b.end());
  firmware.On(tuner::kCmdTune, {.delayMs = 20, .before = before});
  ASSERT_TRUE(tuner.SetFrequency(15100)) << tuner.GetLastError();
  EXPECT_EQ(levels, std::vector<double>{30.0});
  mivo::TunerGpsFix fix;
  EXPECT_TRUE(tuner.TakeUpdatedFlag());
  EXPECT_FALSE(tuner.TakeUpdatedFlag());
  tuner.Snapshot(fix);
  EXPECT_EQ(fix.mask, 0x1017Au);
  EXPECT_DOUBLE_EQ(fix.latitude, 48.25);
  EXPECT_DOUBLE_EQ(fix.longitude, -3.5);
  EXPECT_DOUBLE_EQ(fix.speed, 20.0);
  EXPECT_EQ(fix.satellites, 7);
  EXPECT_EQ(fix.year, 2026);

  // Without a fix: the block is cleared and flagged as updated.
  tuner.HandleNotify(GpsPayload(0));
  EXPECT_TRUE(tuner.TakeUpdatedFlag());
  tuner.Snapshot(fix);
  EXPECT_EQ(fix.mask, 0u);
  EXPECT_EQ(fix.latitude, 0.0);
}

TEST_F(VelmoraControlTest, LevelOnlyOnHxr420AndUnavailableLevelsAreNotPassedOn) {
  OpenOn(VelmoraSDR::kProductHxr420);
  std::vector<double> levels;
  tuner.SetLevelCallback([&levels](double dbuv) { levels.push_back(dbuv); });
  tuner.HandleNotify(GpsPayload(1));
  mivo::TunerGpsFix fix;
  tuner.Snapshot(fix);
  EXPECT_EQ(fix.mask, 0u);
  EXPECT_FALSE(tuner.TakeUpdatedFlag());

  // The unavailable level is always logged; a level within 0.5 dB of the last line is not.
  tuner.HandleNotify(Bytes{0xFF, 0x7F});
  tuner.HandleNotify(Bytes{0xFF, 0x7F});
  tuner.HandleNotify(Bytes{0x2E, 0x01});
  tuner.HandleNotify(Bytes{0x31, 0x01});
  EXPECT_EQ(log.size(), 4u);  // first GPS NOTIFY, two unavailable, 30.2 after unavailable
  EXPECT_NE(log.front().find("[RP2040] NOTIFY len=36 raw=0x12c level=30dBuV"), std::string::npos) << log.front();
  // Every valid level reaches the receiver side, logged or not; the unavailable ones do not.
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_DOUBLE_EQ(levels[0], 30.0);
  EXPECT_DOUBLE_EQ(levels[1], 0x12E / 10.0);
  EXPECT_DOUBLE_EQ(levels[2], 0x131 / 10.0);
}

TEST_F(VelmoraControlTest, PollCountsFramesAndCrcErrors) {
  OpenOn(VelmoraSDR::kProductHxr410);
  ASSERT_TRUE(tuner.SetMode(true));
  Bytes bytes = Notify({0x2C, 0x01});
  const Bytes bad = {0xAA, 0x55, 0x50, 0x02, 0x2C, 0x01, 0x00};
  const Bytes other = tuner::BuildFrame(tuner::kBulkInfo, Bytes{});
  bytes.insert(bytes.end(), bad.begin(), bad.end());
  bytes.insert(bytes.end(), other.begin(), other.end());
  const Bytes second = Notify({0x2C, 0x01});
  bytes.insert(bytes.end(), second.begin(), second.end());
  firmware.Send(bytes);
  VelmoraSDR::CdcStats s;
  for (int i = 0; i < 2000 && s.bytes < bytes.size(); ++i) {
    tuner.PollCdc();
    s = tuner.GetCdcStats();
    if (s.bytes < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s.bytes, bytes.size());
  EXPECT_EQ(s.notify, 2u);
  EXPECT_EQ(s.crcErr, 1u);
  EXPECT_EQ(s.otherCmd, 1u);
  EXPECT_TRUE(s.lastNotify.has_value());
}

}  // namespace
}  // namespace mivo
