#include "drm/data/MotDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "drm/data/MotExport.h"
#include "drm/rx/Crc.h"

namespace drm {

namespace {

bool IsGzip(const std::vector<std::uint8_t>& body) {
  // RFC 1952 member header: ID1 ID2 and CM = 8 (deflate).
  return body.size() >= 3 && body[0] == 0x1F && body[1] == 0x8B && body[2] == 0x08;
}

void ApplyGzipName(std::string& name) {
  const auto nul = name.find('\0');
  if (nul != std::string::npos) name.resize(nul);
  name += ".gz";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Segment store

void MotSegmentBuffer::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint64_t end = offset + bytes.size();
  // Exactly what is needed: a plain resize would double the capacity behind the budget's back.
  if (data.capacity() < end) data.reserve(static_cast<std::size_t>(end));
  if (data.size() < end) data.resize(static_cast<std::size_t>(end), 0);
  if (!bytes.empty()) std::memcpy(data.data() + offset, bytes.data(), bytes.size());
}

bool MotSegmentBuffer::Insert(std::uint64_t segmentNumber, std::span<const std::uint8_t> bytes, bool last,
                              std::uint64_t limit, std::uint64_t budget) {
  const std::uint64_t length = bytes.size();
  const bool haveBit = segmentNumber < have.size() && have[static_cast<std::size_t>(segmentNumber)];
  // 1. Placement.
  bool write = false, hold = false;
  std::uint64_t offset = 0;
  if (!last) {
    write = !haveBit;
    offset = segmentNumber * length;
  } else if (!lastSeen) {
    if (segmentNumber == 0) {
      write = true;
    } else if (segmentSize != 0) {
      write = true;
      offset = segmentNumber * segmentSize;
    } else {
      hold = true;
    }
  }
  // 2. Bit-set growth: the smallest multiple of 64 above segmentNumber.
  std::uint64_t neededBits = 0;
  if (segmentNumber + 1 > have.size()) {
    neededBits = (segmentNumber / 64 + 1) * 64;
    if (have.capacity() < neededBits) {
      const std::uint64_t cost = (neededBits - have.capacity() + 7) / 8 + 8;
      if (cost > budget) return false;
      budget -= cost;
    }
  }
  // 3. Room.
  std::uint64_t newCapacity = 0;
  if (write) {
    const std::uint64_t end = offset + length;
    if (end > limit) return false;
    const std::uint64_t cap = data.capacity();
    if (cap < end) {
      newCapacity = cap > limit / 2 ? limit : std::min(limit, 2 * cap);
      newCapacity = std::max(newCapacity, end);
      if (newCapacity - cap > budget) {
        // Short of budget: take what the budget still covers in one step. Growing by exactly
        // each new segment instead would copy the whole buffer for every segment near the
        // budget (gigabytes for a 16 MiB body).
        if (end - cap > budget) return false;
        newCapacity = cap + budget;
      }
      budget -= newCapacity - cap;
    }
  } else if (hold) {
    if (length > budget || length > limit) return false;
    budget -= length;
  }
  // 4. Store.
  if (neededBits > 0) {
    have.reserve(static_cast<std::size_t>(neededBits));
    have.resize(static_cast<std::size_t>(segmentNumber + 1), false);
  }
  if (newCapacity > 0) data.reserve(static_cast<std::size_t>(newCapacity));
  if (!last) {
    segmentSize = length;
    if (write) WriteAt(offset, bytes);
  } else if (!lastSeen) {
    lastSeen = true;
    lastSegment = segmentNumber;
    lastLength = length;
    if (write) {
      WriteAt(offset, bytes);
    } else {
      pendingLast.assign(bytes.begin(), bytes.end());
      pendingHeld = true;
    }
  }
  if (!haveBit) {
    have[static_cast<std::size_t>(segmentNumber)] = true;
    ++received;
  }
  // 5. Completion.
  if (lastSeen && !complete && !have.empty() && received == have.size()) {
    if (pendingHeld) {
      const std::uint64_t at = lastSegment * segmentSize;
      const std::uint64_t end = std::max<std::uint64_t>(data.size(), at) + pendingLast.size();
      const std::uint64_t growth = end > data.capacity() ? end - data.capacity() : 0;
      if (end > limit || growth > budget) return true;  // stays incomplete until room frees up
      WriteAt(at, pendingLast);
      pendingLast = {};
      pendingHeld = false;
    }
    complete = true;
    if (data.capacity() - data.size() > data.size() / 8) data.shrink_to_fit();
  }
  return true;
}

bool MotSegmentBuffer::Differs(std::uint64_t segmentNumber, std::span<const std::uint8_t> bytes, bool last) const {
  if (segmentNumber >= have.size() || !have[static_cast<std::size_t>(segmentNumber)]) return false;
  const bool storedLast = lastSeen && lastSegment == segmentNumber;
  if (storedLast != last) return true;
  if (storedLast && pendingHeld)
    return pendingLast.size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), pendingLast.begin());
  const std::uint64_t len = storedLast ? lastLength : segmentSize;
  const std::uint64_t at = segmentNumber * segmentSize;
  if (at + len > data.size()) return false;
  if (len != bytes.size()) return true;
  return len > 0 && std::memcmp(data.data() + at, bytes.data(), static_cast<std::size_t>(len)) != 0;
}

// ---------------------------------------------------------------------------------------------
// Header parser

MotHeaderParser::ParameterHeader MotHeaderParser::ReadParameterHeader(MotBitReader& r) {
  ParameterHeader h;
  const std::uint32_t pli = r.Read(2);
  h.paramId = r.Read(6);
  switch (pli) {
    case 0: h.dataLength = 0; break;
    case 1: h.dataLength = 1; break;
    case 2: h.dataLength = 4; break;
    default:
      if (r.Read(1) != 0) {
        h.dataLength = r.Read(15);
        h.headerBytes = 3;
      } else {
        h.dataLength = r.Read(7);
        h.headerBytes = 2;
      }
  }
  return h;
}

void MotHeaderParser::SkipTime(MotBitReader& r) {
  r.Skip(1);   // validity
  r.Skip(17);  // MJD
  r.Skip(1);
  const bool lto = r.Read(1) != 0;
  const bool utc = r.Read(1) != 0;
  r.Skip(5 + 6);  // hours, minutes
  if (utc) r.Skip(6 + 10);  // seconds, milliseconds
  if (lto) r.Skip(2 + 1 + 5);
}

void MotHeaderParser::Parse(MotBitReader& r, MotObject& object) {
  r.Skip(28);  // BodySize: the assembled body is what counts
  const std::int64_t headerSize = r.Read(13);
  object.contentType = static_cast<std::int32_t>(r.Read(6));
  object.contentSubType = static_cast<std::int32_t>(r.Read(9));
  std::int64_t remaining = headerSize - 7;
  while (remaining >= 1) {
    const ParameterHeader p = ReadParameterHeader(r);
    remaining -= p.headerBytes + p.dataLength;
    const auto len = static_cast<std::size_t>(p.dataLength);
    switch (p.paramId) {
      case 0x06: r.Skip(8); break;  // PermitOutdatedVersions
      case 0x09:                    // ExpireTime
        if (p.dataLength == 1)
          r.Skip(2 + 6);
        else
          SkipTime(r);
        break;
      case 0x0C:  // ContentName: character set and Rfa, then the name
        r.Skip(4 + 4);
        object.contentName = r.ReadString(len > 0 ? len - 1 : 0);
        break;
      case 0x0D: r.Skip(32); break;  // UniqueBodyVersion
      case 0x0F:                     // ContentDescription
        r.Skip(4 + 4);
        r.ReadBytes(len > 0 ? len - 1 : 0);
        break;
      case 0x10: object.mimeType = r.ReadString(len); break;
      case 0x21: r.ReadBytes(len); break;
      case 0x25:
      case 0x26: SkipTime(r); break;
      default: r.Skip(8 * len); break;
    }
  }
}

bool MotHeaderParser::SameIdentity(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> incoming) {
  MotBitReader a(stored.data(), 8 * stored.size()), b(incoming.data(), 8 * incoming.size());
  if (a.Read(28) != b.Read(28)) return false;  // 0 for a header shorter than 28 bits
  MotBitReader pa(stored.data(), 8 * stored.size()), pb(incoming.data(), 8 * incoming.size());
  MotObject x, y;
  Parse(pa, x);
  Parse(pb, y);
  return x.contentType == y.contentType && x.contentSubType == y.contentSubType && x.contentName == y.contentName;
}

// ---------------------------------------------------------------------------------------------
// Decoder

MotDecoder::MotDecoder(std::string exportFolder)
    : export_(exportFolder.empty() ? nullptr : std::make_shared<MotExportStore>(std::move(exportFolder), 0)) {}

MotDecoder::MotDecoder(std::shared_ptr<MotExportStore> store) : export_(std::move(store)) {}

void MotDecoder::AddDataGroup(const std::uint8_t* bytes, std::size_t length) {
  try {
    ParseDataGroup(bytes, length);
  } catch (const std::bad_alloc&) {
    RecountMemory();
  } catch (const std::length_error&) {
    RecountMemory();
  }
}

void MotDecoder::ParseDataGroup(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < 2) return;
  MotBitReader r(bytes, 8 * length);
  const bool extension = r.Read(1) != 0;
  const bool crcFlag = r.Read(1) != 0;
  const bool segmentFlag = r.Read(1) != 0;
  const bool userAccess = r.Read(1) != 0;
  const std::uint32_t type = r.Read(4);
  r.Skip(4 + 4);  // continuity and repetition index
  std::size_t header = 2;
  if (extension) {
    r.Skip(16);
    header += 2;
  }
  bool last = false;
  std::uint32_t segmentNumber = 0;
  if (segmentFlag) {
    last = r.Read(1) != 0;
    segmentNumber = r.Read(15);
    header += 2;
  }
  bool transportIdFlag = false;
  std::int32_t transportId = 0;
  if (userAccess) {
    r.Skip(3);
    transportIdFlag = r.Read(1) != 0;
    const std::uint32_t lengthIndicator = r.Read(4);
    header += 1 + lengthIndicator;
    // With a transport id the length indicator counts its two bytes: below 2 the end-user
    // address is malformed and the group is not read further.
    if (transportIdFlag && lengthIndicator < 2) return;
    if (transportIdFlag) transportId = static_cast<std::int32_t>(r.Read(16));
  }
  if (!(segmentFlag && userAccess && transportIdFlag) || (type != 3 && type != 4 && type != 6)) return;
  const std::size_t crcBytes = crcFlag ? 2 : 0;
  // The segmentation header follows the end-user address; everything must lie in the data field.
  if (header + 2 > length - crcBytes) return;
  if (crcFlag) {
    const std::uint16_t got = static_cast<std::uint16_t>((bytes[length - 2] << 8) | bytes[length - 1]);
    if (drm::rx::crc16(bytes, length - 2) != got) return;
  }
  const std::size_t segmentSize = ((bytes[header] & 0x1Fu) << 8) | bytes[header + 1];  // after RepetitionCount
  const std::size_t start = header + 2;
  // A SegmentSize running into the CRC or past the group would store foreign bytes as a good
  // segment: drop the group instead.
  if (start + segmentSize > length - crcBytes) return;
  const std::span<const std::uint8_t> segment(bytes + start, segmentSize);
  if (type == 3)
    OnHeaderSegment(transportId, segmentNumber, last, segment);
  else if (type == 4)
    OnBodySegment(transportId, segmentNumber, last, segment);
  else
    OnDirectorySegment(transportId, segmentNumber, last, segment);
}

void MotDecoder::Release(MotSegmentBuffer& buf) {
  bytesUsed_ -= std::min(bytesUsed_, buf.accountedBytes);
  buf.accountedBytes = 0;
}

void MotDecoder::Insert(MotSegmentBuffer& buf, std::uint32_t segmentNumber, std::span<const std::uint8_t> seg,
                        bool last, std::uint64_t limit) {
  buf.Insert(segmentNumber, seg, last, limit, Budget());
  const std::uint64_t now = buf.Footprint();
  bytesUsed_ = bytesUsed_ - std::min(bytesUsed_, buf.accountedBytes) + now;
  buf.accountedBytes = now;
}

void MotDecoder::OnHeaderSegment(std::int32_t tid, std::uint32_t segmentNumber, bool last,
                                 std::span<const std::uint8_t> seg) {
  if (mode_ != 1) {
    directoryTransportId_ = -1;
    mode_ = 1;
  }
  if (auto it = headers_.find(tid); it != headers_.end() && it->second.Differs(segmentNumber, seg, last)) {
    MotSegmentBuffer& h = it->second;
    // A complete single-segment header that names the same object again (a changed parameter
    // other than the identity) keeps the body collected so far.
    if (h.complete && segmentNumber == 0 && last && MotHeaderParser::SameIdentity(h.data, seg)) {
      Release(h);
      h.Reset();
    } else {
      DropObject(tid);
    }
  }
  if (headers_.find(tid) == headers_.end()) {
    headers_.emplace(tid, MotSegmentBuffer{});
    TrackObject(tid);
  }
  auto it = headers_.find(tid);
  if (it == headers_.end()) return;
  MotSegmentBuffer& h = it->second;
  Insert(h, segmentNumber, seg, last, kHeaderLimit);
  if (!h.complete) return;
  auto [obj, created] = objects_.try_emplace(tid);
  MotObjectState& state = obj->second;
  if (created) state.info.transportId = tid;
  MotBitReader r(h.data.data(), 8 * h.data.size());
  MotHeaderParser::Parse(r, state.info);
  // A repeated header parses to the same name; an object already handed out as gzip keeps its
  // ".gz" name.
  if (state.finished && IsGzip(state.body.data)) ApplyGzipName(state.info.contentName);
  state.headerReady = true;
  CompleteObject(tid, state);
}

void MotDecoder::OnBodySegment(std::int32_t tid, std::uint32_t segmentNumber, bool last,
                               std::span<const std::uint8_t> seg) {
  auto it = objects_.find(tid);
  if (it == objects_.end()) {
    it = objects_.try_emplace(tid).first;
    it->second.info.transportId = tid;
    TrackObject(tid);
  }
  if (mode_ == 1 && it->second.body.Differs(segmentNumber, seg, last)) {
    DropObject(tid);
    it = objects_.try_emplace(tid).first;
    it->second.info.transportId = tid;
    TrackObject(tid);
  }
  it = objects_.find(tid);
  if (it == objects_.end()) return;
  MotObjectState& state = it->second;
  if (!state.finished) Insert(state.body, segmentNumber, seg, last, kBodyLimit);
  CompleteObject(tid, state);
}

void MotDecoder::OnDirectorySegment(std::int32_t tid, std::uint32_t segmentNumber, bool last,
                                    std::span<const std::uint8_t> seg) {
  if (mode_ != 2) {
    for (auto& [id, h] : headers_) Release(h);
    headers_.clear();
    directoryTransportId_ = -1;
    mode_ = 2;
  }
  bool afresh = false;
  if (tid == directoryTransportId_) {
    afresh = segmentNumber == 0 && directory_.complete;
  } else {
    directoryTransportId_ = tid;
    afresh = true;
  }
  if (afresh) {
    Release(directory_);
    directory_.Reset();
  }
  if (directory_.complete) return;
  Insert(directory_, segmentNumber, seg, last, kDirectoryLimit);
  if (directory_.complete) ParseDirectory();
}

void MotDecoder::ParseDirectory() {
  MotBitReader r(directory_.data.data(), 8 * directory_.data.size());
  r.Skip(1 + 1 + 30);  // CompressionFlag, Rfu, DirectorySize
  const std::uint32_t count = r.Read(16);
  r.Skip(24 + 1 + 2 + 13);  // DataCarouselPeriod, Rfu, Rfa, SegmentSize
  std::int64_t remaining = r.Read(16);
  while (remaining > 0) {
    const auto p = MotHeaderParser::ReadParameterHeader(r);
    remaining -= p.headerBytes + p.dataLength;
    if (p.paramId == 0) continue;
    if (p.paramId == 0x09) {
      if (p.dataLength == 1)
        r.Skip(2 + 6);
      else
        MotHeaderParser::SkipTime(r);
    } else if (p.paramId == 0x22) {
      r.Skip(8);
      r.ReadBytes(static_cast<std::size_t>(std::max<std::int64_t>(p.dataLength - 1, 0)));
    } else {
      r.Skip(8 * static_cast<std::size_t>(p.dataLength));
    }
  }
  std::map<std::int32_t, MotSegmentBuffer> aside;
  for (auto& [id, state] : objects_) aside.emplace(id, std::move(state.body));
  objects_.clear();
  tracked_.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto tid = static_cast<std::int32_t>(r.Read(16));
    auto [it, created] = objects_.try_emplace(tid);
    MotObjectState& state = it->second;
    if (created) state.info.transportId = tid;
    MotHeaderParser::Parse(r, state.info);
    state.headerReady = true;
    if (auto a = aside.find(tid); a != aside.end()) {
      state.body = std::move(a->second);
      aside.erase(a);
    }
    CompleteObject(tid, state);
  }
  for (auto& [id, body] : aside) Release(body);
  PruneFinishedQueue();
}

void MotDecoder::CompleteObject(std::int32_t tid, MotObjectState& state) {
  if (state.finished || !state.headerReady || !state.body.complete) return;
  state.finished = true;
  if (IsGzip(state.body.data)) ApplyGzipName(state.info.contentName);
  finishedQueue_.push_back(tid);
  if (finishedQueue_.size() > kMaxQueue) finishedQueue_.pop_front();
  ExportObject(state);
}

void MotDecoder::TrackObject(std::int32_t tid) {
  if (std::find(tracked_.begin(), tracked_.end(), tid) == tracked_.end()) tracked_.push_back(tid);
  while (tracked_.size() > kMaxTracked) {
    const std::int32_t oldest = tracked_.front();
    tracked_.erase(tracked_.begin());
    DropObject(oldest);
  }
}

void MotDecoder::DropObject(std::int32_t tid) {
  if (auto h = headers_.find(tid); h != headers_.end()) {
    Release(h->second);
    headers_.erase(h);
  }
  if (auto o = objects_.find(tid); o != objects_.end()) {
    Release(o->second.body);
    objects_.erase(o);
  }
  RemoveFromQueue(tid);
}

void MotDecoder::RemoveFromQueue(std::int32_t tid) {
  finishedQueue_.erase(std::remove(finishedQueue_.begin(), finishedQueue_.end(), tid), finishedQueue_.end());
}

void MotDecoder::PruneFinishedQueue() {
  finishedQueue_.erase(std::remove_if(finishedQueue_.begin(), finishedQueue_.end(),
                                      [this](std::int32_t tid) {
                                        auto it = objects_.find(tid);
                                        return it == objects_.end() || !it->second.finished;
                                      }),
                       finishedQueue_.end());
}

bool MotDecoder::TakeNextObject(MotObject& out) {
  while (!finishedQueue_.empty()) {
    const std::int32_t tid = finishedQueue_.front();
    finishedQueue_.pop_front();
    auto it = objects_.find(tid);
    if (it == objects_.end() || !it->second.finished) continue;
    const MotObjectState& s = it->second;
    out = s.info;  // the header's fields and the export's file; its body is empty
    out.valid = true;
    out.body = s.body.data;
    return true;
  }
  return false;
}

std::uint64_t MotDecoder::RecountedBytes() const {
  std::uint64_t sum = directory_.Footprint();
  for (const auto& [id, h] : headers_) sum += h.Footprint();
  for (const auto& [id, o] : objects_) sum += o.body.Footprint();
  return sum;
}

void MotDecoder::RecountMemory() {
  directory_.accountedBytes = directory_.Footprint();
  std::uint64_t sum = directory_.accountedBytes;
  for (auto& [id, h] : headers_) sum += h.accountedBytes = h.Footprint();
  for (auto& [id, o] : objects_) sum += o.body.accountedBytes = o.body.Footprint();
  bytesUsed_ = sum;
}

void MotDecoder::ExportObject(MotObjectState& state) const {
  state.info.file.clear();
  if (!export_) return;
  const MotExportOwner owner{exportOwner_, state.info.transportId, state.info.contentName};
  state.info.file = export_->Export(owner, state.body.data).file;  // never throws
}

}  // namespace drm
