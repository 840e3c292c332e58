#pragma once
// Test-side Journaline writer (ETSI TS 102 979), written from the syntax and independent of the
// receiver's parser: NML objects of the four types (menu, plain text, title only, list), their
// text runs with escape codes and data sections, optionally raw-deflate compressed, each carried
// in one MSC data group of ETSI EN 300 401 clause 5.3.3 (header byte 0x40, CRC-16).
#include <cstdint>
#include <string>
#include <vector>

namespace drm::testtx {

struct NmlWriterItem {
  std::string text;                        // bytes as broadcast: escape codes 0x10..0x1F may be inside
  std::uint16_t link = 0;                  // menu items: the linked object id
  std::vector<std::string> continuations;  // list items: runs sent with code 0x05 after the item
};

struct NmlWriterObject {
  std::uint16_t id = 0;
  int type = 1;      // 1 menu, 2 plain text, 3 title only, 4 list
  int revision = 0;  // 3 bits
  bool compressed = false;
  std::string title;
  std::vector<NmlWriterItem> items;  // plain text: one item, its text
  // When not empty, a data section (code 0x1A, length byte, the bytes) follows the title's text.
  std::vector<std::uint8_t> dataSection;
};

// The NML object: id, header byte, body (compression code 0x08 and raw deflate when compressed).
std::vector<std::uint8_t> NmlObjectBytes(const NmlWriterObject& o);
// Raw deflate (window bits -15) of `data`, as TS 102 979 compresses a body.
std::vector<std::uint8_t> RawDeflate(const std::vector<std::uint8_t>& data);
// One data group: 0x40, the continuity/repetition byte, the object, the CRC-16.
std::vector<std::uint8_t> NmlDataGroup(const std::vector<std::uint8_t>& object, int continuity = 0);
// The data units of one carousel cycle, one object each.
std::vector<std::vector<std::uint8_t>> NmlCarouselUnits(const std::vector<NmlWriterObject>& objects);

}  // namespace drm::testtx
