#include "app/wiring/ModuleBridges.h"

namespace mivo::wiring {

std::vector<page::FrontendInfo> ManagerPageFrontends::ScanTable() const {
  std::vector<page::FrontendInfo> out;
  for (const FrontendInfo& f : m_.Table()) out.push_back({f.id, f.display_name, f.present, f.state});
  return out;
}

void ManagerPageFrontends::SetPendingRestart(bool on) {
  // The manager sets the flag itself when it queues a switch; the page only ever clears it.
  if (!on) m_.ClearPendingRestart();
}

bool ModulePageServices::HandleQslAction(const std::string& action, const nlohmann::json& message) {
  if (!action.starts_with("qsl_")) return false;
  if (qsl_) qsl_->HandleQslAction(action, message);
  return true;
}

page::UpdateStatus ModulePageServices::GetUpdateStatus() const {
  const update::UpdateStatus s = updater_.GetStatus();
  page::UpdateStatus out;
  out.configured = s.configured;
  out.channel = s.channel;
  out.automatic = s.automaticCheck;
  out.status = s.status;
  out.last_check = s.lastCheck;
  return out;
}

void ModulePageServices::SampleUsageStats(const page::UsageSample& s, const std::string& channel) {
  usage::UsageSample u;
  u.running = s.running;
  u.frontend = s.frontend;
  u.mode = s.mode;
  u.khz = s.khz;
  u.signal = s.signal;
  u.audio = s.audio;
  u.service_id = s.service_id;
  u.label = s.label;
  u.codec = s.codec;
  u.lang = s.lang;
  u.ptype = s.ptype;
  u.snr = s.snr;
  u.mer = s.mer;
  usage_.Sample(std::move(u), channel);
}

void ModulePageServices::UpdateQslTracking(const page::QslReceptionSample& s) {
  if (!qsl_) return;
  qsl::QslReceptionSample q;
  q.running = s.running;
  q.frontend = s.frontend;
  q.mode = s.mode;
  q.khz = s.khz;
  q.signal = s.signal;
  q.playing = s.playing;
  q.serviceId = s.service_id;
  q.label = s.label;
  q.codec = s.codec;
  q.bitRate = s.bitrate;
  q.audioMode = s.audio_mode;
  q.robustness = s.robustness;
  q.occupancy = s.occupancy;
  q.constellation = s.constellation;
  q.snr = s.snr;
  q.mer = s.mer;
  q.decodeTotal = s.decode_total;
  q.decodeGood = s.decode_good;
  q.time = s.time;
  qsl_->UpdateQslTracking(q);
}

}  // namespace mivo::wiring
