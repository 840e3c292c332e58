// The harmonic transposer behind the SBR core's transposer slot.
#include "codec/usac/hbe_sbr_tool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/aac/dec_runtime.h"

namespace {

using mivo::aac::SbrDecoder;
using mivo::aac::SbrToolOps;

int HbeTranspose(void* state, SbrDecoder* sbr, const double* in_re, const double* in_im, double* out_re,
              double* out_im, double pitch_factor, int* xover) {
  auto* st = static_cast<HbeState*>(state);
  const mivo::aac::SbrBandTables& t = sbr->tables;
  const int32_t v = sbr->time_slots > 0 ? std::min<int32_t>(sbr->time_slots, 64) : 30;
  const int32_t k_end = t.f_high[std::clamp<int32_t>(t.n_high, 0, 64)];
  st->pitch = pitch_factor;
  hbe_process(st, &t, sbr->analysis_bands, in_re, in_im, v, k_end, out_re, out_im, nullptr);
  // A crossover the transposer does not support leaves the frame to the record's own limiter.
  if (t.f_low[0] > kHbeMaxKx) return 0;
  const int32_t count = std::clamp(st->xover_count, 0, 3);
  if (xover != nullptr) {
    for (int32_t i = 0; i <= count; ++i) xover[i] = st->xover_bands[i];
  }
  return count + 1;
}

void HbeCopy(void* dst, const void* src) { std::memcpy(dst, src, sizeof(HbeState)); }

// A new run (sbr_init): the transposer starts over, set-up and start-up delay included.
void HbeReset(void* state) { dec_zero_chunked(state, sizeof(HbeState)); }

SbrToolOps MakeHbeOps() {
  SbrToolOps ops{};
  ops.transpose = HbeTranspose;
  ops.copy = HbeCopy;
  ops.reset = HbeReset;
  return ops;
}

const SbrToolOps kHbeOps = MakeHbeOps();

}  // namespace

const SbrToolOps* hbe_tool_ops() { return &kHbeOps; }

void hbe_tool_attach(SbrDecoder* sbr, HbeState* state) {
  if (sbr == nullptr) return;
  mivo::aac::sbr_attach_tool(&sbr->hbe, state, state != nullptr ? &kHbeOps : nullptr);
}

DecResult hbe_tool_configure(HbeState** slot, SbrDecoder* sbr, int32_t harmonic) {
  if (slot == nullptr || sbr == nullptr) return DecResult::kArgument;
  if (!harmonic) {
    hbe_tool_attach(sbr, nullptr);
    return DecResult::kOk;
  }
  if (*slot == nullptr) {
    *slot = static_cast<HbeState*>(std::calloc(1, sizeof(HbeState)));
    if (*slot == nullptr) {
      hbe_tool_attach(sbr, nullptr);
      return DecResult::kNoMemory;
    }
  } else {
    HbeReset(*slot);  // a new configuration starts the transposer over
  }
  hbe_tool_attach(sbr, *slot);
  return DecResult::kOk;
}

void hbe_tool_free(HbeState* state) { std::free(state); }
