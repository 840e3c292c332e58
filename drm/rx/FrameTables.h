#pragma once
// Constant tables of the DRM transmission frame (ETSI ES 201 980): the
// parameters of each robustness mode, the carrier range of each spectrum occupancy, and the
// positions and phases of unused carriers, frequency, time and gain references and FAC cells.
//
// Conventions shared by every function here:
//  - occupancy: spectrum occupancy 0..5.
//  - carrier k: signed, 0 is the DC carrier.
//  - symbol: OFDM symbol index within one transmission frame, from 0.
//  - phase: integer in units of 2*pi/1024 (the standard's theta_1024), 0..1023.
// Tables are immutable; the lists are built once for all modes on first use (thread-safe), so
// every function may be called from any thread. Only isValidModeOccupancy and carrierRange
// accept any mode; the others expect a known mode and answer with an empty list, false or -1 for
// RobustnessMode::None (robustnessModeParams throws).
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

inline constexpr int kOccupancyCount = 6;

struct RobustnessModeParams {
  std::int32_t symbolsPerFrame;      // OFDM symbols per transmission frame
  std::int32_t framesPerSuperframe;  // 3, or 4 in mode E
  std::int32_t usefulSamples;        // Tu in samples at referenceRate
  std::int32_t referenceRate;        // Hz: 48000, or 192000 in mode E
  std::int32_t guardNumerator;       // Tg/Tu
  std::int32_t guardDenominator;
  std::int32_t gainSpacingCarriers;  // x of the gain-reference pattern
  std::int32_t gainSpacingSymbols;   // y of the gain-reference pattern
  std::int32_t gainOffset;           // k0 of the gain-reference pattern
  std::int32_t sdcSymbols;           // leading symbols of each superframe that carry the SDC
  std::int32_t facCellCount;         // FAC cells per frame
  std::int32_t facBitCount;          // FAC bits per frame, CRC included
};

struct CarrierRange {
  std::int32_t kMin;
  std::int32_t kMax;
  friend bool operator==(const CarrierRange&, const CarrierRange&) = default;
};

// One reference cell: carrier and phase (2*pi/1024 units).
struct PilotCell {
  std::int32_t carrier;
  std::int32_t phase;
  friend bool operator==(const PilotCell&, const PilotCell&) = default;
};

// Throws std::invalid_argument for RobustnessMode::None.
const RobustnessModeParams& robustnessModeParams(RobustnessMode mode);

// Modes A and B take occupancies 0..5, C and D only 3 and 5, E only 0.
bool isValidModeOccupancy(RobustnessMode mode, int occupancy);

// (kMin, kMax) of the pair; empty for every pair the standard does not define.
std::optional<CarrierRange> carrierRange(RobustnessMode mode, int occupancy);

std::span<const std::int32_t> unusedCarriers(RobustnessMode mode);

// Frequency references, present in every symbol, in table order, with their nominal phases.
std::span<const PilotCell> frequencyPilots(RobustnessMode mode);
// Phase of a frequency reference in the given symbol (mode D flips carriers 7 and 21 by pi in
// odd symbols); -1 when the carrier is not a frequency reference of the mode.
int frequencyPilotPhase(RobustnessMode mode, int symbol, int carrier);

// Time references of symbol 0 of every frame, ascending carrier order.
std::span<const PilotCell> timeReferenceCells(RobustnessMode mode);

// Gain-reference pattern: (k - k0 - x*(s mod y)) divisible by x*y. The band edges are the
// caller's concern. False for a symbol outside the frame.
bool isGainPilot(RobustnessMode mode, int symbol, int carrier);
// Phase 0..1023 of a gain reference; -1 when the cell is not one.
int gainPilotPhase(RobustnessMode mode, int symbol, int carrier);

// The four boosted gain references (two outermost at each band edge); empty for pairs without
// a range.
std::span<const std::int32_t> boostedPilots(RobustnessMode mode, int occupancy);

// FAC cell carriers: one list per symbol of the frame (empty where the symbol has none),
// ascending. 65 cells per frame in modes A..D, 244 in mode E.
const std::vector<std::vector<std::int32_t>>& facCells(RobustnessMode mode);

// Transmitted reference value of a pilot cell: amplitude sqrt(2), or 2 when boosted, at
// angle 2*pi*phase/1024.
std::complex<double> pilotValue(int phase, bool boosted);

}  // namespace drm::rx
