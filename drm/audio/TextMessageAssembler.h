#pragma once
// Assembles the text message carried with a DRM audio service (ETSI ES 201 980, text message
// application): four bytes at the end of every MSC frame, segments of up to 16 characters, each
// opened by four 0xFF bytes and protected by a CRC-16.
#include <array>
#include <cstdint>
#include <string>

namespace drm {

class TextMessageAssembler {
 public:
  static constexpr std::size_t kCollectorBytes = 20;  // 2 header + 16 body + 2 CRC
  static constexpr std::size_t kSlots = 9;

  TextMessageAssembler() { ClearSlotData(); Reset(); }

  // The last 32 bits of one MSC frame.
  void PushBytes(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);
  void Reset();
  // The last complete message; empty until one is complete or after a clear command.
  const std::string& Message() const { return published_; }

 private:
  struct Slot {
    std::array<std::uint8_t, 16> data{};
    std::uint32_t length = 0;
    bool present = false;
  };
  void ProcessSegment();
  void Assemble();
  void ClearSlotData();
  void DropAll();

  std::array<std::uint8_t, kCollectorBytes> collector_{};
  std::uint32_t collectedBits_ = 0;
  std::array<Slot, kSlots> slots_{};
  std::uint32_t expected_ = 0;
  std::uint32_t toggle_ = 0;
  std::string published_;
  std::string assembly_;
};

}  // namespace drm
