/*
 * Turns the bytes of one reassembled table into a plain record: index, content, authentication
 * data or a command list. The index and content parsers walk the bytes with a bit reader and use
 * the declared length of an entry to find the next one; the other two move a byte position and
 * compare it with what is left before they read. Item texts go through DecodeEmergencyText, which
 * chooses GB18030, UTF-16 or the raw bytes. The only state that outlives a call is per thread: the
 * ICU converter and the scratch buffers of DecodeGb18030.
 */
#include "drm/data/EmergencyTables.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/CivilDate.h"

namespace drm::emergency {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// ReadHexDigits fills groups that do not fit with "0", so a truncated id still passes here; only a
// received digit A to F fails it.
bool AllDecimal(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Has no bounds check of its own: the caller must know that at + 1 lies inside b. Bytes 01 2C give
// 300.
std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The code count at byte `countAt` of a command, then that many codes from the byte after it.
template <typename Payload>
void ReadCountedCodes(std::span<const std::uint8_t> b, std::size_t countAt, Payload& p) {
  // This is the declared count and stays as received, so it can be larger than
  // resourceCodes.size() when the command ends early. The caller's length check must cover countAt
  // itself.
  p.codeCount = b[countAt];
  std::size_t at = countAt + 1;
  ReadResourceCodes(b, at, p.codeCount, p.resourceCodes);
}

// The language code: the low five bits 1..26 of each byte give a..z.
char LanguageChar(std::uint32_t byte) { return static_cast<char>((byte & 0x1F) + 0x60); }

// The trailer that closes the index and content tables: length and as many of its bytes as remain.
void ReadTrailer(mivo::BitReader& r, std::uint16_t& length, Bytes& trailer) {
  // With fewer than 16 bits left both outputs keep their defaults. A trailer shorter than `length`
  // shows that the table ended inside it.
  if (!r.Has(16)) return;
  length = static_cast<std::uint16_t>(r.Read(16));
  trailer = r.ReadBytes(std::min<std::size_t>(length, r.Remaining() / 8));
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// One converter per thread: opening costs more than converting a short text, and a converter
// must not be shared between threads.
UConverter* Gb18030Converter() {
  // The initialiser runs once per thread, so a failed open leaves a null pointer that is not
  // retried on that thread. The deleter closes the converter when the thread ends.
  thread_local std::unique_ptr<UConverter, ConverterClose> conv = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> c(ucnv_open("gb18030", &err));
    if (U_FAILURE(err)) c.reset();
    return c;
  }();
  return conv.get();
}

// ICU follows the 2005 edition for one pair that the 2000 edition (and the other established
// converters) map the other way round: 0xA8BC is U+E7C7 and 0x8135F437 is U+1E3F there.
void SwapEditionPair(std::span<const std::uint8_t> bytes, char16_t* units, std::ptrdiff_t n, const int32_t* offsets) {
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    // offsets[i] is the index of the source byte that began unit i; a negative one names no source
    // byte. Deciding by source bytes rather than flipping the unit means a converter that already
    // uses the wanted mapping is left unchanged.
    if ((units[i] != 0x1E3F && units[i] != 0xE7C7) || offsets[i] < 0) continue;
    const std::span<const std::uint8_t> src = bytes.subspan(static_cast<std::size_t>(offsets[i]));
    if (src.size() >= 2 && src[0] == 0xA8 && src[1] == 0xBC)
      units[i] = 0xE7C7;
    else if (src.size() >= 4 && src[0] == 0x81 && src[1] == 0x35 && src[2] == 0xF4 && src[3] == 0x37)
      units[i] = 0x1E3F;
  }
}

// An empty result stands for a missing converter, an ICU failure or no output alike;
// DecodeEmergencyText then falls back to the raw bytes.
std::string DecodeGb18030(std::span<const std::uint8_t> bytes) {
  UConverter* conv = Gb18030Converter();
  if (conv == nullptr) return {};
  // A GB18030 sequence of n bytes never gives more than n UTF-16 units (a four-byte code gives at
  // most a surrogate pair).
  thread_local std::u16string units;
  thread_local std::vector<int32_t> offsets;
  // The spare unit keeps the output from filling the buffer completely, and gives a non-null
  // target even for a tiny text. Both scratch buffers keep their capacity for the next text on
  // this thread.
  units.resize(bytes.size() + 1);
  const auto convert = [&](int32_t* offs) {
    // The converter is reused, so state left by an earlier text, such as one that stopped on an
    // error, must be cleared first.
    ucnv_reset(conv);
    UChar* target = reinterpret_cast<UChar*>(units.data());
    const char* source = reinterpret_cast<const char*>(bytes.data());
    UErrorCode err = U_ZERO_ERROR;
    // The flush argument is true because the whole text is present: a sequence cut off at the end
    // is dealt with now instead of being held back for a next call.
    ucnv_toUnicode(conv, &target, target + units.size(), &source, source + bytes.size(), offs, true, &err);
    return U_FAILURE(err) ? std::ptrdiff_t{0} : target - reinterpret_cast<UChar*>(units.data());
  };
  // The pair is rare: only a text whose bytes hold one of its sequences is converted with the
  // source offsets that tell which sequence gave which unit.
  const auto holds = [&](const char* seq, std::size_t len) {
    return ::memmem(bytes.data(), bytes.size(), seq, len) != nullptr;
  };
  // The byte search can also match across two neighbouring characters, for example a trail byte A8
  // followed by a lead byte BC. That costs only the slower conversion, because SwapEditionPair
  // checks again at the start of each sequence.
  const bool pair = holds("\xA8\xBC", 2) || holds("\x81\x35\xF4\x37", 4);
  // ICU writes one offset per output unit, so this buffer must be as long as the unit buffer.
  if (pair) offsets.resize(units.size());
  const std::ptrdiff_t n = convert(pair ? offsets.data() : nullptr);
  if (n < 1) return {};
  if (pair) SwapEditionPair(bytes, units.data(), n, offsets.data());
  return EmergencyUtf16ToUtf8(units.data(), n);
}

}  // namespace

std::string ReadHexDigits(mivo::BitReader& reader, std::size_t n) {
  std::string s(n, '0');
  for (char& c : s)
    if (reader.Has(4)) c = kHex[reader.Read(4)];
  return s;
}

// A group above 9 is replaced but still consumed, so the digits after it keep their places: groups
// 4, 11, 2 give "402".
std::string ReadResourceCode(mivo::BitReader& reader) {
  std::string s(23, '0');
  for (char& c : s) {
    if (!reader.Has(4)) continue;
    const std::uint32_t d = reader.Read(4);
    c = d <= 9 ? static_cast<char>('0' + d) : '0';
  }
  return s;
}

void ReadResourceCodes(std::span<const std::uint8_t> bytes, std::size_t& bytePos, std::size_t count,
                       std::vector<std::string>& list) {
  mivo::BitReader r(bytes);
  r.SetPosition(bytePos * 8);
  // One code takes 4 + 23 * 4 = 96 bits, which is 12 whole bytes, so codes that start on a byte
  // boundary also end on one. A partial code at the end is not consumed, and a count larger than
  // what fits is harmless.
  for (std::size_t i = 0; i < count && r.Has(96); ++i) {
    r.Skip(4);
    list.push_back(ReadResourceCode(r));
  }
  // Two codes read from byte 4 end at bit 32 + 192 = 224, which gives byte 28.
  bytePos = (r.Position() + 7) / 8;
}

std::string FormatBcdMjdTime(std::uint64_t value) {
  value &= (std::uint64_t{1} << 40) - 1;
  if (value == 0) return "N/A";
  int digits[6];
  // Takes the six digits from bit 23 downwards, tens of hours first: 0x123456 gives 12:34:56. Only
  // digits above 9 are refused, so an hour of 99 is printed as it stands.
  for (int i = 0; i < 6; ++i) {
    digits[i] = static_cast<int>((value >> (20 - 4 * i)) & 0xF);
    if (digits[i] > 9) return "Invalid BCD time";
  }
  std::int64_t y = 0;
  int m = 0, d = 0;
  // The top 16 of the 40 bits are the day number; subtracting the epoch's MJD gives days since
  // 1970. MJD 60000 gives 2023-02-25.
  mivo::CivilFromDays(static_cast<std::int64_t>(value >> 24) - mivo::kMjdOfUnixEpoch, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(y), m, d,
                digits[0] * 10 + digits[1], digits[2] * 10 + digits[3], digits[4] * 10 + digits[5]);
  return buf;
}

std::int64_t EmergencyCivilToUnixSeconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                         std::int64_t minute, std::int64_t second) {
  // Month 0 is December of the year before, month 13 January of the next; a day or time out of
  // range simply counts on from the first of the month.
  const std::int64_t m0 = month - 1;
  // Division rounded down, since plain integer division rounds towards zero and would leave
  // negative months in the wrong year. Month -12 gives m0 = -13 and carry = -(24 / 12) = -2, so it
  // becomes month -13 + 24 + 1 = 12, December two years earlier.
  const std::int64_t carry = m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  // Only the first of a normalised month goes through the calendar function; the day is added
  // afterwards, so day 0 is the last day of the month before.
  const std::int64_t days = mivo::DaysFromCivil(year + carry, m0 - carry * 12 + 1, 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string EmergencyUtf16ToUtf8(const char16_t* units, std::ptrdiff_t count) {
  std::string out;
  if (units == nullptr || count <= 0) return out;
  // The worst-case size is reserved up front because the loop writes through a bare pointer
  // without checking for space.
  out.resize(static_cast<std::size_t>(count) * 3);  // a unit gives at most 3 bytes, a pair 4
  char* o = out.data();
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    std::uint32_t cp = units[i];
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
      continue;
    }
    // The test of i + 1 comes before the next unit is read, so a high surrogate in last place
    // falls through to the lone case. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      // The low half is already used; without this step it would come round again as a lone
      // surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // lone surrogate
    }
    if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (cp >> 12));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Cuts the string to the bytes written: a single surrogate pair reserves 6 and uses 4.
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string DecodeEmergencyText(std::uint8_t encoding, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (encoding == 0 || encoding == 1) {
    std::string s = DecodeGb18030(bytes);
    // The input is not empty here, so an empty result means that nothing could be decoded. The
    // bytes are then returned unchanged and need not be valid UTF-8.
    return s.empty() ? std::string(bytes.begin(), bytes.end()) : s;
  }
  if (encoding == 2 || encoding == 4) {
    // Big-endian holds unless the mark FF FE is found; either mark is skipped and does not appear
    // in the text.
    bool little = false;
    std::size_t at = 0;
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
      little = true;
      at = 2;
    } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
      at = 2;
    }
    // An odd last byte is dropped: 7 bytes with a mark give (7 - 2) / 2 = 2 units. A text that is
    // only a mark gives an empty string.
    const std::size_t count = (bytes.size() - at) / 2;
    std::u16string units(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t a = bytes[at + 2 * i], b = bytes[at + 2 * i + 1];
      units[i] = static_cast<char16_t>(little ? (b << 8) | a : (a << 8) | b);
    }
    return EmergencyUtf16ToUtf8(units.data(), static_cast<std::ptrdiff_t>(count));
  }
  return std::string(bytes.begin(), bytes.end());
}

// The numbers match the cases of ParseEmergencyConfigCommand, so a new command type has to be
// added in both places. The results are string literals that the caller must not free.
const char* EmergencyCommandTypeName(std::uint8_t type) {
  switch (type) {
    case 1: return "ClockCalibration";
    case 2: return "ResourceCodeSetting";
    case 3: return "LockFrequency";
    case 4: return "RebackSetting";
    case 5: return "RebackPeriod";
    case 6: return "DefaultVolume";
    case 7: return "Query";
    default: return "Unknown";
  }
}

// Damage clears `valid`, but the entries read so far stay in the table, so a caller must look at
// the flag before relying on them.
EmergencyIndexTable ParseEmergencyIndexTable(std::span<const std::uint8_t> bytes) {
  EmergencyIndexTable t;
  if (bytes.empty()) return t;
  mivo::BitReader r(bytes);
  const std::uint32_t count = r.Read(8);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!r.Has(16)) {
      t.valid = false;
      break;
    }
    const std::size_t start = r.Position();
    const std::uint32_t length = r.Read(16);
    // The length does not count its own 16 bits: an entry at bit 8 with length 40 ends at 8 + 16 +
    // 320 = 344.
    std::size_t end = start + 16 + 8 * static_cast<std::size_t>(length);
    if (end > r.TotalBits()) {
      t.valid = false;
      // The entry is still read with what remains; its end is cut so that the reader is not placed
      // beyond the table.
      end = r.TotalBits();
    }
    EmergencyIndexEntry e;
    // These 4 bits and the 35 digits of 4 bits make 18 whole bytes, so the times that follow start
    // on a byte boundary.
    r.Skip(4);
    e.ebmId = ReadHexDigits(r, 35);
    e.startTime = r.Read64(40);
    e.endTime = r.Read64(40);
    e.startText = FormatBcdMjdTime(e.startTime);
    e.endText = FormatBcdMjdTime(e.endTime);
    if (r.Has(40)) {
      const Bytes code = r.ReadBytes(5);
      e.typeCode.assign(code.begin(), code.end());
      while (!e.typeCode.empty() && (e.typeCode.back() == '\0' || e.typeCode.back() == ' ')) e.typeCode.pop_back();
    }
    e.classCode = static_cast<std::uint8_t>(r.Read(4));
    e.level = static_cast<std::uint8_t>(r.Read(4));
    e.selector = static_cast<std::uint8_t>(r.Read(4));
    r.Skip(4);
    // The value byte is present only for selectors 0 to 3; for a higher one the next byte is
    // already the code count. The flag tells a received 0 from an absent value.
    if (e.selector <= 3 && r.Has(8)) {
      e.selectorValue = static_cast<std::uint8_t>(r.Read(8));
      e.hasSelectorValue = true;
    }
    const std::uint32_t codes = r.Read(8);
    for (std::uint32_t c = 0; c < codes && r.Has(96); ++c) {
      r.Skip(4);
      // Read as hexadecimal, unlike the codes of the commands, so digits A to F are kept here.
      e.resourceCodes.push_back(ReadHexDigits(r, 23));
    }
    r.Skip(2);
    e.detailMode = static_cast<std::uint8_t>(r.Read(2));
    const std::uint32_t details = r.Read(4);
    // In mode 0 the count is ignored; bytes that follow within the declared length are skipped by
    // the repositioning below.
    if (e.detailMode != 0) {
      for (std::uint32_t d = 0; d < details && r.Has(24); ++d) {
        EmergencyIndexDetail det;
        det.detailId = static_cast<std::uint16_t>(r.Read(16));
        det.detailKind = static_cast<std::uint8_t>(r.Read(2));
        r.Skip(6);
        e.details.push_back(det);
      }
    }
    if (!AllDecimal(e.ebmId)) t.valid = false;
    t.entries.push_back(std::move(e));
    // Skips fields of the entry that are not read here. The reader never moves back, even when the
    // declared length is shorter than the fields already read.
    r.SetPosition(std::max(r.Position(), end));
  }
  ReadTrailer(r, t.trailerLength, t.trailer);
  return t;
}

EmergencyContent ParseEmergencyContent(std::span<const std::uint8_t> bytes) {
  EmergencyContent c;
  if (bytes.empty()) return c;
  mivo::BitReader r(bytes);
  c.ebmId = ReadHexDigits(r, 35);
  c.valid = AllDecimal(c.ebmId);
  // The 35 digits leave half a byte, which holds this count, so there are at most 15 items and the
  // first starts on byte 18.
  const std::uint32_t count = r.Read(4);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A list cut short does not clear `valid`, which depends on the id alone; the content then
    // just has fewer items than declared.
    if (!r.Has(24)) break;
    const std::size_t start = r.Position();
    const std::uint32_t length = r.Read(24);
    const std::size_t end = std::min(start + 24 + 8 * static_cast<std::size_t>(length), r.TotalBits());
    // Leaving the loop before the item is stored drops it, as its language or encoding would be
    // incomplete.
    if (!r.Has(24)) break;
    EmergencyContentItem item;
    // Masking with 0x1F removes the case, so "CHI" and "chi" both give "chi".
    for (int k = 0; k < 3; ++k) item.message.language.push_back(LanguageChar(r.Read(8)));
    if (!r.Has(8)) break;
    r.Skip(5);
    item.encoding = static_cast<std::uint8_t>(r.Read(3));
    if (!r.Has(16)) break;
    const std::uint32_t textLength = r.Read(16);
    if (!r.Has(8 * static_cast<std::size_t>(textLength))) {
      // Language and encoding are kept; the rest of the item is unreadable.
      c.items.push_back(std::move(item));
      // The declared item length still shows where the next item starts, so one unreadable text
      // does not cost the items after it.
      r.SetPosition(end);
      continue;
    }
    const Bytes text = r.ReadBytes(textLength);
    item.message.text = DecodeEmergencyText(item.encoding, text);
    if (r.Has(8)) {
      const std::uint32_t auxLength = r.Read(8);
      if (r.Has(8 * static_cast<std::size_t>(auxLength))) {
        const Bytes aux = r.ReadBytes(auxLength);
        item.message.auxText.assign(aux.begin(), aux.end());
      }
    }
    std::uint32_t blocks = 0;
    if (r.Has(8)) {
      r.Skip(4);
      blocks = r.Read(4);
    }
    // Set once the reader has been put at the end of the item by a block that does not fit. That
    // block is dropped, while the item keeps the blocks before it.
    bool placed = false;
    for (std::uint32_t b = 0; b < blocks; ++b) {
      if (!r.Has(24)) break;
      EmergencyContentBlock block;
      block.blockType = static_cast<std::uint8_t>(r.Read(8));
      const std::uint32_t dataLength = r.Read(16);
      if (!r.Has(8 * static_cast<std::size_t>(dataLength))) {
        r.SetPosition(end);
        placed = true;
        break;
      }
      block.data = r.ReadBytes(dataLength);
      item.blocks.push_back(std::move(block));
    }
    c.items.push_back(std::move(item));
    if (!placed) r.SetPosition(std::max(r.Position(), end));
  }
  ReadTrailer(r, c.trailerLength, c.trailer);
  return c;
}

EmergencyAuthTable ParseEmergencyAuthTable(std::span<const std::uint8_t> bytes) {
  EmergencyAuthTable t;
  if (bytes.empty()) return t;
  std::size_t pos = 0;
  // pos never passes bytes.size(), because each advance follows a check of what is left; otherwise
  // this unsigned difference would wrap to a huge number.
  const auto left = [&] { return bytes.size() - pos; };
  t.longItemCount = bytes[pos++];
  // The count keeps its declared value, while the list holds only the items that were present in
  // full.
  for (unsigned i = 0; i < t.longItemCount; ++i) {
    if (left() < 2) break;
    const std::uint16_t n = Be16(bytes, pos);
    pos += 2;
    if (left() < n) break;
    t.longItems.push_back({n, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.begin() + static_cast<std::ptrdiff_t>(pos + n))});
    pos += n;
  }
  if (left() >= 1) {
    t.shortItemCount = bytes[pos++];
    for (unsigned i = 0; i < t.shortItemCount; ++i) {
      if (left() < 1) break;
      const std::uint8_t n = bytes[pos++];
      if (left() < n) break;
      t.shortItems.push_back({n, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.begin() + static_cast<std::ptrdiff_t>(pos + n))});
      pos += n;
    }
  }
  if (left() >= 2) {
    t.tailLength = Be16(bytes, pos);
    pos += 2;
    // Unlike the trailer of the index and content tables, the tail is taken whole or not at all;
    // tailLength keeps the declared value either way.
    if (left() >= t.tailLength)
      t.tail.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.begin() + static_cast<std::ptrdiff_t>(pos + t.tailLength));
  }
  return t;
}

std::vector<EmergencyConfigCommand> ParseEmergencyConfigCommands(std::span<const std::uint8_t> bytes) {
  std::vector<EmergencyConfigCommand> list;
  if (bytes.empty()) return list;
  const unsigned count = bytes[0];
  std::size_t pos = 1;
  for (unsigned i = 0; i < count; ++i) {
    // A command needs its 3 header bytes: the type and a 16-bit body length.
    if (bytes.size() - pos < 3) break;
    // A body running past the table is cut: with 7 bytes left and a declared length of 9, body is
    // 4 and the next round stops. The cut command is still parsed and kept.
    const std::size_t body = std::min<std::size_t>(Be16(bytes, pos + 1), bytes.size() - pos - 3);
    list.push_back(ParseEmergencyConfigCommand(bytes.subspan(pos, 3 + body)));
    pos += 3 + body;
  }
  return list;
}

EmergencyConfigCommand ParseEmergencyConfigCommand(std::span<const std::uint8_t> b) {
  EmergencyConfigCommand c;
  // Filled before any check, so even a command too short for a header keeps its bytes; its type
  // then stays 255.
  c.rawBytes.assign(b.begin(), b.end());
  const std::size_t n = b.size();
  if (n < 3) return c;
  c.type = b[0];
  c.length = Be16(b, 1);
  // The size checks below count the 3 header bytes and use the bytes present, not the declared
  // length. Each one must cover the highest index its case reads; when it fails, the payload stays
  // monostate.
  switch (c.type) {
    case 1:
      if (n >= 10) c.payload = EmergencyClockTime{Be16(b, 3), b[5], b[6], b[7], b[8], b[9]};
      break;
    case 2:
      // n >= 4 must come first because b[3] is read in the second test.
      if (n >= 4 && n >= 4u + b[3]) {
        EmergencyCodeSetting p;
        p.prefixLength = b[3];
        for (std::size_t i = 0; i < p.prefixLength; ++i) {
          p.prefixHex.push_back(kHex[b[4 + i] >> 4]);
          p.prefixHex.push_back(kHex[b[4 + i] & 15]);
        }
        std::size_t at = 4u + p.prefixLength;
        // This command has no count byte, so n serves as a limit that cannot be reached. With a
        // 2-byte prefix and n = 30, reading starts at byte 6 and the 24 bytes left give 2 codes.
        ReadResourceCodes(b, at, n, p.resourceCodes);  // as many whole codes as remain
        c.payload = std::move(p);
      }
      break;
    case 3:
      if (n >= 6) {
        EmergencyLockFrequency p;
        p.frequency = Be16(b, 3);
        ReadCountedCodes(b, 5, p);
        c.payload = std::move(p);
      }
      break;
    case 4:
      // The 6 fixed bytes are the header, the type, the address length and the code count that
      // follows the address.
      if (n >= 5 && n >= 6u + b[4]) {
        EmergencyRebackSetting p;
        p.rebackType = b[3];
        p.addressLength = b[4];
        // Four bytes become a dotted address and the next two a big-endian port: 1F 90 gives 8080.
        // The longest result has 21 characters and fits buf. Address bytes after the sixth are not
        // shown but still count when the code count is located.
        if (p.rebackType == 2 && p.addressLength >= 6) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", b[5], b[6], b[7], b[8], static_cast<unsigned>(Be16(b, 9)));
          p.address = buf;
        } else {
          p.address.assign(b.begin() + 5, b.begin() + 5 + p.addressLength);
        }
        ReadCountedCodes(b, 5u + p.addressLength, p);
        c.payload = std::move(p);
      }
      break;
    case 5:
      if (n >= 8) {
        EmergencyRebackPeriod p;
        // Big-endian, widened to unsigned before shifting so that a set top bit does not land in a
        // signed int: 00 00 0E 10 gives 3600.
        p.period = (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[4]} << 16) | (std::uint32_t{b[5]} << 8) | b[6];
        ReadCountedCodes(b, 7, p);
        c.payload = std::move(p);
      }
      break;
    case 6:
      if (n >= 5) {
        EmergencyDefaultVolume p;
        p.volume = b[3];
        ReadCountedCodes(b, 4, p);
        c.payload = std::move(p);
      }
      break;
    case 7:
      if (n >= 4 && n >= 5u + b[3]) {
        EmergencyQuery p;
        p.queryLength = b[3];
        p.queryData.assign(b.begin() + 4, b.begin() + 4 + p.queryLength);
        ReadCountedCodes(b, 4u + p.queryLength, p);
        c.payload = std::move(p);
      }
      break;
    default:
      // The smaller of the two lengths is used, because the span may be cut short or, when this
      // function is called directly, run on past the declared body.
      c.payload = Bytes(b.begin() + 3, b.begin() + 3 + static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.length, n - 3)));
      break;
  }
  return c;
}

}  // namespace drm::emergency
