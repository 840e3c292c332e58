#pragma once
// The listener's reception choices, one type each: what is received (ReceiveMode) and which DRM
// variant (DrmVariant), and the one rule that turns them into the input rate a front end
// delivers. The settings' numbers are converted here (FromNumber, ToNumber); the listener's four
// modes and their texts are in control (ModeChoice, ModeFromText).
#include <cstdint>
#include <optional>

namespace mivo::pipeline {

// The numbers are the settings' (io.reception_mode). kCdr receives DRM without a decoder: the
// worker is never handed it, its owner runs it as kDrm.
enum class ReceiveMode : std::int32_t { kDrm = 0, kAm = 1, kFm = 2, kCdr = 3 };

// The numbers are the settings' (io.drm_mode): taken from the frequency, or held to one.
enum class DrmVariant : std::int32_t { kByFrequency = 0, kDrm30 = 1, kDrmPlus = 2 };

// Empty for a number that names none.
std::optional<ReceiveMode> ReceiveModeFromNumber(std::int32_t number);
std::optional<DrmVariant> DrmVariantFromNumber(std::int32_t number);
constexpr std::int32_t ToNumber(ReceiveMode mode) { return static_cast<std::int32_t>(mode); }
constexpr std::int32_t ToNumber(DrmVariant variant) { return static_cast<std::int32_t>(variant); }

// DRM at 64 MHz and above is DRM+, below it DRM30.
constexpr double kDrmPlusFromKhz = 64000.0;
constexpr bool IsDrmPlusFrequency(double khz) { return khz >= kDrmPlusFromKhz; }

// The front end's input rate for a reception: 192000 Hz for FM, for DRM+ chosen, or for the
// variant taken from a frequency of 64 MHz and above (whatever the mode); else 48000 Hz.
constexpr std::int32_t kNarrowInputRate = 48000, kWideInputRate = 192000;
std::int32_t InputRateFor(ReceiveMode mode, DrmVariant variant, double khz);

}  // namespace mivo::pipeline
