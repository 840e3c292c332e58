#pragma once
// The records the stages of one DRM receive chain hand each other through DRMParameters, and the
// snapshots readers take of it: the services and their audio and data parameters, the next
// configuration the SDC announced, the front layer's figures and the channel as one value each.
// Plain values: they lock nothing and hold no reference to the parameters.
#include <array>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drm/rx/RobustnessMode.h"
#include "drm/service/MultiplexLengths.h"
#include "drm/stream/DecodeState.h"

namespace drm::rx {
struct SuperframeLayout;
}

namespace drm {

// A service id is 24 bits wide, so this value marks a slot without a service.
inline constexpr std::uint32_t kEmptyServiceId = 0x2000000;
inline constexpr int kNumServiceSlots = 4;
inline constexpr int kNumStreams = 4;

// The robustness mode and its helpers, under the names the physical layer gives them.
using rx::IsKnownMode;
using rx::ModeCode;
using rx::ModeFromCode;
using rx::RobustnessMode;
using rx::RobustnessModeLetter;

// Audio parameters of one service (SDC entity 9).
struct StreamSlot {
  std::int32_t streamId = 5;        // MSC stream 0..3; 5: no audio parameters
  std::int32_t audioCoding = 4;     // 0 AAC, 3 xHE-AAC, 1/2 reserved codes; 4: none
  std::int32_t sbr = 0;             // kept only for AAC
  std::int32_t audioMode = 0;       // the SDC's 2-bit audio mode
  std::int32_t sampleRateCode = 4;  // 0..7: 9.6, 12, 16, 19.2, 24, 32, 38.4, 48 kHz
  std::uint8_t textFlag = 0;
  std::uint8_t enhancementFlag = 0;
  std::int32_t mpegSurroundMode = 0;
  std::vector<std::uint8_t> codecConfig;  // xHE-AAC configuration bytes of entity 9
  std::string textMessage;                // latest text message, owned by the audio decoder
  std::uint64_t sightingStamp = 0;        // audio sighting counter when last set

  // The one rule for a record that arrives without configuration bytes (an entity that leaves them
  // out, a staged record): it keeps `earlier`'s configuration only while the coding, the sample
  // rate and the audio mode stay, since a configuration describes exactly that stream. Any change
  // drops it, and the decoder waits for the entity that brings the new one.
  void CarryCodecConfigFrom(const StreamSlot& earlier) {
    if (!codecConfig.empty()) return;
    if (audioCoding == earlier.audioCoding && sampleRateCode == earlier.sampleRateCode &&
        audioMode == earlier.audioMode) {
      codecConfig = earlier.codecConfig;
    }
  }

  // The fields that describe the audio stream (not the text message or the stamp).
  bool SameParameters(const StreamSlot& o) const {
    return streamId == o.streamId && audioCoding == o.audioCoding && sbr == o.sbr &&
           audioMode == o.audioMode && sampleRateCode == o.sampleRateCode &&
           textFlag == o.textFlag && enhancementFlag == o.enhancementFlag &&
           mpegSurroundMode == o.mpegSurroundMode && codecConfig == o.codecConfig;
  }
};

// One data component of a service (SDC entity 5).
struct DataComponent {
  std::uint64_t sightingStamp = 0;
  std::int32_t streamId = 5;
  std::int32_t packetId = 0;
  std::int32_t packetLength = 0;  // bytes
  std::int32_t userApplicationType = 0;
  std::int32_t applicationWord = 0;
  std::int32_t packetMode = 1;    // 0 synchronous stream, 1 packet mode
  std::int32_t dataUnitFlag = 0;
  std::int32_t domain = 0;        // 0 DRM, 1 DAB, 2 other

  bool SameContent(const DataComponent& o) const {
    return packetLength == o.packetLength && userApplicationType == o.userApplicationType &&
           applicationWord == o.applicationWord && packetMode == o.packetMode &&
           dataUnitFlag == o.dataUnitFlag && domain == o.domain;
  }
};

// Keyed by (stream id, packet id).
using DataComponentMap = std::map<std::pair<std::int32_t, std::int32_t>, DataComponent>;

// One service, indexed by its FAC/SDC short id.
struct ServiceSlot {
  std::uint32_t serviceId = kEmptyServiceId;
  std::int32_t audioNotScrambled = 1;
  std::int32_t dataNotScrambled = 1;
  std::int32_t language = 0;           // FAC 4-bit language code
  std::int32_t isDataService = 0;      // FAC audio/data flag
  std::int32_t serviceDescriptor = 0;  // programme type (audio) or application id (data)
  std::string countryCode;             // SDC entity 12, valid UTF-8
  std::string languageCode;            // SDC entity 12, valid UTF-8
  std::string label;                   // SDC entity 1, valid UTF-8
  StreamSlot audio;
  DataComponentMap dataComponents;

  bool HasService() const { return serviceId != kEmptyServiceId; }
};

// The channel parameters of the next configuration (SDC entity 10).
struct AnnouncedChannel {
  RobustnessMode robustnessMode = RobustnessMode::None;  // None: a code without a mode
  std::int32_t spectrumOccupancy = 3;
  bool shortInterleaving = false;
  std::int32_t mscMode = 1;  // the FAC's MSC mode code: 0, 1, 3, 4 or 2
  std::int32_t sdcMode = 0;  // 1 when the SDC's SDC-mode flag is 0
  std::int32_t servicesCode = 0;
};

// Configuration the SDC announced for the next reconfiguration.
struct NextConfiguration {
  bool multiplexValid = false;
  std::int64_t multiplexTimeMs = 0;
  MultiplexLengths multiplex;
  std::array<bool, kNumServiceSlots> audioStaged{};
  std::array<StreamSlot, kNumServiceSlots> audio{};
  std::array<bool, kNumServiceSlots> dataStaged{};
  std::array<DataComponent, kNumServiceSlots> data{};
  bool channelValid = false;
  AnnouncedChannel channel;

  // The channel parameters back to none announced (the multiplex and services stay).
  void ClearChannel() {
    channelValid = false;
    channel = AnnouncedChannel{};
  }
};

// SDC entity 6 entry as published to the emergency-warning monitor.
struct AnnouncementEntry {
  std::uint8_t shortIdFlags = 0;  // 4 bits
  std::uint8_t otherService = 0;  // the Same Multiplex/Other Service flag
  std::uint8_t id = 0;            // short id (same multiplex) or announcement id (other service)
  std::uint16_t supportFlags = 0;    // 10 bits; bit 3 Warning/Alarm
  std::uint16_t switchingFlags = 0;  // 10 bits; bit 3 Warning/Alarm
  std::uint8_t versionFlag = 0;

  bool operator==(const AnnouncementEntry&) const = default;
};

// How the last unit decoded, with unit counts.
struct DecodeStatus {
  DecodeState status = DecodeState::kNone;
  std::int32_t count = 0;
  std::int32_t goodCount = 0;
};

// What the front layer last measured and reported, as one value: the parameters hold it as one record
// (DRMParameters::front), and a reader's copy has every figure from the same update.
struct FrontLayerSnapshot {
  double freqOffsetAcq = 0.0;  // fraction of the sample rate
  double freqOffsetTrk = 0.0;
  std::int32_t timingTracking = 0;
  double sampleRateOffset = 0.0;
  double snr = 0.0;
  double mer = 0.0;
  double weightedMerMsc = 0.0;
  double weightedMerFac = 0.0;
  double weightedMerSdc = 0.0;
  double averagedMer = 0.0;
  double averagedWeightedMerMsc = 0.0;
  bool averagesValid = false;
  double dopplerEstimateHz = 0.0;
  double dopplerSpreadHz = 0.0;
  double signalLevelDbuv = 0.0;
  bool signalLevelValid = false;
  DecodeStatus frameSyncStatus;
  DecodeStatus trackingStatus;

  // The MER the page shows: the MSC's channel-weighted MER, smoothed once measured. On a flat
  // channel it equals the plain MER; on a fading one the plain MER follows the few cells in a
  // fade (the ones the decoder weights least) and dips by 5 to 15 dB from frame to frame (the
  // Kuwait recording), while the weighted one measures the noise the decoder works against.
  double DisplayMer() const { return averagesValid ? averagedWeightedMerMsc : weightedMerMsc; }
};

// The front layer's channel measurements beyond the page's figures: the RSI recorder's delay
// profile, delay windows, spectrum, pilot gains and error peaks (filled only for an RSI run where
// they cost time), and mode E's largest Doppler frequency and rms delay spread for the decoder
// tool's report (0: none).
struct ChannelMeasurements {
  std::vector<double> powerDelayProfile;
  double pdpFirstDelayMs = 0.0;
  double pdpLastDelayMs = 0.0;
  std::vector<double> powerSpectralDensity;
  std::vector<double> delayWindowPercent{90.0, 95.0, 99.0};
  std::vector<double> delayWindowValues;
  std::vector<std::complex<double>> gainPilotGrid;
  std::int32_t gainPilotRows = 0;
  std::int32_t gainPilotCols = 0;
  double peakErrorToSignalDb = 0.0;
  double peakErrorToMeanDb = 0.0;
  double peakErrorFrequencyHz = 0.0;
  double interferencePeak1 = 0.0;
  double interferencePeak2 = 0.0;
  double dopplerMaxHz = 0.0;
  // The channel moves faster than the pilots sample it: dopplerMaxHz is then no measurement.
  bool dopplerBeyondLimit = false;
  bool dopplerLimitChecked = false;  // the flag above is a reading (DRM+), not a default
  double delaySpreadUs = std::numeric_limits<double>::quiet_NaN();  // NaN: not read (DRM30)
  double shortestDelayWindowMs = 0.0;
  double longestDelayWindowMs = 0.0;
};

// The statistics the RSI profile asks the front layer and the RSI recorder for.
struct RsiStatsRequests {
  bool delayStatsEnabled = false;
  bool dopplerStatsEnabled = false;
  bool extendedStatsEnabled = false;
};

// The channel beside its robustness mode as the FAC last configured it, and the input rate the
// front layer works at: the parameters hold it as one record (DRMParameters::channel), copied whole.
struct ChannelConfiguration {
  std::int32_t spectrumOccupancy = 3;
  std::int32_t sampleRate = 48000;
  std::shared_ptr<const rx::SuperframeLayout> cellLayout;  // of (mode, occupancy, rate)
  bool shortInterleaving = false;
  std::int32_t mscMode = 2;
  std::int32_t sdc16Qam = 0;
  std::int32_t modeESdcBit = 0;
};

// The channel and multiplex as the FAC and SDC last configured them, as one value.
struct ChannelSnapshot : ChannelConfiguration {
  RobustnessMode robustnessMode = RobustnessMode::None;
  MultiplexLengths multiplex;
  DecodeStatus facStatus;
  DecodeStatus sdcStatus;
  std::array<std::uint32_t, kNumServiceSlots> serviceIds{};  // kEmptyServiceId: no service

  bool AnyService() const {
    for (const std::uint32_t id : serviceIds)
      if (id != kEmptyServiceId) return true;
    return false;
  }
};

// Optional occupancy correction for a robustness mode: modes C and D only know occupancies 3 and 5,
// mode E only 0.
std::int32_t FitOccupancyToMode(RobustnessMode mode, std::int32_t occupancy);

}  // namespace drm
