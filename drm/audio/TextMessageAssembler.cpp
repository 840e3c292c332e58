#include "drm/audio/TextMessageAssembler.h"

#include <cstring>

#include "drm/rx/Crc.h"

namespace drm {

void TextMessageAssembler::ClearSlotData() {
  for (auto& s : slots_) s.data.fill(0);
}

void TextMessageAssembler::DropAll() {
  for (auto& s : slots_) s.present = false;
  expected_ = 0;
}

void TextMessageAssembler::Reset() {
  collector_.fill(0);
  collectedBits_ = 0;
  DropAll();
  toggle_ = 0;
  published_.clear();
}

void TextMessageAssembler::PushBytes(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  if (b0 == 0xFF && b1 == 0xFF && b2 == 0xFF && b3 == 0xFF) {
    ProcessSegment();
    collectedBits_ = 0;
    return;
  }
  for (std::uint8_t b : {b0, b1, b2, b3}) {
    if (collectedBits_ >= kCollectorBytes * 8) break;  // overlong segment: the rest is dropped
    collector_[collectedBits_ / 8] = b;
    collectedBits_ += 8;
  }
}

void TextMessageAssembler::ProcessSegment() {
  const std::uint8_t h0 = collector_[0];
  const bool command = (h0 & 0x10) != 0;
  const std::uint32_t field1 = h0 & 0x0F;
  const std::uint32_t len = command ? 0 : field1 + 1;
  const std::uint32_t number = command || (h0 & 0x40) ? 0 : (collector_[1] >> 4) & 0x07;
  const std::uint16_t crc = drm::rx::crc16(collector_.data(), 2 + len);
  const std::uint16_t sent = static_cast<std::uint16_t>((collector_[2 + len] << 8) | collector_[3 + len]);
  if (crc != sent) return;

  if (command) {
    if (field1 == 1) {
      DropAll();
      published_.clear();
    }
    return;
  }
  const std::uint32_t toggle = h0 >> 7;
  if (toggle != toggle_) {
    DropAll();
    toggle_ = toggle;
  }
  Slot& slot = slots_[number];
  if (slot.present && std::memcmp(slot.data.data(), &collector_[2], len) != 0) DropAll();
  std::memcpy(slot.data.data(), &collector_[2], len);
  slot.length = len;
  slot.present = true;
  if (h0 & 0x20) expected_ = number + 1;
  Assemble();
}

void TextMessageAssembler::Assemble() {
  if (expected_ == 0) return;
  for (std::uint32_t i = 0; i < expected_; ++i)
    if (!slots_[i].present) return;
  assembly_.clear();
  for (const Slot& s : slots_) {
    if (!s.present) continue;
    for (std::uint32_t i = 0; i < s.length; ++i) {
      const char c = static_cast<char>(s.data[i]);
      if (c == 0x0A || c == 0x1F) assembly_ += '\n';
      else if (c == 0x0B) assembly_ += "\n\n";
      else assembly_ += c;
    }
  }
  if (!assembly_.empty()) published_ = assembly_;
}

}  // namespace drm
