#include "drm/mdi/CStreamOutput.h"
#include "testkit/TempDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;



Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

struct Stamp {
  std::uint32_t seconds, nanos;
};

// Walks the DCP records of a file: checks the tags and lengths, parses every AF packet.
std::vector<Stamp> WalkDcp(const Bytes& file, int* frames) {
  std::vector<Stamp> stamps;
  std::size_t pos = 0;
  while (pos < file.size()) {
    EXPECT_EQ(std::string(file.begin() + pos, file.begin() + pos + 4), "fio_");
    const std::uint32_t fioBits = U32(file, pos + 4);
    EXPECT_EQ(std::string(file.begin() + pos + 8, file.begin() + pos + 12), "time");
    EXPECT_EQ(U32(file, pos + 12), 64u);
    stamps.push_back({U32(file, pos + 16), U32(file, pos + 20)});
    EXPECT_EQ(std::string(file.begin() + pos + 24, file.begin() + pos + 28), "afpf");
    const std::uint32_t afBits = U32(file, pos + 28);
    EXPECT_EQ(fioBits, afBits + 192);
    const std::size_t b = afBits / 8;
    MdiPacketContents c;
    EXPECT_EQ(ParseAfPacket(file.data() + pos + 32, b, c), kMdiOk);
    // The TAG packet starts with "*ptr".
    EXPECT_EQ(std::string(file.begin() + pos + 42, file.begin() + pos + 46), "*ptr");
    pos += 32 + b;
    ++*frames;
  }
  EXPECT_EQ(pos, file.size());
  return stamps;
}

TEST(CStreamOutputTest, DcpFileCarriesFioTimeAfpfRecordsWithFrameTimes) {
  const mivo::test::TempDir dir("mivo-dcp");
  const Bytes fac(72, 1);
  const std::vector<Bytes> streams = {Bytes(800, 1), {}, {}, {}};
  MultiplexLengths mux;
  mux.lengthA[1] = 100;
  mux.lengthB[1] = 20;
  for (const rx::RobustnessMode mode : {rx::RobustnessMode::A, rx::RobustnessMode::E}) {
    SCOPED_TRACE(rx::RobustnessModeLetter(mode));
    CStreamOutput out;
    const std::string name = (dir.path / (mode == rx::RobustnessMode::A ? "capture.DCP" : "capture-e.dcp")).string();
    ASSERT_TRUE(out.OpenFile(name));
    EXPECT_TRUE(out.DcpFraming());
    out.SetStartTime(1000000000);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(out.WriteMdiFrame(mode, i, fac, {}, streams, mux));
    out.Close();
    EXPECT_FALSE(out.WriteMdiFrame(mode, 8, fac, {}, streams, mux));
    int frames = 0;
    const auto stamps = WalkDcp(ReadFile(name), &frames);
    ASSERT_EQ(frames, 8);
    if (mode == rx::RobustnessMode::A) {
      EXPECT_EQ(stamps[7].seconds, 1000000002u);
      EXPECT_EQ(stamps[7].nanos, 800000000u);
    } else {
      EXPECT_EQ(stamps[7].seconds, 1000000000u);
      EXPECT_EQ(stamps[7].nanos, 700000000u);
    }
  }
}

TEST(CStreamOutputTest, RawFileAndNameRules) {
  const mivo::test::TempDir dir("mivo-dcp");
  CStreamOutput out;
  ASSERT_TRUE(out.OpenFile((dir.path / "x.dcp.bak").string()));
  EXPECT_FALSE(out.DcpFraming());
  const Bytes fac(72, 0);
  ASSERT_TRUE(out.WriteMdiFrame(rx::RobustnessMode::None, 1, fac, {}, {}, MultiplexLengths{}));
  out.Close();
  const Bytes file = ReadFile((dir.path / "x.dcp.bak").string());
  MdiPacketContents c;
  ASSERT_EQ(ParseAfPacket(file.data(), file.size(), c), kMdiOk);
  EXPECT_EQ(c.control.at(0).robustnessMode, rx::RobustnessMode::A);  // unknown mode goes out as 0
  EXPECT_FALSE(out.OpenFile((dir.path / "no/such/dir.dcp").string()));
  EXPECT_FALSE(out.WriteMdiFrame(rx::RobustnessMode::A, 1, fac, {}, {}, MultiplexLengths{}));
}

TEST(CStreamOutputTest, FullStreamGetsNothingAndWriterLearnsIt) {
  ThreadSafeStream s(200);
  CStreamOutput out;
  out.AttachStream(&s);
  const Bytes fac(72, 1);
  const std::vector<Bytes> big = {Bytes(4000, 1)};
  EXPECT_FALSE(out.WriteMdiFrame(rx::RobustnessMode::A, 0, fac, {}, big, MultiplexLengths{}));
  EXPECT_EQ(s.Available(), 0u);
  EXPECT_EQ(s.DroppedWrites(), 1u);
  EXPECT_TRUE(out.WriteMdiFrame(rx::RobustnessMode::A, 1, fac, {}, {}, MultiplexLengths{}));
}

}  // namespace
}  // namespace drm
