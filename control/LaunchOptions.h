#pragma once
// The start-up options of the program, and at the same time the live frequency of the whole
// application: the command line fills the record once, then the front-end manager, the page
// actions and the state message read and write `frequency_khz` for the rest of the run. The
// reception mode given here is only the one to start with: the backend holds the live one. One
// instance per program (tests make their own); it is touched from the UI thread only, so it
// carries no lock.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/ReceptionChoice.h"

namespace mivo {

using pipeline::ReceptionMode;

// The listener's four modes, in the order a front end's supported modes are tried. The program's
// command line, its page and its settings (mivo.last_mode) name one of these; DRM with its variant
// left open ("drm") is mivo-rx's, and the backend's before the program hands it a mode.
inline constexpr std::array<ReceptionMode, 4> kListenerModes = {ReceptionMode::kDrm30, ReceptionMode::kDrmPlus,
                                                                ReceptionMode::kAm, ReceptionMode::kFm};

// The mode of a text of the listener's four; empty for any other text ("drm" included).
constexpr std::optional<ReceptionMode> ListenerModeFromText(std::string_view text) {
  const std::optional<ReceptionMode> mode = pipeline::ReceptionModeFromText(text);
  if (mode == ReceptionMode::kDrm) return std::nullopt;
  return mode;
}
// The listener's mode a mode shows as: DRM with its variant open as the variant the frequency
// gives it (pipeline::DrmVariantFor), any other mode as it is.
constexpr ReceptionMode ListenerMode(ReceptionMode mode, double khz) {
  return mode == ReceptionMode::kDrm ? pipeline::DrmVariantFor(mode, khz) : mode;
}

struct LaunchOptions {
  std::string input_source = "auto";  // front-end id ("hxr410", "airspy", "rtlsdr", "sdrplay") or "auto"
  // The mode to start with (the command line's, else the settings'); the program hands it to the
  // backend, which holds the live mode from then on (AppBackend::Mode).
  ReceptionMode mode = ReceptionMode::kDrm30;
  double frequency_khz = 9630.0;
  bool mode_given = false;            // the command line gave a mode
  bool frequency_given = false;       // the command line gave a frequency
  bool audio = true;                  // sound-card output on
  bool autostart = false;             // start reception as soon as the page host is set up
};

}  // namespace mivo
