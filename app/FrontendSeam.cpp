#include "app/FrontendSeam.h"

#include <cstdio>
#include <optional>

#include "app/ShellState.h"
#include "common/Log.h"
#include "control/AppBackend.h"

namespace mivo {

std::string StubFrontendManager::PickFrontend(const std::string& remembered) {
  return remembered.empty() ? "hxr410" : remembered;
}

bool StubFrontendManager::StartFrontend(AppBackend& backend, const std::string& id) {
  const std::optional<FrontEndKind> kind = SourceKindOf(id);
  if (!kind) {
    Errorf("unknown front end: %s (this build supports hxr410/airspy/rtlsdr/sdrplay only)\n", id.c_str());
    return false;
  }
  backend.SetInputSource(*kind);
  if (*kind != FrontEndKind::kSdrplay) backend.Devices().EnumerateDevices();
  backend.Devices().SetSelectedDeviceIndex(0);
  return true;
}

void StubFrontendManager::PollFrontends() {
  AppBackend* b = shell_.AppBackendInstance;
  if (b == nullptr || !b->Devices().CheckDevices() || !b->IsRunning()) return;
  Logf("iq-file", "%s; reception stopped", b->Devices().GetFrontendProblem().reason.c_str());
  b->Stop();
}

void StubFrontendManager::ApplyModeAndFrequency() {
  AppBackend* b = shell_.AppBackendInstance;
  if (b == nullptr) return;
  b->SetFrequency(shell_.launch.frequency_khz);
}

}  // namespace mivo
