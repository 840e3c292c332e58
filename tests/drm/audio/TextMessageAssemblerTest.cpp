#include <gtest/gtest.h>

#include <algorithm>

#include "drm/audio/TextMessageAssembler.h"
#include "drm/rx/Crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One text segment as ETSI ES 201 980 sends it: marker, header, body, CRC-16, padded to whole
// groups of four bytes (one group per MSC frame).
Bytes Segment(int toggle, bool first, bool last, int number, const std::string& body) {
  Bytes seg;
  seg.push_back(static_cast<std::uint8_t>((toggle << 7) | (first << 6) | (last << 5) | (body.size() - 1)));
  seg.push_back(static_cast<std::uint8_t>(first ? 0 : number << 4));
  seg.insert(seg.end(), body.begin(), body.end());
  const std::uint16_t crc = drm::rx::crc16(seg.data(), seg.size());
  seg.push_back(static_cast<std::uint8_t>(crc >> 8));
  seg.push_back(static_cast<std::uint8_t>(crc));
  while (seg.size() % 4) seg.push_back(0);
  // Marker and segment written into a vector sized for both: appending to the 4-byte marker sends
  // GCC 12 at -O3 down a reallocation path it misreads as out of bounds.
  Bytes out(4 + seg.size(), 0xFF);
  std::copy(seg.begin(), seg.end(), out.begin() + 4);
  return out;
}

Bytes Command(int toggle, int command) {
  Bytes seg = {static_cast<std::uint8_t>((toggle << 7) | 0x10 | command), 0};
  const std::uint16_t crc = drm::rx::crc16(seg.data(), 2);
  seg.push_back(static_cast<std::uint8_t>(crc >> 8));
  seg.push_back(static_cast<std::uint8_t>(crc));
  // Marker and segment written into a vector sized for both: appending to the 4-byte marker sends
  // GCC 12 at -O3 down a reallocation path it misreads as out of bounds.
  Bytes out(4 + seg.size(), 0xFF);
  std::copy(seg.begin(), seg.end(), out.begin() + 4);
  return out;
}

void Feed(drm::TextMessageAssembler& a, const Bytes& b) {
  for (std::size_t i = 0; i + 3 < b.size(); i += 4) a.PushBytes(b[i], b[i + 1], b[i + 2], b[i + 3]);
}
const Bytes kMarker = {0xFF, 0xFF, 0xFF, 0xFF};

TEST(TextMessageAssemblerTest, SingleSegmentPublishesAtTheNextMarker) {
  drm::TextMessageAssembler a;
  Feed(a, Segment(0, true, true, 0, "Hello"));
  EXPECT_EQ(a.Message(), "");
  Feed(a, kMarker);
  EXPECT_EQ(a.Message(), "Hello");
  Feed(a, kMarker);  // a second marker reprocesses the same bytes: no change
  EXPECT_EQ(a.Message(), "Hello");
}

TEST(TextMessageAssemblerTest, OutOfOrderSegmentsAssembleWhenComplete) {
  drm::TextMessageAssembler a;
  Feed(a, Segment(1, true, false, 0, "0123456789abcdef"));
  Feed(a, Segment(1, false, true, 2, "XYZ"));
  Feed(a, Segment(1, false, false, 1, "-middle-"));
  EXPECT_EQ(a.Message(), "");  // segment 1 is only processed at the next marker
  Feed(a, kMarker);
  EXPECT_EQ(a.Message(), "0123456789abcdef-middle-XYZ");
}

TEST(TextMessageAssemblerTest, ConflictsTogglesCommandsAndBreaks) {
  drm::TextMessageAssembler a;
  Feed(a, Segment(0, true, false, 0, "AAAA"));
  Feed(a, Segment(0, false, true, 1, "BB"));
  Feed(a, Segment(0, false, true, 1, "BB"));  // a repeat changes nothing
  Feed(a, kMarker);
  EXPECT_EQ(a.Message(), "AAAABB");
  // Same number, other content, same toggle: everything stored is dropped; the old message stays.
  Feed(a, Segment(0, true, false, 0, "CCCC"));
  Feed(a, kMarker);
  EXPECT_EQ(a.Message(), "AAAABB");
  // New toggle, single segment with line-break codes.
  Feed(a, Segment(1, true, true, 0, std::string("A\x0B" "B\x1F" "C")));
  Feed(a, kMarker);
  EXPECT_EQ(a.Message(), "A\n\nB\nC");
  // A damaged CRC is ignored.
  Bytes bad = Segment(0, true, true, 0, "bad");
  bad[6] ^= 1;
  Feed(a, bad);
  Feed(a, kMarker);
  EXPECT_EQ(a.Message(), "A\n\nB\nC");
  // Clear command.
  Feed(a, Command(1, 1));
  Feed(a, kMarker);
  EXPECT_EQ(a.Message(), "");
}

TEST(TextMessageAssemblerTest, OverlongSegmentsAreDroppedSafely) {
  drm::TextMessageAssembler a;
  Feed(a, kMarker);
  for (int i = 0; i < 100; ++i) a.PushBytes(0x0F, 0x00, 0x41, 0x42);
  Feed(a, kMarker);
  EXPECT_EQ(a.Message(), "");
  a.Reset();
  Feed(a, Segment(0, true, true, 0, "ok"));
  Feed(a, kMarker);
  EXPECT_EQ(a.Message(), "ok");
}

}  // namespace
