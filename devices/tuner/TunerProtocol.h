#pragma once
// The framed control protocol on the tuner's CDC serial port: AA 55, type, length N (0..255),
// N payload bytes (little-endian numbers), CRC-8 over type, length and payload. Pure functions
// and a byte-at-a-time parser, so the driver, the fake firmware and the fuzz target share them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/TunerGpsSource.h"

namespace mivo::tuner {

inline constexpr std::uint8_t kSync0 = 0xAA;
inline constexpr std::uint8_t kSync1 = 0x55;
// Frame types from the tuner; any other type is a negative reply.
inline constexpr std::uint8_t kReplyOk = 0xFE;
inline constexpr std::uint8_t kNotify = 0x50;  // 'P'
inline constexpr std::uint8_t kBulkInfo = 0x42;  // 'B', ignored by the host

// Command codes from the host.
inline constexpr std::uint8_t kCmdTune = 0x10;
inline constexpr std::uint8_t kCmdGetFwStats = 0x13;
inline constexpr std::uint8_t kCmdSetMode = 0x30;
inline constexpr std::uint8_t kCmdStreamStart = 0x31;
inline constexpr std::uint8_t kCmdStreamStop = 0x32;
inline constexpr std::uint8_t kCmdSetAgc = 0x35;
inline constexpr std::uint8_t kCmdGetAgc = 0x38;

// CRC-8 with polynomial 0x07, initial value 0, MSB first, no reflection, no final XOR (the
// SMBus CRC-8; check value 0xF4 over "123456789").
std::uint8_t Crc8(const std::uint8_t* data, std::size_t length);

// A whole frame; the payload must hold at most 255 bytes (longer ones are cut there).
std::vector<std::uint8_t> BuildFrame(std::uint8_t type, std::span<const std::uint8_t> payload);

struct Frame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
  bool crcOk = false;
};

// Sync hunt and frame assembly. 0xAA 0xAA 0x55 does not synchronise: the second 0xAA sends the
// parser back to the hunt. The payload buffer is reserved once, so feeding never allocates.
class FrameParser {
 public:
  FrameParser() { frame_.payload.reserve(255); }
  // True when `byte` completed a frame (check frame().crcOk before using it).
  bool Feed(std::uint8_t byte);
  const Frame& frame() const { return frame_; }
  void Reset() { state_ = 0; }

 private:
  int state_ = 0;
  std::uint8_t length_ = 0;
  Frame frame_;
};

// What one NOTIFY payload says. Level: int16 in tenths of a dBuV at bytes 2..3 of a 10-byte
// payload, else at bytes 0..1; raw 0 and 0x7FFF mean "no level". GPS: from 36 bytes on.
struct NotifyData {
  bool ignored = true;  // payload shorter than 2 bytes
  std::uint16_t rawLevel = 0;
  bool levelValid = false;
  double levelDbuv = 0.0;
  bool hasGps = false;  // payload of 36 bytes or more
  // The fix: mask TunerGpsFix::kTunerFix when byte 2 is non-zero and the numbers are finite and
  // in range, else an empty record (mask 0).
  mivo::TunerGpsFix gps;
};

NotifyData DecodeNotify(std::span<const std::uint8_t> payload);

}  // namespace mivo::tuner
