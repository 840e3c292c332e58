#pragma once
// SDC block parser (ETSI ES 201 980, clause 6.4): checks the block's CRC-16 and turns its data
// entities into an ordered list of events for ApplySdc. Pure function of the block and a context
// that ApplySdc builds from DRMParameters; decisions that depend on earlier state (did the
// multiplex change, is this the announced configuration) are taken here, so the event list
// already says what to do.
//
// Input: one byte per bit (non-zero = 1) in the MDI "sdc_" form: 4 zero bits, the 4-bit AFS index,
// n data bytes, the 16-bit CRC, n = floor((bits - 20) / 8). A field that runs past the end reads
// as 0, so truncated or hostile blocks never read out of bounds.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "drm/service/ParameterRecords.h"
#include "drm/service/SdcInfoSink.h"
#include "drm/stream/DecodeState.h"

namespace drm {

enum class SdcEvent : std::int32_t {
  kAfsIndex = 0,
  kNextMultiplex = 1,
  kNextAnnounced = 2,
  kStreamLengths = 4,
  kCurrentProtection = 5,
  kCommit = 6,
  kDiscardNext = 7,
  kNextChannel = 8,
  kLabel = 9,
  kAudio = 10,
  kStagedAudio = 11,
  kDataComponent = 12,
  kStagedDataComponent = 13,
  kLanguageCountry = 15,
  kAnnouncementEntry = 16,
  kEndOfBlock = 17,
  kExpiry = 18,
  kVersion = 19,
  kFrequencyList = 20,
  kSchedule = 21,
  kRegion = 22,
  kOtherService = 23,
  kAnnouncement = 24,
  kTime = 25,
  kMalformed = 26,
  kFlagConflict = 27,
  kEmptyAnnouncement = 28,
  kTransmissionStop = 29,
};

// One event. Fields a kind does not use stay at their defaults. The parameters' kinds carry the
// parameters' own records, and the alternative-frequency kinds (19 to 25) the information sink's,
// which ApplySdc hands on as they are.
struct SdcEntity {
  SdcEvent kind = SdcEvent::kAfsIndex;
  std::int32_t afsIndex = 0;
  // Multiplex (kinds 1, 4, 5): the description read (kind 1 the announced next one, kind 5 the
  // current one); kind 4 only the lengths of the stream that changed, lengthA/B[streamIndex].
  MultiplexLengths multiplex;
  std::int32_t streamIndex = 0;
  AnnouncedChannel channel;  // next channel parameters (kind 8)
  // Service-related (kinds 9 to 13, 15)
  std::int32_t shortId = 0;
  std::vector<std::uint8_t> bytes;  // label (9)
  // Audio parameters (kinds 10, 11), without what only the parameters keep (the text message, the
  // stamp); no codec configuration bytes: the service's stored ones stay.
  StreamSlot audio;
  DataComponent data;  // data component (kinds 12, 13), as the parameters keep it
  std::array<std::uint8_t, 3> languageCode{};
  std::array<std::uint8_t, 2> countryCode{};
  AnnouncementEntry announcementEntry;  // kind 16, as the parameters keep it
  // Version (19) and the version flag of 16
  std::int32_t entityType = 0;
  std::uint8_t versionFlag = 0;
  AfListEntry afList;                 // 20
  std::uint8_t scheduleId = 0;        // 21: the schedule the entry belongs to
  AfScheduleEntry schedule;           // 21
  std::uint8_t regionId = 0;          // 22: the region the area belongs to
  AfRegionArea region;                // 22
  OtherServiceEntry otherServiceEntry;  // 23
  AfAnnouncementEntry announcement;   // 24
  SdcTimeAndDate time;                // 25
};

struct SdcParseContext {
  std::int32_t mscMode = 2;  // 0, 1, 3, 4 or 2
  bool nextChannelValid = false;
  std::int32_t nextMscMode = 2;
  std::array<std::int32_t, 4> lengthA{}, lengthB{};
  bool nextMultiplexValid = false;
  std::int64_t nextMultiplexAgeMs = 0;
  std::array<std::int32_t, 4> nextLengthA{}, nextLengthB{};
};

struct SdcBlockResult {
  DecodeState status = DecodeState::kGood;  // kFailed: CRC error, kDamaged: malformed
  std::int32_t afsIndex = -1;
  std::vector<SdcEntity> events;
};


class SdcBlockParser {
 public:
  static SdcBlockResult Parse(std::span<const std::uint8_t> bits, const SdcParseContext& context);
  // The same into `out`, replacing its events. The event list keeps its capacity and the byte
  // lists of the events it held go to a per-thread pool the next blocks draw from, so parsing
  // block after block into one result allocates nothing once the first blocks have been seen.
  static void Parse(std::span<const std::uint8_t> bits, const SdcParseContext& context, SdcBlockResult& out);

 private:
  SdcBlockParser(std::span<const std::uint8_t> bits, const SdcParseContext& context, SdcBlockResult& result);
  void Run();
  std::uint32_t Read(int width);
  std::int32_t ReadSigned(int width);
  std::uint32_t BitAt(std::size_t index) const;
  SdcEntity& Emit(SdcEvent kind);
  void EmitVersion(std::int32_t entityType, int version);

  // Entity parsers: true on success, false when malformed.
  bool Multiplex(int length, int version);
  bool Label(int length);
  bool AlternativeFrequencies(int length, int version);
  bool Schedule(int length, int version);
  bool ApplicationInfo(int length, int version);
  bool Announcement(int length, int version);
  bool Region(int length, int version);
  bool TimeAndDate(int length);
  bool AudioInfo(int length, int version);
  bool ChannelParameters(int length, int version);
  bool OtherServices(int length, int version);
  bool LanguageCountry(int length);
  bool DetailedRegion(int length, int version);

  SdcBlockResult& result_;
  std::span<const std::uint8_t> bits_;
  std::size_t pos_ = 0;
  SdcParseContext ctx_;
  bool nextChannelSeen_;
  bool nextMultiplexKnown_;
  std::int64_t nextMultiplexAgeMs_;
  std::array<std::int32_t, 4> nextA_, nextB_;
  std::int32_t nextMscMode_;
};

}  // namespace drm
