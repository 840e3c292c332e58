// Predictive vector coding of USAC SBR (ISO/IEC 23003-3, 7.5.4 "PVC decoding process"): the
// high-band envelope of a PVC frame is predicted from the energies of three low subband groups,
// smoothed over time, through the coefficient and constant-term tables of the PVC tool.
#pragma once

#include <cstdint>

#include "codec/aac/dec_result.h"

namespace mivo::aac {

// SBR time slots of a PVC frame and vectors kept between PVC frames.
inline constexpr int kSbrPvcSlots = 16;

// Arguments of one prediction. The matrices have kSbrPvcRows rows (the SBR core's QMF matrix);
// the 32-band one, when given, is read instead of the 64-band one for bands below 32.
inline constexpr int kSbrPvcRows = 128;
struct SbrPvcInput {
  const double (*low_re)[32];  // 32-band low-band copy, or null
  const double (*low_im)[32];
  const double (*qmf_re)[64];
  const double (*qmf_im)[64];
  int32_t first_row;  // a: row of SBR time slot 0
  int32_t ratio;      // R: QMF rows per SBR time slot, 1..8
  int32_t kx;         // crossover band, 1..64
  int32_t mode;       // bs_pvc_mode, 1 or 2
  int32_t ns;         // smoothing length: 16 or 4 (mode 1), 12 or 3 (mode 2) as the reader sets it
  const int32_t* pvc_id;  // 16 pvcID values (7 bits)
  int32_t start_slot;     // d, 0..15: rows below it are not written
  int32_t restart;        // 1: the memory and the slots before d are not used
  const double (*memory)[3];  // the previous PVC frame's 16 low-band vectors (dB)
};

// Predicts 16 rows of 64 energies. Writes the 16 new low-band vectors to `new_memory` and rows
// d..15 of `rows` (bands outside the high groups 0; rows below d untouched). kOk; kArgument for
// a missing pointer, R outside 1..8, kx outside 1..64, d outside 0..15, a < 0 or rows past the
// matrix; kSbrPvcMode for a mode other than 1 or 2; kSbrPvcWindow for ns other than 16, 12, 4 and 3.
// Nothing is written on failure.
DecResult sbr_pvc_predict(const SbrPvcInput* in, double (*new_memory)[3], double (*rows)[64]);

}  // namespace mivo::aac
