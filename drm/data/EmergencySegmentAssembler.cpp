/*
 * Turns data groups into emergency tables. A data group is first stripped to its data field, whose
 * leading two bytes are a sequence number; Feed appends the rest to a byte buffer, from which
 * segments starting with "IY" are cut. Segments are collected per table until all are there, then
 * joined, parsed by kind and handed to a callback, unless that update was already handled. Feed
 * holds the mutex through all of this, callbacks included, so a callback must not call Feed, Reset
 * or the counting getters.
 */
#include "drm/data/EmergencySegmentAssembler.h"

#include <cstring>
#include <iterator>

#include "common/Log.h"
#include "drm/rx/Crc.h"

namespace drm {

// Accepts only groups of type 0 that have a segment field, a user-access field and a transport id,
// and whose CRC matches if one is present. On every failure out is left empty.
bool ExtractEmergencyDataGroupPayload(std::span<const std::uint8_t> unit, std::vector<std::uint8_t>& out,
                                      bool diagnostics) {
  out.clear();
  if (unit.size() < 4) return false;
  const std::uint8_t b0 = unit[0];
  const bool extension = (b0 & 0x80) != 0, crc = (b0 & 0x40) != 0, segment = (b0 & 0x20) != 0,
             userAccess = (b0 & 0x10) != 0;
  const unsigned type = b0 & 0x0F;
  const std::size_t bits = unit.size() * 8;
  if (crc) {
    // The CRC is the last two bytes, high byte first, and covers everything before them. The size
    // check above guarantees that those two bytes exist.
    const std::uint16_t received = static_cast<std::uint16_t>((unit[unit.size() - 2] << 8) | unit[unit.size() - 1]);
    if (rx::crc16(unit.data(), unit.size() - 2) != received) {
      if (diagnostics) mivo::Logf(kEmergencyLogTag, "data group CRC mismatch recv=%04X", static_cast<unsigned>(received));
      return false;
    }
  }
  // p counts bits up to the payload. With a first byte of 0x70 (CRC, segment and user access), a
  // transport id and a length indicator of 2, p is 16 + 16 + 24 = 56; a 20-byte unit then yields
  // (160 - 16 - 56) / 8 = 11 payload bytes.
  std::size_t p = 16 + (extension ? 16 : 0) + (segment ? 16 : 0);
  bool transportId = false;
  if (userAccess) {
    if (bits < p + 8) return false;
    const std::uint8_t ua = unit[p / 8];
    transportId = (ua & 0x10) != 0;
    int lengthIndicator = ua & 0x0F;
    if (transportId) {
      p += 24;  // the user-access byte and the 16-bit transport id
      // The indicator also counts the two bytes of the transport id. A value below 2 turns
      // negative here, which is why it is a signed int and is tested for > 0 before it moves p.
      lengthIndicator -= 2;
    } else {
      p += 8;
    }
    if (lengthIndicator > 0) p += 8 * static_cast<std::size_t>(lengthIndicator);  // end-user address, skipped
  }
  const std::size_t crcBits = crc ? 16 : 0;
  // The size test must come before the subtraction below, which is unsigned and would wrap to a
  // huge length.
  if (bits < p + crcBits || !segment || !userAccess || !transportId || type != 0) return false;
  const std::size_t n = (bits - crcBits - p) / 8;
  if (n == 0 || p / 8 + n > unit.size()) return false;
  out.assign(unit.begin() + static_cast<std::ptrdiff_t>(p / 8), unit.begin() + static_cast<std::ptrdiff_t>(p / 8 + n));
  return true;
}

// On false, h may already be partly filled and must not be used.
bool ParseEmergencySegmentHeader(std::span<const std::uint8_t> s, EmergencySegmentHeader& h) {
  if (s.size() < 8 || s[0] != 'I' || s[1] != 'Y') return false;
  h.version = s[2] >> 4;
  h.tag = (s[2] >> 1) & 7;
  h.hasExtension = (s[2] & 1) != 0;
  // Segment number and count are 10 bits wide, split over two bytes: 0x01 followed by 0x40 gives
  // (1 << 2) | 1 = 5. The payload length has 12 bits, so it is at most 4095.
  h.segmentNumber = static_cast<std::uint16_t>((s[3] << 2) | (s[4] >> 6));
  h.updateSeq = (s[4] >> 2) & 0x0F;
  h.pt = s[4] & 3;
  h.segmentCount = static_cast<std::uint16_t>((s[5] << 2) | (s[6] >> 6));
  h.payloadLength = static_cast<std::uint16_t>(((s[6] & 0x0F) << 8) | s[7]);
  std::size_t at = 8;
  if (h.hasExtension) {
    if (s.size() < 12) return false;
    h.extension = static_cast<std::uint16_t>(s[8] | (s[9] << 8));
    at = 10;
  } else if (s.size() < 10) {
    return false;
  }
  // The table id sits right after the fixed part (and extension word) whatever the version; only
  // version 1 counts it in the header, other versions start the payload with it.
  h.tableId = static_cast<std::uint16_t>(s[at] | (s[at + 1] << 8));
  const std::size_t headerLength = at + (h.version == 1 ? 2 : 0);
  if (s.size() < headerLength + h.payloadLength) return false;
  h.payload.assign(s.begin() + static_cast<std::ptrdiff_t>(headerLength),
                   s.begin() + static_cast<std::ptrdiff_t>(headerLength + h.payloadLength));
  return true;
}

// The segment number is left out so that all segments of one table share a key; the update number
// is in it so that parts of two updates are never joined.
std::string MakeEmergencySegmentKey(const EmergencySegmentHeader& h) {
  return std::to_string(h.version) + "-" + std::to_string(h.tag) + "-" + std::to_string(h.updateSeq) + "-" +
         std::to_string(h.pt) + "-" + std::to_string(h.segmentCount) + "-" + std::to_string(h.tableId);
}

void EmergencySegmentAssembler::Feed(std::span<const std::uint8_t> dataField) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dataField.size() < 2) return;
  const std::uint16_t seq = static_cast<std::uint16_t>((dataField[0] << 8) | dataField[1]);
  const std::uint16_t expected = static_cast<std::uint16_t>(lastSequence_ + 1);
  // After a gap the buffered bytes no longer connect to the new ones, so they are dropped.
  // Sequence number 0 is accepted after any number and keeps the buffer.
  if (seq != expected && seq != 0) {
    buffer_.clear();
    head_ = 0;
    if (diagnostics_)
      mivo::Logf(kEmergencyLogTag, "assembler seq mismatch expected=%u got=%u, drop buffer", static_cast<unsigned>(expected),
                 static_cast<unsigned>(seq));
  }
  lastSequence_ = seq;
  buffer_.insert(buffer_.end(), dataField.begin() + 2, dataField.end());
  TakeSegments();
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void EmergencySegmentAssembler::TakeSegments() {
  while (buffer_.size() - head_ >= 2) {
    const std::uint8_t* base = buffer_.data();
    const std::size_t size = buffer_.size();
    std::size_t p = head_;
    bool found = false;
    while (p + 1 < size) {
      const void* hit = std::memchr(base + p, 'I', size - 1 - p);
      if (hit == nullptr) break;
      p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
      if (base[p + 1] == 'Y') {
        found = true;
        break;
      }
      ++p;
    }
    if (!found) {
      // Without a sync pair only the last byte can still matter (it may be the "I" of the next
      // one): the buffer must not grow without bound while a stream carries no segments.
      head_ = size - 1;
      return;
    }
    // Bytes in front of the sync pair are never used; dropping them now keeps the buffer at
    // most one segment and one data field long.
    head_ = p;
    // Too little for the length fields, so the bytes stay buffered from the sync pair on, and the
    // next Feed continues here.
    if (size - p < 8) return;
    const std::uint8_t flags = base[p + 2];
    // This must agree with the header length in ParseEmergencySegmentHeader. Version 1 without
    // extension and with bytes 6 and 7 of 0x41 and 0x02 gives 8 + 2 + 256 + 2 = 268 bytes.
    const std::size_t total = 8 + ((flags >> 4) == 1 ? 2 : 0) + ((flags & 1) != 0 ? 2 : 0) +
                              (static_cast<std::size_t>(base[p + 6] & 0x0F) << 8) + base[p + 7];
    if (size - p < total) return;
    // Moved on before the segment is handled, so one that the parser rejects is skipped whole.
    head_ = p + total;
    HandleSegment(std::span<const std::uint8_t>(base + p, total));
  }
}

void EmergencySegmentAssembler::HandleSegment(std::span<const std::uint8_t> segment) {
  EmergencySegmentHeader h;
  if (!ParseEmergencySegmentHeader(segment, h)) return;
  const std::string key = MakeEmergencySegmentKey(h);
  // Tables that never complete would pile up here. Only a new key triggers the clearing; a segment
  // of a table already being collected does not cost the others their progress.
  if (partials_.size() >= kMaxPartials && partials_.find(key) == partials_.end()) {
    if (diagnostics_)
      mivo::Logf(kEmergencyLogTag, "reassembly buffer cap hit (%zu) \xE2\x80\x94 clearing stale buffers", partials_.size());
    partials_.clear();
  }
  const auto it = partials_.try_emplace(key).first;
  EmergencyPartialTable& part = it->second;
  part.segmentCount = h.segmentCount;
  // A repeated segment replaces the earlier copy, so repeats do not count twice.
  part.segments[h.segmentNumber] = std::move(h.payload);
  if (part.segmentCount == 0 || part.segments.size() < part.segmentCount) return;
  // Segment numbers are unique map keys, so numbers 0..count-1 are all present exactly when
  // count of them lie below count.
  const auto last = part.segments.lower_bound(part.segmentCount);
  // With a count of 3 and segments 0, 1 and 5, the size test passes but only two numbers lie below
  // 3, so the table waits for 2; number 5 is then left out of it.
  if (static_cast<std::size_t>(std::distance(part.segments.begin(), last)) != part.segmentCount) return;
  std::vector<std::uint8_t> table;
  std::size_t size = 0;
  for (auto s = part.segments.begin(); s != last; ++s) size += s->second.size();
  table.reserve(size);
  for (auto s = part.segments.begin(); s != last; ++s) table.insert(table.end(), s->second.begin(), s->second.end());
  partials_.erase(it);
  Dispatch(h, table);
}

void EmergencySegmentAssembler::Dispatch(const EmergencySegmentHeader& h, const std::vector<std::uint8_t>& table) {
  // Kind and table id form one number, so equal ids of different kinds stay apart: kind 1 with id
  // 3 gives 65539.
  const std::uint32_t uKey = std::uint32_t{h.pt} * 65536 + h.tableId;
  const auto seen = lastUpdateSeq_.find(uKey);
  if (seen != lastUpdateSeq_.end() && seen->second == h.updateSeq) {
    if (diagnostics_)
      mivo::Logf(kEmergencyLogTag, "same updateSeq=%u table pt=%u suppressed (%zu bytes)", static_cast<unsigned>(h.updateSeq),
                 static_cast<unsigned>(h.pt), table.size());
    return;
  }
  switch (h.pt) {
    case 0: {
      emergency::EmergencyIndexTable t = emergency::ParseEmergencyIndexTable(table);
      if (!t.valid) {
        if (diagnostics_)
          mivo::Logf(kEmergencyLogTag, "index table failed GB structural validation (%zu bytes) \xE2\x80\x94 dropped", table.size());
        // Returning before the update number is stored lets a repeat of the same update be parsed
        // again.
        return;
      }
      if (onIndexTable) onIndexTable(std::move(t));
      break;
    }
    case 1: {
      emergency::EmergencyContent c = emergency::ParseEmergencyContent(table);
      if (!c.valid) {
        if (diagnostics_)
          mivo::Logf(kEmergencyLogTag, "content table failed GB structural validation (%zu bytes) \xE2\x80\x94 dropped", table.size());
        return;
      }
      if (onContent) onContent(std::move(c));
      break;
    }
    case 2: {
      emergency::EmergencyAuthTable t = emergency::ParseEmergencyAuthTable(table);
      if (onAuthTable) onAuthTable(std::move(t));
      break;
    }
    // pt has two bits, so this is 3.
    default: {
      std::vector<emergency::EmergencyConfigCommand> list = emergency::ParseEmergencyConfigCommands(table);
      if (onCommands) onCommands(std::move(list));
      break;
    }
  }
  // Bounds the map. Forgetting the numbers only means that a repeated table is delivered once
  // more.
  if (lastUpdateSeq_.size() >= kMaxUpdateKeys && lastUpdateSeq_.find(uKey) == lastUpdateSeq_.end())
    lastUpdateSeq_.clear();
  lastUpdateSeq_[uKey] = h.updateSeq;
}

// Forgetting the update numbers too makes tables that are repeated unchanged reach the callbacks
// again after a reset.
void EmergencySegmentAssembler::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  head_ = 0;
  lastSequence_ = 0;
  partials_.clear();
  lastUpdateSeq_.clear();
}

std::size_t EmergencySegmentAssembler::BufferedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.size() - head_;
}

std::size_t EmergencySegmentAssembler::PartialCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return partials_.size();
}

}  // namespace drm
