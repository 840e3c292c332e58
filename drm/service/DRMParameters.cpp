#include "drm/service/DRMParameters.h"

#include <chrono>
#include <cinttypes>

#include "common/Log.h"

#include "drm/rx/SuperframeLayout.h"

namespace drm {

namespace {

constexpr const char* kTag = "DRMParameters";

// The process-wide layout cache of the physical layer.
DRMParameters::LayoutPtr CachedLayout(RobustnessMode mode, int occupancy, int rate) {
  return rx::getSuperframeLayout(mode, occupancy, rate);
}

DRMParameters::LayoutSource DefaultLayoutSource() { return CachedLayout; }

}  // namespace

std::int32_t FitOccupancyToMode(RobustnessMode mode, std::int32_t occupancy) {
  if (mode == RobustnessMode::None || mode < RobustnessMode::C) return occupancy;
  if (mode == RobustnessMode::C || mode == RobustnessMode::D) return (occupancy == 3 || occupancy == 5) ? occupancy : 3;
  return 0;  // mode E
}

DRMParameters::DRMParameters()
    : clock_(&mivo::Clock::System()), layoutSource_(DefaultLayoutSource()) {}

DRMParameters::~DRMParameters() = default;

void DRMParameters::SetClock(mivo::Clock& clock) {
  ParamsLock lock(*this);
  clock_.store(&clock);
  if (infoSink_) infoSink_->SetClock(clock);
}

std::int64_t DRMParameters::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.load()->Now().time_since_epoch())
      .count();
}

FrontLayerSnapshot DRMParameters::FrontLayer() const {
  ParamsLock lock(*this);
  return front;
}

ChannelSnapshot DRMParameters::Channel() const {
  ChannelSnapshot c;
  ParamsLock lock(*this);
  static_cast<ChannelConfiguration&>(c) = channel;
  c.robustnessMode = robustnessMode;
  c.multiplex = multiplex;
  c.facStatus = facStatus;
  c.sdcStatus = sdcStatus;
  for (int i = 0; i < kNumServiceSlots; ++i) c.serviceIds[i] = services[i].serviceId;
  return c;
}

MultiplexLengths DRMParameters::Multiplex() const {
  ParamsLock lock(*this);
  return multiplex;
}

std::array<ServiceSlot, kNumServiceSlots> DRMParameters::Services() const {
  ParamsLock lock(*this);
  return services;
}

RobustnessMode DRMParameters::GetRobustnessMode() {
  ParamsLock lock(*this);
  return robustnessMode;
}

std::int32_t DRMParameters::GetSpectrumOccupancy() {
  ParamsLock lock(*this);
  return channel.spectrumOccupancy;
}

std::int32_t DRMParameters::GetSampleRate() {
  ParamsLock lock(*this);
  return channel.sampleRate;
}

void DRMParameters::SetRobustnessMode(RobustnessMode mode) {
  ParamsLock lock(*this);
  if (mode == robustnessMode) return;
  robustnessMode = mode;
  channel.spectrumOccupancy = FitOccupancyToMode(mode, channel.spectrumOccupancy);
  UpdateCellLayout();
}

void DRMParameters::SetSpectrumOccupancy(std::int32_t occupancy) {
  ParamsLock lock(*this);
  if (robustnessMode != RobustnessMode::None) {
    const RobustnessMode m = robustnessMode;
    const bool rejected = ((m == RobustnessMode::C || m == RobustnessMode::D) && occupancy != 3 && occupancy != 5) ||
                          (m == RobustnessMode::E && occupancy != 0);
    if (rejected) {
      mivo::Logf("DRM", "SO %d undefined for mode %d \xE2\x80\x94 ignored", occupancy, ModeCode(m));
      return;
    }
  }
  if (occupancy == channel.spectrumOccupancy) return;
  channel.spectrumOccupancy = occupancy;
  if (robustnessMode != RobustnessMode::None) UpdateCellLayout();
}

void DRMParameters::SetSampleRate(std::int32_t hz) {
  ParamsLock lock(*this);
  channel.sampleRate = hz;
}

void DRMParameters::SetMscMode(std::int32_t code) {
  ParamsLock lock(*this);
  channel.mscMode = code;
}

void DRMParameters::SetSdcMode(std::int32_t sdc16, std::int32_t modeEBit) {
  ParamsLock lock(*this);
  channel.sdc16Qam = sdc16;
  channel.modeESdcBit = modeEBit;
}

void DRMParameters::SetInterleaver(bool shortIl) {
  ParamsLock lock(*this);
  channel.shortInterleaving = shortIl;
}

DRMParameters::LayoutPtr DRMParameters::GetCellLayout() {
  ParamsLock lock(*this);
  return channel.cellLayout;
}

void DRMParameters::SetLayoutSource(LayoutSource source) {
  ParamsLock lock(*this);
  layoutSource_ = source ? std::move(source) : DefaultLayoutSource();
}

void DRMParameters::UpdateCellLayout() {
  if (robustnessMode == RobustnessMode::None) return;
  LayoutPtr fresh = layoutSource_(robustnessMode, channel.spectrumOccupancy, channel.sampleRate);
  if (!fresh) {
    mivo::Logf("DRM", "no cell layout for mode %d SO %d fs %d", ModeCode(robustnessMode), channel.spectrumOccupancy,
               channel.sampleRate);
  }
  LayoutPtr old = std::move(channel.cellLayout);
  channel.cellLayout = std::move(fresh);
  // `old` releases the previous layout here, after the new one is in place.
}

void DRMParameters::SetServiceCounts(std::int32_t audio, std::int32_t data) {
  ParamsLock lock(*this);
  numAudioServices.store(audio);
  numDataServices.store(data);
}

void DRMParameters::SetServiceIsData(std::int32_t slot, std::int32_t value) {
  if (slot < 0 || slot >= kNumServiceSlots) return;
  ParamsLock lock(*this);
  services[slot].isDataService = value;
}

void DRMParameters::ResetSlotContent(ServiceSlot& s) {
  s.audio = StreamSlot{};
  s.dataComponents.clear();
  s.label.clear();
}

void DRMParameters::ReplaceServiceSlot(std::uint32_t slot, std::uint32_t serviceId) {
  if (slot >= static_cast<std::uint32_t>(kNumServiceSlots)) return;
  {
    ParamsLock lock(*this);
    ServiceSlot& s = services[slot];
    const std::uint32_t old = s.serviceId;
    s.serviceId = serviceId;
    if (old == serviceId) return;  // both empty, or the same service
    if (old != kEmptyServiceId && serviceId != kEmptyServiceId) {
      mivo::Logf(kTag,
                 "service slot %u replaced (0x%06x -> 0x%06x) \xE2\x80\x94 clearing per-slot "
                 "audio/data params",
                 slot, old, serviceId);
      ResetSlotContent(s);
    }
  }
  NotifyChanged();
}

void DRMParameters::SetAudioParameters(std::int32_t slot, const StreamSlot& params) {
  if (slot < 0 || slot >= kNumServiceSlots) return;
  ParamsLock lock(*this);
  StreamSlot& stored = services[slot].audio;
  StreamSlot incoming = params;
  incoming.CarryCodecConfigFrom(stored);
  if (!incoming.SameParameters(stored)) {
    stored = std::move(incoming);  // the stamp is set below
    NotifyChanged();
  }
  stored.sightingStamp = ++audioSightings;
}

void DRMParameters::ExpireGhostSlots(std::uint32_t limit) {
  ParamsLock lock(*this);
  if (facApplyCount <= limit) return;
  for (int i = 0; i < kNumServiceSlots; ++i) {
    ServiceSlot& s = services[i];
    if (!s.HasService()) continue;
    const std::uint32_t age = facApplyCount - slotLastAnnounced[i];
    if (age <= limit) continue;
    mivo::Logf(kTag,
               "service slot %d (0x%06x) not announced for %u FAC frames \xE2\x80\x94 expiring "
               "ghost slot",
               i, s.serviceId, age);
    s.serviceId = kEmptyServiceId;
    ResetSlotContent(s);
    s.serviceDescriptor = 0;
    NotifyChanged();
  }
}

void DRMParameters::ExpireStaleComponents() {
  ParamsLock lock(*this);
  bool cleared = false;
  for (int i = 0; i < kNumServiceSlots; ++i) {
    ServiceSlot& s = services[i];
    if (!s.HasService()) continue;
    if (s.audio.streamId != 5 && s.audio.sightingStamp + 20 < audioSightings) {
      mivo::Logf(kTag,
                 "svc %d audio param EXPIRED (%" PRIu64
                 " Type 9 sightings passed it by) \xE2\x80\x94 clearing",
                 i, audioSightings - s.audio.sightingStamp);
      s.audio = StreamSlot{};
      cleared = true;
    }
    for (auto it = s.dataComponents.begin(); it != s.dataComponents.end();) {
      const DataComponent& c = it->second;
      if (c.sightingStamp + 20 < dataSightings) {
        mivo::Logf(kTag,
                   "svc %d data component (stream %d pid %d) EXPIRED (%" PRIu64
                   " Type 5 sightings passed it by) \xE2\x80\x94 removing",
                   i, c.streamId, c.packetId, dataSightings - c.sightingStamp);
        it = s.dataComponents.erase(it);
        cleared = true;
      } else {
        ++it;
      }
    }
  }
  if (cleared) NotifyChanged();
}

void DRMParameters::CommitSdcReconfiguration() {
  ParamsLock lock(*this);
  for (int i = 0; i < kNumServiceSlots; ++i) {
    if (next.audioStaged[i]) {
      // Judged with the configuration it would carry over from the record it replaces.
      StreamSlot staged = next.audio[i];
      staged.CarryCodecConfigFrom(services[i].audio);
      if (staged.audioCoding == 3 && staged.codecConfig.empty()) {
        mivo::Logf("SDC-RECONF",
                   "staged audio param short=%d has no codec config \xE2\x80\x94 deferring to the "
                   "v0 Type 9",
                   i);
      } else {
        SetAudioParameters(i, staged);
      }
    }
    if (next.dataStaged[i]) {
      const DataComponent& staged = next.data[i];
      auto& map = services[i].dataComponents;
      const auto key = std::make_pair(staged.streamId, staged.packetId);
      auto it = map.find(key);
      if (it != map.end() && it->second.SameContent(staged)) {
        it->second.sightingStamp = ++dataSightings;
        continue;
      }
      if (it != map.end()) map.erase(it);
      DataComponent c = staged;
      c.sightingStamp = ++dataSightings;
      map.emplace(key, c);
      NotifyChanged();
    }
  }
}

bool DRMParameters::IsRecent(std::int64_t windowMs) const {
  const std::int64_t t = reconfigurationAnnouncedMs.load();
  return t >= 0 && NowMs() - t <= windowMs;
}

void DRMParameters::NotifyChanged() {
  changed_.store(true);
  std::lock_guard<std::mutex> lock(notifyMutex_);
  notifyCv_.notify_all();
}

std::vector<AnnouncementEntry> DRMParameters::GetAnnouncementEntries() {
  ParamsLock lock(*this);
  return announcements;
}

namespace {

// Drops the AF signalling of a chain without an attached store.
class NullSdcInfoSink final : public SdcInfoSink {
 public:
  void SetClock(mivo::Clock&) override {}
  void NoteAfsIndex(std::int32_t) override {}
  bool SetVersion(int, std::uint8_t) override { return false; }
  void AddAfList(const AfListEntry&) override {}
  void AddSchedule(std::uint8_t, const AfScheduleEntry&) override {}
  void AddRegion(std::uint8_t, const AfRegionArea&) override {}
  void AddOtherService(const OtherServiceEntry&) override {}
  void AddAnnouncement(const AfAnnouncementEntry&) override {}
  void SetTimeAndDate(const SdcTimeAndDate&) override {}
  void CountMalformedEntity() override {}
  void CountAfFlagConflict() override {}
  void CountEmptyAnnouncement() override {}
  void Reset(bool) override {}
};

}  // namespace

void DRMParameters::AttachInfoSink(std::shared_ptr<SdcInfoSink> sink) {
  ParamsLock lock(*this);
  infoSink_ = std::move(sink);
  if (infoSink_) infoSink_->SetClock(*clock_.load());
}

SdcInfoSink& DRMParameters::InfoSink() {
  static NullSdcInfoSink none;
  // The sink is attached before the chain's threads start and lives as long as the parameters.
  ParamsLock lock(*this);
  return infoSink_ ? *infoSink_ : none;
}

}  // namespace drm
