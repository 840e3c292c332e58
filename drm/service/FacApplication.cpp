#include "drm/service/FacApplication.h"

#include <mutex>

#include "common/Log.h"

namespace drm {

namespace {
// One transmission frame lasts 400 ms in DRM30 and 100 ms in mode E; the FAC reconfiguration
// index counts superframes (3 and 4 frames).
constexpr std::int64_t kSuperframeMs = 1200;
constexpr std::int64_t kSuperframeMsModeE = 400;
}  // namespace

rx::FacParseContext MakeFacParseContext(DRMParameters& p) {
  ParamsLock lock(p);
  rx::FacParseContext c;
  c.modeE = p.robustnessMode == RobustnessMode::E;
  c.parseFailedCrc = p.acceptFailedFac;
  c.facMerDb = p.front.weightedMerFac;
  c.occupancy = p.channel.spectrumOccupancy;
  c.shortInterleaving = p.channel.shortInterleaving;
  c.mscModeCode = (p.channel.mscMode >= 0 && p.channel.mscMode <= 4) ? p.channel.mscMode : 2;
  c.sdcModeBit = p.channel.sdc16Qam == 0;
  c.modeESdcRateBit = p.channel.modeESdcBit;
  c.audioServices = p.numAudioServices.load();
  c.dataServices = p.numDataServices.load();
  for (int i = 0; i < kNumServiceSlots; ++i) {
    c.slots[i].inUse = p.services[i].HasService();
    c.slots[i].serviceId = static_cast<std::int32_t>(p.services[i].serviceId);
    c.slots[i].isData = p.services[i].isDataService != 0 ? 1 : 0;
  }
  c.reconfigurationIndex = p.reconfigurationIndex;
  return c;
}

bool ApplyFacUpdate(const rx::FacParseResult& u, bool enabled, std::int32_t contextIndex, DRMParameters& p) {
  ParamsLock lock(p);
  const bool modeE = p.robustnessMode == RobustnessMode::E;

  if (enabled) {
    if (u.toggle != -2) p.toggleFlag = u.toggle;
    if (u.identity != -1) p.facIdentity = u.identity;
  }

  if (u.channelUpdatePresent) {
    if (u.occupancyPresent) p.SetSpectrumOccupancy(u.occupancy >= 0 && u.occupancy <= 4 ? u.occupancy : 5);
    p.SetInterleaver(u.shortInterleaving);
    if (u.mscModePresent) p.SetMscMode(u.mscModeCode >= 0 && u.mscModeCode <= 4 ? u.mscModeCode : 2);
    if (u.sdcModePresent) p.SetSdcMode(u.sdc4Qam ? 0 : 1, u.modeESdcRateBit);
    if (u.audioServicesPresent && u.dataServicesPresent) p.SetServiceCounts(u.audioServices, u.dataServices);
  }

  if (enabled) {
    if (u.reconfigurationIndex >= 0) {
      const std::int64_t now = p.NowMs();
      if (u.reconfigurationIndex != p.reconfigurationIndex) {
        mivo::Logf("FAC-RECONF", "reconfiguration index %d -> %d", p.reconfigurationIndex,
                   u.reconfigurationIndex);
      }
      p.reconfigurationIndex = u.reconfigurationIndex;
      auto& t = p.facReceptionMs;
      const std::int64_t old0 = t[0], old2 = t[2];
      t[0] = now;
      t[2] = old0;
      t[3] = old2;
      t[1] = t[3];
      // A new countdown well after a stop announcement means the transmission goes on.
      const std::int64_t stopWindow = modeE ? 2 * kSuperframeMsModeE : 2 * kSuperframeMs;
      if (u.reconfigurationIndex != 0 && contextIndex == 0 && p.transmissionStopCount.load() > 0 &&
          now - p.transmissionStopMs > stopWindow) {
        p.transmissionStopCount.store(0);
        p.transmissionStopMs = -1;
      }
      if (u.reconfigurationAnnounced) p.reconfigurationAnnouncedMs.store(now);
      if (u.reconfigurationCountdown == 0) {
        p.reconfigurationTimeMs.store(now);
      } else if (u.reconfigurationCountdown > 0) {
        p.reconfigurationTimeMs.store(now + u.reconfigurationCountdown * (modeE ? kSuperframeMsModeE : kSuperframeMs));
      }
      if (u.reconfigurationEnded) p.InfoSink().Reset(true);
    }
    if (u.frameIndex != -1) p.framePosition = u.frameIndex;
  }

  for (const auto& s : u.services) {
    if (!s.confirmed || s.shortId >= static_cast<std::uint32_t>(kNumServiceSlots)) continue;
    p.ReplaceServiceSlot(s.shortId, s.serviceId);
    ServiceSlot& slot = p.services[s.shortId];
    p.slotLastAnnounced[s.shortId] = p.facApplyCount;
    slot.audioNotScrambled = s.audioCa == 0 ? 1 : 0;
    slot.dataNotScrambled = s.dataCa == 0 ? 1 : 0;
    slot.language = static_cast<std::int32_t>(s.language);
    p.SetServiceIsData(static_cast<std::int32_t>(s.shortId), s.isData != 0 ? 1 : 0);
    slot.serviceDescriptor = static_cast<std::int32_t>(s.descriptor);
  }

  if (u.servicesDelivered) {
    ++p.facApplyCount;
    p.ExpireGhostSlots(25);
  }
  return u.parsed;
}

}  // namespace drm
