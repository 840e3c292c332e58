#pragma once
// Test-side SDC encoder, written from the data entity tables of ETSI ES 201 980 (clause 6.4.3):
// builds entity bodies field by field and frames a block (AFS index, data field padded to the
// block's byte count, CRC-16) the way a transmitter does, independently of the receiver's parser.
#include <cstdint>
#include <string>
#include <vector>

#include "drm/rx/Crc.h"

namespace drm::test {

class BitWriter {
 public:
  void Put(std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bits_.push_back(static_cast<std::uint8_t>((value >> i) & 1));
  }
  void PutSigned(std::int64_t value, int width) {
    Put(static_cast<std::uint64_t>(value) & ((std::uint64_t{1} << width) - 1), width);
  }
  void PutBytes(const std::string& s) {
    for (unsigned char c : s) Put(c, 8);
  }
  void Append(const std::vector<std::uint8_t>& bits) { bits_.insert(bits_.end(), bits.begin(), bits.end()); }
  const std::vector<std::uint8_t>& Bits() const { return bits_; }
  std::size_t Size() const { return bits_.size(); }

 private:
  std::vector<std::uint8_t> bits_;
};

// One entity: 7-bit length (whole bytes of the body after its first 4 bits), version flag,
// 4-bit type, then the body. `body` must be 8 * L + 4 bits long.
inline std::vector<std::uint8_t> Entity(int type, int version, const BitWriter& body) {
  const std::size_t n = body.Size();
  BitWriter w;
  w.Put((n - 4) / 8, 7);
  w.Put(version, 1);
  w.Put(type, 4);
  w.Append(body.Bits());
  return w.Bits();
}

// Type 0: multiplex description with (part A, part B) lengths per stream.
inline std::vector<std::uint8_t> MultiplexEntity(int version, int protA, int protB,
                                                 const std::vector<std::pair<int, int>>& streams) {
  BitWriter b;
  b.Put(protA, 2);
  b.Put(protB, 2);
  for (auto [a, bl] : streams) {
    b.Put(a, 12);
    b.Put(bl, 12);
  }
  return Entity(0, version, b);
}

// Type 1: label.
inline std::vector<std::uint8_t> LabelEntity(int shortId, const std::string& label) {
  BitWriter b;
  b.Put(shortId, 2);
  b.Put(0, 2);
  b.PutBytes(label);
  return Entity(1, 0, b);
}

// Type 3: multiple frequency network information; frequencies as (multiplier, value).
inline std::vector<std::uint8_t> AfEntity(int version, int sync, int layer, int restricted,
                                          int shortIdFlags, bool regionSchedule, int region,
                                          int schedule, const std::vector<std::pair<int, int>>& freqs) {
  BitWriter b;
  b.Put(sync, 1);
  b.Put(layer, 1);
  b.Put(restricted, 1);
  b.Put(regionSchedule ? 1 : 0, 1);
  if (restricted) {
    b.Put(shortIdFlags, 4);
    b.Put(0, 4);
  }
  if (regionSchedule) {
    b.Put(region, 4);
    b.Put(schedule, 4);
  }
  for (auto [m, v] : freqs) {
    b.Put(m, 1);
    b.Put(v, 15);
  }
  return Entity(3, version, b);
}

// Type 4: schedule definition.
inline std::vector<std::uint8_t> ScheduleEntity(int version, int id, int dayCode, int start,
                                                int duration) {
  BitWriter b;
  b.Put(id, 4);
  b.Put(dayCode, 7);
  b.Put(start, 11);
  b.Put(duration, 14);
  return Entity(4, version, b);
}

// Type 5: application information, packet mode, DAB application domain.
inline std::vector<std::uint8_t> DabAppEntity(int version, int shortId, int streamId, int dataUnit,
                                              int packetId, int packetLength, int userAppType,
                                              int appWordPrefix = -1, int appWord = 0) {
  BitWriter b;
  b.Put(shortId, 2);
  b.Put(streamId, 2);
  b.Put(1, 1);  // packet mode
  b.Put(dataUnit, 1);
  b.Put(packetId, 2);
  b.Put(0, 1);  // enhancement flag
  b.Put(1, 3);  // application domain: DAB
  b.Put(packetLength, 8);
  b.Put(0, 5);  // rfa
  b.Put(userAppType, 11);
  if (appWordPrefix >= 0) {
    b.Put(appWordPrefix, 16);
    b.Put(appWord, 16);
  }
  return Entity(5, version, b);
}

// Type 6: announcement support and switching.
inline std::vector<std::uint8_t> AnnouncementEntity(int version, int shortIdFlags, int otherService,
                                                    int id, int support, int switching) {
  BitWriter b;
  b.Put(shortIdFlags, 4);
  b.Put(otherService, 1);
  b.Put(id, 2);
  b.Put(0, 1);
  b.Put(support, 10);
  b.Put(switching, 10);
  return Entity(6, version, b);
}

// Type 7: region definition (whole degrees) with CIRAF zones.
inline std::vector<std::uint8_t> RegionEntity(int version, int id, int lat, int lon, int latExt,
                                              int lonExt, const std::vector<int>& zones) {
  BitWriter b;
  b.Put(id, 4);
  b.PutSigned(lat, 8);
  b.PutSigned(lon, 9);
  b.Put(latExt, 7);
  b.Put(lonExt, 8);
  for (int z : zones) b.Put(z, 8);
  return Entity(7, version, b);
}

// Type 8: time and date; with `offset` the local time offset in signed half hours.
inline std::vector<std::uint8_t> TimeEntity(int mjd, int hours, int minutes, bool withOffset = false,
                                            int offsetHalfHours = 0, int rfu = 0) {
  BitWriter b;
  b.Put(mjd, 17);
  b.Put(hours, 5);
  b.Put(minutes, 6);
  if (withOffset) {
    b.Put(rfu, 2);
    b.Put(offsetHalfHours < 0 ? 1 : 0, 1);
    b.Put(offsetHalfHours < 0 ? -offsetHalfHours : offsetHalfHours, 5);
  }
  return Entity(8, 0, b);
}

// Type 9: audio information. `config` bytes follow for xHE-AAC (coding 3).
inline std::vector<std::uint8_t> AudioEntity(int version, int shortId, int streamId, int coding,
                                             int sbr, int audioMode, int rateCode, int textFlag,
                                             int enhancement, int mps,
                                             const std::vector<std::uint8_t>& config = {}) {
  BitWriter b;
  b.Put(shortId, 2);
  b.Put(streamId, 2);
  b.Put(coding, 2);
  b.Put(sbr, 1);
  b.Put(audioMode, 2);
  b.Put(rateCode, 3);
  b.Put(textFlag, 1);
  b.Put(enhancement, 1);
  b.Put(mps, 3);
  b.Put(0, 2);
  b.Put(0, 1);
  for (auto c : config) b.Put(c, 8);
  return Entity(9, version, b);
}

// Type 10: FAC channel parameters of the next configuration (full form).
inline std::vector<std::uint8_t> ChannelEntity(int mode, int modeE, int occupancy, int interleaver,
                                               int msc, int sdc, int services) {
  BitWriter b;
  b.Put(0, 1);
  b.Put(mode, 2);
  b.Put(modeE, 1);
  b.Put(occupancy, 3);
  b.Put(interleaver, 1);
  b.Put(msc, 2);
  b.Put(sdc, 1);
  b.Put(services, 4);
  b.Put(0, 5);  // fill to 8L + 4 bits with L = 2
  return Entity(10, 1, b);
}

// Type 11: other services; 16-bit entries for systems 0 to 2, 8-bit codes otherwise.
inline std::vector<std::uint8_t> OtherServiceEntity(int version, int annFlag, int id, int same,
                                                    int system, bool regionSchedule, int region,
                                                    int schedule, int idBytes, std::uint32_t serviceId,
                                                    const std::vector<std::pair<int, int>>& freqs) {
  BitWriter b;
  b.Put(annFlag, 1);
  b.Put(id, 2);
  b.Put(regionSchedule ? 1 : 0, 1);
  b.Put(same, 1);
  b.Put(0, 2);
  b.Put(system, 5);
  if (regionSchedule) {
    b.Put(region, 4);
    b.Put(schedule, 4);
  }
  b.Put(serviceId, 8 * idBytes);
  for (auto [m, v] : freqs) {
    if (system <= 2) {
      b.Put(m, 1);
      b.Put(v, 15);
    } else {
      b.Put(v, 8);
    }
  }
  return Entity(11, version, b);
}

// Type 12: language (ISO 639-2, 3 chars) and country (ISO 3166, 2 chars).
inline std::vector<std::uint8_t> LanguageCountryEntity(int shortId, const std::string& lang,
                                                       const std::string& country) {
  BitWriter b;
  b.Put(shortId, 2);
  b.Put(0, 2);
  b.PutBytes(lang);
  b.PutBytes(country);
  return Entity(12, 0, b);
}

// Type 13: detailed region definition, coordinates in 1/16 degree.
struct Area {
  int lat, lon, latExt, lonExt;
};
inline std::vector<std::uint8_t> DetailedRegionEntity(int version, int id, const std::vector<Area>& areas) {
  BitWriter b;
  b.Put(id, 4);
  for (const auto& a : areas) {
    b.Put(0, 1);
    b.PutSigned(a.lat, 12);
    b.PutSigned(a.lon, 13);
    b.Put(a.latExt, 11);
    b.Put(a.lonExt, 11);
  }
  return Entity(13, version, b);
}

// A whole SDC block: 4 zero bits, AFS index, the entities padded with zeros to `dataBytes`, and
// the CRC-16 over the first byte and the data field. dataBytes 0: as small as the entities allow.
inline std::vector<std::uint8_t> SdcBlock(int afsIndex, const std::vector<std::vector<std::uint8_t>>& entities,
                                          std::size_t dataBytes = 0) {
  BitWriter w;
  w.Put(0, 4);
  w.Put(afsIndex, 4);
  for (const auto& e : entities) w.Append(e);
  std::size_t dataBits = w.Size() - 8;
  if (dataBytes == 0) dataBytes = (dataBits + 7) / 8;
  while (w.Size() < 8 + 8 * dataBytes) w.Put(0, 1);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < w.Size(); i += 8) {
    std::uint8_t v = 0;
    for (int b = 0; b < 8; ++b) v = static_cast<std::uint8_t>((v << 1) | w.Bits()[i + b]);
    bytes.push_back(v);
  }
  w.Put(drm::rx::crc16(bytes.data(), bytes.size()), 16);
  return w.Bits();
}

}  // namespace drm::test
