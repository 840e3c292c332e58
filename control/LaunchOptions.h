#pragma once
// The start-up options of the program, and at the same time the live reception mode and
// frequency of the whole application: the command line fills the record once, then the front-end
// manager, the page actions and the state message read and write `mode` and `frequency_khz` for
// the rest of the run. One instance per program (tests make their own); it is touched from the UI
// thread only, so it carries no lock.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace mivo {

// The reception mode texts of the command line, the page and the settings (mivo.last_mode), in
// the order a front end's supported modes are tried; ModeChoiceFromText turns one into the
// reception's types.
inline constexpr std::array<std::string_view, 4> kModeTexts = {"drm30", "drm+", "am", "fm"};
constexpr bool IsModeText(std::string_view text) {
  return std::find(kModeTexts.begin(), kModeTexts.end(), text) != kModeTexts.end();
}

struct LaunchOptions {
  std::string input_source = "auto";  // front-end id ("hxr410", "airspy", "rtlsdr", "sdrplay") or "auto"
  std::string mode = "drm30";         // "drm30", "drm+", "am" or "fm"
  double frequency_khz = 9630.0;
  bool mode_given = false;            // the command line gave a mode
  bool frequency_given = false;       // the command line gave a frequency
  bool audio = true;                  // sound-card output on
  bool autostart = false;             // start reception as soon as the page host is set up
};

}  // namespace mivo
