#pragma once
// The DRM Layer-1 engine: complex baseband samples in, decoded FAC, SDC and MSC bits out. At
// 48 kHz the samples go straight to the DRM30 path; other rates go through the decimator
// (DRM30) or the mode E converter, whichever the mode being received needs.
//
//   MyHost host;                                   // implements drm::rx::Layer1Host
//   drm::rx::Layer1Config cfg;                     // as shipped: 48 kHz input, automatic mode
//   drm::rx::Layer1Receiver rx(cfg, &host);
//   rx.start(nowMs);
//   rx.pushIq(iq.data(), iq.size() / 2);           // interleaved I, Q (full scale 32768)
//   drm::rx::Layer1Output out;
//   for (bool more = true; more;) {
//     more = rx.process(nowMs, out);
//     if (out.facReady) ...; if (out.mscReady) ...;
//   }
//
// The engine has no thread of its own and takes no lock: every call happens on its caller's
// thread. Bits travel one per byte (0 or 1), first transmitted bit first. Input and control
// operations do nothing before start().
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <vector>

#include "drm/rx/ChannelTruth.h"
#include "drm/rx/Layer1Command.h"
#include "drm/rx/MlcDecoder.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

struct ChannelStatistics;

// Why the acquisition was started again (counted per reason in the status).
enum RestartReason : std::uint8_t {
  kRestartStart = 0,                 // start()
  kRestartHostRequest = 1,           // requestRestart()
  kRestartInputFlush = 2,            // flushInput()
  kRestartAlignmentDrop = 3,         // alignInputToSuperframe() while acquiring
  kRestartAcquisitionTimeout = 4,    // no input reached the frequency acquisition for 5 s
  kRestartFacStarvation = 5,         // tracking, 10 s without a FAC block
  kRestartSymbolLimitAfterFac = 6,
  kRestartSymbolLimitWithoutFac = 7,
  kRestartSymbolLimit = 8,           // acquisition gave up after its symbol limit
  kRestartArbitration = 9,
  kRestartOccupancyChange = 10,      // a good FAC block signals another occupancy while tracking
  kRestartHostMode = 11,
  kRestartModeCorrelation = 12,
  kRestartProbation = 13,            // tracking not confirmed after it was entered
  kRestartFacFailures = 14,          // too many failed FAC blocks in a row
  kRestartJumpOutOfRange = 15,
  kRestartTimingJump = 16,
  kRestartRealignFailed = 17,
  kRestartStall = 18,                // FAC blocks keep coming but no SDC block is accepted
  kRestartOccupancyHint = 19,        // restartWithOccupancyHint()
  kRestartOther = 20,
};
inline constexpr int kRestartReasonCount = 21;

// The defaults are the configuration the receiver's front layer ships (drm/front
// Layer1IQToMDI), so the engine's own tests run what users run. Every field says why it is a
// switch: the caller or the test that needs its other value. Everything else the engine does one
// way only: the way the front layer ships it.
struct Layer1Config {
  // 48000 selects the real-signal input path; other rates go through the host's converters.
  std::int32_t inputSampleRate = 48000;
  // E forces mode E; None automatic; A-D ask for DRM30 (modes A-D found by acquisition).
  RobustnessMode forcedMode = RobustnessMode::None;
  std::int32_t occupancyPreset = -1;  // 0..5 assumed first; -1 none (the front layer's hint)
  bool allowModeE = true;             // off: the acquisition controller's tests of DRM30-only input
  bool fastReacquisition = false;     // 15 instead of 60 failed FAC blocks (front layer, by environment)
  bool slipDetection = true;          // the front layer's slip guess switches it per receiver
  bool slipRealign = true;            // a timing jump is realigned, not restarted (front layer setting)
  bool announcedModeSwitch = true;    // follow the host's announced robustness mode (front layer setting)
  bool stallCheckByQuality = true;    // off: the acquisition controller's stall tests
  bool fixedSymbolLimit = true;       // off: the acquisition controller's symbol-limit tests
  bool skipModeCorrelation = true;    // off: the acquisition controller's mode-correlation tests
  bool noStallRestart = false;        // on: the acquisition controller's test of a switched-off stall check
  bool keepJumpCorrection = true;     // off: the acquisition controller's timing-jump tests
  // --- the acquisition controller reads the fields above ---
  // Gain normalisation of the channel estimate: the front layer switches the three off together
  // by environment (HXR_CE_GAIN_NORM=0).
  bool gainNormalisation = true;
  bool gainNormWithGainPilots = true;
  bool gainNormGated = true;
  // DRM30: the cells' weights held through a step of the input's level (see
  // ChannelStateWeights::holdLevel).
  bool levelHold = true;
  bool extendedChannelStats = false;  // the host's measurement display asks for it at run time
  // A CRC-failed FAC block is still delivered (facOk false); off: the silence fault script, where
  // the failure count alone ends the tracking.
  bool deliverFailedFac = true;
  bool modeDRefinementsOff = true;  // off: the mode D slip fault script (guard-correlation slip detector)
  // Iteration cap of the MSC decoder when the host gives none (front layer: 4, or by environment).
  std::uint32_t mscIterations = 4;
  // The add-compare-select kernel of every Viterbi decoder of the engine (FAC, SDC, MSC): the
  // kernels' test runs a recording through the engine with each; one this machine lacks leaves
  // the automatic choice.
  ViterbiDecoder::Kernel viterbiKernel = ViterbiDecoder::Kernel::kAuto;
  // Tests only: the channel simulator's truth in place of the estimates (ChannelTruth.h).
  PerfectChannel perfect;

  // Mode E asked for: received and nothing else.
  bool modeEForced() const { return allowModeE && forcedMode == RobustnessMode::E; }
  // Automatic mode at a DRM+ capable rate: the search tries mode E as well as DRM30.
  bool modeESearched() const { return allowModeE && forcedMode == RobustnessMode::None && inputSampleRate > 48000; }
  // Mode E may be received at all (the input is then converted to its rate as well).
  bool modeEPossible() const { return modeEForced() || modeESearched(); }

  bool operator==(const Layer1Config&) const = default;
};

struct Layer1Output {
  bool reconfigured = false;
  bool stop = false;
  bool facReady = false;
  bool facOk = false;
  bool facRepeated = false;  // facBits is an older good block standing in for a failed one
  std::int64_t facPosition = -1;
  std::vector<std::uint8_t> facBits;
  bool sdcReady = false;
  bool sdcOk = false;
  std::vector<std::uint8_t> sdcBits;  // four 0 bits, then the block cut to whole bytes
  bool mscReady = false;
  bool mscSkipped = false;
  std::int64_t mscPosition = -1;
  // Where the last symbol of the newest frame the MSC frame was taken with began in the input:
  // input samples counted as unconsumedSamples() (-1: not known). Unlike the moment the frame is
  // handed out (which step of the engine finishes it, how the input arrived), it moves only
  // with the signal.
  double mscInputPosition = -1.0;
  std::vector<std::uint8_t> mscBits;
};

// What the acquisition controller counts over a run: the restarts, in all and by reason (reasons
// above the last count on it), the timing realignments (and those confirmed), the timing jumps and
// the mode-correlation switches.
struct AcquisitionCounts {
  std::uint64_t realignmentsConfirmed = 0;
  std::uint64_t realignments = 0;
  std::uint64_t timingJumps = 0;
  std::uint64_t modeCorrelationSwitches = 0;
  std::uint64_t restarts = 0;
  std::array<std::uint64_t, kRestartReasonCount> restartsByReason{};
};

struct Layer1Status {
  std::uint8_t state = 0;  // 0 acquisition ("ACQ"), 1 tracking ("TRK")
  std::uint8_t facLockSeen = 0;
  RobustnessMode mode = RobustnessMode::A;
  std::int32_t occupancy = 3;
  bool modeE = false;
  std::int32_t internalSampleRate = 48000;
  double coarseFrequencyOffset = 0.0;  // cycles per internal sample
  double fineFrequencyOffset = 0.0;
  double sampleRateOffsetHz = 0.0;
  // The sample-clock offset the delay fit last confirmed (Hz; NaN: none since the start). A new
  // search keeps it for the tracking to come: the readouts show it meanwhile.
  double confirmedSampleRateOffsetHz = std::numeric_limits<double>::quiet_NaN();
  // The sample-clock offset to show (Hz): while a new search runs the engine resamples without an
  // offset, but the clock is the one the tracking confirmed before and takes up again, so that one
  // is shown rather than 0.
  double ShownSampleRateOffsetHz() const {
    return state == 0 && confirmedSampleRateOffsetHz == confirmedSampleRateOffsetHz ? confirmedSampleRateOffsetHz
                                                                                     : sampleRateOffsetHz;
  }
  double rateDriftHz = 0.0;
  std::uint32_t timeSyncIndicator = 0;
  std::uint32_t frameSyncIndicator = 0;
  std::uint32_t facIndicator = 0;  // 1 last FAC good, 3 failed, 0 none yet
  std::uint32_t sdcIndicator = 0;
  std::uint64_t facBlocks = 0, facBlocksGood = 0, facRepeats = 0;
  std::uint64_t sdcBlocks = 0, sdcBlocksGood = 0;
  std::uint64_t sdcBlocksCombined = 0;  // mode E: blocks whose CRC held only with the block before
  std::int64_t confirmedFrameMoves = 0;
  AcquisitionCounts acquisition;
  std::uint64_t mscRealignments = 0;
  std::uint64_t facResidueDrops = 0;
  std::uint64_t overflowDrops = 0;
  std::uint64_t noConverterBlocks = 0;
  std::uint64_t nonFiniteSamples = 0;
  std::uint64_t configFailures = 0;
  std::int32_t facFailStreak = 0;
  bool mscReconfigPending = false;
  bool mscUnsupported = true;
  std::uint16_t lastRestart = 0;
  std::int32_t timingShiftTotal = 0;
  // Measurements of the last frame (also in channelStatistics()).
  double merDb = 0.0;  // of the FAC cells of the last frame
  // The MSC cells' MER of the last frame weighted by the channel's power at each cell: unlike
  // the plain MER it is not ruled by the few cells of carriers in a deep fade or past the band
  // edge, so it shows how well the programme decodes.
  double wmerMscDb = 0.0;
  double snrDb = 0.0;
  std::uint64_t mscFrames = 0;
  std::uint64_t symbols = 0;
  std::uint64_t samplesIn = 0, samplesDropped = 0;
};

// Input cut at superframe boundaries (alignInputToSuperframe).
struct InputAlignment {
  double durationSeconds = 0.0;
  std::int64_t samplesDropped = 0;
  std::int64_t samplesToSkip = 0;
  std::int32_t superframes = 0;
  bool restarted = false;
};

struct SdcBlockResult {
  bool accepted = false;
  bool protectionChanged = false;
};

// What the MSC decoder needs of the multiplex: from the FAC and the SDC.
struct ChannelCodingInfo {
  std::int32_t mscPoints = 0;  // 0: unknown or unsupported, MSC not decoded
  MscProtection protection;  // part A: the bytes of all streams
  std::int32_t stream0Bytes = -1;
  std::int32_t iterationCap = 1;
};

class ControlQueries {
 public:
  virtual ~ControlQueries() = default;
  // Correlation strengths of modes A-D; false when none are available.
  virtual bool GetModeCorrelations(double* /*fourValues*/) { return false; }
  // The mode and occupancy the host announces; false when it announces none.
  virtual bool GetModeAndOccupancy(RobustnessMode& /*mode*/, std::int32_t& /*occupancy*/) { return false; }
  virtual ChannelCodingInfo GetChannelCoding() = 0;
};

class Layer1Host : public ControlQueries {
 public:
  // First call of every reconfiguration; returns the sample-rate offset (Hz) to start from
  // (non-finite: keep the engine's value).
  virtual double SetInStartMode(const StartModeRequest& /*request*/, std::uint16_t /*reasonWord*/,
                                std::int64_t /*nowMs*/) {
    return 0.0;
  }
  virtual void OnTrackingAcquired(RobustnessMode /*mode*/) {}
  virtual void InitsForSpectrumOccup(RobustnessMode /*mode*/, std::int32_t /*occupancy*/) {}
  // (0, 0) switches the host's timing-jump detector off.
  virtual void ConfigureTimingJumpDetector(std::int32_t /*usefulLength*/, std::int32_t /*guardLength*/) {}
  virtual void ClearChannelParameters() {}
  // path 1: the inline FAC path (one block per frame), 0: catch-up.
  virtual FacBlockResult OnFacBlock(const std::uint8_t* bits, std::size_t count, int path) = 0;
  virtual SdcBlockResult OnSdcBlock(const std::uint8_t* bits, std::size_t count) = 0;
  // The channel estimator's bandwidth factor for a layout; 1.0 when the host has no opinion.
  virtual double GetNominalBandwidth(RobustnessMode /*mode*/, std::int32_t /*occupancy*/, std::int32_t /*pilotColumns*/) {
    return 1.0;
  }
};

// Rate conversion of interleaved float I/Q. Keeps its filter state between calls; returns the
// output samples produced.
class IqRateConverter {
 public:
  virtual ~IqRateConverter() = default;
  virtual std::size_t Process(const float* in, std::size_t inSamples, double ratio, float* out,
                              std::size_t outCapacity) = 0;
};

class Layer1Receiver {
 public:
  // Throws std::invalid_argument ("Layer1Receiver: ...") for a non-positive input rate. The host
  // and the converters are not owned and must outlive the engine; a converter may be null (the
  // blocks that need it are then counted in noConverterBlocks and dropped).
  Layer1Receiver(const Layer1Config& config, Layer1Host* host, IqRateConverter* decimator = nullptr,
                 IqRateConverter* modeEConverter = nullptr);
  ~Layer1Receiver();
  Layer1Receiver(const Layer1Receiver&) = delete;
  Layer1Receiver& operator=(const Layer1Receiver&) = delete;

  void start(std::int64_t nowMs);
  bool started() const;
  // Interleaved I, Q pairs (full scale 32768) at the input rate; returns the pairs accepted
  // (0 before start or for a null pointer, at most freeInputSpace()).
  std::size_t pushIq(const double* iq, std::size_t pairs);
  // One processing step over the input pushed so far (at most a quarter second of input is
  // converted per step, a twentieth in mode E). The output holds at most one FAC block, one SDC
  // block and one MSC frame; read it after every call, also the last one. Returns true while a
  // further call could make progress without new input (call again), false when the input is
  // used up.
  bool process(std::int64_t nowMs, Layer1Output& out);
  const Layer1Status& status() const;

  // Enough input for a step: 2048 samples in acquisition, half a symbol in tracking.
  bool isReady() const;
  // Samples waiting in the input ring.
  std::size_t bufferedSamples() const;
  std::size_t pendingInput() const { return bufferedSamples(); }
  // Pairs pushIq would accept now.
  std::size_t freeInputSpace() const;
  // Input position of the next sample: pairs accepted minus pairs dropped.
  std::int64_t unconsumedSamples() const;

  void requestRestart(std::int64_t nowMs);
  // Empties the input ring and restarts acquisition; returns the samples dropped.
  std::int64_t flushInput(std::int64_t nowMs);
  void restartWithOccupancyHint(std::int64_t nowMs, int occupancy);
  void setSlipDetection(bool on);
  // A timing jump the host's detector found at input position `position` (unconsumedSamples()
  // scale), `shift` samples. True when it started a fresh search (the input held is dropped).
  bool reportTimingJump(std::int64_t position, std::int32_t shift);
  void setExtendedChannelStats(bool on);
  // Replace the FAC / SDC decoders' level hooks (an empty function removes them).
  void setFacLevelHook(MlcLevelHook hook);
  void setSdcLevelHook(MlcLevelHook hook);
  // 48 kHz input only: when the caller's p pending samples plus the input ring hold at least
  // durationSeconds of signal, drops a whole number of superframes from the front (while
  // acquiring: everything, with a restart) and says how many of the caller's samples to skip.
  InputAlignment alignInputToSuperframe(std::int64_t pendingSamples, double durationSeconds, std::int64_t nowMs);

  // Measurements, read on the engine's thread before its next call.
  // Constellation points (I, Q float pairs) the MSC step after the previous read kept (the
  // first step, before any read); returns the count copied.
  std::size_t constellation(float* points, std::size_t capacity) const;
  // Null while the channel estimator is not configured.
  const ChannelStatistics* channelStatistics() const;
  int carrierMerDb(std::int32_t* carriers, double* values, int capacity) const;
  int channelResponse(double* power, double* phase, int capacity) const;
  // Delay profile: delays (ms) and levels (dB); returns the count written.
  int delayProfile(double* delaysMs, double* levels, int capacity) const;
  bool delayWindow(double& ms90, double& ms95, double& ms99) const;
  bool dopplerHz(double& hz) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drm::rx
