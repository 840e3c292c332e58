#pragma once
// The start-up options of the program, and at the same time the live reception mode and
// frequency of the whole application: the command line fills the record once, then the front-end
// manager, the page actions and the state message read and write `mode` and `frequency_khz` for
// the rest of the run. One instance per program (tests make their own); it is touched from the UI
// thread only, so it carries no lock.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/ReceptionChoice.h"

namespace mivo {

// The listener's reception mode: what is received and, for DRM, the variant it is held to. AM
// and FM carry no variant: choosing them leaves the DRM variant as it is. The listener chooses
// one of the four below; their texts ("drm30", "drm+", "am", "fm") are the command line's, the
// page's and the settings' (mivo.last_mode), converted by ModeFromText and ModeText there.
struct ModeChoice {
  pipeline::ReceiveMode mode = pipeline::ReceiveMode::kDrm;
  std::optional<pipeline::DrmVariant> variant = pipeline::DrmVariant::kDrm30;
  friend constexpr bool operator==(const ModeChoice&, const ModeChoice&) = default;
};

inline constexpr ModeChoice kModeDrm30{pipeline::ReceiveMode::kDrm, pipeline::DrmVariant::kDrm30};
inline constexpr ModeChoice kModeDrmPlus{pipeline::ReceiveMode::kDrm, pipeline::DrmVariant::kDrmPlus};
inline constexpr ModeChoice kModeAm{pipeline::ReceiveMode::kAm, std::nullopt};
inline constexpr ModeChoice kModeFm{pipeline::ReceiveMode::kFm, std::nullopt};

// The four, in the order a front end's supported modes are tried, with their texts.
inline constexpr std::array<ModeChoice, 4> kModes = {kModeDrm30, kModeDrmPlus, kModeAm, kModeFm};
inline constexpr std::array<std::string_view, 4> kModeTexts = {"drm30", "drm+", "am", "fm"};

// Empty for a text that names none of the four (case matters).
constexpr std::optional<ModeChoice> ModeFromText(std::string_view text) {
  for (std::size_t i = 0; i < kModes.size(); ++i)
    if (kModeTexts[i] == text) return kModes[i];
  return std::nullopt;
}
// "am", "fm", "drm+" for DRM held to DRM+, "drm30" for any other DRM.
constexpr std::string_view ModeText(const ModeChoice& m) {
  if (m.mode == pipeline::ReceiveMode::kAm) return kModeTexts[2];
  if (m.mode == pipeline::ReceiveMode::kFm) return kModeTexts[3];
  return m.variant == pipeline::DrmVariant::kDrmPlus ? kModeTexts[1] : kModeTexts[0];
}
constexpr bool IsDrmMode(const ModeChoice& m) {
  return m.mode == pipeline::ReceiveMode::kDrm || m.mode == pipeline::ReceiveMode::kCdr;
}

struct LaunchOptions {
  std::string input_source = "auto";  // front-end id ("hxr410", "airspy", "rtlsdr", "sdrplay") or "auto"
  ModeChoice mode = kModeDrm30;
  double frequency_khz = 9630.0;
  bool mode_given = false;            // the command line gave a mode
  bool frequency_given = false;       // the command line gave a frequency
  bool audio = true;                  // sound-card output on
  bool autostart = false;             // start reception as soon as the page host is set up
};

}  // namespace mivo
