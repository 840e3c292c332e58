#pragma once
// The position block a front end with a GPS receiver keeps (the maker's tuner driver reports
// one). The RSCI recorder reads it through this interface; the driver implements it over its
// own mutex-guarded block. It lives here, below both, so a driver never depends on the DRM chain.
#include <cstdint>

namespace mivo {

struct TunerGpsFix {
  // Presence mask of the fields below.
  static constexpr std::uint32_t kTime = 0x2;
  static constexpr std::uint32_t kPosition = 0x8;
  static constexpr std::uint32_t kAltitude = 0x10;
  static constexpr std::uint32_t kSpeed = 0x20;
  static constexpr std::uint32_t kHeading = 0x40;
  static constexpr std::uint32_t kFixType = 0x100;
  static constexpr std::uint32_t kSatellites = 0x10000;
  // What the tuner's NOTIFY carries when it has a fix: every field but the presence bit 0x1.
  static constexpr std::uint32_t kTunerFix = 0x1017A;

  std::uint32_t mask = 0;
  double latitude = 0.0, longitude = 0.0;  // degrees
  double altitude = 0.0;                   // metres
  double speed = 0.0;                      // m/s
  double heading = 0.0;                    // degrees
  std::int32_t fixType = 0;
  std::int32_t hour = 0, minute = 0, second = 0, year = 0, month = 0, day = 0;
  std::int32_t satellites = 0;

  bool Has(std::uint32_t field) const { return (mask & field) != 0; }
};

class TunerGpsSource {
 public:
  virtual ~TunerGpsSource() = default;
  // Copies the block under its lock. No failure.
  virtual void Snapshot(TunerGpsFix& destination) = 0;
  // Atomically fetches and clears the block's updated flag.
  virtual bool TakeUpdatedFlag() = 0;
};

}  // namespace mivo
