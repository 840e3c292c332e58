#pragma once
// Test fixture shared by the LPD state tests: LPD frames made only of TCX blocks, decoded on the
// calling thread's working state the way the block loop runs them (preparation, block synthesis,
// read and advance of the overlap buffer).
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/usac/lpd_lpc.h"
#include "codec/usac/lpd_tcx.h"
#include "codec/usac/usac_lpd_api.h"

namespace lpd_test {

// A TCX-only frame: the block modes and random quantised lines at every block a TCX starts at.
inline std::unique_ptr<LpdChannelStream> TcxFrame(const int32_t (&mods)[4], int32_t ccfl, uint32_t seed) {
  std::unique_ptr<LpdChannelStream> s(new LpdChannelStream{});
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> q(-30, 30);
  for (int32_t k = 0; k < 4;) {
    const int32_t m = mods[k];
    const int32_t span = m == 3 ? 4 : m;
    const int32_t lg = lpd_tcx_length(m, ccfl);
    for (int32_t j = k; j < k + span; ++j) s->mod[j] = m;
    s->tcx_lg[k] = lg;
    s->tcx_global_gain[k] = 40 + static_cast<int32_t>(seed % 40);
    s->tcx_noise_factor[k] = static_cast<int32_t>(seed % 8);
    for (int32_t i = 0; i < lg; ++i) s->tcx_spectrum[k][i] = i < lg / 3 ? q(rng) : 0;
    k += span;
  }
  s->core_mode_last = 1;
  return s;
}

// Decodes one frame of `stream` into `out` (ccfl samples) on `record`, with the channel's seed.
inline void DecodeTcxFrame(LpdChannelState* record, const LpdChannelStream* stream, int32_t ccfl, uint32_t* seed,
                           int32_t* out) {
  int32_t lsf[5][16];
  for (auto& row : lsf) std::memcpy(row, lpd_lsf_default(), sizeof(row));
  lpd_state_load(record);
  LpdChannelState* st = lpd_working_state()->s;
  if (st->ola_initialised == 0) lpd_ola_reset(st, ccfl);
  LpdTcxBlock blocks[4];
  lpd_tcx_prepare(stream, lsf, ccfl, seed, blocks);
  for (int32_t k = 0; k < 4;) {
    lpd_tcx_synthesize(stream, blocks, lsf, k, ccfl, 0, 32768);
    k += stream->mod[k] == 3 ? 4 : stream->mod[k];
  }
  lpd_ola_read(st, out);
  lpd_ola_advance(st);
  lpd_state_store(record);
}

}  // namespace lpd_test
