#pragma once
// Packet-mode carousel of the test transmitter (ETSI ES 201 980, packet mode): data units per
// packet id, sent over and over, cut into packets of the stream's packet length (header, L data
// bytes, CRC-16); a stream frame carries whole packets only, and padding packets fill it when
// there is nothing to send.
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace drm::testtx {

class PacketCarousel {
 public:
  // `dataLength`: L, the packet's data field, 1..255 bytes (a packet is L + 3 bytes).
  explicit PacketCarousel(int dataLength);

  // Units for one packet id (0..3), repeated in this order; the ids take turns unit by unit.
  void SetUnits(int packetId, std::vector<std::vector<std::uint8_t>> units);
  // Fills one stream frame: as many whole packets as fit, then zero bytes.
  void Fill(std::span<std::uint8_t> out);

  int PacketBytes() const { return length_ + 3; }
  // One packet as the standard lays it out; `useful` shorter than L makes a padded packet.
  std::vector<std::uint8_t> Packet(int packetId, bool first, bool last, std::span<const std::uint8_t> useful);

 private:
  void QueueNextUnit();

  int length_;
  std::vector<std::vector<std::uint8_t>> units_[4];
  std::size_t next_[4] = {0, 0, 0, 0};
  int continuity_[4] = {0, 0, 0, 0};
  int turn_ = 0;
  std::deque<std::vector<std::uint8_t>> queued_;  // packets of the unit being sent
};

}  // namespace drm::testtx
