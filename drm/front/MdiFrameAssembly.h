#pragma once
// Turns what the Layer-1 engine delivered in one step into at most one MDI frame: the FAC block
// of the transmission frame, the SDC block of the superframe (once) and the MSC frame split into
// its four streams.
//
// The engine hands over FAC blocks and MSC frames at different moments, each labelled with a
// transmission-frame position. Every MSC frame is paired with the FAC block of its position
// (queued here); its bits are split with the stream lengths valid for that frame, also across
// a reconfiguration that the FAC announces (ETSI ES 201 980 clause 6.4.6: the reconfiguration
// index counts superframes down to the first one with the new multiplex). In modes A to D the
// nearest earlier block stands in for a frame without its own good one. In mode E a frame whose
// own block failed (or never came) is written only where the good blocks around it confirm its
// configuration (BridgeFac): the one before it and the one after it, at most kBridgeSpan frames
// apart, say the same channel parameters with no reconfiguration announced, and their frame
// indices follow the frames' positions. A received good block of the frame's own index with
// those parameters goes out with it. No frame waits for that: the long interleaving (six frames)
// gives out a multiplex frame after the FAC blocks of the five frames behind it came.
//
//   drm::MdiFrameAssembly mdi(params, writer);   // writer: the frame writer (tests capture)
//   if (mdi.EmitMdiFrame(engineOutput, tracking) != 0) log(mdi.LastError());
//
// Runs on the one thread that steps the front layer.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "drm/service/MultiplexLengths.h"
#include "drm/rx/Layer1Receiver.h"

namespace drm {

class DRMParameters;
class CStreamOutput;

// Writes one frame: parameters, sequence number, FAC, SDC, the four streams and the multiplex
// description used for the split (null: the current one of the parameters). True on success.
using MdiFrameWriter = std::function<bool(DRMParameters&, std::uint32_t, std::span<const std::uint8_t>,
                                          std::span<const std::uint8_t>,
                                          std::span<const std::vector<std::uint8_t>>, const MultiplexLengths*)>;

// The frame writer over CStreamOutput::WriteMdiFrame (not owned).
MdiFrameWriter StreamOutputWriter(CStreamOutput& output);

class MdiFrameAssembly {
 public:
  static constexpr std::size_t kFacQueueLimit = 256;
  // FAC blocks kept for the frames after one without a number: the long interleaving's depth.
  static constexpr std::size_t kUnnumberedFacKept = 5;

  MdiFrameAssembly(DRMParameters& params, MdiFrameWriter writer, mivo::Clock& clock = mivo::Clock::System());

  // One step's output: 0, or 2 when the writer failed (LastError "Failed to write MDI frame").
  int EmitMdiFrame(const rx::Layer1Output& step, bool tracking);
  // Back to the state of a new acquisition (queue, held SDC, reconfiguration); counters stay.
  void Reset();
  // Where the frame written next lies in the input (samples at `rate`): where the engine found the
  // last symbol of the newest frame it was taken with. The frames written are counted on this
  // time base: a frame written after a stretch of input in which frames were lost carries a
  // logical frame count that skips them, so the layers behind can fill the lost time. Without a
  // position every frame counts one.
  void SetInputPosition(std::int64_t sample, std::int32_t rate) {
    inputSample_ = sample;
    inputRate_ = rate;
  }
  // The logical frame count the last frame written carried.
  std::uint32_t LogicalFrameCount() const { return frameCount_; }

  // Reconfiguration helpers (public for the front layer's tests).
  void TrackReconfiguration(const rx::Layer1Output& step);
  const MultiplexLengths* StreamLengthsForFrame(std::int64_t f);
  void ClearReconfigurationSwitch();

  void SetDiagnostics(bool on) { diagnostics_ = on; }
  void SetWriter(MdiFrameWriter writer) { writer_ = std::move(writer); }
  const std::string& LastError() const { return lastError_; }

  // Inspection.
  std::size_t FacQueueSize() const { return facQueue_.size(); }
  std::vector<std::int64_t> FacQueuePositions() const;
  std::int64_t LastWrittenPosition() const { return lastWritten_; }
  bool SdcHeld() const { return sdcHeld_; }
  std::int64_t SwitchPosition() const { return switchPos_; }
  std::int32_t SkippedFrames() const { return skipped_; }
  std::int64_t Mismatches() const { return mismatches_; }
  std::int64_t MismatchLines() const { return mismatchLogs_; }
  std::int32_t WrittenFrames() const { return written_; }
  // Frames written without a good FAC block of their own (failed or never received): in mode E
  // those the blocks around them confirmed, in modes A to D those an older block stood in for.
  std::int32_t WrittenWithoutOwnFac() const { return withoutOwnFac_; }

  // The most frames from the good FAC block before a frame to the good one after it for which
  // the two confirm the configuration of the frames between (mode E). A reconfiguration takes
  // effect after a whole superframe (four frames) that announces it, so two blocks this close
  // that both announce none have no reconfiguration between them.
  static constexpr std::int64_t kBridgeSpan = 4;

 private:
  struct FacEntry {
    std::int64_t position = -1;
    std::vector<std::uint8_t> bits;
    bool good = true;  // the block's CRC held (a stand-in the engine marked repeated is not)
  };

  // Queues a FAC block in a bit vector taken from the spares, and takes the first `count`
  // entries out, their vectors back to the spares: after the first frames the queue allocates
  // nothing (both lists are reserved for the queue's limit).
  void PushFac(std::int64_t position, std::span<const std::uint8_t> bits, bool good);
  void DropFac(std::size_t count);

  // Steps of EmitMdiFrame, in its order.
  void QueueFac(const rx::Layer1Output& step, bool modeE);
  std::int64_t FramePosition(const rx::Layer1Output& step) const;
  void HoldSdc(const rx::Layer1Output& step);
  // Fills streams_ from the step's MSC bits; true when any stream got bits.
  bool SplitMsc(const rx::Layer1Output& step, const MultiplexLengths& mux, std::int64_t avail);
  // Takes this frame's FAC block into facTaken_; false (counted, logged) when there is none.
  bool TakeFac(std::int64_t f, bool modeE);
  // Mode E: the FAC block for frame f, whose own block failed or never came, from the good
  // blocks around it (see the header's note) into facTaken_; false when they do not confirm it.
  bool BridgeFac(std::int64_t f);
  void LogWrite(const rx::Layer1Output& step, std::int64_t avail);

  DRMParameters& params_;
  MdiFrameWriter writer_;
  mivo::Clock& clock_;
  bool diagnostics_ = false;
  std::string lastError_;

  std::vector<FacEntry> facQueue_;  // oldest first; short, so taking from the front is cheap
  // Mode E: the newest good block taken out of the queue (position -1: none), and the newest
  // good block queued for each frame index.
  FacEntry lastGoodTaken_;
  std::array<FacEntry, 4> goodByIndex_{};
  std::vector<std::vector<std::uint8_t>> spareFacBits_;
  std::int64_t lastWritten_ = -2;
  std::vector<std::uint8_t> heldSdc_;
  bool sdcHeld_ = false;

  std::int64_t target_ = -1;
  std::int64_t firstAnnounce_ = -1;
  std::int32_t agreement_ = 0;
  std::int32_t cancels_ = 0;
  std::int64_t lastFacPos_ = -1;

  std::int64_t switchPos_ = -1;
  std::int64_t announcePos_ = -1;
  MultiplexLengths oldMux_{};
  MultiplexLengths newMux_{};

  std::int64_t nextTimeMs_ = -1;
  MultiplexLengths nextMux_{};
  std::int64_t nextSeenAt_ = -1;

  std::int32_t skipped_ = 0;
  std::int64_t mismatches_ = 0;
  std::int64_t mismatchLogs_ = 0;
  std::int32_t written_ = 0;
  std::int32_t writtenOk_ = 0;
  std::int32_t withoutOwnFac_ = 0;
  bool takenWithoutOwnFac_ = false;  // the block TakeFac took is not the frame's own good one
  std::int32_t gapBurst_ = 0;
  std::int64_t inputSample_ = -1;
  std::int32_t inputRate_ = 0;
  double frameGrid_ = -1.0;  // the input sample at which frames lie on average, the last one's
  // A frame further than this part of a frame off the frames' timing moved it at once (the input
  // moved: a fault put in or left out part of a frame); the timing it would have been pulled to is
  // kept for one frame (-1: none), in case the next frame is back on it (that frame alone came out
  // off it). Above the symbol timing's wander and a quarter of a late frame's lateness, which the
  // average's pull still takes up.
  static constexpr double kGridMoveFrames = 1.0 / 16.0;
  double keptGrid_ = -1.0;
  std::uint32_t frameCount_ = 0;
  bool counted_ = false;
  // The logical frame count of the frame written now.
  std::uint32_t NextFrameCount(bool modeE);
  mivo::Clock::TimePoint lastWriteTime_;

  std::vector<std::vector<std::uint8_t>> streams_{4};
  std::vector<std::uint8_t> facTaken_;
  std::vector<std::uint8_t> sdcSend_;
};

}  // namespace drm
