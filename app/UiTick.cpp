#include "app/UiTick.h"

namespace mivo {

void MarkSettingsDirty(ShellState& shell) {
  shell.SettingsDirty = true;
  shell.SettingsDirtyTick = shell.UiTick;
}

void RunUiTick(ShellState& shell, const UiTickHooks& hooks) {
  shell.UiTick += 1;
  if (shell.AppBackendInstance != nullptr && hooks.pollFrontends) hooks.pollFrontends();
  // A change waits four ticks (0.75 to 1 s) so a slider drag gives one write; each further
  // change moves the mark. The save does not wait for the page.
  if (shell.SettingsDirty && shell.UiTick - shell.SettingsDirtyTick >= 4) {
    shell.SettingsDirty = false;
    if (hooks.saveSettings) hooks.saveSettings();
  }
  if (shell.PageReady && hooks.postState) hooks.postState(shell.UiTick % 4 == 0);
}

}  // namespace mivo
