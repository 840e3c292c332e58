#pragma once
// The process-wide state of the application shell, in one place. It is touched only on the main
// (UI) thread: the start-up, the window's 250 ms tick, the page host's callbacks and the page
// actions. Tests build their own ShellState; the program uses Shell().
#include <cstdint>
#include <string>

#include "control/LaunchOptions.h"

namespace mivo {

class AppBackend;

// The build's version, printed at start-up and sent in the usage report.
inline constexpr char kAppVersion[] = "0.3.8";

// A recording played in place of a front-end device ("--iq-file", "--iq-rate").
struct IqFileOption {
  std::string path;    // empty: the front ends as usual
  double rate_hz = 0;  // 0: the rate the file states
};

struct ShellState {
  LaunchOptions launch;
  IqFileOption iq_file;

  std::string CurrentFrontendId = "hxr410";
  bool FrontendGivenOnCommandLine = false;  // "--input-source" was given
  bool FrontendPinned = false;              // no automatic re-pick while set
  std::int32_t LastRescanTick = 0;

  std::int32_t UiTick = 0;   // count of 250 ms ticks
  bool PageReady = false;    // the page's first load finished
  bool SettingsDirty = false;
  std::int32_t SettingsDirtyTick = 0;
  bool SpectrumRequested = false;

  AppBackend* AppBackendInstance = nullptr;
  void* MainWindow = nullptr;  // the GtkWindow, null until it exists
  std::string InstallId;
};

// The program's instance.
ShellState& Shell();

}  // namespace mivo
