/*
 * Checks the bytes of the TAG items that RsiRecorder produces for given receiver parameters. Each
 * test fills a DRMParameters under its lock, has the recorder build a tag packet in memory or
 * write a framed one to a file, and lets Walk split the result into named items. Item order is
 * compared with a full list where the profile decides which items appear, and single items are
 * compared byte by byte to pin down scaling, clamping and the coding of missing values.
 */
#include "drm/mdi/RsiRecorder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <map>

#include "drm/mdi/MdiControl.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/service/DRMParameters.h"
#include "testkit/TempDir.h"

namespace drm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The vector keeps the sequence, including repeats; the maps hold one entry per name, the last one
// seen. Bit lengths are kept apart because the byte count hides a partly filled last byte.
struct Items {
  std::vector<std::string> order;
  std::map<std::string, Bytes> value;
  std::map<std::string, std::uint32_t> bits;
  std::size_t count(const std::string& name) const { return value.count(name); }
};

// Reads items of a 4-character name, a 32-bit big-endian length in bits and the data padded to
// whole bytes: 18 bits take (18 + 7) / 8 = 3 bytes. The final check fails if stray bytes remain
// that are too few for another header.
Items Walk(const Bytes& tag) {
  Items it;
  std::size_t pos = 0;
  while (pos + 8 <= tag.size()) {
    const std::string name(tag.begin() + pos, tag.begin() + pos + 4);
    const std::uint32_t bits = (std::uint32_t(tag[pos + 4]) << 24) | (tag[pos + 5] << 16) | (tag[pos + 6] << 8) | tag[pos + 7];
    const std::size_t bytes = (bits + 7) / 8;
    it.order.push_back(name);
    it.bits[name] = bits;
    it.value[name] = Bytes(tag.begin() + pos + 8, tag.begin() + pos + 8 + bytes);
    pos += 8 + bytes;
  }
  EXPECT_EQ(pos, tag.size());
  return it;
}

class FakeGps : public TunerGpsSource {
 public:
  void Snapshot(TunerGpsFix& d) override { d = fix; }
  // Reading clears the flag, so a test can tell from updated whether the recorder has asked.
  bool TakeUpdatedFlag() override {
    const bool u = updated;
    updated = false;
    return u;
  }
  TunerGpsFix fix;
  bool updated = true;
};

// 2000-01-01 00:00:00.5 UTC, given as a fixed clock. The half second becomes 5000 in fmjd, which
// counts tenths of a millisecond.
std::chrono::system_clock::time_point Jan2000PlusHalfSecond() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(946684800500LL));
}

TEST(RsiRecorderTest, FullProfileItemsInOrder) {
  DRMParameters p;
  ParamsLock lock(p);
  p.SetRobustnessMode(rx::RobustnessMode::B);
  p.multiplex.lengthA[0] = 0;
  p.multiplex.lengthB[0] = 300;
  p.front.frameSyncStatus.status = DecodeState::kGood;
  p.facStatus.status = DecodeState::kGood;
  p.sdcStatus.status = DecodeState::kFailed;
  p.audioStatus.status = DecodeState::kGood;
  p.pendingAudioFrameStatus = {0, 1, 0, 1, 1};
  p.front.signalLevelDbuv = 40.5;
  p.front.weightedMerMsc = 20.25;
  p.SetSpectrumOccupancy(3);
  RsiRecorder r;
  r.SetTunedFrequency(9630);
  r.SetWallClock(Jan2000PlusHalfSecond);
  // The refused write must leave the pending audio statuses alone: the packet built below still
  // has to report all five.
  ASSERT_FALSE(r.WriteFrame(p, 0, {}, {}, {}, nullptr));
  EXPECT_EQ(r.LastError(), "RSI recorder output file not open");

  Bytes tag;
  const Bytes fac(72, 1);
  const std::vector<Bytes> streams = {Bytes(18, 1)};
  r.BuildTagPacket(p, 77, fac, {}, streams, nullptr, tag);  // profile "A"
  const Items it = Walk(tag);
  // The empty SDC argument adds no item of its own, whereas requested measurements without a value
  // stay in the list with zero length.
  const std::vector<std::string> want = {"*ptr", "fmjd", "dlfc", "robm", "sdci", "rpro", "rsta", "rinf",
                                         "rdmo", "ract", "rfre", "rser", "rgps", "rdbv", "rwmf", "rwmm",
                                         "rmer", "rafs", "rbw_", "rsnr", "rtty", "fac_", "str0"};
  EXPECT_EQ(it.order, want);
  EXPECT_EQ(it.value.at("*ptr"), (Bytes{'R', 'S', 'C', 'I', 0, 3, 0, 0}));
  EXPECT_EQ(it.value.at("fmjd"), (Bytes{0, 0, 0xC9, 0x58, 0, 0, 0x13, 0x88}));  // MJD 51544, 5000
  // Frame sync, FAC, SDC and audio in that order, 0 for good: only the failed SDC gives 1.
  EXPECT_EQ(it.value.at("rsta"), (Bytes{0, 0, 1, 0}));
  EXPECT_EQ(it.value.at("rinf"), (Bytes{'H', 'X', 'R', '-', '4', '0', '0', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}));
  EXPECT_EQ(it.value.at("rfre"), (Bytes{0x00, 0x92, 0xF1, 0x30}));  // 9,630,000 Hz
  // Fixed point with 8 fraction bits: 40.5 is 0x28 and 0.5 * 256 = 0x80. The MER of 20.25 gives 20
  // and 64 in the same way.
  EXPECT_EQ(it.value.at("rdbv"), (Bytes{0x28, 0x80}));
  EXPECT_EQ(it.bits.at("rwmf"), 0u);  // zero: empty
  EXPECT_EQ(it.value.at("rwmm"), (Bytes{20, 64}));
  // A count, then one bit per audio frame from the top bit down: 0, 1, 0, 1, 1 gives 01011000 =
  // 0x58. Building the packet also empties the pending list, so no status is reported twice.
  EXPECT_EQ(it.value.at("rafs"), (Bytes{5, 0x58, 0, 0, 0, 0}));
  EXPECT_TRUE(p.pendingAudioFrameStatus.empty());
  EXPECT_EQ(it.value.at("rbw_"), (Bytes{10, 0}));
  EXPECT_EQ(it.bits.at("rgps"), 0u);  // profile A asks for it; no position known
  // After the first byte come two 12-bit lengths, part A as 0x000 and part B as 0x12C = 300.
  EXPECT_EQ(it.value.at("sdci"), (Bytes{0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(it.bits.at("str0"), 18u);
}

TEST(RsiRecorderTest, ReducedProfileAndGpsSource) {
  DRMParameters p;
  ParamsLock lock(p);
  FakeGps gps;
  // Altitude, speed and heading are not in the mask, so their bytes must come out as 0xFF.
  gps.fix.mask = TunerGpsFix::kPosition | TunerGpsFix::kSatellites | TunerGpsFix::kTime;
  gps.fix.latitude = 52.5;
  gps.fix.longitude = -0.25;
  gps.fix.satellites = 7;
  gps.fix.hour = 12;
  gps.fix.minute = 34;
  gps.fix.second = 56;
  gps.fix.year = 2026;
  gps.fix.month = 12;
  gps.fix.day = 14;
  RsiRecorder r;
  const mivo::test::TempDir tmp("mivo-rsi");
  const fs::path& dir = tmp.path;
  ASSERT_TRUE(r.Open((dir / "rsci.bin").string(), 'M'));
  r.SetGpsSource(&gps, true);
  ASSERT_TRUE(r.WriteFrame(p, 1, Bytes(72, 0), {}, {}, nullptr));
  // Reading the file back needs the recorder stopped first; after that, WriteFrame has to fail.
  r.Stop();
  EXPECT_FALSE(gps.updated);
  EXPECT_FALSE(r.WriteFrame(p, 2, {}, {}, {}, nullptr));

  std::ifstream f(dir / "rsci.bin", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  MdiPacketContents c;
  ASSERT_EQ(ParseAfPacket(file.data(), file.size(), c), kMdiOk);
  // Drops the 10-byte AF header and the 2-byte CRC, leaving the tag items alone.
  const Items it = Walk(Bytes(file.begin() + 10, file.end() - 2));
  const std::vector<std::string> want = {"*ptr", "fmjd", "dlfc", "robm", "rpro", "rinf",
                                         "rdmo", "ract", "rser", "rgps", "fac_"};
  EXPECT_EQ(it.order, want);
  const Bytes gpsWant = {255, 7,                        // no fix type, 7 satellites
                         0, 52, 30, 0, 0,               // 52 deg 30.0 min
                         0xFF, 0xFF, 45, 0, 0,         // -1 deg + 45.0 min = -0.25
                         0xFF, 0xFF, 0xFF,              // no altitude
                         12, 34, 56, 0x07, 0xEA, 12, 14,
                         0xFF, 0xFF, 0xFF, 0xFF};       // no speed, no heading
  EXPECT_EQ(it.value.at("rgps"), gpsWant);
}

TEST(RsiRecorderTest, SpectrumAndDelayItemsOfProfileD) {
  DRMParameters p;
  ParamsLock lock(p);
  p.SetRobustnessMode(rx::RobustnessMode::B);
  p.measurements.powerSpectralDensity.assign(139, -10.0);
  p.measurements.powerSpectralDensity[50] = std::nan("");
  p.measurements.powerSpectralDensity[60] = 5.0;  // -10 rounds below 0: clamped
  p.measurements.powerDelayProfile = {50.0, 60.0, 200.0};
  p.measurements.pdpFirstDelayMs = -0.5;
  p.measurements.pdpLastDelayMs = 2.25;
  p.measurements.interferencePeak1 = 1.5;
  p.measurements.interferencePeak2 = -2.25;
  ApplyModeLetter(p, 'D');
  p.measurements.delayWindowPercent = {90.0, 95.0};
  p.measurements.delayWindowValues = {1.5, 2.75};
  RsiRecorder r;
  // The failed Open does not matter to BuildTagPacket below, which fills a buffer and needs no
  // file.
  ASSERT_FALSE(r.Open("/nonexistent-dir/x.rsci", 'D'));
  Bytes tag;
  r.BuildTagPacket(p, 0, {}, {}, {}, nullptr, tag);
  const Items it = Walk(tag);
  const Bytes& psd = it.value.at("rpsd");
  ASSERT_EQ(psd.size(), 139u);
  for (std::size_t i = 0; i < 139; ++i) {
    const bool edge = i < 5 || i >= 133 || i == 50;  // fixed edges and the invalid value
    // Half-dB steps below zero: -10 dB gives 20. The invalid value becomes 255, the same as the
    // fixed edges.
    EXPECT_EQ(psd[i], edge ? 255 : (i == 60 ? 0 : 20)) << i;
  }
  // Signed delays with 8 fraction bits, -0.5 as 0xFF80 and 2.25 as 0x0240, then one byte per
  // profile value: 50 gives 20, 60 gives 0, and 200 is clamped to 0.
  EXPECT_EQ(it.value.at("rpir"), (Bytes{0xFF, 0x80, 0x02, 0x40, 20, 0, 0}));
  EXPECT_EQ(it.value.at("rdel"), (Bytes{90, 1, 128, 95, 2, 192}));
  // 1.5 * 256 = 0x0180, and -2.25 * 256 = -576 is 0xFDC0 in two's complement.
  EXPECT_EQ(it.value.at("rnip"), (Bytes{0x00, 0x01, 0x80, 0xFD, 0xC0}));
  EXPECT_EQ(it.bits.at("rdop"), 0u);   // enabled, no estimate: empty
  EXPECT_EQ(it.bits.at("rnic"), 0u);
  EXPECT_EQ(it.count("rpil"), 0u);     // no pilot grid
}

TEST(RsiRecorderTest, PilotPayloadFromLayoutAndGrid) {
  // A toy layout: 4 symbols of 7 carriers, gain references every 2 carriers and 2 symbols.
  auto layout = std::make_shared<rx::SuperframeLayout>();
  layout->mode = rx::RobustnessMode::B;
  layout->kMin = 0;
  layout->kMax = 6;
  layout->carrierCount = 7;
  layout->symbolsPerFrame = 4;
  layout->framesPerSuperframe = 1;
  layout->gainSpacingCarriers = 2;
  layout->gainSpacingSymbols = 2;
  layout->cellTypes.assign(4 * 7, rx::CellType::Msc);
  // Symbol 2 gets no reference, which exercises the empty record.
  for (auto [sym, k] : {std::pair{0, 0}, {0, 4}, {1, 2}, {1, 6}, {3, 2}}) {
    layout->cellTypes[sym * 7 + k] = rx::CellType::GainRef;
  }
  DRMParameters p;
  ParamsLock lock(p);
  // Returns the toy layout whatever mode it is asked for; it has to be installed before
  // UpdateCellLayout runs.
  p.SetLayoutSource([layout](rx::RobustnessMode, int, int) { return layout; });
  p.SetRobustnessMode(rx::RobustnessMode::B);
  p.UpdateCellLayout();
  p.measurements.gainPilotRows = 2;
  p.measurements.gainPilotCols = 4;
  using C = std::complex<double>;
  // Two rows of four, indexed by symbol / 2 and carrier / 2: symbol 1, carrier 2 reads C(0, 0.5).
  p.measurements.gainPilotGrid = {C(1, 0), C(0, 0.5), C(-0.25, 0), C(0, 0), C(0, 0), C(2, -3), C(0, 0), C(0, 1)};
  RsiRecorder r;  // profile "A"
  Bytes tag;
  r.BuildTagPacket(p, 0, {}, {}, {}, nullptr, tag);
  // Each symbol shares one exponent, chosen so that its largest component fits in 1; parts are
  // then scaled by 32767 and cut toward zero. In symbol 3 the peak is 3, so e = 2: 2 / 4 gives
  // 0x3FFF and -3 / 4 gives 0xA001. That symbol marks only carrier 2, yet the expected bytes also
  // hold C(0, 1), the grid value for carrier 6.
  const Bytes want = {4, 2, 0, 0,
                      2, 0, 0x00, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0xE0, 0x01, 0x00, 0x00,   // e = 0
                      2, 2, 0xFF, 0xFF, 0x00, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00,   // e = -1
                      0, 8, 0xFF, 0xDF,                                                   // none
                      2, 2, 0x00, 0x02, 0x3F, 0xFF, 0xA0, 0x01, 0x00, 0x00, 0x1F, 0xFF};  // e = 2
  EXPECT_EQ(Walk(tag).value.at("rpil"), want);
}

}  // namespace
}  // namespace drm
