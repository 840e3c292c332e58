// Patches of the SBR HF generator, the limiter frequency band table and the gain limiter
// (ISO/IEC 14496-3, 4.6.18.6.3 and 4.6.18.3.2.4, 4.6.18.7.5).
#pragma once

#include <cstdint>

#include "codec/aac/dec_result.h"

namespace mivo::aac {

struct SbrBandTables;

// One patch: low bands source_start.. are copied to high bands target_start.. (bands wide).
struct SbrPatch {
  int32_t target_start;
  int32_t source_start;
  int32_t bands;
  int32_t shift;  // target_start - source_start
};

inline constexpr int kSbrMaxPatches = 6;
inline constexpr int kSbrMaxLimiterBands = 71;

// Patches written to patches[0..5], their number (0..5) in *count (when given): kOk, or kArgument
// (missing tables or output, rate <= 0) or kSbrPatches (k0 < 5, no source band found, or a sixth
// patch needed), with *count 0.
DecResult sbr_build_patches(const SbrBandTables* tables, int sample_rate, SbrPatch* patches, int* count);

// Limiter band borders relative to kx into table[0..N_L] (72 bytes); returns N_L, or 0 when the
// result has no band or more than 71 (callers treat 0 as failure).
int sbr_build_limiter_table(const SbrBandTables* tables, const SbrPatch* patches, int patch_count,
                            int bs_limiter_bands, uint8_t* table);

// Clamps the gains per limiter band to limGain * sqrt(sum E_ref / sum E_cur) (at most 1e5);
// the companion (may be null) is scaled like its gain. Arrays are indexed by band relative to kx.
// Returns the total reduction in dB.
double sbr_limit_gains(double* gains, double* companion, const double* e_ref, const double* e_cur,
                       const uint8_t* table, int n_limiter, int bs_limiter_gains);

}  // namespace mivo::aac
