#pragma once
// Raw SDC entity bodies for drm-tx's "extra_entities", written bit by bit from ETSI ES 201 980
// (6.4.3): announcement support and switching (entity 6) and announcement sources (entity 11).
#include <string>

namespace mivo::test {

// Bits, most significant first, as the hex digits drm-tx takes for a raw entity body.
class BitText {
 public:
  BitText& Put(unsigned value, int bits) {
    for (int b = bits - 1; b >= 0; --b) bits_ += ((value >> b) & 1u) != 0 ? '1' : '0';
    return *this;
  }
  std::string Hex() const {
    std::string out;
    for (std::size_t i = 0; i + 4 <= bits_.size(); i += 4) out += "0123456789ABCDEF"[std::stoi(bits_.substr(i, 4), nullptr, 2)];
    return out;
  }

 private:
  std::string bits_;
};

constexpr unsigned kWarningAlarm = 1u << 3;

// Entity 6: short id flags, same multiplex (0) or other service (1), short id or announcement id,
// rfa, support flags, switching flags.
inline std::string AnnouncementBody(unsigned shortIdFlags, unsigned otherService, unsigned id,
                                    unsigned support = kWarningAlarm, unsigned switching = kWarningAlarm) {
  return BitText().Put(shortIdFlags, 4).Put(otherService, 1).Put(id, 2).Put(0, 1).Put(support, 10).Put(switching, 10).Hex();
}

// Entity 11 for an announcement id, DRM system (0): no region/schedule, a 24-bit service id and
// one frequency in kHz (multiplier 0).
inline std::string AnnouncementSourceBody(unsigned id, unsigned serviceId, unsigned kHz) {
  return BitText().Put(1, 1).Put(id, 2).Put(0, 1).Put(0, 1).Put(0, 2).Put(0, 5).Put(serviceId, 24).Put(0, 1).Put(kHz, 15).Hex();
}

}  // namespace mivo::test
