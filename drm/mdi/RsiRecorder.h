#pragma once
// RSCI recorder: one AF packet per transmission frame, whose TAG packet (protocol "RSCI" 3.0)
// carries the receiver's status and measurements besides the FAC, SDC and stream bits, appended
// to a file. The profile letter picks the tag set: "A".."D" and "Q" the full one, "A" and "D"
// also the spectrum, impulse response and pilot items; other letters a reduced set.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "drm/mdi/MdiFrame.h"
#include "drm/service/MultiplexLengths.h"
#include "drm/service/ServiceChoice.h"
#include "common/TunerGpsSource.h"

namespace drm {

// The GPS block belongs to the front ends (common/, below both the drivers and this layer).
using mivo::TunerGpsFix;
using mivo::TunerGpsSource;

class DRMParameters;

class RsiRecorder {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  RsiRecorder();

  // Opens (truncating) the output file and enables the recorder; false when it does not open.
  bool Open(const std::string& path, char profile);
  // Optional position source (not owned); `use` also writes "rgps" in reduced profiles.
  void SetGpsSource(TunerGpsSource* source, bool use);
  // Time source of "fmjd"; the system clock by default.
  void SetWallClock(WallClock clock) { clock_ = std::move(clock); }
  // Where the listener's service ("rser") is read (not owned; null: the first service).
  void SetServiceChoice(const ServiceChoice* choice) { serviceChoice_ = choice; }
  // Where the receiver is tuned ("rfre"; 0: not said).
  void SetTunedFrequency(std::int32_t khz) { tunedFrequencyKhz_ = khz; }

  // Appends one frame. False with LastError() when disabled or on a write failure.
  bool WriteFrame(DRMParameters& params, std::uint32_t dlfc, std::span<const std::uint8_t> facBits,
                  std::span<const std::uint8_t> sdcBits,
                  std::span<const std::vector<std::uint8_t>> streamBits, const MultiplexLengths* mux);
  // Closes the file, disables, and clears the GPS source's updated flag.
  void Stop();

  char Profile() const { return profile_; }
  bool Enabled() const { return enabled_; }
  const std::string& LastError() const { return last_error_; }

  // The RSCI TAG packet of one frame (exposed for tests and tools).
  void BuildTagPacket(DRMParameters& params, std::uint32_t dlfc, std::span<const std::uint8_t> facBits,
                      std::span<const std::uint8_t> sdcBits,
                      std::span<const std::vector<std::uint8_t>> streamBits, const MultiplexLengths* mux,
                      std::vector<std::uint8_t>& out);

 private:
  AfPacketWriter writer_{true};
  const ServiceChoice* serviceChoice_ = nullptr;
  std::int32_t tunedFrequencyKhz_ = 0;
  std::ofstream file_;
  bool enabled_ = false;
  char profile_ = 'A';
  std::string last_error_;
  TunerGpsSource* gps_ = nullptr;
  bool use_gps_ = false;
  WallClock clock_;
};

// The 26-byte "rgps" record of a fix; empty when the position flag is clear.
std::vector<std::uint8_t> BuildGpsRecord(const TunerGpsFix& fix);

}  // namespace drm
