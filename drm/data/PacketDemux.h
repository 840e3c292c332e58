#pragma once
// Packet-mode demultiplexing of one MSC data stream (ETSI ES 201 980, packet mode): packets with
// header, continuity index, optional padding and a CRC-16, reassembled into data units per packet
// id and tagged with the user application the SDC signals for that id.
#include <array>
#include <cstdint>
#include <vector>

namespace drm {

enum class ApplicationKind : std::uint8_t {
  None = 0,
  MotSlideshow = 1,
  Journaline = 2,
  MotBroadcastWebsite = 3,
  Spi = 4,
  EmergencyBroadcast = 5,
};

struct DemuxComponent {
  std::int32_t packetId = 0;
  std::int32_t applicationDomain = 0;  // 0 DRM, 1 DAB, 2 any other
  std::int32_t userApplicationType = 0;
  std::int32_t packetLength = 0;
};

struct DataUnit {
  std::int32_t packetId = 0;
  ApplicationKind kind = ApplicationKind::None;
  std::vector<std::uint8_t> bytes;
};

struct DemuxResult {
  std::uint32_t packets = 0;
  std::uint32_t crcErrors = 0;
  std::uint32_t dataUnits = 0;
  bool tooShort = false;
  bool allFailed = false;
};

class PacketDemux {
 public:
  static constexpr std::int32_t kDefaultEmergencyApplication = 0x44B;
  static constexpr std::size_t kMaxDataUnit = 8215;

  void SetOptions(bool spiEnabled, std::int32_t emergencyApplicationType) {
    spiEnabled_ = spiEnabled;
    emergencyType_ = emergencyApplicationType;
  }
  void SetRouting(const std::vector<DemuxComponent>& components);
  // False when no packet id is routed or no component gives a usable packet length.
  bool Configure(const std::vector<DemuxComponent>& components);
  // Follows an SDC change; returns true when the packet length changed.
  bool Reconfigure(const std::vector<DemuxComponent>& components);
  // Splits one MSC frame; complete data units are appended to `units`.
  DemuxResult Process(const std::uint8_t* data, std::size_t n, std::vector<DataUnit>& units);
  // After repeated all-failed frames: moves to the next packet length the SDC lists.
  bool ProbeNextLength(const std::vector<DemuxComponent>& components);
  void Reset();

  bool configured() const { return configured_; }
  std::int32_t dataLength() const { return length_; }
  ApplicationKind kind(std::size_t packetId) const { return packetId < 4 ? kinds_[packetId] : ApplicationKind::None; }

 private:
  struct Assembly {
    std::vector<std::uint8_t> buffer;
    bool inProgress = false;
    bool complete = false;
    std::int32_t lastContinuity = 0;
  };
  bool spiEnabled_ = false;
  std::int32_t emergencyType_ = kDefaultEmergencyApplication;
  bool configured_ = false;
  std::int32_t length_ = 0;
  std::int32_t appliedPacketSize_ = -1;
  std::int32_t allFailedFrames_ = 0;
  std::array<ApplicationKind, 4> kinds_{};
  std::array<Assembly, 4> assembly_{};
};

}  // namespace drm
