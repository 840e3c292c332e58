#pragma once
// Superframe alignment of the input (48 kHz input, modes A-D): the input positions where
// superframes start measure the superframe period, and a cut of the pending input is rounded to
// a whole number of superframes so that a caller can skip ahead without losing the frame phase.
//
// The period is taken over only while FAC blocks keep passing in tracking: an interval whose
// following frame brought no new good FAC block is not trusted.
#include <array>
#include <cstdint>

namespace drm::rx {

class SuperframeAligner {
 public:
  // Samples per superframe at 48 kHz (1.2 s) until measured.
  static constexpr double kNominalPeriod = 57600.0;

  // Where demodulated symbol `framePosition` of the frame began in the input (-1 unknown).
  void recordSymbol(std::int32_t framePosition, std::int64_t inputPosition);
  // A new layout: the measurement starts over (the period measured so far stays).
  void reset() {
    candidate_ = lastStart_ = -1;
    goodIntervals_ = facMisses_ = 0;
  }
  // A reconfiguration: the rounding residue of earlier cuts goes.
  void clearResidue() { residue_ = 0.0; }

  // What the frame just completed in the cell queues tells.
  struct FrameInfo {
    std::int64_t frame = 0;             // running frame number of the queues
    std::uint64_t resyncs = 0;          // times the queues lost the frame count
    std::int64_t facBlocksGood = 0;
    bool tracking = false;
    std::int32_t frameIndex = 0;        // position of the frame in its superframe
    bool modeE = false;
    std::int64_t latencySymbols = 0;    // symbols between demodulation and the frame's cells
  };
  void onFrame(const FrameInfo& f);

  // A cut of n pending samples: a whole number of superframes, rounded to 8 samples (the input
  // rotation's period) and no more than n. Returns the samples to cut (0: none) and the
  // superframes in it; the rounding residue is carried to the next cut.
  std::int64_t cut(std::int64_t n, std::int32_t& superframes);
  double period() const { return period_; }

 private:
  struct PositionEntry {
    std::int64_t symbol = -1;
    std::int32_t framePosition = -1;
    std::int64_t inputPosition = -1;
  };
  static constexpr std::int64_t kPositionRing = 64;
  std::array<PositionEntry, kPositionRing> positions_{};
  std::int64_t symbols_ = 0;
  std::int64_t lastFrame_ = -1, candidate_ = -1, lastStart_ = -1, lastGoodFac_ = -1;
  std::uint64_t lastResync_ = 0;
  double periodEstimate_ = 0.0;
  int goodIntervals_ = 0, facMisses_ = 0;
  double period_ = kNominalPeriod;
  double residue_ = 0.0;
};

}  // namespace drm::rx
