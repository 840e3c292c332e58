// Fuzz target of the LPD LPC decoder and the fixed-point transforms it feeds: an LpdChannelStream
// whose LPC fields (presence, modes, first-stage indices, AVQ refinements) and block modes come
// from the input bytes, as a hostile stream could make the parser fill them, then the
// conversions of every decoded filter and one TCX inverse transform of input-driven length and
// scaling. Every decoded filter must be ascending within [200, 25400] with gaps of at least 200.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/usac/lpd_fxp.h"
#include "codec/usac/lpd_fxp_transform.h"
#include "codec/usac/lpd_lpc.h"
#include "tools/fuzz/FuzzBytes.h"

namespace {

using mivo::fuzz::Bytes;


void CheckLsf(const int32_t* l) {
  if (l[0] < 200 || l[15] > 25400) std::abort();
  for (int i = 1; i < 16; ++i)
    if (l[i] - l[i - 1] < 200) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* st = new LpdChannelStream;
  std::memset(st, 0, sizeof *st);
  Bytes in{data, size};
  const int32_t flags = in.Take8();
  for (int k = 0; k < 4; ++k) st->mod[k] = (in.Take8() % 5) - (flags & 1);
  for (int k = 0; k < 5; ++k) {
    st->lpc_present[k] = k == 4 ? 1 : in.Take8() & 1;
    st->lpc_mode[k] = (in.Take8() % 6) - 1;
    st->lpc_index[k] = (flags & 2) ? in.Take32() : in.Take8();
    for (int i = 0; i < 16; ++i) st->lpc_avq[k][i] = (flags & 4) ? in.Take32() : static_cast<int8_t>(in.Take8());
  }
  int32_t prev[16];
  for (int i = 0; i < 16; ++i) prev[i] = in.Take32();
  lpd_lsf_reorder(prev);
  int32_t out[5][16];
  if (lpd_decode_lpc(st, (flags & 8) ? prev : nullptr, out) != DecResult::kOk) std::abort();
  CheckLsf(out[0]);
  CheckLsf(out[4]);
  for (int k = 0; k < 5; ++k) {
    if (!st->lpc_present[k] && k != 0) continue;
    CheckLsf(out[k]);
    int16_t lsp[16], m[16], w[16];
    int32_t e = 0;
    lpd_lsf_to_lsp(out[k], lsp);
    lpd_lsp_to_lpc(lsp, m, &e);
    lpd_weight_lpc(m, w);
    double a[16];
    lpd_lsf_to_lpc_double(out[k], a);
    for (double v : a)
      if (!std::isfinite(v)) std::abort();
    lpd_lpc_to_fixed(a, m, &e);
    int32_t lsp32[16];
    for (int i = 0; i < 16; ++i) lsp32[i] = lsp[i];
    lpd_lsp_interpolate(lsp32, lsp32, k % 4, 3 + (k & 1), m, &e);
  }
  lpd_stability_factor(out[0], out[4]);

  // One TCX inverse transform of any length, exponent, shift and gain on the remaining bytes.
  static int32_t coef[2048], res[2048];
  const int32_t n = (in.Take8() << 4 | in.Take8()) % 2100;
  const int32_t exponent = in.Take32() % 80;
  const int32_t shift = in.Take32() % 80;
  const int32_t gain = in.Take32();
  for (int32_t i = 0; i < 2048; ++i) coef[i] = in.Take32();
  lpd_tcx_dct4(coef, n, exponent, shift, gain, res);
  return 0;
}
