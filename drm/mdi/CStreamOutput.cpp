/*
 * Turns each transmission frame into one MDI AF packet and hands it to a stream or a file.
 * AttachStream or OpenFile must succeed first; WriteMdiFrame then fills the kept frame_, lets the
 * shared writer_ build the packet in packet_, and sends it. An attached stream takes the packet
 * ahead of an open file. For DCP files the packet is wrapped in tag_ with a time stamp derived
 * from start_time_ and frame_count_.
 */
#include "drm/mdi/CStreamOutput.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "common/Log.h"
#include "drm/mdi/MdiControl.h"
#include "drm/rx/RobustnessMode.h"

namespace drm {

namespace {

// Shared by all outputs in the process, so the limit on warnings is global, not per object.
std::atomic<int> g_damaged_stream_reports{0};

// The array reference admits only four-character tags at compile time; the terminating zero is not
// copied.
void PutTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

void AppendDcpFileRecord(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> afPacket,
                         rx::RobustnessMode robm, std::uint32_t startTime, std::uint32_t n) {
  const auto periodMs = static_cast<std::uint64_t>(rx::TransmissionFrameMs(robm));
  // The product is formed in 64 bits. Frame 7 at 400 ms gives 2800 ms, stamped as 2 s and
  // 800000000 ns.
  const std::uint64_t ms = static_cast<std::uint64_t>(n) * periodMs;
  const std::uint32_t bits = static_cast<std::uint32_t>(8 * afPacket.size());
  PutTag(out, "fio_");
  // The 192 bits are the 24 bytes besides the packet: 16 for the whole "time" item and 8 for the
  // "afpf" name and length.
  AppendBigEndianU32(out, bits + 192);
  PutTag(out, "time");
  AppendBigEndianU32(out, 64);
  AppendBigEndianU32(out, static_cast<std::uint32_t>(startTime + ms / 1000));
  AppendBigEndianU32(out, static_cast<std::uint32_t>((ms % 1000) * 1000000));
  PutTag(out, "afpf");
  AppendBigEndianU32(out, bits);
  out.insert(out.end(), afPacket.begin(), afPacket.end());
}

CStreamOutput::CStreamOutput() = default;

bool CStreamOutput::WriteMdiFrame(DRMParameters& params, std::uint32_t dlfc,
                                  std::span<const std::uint8_t> facBits,
                                  std::span<const std::uint8_t> sdcBits,
                                  std::span<const std::vector<std::uint8_t>> streamBits,
                                  const MultiplexLengths* mux) {
  if (!active_) return false;
  const MultiplexLengths m = mux != nullptr ? *mux : params.Multiplex();
  return WriteMdiFrame(params.GetRobustnessMode(), dlfc, facBits, sdcBits, streamBits, m);
}

CStreamOutput::~CStreamOutput() {
  if (file_.is_open()) file_.close();
}

bool CStreamOutput::AttachStream(ThreadSafeStream* stream) {
  stream_ = stream;
  active_ = true;
  frame_count_ = 0;
  return true;
}

bool CStreamOutput::OpenFile(const std::string& name) {
  file_name_ = name;
  std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : std::string();
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII names.
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  dcp_ = tail == ".dcp";
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.open(name, std::ios::binary | std::ios::trunc);
  if (!file_.is_open()) return false;
  active_ = true;
  frame_count_ = 0;
  if (dcp_) {
    start_time_ = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  }
  return true;
}

void CStreamOutput::Close() {
  if (file_.is_open()) file_.close();
  stream_ = nullptr;
  active_ = false;
}

bool CStreamOutput::WriteMdiFrame(rx::RobustnessMode robustnessMode, std::uint32_t dlfc,
                                  std::span<const std::uint8_t> facBits,
                                  std::span<const std::uint8_t> sdcBits,
                                  std::span<const std::vector<std::uint8_t>> streamBits,
                                  const MultiplexLengths& mux) {
  // The target is checked as well as the flag, because an OpenFile that fails leaves active_ as it
  // was.
  if (!active_ || (!file_.is_open() && stream_ == nullptr)) return false;
  MdiFrameInput& frame = frame_;  // kept, with its "sdci" list's capacity, from frame to frame
  frame.robustnessMode = robustnessMode;
  frame.dlfc = dlfc;
  frame.protectionA = mux.protectionA;
  frame.protectionB = mux.protectionB;
  SdciPairs(mux, frame.sdci);
  frame.facBits = facBits;
  frame.sdcBits = sdcBits;
  // Emptied first because frame_ outlives the call: a frame with two streams must not repeat the
  // third stream of the frame before.
  frame.streamBits = {};
  for (std::size_t i = 0; i < std::min<std::size_t>(streamBits.size(), 4); ++i) frame.streamBits[i] = streamBits[i];

  if (stream_ != nullptr) {
    if (!stream_->GuardsIntact()) {
      const int n = g_damaged_stream_reports.fetch_add(1, std::memory_order_relaxed) + 1;
      if (n <= 3) {
        mivo::Warnf("CStreamOutput", "WARNING: output_stream_ heap corruption detected, skipping MDI "
                     "frame write #%d",
                     n);
      }
      return false;
    }
    // The packet's sequence number is used up even when the stream refuses the packet.
    return BuildMdiPacketStream(writer_, frame, *stream_, packet_);
  }

  BuildMdiPacketDcp(writer_, frame, packet_);
  if (dcp_) {
    tag_.clear();
    AppendDcpFileRecord(tag_, packet_, frame.robustnessMode, start_time_, frame_count_);
    // Counted before the write, so the time stamps keep advancing by whole frames even if one
    // write fails.
    ++frame_count_;
    file_.write(reinterpret_cast<const char*>(tag_.data()), static_cast<std::streamsize>(tag_.size()));
  } else {
    file_.write(reinterpret_cast<const char*>(packet_.data()), static_cast<std::streamsize>(packet_.size()));
  }
  // Flushing per frame lets good() report a failure of this frame's write instead of leaving it in
  // the buffer for a later one.
  file_.flush();
  return file_.good();
}

}  // namespace drm
