#pragma once
// The MSC path of the Layer-1 engine: MSC cells of whole multiplex frames from the queue through
// the cell de-interleaver and the MSC decoder. The decoder follows the host's channel coding;
// a reconfiguration the FAC announces takes effect at its frame.
#include <cstddef>
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "drm/rx/MlcDecoder.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/l1/CellDeinterleaver.h"
#include "drm/rx/l1/Layer1Context.h"

namespace drm::rx {

class MscPath {
 public:
  static constexpr std::size_t kConstellationPoints = 1024;

  explicit MscPath(Layer1Context& c);

  // A reconfiguration: the pending reconfiguration and the step's output go.
  void discard();
  // Start of a step: the MSC slot of the output is free again.
  void beginStep() { mscReady = mscSkipped = false; }
  // A new layout: a new de-interleaver, and the decoder is configured again at the next step.
  void newLayout();
  // A new de-interleaver for the current layout and interleaving depth; it fills for D - 1 frames.
  void rebuildDeinterleaver();
  // The decoder for the host's channel coding now (command), or at multiplex frame `frame`.
  void configureDecoder();
  void configureAt(std::int64_t frame);
  // A search that knows its signal (mode, occupancy and carrier kept after a fault): the long
  // interleaver gives its first multiplex frame a frame early, with a fifth of its cells erased
  // (the decoder gets through that at the code rates audio is sent with; the CRCs judge), audio
  // 400 ms sooner after the fault.
  void setQuickStart(bool on) {
    quickStart = on;
    deint.allowEarlyFirstFrame(on);
  }
  // The next new layout comes from a search that keeps the mode (a restart after a fault): when
  // the cells per frame and the interleaving stay, the de-interleaver keeps the frames it holds.
  void keepAcrossRestart(bool on) { keepNext = on; }
  // Tracking re-entered: in DRM30 the path runs outside tracking too.
  void reenterTracking() {
    if (c_.mode != RobustnessMode::E) mscOutsideTracking = true;
  }
  void onSdcAccepted(bool protectionChanged);
  // The cell queues started over: frames read so far are withheld once de-interleaved.
  void queuesInvalidated() { mscWarmupLimit = std::max(mscWarmupLimit, mscFramesRead); }
  // At the first symbol of a frame: MSC cells that no longer line up with multiplex frames go.
  void realignCheck();
  // `frames` multiplex frames wait in the queue that the path would read now.
  bool frameWaiting(std::size_t frames = 1) const;
  // One step: at most one multiplex frame, decoded with the channel's quality (dB) as weight.
  void run(double qualityDb);
  void fill(Layer1Output& o);
  bool reconfigPending() const { return mscDeferredFrame >= 0; }
  // I, Q pairs of the newest MSC cells, as the first step after the last request saw them
  // (the display's read asks for the next; a path asks at its making). A step copies them only
  // when asked: at 48 kHz input the steps come thousands of times a second, a display reads ten.
  const std::vector<float>& constellation() const { return constellationPoints; }
  void requestConstellation() { constellationWanted = true; }

 private:
  // The transmission frames from the last frame kept to the first received after the gap.
  int framesAcrossGap(int fac, double input) const;
  // Input (samples) from a to b covered by symbols cut without the signal.
  double inputWithoutSignal(double a, double b) const;
  int interleaverDepth() const { return c_.shortInterleaving ? 1 : (c_.mode == RobustnessMode::E ? 6 : 5); }
  void clearQueue();

  Layer1Context& c_;
  MlcDecoder mscDec;
  std::vector<std::uint8_t> mscBits;
  CellDeinterleaver deint;
  ChannelCodingInfo coding;
  std::vector<MlcCell> mscFrame, mscOut;
  std::vector<QueuedMscCell> mscIn;
  std::vector<float> constellationPoints;
  std::vector<QueuedCell> constellationScratch = std::vector<QueuedCell>(kConstellationPoints);
  std::int64_t mscDeferredFrame = -1;
  bool codingConfirmed = false, mscOutsideTracking = false, sdcAccepted = false, quickStart = false;
  bool constellationWanted = true;
  bool mscReady = false, mscSkipped = false, mscWithheld = false, mscConfigRequested = false,
       deinterleaverMarked = false;
  std::int64_t mscPosition = -1, mscFrameTag = -1;
  double mscInput = -1.0, mscFrameInput = -1.0;  // Layer1Output::mscInputPosition
  std::uint64_t mscFramesRead = 0, mscFramesDeinterleaved = 0, mscWarmupLimit = 0;
  std::int32_t lastMscCells = 0, lastStream0Bytes = -1;
  // The latest frames pushed into the de-interleaver: their FAC frame index (-1: no good block)
  // and input place, newest at pushedAt.
  struct Pushed {
    int fac = -1;
    double input = -1.0;
  };
  std::array<Pushed, 8> pushed{};
  int pushedAt = 0, pushedCount = 0;
  bool keepNext = false, gapPending = false;
  Pushed gapFrom;  // the last frame kept before the gap
};

}  // namespace drm::rx
