/*
 * Checks that MDI packets come through the UDP sender, the file writer and the splitter unchanged.
 * Packets made by SomePacket or CStreamOutput go in, and the result is read back from a loopback
 * socket, captured stderr, the splitter's callback or tshark. The pcap test joins the parts:
 * stream writes feed a splitter, whose whole packets go to the file writer. The sender and the
 * file writer are also tried before opening and after closing, when a write must return false.
 */
#include "drm/mdi/MdiSideOutputs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "drm/mdi/CStreamOutput.h"
#include "drm/stream/ThreadSafeStream.h"
#include "support/Command.h"
#include "support/DiagnosticsOnStderr.h"
#include "testkit/TempDir.h"

namespace drm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;


// Bits travel one per byte, so 72 and streamBits are lengths in bits. The caller owns the writer
// and can build several packets with it.
Bytes SomePacket(AfPacketWriter& w, std::size_t streamBits = 800) {
  MdiFrameInput in;
  const Bytes fac(72, 1);
  const Bytes s0(streamBits, 1);
  in.facBits = fac;
  in.streamBits[0] = s0;
  Bytes p;
  BuildMdiPacketDcp(w, in, p);
  return p;
}

TEST(UdpSenderTest, SendsOneDatagramPerPacket) {
  UdpSender closed;
  const std::uint8_t b = 1;
  EXPECT_FALSE(closed.Send(&b, 1));
  EXPECT_FALSE(closed.Open("not-an-address", 9000));

  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one and parallel runs cannot collide;
  // getsockname then reads it back for the sender.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  UdpSender tx;
  ASSERT_TRUE(tx.Open("127.0.0.1", ntohs(addr.sin_port)));
  AfPacketWriter w;
  const Bytes packet = SomePacket(w);
  // A zero length is refused even on an open sender, although UDP itself can carry an empty
  // datagram.
  EXPECT_FALSE(tx.Send(packet.data(), 0));
  ASSERT_TRUE(tx.Send(packet.data(), packet.size()));
  // Larger than any UDP payload, so recv cannot cut the datagram short.
  Bytes got(70000);
  const ssize_t n = ::recv(rx, got.data(), got.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(packet.size()));
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, packet);
  tx.Close();
  EXPECT_FALSE(tx.IsOpen());
  EXPECT_EQ(tx.Port(), 0);
  EXPECT_FALSE(tx.Send(packet.data(), packet.size()));
  ::close(rx);
}

TEST(MDIFileWriterTest, CloseAndFailureRules) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  const mivo::test::TempDir dir("mivo-side");
  MDIFileWriter w;
  const std::uint8_t b[3] = {1, 2, 3};
  EXPECT_FALSE(w.Write(b, 3));  // not open
  ASSERT_TRUE(w.Open((dir.path / "mdi.bin").string()));
  EXPECT_FALSE(w.Write(b, 0));
  EXPECT_TRUE(w.Write(b, 3));
  EXPECT_EQ(w.BytesWritten(), 3u);
  // Capturing spans both closes: the exact match below holds only if the second Close prints
  // nothing.
  testing::internal::CaptureStderr();
  w.Close();
  w.Close();
  const std::string closeLog = testing::internal::GetCapturedStderr();
  EXPECT_EQ(closeLog, "[MDIFileWriter] closed " + (dir.path / "mdi.bin").string() + " (3 B)\n");
  EXPECT_FALSE(w.Write(b, 3));

  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Writes to /dev/full fail with ENOSPC. The error must show in Write itself, so leaving the
  // bytes in a buffer for a later flush would break this test.
  ASSERT_TRUE(w.Open("/dev/full"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(w.Write(b, 3));
  EXPECT_FALSE(w.Write(b, 3));  // closed after the failure: no second line
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[MDIFileWriter] write failed, closing\n");
  EXPECT_FALSE(w.IsOpen());
}

TEST(AfPacketSplitterTest, CutsArbitraryPiecesIntoPackets) {
  AfPacketWriter w;
  // The false sync has a zero length field; a splitter that believed it would swallow the start of
  // the first real packet.
  Bytes all = {'x', 'A', 'F', 0, 0, 0, 0};  // garbage and a false sync
  std::vector<Bytes> packets;
  for (int i = 0; i < 5; ++i) {
    packets.push_back(SomePacket(w, 100 + 37 * i));
    all.insert(all.end(), packets.back().begin(), packets.back().end());
  }
  std::vector<Bytes> got;
  AfPacketSplitter split([&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); });
  std::mt19937 rng(5);
  for (std::size_t pos = 0; pos < all.size();) {
    // Pieces of 1 to 50 bytes, capped at what is left. The fixed seed repeats the same cuts in
    // each run.
    const std::size_t k = std::min<std::size_t>(all.size() - pos, 1 + rng() % 50);
    split.Feed(all.data() + pos, k);
    pos += k;
  }
  EXPECT_EQ(got, packets);
}

using mivo::test::RunCommand;

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

TEST(MdiSideOutputsTest, TsharkDecodesCapturedPacketsAsValidAfPackets) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
  const mivo::test::TempDir dir("mivo-side");
  const std::string pcap = (dir.path / "mdi.pcap").string();
  MDIFileWriter file;
  ASSERT_TRUE(file.Open(pcap, MDIFileWriter::Format::kPcap, 9998));
  // The tap the reception worker installs: stream writes -> whole packets -> side outputs.
  ThreadSafeStream mdi(1 << 20);
  AfPacketSplitter split([&](const std::uint8_t* p, std::size_t n) { file.Write(p, n); });
  mdi.SetWriteCallback([&](const std::uint8_t* p, std::size_t n) { split.Feed(p, n); });
  CStreamOutput out;
  out.AttachStream(&mdi);
  constexpr int kFrames = 12;
  std::mt19937 rng(9);
  for (int i = 0; i < kFrames; ++i) {
    // Frames 0, 4 and 8 carry an SDC block, the others none. The stream grows by 7 bits a frame,
    // so only frames 0 and 8 fill whole bytes.
    Bytes fac(72), sdc(i % 4 == 0 ? 500 : 0), s0(1000 + 7 * i);
    for (auto* v : {&fac, &sdc, &s0}) for (auto& b : *v) b = rng() & 1;
    const std::vector<Bytes> streams = {s0};
    MultiplexLengths mux;
    mux.lengthB[0] = 120;
    ASSERT_TRUE(out.WriteMdiFrame(rx::RobustnessMode::B, i, fac, sdc, streams, mux));
  }
  // The callback refers to split, which is destroyed before mdi, so it is removed while both
  // exist. The control packet below goes straight to the file.
  mdi.SetWriteCallback({});
  // A control: the same framing with a damaged CRC must be flagged by the analyser.
  AfPacketWriter w;
  Bytes damaged = SomePacket(w);
  // The last byte belongs to the CRC, so the payload stays intact and the packet type must still
  // decode.
  damaged.back() ^= 0xFF;
  ASSERT_TRUE(file.Write(damaged.data(), damaged.size()));
  testing::internal::CaptureStderr();
  file.Close();
  testing::internal::GetCapturedStderr();

  const std::string cmd = "tshark -n -r '" + pcap +
                          "' -T fields -E separator=, "
                          "-e dcp-af.seq -e dcp-af.crc_ok -e dcp-af.pt 2>/dev/null";
  const std::string text = RunCommand(cmd);
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::string seq, ok, pt;
    std::istringstream fields(line);
    std::getline(fields, seq, ',');
    std::getline(fields, ok, ',');
    std::getline(fields, pt, ',');
    if (n < kFrames) {
      EXPECT_EQ(seq, std::to_string(n));
      // The boolean is accepted in either spelling tshark may print.
      EXPECT_TRUE(ok == "1" || ok == "True") << ok;
    } else {
      EXPECT_TRUE(ok == "0" || ok == "False") << ok;
    }
    // 84, 0x54 and T are the same byte, printed as decimal, hex or character.
    EXPECT_TRUE(pt == "84" || pt == "T" || pt == "0x54") << pt;
    ++n;
  }
  // Also catches empty output, for which the loop above checks nothing.
  EXPECT_EQ(n, kFrames + 1) << text;
}

}  // namespace
}  // namespace drm
