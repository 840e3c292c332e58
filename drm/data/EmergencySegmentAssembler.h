#pragma once
// The transport of the Chinese emergency-broadcast data application: MSC data groups (ETSI EN
// 300 401, clause 5.3.3) whose data fields carry a 16-bit running sequence number and then the
// next bytes of one continuous stream of "IY" segments; the segments of a table are reassembled,
// repeated update sequences dropped, and each complete table is parsed and handed on.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "drm/data/EmergencyTables.h"

namespace drm {

// The log tag of every emergency-warning diagnostic.
inline constexpr const char* kEmergencyLogTag = "EMG";

// Checks one data unit as a data group (type 0 with CRC, segment field, user-access field with
// transport id) and copies its data field into `out` (cleared first); false when rejected.
// diagnostics: a rejected CRC is written as an "[EMG] " diagnostic line.
bool ExtractEmergencyDataGroupPayload(std::span<const std::uint8_t> unit, std::vector<std::uint8_t>& out,
                                      bool diagnostics = false);

struct EmergencySegmentHeader {
  std::uint8_t version = 0;  // 4 bits; 1: the table id follows the fixed header
  std::uint8_t tag = 0;      // 3 bits
  bool hasExtension = false;
  std::uint16_t segmentNumber = 0;  // 10 bits
  std::uint8_t updateSeq = 0;       // 4 bits
  std::uint8_t pt = 0;              // 2 bits: 0 index, 1 content, 2 authentication, 3 commands
  std::uint16_t segmentCount = 0;   // 10 bits
  std::uint16_t payloadLength = 0;  // 12 bits
  std::uint16_t extension = 0;
  std::uint16_t tableId = 0;
  std::vector<std::uint8_t> payload;
};

// Parses one whole segment ("IY", fixed header, optional extension word, table id, payload).
bool ParseEmergencySegmentHeader(std::span<const std::uint8_t> segment, EmergencySegmentHeader& header);
// "version-tag-updateSeq-pt-segmentCount-tableId": segments of one table share it.
std::string MakeEmergencySegmentKey(const EmergencySegmentHeader& header);

struct EmergencyPartialTable {
  std::uint16_t segmentCount = 0;
  std::map<std::uint16_t, std::vector<std::uint8_t>> segments;
};

class EmergencySegmentAssembler {
 public:
  static constexpr std::size_t kMaxPartials = 8;
  static constexpr std::size_t kMaxUpdateKeys = 64;
  // The longest segment: 12 header bytes and a 12-bit payload length.
  static constexpr std::size_t kMaxSegmentBytes = 12 + 4095;

  // diagnostics: what is dropped (sequence gaps, caps, repeated or invalid tables) is written as
  // "[EMG] " diagnostic lines; the owner decides, for this assembler alone.
  explicit EmergencySegmentAssembler(bool diagnostics = false) : diagnostics_(diagnostics) {}

  std::function<void(emergency::EmergencyIndexTable)> onIndexTable;
  std::function<void(emergency::EmergencyContent)> onContent;
  std::function<void(emergency::EmergencyAuthTable)> onAuthTable;
  std::function<void(std::vector<emergency::EmergencyConfigCommand>)> onCommands;

  // One data field: sequence number, then the next bytes of the segment stream. Complete tables
  // are parsed and handed to the handlers before it returns (with the assembler mutex held).
  void Feed(std::span<const std::uint8_t> dataField);
  // Back to the state of construction (buffer, sequence, partial tables, update memory); the
  // handlers stay.
  void Reset();

  // For tests and tools: bytes waiting in the buffer, partial tables pending.
  std::size_t BufferedBytes();
  std::size_t PartialCount();

 private:
  void TakeSegments();
  void HandleSegment(std::span<const std::uint8_t> segment);
  void Dispatch(const EmergencySegmentHeader& h, const std::vector<std::uint8_t>& table);

  const bool diagnostics_;
  std::mutex mutex_;
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;  // bytes before head_ are consumed; compacted once per Feed
  std::uint16_t lastSequence_ = 0;
  std::map<std::string, EmergencyPartialTable> partials_;
  std::map<std::uint32_t, std::uint8_t> lastUpdateSeq_;
};

}  // namespace drm
