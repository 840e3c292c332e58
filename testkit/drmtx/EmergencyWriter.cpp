#include "testkit/drmtx/EmergencyWriter.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <stdexcept>

#include "drm/rx/Crc.h"
#include "testkit/drmtx/Bytes.h"

namespace drm::testtx {

namespace {

void Put16(EmgBytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put24(EmgBytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  Put16(b, static_cast<unsigned>(v & 0xFFFF));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw std::invalid_argument(std::string("EmergencyWriter: not a hexadecimal digit: ") + c);
}

// n digits of 4 bits each, packed most significant first after `leadingNibble` nibbles of 0.
void PutNibbles(EmgBytes& b, int leadingNibbles, const std::string& digits, std::size_t n, int trailingNibble = -1) {
  std::vector<int> nib(static_cast<std::size_t>(leadingNibbles), 0);
  if (digits.size() != n) throw std::invalid_argument("EmergencyWriter: expected " + std::to_string(n) + " digits");
  for (char c : digits) nib.push_back(HexValue(c));
  if (trailingNibble >= 0) nib.push_back(trailingNibble);
  if (nib.size() % 2) throw std::invalid_argument("EmergencyWriter: odd nibble count");
  for (std::size_t i = 0; i < nib.size(); i += 2) b.push_back(static_cast<std::uint8_t>((nib[i] << 4) | nib[i + 1]));
}

void PutCodes(EmgBytes& b, const std::vector<std::string>& codes) {
  for (const auto& c : codes) AppendBytes(b, EmgResourceCodeBytes(c));
}

void PutTrailer(EmgBytes& b, bool with, const EmgBytes& trailer) {
  if (!with) return;
  Put16(b, static_cast<unsigned>(trailer.size()));
  AppendBytes(b, trailer);
}

// An empty vector with room for `n` bytes: GCC 12 at -O3 misreads an insert after a short
// initialiser list as an out-of-bounds copy.
EmgBytes Start(std::size_t n) {
  EmgBytes b;
  b.reserve(n);
  return b;
}

unsigned Bcd(int v) { return static_cast<unsigned>(((v / 10) % 10) << 4 | (v % 10)); }

}  // namespace

std::uint64_t EmgTime(int year, int month, int day, int hour, int minute, int second) {
  // ETSI EN 300 468, annex C: MJD from year, month, day (valid 1900-03-01 to 2100-02-28).
  const int l = (month == 1 || month == 2) ? 1 : 0;
  const long mjd = 14956 + day + static_cast<long>((year - 1900 - l) * 365.25) +
                   static_cast<long>((month + 1 + l * 12) * 30.6001);
  return (static_cast<std::uint64_t>(mjd & 0xFFFF) << 24) | (std::uint64_t{Bcd(hour)} << 16) |
         (std::uint64_t{Bcd(minute)} << 8) | Bcd(second);
}

EmgBytes EmgEncodeText(int encoding, const std::string& utf8, bool bom, bool littleEndian) {
  EmgBytes out;
  if (encoding == 0 || encoding == 1 || encoding == 2 || encoding == 4) {
    const bool gb = encoding <= 1;
    iconv_t cd = ::iconv_open(gb ? "GB18030" : (littleEndian ? "UTF-16LE" : "UTF-16BE"), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("EmergencyWriter: iconv_open failed");
    std::string in = utf8;
    std::vector<char> buf(in.size() * 4 + 16);
    char* ip = in.data();
    std::size_t il = in.size();
    char* op = buf.data();
    std::size_t ol = buf.size();
    const std::size_t rc = ::iconv(cd, &ip, &il, &op, &ol);
    ::iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) throw std::invalid_argument("EmergencyWriter: text not encodable");
    if (!gb && bom) {
      out.push_back(littleEndian ? 0xFF : 0xFE);
      out.push_back(littleEndian ? 0xFE : 0xFF);
    }
    out.insert(out.end(), buf.data(), op);
    return out;
  }
  return EmgBytes(utf8.begin(), utf8.end());
}

EmgBytes EmgResourceCodeBytes(const std::string& code) {
  EmgBytes b;
  PutNibbles(b, 1, code, 23);
  return b;
}

EmgBytes EmgClockBody(int year, int month, int day, int hour, int minute, int second) {
  EmgBytes b;
  Put16(b, static_cast<unsigned>(year));
  for (int v : {month, day, hour, minute, second}) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

EmgBytes EmgLockFrequencyBody(int frequency, const std::vector<std::string>& codes) {
  EmgBytes b;
  Put16(b, static_cast<unsigned>(frequency));
  b.push_back(static_cast<std::uint8_t>(codes.size()));
  PutCodes(b, codes);
  return b;
}

EmgBytes EmgRebackBody(int rebackType, const EmgBytes& address, const std::vector<std::string>& codes) {
  EmgBytes b = Start(16 + address.size() + 12 * codes.size());
  b.push_back(static_cast<std::uint8_t>(rebackType));
  b.push_back(static_cast<std::uint8_t>(address.size()));
  AppendBytes(b, address);
  b.push_back(static_cast<std::uint8_t>(codes.size()));
  PutCodes(b, codes);
  return b;
}

EmgBytes EmgRebackPeriodBody(std::uint32_t period, const std::vector<std::string>& codes) {
  EmgBytes b;
  Put16(b, period >> 16);
  Put16(b, period & 0xFFFF);
  b.push_back(static_cast<std::uint8_t>(codes.size()));
  PutCodes(b, codes);
  return b;
}

EmgBytes EmgVolumeBody(int volume, const std::vector<std::string>& codes) {
  EmgBytes b = Start(16 + 12 * codes.size());
  b.push_back(static_cast<std::uint8_t>(volume));
  b.push_back(static_cast<std::uint8_t>(codes.size()));
  PutCodes(b, codes);
  return b;
}

EmgBytes EmgCodeSettingBody(const EmgBytes& prefix, const std::vector<std::string>& codes) {
  EmgBytes b = Start(16 + prefix.size() + 12 * codes.size());
  b.push_back(static_cast<std::uint8_t>(prefix.size()));
  AppendBytes(b, prefix);
  PutCodes(b, codes);
  return b;
}

EmgBytes EmgIndexTableBytes(const EmgIndexRecord& r) {
  EmgBytes t = Start(256);
  t.push_back(static_cast<std::uint8_t>(r.entries.size()));
  for (const EmgIndexEntryRecord& e : r.entries) {
    EmgBytes body;
    PutNibbles(body, 1, e.ebmId, 35);  // 4 bits not used, then the id
    for (std::uint64_t v : {e.startTime, e.endTime})
      for (int s = 32; s >= 0; s -= 8) body.push_back(static_cast<std::uint8_t>(v >> s));
    std::string code = e.typeCode;
    code.resize(5, ' ');
    body.insert(body.end(), code.begin(), code.end());
    body.push_back(static_cast<std::uint8_t>((e.classCode & 15) << 4 | (e.level & 15)));
    body.push_back(static_cast<std::uint8_t>((e.selector & 15) << 4));
    if (e.selector <= 3) body.push_back(static_cast<std::uint8_t>(e.selectorValue));
    body.push_back(static_cast<std::uint8_t>(e.resourceCodes.size()));
    for (const auto& c : e.resourceCodes) PutNibbles(body, 1, c, 23);  // hexadecimal kept here
    const std::size_t details = e.detailMode != 0 ? e.details.size() : 0;
    body.push_back(static_cast<std::uint8_t>((e.detailMode & 3) << 4 | (details & 15)));
    for (std::size_t d = 0; d < details; ++d) {
      Put16(body, e.details[d].first);
      body.push_back(static_cast<std::uint8_t>((e.details[d].second & 3) << 6));
    }
    Put16(t, static_cast<unsigned>(body.size()));
    AppendBytes(t, body);
  }
  PutTrailer(t, r.withTrailer, r.trailer);
  return t;
}

EmgBytes EmgContentTableBytes(const EmgContentRecord& r) {
  EmgBytes t;
  PutNibbles(t, 0, r.ebmId, 35, static_cast<int>(r.items.size() & 15));
  for (const EmgContentItemRecord& it : r.items) {
    EmgBytes body;
    std::string lang = it.language;
    lang.resize(3, 'a');
    body.insert(body.end(), lang.begin(), lang.end());
    body.push_back(static_cast<std::uint8_t>(it.encoding & 7));
    Put16(body, static_cast<unsigned>(it.text.size()));
    AppendBytes(body, it.text);
    body.push_back(static_cast<std::uint8_t>(it.auxText.size()));
    body.insert(body.end(), it.auxText.begin(), it.auxText.end());
    body.push_back(static_cast<std::uint8_t>(it.blocks.size() & 15));
    for (const auto& [type, data] : it.blocks) {
      body.push_back(static_cast<std::uint8_t>(type));
      Put16(body, static_cast<unsigned>(data.size()));
      AppendBytes(body, data);
    }
    Put24(t, body.size());
    AppendBytes(t, body);
  }
  PutTrailer(t, r.withTrailer, r.trailer);
  return t;
}

EmgBytes EmgAuthTableBytes(const EmgAuthRecord& r) {
  EmgBytes t = Start(256);
  t.push_back(static_cast<std::uint8_t>(r.longItems.size()));
  for (const auto& i : r.longItems) {
    Put16(t, static_cast<unsigned>(i.size()));
    AppendBytes(t, i);
  }
  t.push_back(static_cast<std::uint8_t>(r.shortItems.size()));
  for (const auto& i : r.shortItems) {
    t.push_back(static_cast<std::uint8_t>(i.size()));
    AppendBytes(t, i);
  }
  Put16(t, static_cast<unsigned>(r.tail.size()));
  AppendBytes(t, r.tail);
  return t;
}

EmgBytes EmgCommandTableBytes(const std::vector<EmgCommandRecord>& commands) {
  EmgBytes t = Start(256);
  t.push_back(static_cast<std::uint8_t>(commands.size()));
  for (const auto& c : commands) {
    t.push_back(static_cast<std::uint8_t>(c.type));
    Put16(t, static_cast<unsigned>(c.body.size()));
    AppendBytes(t, c.body);
  }
  return t;
}

std::vector<EmgBytes> EmgSegments(int pt, std::uint16_t tableId, const EmgBytes& table, const EmgSegmentOptions& o) {
  if (o.maxPayload < 1 || o.maxPayload > 4095) throw std::invalid_argument("EmergencyWriter: payload size must be 1..4095");
  const bool v1 = o.version == 1;
  if (!v1 && (table.size() < 2 || table.size() > o.maxPayload))
    throw std::invalid_argument("EmergencyWriter: a table of version other than 1 goes whole into one segment");
  const std::size_t count = std::max<std::size_t>(1, (table.size() + o.maxPayload - 1) / o.maxPayload);
  if (count > 1023) throw std::invalid_argument("EmergencyWriter: table needs more than 1023 segments");
  std::vector<EmgBytes> out;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t from = n * o.maxPayload, len = std::min(o.maxPayload, table.size() - std::min(from, table.size()));
    const std::uint8_t head[8] = {'I', 'Y', static_cast<std::uint8_t>((o.version & 15) << 4 | (o.tag & 7) << 1 | (o.extension ? 1 : 0)),
                                  static_cast<std::uint8_t>(n >> 2),
                                  static_cast<std::uint8_t>((n & 3) << 6 | (o.updateSeq & 15) << 2 | (pt & 3)),
                                  static_cast<std::uint8_t>(count >> 2),
                                  static_cast<std::uint8_t>((count & 3) << 6 | ((len >> 8) & 15)),
                                  static_cast<std::uint8_t>(len & 0xFF)};
    EmgBytes s = Start(12 + len);
    s.insert(s.end(), std::begin(head), std::end(head));
    if (o.extension) {
      s.push_back(static_cast<std::uint8_t>(o.extensionWord & 0xFF));
      s.push_back(static_cast<std::uint8_t>(o.extensionWord >> 8));
    }
    if (v1) {
      s.push_back(static_cast<std::uint8_t>(tableId & 0xFF));
      s.push_back(static_cast<std::uint8_t>(tableId >> 8));
    }
    s.insert(s.end(), table.begin() + static_cast<std::ptrdiff_t>(from), table.begin() + static_cast<std::ptrdiff_t>(from + len));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<EmgBytes> EmgDataFields(const EmgBytes& stream, const std::vector<std::size_t>& cuts, std::uint16_t firstSequence) {
  std::vector<EmgBytes> out;
  std::size_t from = 0;
  std::uint16_t seq = firstSequence;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t to : ends) {
    to = std::clamp(to, from, stream.size());
    EmgBytes f = Start(2 + to - from);
    f.push_back(static_cast<std::uint8_t>(seq >> 8));
    f.push_back(static_cast<std::uint8_t>(seq & 0xFF));
    f.insert(f.end(), stream.begin() + static_cast<std::ptrdiff_t>(from), stream.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(std::move(f));
    ++seq;
    from = to;
  }
  return out;
}

std::vector<EmgBytes> EmgDataFields(const EmgBytes& stream, std::size_t fieldBytes, std::uint16_t firstSequence) {
  if (fieldBytes == 0) throw std::invalid_argument("EmergencyWriter: field size must be positive");
  std::vector<std::size_t> cuts;
  for (std::size_t at = fieldBytes; at < stream.size(); at += fieldBytes) cuts.push_back(at);
  return EmgDataFields(stream, cuts, firstSequence);
}

EmgBytes EmgDataGroup(const EmgBytes& field, int continuity, std::uint16_t transportId) {
  // Sized up front, then filled: header (CRC, segment and user-access flags, type 0), continuity,
  // segment field, user-access byte (transport-id flag, length indicator 2), transport id.
  EmgBytes g(9 + field.size());
  const std::uint8_t head[7] = {0x70, static_cast<std::uint8_t>((continuity & 15) << 4), 0x80, 0x00, 0x12,
                                static_cast<std::uint8_t>(transportId >> 8), static_cast<std::uint8_t>(transportId & 0xFF)};
  std::copy(std::begin(head), std::end(head), g.begin());
  std::copy(field.begin(), field.end(), g.begin() + 7);
  const std::uint16_t c = drm::rx::crc16(g.data(), g.size() - 2);
  g[g.size() - 2] = static_cast<std::uint8_t>(c >> 8);
  g[g.size() - 1] = static_cast<std::uint8_t>(c & 0xFF);
  return g;
}

std::vector<EmgBytes> EmgCarouselUnits(const std::vector<EmgTable>& tables, std::size_t fieldBytes) {
  EmgBytes stream;
  for (const EmgTable& t : tables)
    for (const auto& s : EmgSegments(t.pt, t.tableId, t.bytes, t.options)) AppendBytes(stream, s);
  std::vector<EmgBytes> units;
  int continuity = 0;
  for (const auto& f : EmgDataFields(stream, fieldBytes, 0)) units.push_back(EmgDataGroup(f, continuity++));
  return units;
}

}  // namespace drm::testtx
