#pragma once
// Test-side writer of the LPD syntax of ISO/IEC 23003-3 (lpd_channel_stream, acelp_coding,
// tcx_coding, lpc_data, fac_data and the AVQ codes they carry), extending the USAC writer. It is
// written from the syntax tables and knows nothing of the decoder's parser: callers choose every
// field, the writer emits the bits.
#include <cstdint>
#include <vector>

#include "codec/usac/usac_writer.h"

namespace usac_writer {

// One AVQ-coded 8-dimensional vector as the encoder chose it: codebook number qn (0, 2..36),
// base index (4n bits, n the base codebook) and, for qn >= 5, eight Voronoi indices of r bits.
struct AvqVector {
  int qn = 0;
  uint32_t index = 0;
  int k[8] = {};
};

inline void AvqSplit(int qn, int* n, int* r) {
  *r = qn >= 5 ? (qn - 3) / 2 : 0;
  *n = qn - 2 * *r;
}

inline void PutUnary(BitWriter& w, int ones) {
  for (int i = 0; i < ones; ++i) w.PutBit(1);
  w.PutBit(0);
}

// Codebook numbers of a block (ISO/IEC 23003-3 AVQ): nk_mode 1 codes each qn in unary; the other
// modes first write a 2-bit field per vector (qn - 2 for Q2..Q4, 3 for anything else), then a
// unary code for each vector that got 3.
inline void WriteAvqQn(BitWriter& w, int nk_mode, const std::vector<AvqVector>& v) {
  if (nk_mode == 1) {
    for (const AvqVector& a : v) PutUnary(w, a.qn == 0 ? 0 : a.qn - 1);
    return;
  }
  for (const AvqVector& a : v) w.Put(a.qn >= 2 && a.qn <= 4 ? a.qn - 2 : 3, 2);
  for (const AvqVector& a : v) {
    if (a.qn >= 2 && a.qn <= 4) continue;
    if (nk_mode == 2) {
      PutUnary(w, a.qn == 0 ? 0 : a.qn - 4);
    } else {
      PutUnary(w, a.qn == 5 ? 0 : a.qn == 6 ? 1 : a.qn == 0 ? 2 : a.qn - 4);
    }
  }
}

inline void WriteAvq(BitWriter& w, int nk_mode, const std::vector<AvqVector>& v) {
  WriteAvqQn(w, nk_mode, v);
  for (const AvqVector& a : v) {
    int n, r;
    AvqSplit(a.qn, &n, &r);
    w.Put(a.index, 4 * n);
    for (int i = 0; i < 8 && r > 0; ++i) w.Put(static_cast<uint32_t>(a.k[i]), r);
  }
}

}  // namespace usac_writer
