#pragma once
// Frequencies as the control object takes them (kHz, double) and as the drivers take them (Hz).
#include <cmath>
#include <cstdint>

namespace mivo {

// Largest kHz value any front end could mean; beyond it (and for NaN or negative values) the
// conversion to Hz would be undefined, so such values fail every range check first.
inline constexpr double kMaxPlausibleKhz = 10.0e6;

inline bool PlausibleKhz(double khz) { return std::isfinite(khz) && khz >= 0.0 && khz <= kMaxPlausibleKhz; }

inline std::uint64_t ToHz(double khz) { return static_cast<std::uint64_t>(khz * 1000.0); }

}  // namespace mivo
