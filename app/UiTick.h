#pragma once
// The window's 250 ms tick, free of the window system so tests drive it tick by tick. The GTK
// timeout calls RunUiTick; page actions that change a stored option call MarkSettingsDirty.
#include <functional>

#include "app/ShellState.h"

namespace mivo {

struct UiTickHooks {
  std::function<void()> pollFrontends;   // front-end manager: deferred start, switch, rescan
  std::function<void()> saveSettings;    // Settings::Save
  // Builds and posts the state message; takeSamples on every fourth tick (the one-second usage
  // and QSL reception samples).
  std::function<void(bool takeSamples)> postState;
};

// A later save of the settings, about a second after the last change.
void MarkSettingsDirty(ShellState& shell);

// One tick: UiTick += 1; the front-end poll (when the backend exists); the deferred save once
// more than three ticks passed since the last change; the state message once the page is ready.
void RunUiTick(ShellState& shell, const UiTickHooks& hooks);

}  // namespace mivo
