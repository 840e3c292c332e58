#include "drm/service/SdcApplication.h"

#include <cstddef>
#include <vector>

#include "common/Log.h"
#include "drm/service/Utf8.h"

namespace drm {

namespace {

std::int32_t PlainMscCode(std::int32_t code) {
  return (code == 0 || code == 1 || code == 3 || code == 4) ? code : 2;
}

int VersionKind(std::int32_t entityType) {
  switch (entityType) {
    case 3: return SdcInfoSink::kAfLists;
    case 4: return SdcInfoSink::kSchedules;
    case 6: return SdcInfoSink::kAnnouncements;
    case 7: return SdcInfoSink::kRegions7;
    case 11: return SdcInfoSink::kOtherServices;
    default: return SdcInfoSink::kRegions13;
  }
}

SdcParseContext MakeContext(const DRMParameters& p, std::int64_t now) MIVO_REQUIRES(p.Mutex()) {
  SdcParseContext c;
  c.mscMode = PlainMscCode(p.channel.mscMode);
  c.nextChannelValid = p.next.channelValid;
  c.nextMscMode = PlainMscCode(p.next.channel.mscMode);
  c.lengthA = p.multiplex.lengthA;
  c.lengthB = p.multiplex.lengthB;
  c.nextMultiplexValid = p.next.multiplexValid;
  c.nextMultiplexAgeMs = now - p.next.multiplexTimeMs;
  c.nextLengthA = p.next.multiplex.lengthA;
  c.nextLengthB = p.next.multiplex.lengthB;
  return c;
}

}  // namespace

StreamSlot MakeStreamSlot(const DRMParameters& p, const SdcEntity& e) {
  StreamSlot s = e.audio;
  if (e.shortId < 0 || e.shortId >= kNumServiceSlots) return s;
  const StreamSlot& stored = p.services[e.shortId].audio;
  s.textMessage = stored.textMessage;
  s.sightingStamp = stored.sightingStamp;
  // The configuration bytes are left as the entity brought them: whether the stored ones carry
  // over is SetAudioParameters' decision (at the commit for a staged record).
  return s;
}

namespace {

// The announced next multiplex description.
void ApplyNextMultiplex(const SdcEntity& e, DRMParameters& p) MIVO_REQUIRES(p.Mutex()) {
  p.next.multiplex = e.multiplex;
  p.next.multiplexValid = true;
  p.next.multiplexTimeMs = p.NowMs();
}

// A data component of the current configuration: a repeat only restamps it.
void ApplyDataComponent(const SdcEntity& e, DRMParameters& p) MIVO_REQUIRES(p.Mutex()) {
  const int slot = e.shortId & 3;
  DataComponent c = e.data;
  auto& map = p.services[slot].dataComponents;
  const auto key = std::make_pair(c.streamId, c.packetId);
  auto it = map.find(key);
  if (it != map.end() && it->second.SameContent(c)) {
    it->second.sightingStamp = ++p.dataSightings;
    return;
  }
  if (it != map.end()) map.erase(it);
  c.sightingStamp = ++p.dataSightings;
  map.emplace(key, c);
  p.NotifyChanged();
}

// A data component staged for the next configuration.
void ApplyStagedDataComponent(const SdcEntity& e, DRMParameters& p) MIVO_REQUIRES(p.Mutex()) {
  const int slot = e.shortId & 3;
  p.next.data[slot] = e.data;
  p.next.dataStaged[slot] = true;
}

// One announcement entry, collected until the end of the block.
void ApplyAnnouncementEntry(const SdcEntity& e, DRMParameters& p) MIVO_REQUIRES(p.Mutex()) {
  p.announcementsCollecting.push_back(e.announcementEntry);
}

// The announced end of the transmission at the reconfiguration.
void ApplyTransmissionStop(DRMParameters& p) MIVO_REQUIRES(p.Mutex()) {
  p.next.ClearChannel();
  if (p.transmissionStopCount.fetch_add(1) == 0) {
    mivo::LogLine("TX-STOP",
                  "SDC announces that the transmission is discontinued at the "
                  "reconfiguration");
  }
  p.transmissionStopMs = p.NowMs();
}

// The parameter side of one event; the information sink's events are ApplyToSink's.
void ApplyToParameters(const SdcEntity& e, DRMParameters& p) MIVO_REQUIRES(p.Mutex()) {
  const int slot = e.shortId & 3;
  switch (e.kind) {
    case SdcEvent::kAfsIndex:
      p.afsIndex = e.afsIndex;
      p.announcementsCollecting.clear();
      break;
    case SdcEvent::kNextMultiplex:
      ApplyNextMultiplex(e, p);
      break;
    case SdcEvent::kNextAnnounced:
      p.reconfigurationAnnouncedMs.store(p.NowMs());
      break;
    case SdcEvent::kStreamLengths: {
      const int i = e.streamIndex;
      const MultiplexLengths& m = e.multiplex;
      MultiplexLengths& cur = p.multiplex;
      if (cur.lengthA[i] != m.lengthA[i] || cur.lengthB[i] != m.lengthB[i]) {
        cur.lengthA[i] = m.lengthA[i];
        cur.lengthB[i] = m.lengthB[i];
        p.NotifyChanged();
      }
      break;
    }
    case SdcEvent::kCurrentProtection:
      // The whole description: its lengths are those the block's kStreamLengths events, applied
      // before it, have just stored.
      p.multiplex = e.multiplex;
      break;
    case SdcEvent::kCommit:
      p.CommitSdcReconfiguration();
      break;
    case SdcEvent::kDiscardNext:
      p.next = NextConfiguration{};
      break;
    case SdcEvent::kNextChannel:
      p.next.channel = e.channel;
      p.next.channelValid = true;
      break;
    case SdcEvent::kLabel:
      SanitizeUtf8(e.bytes, Utf8Escape::kNone, p.services[slot].label);
      break;
    case SdcEvent::kAudio:
      p.SetAudioParameters(slot, MakeStreamSlot(p, e));
      break;
    case SdcEvent::kStagedAudio:
      p.next.audio[slot] = MakeStreamSlot(p, e);
      p.next.audioStaged[slot] = true;
      break;
    case SdcEvent::kDataComponent:
      ApplyDataComponent(e, p);
      break;
    case SdcEvent::kStagedDataComponent:
      ApplyStagedDataComponent(e, p);
      break;
    case SdcEvent::kLanguageCountry:
      p.services[slot].languageCode = SanitizeUtf8(e.languageCode);
      p.services[slot].countryCode = SanitizeUtf8(e.countryCode);
      break;
    case SdcEvent::kAnnouncementEntry:
      ApplyAnnouncementEntry(e, p);
      break;
    case SdcEvent::kEndOfBlock:
      p.announcements = p.announcementsCollecting;
      break;
    case SdcEvent::kExpiry:
      p.ExpireStaleComponents();
      break;
    case SdcEvent::kTransmissionStop:
      ApplyTransmissionStop(p);
      break;
    default:
      break;
  }
}

// The information sink's side of one event; called without the parameter lock (the sink has a
// mutex of its own).
void ApplyToSink(const SdcEntity& e, SdcInfoSink& store) {
  switch (e.kind) {
    case SdcEvent::kAfsIndex:
      store.NoteAfsIndex(e.afsIndex);
      break;
    case SdcEvent::kVersion:
      store.SetVersion(VersionKind(e.entityType), e.versionFlag);
      break;
    case SdcEvent::kFrequencyList:
      store.AddAfList(e.afList);
      break;
    case SdcEvent::kSchedule:
      store.AddSchedule(e.scheduleId, e.schedule);
      break;
    case SdcEvent::kRegion:
      store.AddRegion(e.regionId, e.region);
      break;
    case SdcEvent::kOtherService:
      store.AddOtherService(e.otherServiceEntry);
      break;
    case SdcEvent::kAnnouncement:
      store.AddAnnouncement(e.announcement);
      break;
    case SdcEvent::kTime:
      store.SetTimeAndDate(e.time);
      break;
    case SdcEvent::kMalformed:
      store.CountMalformedEntity();
      break;
    case SdcEvent::kFlagConflict:
      store.CountAfFlagConflict();
      break;
    case SdcEvent::kEmptyAnnouncement:
      store.CountEmptyAnnouncement();
      break;
    default:
      break;
  }
}

}  // namespace

// Two passes over the block's events, each in block order: the parameters' under one hold of their
// lock, then the sink's with it released, so the two locks are never held together here. The sink
// and the parameters keep no state of each other, so their relative order within a block is free.
DecodeState ApplySdc(const bool* apply, std::span<const std::uint8_t> bits, DRMParameters& p) {
  // Per thread and kept from block to block: parsing reuses its lists (no allocation per block).
  // A block applied from within the store's calls gets a result of its own.
  thread_local SdcBlockResult kept;
  thread_local bool keptInUse = false;
  SdcBlockResult nested;
  const bool useKept = !keptInUse;
  SdcBlockResult& result = useKept ? kept : nested;
  keptInUse = true;
  struct Release {
    bool active;
    ~Release() {
      if (active) keptInUse = false;
    }
  } release{useKept};
  // The events applied: the leading ones read while `apply` held.
  std::size_t applied = 0;
  {
    ParamsLock lock(p);
    SdcBlockParser::Parse(bits, MakeContext(p, p.NowMs()), result);
    for (const SdcEntity& e : result.events) {
      if (apply == nullptr || !*apply) break;
      ApplyToParameters(e, p);
      ++applied;
    }
  }
  SdcInfoSink& store = p.InfoSink();
  for (std::size_t i = 0; i < applied; ++i) {
    if (!*apply) break;
    ApplyToSink(result.events[i], store);
  }
  return result.status;
}

}  // namespace drm
