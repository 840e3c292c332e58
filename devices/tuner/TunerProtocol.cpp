/*
 * Builds and parses the tuner's serial frames and decodes the notify payload. BuildFrame and
 * FrameParser share one CRC step, so both ends compute the checksum alike. A receiver feeds bytes
 * until Feed returns true, checks the CRC flag, and may then give a notify frame's payload to
 * DecodeNotify, which does not look at type or checksum.
 */
#include "devices/tuner/TunerProtocol.h"

#include <cmath>
#include <cstring>

namespace mivo::tuner {

namespace {

// Shifts out one bit at a time, applying the polynomial when a 1 leaves the top. From crc 0, byte
// 0x01 shifts up to 0x80 in seven rounds and the eighth yields 0x07.
std::uint8_t Crc8Step(std::uint8_t crc, std::uint8_t byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : static_cast<std::uint8_t>(crc << 1);
  }
  return crc;
}

}  // namespace

std::uint8_t Crc8(const std::uint8_t* data, std::size_t length) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) crc = Crc8Step(crc, data[i]);
  return crc;
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size() > 255 ? 255 : payload.size();
  std::vector<std::uint8_t> frame;
  frame.reserve(n + 5);
  frame.push_back(kSync0);
  frame.push_back(kSync1);
  frame.push_back(type);
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.insert(frame.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  // Starts at offset 2 to leave out the sync bytes; n + 2 covers type, length and payload.
  frame.push_back(Crc8(frame.data() + 2, n + 2));
  return frame;
}

// States 0 and 1 hunt for sync, 2 takes the type, 3 the length, 4 the payload and 5 the checksum.
// The finished frame is overwritten from the next frame's type byte on, so use or copy it before
// feeding more.
bool FrameParser::Feed(std::uint8_t byte) {
  switch (state_) {
    case 0:
      if (byte == kSync0) state_ = 1;
      return false;
    case 1:
      state_ = byte == kSync1 ? 2 : 0;
      return false;
    case 2:
      frame_.type = byte;
      state_ = 3;
      return false;
    case 3:
      length_ = byte;
      frame_.payload.clear();
      // Without the jump to 5, an empty frame's checksum would be taken as payload.
      state_ = length_ == 0 ? 5 : 4;
      return false;
    case 4:
      frame_.payload.push_back(byte);
      if (frame_.payload.size() >= length_) state_ = 5;
      return false;
    default: {
      std::uint8_t crc = Crc8Step(Crc8Step(0, frame_.type), length_);
      for (std::uint8_t b : frame_.payload) crc = Crc8Step(crc, b);
      frame_.crcOk = crc == byte;
      // The hunt restarts whether or not the CRC matched; bytes of a bad frame are not searched
      // again for a sync.
      state_ = 0;
      return true;
    }
  }
}

namespace {

std::int16_t I16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
double F32(const std::uint8_t* p) {
  std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                       (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  float f;
  // Copying the bits avoids an aliasing or misaligned read; the shifts above make the result
  // independent of host byte order.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

NotifyData DecodeNotify(std::span<const std::uint8_t> payload) {
  NotifyData d;
  if (payload.size() < 2) return d;
  d.ignored = false;
  const std::uint8_t* p = payload.data();
  const std::uint8_t* level = payload.size() == 10 ? p + 2 : p;
  d.rawLevel = U16(level);
  d.levelValid = d.rawLevel != 0 && d.rawLevel != 0x7FFF;
  // Filled even when levelValid is false, so test the flag first. Bytes 2C 01 are 300, or 30.0
  // dBuV.
  d.levelDbuv = I16(level) / 10.0;
  if (payload.size() < 36) return d;
  d.hasGps = true;
  mivo::TunerGpsFix& g = d.gps;
  // hasGps stays true here with an empty record, which tells "no fix" from "no GPS data in the
  // payload".
  if (p[2] == 0) return d;
  g.fixType = p[3];
  g.satellites = p[4];
  g.hour = p[5];
  g.minute = p[6];
  g.second = p[7];
  g.day = p[8];
  g.month = p[9];
  g.year = U16(p + 10);
  g.latitude = F32(p + 12);
  g.longitude = F32(p + 16);
  g.altitude = F32(p + 20);
  g.speed = F32(p + 24) / 3.6;
  g.heading = F32(p + 28);
  // A fix whose numbers are not numbers or lie off the globe is outside input gone wrong: it
  // is treated as no fix rather than handed on as a position.
  const bool finite = std::isfinite(g.latitude) && std::isfinite(g.longitude) && std::isfinite(g.altitude) &&
                      std::isfinite(g.speed) && std::isfinite(g.heading);
  if (finite && std::fabs(g.latitude) <= 90.0 && std::fabs(g.longitude) <= 180.0)
    g.mask = mivo::TunerGpsFix::kTunerFix;
  else
    g = mivo::TunerGpsFix{};
  return d;
}

}  // namespace mivo::tuner
