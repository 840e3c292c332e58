/*
 * Turns a transmitter configuration into the bits of the FAC block, the SDC block and the MSC
 * multiplex frame. Normalised comes first: it fills the defaults and checks the ranges that the
 * builders then rely on, such as a service list that is not empty. For the SDC, each typed builder
 * writes an entity body, EntityBits puts the header in front, AllEntities collects the results in
 * sending order and BuildSdcBits packs those that fit. No state is kept between calls, so equal
 * arguments give equal bits.
 */
#include "testkit/drmtx/Content.h"

#include <algorithm>
#include <stdexcept>

#include "drm/rx/Crc.h"

namespace drm::testtx {

namespace {

// Appends the low `count` bits of value, most significant first, and silently drops higher ones.
// Value 5 with count 3 gives 1, 0, 1; value 9 with count 3 gives 0, 0, 1. Field ranges therefore
// have to be right before the call.
void Put(Bits& b, std::uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>((value >> i) & 1u));
}

[[noreturn]] void BadConfig(const std::string& what) { throw std::invalid_argument("TxConfig: " + what); }

}  // namespace

int ServicesCode(int audio, int data) {
  // ES 201 980, FAC number of services: rows audio 0..4, columns data 0..4.
  static const int kCode[5][5] = {
      {-1, 1, 2, 3, 15}, {4, 5, 6, 7, -1}, {8, 9, 10, -1, -1}, {12, 13, -1, -1, -1}, {0, -1, -1, -1, -1}};
  if (audio < 0 || data < 0 || audio > 4 || data > 4) return -1;
  // One audio and one data service give row 1, column 1, code 5. Code 0 is valid (four audio
  // services), so callers must test for a negative result, not for zero. Every mix of one to four
  // services has a code.
  return kCode[audio][data];
}

std::vector<DataComponentConfig> DataComponents(const ServiceConfig& s) {
  std::vector<DataComponentConfig> out;
  if (s.isData) out.push_back({s.streamId, s.data});
  out.insert(out.end(), s.moreData.begin(), s.moreData.end());
  return out;
}

TxConfig Normalised(const TxConfig& in) {
  TxConfig c = in;
  if (c.mode < 0 || c.mode > 4) BadConfig("mode must be 0..4 (A..E)");
  if (c.mode == 4) {
    // Occupancy and SDC constellation are overwritten, not rejected, so the TxConfig defaults (3
    // and 16) do not make a mode E configuration fail. The MSC constellation and sample rate get
    // no such help: their defaults, 64 and 48000, must be changed by the caller.
    c.occupancy = 0;
    c.sdcQam = 4;
    if (c.shortInterleaving) BadConfig("mode E has long interleaving only");
    if (c.mscQam != 4 && c.mscQam != 16) BadConfig("mode E MSC constellation must be 4 or 16");
    if (c.sampleRate != 192000) BadConfig("mode E needs sampleRate 192000");
  } else {
    if (c.mscQam != 16 && c.mscQam != 64) BadConfig("MSC constellation must be 16 or 64 in modes A to D");
    if (c.sdcQam != 4 && c.sdcQam != 16) BadConfig("SDC constellation must be 4 or 16");
    if (c.sampleRate != 48000 && c.sampleRate != 192000) BadConfig("sampleRate must be 48000 or 192000");
    // Modes A and B take all six occupancies, C and D only 3 and 5. The default of 3 passes in all
    // four.
    bool ok = c.occupancy >= 0 && c.occupancy <= 5 && (c.mode <= 1 || c.occupancy == 3 || c.occupancy == 5);
    if (!ok) BadConfig("spectrum occupancy " + std::to_string(c.occupancy) + " not defined for this mode");
  }
  // The default goes in before the services are counted, so it passes through the same checks as
  // given ones, and BuildFacBits never divides by a service count of zero.
  if (c.services.empty()) {
    ServiceConfig s;
    s.label = "TEST";
    c.services.push_back(s);
  }
  if (c.services.size() > 4) BadConfig("at most 4 services");
  int audio = 0, data = 0;
  for (const auto& s : c.services) {
    (s.isData ? data : audio)++;
    if (s.serviceId > 0xFFFFFF) BadConfig("service id has 24 bits");
    if (s.label.size() > 64) BadConfig("label longer than 64 bytes");
    if (s.streamId < 0 || s.streamId > 3) BadConfig("stream id must be 0..3");
    const auto components = DataComponents(s);
    // Comparing each component with the earlier ones covers every pair once. Two components may
    // share a stream only if both use packet mode and their packet ids differ. Audio services are
    // checked too, as they can carry moreData.
    for (std::size_t i = 0; i < components.size(); ++i) {
      const auto& d = components[i];
      if (d.streamId < 0 || d.streamId > 3) BadConfig("stream id must be 0..3");
      if (d.data.packetId < 0 || d.data.packetId > 3) BadConfig("packet id must be 0..3");
      // The receiver tells a service's components apart by stream and packet id.
      for (std::size_t k = 0; k < i; ++k)
        if (components[k].streamId == d.streamId &&
            (!d.data.packetMode || !components[k].data.packetMode || components[k].data.packetId == d.data.packetId))
          BadConfig("two data components of one service need different streams or packet ids");
    }
  }
  if (ServicesCode(audio, data) < 0) BadConfig("this mix of audio and data services has no FAC code");
  if (c.streams.empty()) c.streams.push_back(StreamConfig{});
  if (c.streams.size() > 4) BadConfig("at most 4 streams");
  if (c.afsIndex < 0 || c.afsIndex > 15) BadConfig("afsIndex must be 0..15");
  if (c.reconfigurationIndex < 0 || c.reconfigurationIndex > 7) BadConfig("reconfigurationIndex must be 0..7");
  // Written as a negated comparison so that NaN is rejected as well.
  if (!(c.outputRms > 0.0)) BadConfig("outputRms must be > 0");
  return c;
}

// The channel parameters take 20 bits and each service block 44. Modes A to D give 20 + 44 + 8 =
// 72 bits, mode E 20 + 88 + 8 = 116. Changing the width or order of a field shifts everything
// behind it.
Bits BuildFacBits(const TxConfig& c, int frameIndex, int firstService) {
  const bool e = c.mode == 4;
  Bits b;
  Put(b, 0, 1);  // base/enhancement: base layer
  // The toggle flag tells the frames of a mode E superframe apart; modes A to D send 0.
  int identity, toggle = e ? (frameIndex & 1) : 0;
  // Mode E frames 0 to 3 get identity 0, 1, 1, 2 and toggle 0, 1, 0, 1, so the two middle frames
  // differ only in the toggle.
  if (e)
    identity = frameIndex == 0 ? 0 : (frameIndex == 3 ? 2 : 1);
  else
    identity = frameIndex;  // 0 first, 1 intermediate, 2 last frame of the superframe
  Put(b, static_cast<unsigned>(identity), 2);
  Put(b, e ? 1 : 0, 1);  // robustness-mode flag
  Put(b, static_cast<unsigned>(c.occupancy), 3);
  Put(b, c.shortInterleaving ? 1 : 0, 1);
  // Code 0 is the larger constellation of the mode (16-QAM in mode E, 64-QAM otherwise) and 3 the
  // smaller. Normalised admits just two values per mode, so the else branch is unambiguous.
  int msc = e ? (c.mscQam == 16 ? 0 : 3) : (c.mscQam == 64 ? 0 : 3);
  Put(b, static_cast<unsigned>(msc), 2);
  // The meaning of this bit depends on the mode: code rate in mode E, constellation in the others.
  Put(b, e ? (c.sdcQuarterRate ? 1 : 0) : (c.sdcQam == 4 ? 1 : 0), 1);
  int audio = 0, data = 0;
  for (const auto& s : c.services) (s.isData ? data : audio)++;
  Put(b, static_cast<unsigned>(ServicesCode(audio, data)), 4);
  Put(b, static_cast<unsigned>(c.reconfigurationIndex), 3);
  Put(b, static_cast<unsigned>(toggle), 1);
  Put(b, 0, 1);  // rfu
  const int blocks = e ? 2 : 1;
  const int n = static_cast<int>(c.services.size());
  for (int k = 0; k < blocks; ++k) {
    // The index wraps: with three services and firstService 2, mode E sends services 2 and 0; with
    // one service it sends that service twice. The short id is the position in c.services, the
    // same number AllEntities gives the SDC entities, which ties both descriptions together.
    int shortId = (firstService + k) % n;
    const auto& s = c.services[shortId];
    Put(b, s.serviceId, 24);
    Put(b, static_cast<unsigned>(shortId), 2);
    Put(b, s.audioCa ? 1 : 0, 1);
    Put(b, static_cast<unsigned>(s.language & 15), 4);
    Put(b, s.isData ? 1 : 0, 1);
    Put(b, static_cast<unsigned>(s.serviceDescriptor & 31), 5);
    Put(b, s.dataCa ? 1 : 0, 1);
    Put(b, 0, 6);  // rfa
  }
  drm::rx::Crc crc(drm::rx::CrcKind::Crc8);
  for (auto bit : b) crc.pushBit(bit != 0);
  // Mode E: the CRC runs over the 108 data bits completed to whole bytes with four 0 bits.
  if (e) crc.pushBits(0, 4);
  // The four completing bits go into the CRC only, never into b, so the block stays at 116 bits.
  Put(b, crc.value(), 8);
  return b;
}

Bits EntityBits(int type, bool version, std::span<const std::uint8_t> body) {
  // The size test comes first because the subtraction is unsigned and would wrap for a body under
  // 4 bits. The length field counts bytes after the first 4 body bits: label "TEST" has 4 + 32
  // bits, so L is 4. Header and body together always fill whole bytes, here 48 bits.
  if (body.size() < 4 || (body.size() - 4) % 8 != 0 || (body.size() - 4) / 8 > 127)
    throw std::invalid_argument("EntityBits: body must be 4 + 8 L bits with L <= 127");
  Bits b;
  Put(b, (body.size() - 4) / 8, 7);
  Put(b, version ? 1 : 0, 1);
  Put(b, static_cast<unsigned>(type & 15), 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bits MultiplexEntity(const TxConfig& c) {
  Bits body;
  Put(body, static_cast<unsigned>(c.protectionA), 2);
  Put(body, static_cast<unsigned>(c.protectionB), 2);
  for (const auto& s : c.streams) {
    Put(body, static_cast<unsigned>(s.partABytes), 12);
    // Needs a real byte count. The -1 for "fill the rest" survives Normalised and would go out
    // here as 4095, so it must be resolved before this call.
    Put(body, static_cast<unsigned>(s.partBBytes), 12);
  }
  return EntityBits(0, false, body);
}

Bits LabelEntity(int shortId, const std::string& label) {
  Bits body;
  Put(body, static_cast<unsigned>(shortId), 2);
  Put(body, 0, 2);
  for (unsigned char ch : label) Put(body, ch, 8);
  return EntityBits(1, false, body);
}

Bits ApplicationEntity(int shortId, int streamId, const DataParams& d) {
  Bits body;
  Put(body, static_cast<unsigned>(shortId), 2);
  Put(body, static_cast<unsigned>(streamId), 2);
  Put(body, d.packetMode ? 1 : 0, 1);
  // Both branches end on 4 + 8 L bits, as EntityBits demands: packet mode reaches 20 bits, stream
  // mode 12. The 16 bits for domain 1 and the whole bytes of appData keep that true.
  if (d.packetMode) {
    Put(body, d.dataUnits ? 1 : 0, 1);
    Put(body, static_cast<unsigned>(d.packetId), 2);
    Put(body, 0, 1);  // enhancement flag
    Put(body, static_cast<unsigned>(d.appDomain), 3);
    Put(body, static_cast<unsigned>(d.packetLength), 8);
  } else {
    Put(body, 0, 3);  // rfa
    Put(body, 0, 1);  // enhancement flag
    Put(body, static_cast<unsigned>(d.appDomain), 3);
  }
  if (d.appDomain == 1) {
    Put(body, 0, 5);  // rfa
    Put(body, static_cast<unsigned>(d.userAppType), 11);
  }
  for (auto byte : d.appData) Put(body, byte, 8);
  return EntityBits(5, false, body);
}

Bits TimeDateEntity(const TimeDate& t) {
  Bits body;
  Put(body, static_cast<unsigned>(t.mjd), 17);
  Put(body, static_cast<unsigned>(t.hours), 5);
  Put(body, static_cast<unsigned>(t.minutes), 6);
  if (t.withOffset) {
    Put(body, 0, 2);
    // The offset goes out as sign and magnitude, not two's complement: -3 half hours gives sign 1
    // and value 3. The extra 8 bits raise L from 3 to 4.
    Put(body, t.offsetHalfHours < 0 ? 1 : 0, 1);
    Put(body, static_cast<unsigned>(t.offsetHalfHours < 0 ? -t.offsetHalfHours : t.offsetHalfHours), 5);
  }
  return EntityBits(8, false, body);
}

Bits AudioEntity(int shortId, int streamId, const AudioParams& a) {
  Bits body;
  Put(body, static_cast<unsigned>(shortId), 2);
  Put(body, static_cast<unsigned>(streamId), 2);
  Put(body, static_cast<unsigned>(a.coding), 2);
  Put(body, a.sbr ? 1 : 0, 1);
  Put(body, static_cast<unsigned>(a.audioMode), 2);
  Put(body, static_cast<unsigned>(a.sampleRateCode), 3);
  Put(body, a.textFlag ? 1 : 0, 1);
  Put(body, a.enhancement ? 1 : 0, 1);
  Put(body, static_cast<unsigned>(a.mpegSurround), 3);
  Put(body, 0, 2);  // rfa
  Put(body, 0, 1);  // rfa
  if (a.coding == 3)
    for (auto byte : a.config) Put(body, byte, 8);
  return EntityBits(9, false, body);
}

Bits LanguageCountryEntity(int shortId, const std::string& language, const std::string& country) {
  Bits body;
  Put(body, static_cast<unsigned>(shortId), 2);
  Put(body, 0, 2);
  // Short codes are padded with spaces and long ones cut, so the body is always 44 bits. If only
  // one of the two codes is set, the other goes out as spaces.
  for (int i = 0; i < 3; ++i)
    Put(body, i < static_cast<int>(language.size()) ? static_cast<unsigned char>(language[i]) : ' ', 8);
  for (int i = 0; i < 2; ++i)
    Put(body, i < static_cast<int>(country.size()) ? static_cast<unsigned char>(country[i]) : ' ', 8);
  return EntityBits(12, false, body);
}

std::vector<Bits> AllEntities(const TxConfig& c) {
  std::vector<Bits> out;
  // Order matters because BuildSdcBits gives room to earlier entities first. The extra entities
  // come last and get what space is left.
  out.push_back(MultiplexEntity(c));
  for (int i = 0; i < static_cast<int>(c.services.size()); ++i) {
    const auto& s = c.services[i];
    if (!s.isData) out.push_back(AudioEntity(i, s.streamId, s.audio));
    for (const auto& d : DataComponents(s)) out.push_back(ApplicationEntity(i, d.streamId, d.data));
    if (!s.label.empty()) out.push_back(LabelEntity(i, s.label));
    if (!s.languageCode.empty() || !s.countryCode.empty())
      out.push_back(LanguageCountryEntity(i, s.languageCode, s.countryCode));
  }
  if (c.timeDate) out.push_back(TimeDateEntity(c.time));
  for (const auto& r : c.extraEntities) out.push_back(EntityBits(r.type, r.version, r.body));
  return out;
}

Bits BuildSdcBits(int afsIndex, std::span<const Bits> entities, int totalBits, std::vector<int>* sent) {
  const int dataBytes = SdcDataBytes(totalBits);
  if (totalBits < 20) throw std::invalid_argument("BuildSdcBits: block shorter than 20 bits");
  Bits field;
  if (sent) sent->clear();
  for (int i = 0; i < static_cast<int>(entities.size()); ++i) {
    // Skips instead of stopping, so a smaller entity further on can still use the space. A caller
    // can find the ones left out through `sent`.
    if (field.size() + entities[i].size() > static_cast<std::size_t>(8 * dataBytes)) continue;
    field.insert(field.end(), entities[i].begin(), entities[i].end());
    if (sent) sent->push_back(i);
  }
  field.resize(static_cast<std::size_t>(8 * dataBytes), 0);  // an all-zero header ends the entities
  // AFS index and data field written into a block sized for both: appending the field to the
  // 4-bit head instead sends GCC 12 at -O3 down a reallocation path it misreads as an overread.
  Bits b(4 + field.size());
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((afsIndex >> (3 - i)) & 1);
  std::copy(field.begin(), field.end(), b.begin() + 4);
  drm::rx::Crc crc(drm::rx::CrcKind::Crc16);
  crc.pushBits(0, 4);  // the CRC covers the AFS index as the low half of a byte
  for (auto bit : b) crc.pushBit(bit != 0);
  Put(b, crc.value(), 16);
  // The CRC follows the data field directly, and leftover bits come after it, outside its cover.
  // With 105 bits the field has 10 bytes, so 4 + 80 + 16 = 100 bits are used and 5 zeros follow.
  b.resize(static_cast<std::size_t>(totalBits), 0);
  return b;
}

Bits BuildMscBits(std::span<const std::vector<std::uint8_t>> partA, std::span<const std::vector<std::uint8_t>> partB,
                  int totalBits) {
  Bits b;
  // EncodeChannel splits the frame by position, taking its first totalBitsA() bits as part A. The
  // part A bytes must add up to exactly that, since padding is added only at the very end.
  for (const auto& s : partA)
    for (auto byte : s) Put(b, byte, 8);
  for (const auto& s : partB)
    for (auto byte : s) Put(b, byte, 8);
  if (static_cast<int>(b.size()) > totalBits)
    throw std::invalid_argument("BuildMscBits: streams exceed the multiplex frame");
  b.resize(static_cast<std::size_t>(totalBits), 0);
  return b;
}

std::vector<std::uint8_t> PackBits(std::span<const std::uint8_t> bits) {
  // Rounds up to whole bytes and leaves unused low bits zero: 1, 0, 1 packs to 0xA0. UnpackBytes
  // then returns eight bits, not three.
  std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i] & 1) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  return out;
}

Bits UnpackBytes(std::span<const std::uint8_t> bytes) {
  Bits b;
  b.reserve(bytes.size() * 8);
  for (auto byte : bytes) Put(b, byte, 8);
  return b;
}

}  // namespace drm::testtx
