#pragma once
// The state of the application shell, in one place. It is touched only on the main
// (UI) thread: the start-up, the window's 250 ms tick, the page host's callbacks and the page
// actions. Tests build their own ShellState; the program owns one (ProgramMain).
#include <cstdint>
#include <string>

#include "app/page/ShellState.h"
#include "control/LaunchOptions.h"

namespace mivo {

class AppBackend;

// A recording played in place of a front-end device ("--iq-file", "--iq-rate").
struct IqFileOption {
  std::string path;    // empty: the front ends as usual
  double rate_hz = 0;  // 0: the rate the file states
};

// The values the page bridge shares (UiTick, PageReady, SettingsDirty and SettingsDirtyTick,
// SpectrumRequested, InstallId) are the base record; the bridge gets the base.
// Where the diagnostic log goes ("--verbose", "--log FILE"); by default the program's own file.
struct LogOption {
  bool verbose = false;  // on stderr instead of the file
  std::string path;      // this file instead of the program's own
};

struct ShellState : page::ShellState {
  LaunchOptions launch;
  IqFileOption iq_file;
  LogOption log;

  std::string CurrentFrontendId = "hxr410";
  bool FrontendGivenOnCommandLine = false;  // "--input-source" was given
  bool FrontendPinned = false;              // no automatic re-pick while set
  std::int32_t LastRescanTick = 0;

  AppBackend* AppBackendInstance = nullptr;
  void* MainWindow = nullptr;  // the GtkWindow, null until it exists
};

}  // namespace mivo
