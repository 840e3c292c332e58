/*
 * Works out on each Tick whether an emergency warning is active and which service should play, and
 * publishes both in the shared parameters. Announcement entries are remembered between ticks, so a
 * short reception gap does not end a warning. forcing_ makes the override a two-state latch, and
 * Tick returns true only when that latch changes.
 */
#include "drm/data/EwfMonitor.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Log.h"

namespace drm {

namespace {
constexpr std::uint16_t kWarningAlarm = 1u << 3;  // ES 201 980 announcement bit 3
constexpr std::int32_t kAlarmProgrammeType = 30;
}  // namespace

EwfMonitor::~EwfMonitor() {
  if (verbose_ && updates_ > 0) {
    mivo::Logf("EWF",
               "summary: updates=%d framesWithEntity6=%d framesEwfActive=%d activations=%d "
               "deactivations=%d switchingSeen=0x%x",
               updates_, framesWithEntity6_, framesEwfActive_, activations_, deactivations_,
               switchingSeen_);
  }
}

bool EwfMonitor::Tick(DRMParameters& p) {
  ++updates_;
  const std::vector<AnnouncementEntry> entries = p.GetAnnouncementEntries();
  if (entries.empty()) {
    // Entries count as gone after 8 consecutive good blocks without entity 6.
    if (++missCount_ >= 8) definitions_.clear();
  } else {
    ++framesWithEntity6_;
    missCount_ = 0;
    for (const auto& e : entries) {
      // Entries are merged by id: one missing from a non-empty set keeps its last flags until the
      // whole store is cleared.
      definitions_[e.id] = e;
      switchingSeen_ |= e.switchingFlags;
    }
  }
  if (verbose_) {
    std::string line = "tick: anns=" + std::to_string(entries.size()) +
                       " defs=" + std::to_string(definitions_.size()) +
                       " miss=" + std::to_string(missCount_);
    char buf[128];
    for (const auto& e : entries) {
      std::snprintf(buf, sizeof buf, " {carrier=%u sameMux=%u support=0x%x switch=0x%x ewf=%u}",
                    e.id, e.otherService, e.supportFlags, e.switchingFlags,
                    (e.switchingFlags >> 3) & 1u);
      line += buf;
    }
    mivo::LogLine("EWF", line);
  }

  const AnnouncementEntry* w = nullptr;
  // The first entry with the alarm bit wins. The pointer stays valid because definitions_ is not
  // changed again in this tick.
  for (const auto& [id, e] : definitions_) {
    if (e.switchingFlags & kWarningAlarm) {
      w = &e;
      break;
    }
  }
  std::int32_t target = -1;
  bool alarmProgramme = false;
  {
    // The slot test and the programme-type scan both read service slots, which the FAC and SDC
    // application write on other threads: read them under the parameter lock.
    ParamsLock lock(p);
    // The id is checked against the slot count before it is used as an index.
    if (w != nullptr && w->otherService == 0 && w->id < kNumServiceSlots) {
      const ServiceSlot& s = p.services[w->id];
      if (s.HasService() && s.isDataService == 0) target = w->id;
    }
    for (const auto& s : p.services) {
      if (s.HasService() && s.isDataService == 0 && s.serviceDescriptor == kAlarmProgrammeType) {
        // This makes the warning active but sets no target, so by itself it cannot start the
        // override.
        alarmProgramme = true;
      }
    }
  }
  const bool active = w != nullptr || alarmProgramme;
  if (active) ++framesEwfActive_;
  // One bit per short id: target 2 gives 0x4, and no target gives 0.
  p.ewfShortIdMask.exchange(target >= 0 ? static_cast<std::uint16_t>(1u << target) : 0);
  p.ewfActive.exchange(active ? 1 : 0);

  // While forcing, a changed target updates the mask but not the forced service.
  if (active && forcing_ == 0 && target >= 0) {
    p.ewfForcedShortId.exchange(target);
    forcing_ = 1;
    forcedShortId_ = target;
    ++activations_;
    mivo::Logf("EWF", "ACTIVATE -> forcing playback to service shortId=%d", target);
    return true;
  }
  // Losing only the target does not release the override; both warning signs must be gone.
  if (!active && forcing_ == 1) {
    p.ewfForcedShortId.exchange(-1);
    forcing_ = 0;
    forcedShortId_ = -1;
    ++deactivations_;
    mivo::LogLine("EWF", "DEACTIVATE -> releasing override, restoring service");
    return true;
  }
  return false;
}

}  // namespace drm
