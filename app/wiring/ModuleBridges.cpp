/*
 * Holds the bridge methods that do more than forward in place: they convert front-end rows for the
 * page, filter its requests, or cope with an absent QSL module.
 */
#include "app/wiring/ModuleBridges.h"

namespace mivo::wiring {

std::vector<page::FrontendInfo> ManagerPageFrontends::ScanTable() const {
  std::vector<page::FrontendInfo> out;
  for (const FrontendInfo& f : m_.Table()) out.push_back({FrontendId(f.kind), f.display_name, f.present, f.state});
  return out;
}

void ManagerPageFrontends::SetPendingRestart(bool on) {
  // The manager sets the flag itself when it queues a switch; the page only ever clears it.
  if (!on) m_.ClearPendingRestart();
}

bool ModulePageServices::HandleQslAction(const std::string& action, const nlohmann::json& message) {
  // The prefix alone decides the result; what the module makes of the action is not reported back.
  if (!action.starts_with("qsl_")) return false;
  if (qsl_) qsl_->HandleQslAction(action, message);
  return true;
}

page::UpdateStatus ModulePageServices::GetUpdateStatus() const { return updater_.GetStatus(); }

void ModulePageServices::SampleUsageStats(const page::UsageSample& s, const std::string& channel) {
  usage_.Sample(s, channel);
}

void ModulePageServices::UpdateQslTracking(const page::QslReceptionSample& s) {
  // Without a module the sample is dropped, not kept for later.
  if (qsl_) qsl_->UpdateQslTracking(s);
}

}  // namespace mivo::wiring
