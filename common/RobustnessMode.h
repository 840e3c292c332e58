#pragma once
// The robustness modes by name. Every stage carries the mode as this type; a record that has not
// learnt it yet holds RobustnessMode::None (an enumerator, not std::optional, so a mode fits one
// byte in the records and an atomic). The enumerators' values are the FAC's 2-bit code plus the
// mode E flag (0..4 for A..E) and 5 for None: the numbers the records on the wire, the logs and
// the page carry. A number or a letter from outside becomes a mode only through ModeFromCode or
// ModeFromLetter, which turn anything out of range into None. The modes live at the bottom of the
// tree because the audio codecs pick their superframe layout by mode as well.
#include <cstddef>
#include <cstdint>

namespace mivo {

enum class RobustnessMode : std::uint8_t { A, B, C, D, E, None };

// The number of modes, for tables with a row per mode.
inline constexpr std::size_t kRobustnessModeCount = 5;

constexpr bool IsKnownMode(RobustnessMode m) { return m < RobustnessMode::None; }

// The row of a known mode in a table with a row per mode (0..4); only for modes that are known.
constexpr std::size_t ModeIndex(RobustnessMode m) { return static_cast<std::size_t>(m); }

// The number the records, logs and page carry for the mode: 0..4 for A..E, 5 for None.
constexpr int ModeCode(RobustnessMode m) { return static_cast<int>(m); }

// A number from outside (a record's byte, an option, a log): 0..4 name A..E, anything else None.
constexpr RobustnessMode ModeFromCode(long long code) {
  return code >= 0 && code < static_cast<long long>(kRobustnessModeCount) ? static_cast<RobustnessMode>(code)
                                                                          : RobustnessMode::None;
}

// 'A'..'E' (either case) name a mode, anything else None.
constexpr RobustnessMode ModeFromLetter(char c) {
  if (c >= 'a' && c <= 'e') return static_cast<RobustnessMode>(c - 'a');
  if (c >= 'A' && c <= 'E') return static_cast<RobustnessMode>(c - 'A');
  return RobustnessMode::None;
}

// 'A'..'E' for a mode, '?' when it is not known.
constexpr char RobustnessModeLetter(RobustnessMode m) {
  return IsKnownMode(m) ? static_cast<char>('A' + static_cast<int>(m)) : '?';
}

// A transmission frame's length: 100 ms in mode E, 400 ms in modes A-D (and for a mode not known).
constexpr double TransmissionFrameSeconds(RobustnessMode m) { return m == RobustnessMode::E ? 0.1 : 0.4; }
constexpr long long TransmissionFrameMs(RobustnessMode m) { return m == RobustnessMode::E ? 100 : 400; }

}  // namespace mivo
