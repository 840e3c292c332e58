// Stand-ins of the LPD seam until the LPD synthesis lands. The state records are real (the FD core
// keeps its output history and hand-over in them); every synthesis call delivers nothing.
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"
#include "codec/usac/usac_lpd_api.h"

void lpd_state_init(LpdChannelState* state) {
  if (state == nullptr) return;
  std::memset(state, 0, sizeof(*state));
  state->last_block_acelp = 1;
}

LpdWorkingState* lpd_working_state() {
  DecThreadScratch* s = dec_thread_scratch();
  if (s->lpd_work == nullptr) s->lpd_work = static_cast<LpdWorkingState*>(dec_alloc(sizeof(LpdWorkingState)));
  return s->lpd_work;
}

void lpd_state_load(const LpdChannelState* state) {
  if (state != nullptr) std::memcpy(&lpd_working_state()->s, state, sizeof(*state));
}

void lpd_state_store(LpdChannelState* state) {
  if (state != nullptr) std::memcpy(state, &lpd_working_state()->s, sizeof(*state));
}

int lpd_decode_frame(const LpdChannelStream*, const int32_t (*)[16], int32_t, uint32_t*, int32_t*, int32_t* count,
                     LpdConcealRecord*) {
  if (count != nullptr) *count = 0;
  return 0;
}

void lpd_bass_postfilter(int32_t*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t,
                         int32_t, int32_t) {}
