#pragma once
// A 36-byte NOTIFY payload as the HXR410 firmware sends it: level 30.0 dBuV, the GPS flag, fix
// quality 2, 7 satellites, 10:34:56 on 14.12.2026, the given position and speed, altitude 40,
// course 90; written field by field from the frame layout, independently of the decoder.
#include <cstdint>
#include <cstring>
#include <vector>

namespace mivo::test {

inline std::vector<std::uint8_t> GpsNotifyPayload(std::uint8_t valid, float lat, float lon, float kmh) {
  std::vector<std::uint8_t> p(36, 0);
  p[0] = 0x2C;
  p[1] = 0x01;
  p[2] = valid;
  p[3] = 2;
  p[4] = 7;
  p[5] = 10;
  p[6] = 34;
  p[7] = 56;
  p[8] = 14;
  p[9] = 12;
  p[10] = 0xEA;  // 2026
  p[11] = 0x07;
  const float alt = 40.0f, course = 90.0f;
  std::memcpy(&p[12], &lat, 4);
  std::memcpy(&p[16], &lon, 4);
  std::memcpy(&p[20], &alt, 4);
  std::memcpy(&p[24], &kmh, 4);
  std::memcpy(&p[28], &course, 4);
  return p;
}

}  // namespace mivo::test
