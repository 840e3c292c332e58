#pragma once
// The reception mode, one type for every owner (the program, its page and settings, mivo-rx, the
// worker), its texts, and the one rule for the DRM variant and the input rate that follow from a
// mode and a frequency. Text becomes a mode only at the edges (the command lines, the page, the
// settings) through ReceptionModeFromText and back through ReceptionModeText.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mivo::pipeline {

// What is received. kDrm leaves the DRM variant open: a known frequency decides it (DRM+ from 64
// MHz), and without one the front layer searches for both. kDrm30 and kDrmPlus hold DRM to one
// variant.
enum class ReceptionMode : std::uint8_t { kDrm, kDrm30, kDrmPlus, kAm, kFm };

inline constexpr std::array<ReceptionMode, 5> kReceptionModes = {ReceptionMode::kDrm, ReceptionMode::kDrm30,
                                                                 ReceptionMode::kDrmPlus, ReceptionMode::kAm,
                                                                 ReceptionMode::kFm};
// The modes' texts, in the order of kReceptionModes.
inline constexpr std::array<std::string_view, 5> kReceptionModeTexts = {"drm", "drm30", "drm+", "am", "fm"};

constexpr std::string_view ReceptionModeText(ReceptionMode mode) {
  return kReceptionModeTexts[static_cast<std::size_t>(mode)];
}
// Empty for a text that names none of the five (case matters, no spaces).
constexpr std::optional<ReceptionMode> ReceptionModeFromText(std::string_view text) {
  for (std::size_t i = 0; i < kReceptionModes.size(); ++i)
    if (kReceptionModeTexts[i] == text) return kReceptionModes[i];
  return std::nullopt;
}

constexpr bool IsDrm(ReceptionMode mode) {
  return mode == ReceptionMode::kDrm || mode == ReceptionMode::kDrm30 || mode == ReceptionMode::kDrmPlus;
}
// DRM, AM and FM each one kind, whatever the DRM variant: a change within a kind needs no switch
// of the demodulation.
constexpr bool SameKind(ReceptionMode a, ReceptionMode b) { return a == b || (IsDrm(a) && IsDrm(b)); }

// DRM at 64 MHz and above is DRM+, below it DRM30.
constexpr double kDrmPlusFromKhz = 64000.0;
constexpr bool IsDrmPlusFrequency(double khz) { return khz >= kDrmPlusFromKhz; }

// The DRM variant a reception at `khz` receives, decided here alone: DRM30 or DRM+ as the
// listener held it, else (DRM left open, and AM or FM for a later switch to DRM) the frequency's.
// Gives kDrm30 or kDrmPlus.
constexpr ReceptionMode DrmVariantFor(ReceptionMode mode, double khz) {
  if (mode == ReceptionMode::kDrm30 || mode == ReceptionMode::kDrmPlus) return mode;
  return IsDrmPlusFrequency(khz) ? ReceptionMode::kDrmPlus : ReceptionMode::kDrm30;
}

// The front end's input rate for a reception: 192000 Hz for FM and for the DRM+ variant
// (DrmVariantFor: AM on 64 MHz and above too), else 48000 Hz.
constexpr std::int32_t kNarrowInputRate = 48000, kWideInputRate = 192000;
constexpr std::int32_t InputRateFor(ReceptionMode mode, double khz) {
  return mode == ReceptionMode::kFm || DrmVariantFor(mode, khz) == ReceptionMode::kDrmPlus ? kWideInputRate
                                                                                             : kNarrowInputRate;
}

}  // namespace mivo::pipeline
