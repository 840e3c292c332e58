/*
 * Turns one service slot of the decoded parameters into the texts, bit rates and flags the service
 * list shows. BuildServiceInfo derives codec, rates and data application names, and
 * MakeServiceEntry wraps its result with flags read from the same slot. Both read the shared
 * parameters without locking, so one lock held by the caller has to span the whole call.
 */
#include "pipeline/ServiceInfo.h"

#include <set>
#include <vector>

namespace mivo::pipeline {

namespace {

// Application types of ETSI TS 101 968 that the list names.
std::string ApplicationName(const drm::DataComponent& c) {
  if (c.packetMode != 1) return "Data";
  switch (c.userApplicationType) {
    case 2: return "MOT Slide";
    case 3: return "MOT Web";
    case 4: return "TPEG";
    case 7: return "EPG";
    case 1098: return "Journaline";
    default: return "Data(" + std::to_string(c.userApplicationType) + ")";
  }
}

// Indexes the length arrays unchecked, so callers test the stream's range first. With 1000 bytes
// in A and B together at 2.5 frames a second: 1000 * 8 * 2.5 / 1000 = 20 kbit/s.
double StreamKbps(const drm::DRMParameters& p, int stream, double framesPerSecond) MIVO_REQUIRES(p.Mutex()) {
  const auto s = static_cast<std::size_t>(stream);
  return (p.multiplex.lengthA[s] + p.multiplex.lengthB[s]) * 8.0 * framesPerSecond / 1000.0;
}

}  // namespace

ServiceInfo BuildServiceInfo(int slot, const drm::DRMParameters& p) {
  ServiceInfo info;
  if (slot < 0 || slot >= drm::kNumServiceSlots) return info;
  const drm::ServiceSlot& s = p.services[static_cast<std::size_t>(slot)];
  info.label = s.label;
  info.serviceId = s.serviceId;
  info.facLanguage = s.language;
  info.languageText = s.languageCode;
  info.countryText = s.countryCode;
  info.programmeType = s.serviceDescriptor;
  info.isAudio = s.isDataService == 0;
  const double f = p.robustnessMode == drm::RobustnessMode::E ? 10.0 : 2.5;
  if (info.isAudio) {
    switch (s.audio.audioCoding) {
      case 0: info.codec = s.audio.sbr == 1 ? "HE-AAC" : "AAC"; break;
      case 1: info.codec = "Opus"; break;
      case 3: info.codec = "USAC"; break;
      default: info.codec = "Unknown"; break;
    }
    info.audioStream = s.audio.streamId;
    if (s.audio.streamId >= 0 && s.audio.streamId < drm::kNumStreams)
      info.audioBitrateKbps = StreamKbps(p, s.audio.streamId, f);
  }
  if (!s.dataComponents.empty()) {
    std::vector<std::string> names;
    // Components may share a stream, so the set counts its rate once: streams 2, 2 and 3 add the
    // rates of 2 and 3. Being ordered, it also gives the lowest stream first.
    std::set<int> streams;
    for (const auto& [key, c] : s.dataComponents) {
      std::string name = ApplicationName(c);
      bool seen = false;
      for (const auto& n : names) seen = seen || n == name;
      if (!seen) names.push_back(std::move(name));
      if (c.streamId >= 0 && c.streamId < drm::kNumStreams) streams.insert(c.streamId);
    }
    for (std::size_t i = 0; i < names.size(); ++i) info.dataApplications += (i ? ", " : "") + names[i];
    if (!streams.empty()) info.firstDataStream = *streams.begin();
    for (int st : streams) info.dataBitrateKbps += StreamKbps(p, st, f);
  } else if (!info.isAudio) {
    info.dataApplications = "Data";
  }
  return info;
}

ServiceEntry MakeServiceEntry(int slot, const drm::DRMParameters& p) {
  // Indexed before BuildServiceInfo checks the range, so the slot must already be valid here.
  const drm::ServiceSlot& s = p.services[static_cast<std::size_t>(slot)];
  ServiceEntry e;
  e.info = BuildServiceInfo(slot, p);
  const ServiceInfo& info = e.info;
  e.valid = true;
  e.hasText = info.isAudio ? (s.audio.textFlag != 0 ? 1 : 0) : 0;
  // -1 means no component is listed, so nothing can be said yet; 0 means components are listed but
  // none of that type.
  if (s.dataComponents.empty()) {
    e.hasJournaline = e.hasSlideshow = -1;
  } else {
    e.hasJournaline = e.hasSlideshow = 0;
    for (const auto& [key, c] : s.dataComponents) {
      if (c.userApplicationType == 1098) e.hasJournaline = 1;
      if (c.userApplicationType == 2) e.hasSlideshow = 1;
    }
  }
  // The source flags say "not scrambled", so 0 there becomes 1 here.
  e.audioCa = s.audioNotScrambled == 0 ? 1 : 0;
  e.dataCa = s.dataNotScrambled == 0 ? 1 : 0;
  // Depends on the exact "Unknown" text set in BuildServiceInfo.
  e.audioMode = info.isAudio && info.codec != "Unknown" ? s.audio.audioMode : -1;
  e.textMessage = s.audio.textMessage;
  return e;
}

}  // namespace mivo::pipeline
