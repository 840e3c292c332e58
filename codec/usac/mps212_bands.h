#pragma once
// Band helpers of MPEG Surround 2-1-2 (ISO/IEC 23003-1 parameter bands as used by the
// ISO/IEC 23003-3 Mps212Config): the configuration parser needs them for the default phase band
// count, the spatial frame parser and the upmix engine for their band loops.
#include <cstdint>

// What the band look-ups give for an argument outside their range: no band (not a count or index).
inline constexpr int32_t kMps212NoBand = -1;

// Parameter bands of bsFreqRes 0..7 (0, 28, 20, 14, 10, 7, 5, 4); kMps212NoBand outside 0..7.
int32_t mps212_band_count(int32_t freq_res);

// bsOttBandsPhase when the configuration sends none: 2 for 4 or 5 bands, 3 for 7, 5 for 10,
// 7 for 14, 10 for 20 or 28, else min(band count, 5).
int32_t mps212_default_phase_bands(int32_t band_count);

// 1 for the band counts a spatial frame can have (4, 5, 7, 10, 14, 20, 28), else 0.
int32_t mps212_valid_band_count(int32_t band_count);

// QMF band of hybrid band 0..70: hybrid bands 0..5 split QMF band 0, 6 and 7 band 1, 8 and 9
// band 2, and hybrid band h >= 10 is QMF band h - 7. kMps212NoBand outside 0..70.
int32_t mps212_qmf_of_hybrid(int32_t hybrid_band);

// Parameter band of hybrid band 0..70 for a band count of 4, 5, 7, 10, 14, 20 or 28 (the
// hybrid-to-parameter band mapping of ISO/IEC 23003-1); kMps212NoBand for another count or a
// hybrid band outside 0..70.
int32_t mps212_param_band_of_hybrid(int32_t band_count, int32_t hybrid_band);
