#pragma once
// Journaline (ETSI TS 102 979): the store of the NML objects of one packet-mode stream, carried
// in MSC data groups (ETSI EN 300 401 clause 5.3.3), and the NML parser that turns one object into
// a page of title and items.
//
// Everything here is broadcast input: a bad data group is dropped, and a bad object never makes
// the parser throw out of ParseNml; its page then carries the error and a hex dump of the object.
// The store has no lock of its own: the owning data decoder serialises its writer and reader.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drm {

struct JournalineItem {
  std::string text;  // HTML-escaped (NmlToHtml)
  // The linked object id when the item is a menu entry whose object is stored, -1 for a menu entry
  // whose object is missing, -2 for every other item.
  std::int32_t link = -2;
};

struct JournalinePage {
  JournalinePage() = default;
  std::string title;
  std::vector<JournalineItem> items;
};

struct NmlContent {
  std::string title;
  std::vector<JournalineItem> items;
  std::vector<std::uint16_t> links;  // one per menu item, in item order
  std::uint8_t isMenu = 0;
};

// The NML parser's failure: the message and a copy of the object bytes it concerns.
class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& message, std::vector<std::uint8_t> raw)
      : std::runtime_error(message), raw_(std::move(raw)) {}
  const std::vector<std::uint8_t>& raw() const { return raw_; }

 private:
  std::vector<std::uint8_t> raw_;
};

// NML object codes (TS 102 979): object types in the header's top 3 bits and the body codes.
enum NmlObjectType : std::uint8_t { kNmlMenu = 1, kNmlPlainText = 2, kNmlTitleOnly = 3, kNmlList = 4 };
// An uncompressed object (three header bytes and the body) is at most 4092 bytes.
constexpr std::size_t kMaxNmlObject = 4092;

// Reads the text runs of one NML body.
class NmlReader {
 public:
  NmlReader(const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& raw) : body_(body), raw_(raw) {}
  // The HTML text of the run at the position; stops before a code byte 0x00 to 0x0F. Throws
  // ParseError on a data section whose declared length runs past the body.
  std::string ReadText();
  bool AtEnd() const { return pos_ >= body_.size(); }
  // The next byte and one past it; call only when !AtEnd().
  std::uint8_t TakeByte() { return body_[pos_++]; }
  std::size_t Remaining() const { return pos_ < body_.size() ? body_.size() - pos_ : 0; }
  bool endReached() const { return endReached_ != 0; }

 private:
  const std::vector<std::uint8_t>& body_;
  const std::vector<std::uint8_t>& raw_;
  std::size_t pos_ = 1;  // behind the title code 0x01
  std::uint8_t endReached_ = 0;
};

// Maps the NML escape codes of one run to HTML and escapes the HTML specials.
std::string NmlToHtml(const std::string& run);
// The text of a page as plain UTF-8, for files rather than the page: undoes exactly what
// NmlToHtml produces (line breaks back to "\n", bold marks dropped, the four entities back to
// their characters); every other byte is kept.
std::string HtmlToPlainText(std::string_view html);
// Raw deflate (zlib window bits -15) into at most `capacity` bytes; false when the data is broken,
// not complete, or would produce more than `capacity` bytes.
bool InflateNmlBody(const std::uint8_t* in, std::size_t length, std::size_t capacity, std::vector<std::uint8_t>& out);
// Lines of up to 8 bytes in hex and as characters, one item each, for the error page (the HTML
// specials show as '.', as unprintable bytes do).
std::vector<JournalineItem> HexDump(const std::vector<std::uint8_t>& bytes);
// Throws ParseError.
NmlContent ParseNmlBody(const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& raw, std::uint8_t type);
// Never throws ParseError: a failure gives the error page.
NmlContent ParseNml(const std::vector<std::uint8_t>& object);

class JournalineStore {
 public:
  static constexpr std::size_t kMaxObjects = 252;
  static constexpr std::size_t kMinDataGroup = 7;
  static constexpr std::size_t kMaxDataGroup = 4096;

  // One MSC data group (first byte 0x40, CRC) holding one NML object; false when dropped.
  bool AddDataGroup(const std::uint8_t* bytes, std::size_t length, std::int64_t receivedUs);
  // The page of one object (empty when not stored). Showing a menu makes its stored linked
  // objects the wanted set that eviction spares.
  JournalinePage GetPage(std::uint16_t id);
  // The stored object ids in ascending order.
  std::vector<std::uint16_t> ObjectIds() const;
  std::size_t size() const { return objects_.size(); }
  // The object bytes held, for memory checks.
  std::size_t BytesStored() const;
  const std::set<std::uint16_t>& wanted() const { return wanted_; }

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;  // the NML object
    std::int64_t receivedUs = 0;
  };
  std::map<std::uint16_t, Entry> objects_;
  std::set<std::uint16_t> wanted_;
};

}  // namespace drm
