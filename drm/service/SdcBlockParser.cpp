/*
 * Checks the CRC of one SDC block and turns its data entities into an ordered event list. Parse
 * recycles the buffers of the previous result and starts Run, which reads an entity header, hands
 * the body to the method for its type and then jumps to the declared end. The entity methods share
 * the bit cursor pos_, moved by Read, and append to the caller's result. They also share the
 * announced configuration, so order within a block matters: channel parameters of entity 10 decide
 * how a later announced multiplex is read, and a multiplex change can commit one announced
 * earlier.
 */
#include "drm/service/SdcBlockParser.h"

#include "common/CivilDate.h"

#include "drm/rx/Crc.h"

namespace drm {

namespace {

// A next multiplex announced longer ago than this is not the one the multiplex switches to.
constexpr std::int64_t kNextMultiplexMaxAgeMs = 60000;

// In these two modes Multiplex reads the first stream's leading 12 bits as a 2-bit protection
// value and 10 skipped bits, not as a length A.
bool IsHierarchical(std::int32_t mscMode) { return mscMode == 3 || mscMode == 4; }

// Bytes of the other-service id of entity 11 by system id (ES 201 980, table of entity 11).
int OtherServiceIdBytes(int systemId) {
  // Systems that fall to the default carry no id. OtherServices then leaves hasServiceId at 0 and
  // needs at least one frequency to keep the entry.
  switch (systemId) {
    case 0: case 1: case 3: case 6: case 9: return 3;
    case 4: case 7: case 10: return 2;
    case 11: return 4;
    default: return 0;
  }
}

// Byte lists of parsed events, kept for the next blocks (see Parse into a result).
constexpr std::size_t kSpareBytesLimit = 32;
// One pool per thread, so parsers running on different threads need no lock here.
thread_local std::vector<std::vector<std::uint8_t>> t_spareBytes;

// A cleared byte list with room for `n` bytes, from the pool when it has one.
void TakeBytes(std::vector<std::uint8_t>& bytes, std::size_t n) {
  // A list that already owns storage keeps it; taking a pooled one as well would throw that
  // storage away.
  if (bytes.capacity() == 0 && !t_spareBytes.empty()) {
    bytes = std::move(t_spareBytes.back());
    t_spareBytes.pop_back();
  }
  bytes.clear();
  // Allocates only when the list at hand is smaller than n.
  bytes.reserve(n);
}

}  // namespace

// The parser keeps a view of the bits and a reference to the result, so both must outlive it. The
// context is copied because Multiplex overwrites the current lengths in it, and the values about
// the next configuration get members of their own that entities 0 and 10 replace during the block.
SdcBlockParser::SdcBlockParser(std::span<const std::uint8_t> bits, const SdcParseContext& context,
                               SdcBlockResult& result)
    : result_(result),
      bits_(bits),
      ctx_(context),
      nextChannelSeen_(context.nextChannelValid),
      nextMultiplexKnown_(context.nextMultiplexValid),
      nextMultiplexAgeMs_(context.nextMultiplexAgeMs),
      nextA_(context.nextLengthA),
      nextB_(context.nextLengthB),
      nextMscMode_(context.nextMscMode) {}

SdcBlockResult SdcBlockParser::Parse(std::span<const std::uint8_t> bits,
                                     const SdcParseContext& context) {
  SdcBlockResult result;
  Parse(bits, context, result);
  return result;
}

void SdcBlockParser::Parse(std::span<const std::uint8_t> bits, const SdcParseContext& context, SdcBlockResult& out) {
  // Reserved once per thread, so handing lists back in the loop below does not reallocate the pool
  // itself.
  if (t_spareBytes.capacity() == 0) t_spareBytes.reserve(kSpareBytesLimit);
  // The byte lists must be moved out before the events are cleared, because clear destroys them.
  // Once the pool holds 32, the remaining lists are left in place and freed by that clear.
  for (SdcEntity& e : out.events)
    for (std::vector<std::uint8_t>* bytes : {&e.bytes, &e.audio.codecConfig})
      if (bytes->capacity() > 0 && t_spareBytes.size() < kSpareBytesLimit) t_spareBytes.push_back(std::move(*bytes));
  out.events.clear();
  out.status = DecodeState::kGood;
  // Stays at -1 when the CRC fails, since Run returns before it reads the index.
  out.afsIndex = -1;
  SdcBlockParser parser(bits, context, out);
  parser.Run();
}

std::uint32_t SdcBlockParser::BitAt(std::size_t index) const {
  return index < bits_.size() && bits_[index] != 0 ? 1u : 0u;
}

std::uint32_t SdcBlockParser::Read(int width) {
  // A field that does not fit completely gives 0 and leaves pos_ where it was. With 5 bits left,
  // Read(7) returns 0 and a following Read(1) still returns the first of those 5.
  if (width <= 0 || pos_ + static_cast<std::size_t>(width) > bits_.size()) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 1) | (bits_[pos_ + i] != 0 ? 1u : 0u);
  pos_ += static_cast<std::size_t>(width);
  return v;
}

std::int32_t SdcBlockParser::ReadSigned(int width) {
  const std::uint32_t v = Read(width);
  // Sign extension of a two's complement field; width must be at least 1. For width 8 the value
  // 240 becomes 240 ^ 128 = 112, and 112 - 128 = -16. A field past the end stays 0.
  const std::uint32_t sign = 1u << (width - 1);
  return static_cast<std::int32_t>(v ^ sign) - static_cast<std::int32_t>(sign);
}

// The reference is good only until the next event is appended, because the vector may reallocate.
// Callers therefore finish filling one event before they emit another.
SdcEntity& SdcBlockParser::Emit(SdcEvent kind) {
  result_.events.emplace_back();
  result_.events.back().kind = kind;
  return result_.events.back();
}

// Entity methods call this once their checks have passed and before the alternative-frequency
// record itself, so a refused entity reports no version.
void SdcBlockParser::EmitVersion(std::int32_t entityType, int version) {
  SdcEntity& v = Emit(SdcEvent::kVersion);
  v.entityType = entityType;
  v.versionFlag = static_cast<std::uint8_t>(version);
}

void SdcBlockParser::Run() {
  const std::size_t size = bits_.size();
  // The size test keeps the unsigned subtraction from wrapping on very short input. A block of 104
  // bits gives 84 / 8 = 10 data bytes: 8 bits in front, 80 bits of data and 16 of CRC.
  const std::size_t n = size >= 20 ? (size - 20) / 8 : 0;

  // CRC over 4 zero bits, the AFS index and the data field: whole bytes.
  rx::Crc crc(rx::CrcKind::Crc16);
  for (std::size_t i = 0; i < 8 + 8 * n; i += 8) {
    std::uint32_t byte = 0;
    // The first four bits enter the CRC as 0 whatever the input holds there.
    for (std::size_t b = 0; b < 8; ++b) byte = (byte << 1) | (i + b < 4 ? 0u : BitAt(i + b));
    crc.pushByte(static_cast<std::uint8_t>(byte));
  }
  std::uint32_t received = 0;
  for (std::size_t b = 0; b < 16; ++b) received = (received << 1) | BitAt(8 * n + 8 + b);
  // A block that fails here yields no events at all, not even the index or the end of block.
  if (!crc.check(static_cast<std::int32_t>(received))) {
    result_.status = DecodeState::kFailed;
    return;
  }

  // A typical entity is 3 to 5 bytes and yields one to three events: one allocation for the
  // usual block instead of a chain of reallocations of these large records.
  result_.events.reserve(8 + n / 4);
  result_.afsIndex =
      static_cast<std::int32_t>((BitAt(4) << 3) | (BitAt(5) << 2) | (BitAt(6) << 1) | BitAt(7));
  Emit(SdcEvent::kAfsIndex).afsIndex = result_.afsIndex;

  bool malformed = false;
  // Position of the first CRC bit, one past the data field.
  const std::size_t dataEnd = 8 * n + 8;
  // Adds up the declared entity sizes from the first data bit, so it marks where the current
  // entity starts.
  std::size_t nominal = 8;
  pos_ = size < 8 ? 0 : 8;
  for (;;) {
    const std::size_t header = pos_;
    const int length = static_cast<int>(Read(7));
    // nominal is a multiple of 8, so this stops once an entity would start at the CRC or beyond.
    // With n = 10 the limit is 84 and the first value to reach it is 88, which is dataEnd.
    if (nominal >= 8 * n + 4) break;
    const int version = static_cast<int>(Read(1));
    const int type = static_cast<int>(Read(4));
    // Padding ends the list in two ways: a header whose length, version and type are all 0, or a
    // zero length with less than two bytes left before the CRC. An entity takes length + 2 bytes,
    // so even an empty one would not fit there.
    if (length == 0 && ((version == 0 && type == 0) || header + 16 > dataEnd)) break;

    bool ok = true;
    // The header took 12 of the entity's first 16 bits, so the body has 8 * length + 4 bits. This
    // is why the methods begin with fields that add up to 4 bits before whole bytes follow.
    switch (type) {
      case 0: ok = Multiplex(length, version); break;
      case 1: ok = Label(length); break;
      case 3: ok = AlternativeFrequencies(length, version); break;
      case 4: ok = Schedule(length, version); break;
      case 5: ok = ApplicationInfo(length, version); break;
      case 6: ok = Announcement(length, version); break;
      case 7: ok = Region(length, version); break;
      case 8: ok = TimeAndDate(length); break;
      case 9: ok = AudioInfo(length, version); break;
      case 10: ok = ChannelParameters(length, version); break;
      case 11: ok = OtherServices(length, version); break;
      case 12: ok = LanguageCountry(length); break;
      case 13: ok = DetailedRegion(length, version); break;
      default: break;  // 2, 14, 15: no parser, body skipped
    }
    // A malformed entity does not stop the block: later entities are still parsed and events
    // already emitted stay in the list.
    if (!ok) malformed = true;
    // Continue at the declared end of the entity whatever the parser consumed: the length field
    // is authoritative, so a short or padded entity cannot shift the following headers.
    pos_ = header + 16 + 8 * static_cast<std::size_t>(length);
    // Grows by at least 16 bits per turn, so the loop ends whatever lengths the block declares.
    nominal += 8 * static_cast<std::size_t>(length) + 16;
  }

  Emit(SdcEvent::kEndOfBlock);
  // Decided by what the entity methods returned, not by kMalformed events: entities 11 and 13 can
  // emit one and still return true, and the block then keeps its kExpiry and its good status.
  if (!malformed) {
    Emit(SdcEvent::kExpiry);
    result_.status = DecodeState::kGood;
  } else {
    result_.status = DecodeState::kDamaged;
  }
}

// Entity 0: multiplex description.
bool SdcBlockParser::Multiplex(int length, int version) {
  const std::int32_t protA = static_cast<std::int32_t>(Read(2));
  const std::int32_t protB = static_cast<std::int32_t>(Read(2));
  // A stream takes two 12-bit lengths, that is 3 bytes, and leftover bytes are ignored. Length 14
  // gives 4 streams; length 15 gives 5 and is refused.
  const int k = length / 3;
  if (k > 4) return false;
  // An announced multiplex is laid out for the next MSC mode, if channel parameters for it came
  // with the context or earlier in this block. Otherwise the current mode decides the layout.
  const std::int32_t msc = (version == 1 && nextChannelSeen_) ? nextMscMode_ : ctx_.mscMode;
  const bool hier = IsHierarchical(msc);
  std::array<std::int32_t, 4> a{}, b{};
  std::int32_t protHier = 0;
  for (int i = 0; i < k; ++i) {
    if (i == 0 && hier) {
      protHier = static_cast<std::int32_t>(Read(2));
      Read(10);
      a[0] = 0;
      b[0] = static_cast<std::int32_t>(Read(12));
    } else {
      a[i] = static_cast<std::int32_t>(Read(12));
      b[i] = static_cast<std::int32_t>(Read(12));
    }
  }
  const MultiplexLengths mux{.protectionA = protA, .protectionB = protB, .protectionHier = protHier,
                             .lengthA = a, .lengthB = b};
  // An announcement is only remembered, with age 0 because it is fresh. It returns before the
  // comparison below, so it cannot count as a change of the current multiplex.
  if (version == 1) {
    Emit(SdcEvent::kNextMultiplex).multiplex = mux;
    Emit(SdcEvent::kNextAnnounced);
    nextMultiplexKnown_ = true;
    nextMultiplexAgeMs_ = 0;
    nextA_ = a;
    nextB_ = b;
    return true;
  }
  bool changed = false;
  // Compares all four streams, not just the k that were read: the others are 0, so a stream that
  // disappears is reported too. Writing the new lengths into ctx_ keeps a repeat of this entity in
  // the same block from reporting the change again.
  for (int i = 0; i < 4; ++i) {
    if (a[i] == ctx_.lengthA[i] && b[i] == ctx_.lengthB[i]) continue;
    SdcEntity& e = Emit(SdcEvent::kStreamLengths);
    e.streamIndex = i;
    e.multiplex.lengthA[i] = a[i];
    e.multiplex.lengthB[i] = b[i];
    ctx_.lengthA[i] = a[i];
    ctx_.lengthB[i] = b[i];
    changed = true;
  }
  Emit(SdcEvent::kCurrentProtection).multiplex = mux;
  // A repeat of the current multiplex leaves the announcement pending. An actual change uses it
  // up, unless it is older than 60000 ms, in which case neither event is sent.
  if (changed && nextMultiplexKnown_ && nextMultiplexAgeMs_ <= kNextMultiplexMaxAgeMs) {
    // Commit is sent only when all lengths match the announced ones, and it precedes the discard
    // so that the announced configuration is applied before it is dropped.
    if (a == nextA_ && b == nextB_) Emit(SdcEvent::kCommit);
    Emit(SdcEvent::kDiscardNext);
    // Clearing both flags prevents a second commit in this block and makes a later announcement
    // fall back to the current MSC mode until new channel parameters arrive.
    nextMultiplexKnown_ = false;
    nextChannelSeen_ = false;
  }
  return true;
}

// Entity 1: label.
bool SdcBlockParser::Label(int length) {
  const std::int32_t shortId = static_cast<std::int32_t>(Read(2));
  Read(2);
  // More than 64 bytes counts as malformed and emits no label; length 0 passes and emits an empty
  // one.
  if (length > 64) return false;
  SdcEntity& e = Emit(SdcEvent::kLabel);
  e.shortId = shortId;
  TakeBytes(e.bytes, static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) e.bytes.push_back(static_cast<std::uint8_t>(Read(8)));
  return true;
}

// Entity 3: alternative frequency signalling, multiple frequency network information.
bool SdcBlockParser::AlternativeFrequencies(int length, int version) {
  const std::int32_t sync = static_cast<std::int32_t>(Read(1));
  const std::int32_t layer = static_cast<std::int32_t>(Read(1));
  const std::int32_t restricted = static_cast<std::int32_t>(Read(1));
  const std::int32_t regionSchedule = static_cast<std::int32_t>(Read(1));
  int remaining = length;
  // Without a restriction byte the flags stay at 15, all four bits set, so the list applies to all
  // four short ids.
  std::int32_t shortIdFlags = 15, regionId = 0, scheduleId = 0;
  if (restricted) {
    shortIdFlags = static_cast<std::int32_t>(Read(4));
    Read(4);
    --remaining;
  }
  if (regionSchedule) {
    regionId = static_cast<std::int32_t>(Read(4));
    scheduleId = static_cast<std::int32_t>(Read(4));
    --remaining;
  }
  // What remains after the optional bytes must be whole 2-byte frequencies. Length 6 with both
  // optional bytes leaves 4, so two frequencies; length 1 with both leaves -1 and is refused.
  if (remaining < 0 || remaining % 2 != 0) {
    Emit(SdcEvent::kMalformed);
    return false;
  }
  const bool conflict = (sync == 1 && layer == 0 && restricted == 1) || (sync == 0 && layer == 1);
  // A contradictory flag combination is reported and also marked in the entry, but the list is
  // still delivered and the entity counts as good.
  if (conflict) Emit(SdcEvent::kFlagConflict);
  EmitVersion(3, version);
  AfListEntry& l = Emit(SdcEvent::kFrequencyList).afList;
  l.flags.synchronousMultiplex = static_cast<std::uint8_t>(sync);
  l.flags.layer = static_cast<std::uint8_t>(layer);
  l.flags.serviceRestriction = static_cast<std::uint8_t>(restricted);
  l.flags.shortIdFlags = static_cast<std::uint8_t>(shortIdFlags);
  l.flags.regionId = static_cast<std::uint8_t>(regionId);
  l.flags.scheduleId = static_cast<std::uint8_t>(scheduleId);
  l.flags.flagConflict = conflict ? 1 : 0;
  l.frequencies.reserve(static_cast<std::size_t>(remaining / 2));
  for (int i = 0; i < remaining / 2; ++i) {
    AfFrequencyCode f;
    f.multiplier = static_cast<std::uint8_t>(Read(1));
    f.value = static_cast<std::uint16_t>(Read(15));
    l.frequencies.push_back(f);
  }
  return true;
}

// Entity 4: alternative frequency signalling, schedule definition.
bool SdcBlockParser::Schedule(int length, int version) {
  // The four fields take 4 + 7 + 11 + 14 = 36 bits, exactly the body of a length of 4.
  if (length != 4) {
    Emit(SdcEvent::kMalformed);
    return false;
  }
  const std::int32_t id = static_cast<std::int32_t>(Read(4));
  const std::int32_t days = static_cast<std::int32_t>(Read(7));
  const std::int32_t start = static_cast<std::int32_t>(Read(11));
  const std::int32_t duration = static_cast<std::int32_t>(Read(14));
  // The start is a minute of the day, so 1439 is the last valid one. Only a zero duration is
  // refused, so a schedule may run past midnight.
  if (id == 0 || days == 0 || duration == 0 || start >= 1440) {
    Emit(SdcEvent::kMalformed);
    return false;
  }
  EmitVersion(4, version);
  SdcEntity& e = Emit(SdcEvent::kSchedule);
  e.scheduleId = static_cast<std::uint8_t>(id);
  e.schedule.dayCode = static_cast<std::uint8_t>(days);
  e.schedule.startMinute = static_cast<std::uint16_t>(start);
  e.schedule.durationMinutes = static_cast<std::uint16_t>(duration);
  return true;
}

// Entity 5: application information.
bool SdcBlockParser::ApplicationInfo(int length, int version) {
  SdcEntity e;
  // The version flag picks the event: 1 describes the next configuration and is staged, 0 is
  // current.
  e.kind = version == 1 ? SdcEvent::kStagedDataComponent : SdcEvent::kDataComponent;
  e.shortId = static_cast<std::int32_t>(Read(2));
  e.data.streamId = static_cast<std::int32_t>(Read(2));
  e.data.packetMode = static_cast<std::int32_t>(Read(1));
  // Counts the 4 bits beside the header as well. By the test for the application word 36 bits have
  // been read, so it needs a length of at least 8: 68 - 36 = 32.
  const int bodyBits = 8 * length + 4;
  if (e.data.packetMode == 1) {
    e.data.dataUnitFlag = static_cast<std::int32_t>(Read(1));
    e.data.packetId = static_cast<std::int32_t>(Read(2));
    Read(1);  // enhancement flag
    const std::uint32_t domain = Read(3);
    // Domain codes 2 to 7 are all stored as 2.
    e.data.domain = domain == 0 ? 0 : domain == 1 ? 1 : 2;
    e.data.packetLength = static_cast<std::int32_t>(Read(8));
    if (e.data.domain == 1) {
      Read(5);
      e.data.userApplicationType = static_cast<std::int32_t>(Read(11));
      // DAB user application 1098 carries its application word after 16 more bits.
      if (e.data.userApplicationType == 1098 && bodyBits - 36 >= 32) {
        Read(16);
        e.data.applicationWord = static_cast<std::int32_t>(Read(16));
      }
    } else {
      // The rest of the body as one number; only its last 32 bits survive.
      std::uint32_t v = 0;
      // 20 bits have been read, which leaves 8 * length - 16. Going bit by bit allows more than
      // 32: length 8 leaves 48 bits, of which the first 16 are shifted out. Up to length 2 the
      // loop does not run.
      for (int i = 0; i < 8 * length - 16; ++i) v = (v << 1) | Read(1);
      e.data.userApplicationType = static_cast<std::int32_t>(v);
    }
  }
  result_.events.push_back(std::move(e));
  // Follows the staged record, in the same order as in Multiplex and AudioInfo.
  if (version == 1) Emit(SdcEvent::kNextAnnounced);
  return true;
}

// Entity 6: announcement support and switching.
bool SdcBlockParser::Announcement(int length, int version) {
  // The fields below need 28 bits, which means a length of at least 3.
  if (8 * length + 4 < 28) return true;  // too short to hold an entry: skipped
  const std::int32_t flags = static_cast<std::int32_t>(Read(4));
  const std::int32_t other = static_cast<std::int32_t>(Read(1));
  const std::int32_t id = static_cast<std::int32_t>(Read(2));
  Read(1);
  const std::int32_t support = static_cast<std::int32_t>(Read(10));
  const std::int32_t switching = static_cast<std::int32_t>(Read(10));
  // An entry that names no service is reported but does not make the block malformed.
  if (flags == 0) {
    Emit(SdcEvent::kEmptyAnnouncement);
    return true;
  }
  // This reference must be filled before EmitVersion, which may move the events.
  AnnouncementEntry& entry = Emit(SdcEvent::kAnnouncementEntry).announcementEntry;
  entry.shortIdFlags = static_cast<std::uint8_t>(flags);
  entry.otherService = static_cast<std::uint8_t>(other);
  entry.id = static_cast<std::uint8_t>(id);
  entry.supportFlags = static_cast<std::uint16_t>(support);
  entry.switchingFlags = static_cast<std::uint16_t>(switching);
  entry.versionFlag = static_cast<std::uint8_t>(version);
  EmitVersion(6, version);
  AfAnnouncementEntry& s = Emit(SdcEvent::kAnnouncement).announcement;
  s.shortIdFlags = static_cast<std::uint8_t>(flags);
  s.otherService = static_cast<std::uint8_t>(other);
  // The same 2-bit id means one of two things, and the other field is set to 0. With other = 1 and
  // id = 2, shortId is 0 and announcementId is 2.
  s.shortId = static_cast<std::uint8_t>(other == 0 ? id : 0);
  s.announcementId = static_cast<std::uint8_t>(other == 1 ? id : 0);
  s.supportFlags = static_cast<std::uint16_t>(support);
  s.switchingFlags = static_cast<std::uint16_t>(switching);
  return true;
}

// Entity 7: alternative frequency signalling, region definition.
bool SdcBlockParser::Region(int length, int version) {
  const std::int32_t id = static_cast<std::int32_t>(Read(4));
  const std::int32_t lat = ReadSigned(8);
  const std::int32_t lon = ReadSigned(9);
  const std::int32_t latExt = static_cast<std::int32_t>(Read(7));
  const std::int32_t lonExt = static_cast<std::int32_t>(Read(8));
  // Checking after the reads is harmless, because Read stays within the block and Run sets the
  // position anew. The fields above fill the 36 bits of length 4; further bytes are zones.
  if (length < 4) {
    Emit(SdcEvent::kMalformed);
    return false;
  }
  // Collected locally, so a bad zone leaves kMalformed in the list and no partly filled region.
  std::vector<std::uint8_t> zones;
  zones.reserve(static_cast<std::size_t>(length - 4));
  for (int i = 0; i < length - 4; ++i) {
    if (pos_ + 8 > bits_.size()) {
      Emit(SdcEvent::kMalformed);
      return false;
    }
    const std::uint32_t z = Read(8);
    if (z < 1 || z > 85) {  // CIRAF zones are numbered 1 to 85
      Emit(SdcEvent::kMalformed);
      return false;
    }
    zones.push_back(static_cast<std::uint8_t>(z));
  }
  // The extent reaches north from the latitude, so their sum is limited too: 80 with an extent of
  // 11 gives 91 and is refused.
  if (id == 0 || lat + latExt > 90 || lon < -180 || lon >= 180 || lat < -90 || lat > 90) {
    Emit(SdcEvent::kMalformed);
    return false;
  }
  EmitVersion(7, version);
  SdcEntity& e = Emit(SdcEvent::kRegion);
  e.regionId = static_cast<std::uint8_t>(id);
  // Whole degrees times 16 give sixteenths of a degree, the unit in which DetailedRegion stores
  // its values as read. Latitude 48 becomes 768.
  e.region.latitude = lat * 16;
  e.region.longitude = lon * 16;
  e.region.latitudeExtent = latExt * 16;
  e.region.longitudeExtent = lonExt * 16;
  e.region.detailed = 0;
  e.region.cirafZones = std::move(zones);
  return true;
}

// Entity 8: time and date information.
bool SdcBlockParser::TimeAndDate(int length) {
  // Date, hour and minute fill the 28 bits of length 3; length 4 adds one byte for the local
  // offset.
  if (length != 3 && length != 4) return true;  // skipped
  const std::int32_t mjd = static_cast<std::int32_t>(Read(17));
  const std::int32_t hours = static_cast<std::int32_t>(Read(5));
  const std::int32_t minutes = static_cast<std::int32_t>(Read(6));
  std::int32_t rfu = 0, sign = 0, halfHours = 0;
  if (length == 4) {
    rfu = static_cast<std::int32_t>(Read(2));
    sign = static_cast<std::int32_t>(Read(1));
    halfHours = static_cast<std::int32_t>(Read(5));
  }
  // Nonzero reserved bits mark the time invalid: hour and minute are still passed on, the date and
  // the offset are not.
  if (length == 4 && rfu != 0) {
    SdcTimeAndDate& t = Emit(SdcEvent::kTime).time;
    t.utcHour = static_cast<std::uint8_t>(hours);
    t.utcMinute = static_cast<std::uint8_t>(minutes);
    t.timeValid = 0;
    return true;
  }
  SdcTimeAndDate& t = Emit(SdcEvent::kTime).time;
  t.timeValid = 1;
  t.mjd = static_cast<std::uint32_t>(mjd);
  t.utcHour = static_cast<std::uint8_t>(hours);
  t.utcMinute = static_cast<std::uint8_t>(minutes);
  if (length == 4) {
    t.localOffsetPresent = 1;
    // The offset counts half hours: sign 1 with 7 gives -210 minutes.
    t.localOffsetMinutes = static_cast<std::int16_t>((sign ? -1 : 1) * halfHours * 30);
  }
  return true;
}

// Entity 9: audio information.
bool SdcBlockParser::AudioInfo(int length, int version) {
  // The fixed fields take 20 bits, the body of length 2. The event is built locally and appended
  // at the end, so a refused one leaves nothing in the list.
  if (length < 2) return false;
  SdcEntity e;
  e.kind = version == 1 ? SdcEvent::kStagedAudio : SdcEvent::kAudio;
  e.shortId = static_cast<std::int32_t>(Read(2));
  StreamSlot& a = e.audio;
  a.streamId = static_cast<std::int32_t>(Read(2));
  a.audioCoding = static_cast<std::int32_t>(Read(2));
  const std::int32_t sbr = static_cast<std::int32_t>(Read(1));
  a.audioMode = static_cast<std::int32_t>(Read(2));
  const std::uint32_t rate = Read(3);
  a.textFlag = static_cast<std::uint8_t>(Read(1));
  a.enhancementFlag = static_cast<std::uint8_t>(Read(1));
  a.mpegSurroundMode = static_cast<std::int32_t>(Read(3));
  Read(2);
  Read(1);
  // The SBR bit is stored for coding 0 only; for other codings the field keeps its default.
  if (a.audioCoding == 0) a.sbr = sbr;
  if (a.audioCoding == 3) {
    // Everything after the two fixed bytes is codec configuration.
    TakeBytes(a.codecConfig, static_cast<std::size_t>(length - 2));
    for (int i = 0; i < length - 2; ++i) a.codecConfig.push_back(static_cast<std::uint8_t>(Read(8)));
    // xHE-AAC signals the sampling rate by the code itself (9.6 to 48 kHz).
    a.sampleRateCode = static_cast<std::int32_t>(rate);
  } else {
    // AAC knows 12, 24 and 48 kHz only: its codes 1, 3 and 5 in the list of xHE-AAC's.
    switch (rate) {
      case 1: a.sampleRateCode = 1; break;
      case 3: a.sampleRateCode = 4; break;
      case 5: a.sampleRateCode = 7; break;
      default: return false;
    }
  }
  result_.events.push_back(std::move(e));
  if (version == 1) Emit(SdcEvent::kNextAnnounced);
  return true;
}

// Entity 10: FAC channel parameters of the next configuration.
bool SdcBlockParser::ChannelParameters(int length, int version) {
  // This entity matters only as an announcement, so version 0 is accepted and ignored.
  if (version != 1) return true;
  if (length == 0) {
    // Four zero bits: the transmission stops at the reconfiguration.
    if (Read(4) == 0) Emit(SdcEvent::kTransmissionStop);
    return true;
  }
  if (8 * length + 4 < 20) return true;
  Read(1);  // base/enhancement
  const std::uint32_t modeCode = Read(2);
  const std::uint32_t modeE = Read(1);
  std::int32_t occupancy = static_cast<std::int32_t>(Read(3));
  const std::int32_t interleaver = static_cast<std::int32_t>(Read(1));
  const std::uint32_t msc = Read(2);
  std::int32_t sdc = static_cast<std::int32_t>(Read(1));
  const std::int32_t services = static_cast<std::int32_t>(Read(4));
  AnnouncedChannel& c = Emit(SdcEvent::kNextChannel).channel;
  if (modeE == 0) {
    c.robustnessMode = ModeFromCode(modeCode);
    // Maps the 2-bit code to the mode numbers used here. Codes 1 and 2 give 4 and 3, the modes
    // that IsHierarchical looks for.
    static constexpr std::int32_t kMscCode[4] = {2, 4, 3, 1};
    c.mscMode = kMscCode[msc];
  } else {
    if (modeCode == 0) c.robustnessMode = RobustnessMode::E;  // other codes with the mode E bit name no mode
    c.mscMode = msc == 3 ? 0 : 1;
    // Replaces the bit that was read, so sdcMode below is always 0 in this branch.
    sdc = 1;
  }
  // Codes 6 and 7 are replaced by 3.
  if (occupancy > 5) occupancy = 3;
  c.spectrumOccupancy = occupancy;
  c.shortInterleaving = interleaver != 0;
  // The stored value is the inverse of the bit.
  c.sdcMode = sdc == 0 ? 1 : 0;
  c.servicesCode = services;
  // From here on, an announced multiplex in this block is read with this mode. One that came
  // before this entity was read with the mode known until then.
  nextChannelSeen_ = true;
  nextMscMode_ = c.mscMode;
  return true;
}

// Entity 11: other services.
bool SdcBlockParser::OtherServices(int length, int version) {
  const std::int32_t annFlag = static_cast<std::int32_t>(Read(1));
  const std::int32_t id = static_cast<std::int32_t>(Read(2));
  const std::int32_t regionSchedule = static_cast<std::int32_t>(Read(1));
  const std::int32_t same = static_cast<std::int32_t>(Read(1));
  Read(2);
  const std::int32_t system = static_cast<std::int32_t>(Read(5));
  const int idBytes = OtherServiceIdBytes(system);
  const int entrySize = system <= 2 ? 2 : 1;
  // The 12 bits read so far use one byte of the length, then come the id and the optional region
  // and schedule byte. System 0 with length 9 and that byte leaves 9 - 1 - 3 - 1 = 4, so two
  // frequencies of 2 bytes.
  const int left = length - 1 - idBytes - (regionSchedule ? 1 : 0);
  if (left < 0 || left % entrySize != 0) {
    Emit(SdcEvent::kMalformed);
    return false;
  }
  std::int32_t regionId = 0, scheduleId = 0;
  if (regionSchedule) {
    regionId = static_cast<std::int32_t>(Read(4));
    scheduleId = static_cast<std::int32_t>(Read(4));
  }
  std::uint32_t serviceId = 0;
  // Most significant byte first; the longest id, 4 bytes, just fills the 32 bits.
  for (int i = 0; i < idBytes; ++i) serviceId = (serviceId << 8) | Read(8);
  std::vector<AfFrequencyCode> freqs;
  freqs.reserve(static_cast<std::size_t>(left / entrySize));
  for (int i = 0; i < left / entrySize; ++i) {
    AfFrequencyCode f;
    if (entrySize == 2) {
      const std::uint32_t flag = Read(1);
      f.value = static_cast<std::uint16_t>(Read(15));
      f.multiplier = system == 0 ? static_cast<std::uint8_t>(flag) : 0;  // multiplier only for DRM
    } else {
      f.value = static_cast<std::uint16_t>(Read(8));
    }
    freqs.push_back(f);
  }
  // Without an id and without frequencies the entry names nothing, for example system 5 with
  // length 1.
  if (idBytes == 0 && freqs.empty()) {
    Emit(SdcEvent::kMalformed);  // counted, but the block stays good
    return true;
  }
  EmitVersion(11, version);
  OtherServiceEntry& o = Emit(SdcEvent::kOtherService).otherServiceEntry;
  o.service.announcementIdFlag = static_cast<std::uint8_t>(annFlag);
  o.service.shortOrAnnouncementId = static_cast<std::uint8_t>(id);
  o.service.sameService = static_cast<std::uint8_t>(same);
  o.service.systemId = static_cast<std::uint8_t>(system);
  o.service.hasServiceId = idBytes > 0 ? 1 : 0;
  o.service.otherServiceId = serviceId;
  o.service.regionId = static_cast<std::uint8_t>(regionId);
  o.service.scheduleId = static_cast<std::uint8_t>(scheduleId);
  o.frequencies = std::move(freqs);
  return true;
}

// Entity 12: language and country.
bool SdcBlockParser::LanguageCountry(int length) {
  // Three language bytes and two country bytes, so no other length fits.
  if (length != 5) return false;
  SdcEntity& e = Emit(SdcEvent::kLanguageCountry);
  e.shortId = static_cast<std::int32_t>(Read(2));
  Read(2);
  for (auto& c : e.languageCode) c = static_cast<std::uint8_t>(Read(8));
  for (auto& c : e.countryCode) c = static_cast<std::uint8_t>(Read(8));
  return true;
}

// Entity 13: detailed region definition.
bool SdcBlockParser::DetailedRegion(int length, int version) {
  const std::int32_t id = static_cast<std::int32_t>(Read(4));
  // An area takes 1 + 12 + 13 + 11 + 11 = 48 bits, or 6 bytes. Length 0 passes this test and emits
  // a version but no region.
  if (id == 0 || length % 6 != 0) {
    Emit(SdcEvent::kMalformed);  // counted, but the block stays good
    return true;
  }
  EmitVersion(13, version);
  // Each area becomes an event of its own under the same region id, so length 12 gives two.
  for (int i = 0; i < length / 6; ++i) {
    Read(1);
    SdcEntity& e = Emit(SdcEvent::kRegion);
    e.regionId = static_cast<std::uint8_t>(id);
    e.region.latitude = ReadSigned(12);
    e.region.longitude = ReadSigned(13);
    e.region.latitudeExtent = static_cast<std::int32_t>(Read(11));
    e.region.longitudeExtent = static_cast<std::int32_t>(Read(11));
    e.region.detailed = 1;
  }
  return true;
}

}  // namespace drm
