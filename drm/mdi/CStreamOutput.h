#pragma once
// MDI frame output of the Layer-1 front layer: once per transmission frame it builds the MDI
// AF packet and writes it into the MDI stream (one all-or-nothing write), or into a file: raw
// AF packets, or, for a name ending in ".dcp" (any case), the DCP file framing
//   "fio_" | 8*B+192 | "time" | 64 | seconds | nanoseconds | "afpf" | 8*B | AF packet (B bytes)
// with the time stamp advancing 400 ms per frame (100 ms in mode E) from the opening time.
//
// Used by the one thread that steps the front layer.
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drm/mdi/MdiFrame.h"
#include "drm/service/MultiplexLengths.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

class DRMParameters;

class CStreamOutput {
 public:
  CStreamOutput();
  virtual ~CStreamOutput();

  CStreamOutput(const CStreamOutput&) = delete;
  CStreamOutput& operator=(const CStreamOutput&) = delete;

  // Target = the stream (not owned); active; frame counter 0. Returns true.
  bool AttachStream(ThreadSafeStream* stream);
  // Opens (truncating) a file target; false when it does not open.
  bool OpenFile(const std::string& name);
  // Closes the file, forgets the stream; inactive.
  void Close();

  // Writes one frame. robustnessMode: None when not known (written as 0). The "sdci"
  // item lists the streams of `mux` with a positive length. False when inactive, when the
  // stream is damaged, finished or too full for the whole packet (nothing written), or on a
  // file write failure.
  bool WriteMdiFrame(rx::RobustnessMode robustnessMode, std::uint32_t dlfc,
                     std::span<const std::uint8_t> facBits, std::span<const std::uint8_t> sdcBits,
                     std::span<const std::vector<std::uint8_t>> streamBits,
                     const MultiplexLengths& mux);
  // The same with the mode from `params` and the multiplex from `mux` when given, else from
  // `params` (the front layer passes the description it used to split the frame).
  bool WriteMdiFrame(DRMParameters& params, std::uint32_t dlfc,
                     std::span<const std::uint8_t> facBits, std::span<const std::uint8_t> sdcBits,
                     std::span<const std::vector<std::uint8_t>> streamBits,
                     const MultiplexLengths* mux);

  bool IsActive() const { return active_; }
  bool DcpFraming() const { return dcp_; }
  std::uint32_t FrameCount() const { return frame_count_; }
  // Seconds since 1970 stamped on DCP frame 0; set by OpenFile, settable for replay and tests.
  void SetStartTime(std::uint32_t seconds) { start_time_ = seconds; }
  std::uint32_t StartTime() const { return start_time_; }
  const AfPacketWriter& Writer() const { return writer_; }

 private:
  bool active_ = false;
  bool dcp_ = false;
  std::uint32_t frame_count_ = 0;
  std::uint32_t start_time_ = 0;
  std::string file_name_;
  std::ofstream file_;
  ThreadSafeStream* stream_ = nullptr;
  AfPacketWriter writer_{true};
  MdiFrameInput frame_;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> tag_;
};

// DCP file record of one AF packet (the table above) for frame `n` of robustness mode `robm`.
void AppendDcpFileRecord(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> afPacket,
                         rx::RobustnessMode robm, std::uint32_t startTime, std::uint32_t n);

}  // namespace drm
