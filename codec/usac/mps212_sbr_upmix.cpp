// The upmix engine behind the SBR core's upmix slot.
#include "codec/usac/mps212_sbr_upmix.h"

#include <algorithm>
#include <cstring>

namespace {

using mivo::aac::SbrDecoder;
using mivo::aac::SbrMpsCall;
using mivo::aac::SbrToolOps;

// Read where a call brings no array: 0 dB, coherence 0, phase 0.
constexpr double kZeros[kUpmixMaxBands] = {};

DecResult UpmixBegin(void* state, SbrDecoder* sbr, const SbrMpsCall* call) {
  auto* t = static_cast<UpmixTool*>(state);
  UpmixEngine& e = t->engine;
  // Set up only at the start of a run: upmix_init zeroes the engine, so repeating it would lose
  // the delay lines, the decorrelator state and the previous frame's matrices.
  if (!sbr->upmix_in_use) {
    if (const DecResult rc = upmix_init(&e, call->count, sbr->time_slots); rc != DecResult::kOk) return rc;
    // Has to follow upmix_init, which clears this field with the rest.
    e.decorr.config = t->config;
  }
  // When the staged record holds at least one set, ParameterUpdate takes its values instead of the
  // arrays of this call.
  e.params = t->staging;
  if (call->residual) {
    e.matrix_kind = 0;
    e.residual_bands = call->residual_bands;
    std::memcpy(e.res_ipd, call->res_values != nullptr ? call->res_values : kZeros, sizeof(e.res_ipd));
  } else {
    e.matrix_kind = 1;  // no residual: the real matrix, phase only through the phase path
  }
  // Without IPD the switch keeps the 0 that UpmixEnd or the set-up left, and no phase rotation
  // takes place.
  if (call->ipd != nullptr) {
    e.phase_switch = 1;
    std::memcpy(e.phase_ipd, call->ipd, sizeof(e.phase_ipd));
    e.phase_smoothing = call->ipd_settings[0];
    e.phase_threshold = call->ipd_settings[1];
  }
  // Borrowed pointers, dropped again in UpmixEnd.
  t->cld = call->a;
  t->icc = call->b;
  return DecResult::kOk;
}

// Ends the call but keeps the engine's history, from which the next frame interpolates.
void UpmixEnd(void* state, SbrDecoder*) {
  auto* t = static_cast<UpmixTool*>(state);
  t->engine.phase_switch = 0;
  t->cld = t->icc = nullptr;
}

void UpmixSlot(void* state, SbrDecoder* sbr, int slot, const double* re, const double* im, double* l_re, double* l_im,
          double* r_re, double* r_im) {
  auto* t = static_cast<UpmixTool*>(state);
  const double* cld = t->cld != nullptr ? t->cld : kZeros;
  const double* icc = t->icc != nullptr ? t->icc : kZeros;
  // Bounds only the residual row; the engine counts its slots itself.
  const int j = std::clamp(slot, 0, 127);
  if (sbr->residual.input != nullptr) {
    upmix_process(&t->engine, re, im, sbr->residual.re[j], sbr->residual.im[j], cld, icc, l_re, l_im, r_re, r_im);
  } else {
    upmix_process_plain(&t->engine, re, im, cld, icc, l_re, l_im, r_re, r_im);
  }
}

// Engine and staging are copied by value, the two parameter pointers as mere addresses.
void UpmixCopy(void* dst, const void* src) { *static_cast<UpmixTool*>(dst) = *static_cast<const UpmixTool*>(src); }

// A new run (sbr_init): the engine starts over at the next MPS call; the stream's staging record
// and configuration stay.
void UpmixReset(void* state) {
  auto* t = static_cast<UpmixTool*>(state);
  // Leaves slots and band_count at 0, so upmix_init has to run before the next slot is processed.
  std::memset(static_cast<void*>(&t->engine), 0, sizeof(t->engine));
  t->cld = t->icc = nullptr;
}

SbrToolOps MakeUpmixOps() {
  SbrToolOps ops{};
  ops.process_slot = UpmixSlot;
  ops.copy = UpmixCopy;
  ops.reset = UpmixReset;
  ops.mps_begin = UpmixBegin;
  ops.mps_end = UpmixEnd;
  return ops;
}

const SbrToolOps kUpmixOps = MakeUpmixOps();

}  // namespace

const SbrToolOps* upmix_tool_ops() { return &kUpmixOps; }

void upmix_tool_attach(SbrDecoder* sbr, UpmixTool* tool) {
  if (sbr == nullptr || tool == nullptr) return;
  mivo::aac::sbr_attach_tool(&sbr->upmix, tool, &kUpmixOps);
}
