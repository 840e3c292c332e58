// The data half of the service supervisor: the Journaline page of the selected service, the
// MOT slideshow images of every service, SPI service information with the station logos and the
// programme guide, and the warning state (EWF and emergency broadcasts). Each cycle takes what
// the data decoders finished and publishes it into the ReceptionState.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/Log.h"
#include "drm/data/EmergencyTables.h"
#include "drm/service/Utf8.h"
#include "pipeline/ImagePixelCount.h"
#include "pipeline/ServiceSupervisor.h"

namespace mivo::pipeline {

namespace {

constexpr std::int32_t kJournalineType = 0x44A;
constexpr std::int32_t kSlideshowType = 2;
// SPI objects taken from one stream per cycle: a burst is spread over several cycles.
constexpr int kSpiObjectsPerCycle = 16;
constexpr std::uint64_t kSlideReportEvery = 20;

struct SlideTap {
  std::uint32_t serviceId = 0;
  std::int32_t stream = 0;
  std::int32_t packetId = 0;
};

const char* SpiImageMime(std::int32_t subType) {
  switch (subType) {
    case 0:
      return "image/gif";
    case 1:
      return "image/jpeg";
    case 2:
      return "image/bmp";
    default:
      return "image/png";
  }
}

}  // namespace

// Step 15: the page of the Journaline object asked for, from the selected service's streams.
void ServiceSupervisor::Journaline(drm::DRMParameters* p) {
  if (!p) return;
  std::set<std::int32_t> streams;
  bool carries = false;
  std::int32_t named = 0;
  {
    drm::ParamsLock lock(*p);
    const std::int32_t sel = state_.service.ChosenService();
    if (sel < 0 || sel > 3) return;
    for (const auto& [key, c] : p->services[static_cast<std::size_t>(sel)].dataComponents) {
      if (c.streamId >= 0 && c.streamId <= 3) streams.insert(c.streamId);
      if (c.domain == 1 && c.userApplicationType == kJournalineType) {
        carries = true;
        named = c.applicationWord;
      }
    }
  }
  if (!carries) return;
  // The object id of the first Journaline component seen stays for the whole run, also when it
  // is 0 (the main menu) and a later component names another.
  if (!journaline_id_fixed_) {
    journaline_id_fixed_ = true;
    journaline_object_id_ = named;
  }
  const std::int32_t objectId = journaline_object_id_;
  for (const std::int32_t t : streams) {
    drm::Layer4DataDecoder* d = chain_.DataDecoderAt(t);
    if (!d || !d->IsRunning() || !d->CarriesJournaline()) continue;
    const drm::JournalinePage page = d->GetJournalinePage(static_cast<std::uint32_t>(objectId));
    // The lowest stream that carries Journaline answers, even with an empty page.
    if (page.title.empty() && page.items.empty()) return;
    state_.journaline.Update([&](JournalineSnapshot& s) {
      s.objectId = objectId;
      s.title = page.title;
      s.itemTexts.clear();
      s.itemLinks.clear();
      for (const auto& item : page.items) {
        s.itemTexts.push_back(item.text);
        s.itemLinks.push_back(item.link);
      }
    });
    return;
  }
}

// Step 16: one finished slideshow object per slideshow component and cycle.
void ServiceSupervisor::Slides(drm::DRMParameters* p) {
  if (!p) return;
  std::int64_t selSid = -1;
  std::vector<SlideTap> taps;
  {
    drm::ParamsLock lock(*p);
    const std::int32_t sel = state_.service.ChosenService();
    if (sel >= 0 && sel <= 3 && p->services[static_cast<std::size_t>(sel)].HasService())
      selSid = p->services[static_cast<std::size_t>(sel)].serviceId;
    for (const auto& slot : p->services) {
      if (!slot.HasService()) continue;
      for (const auto& [key, c] : slot.dataComponents)
        if (c.domain == 1 && c.userApplicationType == kSlideshowType && c.streamId >= 0 && c.streamId <= 3)
          taps.push_back({slot.serviceId, c.streamId, c.packetId});
    }
  }
  const unsigned selShown = selSid < 0 ? 0u : static_cast<unsigned>(selSid);
  const bool verbose = chain_.Builder().Options().diagnostics.slides;
  if (verbose && slide_reports_++ % kSlideReportEvery == 0) {
    std::string line = "selSid=";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%06X taps=", selShown);
    line += buf;
    for (const auto& t : taps) {
      drm::Layer4DataDecoder* d = chain_.DataDecoderAt(t.stream);
      std::snprintf(buf, sizeof buf, "{%06X s%d p%d run=%d} ", t.serviceId, t.stream, t.packetId,
                    d && d->IsRunning() ? 1 : 0);
      line += buf;
    }
    line += "cached=";
    state_.slides.Update([&](const std::map<std::uint32_t, SlideImage>& slides) {
      for (const auto& [sid, img] : slides) {
        std::snprintf(buf, sizeof buf, "%06X:%zuB ", sid, img.body.size());
        line += buf;
      }
    });
    LogLine("SLIDE", line);
  }
  for (const auto& t : taps) {
    drm::Layer4DataDecoder* d = chain_.DataDecoderAt(t.stream);
    if (!d || !d->IsRunning()) continue;
    drm::MotObject object;
    if (!d->TakeSlideshowObject(object, t.packetId) || !object.valid || object.body.empty()) continue;
    if (verbose)
      Logf("SLIDE", "CAPTURED sid=%06X '%s' %zuB (stream=%d pkt=%d, sel=%06X)", t.serviceId,
                   drm::PrintableText(object.contentName).c_str(), object.body.size(), t.stream, t.packetId, selShown);
    SlideImage image{std::move(object.body), std::move(object.mimeType), std::move(object.contentName)};
    state_.slides.Update([&](std::map<std::uint32_t, SlideImage>& slides) { slides[t.serviceId] = image; });
    if (static_cast<std::int64_t>(t.serviceId) == selSid) state_.currentSlide.Set({std::move(image), true});
  }
}

// Step 17: SPI documents and images, the station logos and the programme guide.
void ServiceSupervisor::Spi(drm::DRMParameters* p) {
  if (!chain_.Builder().Options().spi) return;
  // Resolved only when the file is used: the default path creates its folder.
  const auto cachePath = [this] { return logo_cache_path_.empty() ? drm::LogoCachePath() : logo_cache_path_; };
  if (!logo_cache_loaded_) {
    logo_cache_loaded_ = true;
    drm::StationLogoMap cached;
    if (load_logo_cache_) drm::LoadLogoCache(cached, cachePath());
    if (!cached.empty()) {
      std::size_t size = 0;
      state_.stationLogos.Update([&](drm::StationLogoMap& logos) {
        for (auto& [sid, logo] : cached) logos.emplace(sid, std::move(logo));
        size = logos.size();
      });
      if (chain_.Builder().Options().diagnostics.spi) Logf("SPI", "%zu logos loaded from the cache", size);
    }
  }
  bool changed = false;
  for (std::int32_t t = 0; t < 4; ++t) {
    drm::Layer4DataDecoder* d = chain_.DataDecoderAt(t);
    if (!d || !d->IsRunning()) continue;
    for (int i = 0; i < kSpiObjectsPerCycle; ++i) {
      drm::MotObject o;
      if (!d->TakeSpiObject(o, -1)) break;
      if (!o.valid || o.body.empty()) {
        state_.spiObjectsSkipped.fetch_add(1);
        continue;
      }
      if (o.contentType == 7 && o.contentSubType == 0) {
        changed = spi_directories_[static_cast<std::size_t>(t)].Decode(o.body.data(), o.body.size()) || changed;
      } else if (o.contentType == 7 && o.contentSubType == 1) {
        if (spi_programme_info_.Decode(o.body.data(), o.body.size(), o.transportId, o.contentName)) {
          changed = true;
          if (spi_programme_info_.revision() != spi_published_revision_) {
            spi_published_revision_ = spi_programme_info_.revision();
            PublishProgrammeGuide();
          }
        }
      } else if (o.contentType == 2) {
        spi_images_[o.contentName] = {std::move(o.body), SpiImageMime(o.contentSubType)};
        changed = true;
      } else {
        state_.spiObjectsSkipped.fetch_add(1);
      }
    }
  }
  const bool listed = std::any_of(spi_directories_.begin(), spi_directories_.end(),
                                  [](const drm::SpiServiceDirectory& d) { return !d.services().empty(); });
  if (!changed || !listed || !p) return;
  std::vector<std::pair<std::uint32_t, const drm::StationLogo*>> pairs;
  {
    drm::ParamsLock lock(*p);
    for (const auto& slot : p->services) {
      if (!slot.HasService() || slot.serviceId == 0) continue;
      const drm::StationLogo* best = nullptr;
      std::int32_t bestCount = -1;
      // The service's logo names from every stream's document, in stream order.
      for (const auto& directory : spi_directories_)
        for (const auto& name : directory.FindBySid(slot.serviceId)) {
          const auto it = spi_images_.find(name);
          if (it == spi_images_.end()) continue;
          const std::int32_t count = ImagePixelCount(it->second.data.data(), it->second.data.size());
          if (count > bestCount) {
            bestCount = count;
            best = &it->second;
          }
        }
      if (best) pairs.emplace_back(slot.serviceId, best);
    }
  }
  if (pairs.empty()) return;
  bool grew = false;
  std::string file;
  state_.stationLogos.Update([&](drm::StationLogoMap& logos) {
    const std::size_t before = logos.size();
    for (const auto& [sid, logo] : pairs) logos[sid] = *logo;
    grew = logos.size() != before;
    if (grew) {
      if (chain_.Builder().Options().diagnostics.spi) Logf("SPI", "logos matched to %zu services", logos.size());
      // The file's bytes straight from the map: one copy of the images, not a map copy and then
      // the file's.
      file = drm::LogoCacheBytes(logos);
    }
  });
  // A service's first logo is worth keeping across runs; a better one for a known service is not.
  // The writer's thread replaces the file crash-safely while the cycle goes on.
  if (grew) logo_cache_writer_.Write(cachePath(), std::move(file));
}

void ServiceSupervisor::PublishProgrammeGuide() {
  ProgrammeGuide guide;
  for (const auto& [key, schedule] : spi_programme_info_.schedules()) {
    if (schedule.serviceId == 0) continue;
    auto& entries = guide[schedule.serviceId];
    entries.insert(entries.end(), schedule.programmes.begin(), schedule.programmes.end());
  }
  std::size_t total = 0;
  for (auto& [sid, entries] : guide) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const drm::SpiProgramme& a, const drm::SpiProgramme& b) { return a.start < b.start; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const drm::SpiProgramme& a, const drm::SpiProgramme& b) {
                                return a.start == b.start && a.name == b.name;
                              }),
                  entries.end());
    total += entries.size();
  }
  const std::size_t services = guide.size();
  state_.programmeGuide.Set(std::move(guide));
  state_.guideRevision.fetch_add(1);
  if (chain_.Builder().Options().diagnostics.spi) Logf("SPI", "programme guide updated: %zu services, %zu programmes", services, total);
}

// Step 18: the EWF of the SDC and the emergency broadcasts of the data streams.
void ServiceSupervisor::Emergency(drm::DRMParameters* p) {
  if (!p) return;
  EmergencySnapshot s;
  if (ewf_enabled_.load()) {
    s.ewfActive = p->ewfActive.load() != 0;
    s.ewfShortId = p->ewfForcedShortId.load();
    const std::uint16_t mask = p->ewfShortIdMask.load();
    s.ewfServiceMask = mask & 0xF;
  }
  if (gb_emergency_enabled_.load()) {
    for (std::int32_t t = 0; t < 4; ++t) {
      drm::Layer4DataDecoder* d = chain_.DataDecoderAt(t);
      drm::EmergencyBroadcastManager* m = d ? d->GetEmergencyManager(-1) : nullptr;
      if (!m || !m->HasData()) continue;
      s.hasData = true;
      s.stateRevision += m->GetStateRevision();
      m->AppendAlertTexts(s.alerts);
      for (const auto& e : m->GetIndexEntries().entries)
        s.indexLines.push_back(EmergencyIndexLine(e.ebmId, e.typeCode, e.level, e.startText, e.endText));
      for (const auto& c : m->GetRecentCommands(20)) s.recentCommands.emplace_back(drm::emergency::EmergencyCommandTypeName(c.command.type));
      const drm::EmergencyControlState cs = m->GetControlState();
      if (cs.clockValid || cs.lockValid || cs.rebackValid || cs.rebackPeriodValid || cs.volumeValid) s.controlState = cs;
    }
  }
  state_.emergency.Set(std::move(s));
}

// Steps 19, 21 and 22: the receiver position and the AF snapshot, then the AF switching
// controller and the announcement switcher on the owner's objects.
void ServiceSupervisor::ServiceFollowing(drm::DRMParameters* p) {
  drm::SdcInfoChain* info = chain_.SdcInfo();
  if (!p || info == nullptr) return;
  drm::SdcInfoPublisher& publisher = info->Publisher();
  publisher.SetReceiverPosition(control_.Position());
  const ServiceFollowingTargets f = control_.Following();
  const drm::AfSnapshot snapshot = f.holder ? f.holder->Refresh(publisher) : publisher.GetSnapshot();
  const std::int32_t selected = state_.service.Heard();
  if (f.afs) {
    drm::AfsReceptionQuality q;
    q.snrDb = state_.snrDb.load();
    q.facOk = state_.statusWords[1].load() == 1 ? 1 : 0;
    q.sdcOk = state_.statusWords[2].load() == 1 ? 1 : 0;
    q.audioOk = state_.audioQualityLevel.load() == 1 ? 1 : 0;
    f.afs->SetSuspended(f.announcements && f.announcements->GetStatus().active);
    f.afs->Update(snapshot, q, selected, NowMs());
    f.afs->TakeSwitchedService();
  }
  if (!f.announcements) return;
  const double current = control_.CurrentFrequencyKhz();
  const auto currentKhz = static_cast<std::int32_t>(current + 0.5);
  const drm::AnnouncementAction a = f.announcements->Update(snapshot, selected, currentKhz);
  const bool usable = a.kHz != 0 && control_.IsFrequencyValid(a.kHz);
  if (a.kind == drm::AnnouncementAction::kRetune) {
    if (usable) control_.SetFrequency(a.kHz);
  } else if (a.kind == drm::AnnouncementAction::kReturn) {
    if (usable && a.kHz != currentKhz) control_.SetFrequency(a.kHz);
    if (a.service >= 0) SelectService(p, a.service);
  }
}

}  // namespace mivo::pipeline
