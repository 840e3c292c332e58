#pragma once
// Layer 2 of the receive chain: reads MDI frames (AF packets) from the MDI stream on a thread
// of its own and hands the FAC block, the SDC block and the frames of MSC streams 0..3 on to
// their ThreadSafeStreams in the bit-count framing (drm/BitFrame.h).
//
// Damage never stops it: bytes before an "AF" are skipped; a length field of 0 or above
// kMaxPayloadBytes, or a packet that fails to parse (CRC, type), is counted, and the search for
// the next "AF" starts one byte after the bad sync, so a false "AF" in garbage cannot swallow
// the packets that follow. It ends only at the end of the MDI stream or on a stop request.
// Every block goes out with one all-or-nothing write: a full downstream stream loses whole
// blocks, never parts of them.
//
// Frames the receiver lost show as a jump of the logical frame count ("dlfc") between two
// packets. For each lost frame, every MSC stream the previous packet carried gets an empty frame
// (a bit count of 0), so the audio decoders can fill the lost time; a jump of more than
// kMaxLostFrames, or backwards, is a restart of the count and fills nothing. Empty stream items
// are not passed on, so an empty frame always means a lost one.
//
// Owner protocol: construct with the streams (not owned), optionally SetApplyControl(true)
// with a control sink, run Run() on a thread; to stop: RequestStop(), Abort() the MDI stream,
// join. When Run() returns, the FAC, SDC and MSC streams are finished.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drm/mdi/MdiFrame.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

class MdiProcessor {
 public:
  static constexpr std::uint32_t kMaxPayloadBytes = 100000;
  // Longest run of lost frames filled (a minute of modes A to D).
  static constexpr std::uint32_t kMaxLostFrames = 150;

  // Receives the "robm" and "sdci" records of each good packet while control is applied
  // (MDI-input chains only; see ApplyMdiControl in drm/MdiControl.h).
  using ControlSink = std::function<void(const std::vector<MdiControlRecord>&)>;

  struct Counters {
    std::uint64_t frames = 0;           // packets parsed and distributed
    std::uint64_t parseErrors = 0;      // CRC, type or length mismatch
    std::uint64_t badLengths = 0;       // LEN of 0 or above kMaxPayloadBytes
    std::uint64_t skippedBytes = 0;     // bytes discarded while searching for "AF"
    std::uint64_t droppedBlocks = 0;    // blocks that did not fit their stream
    std::uint64_t lostFrames = 0;       // frames missing from the frame count, filled
  };

  // Any output may be null. None of the streams is owned.
  MdiProcessor(ThreadSafeStream* mdi, ThreadSafeStream* fac, ThreadSafeStream* sdc,
               std::array<ThreadSafeStream*, 4> msc, ControlSink control = {});

  MdiProcessor(const MdiProcessor&) = delete;
  MdiProcessor& operator=(const MdiProcessor&) = delete;

  // Set before Run() starts.
  void SetApplyControl(bool apply) { apply_control_ = apply; }

  // Thread body.
  void Run();
  // From any thread; looked at between packets. Abort the MDI stream to end a blocked read.
  void RequestStop() { stop_.exchange(true); }

  // Reads and distributes one packet (or skips a damaged one). False at the end of the stream.
  bool ProcessPacket();
  // Reads the next plausible AF packet into `packet`; false at the end of the stream.
  bool ReadPacketFromStream(std::vector<std::uint8_t>& packet);

  // Read after Run() has returned, or from the running thread.
  const Counters& GetCounters() const { return counters_; }
  std::uint32_t FrameCount() const { return frame_count_; }
  const std::string& LastError() const { return last_error_; }

 private:
  bool Fill(std::size_t need);
  void Consume(std::size_t n);
  void WriteBlock(ThreadSafeStream* stream, const MdiItem& item);
  // Empty frames for the frames the count skipped before this packet.
  void FillLostFrames();

  ThreadSafeStream* mdi_;
  MdiPacketContents contents_;
  ThreadSafeStream* fac_;
  ThreadSafeStream* sdc_;
  std::array<ThreadSafeStream*, 4> msc_;
  ControlSink control_;
  std::atomic<bool> stop_{false};
  bool apply_control_ = false;
  std::uint32_t frame_count_ = 0;
  bool have_dlfc_ = false;
  std::uint32_t last_dlfc_ = 0;
  std::array<bool, 4> carried_{};  // the previous packet had bits for the stream
  std::string last_error_;
  Counters counters_;
  // Bytes taken from the MDI stream and not consumed yet: unread bytes are in_[in_pos_, end).
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::vector<std::uint8_t> packet_;
};

}  // namespace drm
