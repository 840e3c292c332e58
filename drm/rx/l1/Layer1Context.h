#pragma once
// What the stages of the Layer-1 engine share: the configuration, the host, the status, the
// acquisition controller with its command queue, the cell queues and the current layout. The
// engine owns it and the stages; a stage reaches the others only through the hooks below.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "drm/rx/Layer1Command.h"
#include "drm/rx/Layer1Receiver.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/AcquisitionController.h"
#include "drm/rx/l1/Layer1Queues.h"

namespace drm::rx {

class Layer1Context {
 public:
  Layer1Context(const Layer1Config& c, Layer1Host* h)
      : cfg(c),
        host(h),
        ctrl(c, h),
        queues(Layer1QueuesOptions{.immediateFrameIndex = true,
                                   .mscRealignAfterIndexChange = true,
                                   .keepFrameEnteredAtItsStart = true}) {
    if (c.inputSampleRate <= 0) throw std::invalid_argument("Layer1Receiver: input sample rate must be positive");
  }
  virtual ~Layer1Context() = default;
  Layer1Context(const Layer1Context&) = delete;
  Layer1Context& operator=(const Layer1Context&) = delete;

  // Executes the controller's queued commands in order (also those appended while draining);
  // returns 1 when the symbol loop is to end, 2 when the step is to stop (both may be set).
  virtual int drain() = 0;
  // Input position of the newest sample that reached the time synchroniser.
  virtual std::int64_t inputPositionAtTimeSync() const = 0;
  // Timing shifts the time synchroniser applied so far.
  virtual std::int32_t appliedShiftTotal() const = 0;
  // A good FAC block's frame index, for the channel estimator.
  virtual void onFrameIndex(std::int32_t frameIndex) = 0;
  // The signal was seen disturbed up to the samples the time synchroniser has taken so far (the
  // pilots lost or dipped, or the first failed FAC block of a tracking): a search after a
  // collapse goes back no further than this.
  virtual void markInputDisturbed() = 0;

  Layer1Config cfg;
  Layer1Host* host;
  AcquisitionController ctrl;
  Layer1Queues queues;
  std::vector<Layer1Command> cmds;
  Layer1Status st;
  std::int64_t now = 0;
  RobustnessMode mode = RobustnessMode::A;
  int occupancy = 3;
  int ts = 0, tu = 0;  // symbol and useful length of the mode, samples at its internal rate
  std::shared_ptr<const SuperframeLayout> layout;
  Layer1Output* out = nullptr;  // the step's output while a step runs
  // The coding the reconfiguration or the last FAC block announced.
  int mscPointsFac = 64;
  int sdcPoints = 16;
  int sdcRateFlag = 0;
  bool shortInterleaving = false;
  // The frame synchroniser found its frequency pilots without coherence (noise in place of the
  // signal, a deep fade) since the last FAC block.
  bool pilotsLostSinceFac = false;
  bool pilotsDippedSinceFac = false;
  // Modes A-D: the sample-clock offset (Hz) the delay tracking's fit last confirmed; NaN before
  // one. The receiver's clock is the same after a restart (a burst, a gap, samples lost): tracking
  // regained starts from it instead of from 0, which left the resampling a clock's offset wrong
  // until the fit had spanned its first eight seconds again.
  double confirmedClockHz = std::numeric_limits<double>::quiet_NaN();
  // Mode E: the frame synchroniser's latest reference coherence (-1: none).
  double referenceCoherence = -1.0;
  // A value for each of the latest frames, by the queues' frame sequence number and numbering.
  // The numbers start again at 0 with every layout (each search): an entry of the acquisition
  // before is another frame's. (A frame inside a fault, its FAC block failed, took the FAC index
  // a frame of the same number had had, and its noise was kept across the gap as a frame received
  // before the fault.)
  template <typename T>
  class FrameRing {
   public:
    void note(std::int64_t seq, std::uint64_t numbering, T value) {
      if (seq >= 0) entries_[slot(seq)] = {seq, numbering, value};
    }
    // `none` when the frame's entry is not there (overwritten, or of another numbering).
    T find(std::int64_t seq, std::uint64_t numbering, T none) const {
      if (seq < 0) return none;
      const Entry& e = entries_[slot(seq)];
      return e.seq == seq && e.numbering == numbering ? e.value : none;
    }

   private:
    struct Entry {
      std::int64_t seq = -1;
      std::uint64_t numbering = 0;
      T value{};
    };
    static std::size_t slot(std::int64_t seq) { return static_cast<std::size_t>(seq) % kFrames; }
    static constexpr std::size_t kFrames = 32;
    std::array<Entry, kFrames> entries_{};
  };
  // Where the last symbol of each of the latest frames began in the input (input samples counted
  // as Layer1Receiver::unconsumedSamples()).
  FrameRing<double> frameInputs;
  void noteFrameInput(std::int64_t seq, double input) {
    if (input >= 0.0) frameInputs.note(seq, queues.numbering(), input);
  }
  // -1 when not known.
  double frameInput(std::int64_t seq) const { return frameInputs.find(seq, queues.numbering(), -1.0); }
  // Where each of the latest symbols cut began in the input and whether its frequency pilots
  // showed the signal (searching or tracking): the input a fault put in shows as symbols without
  // them, or as input never cut (silence).
  struct SymbolSeen {
    double input = -1.0;
    bool signal = false;
  };
  std::array<SymbolSeen, 512> symbolsSeen{};
  std::size_t symbolsSeenAt = 0;
  void noteSymbol(double input, bool signal) {
    if (input < 0.0) return;
    symbolsSeenAt = (symbolsSeenAt + 1) % symbolsSeen.size();
    symbolsSeen[symbolsSeenAt] = {input, signal};
  }
  // The frame index within the superframe that a good FAC block gave each of the latest frames;
  // -1 when its block failed or is not known.
  FrameRing<std::int32_t> frameFacs;
  void noteFrameFac(std::int64_t seq, std::int32_t index) {
    if (index >= 0) frameFacs.note(seq, queues.numbering(), index);
  }
  int frameFac(std::int64_t seq) const { return frameFacs.find(seq, queues.numbering(), -1); }
};

}  // namespace drm::rx
