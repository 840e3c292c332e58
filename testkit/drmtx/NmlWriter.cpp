#include "testkit/drmtx/NmlWriter.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "drm/rx/Crc.h"

namespace drm::testtx {

namespace {

void Append(std::vector<std::uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

std::vector<std::uint8_t> Body(const NmlWriterObject& o) {
  std::vector<std::uint8_t> b{0x01};
  Append(b, o.title);
  if (!o.dataSection.empty()) {
    if (o.dataSection.size() > 256) throw std::invalid_argument("NmlWriter: data section above 256 bytes");
    b.push_back(0x1A);
    b.push_back(static_cast<std::uint8_t>(o.dataSection.size() - 1));  // L + 1 bytes follow
    b.insert(b.end(), o.dataSection.begin(), o.dataSection.end());
  }
  for (const NmlWriterItem& it : o.items) {
    switch (o.type) {
      case 1:
        b.push_back(0x02);
        b.push_back(static_cast<std::uint8_t>(it.link >> 8));
        b.push_back(static_cast<std::uint8_t>(it.link & 0xFF));
        Append(b, it.text);
        break;
      case 2:
        b.push_back(0x03);
        Append(b, it.text);
        break;
      case 4:
        b.push_back(0x04);
        Append(b, it.text);
        for (const std::string& c : it.continuations) {
          b.push_back(0x05);
          Append(b, c);
        }
        break;
      default: break;  // title only: no items
    }
  }
  return b;
}

}  // namespace

std::vector<std::uint8_t> RawDeflate(const std::vector<std::uint8_t>& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("NmlWriter: deflateInit2 failed");
  const std::size_t bound = deflateBound(&z, static_cast<uLong>(data.size()));
  if (bound > (std::size_t{1} << 30)) {
    deflateEnd(&z);
    throw std::invalid_argument("NmlWriter: body too large");
  }
  std::vector<std::uint8_t> out(bound);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(std::min<std::size_t>(z.total_out, out.size()));
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("NmlWriter: deflate failed");
  return out;
}

std::vector<std::uint8_t> NmlObjectBytes(const NmlWriterObject& o) {
  if (o.type < 1 || o.type > 4) throw std::invalid_argument("NmlWriter: object type must be 1..4");
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(o.id >> 8), static_cast<std::uint8_t>(o.id & 0xFF),
                                static_cast<std::uint8_t>((o.type << 5) | (o.compressed ? 0x08 : 0) | (o.revision & 7))};
  const std::vector<std::uint8_t> body = Body(o);
  if (o.compressed) {
    out.push_back(0x08);  // deflate
    const auto z = RawDeflate(body);
    out.insert(out.end(), z.begin(), z.end());
  } else {
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

std::vector<std::uint8_t> NmlDataGroup(const std::vector<std::uint8_t>& object, int continuity) {
  // Data group type 0 with CRC, no extension, segment or user access field.
  // Sized up front: GCC 12 at -O3 misreads an insert after a short initialiser as an overread.
  std::vector<std::uint8_t> g(2 + object.size() + 2);
  g[0] = 0x40;
  g[1] = static_cast<std::uint8_t>((continuity & 15) << 4);
  std::copy(object.begin(), object.end(), g.begin() + 2);
  const std::uint16_t c = drm::rx::crc16(g.data(), g.size() - 2);
  g[g.size() - 2] = static_cast<std::uint8_t>(c >> 8);
  g[g.size() - 1] = static_cast<std::uint8_t>(c & 0xFF);
  return g;
}

std::vector<std::vector<std::uint8_t>> NmlCarouselUnits(const std::vector<NmlWriterObject>& objects) {
  std::vector<std::vector<std::uint8_t>> units;
  int continuity = 0;
  for (const NmlWriterObject& o : objects) units.push_back(NmlDataGroup(NmlObjectBytes(o), continuity++));
  return units;
}

}  // namespace drm::testtx
