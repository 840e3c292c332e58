#include "drm/data/JournalineStore.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "drm/rx/Crc.h"

namespace drm {

namespace {

// The messages are printf-formatted into a buffer of 96 characters.
std::string Format(const char* fmt, unsigned long value) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

[[noreturn]] void Fail(const char* fmt, unsigned long value, const std::vector<std::uint8_t>& raw) {
  throw ParseError(Format(fmt, value), raw);
}

}  // namespace

namespace {

// Bytes NmlToHtml changes: the escape codes 0x10 to 0x1F and the HTML specials.
bool HtmlSpecial(std::uint8_t b) { return (b >= 0x10 && b <= 0x1F) || b == '"' || b == '&' || b == '<' || b == '>'; }

}  // namespace

std::string NmlToHtml(const std::string& run) {
  std::string out;
  out.reserve(run.size() + 16);
  std::size_t plain = 0;  // start of the bytes copied unchanged, appended in one go
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(run[i]);
    if (!HtmlSpecial(b)) continue;
    out.append(run, plain, i - plain);
    plain = i + 1;
    switch (b) {
      case 0x10: out += "<br/>\n"; break;
      case 0x12: out += "<b>"; break;
      case 0x13: out += "</b>"; break;
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // 0x11, 0x14 to 0x19, 0x1E and 0x1F (hyphenation and layout hints) have no HTML form here;
      // 0x1A to 0x1D never reach this point (NmlReader skips them with what they carry).
      default: break;
    }
  }
  out.append(run, plain, std::string::npos);
  return out;
}

std::string HtmlToPlainText(std::string_view html) {
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"<br/>\n", "\n"}, {"<b>", ""}, {"</b>", ""}, {"&quot;", "\""}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}};
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    bool matched = false;
    if (html[i] == '<' || html[i] == '&') {
      for (const auto& [form, plain] : kForms) {
        if (html.substr(i, form.size()) != form) continue;
        out += plain;
        i += form.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += html[i++];
  }
  return out;
}

std::string NmlReader::ReadText() {
  std::string run;
  const std::size_t n = body_.size();
  std::size_t plain = pos_;  // start of the bytes that belong to the text, appended in one go
  const auto flush = [&] { run.append(reinterpret_cast<const char*>(body_.data()) + plain, pos_ - plain); };
  while (pos_ < n) {
    const std::uint8_t b = body_[pos_];
    if (b > 0x0F && (b < 0x1A || b > 0x1D)) {
      ++pos_;
      continue;
    }
    flush();
    if (b <= 0x0F) return NmlToHtml(run);  // a code: left for the caller
    if (b == 0x1A || b == 0x1B) {
      // Data section: length byte L, then L + 1 bytes, skipped as a whole.
      const std::size_t left = n - pos_;
      const std::size_t len = left > 1 ? body_[pos_ + 1] : 0;
      if (left < len + 1) throw ParseError("Error: ignoreDataSections() returned illegal data section", raw_);
      pos_ += len + 3;  // may lie up to two bytes past the end: taken as the end, never read
      if (left < len + 3) {
        endReached_ = 1;
        return NmlToHtml(run);
      }
    } else {
      pos_ += 2;  // 0x1C, 0x1D: the code and the byte it qualifies
    }
    plain = pos_;
  }
  if (plain < n) {
    pos_ = n;
    flush();
  }
  return NmlToHtml(run);
}

bool InflateNmlBody(const std::uint8_t* in, std::size_t length, std::size_t capacity, std::vector<std::uint8_t>& out) {
  // zlib counts in 32 bits.
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (length > kLimit || capacity > kLimit) return false;
  std::vector<std::uint8_t> buf(capacity, 0);
  z_stream z{};
  if (inflateInit2_(&z, -15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
  static const std::uint8_t kNone = 0;
  z.next_in = const_cast<Bytef*>(length > 0 ? in : &kNone);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = buf.data();
  z.avail_out = static_cast<uInt>(capacity);
  // One call: a stream that needs more room than `capacity` stops there and fails, so a deflate
  // bomb never takes more than the buffer.
  const int rc = inflate(&z, Z_FINISH);
  const std::size_t produced = capacity - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  buf.resize(produced);
  out = std::move(buf);
  return true;
}

std::vector<JournalineItem> HexDump(const std::vector<std::uint8_t>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::vector<JournalineItem> items;
  for (std::size_t start = 0; start < bytes.size(); start += 8) {
    const std::size_t k = std::min<std::size_t>(8, bytes.size() - start);
    std::string line;
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint8_t b = bytes[start + i];
      line += kHex[b >> 4];
      line += kHex[b & 15];
      line += ' ';
    }
    line.append(24 - 3 * k, ' ');
    line += ' ';
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint8_t b = bytes[start + i];
      line += b >= 32 && b <= 126 && !HtmlSpecial(b) ? static_cast<char>(b) : '.';
    }
    items.push_back({std::move(line), -2});
  }
  if (items.empty()) items.push_back({"", -2});
  return items;
}

NmlContent ParseNmlBody(const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& raw, std::uint8_t type) {
  NmlContent c;
  const std::uint8_t first = body.empty() ? 0 : body[0];
  if (first != 0x01) Fail("Error: expected NML Code 0x01, got 0x%02lx", first, raw);
  NmlReader r(body, raw);
  c.title = r.ReadText();
  if (type == kNmlTitleOnly) return c;
  c.isMenu = type == kNmlMenu ? 1 : 0;
  bool textTaken = false;
  while (!r.endReached()) {
    if (r.AtEnd()) return c;
    const std::uint8_t code = r.TakeByte();
    if (type == kNmlMenu && code == 0x02) {
      if (r.Remaining() < 2) return c;  // a menu item cut short ends the page
      const auto hi = r.TakeByte();
      const auto link = static_cast<std::uint16_t>((hi << 8) | r.TakeByte());
      c.links.push_back(link);
      c.items.push_back({r.ReadText(), -2});
    } else if (type == kNmlPlainText && code == 0x03 && !textTaken) {
      c.items.push_back({r.ReadText(), -2});
      textTaken = true;
    } else if (type == kNmlList && code == 0x04) {
      c.items.push_back({r.ReadText(), -2});
    } else if (type == kNmlList && code == 0x05) {
      std::string more = r.ReadText();
      if (c.items.empty()) c.items.push_back({"", -2});
      c.items.back().text += ' ';
      c.items.back().text += more;
    } else {
      r.ReadText();
    }
  }
  // A data section ran over the end of the body.
  if (type == kNmlPlainText && textTaken) return c;
  if (type == kNmlMenu) Fail("Error: expected NML Code 0x02, got 0x%02lx", 0, raw);
  if (type == kNmlList) Fail("Error: expected NML Code 0x04 or 0x05, got 0x%02lx", 0, raw);
  Fail("Error: expected NML Code 0x03, got 0x%02lx", 0, raw);
}

NmlContent ParseNml(const std::vector<std::uint8_t>& object) {
  try {
    const std::size_t s = object.size();
    if (s < 4) Fail("Error: NML has only %lu bytes", s, object);
    const auto type = static_cast<std::uint8_t>(object[2] >> 5);
    if ((object[2] & 0x08) == 0) {
      const std::vector<std::uint8_t> body(object.begin() + 3, object.end());
      return ParseNmlBody(body, object, type);
    }
    if (object[3] != 0x08) Fail("Error: NML with unknown compression 0x%02lx", object[3], object);
    std::vector<std::uint8_t> body;
    if (!InflateNmlBody(object.data() + 4, s - 4, kMaxNmlObject, body))
      Fail("Error: could not uncompress NML body (0)", 0, object);
    if (body.size() + 3 > kMaxNmlObject) Fail("Error: uncompressed NML body too big (%lu bytes)", body.size() + 3, object);
    std::vector<std::uint8_t> raw(3 + body.size());
    std::copy_n(object.begin(), 3, raw.begin());
    std::copy(body.begin(), body.end(), raw.begin() + 3);
    return ParseNmlBody(body, raw, type);
  } catch (const ParseError& e) {
    NmlContent c;
    c.title = e.what();
    c.items = HexDump(e.raw());
    return c;
  }
}

bool JournalineStore::AddDataGroup(const std::uint8_t* p, std::size_t n, std::int64_t receivedUs) {
  if (p == nullptr || n < 4 || p[0] != 0x40) return false;
  const unsigned crc = (unsigned{p[n - 2]} << 8) | p[n - 1];
  if (drm::rx::crc16(p, n - 2) != crc || n < kMinDataGroup || n > kMaxDataGroup) return false;
  const unsigned type = p[4] >> 5;
  if (type < kNmlMenu || type > kNmlList) return false;
  const auto id = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  if (auto it = objects_.find(id); it != objects_.end()) {
    // A new revision index replaces the object; the same one only counts as received again.
    if ((it->second.bytes[2] & 7) != (p[4] & 7)) it->second.bytes.assign(p + 2, p + n - 2);
    it->second.receivedUs = receivedUs;
    return true;
  }
  if (objects_.size() >= kMaxObjects) {
    auto victim = objects_.end();
    for (auto it = objects_.begin(); it != objects_.end(); ++it) {
      if (wanted_.count(it->first) != 0) continue;
      // Ascending ids: a strict comparison keeps the lower id on equal times.
      if (victim == objects_.end() || it->second.receivedUs < victim->second.receivedUs) victim = it;
    }
    if (victim == objects_.end()) return false;
    objects_.erase(victim);
  }
  objects_.emplace(id, Entry{std::vector<std::uint8_t>(p + 2, p + n - 2), receivedUs});
  return true;
}

JournalinePage JournalineStore::GetPage(std::uint16_t id) {
  JournalinePage page;
  const auto it = objects_.find(id);
  if (it == objects_.end()) return page;
  NmlContent c = ParseNml(it->second.bytes);
  page.title = std::move(c.title);
  page.items = std::move(c.items);
  if (c.isMenu != 0) {
    std::vector<std::uint16_t> present;
    for (std::size_t i = 0; i < page.items.size() && i < c.links.size(); ++i) {
      if (objects_.count(c.links[i]) != 0) {
        page.items[i].link = c.links[i];
        present.push_back(c.links[i]);
      } else {
        page.items[i].link = -1;
      }
    }
    if (!present.empty() && present.size() <= kMaxObjects) wanted_ = std::set<std::uint16_t>(present.begin(), present.end());
  }
  return page;
}

std::vector<std::uint16_t> JournalineStore::ObjectIds() const {
  std::vector<std::uint16_t> ids;
  ids.reserve(objects_.size());
  for (const auto& [id, e] : objects_) ids.push_back(id);
  return ids;
}

std::size_t JournalineStore::BytesStored() const {
  std::size_t n = 0;
  for (const auto& [id, e] : objects_) n += e.bytes.size();
  return n;
}

}  // namespace drm
