#pragma once
// The robustness modes by name: every stage carries the mode as a small integer 0..4 for A..E
// (the FAC's code), and a record that has not learnt it yet holds kNoMode. They live at the bottom of
// the tree because the audio codecs pick their superframe layout by mode as well.

namespace mivo {

inline constexpr int kModeA = 0;
inline constexpr int kModeB = 1;
inline constexpr int kModeC = 2;
inline constexpr int kModeD = 3;
inline constexpr int kModeE = 4;
inline constexpr int kModeCount = 5;
// A mode not (yet) known.
inline constexpr int kNoMode = 5;

// A transmission frame's length: 400 ms in modes A-D, 100 ms in mode E.
constexpr double TransmissionFrameSeconds(long long mode) { return mode == kModeE ? 0.1 : 0.4; }
constexpr long long TransmissionFrameMs(long long mode) { return mode == kModeE ? 100 : 400; }

// 'A'..'E' for a mode, '?' for anything else (no mode yet, or a value out of range).
constexpr char RobustnessModeLetter(long long mode) {
  return mode >= kModeA && mode <= kModeE ? static_cast<char>('A' + mode) : '?';
}

}  // namespace mivo
