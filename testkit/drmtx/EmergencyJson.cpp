/*
 * Turns a JSON description of emergency tables into the data units of a carousel.
 * ParseEmergencyJson walks the "tables" list, and the "type" of each table selects the parser that
 * fills a record, which an encoder then turns into the table's bytes. Once all tables are read,
 * EmgCarouselUnits builds the units from them together. Most keys are optional and fall back to a
 * default, while malformed values end the parse with an exception.
 */
#include "testkit/drmtx/EmergencyJson.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "testkit/drmtx/JsonGet.h"

namespace drm::testtx {

namespace {

using nlohmann::json;
using jsonget::Get;

[[noreturn]] void BadEmergency(const std::string& what) { jsonget::Bad("emergency: " + what); }

// Characters that are not hex digits are dropped before the digits are counted, so "01 ab:FF"
// gives three bytes. A "0x" prefix does not work: its 0 counts as a digit, and "0x01" fails as an
// odd number. A missing key gives no bytes.
EmgBytes Hex(const json& j, const char* key) {
  const std::string s = Get<std::string>(j, key, "");
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) BadEmergency(std::string("\"") + key + "\" needs an even number of hex digits");
  EmgBytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

struct DateTime {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
};

DateTime ParseDateTime(const std::string& text) {
  DateTime t;
  // All six numbers must be read, but they need no leading zeros: "7:5:0" reads like "07:05:00".
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &t.y, &t.mo, &t.d, &t.h, &t.mi, &t.s) != 6)
    BadEmergency("a time reads \"YYYY-MM-DD hh:mm:ss\", not \"" + text + "\"");
  return t;
}

std::uint64_t Time(const json& j, const char* key) {
  // A missing time is allowed and becomes 0; a key that is present must hold a readable time.
  if (!j.contains(key)) return 0;
  const DateTime t = ParseDateTime(Get<std::string>(j, key, ""));
  return EmgTime(t.y, t.mo, t.d, t.h, t.mi, t.s);
}

EmgIndexRecord Index(const json& t) {
  EmgIndexRecord r;
  for (const auto& e : Get(t, "entries", json::array())) {
    EmgIndexEntryRecord x;
    x.ebmId = Get<std::string>(e, "ebm_id", "");
    x.startTime = Time(e, "start");
    x.endTime = Time(e, "end");
    x.typeCode = Get<std::string>(e, "type_code", "");
    x.classCode = Get(e, "class", 0);
    x.level = Get(e, "level", 0);
    x.selector = Get(e, "selector", 0);
    x.selectorValue = Get(e, "selector_value", 0);
    x.resourceCodes = Get(e, "resource_codes", std::vector<std::string>{});
    x.detailMode = Get(e, "detail_mode", 0);
    // Each detail becomes a pair of id and kind, with the id cut to 16 bits.
    for (const auto& d : Get(e, "details", json::array()))
      x.details.emplace_back(static_cast<std::uint16_t>(Get(d, "id", 0)), Get(d, "kind", 0));
    r.entries.push_back(std::move(x));
  }
  return r;
}

EmgContentRecord Content(const json& t) {
  EmgContentRecord r;
  r.ebmId = Get<std::string>(t, "ebm_id", "");
  for (const auto& i : Get(t, "items", json::array())) {
    EmgContentItemRecord x;
    x.language = Get<std::string>(i, "language", "chi");
    x.encoding = Get(i, "encoding", 0);
    const std::string bom = Get<std::string>(i, "bom", "");
    if (!bom.empty() && bom != "le" && bom != "be") BadEmergency("\"bom\" must be \"le\" or \"be\"");
    // "text_hex" wins over "text" and bypasses EmgEncodeText, so its bytes are used as given,
    // whatever "encoding" and "bom" say. Otherwise "bom" becomes two flags: "le" gives true and
    // true, "be" true and false, none false and false.
    x.text = i.contains("text_hex") ? Hex(i, "text_hex")
                                    : EmgEncodeText(x.encoding, Get<std::string>(i, "text", ""), !bom.empty(), bom == "le");
    x.auxText = Get<std::string>(i, "aux_text", "");
    for (const auto& b : Get(i, "blocks", json::array())) x.blocks.emplace_back(Get(b, "type", 0), Hex(b, "hex"));
    r.items.push_back(std::move(x));
  }
  return r;
}

EmgAuthRecord Auth(const json& t) {
  EmgAuthRecord r;
  const auto list = [&](const char* key) {
    std::vector<EmgBytes> out;
    // Each string is wrapped in a one-key object so that Hex can read it. An error message
    // therefore names "h", not the list's key.
    for (const auto& h : Get(t, key, std::vector<std::string>{})) out.push_back(Hex(json{{"h", h}}, "h"));
    return out;
  };
  r.longItems = list("long_items_hex");
  r.shortItems = list("short_items_hex");
  r.tail = Hex(t, "tail_hex");
  return r;
}

// The named forms are tried in a fixed order and the first key found wins: with both "clock" and
// "volume" present, the clock command is built. Each form sets its own type number, 1 to 6. Only
// without a named form are "type" and "body_hex" read, and the body is then taken as given.
EmgCommandRecord Command(const json& c) {
  const auto codes = Get(c, "codes", std::vector<std::string>{});
  if (c.contains("clock")) {
    const DateTime t = ParseDateTime(Get<std::string>(c, "clock", ""));
    return {1, EmgClockBody(t.y, t.mo, t.d, t.h, t.mi, t.s)};
  }
  if (c.contains("code_prefix_hex")) return {2, EmgCodeSettingBody(Hex(c, "code_prefix_hex"), codes)};
  if (c.contains("lock_frequency")) return {3, EmgLockFrequencyBody(Get(c, "lock_frequency", 0), codes)};
  if (c.contains("reback_type")) return {4, EmgRebackBody(Get(c, "reback_type", 0), Hex(c, "address_hex"), codes)};
  if (c.contains("reback_period")) return {5, EmgRebackPeriodBody(Get<std::uint32_t>(c, "reback_period", 0), codes)};
  if (c.contains("volume")) return {6, EmgVolumeBody(Get(c, "volume", 0), codes)};
  if (!c.contains("type")) BadEmergency("a command needs \"type\" and \"body_hex\", or one of its named forms");
  return {Get(c, "type", 0), Hex(c, "body_hex")};
}

}  // namespace

std::vector<EmgBytes> ParseEmergencyJson(const json& m) {
  const int fieldBytes = Get(m, "field_bytes", 1024);
  // Checked while still an int, so a negative size is caught before the cast to size_t below.
  if (fieldBytes < 3 || fieldBytes > 8000) BadEmergency("\"field_bytes\" must be 3..8000");
  if (!m.contains("tables") || !m["tables"].is_array() || m["tables"].empty()) BadEmergency("needs a non-empty \"tables\" list");
  std::vector<EmgTable> tables;
  try {
    for (const auto& t : m["tables"]) {
      EmgTable x;
      const std::string type = Get<std::string>(t, "type", "");
      // The default id is the table's position in the list, counted from 0. An explicit id does
      // not shift later ones: if the first table asks for 7, a second without an id still gets 1.
      x.tableId = static_cast<std::uint16_t>(Get(t, "table_id", static_cast<int>(tables.size())));
      x.options.updateSeq = Get(t, "update_seq", 0);
      x.options.version = Get(t, "version", 1);
      x.options.extension = Get(t, "extension", false);
      x.options.maxPayload = Get<std::size_t>(t, "segment_bytes", 4095);
      if (type == "index") {
        x.pt = 0;
        x.bytes = EmgIndexTableBytes(Index(t));
      } else if (type == "content") {
        x.pt = 1;
        x.bytes = EmgContentTableBytes(Content(t));
      } else if (type == "auth") {
        x.pt = 2;
        x.bytes = EmgAuthTableBytes(Auth(t));
      } else if (type == "commands") {
        x.pt = 3;
        std::vector<EmgCommandRecord> list;
        for (const auto& c : Get(t, "commands", json::array())) list.push_back(Command(c));
        x.bytes = EmgCommandTableBytes(list);
      } else {
        BadEmergency("a table \"type\" is \"index\", \"content\", \"auth\" or \"commands\"");
      }
      tables.push_back(std::move(x));
    }
    return EmgCarouselUnits(tables, static_cast<std::size_t>(fieldBytes));
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    // Messages that already carry the tool's prefix pass through unchanged, so they are not
    // prefixed twice. Other std::invalid_argument errors, including those from EmgCarouselUnits
    // inside the try block, go through BadEmergency to gain the "emergency: " context.
    if (what.rfind("drm-tx: ", 0) == 0) throw;
    BadEmergency(what);
  }
}

}  // namespace drm::testtx
