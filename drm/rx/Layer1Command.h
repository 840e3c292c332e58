#pragma once
// The records through which the acquisition controller steers the Layer-1 engine: commands the
// engine executes in order after each controller call, the acquisition request a restart carries,
// and the per-FAC-block event the controller judges (the host's verdict on the block and where
// the engine stood).
#include <cstdint>

#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

// What an acquisition restart asks for. The defaults are those of a DRM30 restart; a mode E
// restart uses mode E, occupancy 0, 16-QAM MSC and 4-QAM SDC.
struct StartModeRequest {
  bool modeE = false;
  RobustnessMode mode = RobustnessMode::A;
  std::int32_t occupancy = 3;
  std::int32_t mscPoints = 64;
  std::int32_t sdcPoints = 16;
  std::int32_t sdcRateFlag = 0;
  bool shortInterleaving = false;
  bool keepFrequency = false;  // the engine was built for mode E only: keep the coarse term
  // A search after the tracking collapsed, keeping mode, occupancy and carrier: it starts on the
  // input since the last disturbance the pilots showed (at most a second back) rather than on
  // what comes after the verdict, a frame or more later.
  bool replayInput = false;
};

enum Layer1CommandKind : std::uint8_t {
  kCmdReconfigure = 0,          // request, reason word: new acquisition
  kCmdInitsForOccupancy = 1,    // mode, arg2 -> Layer1Host::InitsForSpectrumOccup
  kCmdModeChange = 2,           // mode
  kCmdOccupancyChange = 3,      // arg1 = occupancy
  kCmdConfigureSdc = 4,
  kCmdConfigureMsc = 5,
  kCmdConfigureMscAt = 6,       // frame: now, or at that frame number
  kCmdRebuildDeinterleaver = 7,
  kCmdEnterTracking = 8,
  kCmdEndTimeSearch = 9,        // time search ends, delay tracking on
  kCmdResetFrameSync = 10,      // frame synchroniser restart, delay tracking off
  kCmdRealign = 11,             // arg1 = shift in samples
  kCmdConfigureJumpDetector = 12,  // arg1 = useful length, arg2 = guard length (0, 0: off)
  kCmdClearChannelParameters = 13,
  kCmdEndSymbolLoop = 14,       // drain result flag 1
  kCmdStopStep = 15,            // drain result flag 2
  kCmdReenterTracking = 16,
};
inline constexpr int kLayer1CommandKinds = 17;  // kinds at or above are skipped

// Fixed-size control record; the engine keeps them in a vector reserved once.
struct Layer1Command {
  std::uint8_t kind = 0;
  std::int32_t arg1 = 0;
  std::int32_t arg2 = 0;
  std::int64_t frame = 0;  // kind 6
  RobustnessMode mode = RobustnessMode::None;  // kinds 1 and 2
  StartModeRequest request;  // kind 0
  std::uint16_t reason = 0;  // kind 0: low byte RestartReason, high byte flag byte

  static Layer1Command make(std::uint8_t kind, std::int32_t a1 = 0, std::int32_t a2 = 0) {
    Layer1Command c;
    c.kind = kind;
    c.arg1 = a1;
    c.arg2 = a2;
    return c;
  }
};

// The host's verdict on one FAC block.
struct FacBlockResult {
  bool crcOk = false;
  std::int32_t frameIndex = -1;  // 0..2 (A-D), 0..3 (E) from the block's identity
  std::int32_t reconfigurationIndex = 0;
  bool settled = false;
  bool equalsCommitted = false;
  bool reacquisitionRequested = false;
  std::int32_t occupancyPreset = -1;
  std::int32_t occupancy = -1;
  bool shortInterleaving = false;
  std::int32_t mscPoints = 0;    // 4, 16 or 64; 0 unknown
  std::int32_t sdcPoints = 0;    // 4 or 16
  std::int32_t sdcRateFlag = 0;  // mode E: SDC code rate 1/4 instead of 1/2
  std::int32_t sdcCells = 0;     // SDC cells per superframe of the host's layout, 0 without one
  bool reconfigurationInProgress = false;
  double inputLevel = 0.0;       // host's peak input amplitude, full scale 32768
};

// One FAC block as the controller sees it: the host's verdict plus where the engine stood.
struct FacEvent {
  std::uint8_t path = 1;  // 1 inline, 0 catch-up
  FacBlockResult verdict;
  bool pilotsLost = false;  // the frequency pilots lost their coherence since the previous block
  // Their coherence dipped since the previous block without being lost (a burst shorter than the
  // loss needs, about 0.2 s): noise stood in for the signal briefly.
  bool pilotsDipped = false;
  // Mode E in tracking: the agreement (0..1) of the newest frame's time references with the frame
  // before's, -1 when not measured (see FrameSynchronizer::referenceCoherence).
  double referenceCoherence = -1.0;
  std::int64_t frameNumber = 0;        // the cell queues' frame sequence number
  std::int32_t queueFrameIndex = 0;    // the cell queues' frame index within the superframe
  std::int32_t framesPerSuperframe = 3;
  std::int32_t symbolSamples = 0;
  double merDb = 0.0;                  // remembered MER of the frame
  std::int64_t inputPosition = 0;      // newest sample that reached the time synchroniser
  std::int64_t appliedShiftTotal = 0;  // time synchroniser's applied shift total
  std::int64_t nowMs = 0;
};

}  // namespace drm::rx
