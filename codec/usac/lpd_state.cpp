// LPD channel state, the per-decoder working state and the overlap buffer of the LPD block loop.
#include "codec/usac/lpd_state.h"

#include <algorithm>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/usac/lpd_fxp.h"
#include "codec/usac/usac_scratch.h"
#include "common/SimdClones.h"

void lpd_state_init(LpdChannelState* state) {
  if (state == nullptr) return;
  std::memset(state, 0, sizeof(*state));
  state->ola_range_start = -1;
  state->last_tcx_end = -1;
  lpd_ola_init(state);
}

LpdWorkingState* lpd_working_state() {
  UsacScratch* s = usac_scratch();
  if (s->lpd_work == nullptr) {
    s->lpd_work = static_cast<LpdWorkingState*>(dec_alloc(sizeof(LpdWorkingState)));
    lpd_state_init(&s->lpd_work->detached);
    s->lpd_work->s = &s->lpd_work->detached;
  }
  return s->lpd_work;
}

void lpd_state_load(LpdChannelState* state) {
  if (state != nullptr) lpd_working_state()->s = state;
}

void lpd_state_store(LpdChannelState* state) {
  if (state == nullptr) return;
  LpdWorkingState* w = lpd_working_state();
  if (w->s == state) w->s = &w->detached;
}

void lpd_ola_init(LpdChannelState* state) {
  if (state == nullptr) return;
  std::memset(state->ola, 0, sizeof(state->ola));
  state->ola_hop = 0;
  state->ola_half_hop = 0;
  state->ola_initialised = 0;
  std::memset(state->prev_mod, 0, sizeof(state->prev_mod));
  state->prev_lpd_frame = 0;
  state->last_block_acelp = 1;
}

void lpd_ola_reset(LpdChannelState* state, int32_t hop) {
  if (state == nullptr) return;
  // Half the buffer is the longest frame plus its overlap; a larger hop would leave no room.
  if (hop <= 0 || (hop > 2047 && hop != 2048)) hop = 0;
  state->ola_hop = hop;
  state->ola_half_hop = hop / 2;
  state->ola_initialised = 1;
  std::memset(state->ola, 0, sizeof(state->ola));
}

int32_t lpd_ola_pos(const LpdChannelState* state, int32_t k, int32_t length) {
  if (state == nullptr || length <= 0) return kLpdNoPosition;
  return k * length + state->ola_half_hop;
}

int32_t lpd_ola_pos_centered(const LpdChannelState* state, int32_t k, int32_t length) {
  if (state == nullptr || length <= 0) return kLpdNoPosition;
  return k * length + state->ola_half_hop - length / 2;
}

MIVO_AVX2_CLONES void lpd_ola_add(LpdChannelState* state, int32_t position, const int32_t* samples, int32_t count) {
  if (state == nullptr || samples == nullptr || position < 0 || count <= 0 || position >= kLpdOlaLength) return;
  const int32_t n = std::min(count, kLpdOlaLength - position);
  int32_t* dst = state->ola + position;
  for (int32_t i = 0; i < n; ++i) dst[i] = fxp_sat32(int64_t{dst[i]} + samples[i]);
}

MIVO_AVX2_CLONES void lpd_ola_add_gain(LpdChannelState* state, int32_t position, const int32_t* samples, int32_t count,
                                       int32_t gain_q15) {
  if (gain_q15 == 32768) {
    lpd_ola_add(state, position, samples, count);
    return;
  }
  if (state == nullptr || samples == nullptr || position < 0 || count <= 0 || position >= kLpdOlaLength) return;
  const int32_t n = std::min(count, kLpdOlaLength - position);
  int32_t* dst = state->ola + position;
  for (int32_t i = 0; i < n; ++i) {
    dst[i] = fxp_sat32(int64_t{dst[i]} + ((int64_t{gain_q15} * samples[i]) >> 15));
  }
}

void lpd_ola_read(const LpdChannelState* state, int32_t* out) {
  if (state == nullptr || out == nullptr || state->ola_hop <= 0) return;
  std::memcpy(out, state->ola, sizeof(int32_t) * static_cast<size_t>(state->ola_hop));
}

void lpd_ola_advance(LpdChannelState* state) {
  if (state == nullptr || state->ola_hop <= 0) return;
  const int32_t h = state->ola_hop;
  std::memmove(state->ola, state->ola + h, sizeof(int32_t) * static_cast<size_t>(kLpdOlaLength - h));
  std::memset(state->ola + kLpdOlaLength - h, 0, sizeof(int32_t) * static_cast<size_t>(h));
}
