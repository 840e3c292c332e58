/*
 * Serves the constant lists and formulas that place reference and FAC cells in a transmission
 * frame. Flat arrays with offset tables are unpacked once into per-mode lists, and most look-ups
 * check the mode, then return a view into those lists. Gain references are computed instead: the
 * mode's spacing and offset decide whether a cell belongs to the pattern, and small phase matrices
 * give its angle. Phases stay integers until pilotValue turns one into a complex amplitude.
 */
#include "drm/rx/FrameTables.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "drm/rx/RobustnessMode.h"
#include "drm/rx/tables/drm_boosted_pilots.h"
#include "drm/rx/tables/drm_carrier_ranges.h"
#include "drm/rx/tables/drm_fac_cells.h"
#include "drm/rx/tables/drm_freq_pilots.h"
#include "drm/rx/tables/drm_gain_phases.h"
#include "drm/rx/tables/drm_mode_params.h"
#include "drm/rx/tables/drm_time_refs.h"
#include "drm/rx/tables/drm_unused_carriers.h"

namespace drm::rx {
namespace {

namespace t = tables;

bool ModeOk(RobustnessMode mode) { return IsKnownMode(mode); }
bool OccupancyOk(int occupancy) { return occupancy >= 0 && occupancy < kOccupancyCount; }

// Row r spans offsets[r] up to but excluding offsets[r + 1], so equal neighbours give an empty
// list. The row number is not checked here; callers must stay within the offset table.
std::vector<std::int32_t> Row(const std::int32_t* flat, const std::int32_t* offsets, int row) {
  return std::vector<std::int32_t>(flat + offsets[row], flat + offsets[row + 1]);
}

std::vector<PilotCell> Pairs(const std::int32_t* flat, const std::int32_t* offsets, int row) {
  std::vector<PilotCell> out;
  // Carrier and phase alternate in the flat array; testing i + 1 keeps the second read inside the
  // row.
  for (int i = offsets[row]; i + 1 < offsets[row + 1]; i += 2) out.push_back({flat[i], flat[i + 1]});
  return out;
}

// Gain-phase matrices of one mode A..D, row n = s mod y, column m = s div y.
struct GainMatrices {
  int rows;
  int cols;
  const std::int32_t* w1024;
  const std::int32_t* z256;
};

// Indexed by ModeIndex, so the order must stay A to D. cols has to equal the table's second
// dimension, because cells are addressed as n * cols + m through a flat pointer.
const GainMatrices kGainMatrices[4] = {
    {5, 3, &t::drm_gain_phases_w1024_A[0][0], &t::drm_gain_phases_z256_A[0][0]},
    {3, 5, &t::drm_gain_phases_w1024_B[0][0], &t::drm_gain_phases_z256_B[0][0]},
    {2, 10, &t::drm_gain_phases_w1024_C[0][0], &t::drm_gain_phases_z256_C[0][0]},
    {3, 8, &t::drm_gain_phases_w1024_D[0][0], &t::drm_gain_phases_z256_D[0][0]},
};

// Per-mode lists, built for all modes at once on first use.
struct Lists {
  RobustnessModeParams params[kRobustnessModeCount];
  std::vector<std::int32_t> unused[kRobustnessModeCount];
  std::vector<PilotCell> freq[kRobustnessModeCount];
  std::vector<PilotCell> time[kRobustnessModeCount];
  std::vector<std::int32_t> boosted[kRobustnessModeCount][kOccupancyCount];
  std::vector<std::vector<std::int32_t>> fac[kRobustnessModeCount];

  Lists() {
    for (std::size_t m = 0; m < kRobustnessModeCount; ++m) {
      const std::int32_t* p = t::drm_mode_params[m];
      // Positional: the table's columns must follow the field order of RobustnessModeParams. All
      // fields share one type, so a swap would still compile.
      params[m] = {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]};
      unused[m] = Row(t::drm_unused_carriers_flat, t::drm_unused_carriers_offsets, static_cast<int>(m));
      freq[m] = Pairs(t::drm_freq_pilots_flat, t::drm_freq_pilots_offsets, static_cast<int>(m));
      time[m] = Pairs(t::drm_time_refs_flat, t::drm_time_refs_offsets, static_cast<int>(m));
      // Rows run through all occupancies of one mode before the next: mode index 2 with occupancy
      // 3 is row 2 * 6 + 3 = 15.
      for (int so = 0; so < kOccupancyCount; ++so)
        boosted[m][so] = Row(t::drm_boosted_pilots_flat, t::drm_boosted_pilots_offsets, static_cast<int>(m) * kOccupancyCount + so);
      // Starts every symbol with an empty list, which symbols without FAC cells keep. The
      // subscripts below rely on this size, up to symbol 26 in mode E.
      fac[m].assign(static_cast<std::size_t>(params[m].symbolsPerFrame), {});
    }
    for (int s = 2; s <= 13; ++s) {
      fac[ModeIndex(RobustnessMode::A)][static_cast<std::size_t>(s)] = Row(t::drm_fac_cells_a_flat, t::drm_fac_cells_a_offsets, s - 2);
      fac[ModeIndex(RobustnessMode::B)][static_cast<std::size_t>(s)] = Row(t::drm_fac_cells_b_flat, t::drm_fac_cells_b_offsets, s - 2);
    }
    // Six rows repeat: symbols 3, 9 and 15 use row 0, and symbol 18 ends on row 3.
    for (int s = 3; s <= 18; ++s)
      fac[ModeIndex(RobustnessMode::C)][static_cast<std::size_t>(s)] = Row(t::drm_fac_cells_c_flat, t::drm_fac_cells_c_offsets, (s - 3) % 6);
    for (int s = 3; s <= 22; ++s) {
      // Rows 0 and 1 are used once: symbol 13 takes row 10, symbol 14 goes back to row 2 and
      // symbol 22 reaches row 10 again.
      const int group = s <= 13 ? s - 3 : s - 12;  // G0..G10, then G2..G10
      fac[ModeIndex(RobustnessMode::D)][static_cast<std::size_t>(s)] = Row(t::drm_fac_cells_d_flat, t::drm_fac_cells_d_offsets, group);
    }
    for (int s = 5; s <= 25; ++s)
      fac[ModeIndex(RobustnessMode::E)][static_cast<std::size_t>(s)] = Row(t::drm_fac_cells_e_flat, t::drm_fac_cells_e_offsets, (s - 5) % 4);
    // The last FAC symbol has its own row; the cycle of four would have given row 1.
    fac[ModeIndex(RobustnessMode::E)][26] = Row(t::drm_fac_cells_e_flat, t::drm_fac_cells_e_offsets, 4);
  }
};

const Lists& GetLists() {
  static const Lists lists;  // C++ guarantees one construction under concurrent first calls
  return lists;
}

// The % operator keeps the dividend's sign, so a negative remainder is lifted into 0..1023: -100
// becomes 924.
int Mod1024(std::int64_t v) {
  const std::int64_t r = v % 1024;
  return static_cast<int>(r < 0 ? r + 1024 : r);
}

// facCells returns a reference, so its empty answer needs an object that outlives the call.
const std::vector<std::vector<std::int32_t>> kNoFac;

}  // namespace

const RobustnessModeParams& robustnessModeParams(RobustnessMode mode) {
  if (!ModeOk(mode)) throw std::invalid_argument("drm::rx::robustnessModeParams: mode must be A..E");
  return GetLists().params[ModeIndex(mode)];
}

bool isValidModeOccupancy(RobustnessMode mode, int occupancy) {
  // The range checks must come first, since they guard the table subscripts.
  return ModeOk(mode) && OccupancyOk(occupancy) && t::drm_carrier_ranges_present[ModeIndex(mode)][occupancy] != 0;
}

std::optional<CarrierRange> carrierRange(RobustnessMode mode, int occupancy) {
  if (!isValidModeOccupancy(mode, occupancy)) return std::nullopt;
  return CarrierRange{t::drm_carrier_ranges[ModeIndex(mode)][occupancy][0], t::drm_carrier_ranges[ModeIndex(mode)][occupancy][1]};
}

std::span<const std::int32_t> unusedCarriers(RobustnessMode mode) {
  if (!ModeOk(mode)) return {};
  return GetLists().unused[ModeIndex(mode)];
}

std::span<const PilotCell> frequencyPilots(RobustnessMode mode) {
  if (!ModeOk(mode)) return {};
  return GetLists().freq[ModeIndex(mode)];
}

// An unknown mode yields no pilots to search and so ends at -1 too.
int frequencyPilotPhase(RobustnessMode mode, int symbol, int carrier) {
  for (const PilotCell& c : frequencyPilots(mode)) {
    if (c.carrier != carrier) continue;
    // Mode D inverts carriers 7 and 21 in odd symbols (ETSI ES 201 980 frequency references).
    if (mode == RobustnessMode::D && (carrier == 7 || carrier == 21) && (symbol & 1) != 0) return (c.phase + 512) % 1024;
    return c.phase;
  }
  return -1;
}

std::span<const PilotCell> timeReferenceCells(RobustnessMode mode) {
  if (!ModeOk(mode)) return {};
  return GetLists().time[ModeIndex(mode)];
}

bool isGainPilot(RobustnessMode mode, int symbol, int carrier) {
  if (!ModeOk(mode)) return false;
  const RobustnessModeParams& p = GetLists().params[ModeIndex(mode)];
  if (symbol < 0 || symbol >= p.symbolsPerFrame) return false;
  const int x = p.gainSpacingCarriers;
  const int y = p.gainSpacingSymbols;
  // With x = 4, y = 5 and k0 = 2, symbol 6 has carriers -14, 6 and 26. A negative remainder does
  // no harm, as only zero counts.
  return (carrier - p.gainOffset - x * (symbol % y)) % (x * y) == 0;
}

int gainPilotPhase(RobustnessMode mode, int symbol, int carrier) {
  if (!isGainPilot(mode, symbol, carrier)) return -1;
  const RobustnessModeParams& p = GetLists().params[ModeIndex(mode)];
  const int x = p.gainSpacingCarriers;
  const int y = p.gainSpacingSymbols;
  const int n = symbol % y;
  const int m = symbol / y;
  // The pattern check above makes this division exact. In the same example carrier -14 gives (-14
  // - 2 - 4) / 20 = -1.
  const std::int64_t pp = (carrier - p.gainOffset - x * n) / (x * y);  // exact, may be negative
  // Mode E has its own coefficients for each n and m, and must leave here because kGainMatrices
  // has no entry for it.
  if (mode == RobustnessMode::E) {
    const std::int64_t r = t::drm_gain_phases_e_r1024[n][m];
    const std::int64_t z = t::drm_gain_phases_e_z1024[n][m];
    const std::int64_t q = t::drm_gain_phases_e_q1024[n][m];
    return Mod1024(pp * pp * r + pp * z + q);
  }
  const GainMatrices& g = kGainMatrices[ModeIndex(mode)];
  const std::int64_t w = g.w1024[n * g.cols + m];
  const std::int64_t z = g.z256[n * g.cols + m];
  const std::int64_t q = t::drm_gain_phases_q1024[ModeIndex(mode)];
  // z counts 1/256 turns, so the factor 4 brings it to 1/1024 units. The 64-bit operands keep the
  // products wide until the reduction.
  return Mod1024(4 * z + pp * w + pp * pp * (1 + symbol) * q);
}

std::span<const std::int32_t> boostedPilots(RobustnessMode mode, int occupancy) {
  if (!ModeOk(mode) || !OccupancyOk(occupancy)) return {};
  return GetLists().boosted[ModeIndex(mode)][occupancy];
}

// The outer index is the symbol. For an unknown mode the outer list itself is empty, so check its
// size before indexing.
const std::vector<std::vector<std::int32_t>>& facCells(RobustnessMode mode) {
  if (!ModeOk(mode)) return kNoFac;
  return GetLists().fac[ModeIndex(mode)];
}

// Boosting doubles the power, from 2 to 4. Phase 256 is a quarter turn, giving a practically
// imaginary value. Filter out the -1 of the phase look-ups first: here it would pass as an
// ordinary angle.
std::complex<double> pilotValue(int phase, bool boosted) {
  const double amplitude = boosted ? 2.0 : std::numbers::sqrt2;
  const double phi = 2.0 * std::numbers::pi * phase / 1024.0;
  return {amplitude * std::cos(phi), amplitude * std::sin(phi)};
}

}  // namespace drm::rx
