// eSBR and MPEG Surround 2-1-2 stage of a USAC access unit (ISO/IEC 23003-3): the core's Q16
// output goes through SBR decoder 0 (and 1 for a second channel) and, for stereoConfigIndex 1 to
// 3, through the 2-1-2 upmix: in the SBR core's MPS entries for the mono downmix (1) and the
// downmix with residual (2), and in the QMF domain ahead of both SBR decoders for the residual
// layout with SBR on both core channels (3).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/aac/sbr_decoder.h"
#include "codec/usac/hbe_sbr_tool.h"
#include "codec/usac/mps212_matrix.h"
#include "codec/usac/mps212_sbr_upmix.h"
#include "codec/usac/usac_decoder.h"

// The residual layout's own QMF analyses of the two core signals and its upmix engine.
struct UsacResidualPath {
  mivo::aac::QmfState qmf[2];
  mivo::aac::QmfAnyState qmf_any[2];
  double re[2][128][64];  // analysis rows; a frame lands in rows v..2v-1
  double im[2][128][64];
  double out_re[2][64 * 64];  // upmix output per channel: v rows of 64 bands
  double out_im[2][64 * 64];
  UpmixEngine engine;
};

namespace {

using mivo::aac::SbrDecoder;
using mivo::aac::SbrFrameData;

// ICC dequantisation of ISO/IEC 23003-1 (the standard's values to Q15 precision).
constexpr double kIccValue[8] = {1.0, 0.937012, 0.841187, 0.600922, 0.367645, 0.0, -0.588989, -0.98999};
constexpr double kSqrtHalf = 0.7071067811865476;

int32_t ToQ16(double x, double gain) {
  if (!std::isfinite(x)) return 0;  // a non-finite sample has no integer value: silence it
  const double y = x * 65536.0 * gain;
  if (!(y > -2147483648.0)) return INT32_MIN;
  if (y >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(y);
}

void WriteOut(const double* src, int32_t count, double gain, int32_t* dst) {
  for (int32_t i = 0; i < count; ++i) dst[i] = ToQ16(src[i], gain);
}

// Q16 core samples as PCM-scale doubles: n samples, zeros up to the core frame length.
void LoadCore(const int32_t* q16, int32_t n, int32_t length, double* dst) {
  for (int32_t i = 0; i < length; ++i) dst[i] = i < n ? q16[i] * (1.0 / 65536.0) : 0.0;
}

// Pseudo-L/R core signals back to downmix and residual.
void Butterfly(double* d, double* r, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    const double a = d[i];
    const double b = r[i];
    d[i] = (b + a) * kSqrtHalf;
    r[i] = (a - b) * kSqrtHalf;
  }
}

// The parameters of the first MPS access unit: one set, 0 dB and full coherence in every band.
void NeutralFrame(int32_t bands, Mps212Frame* f) {
  std::memset(f, 0, sizeof(*f));
  f->bands = bands;
  f->param_sets = 1;
  f->cld_valid[0] = 1;
  for (int32_t b = 0; b < kMps212MaxBands; ++b) f->cld[0][b] = 15;
}

double CldOf(const Mps212Frame* f, int32_t s, int32_t b) {
  return mps212_cld_dequant(b < f->bands ? std::clamp(f->cld[s][b], 0, 30) : 0);
}

double IccOf(const Mps212Frame* f, int32_t s, int32_t b) {
  return kIccValue[b < f->bands ? std::clamp(f->icc[s][b], 0, 7) : 0];
}

double IpdOf(const Mps212Frame* f, int32_t s, int32_t b) {
  return f->ipd_valid[s] != 0 && b < f->ipd_bands ? mps212_ipd_dequant(f->ipd[s][b]) : 0.0;
}

// Per-band arrays of the first parameter set (IPD 0 unless asked for).
void FirstSetArrays(const Mps212Frame* f, bool with_ipd, double* cld, double* icc, double* ipd) {
  for (int32_t b = 0; b < kUpmixMaxBands; ++b) {
    cld[b] = CldOf(f, 0, b);
    icc[b] = IccOf(f, 0, b);
    ipd[b] = with_ipd ? IpdOf(f, 0, b) : 0.0;
  }
}

UsacSbrStageBuffers* StageBuffers(UsacDecoder* d) {
  if (d->sbr_stage == nullptr) d->sbr_stage = static_cast<UsacSbrStageBuffers*>(std::calloc(1, sizeof(UsacSbrStageBuffers)));
  return d->sbr_stage;
}

UpmixTool* AttachedTool(UsacDecoder* d, UsacSbrStageBuffers* b) {
  if (b->upmix_tool == nullptr) {
    b->upmix_tool = static_cast<UpmixTool*>(std::calloc(1, sizeof(UpmixTool)));
    if (b->upmix_tool == nullptr) return nullptr;
    upmix_tool_attach(d->sbr[0], b->upmix_tool);
  }
  return b->upmix_tool;
}

// SBR decoder 1 on first use: set up like decoder 0 with the options the configuration gave it.
DecResult SetUpSecondSbr(UsacDecoder* d, UsacSbrStageBuffers* b) {
  if (b->sbr1_initialised != 0) return DecResult::kOk;
  if (d->sbr[1] == nullptr) {
    d->sbr[1] = static_cast<SbrDecoder*>(std::calloc(1, sizeof(SbrDecoder)));
    if (d->sbr[1] == nullptr) return DecResult::kNoMemory;
  }
  const SbrDecoder* s0 = d->sbr[0];
  SbrDecoder* s1 = d->sbr[1];
  const int32_t ratio = d->sbr_ratio < 1 ? 2 : d->sbr_ratio;
  if (mivo::aac::sbr_init(s1, d->sbr_rate, &s0->header, d->time_slots, ratio, ratio == 4 ? 1 : 0, d->qmf_bands) !=
      DecResult::kOk) {
    return DecResult::kSbrInit;
  }
  s1->transposer_switch = s0->transposer_switch;
  s1->grid_align[1] = s0->grid_align[1];
  s1->transposer_delay = s0->transposer_delay;
  // Both channels run the same low-band path, so that they stay aligned.
  s1->lowband_copy_switch = s0->lowband_copy_switch;
  // The right channel's transposer, as decoder 0 has one when harmonicSBR is on.
  if (hbe_tool_configure(&d->hbe[1], s1, d->harmonic_sbr) != DecResult::kOk) return DecResult::kSbrInit;
  b->sbr1_initialised = 1;
  return DecResult::kOk;
}

// Applies the element's header to SBR decoder 1; when it cannot be applied, the frame of both
// channels runs without new data (it was built for band counts that decoder 1 does not have).
void SecondHeader(UsacDecoder* d, const UsacSbrData* sbr, const SbrFrameData** f0, const SbrFrameData** f1) {
  if (mivo::aac::sbr_update_header(d->sbr[1], &sbr->header) != DecResult::kOk) {
    *f0 = *f1 = nullptr;
    return;
  }
  mivo::aac::sbr_set_hfgen_flag(d->sbr[1], sbr->bs_sbr_preprocessing);
}

// Layout 3: downmix and residual QMF-analysed, upmixed slot by slot, each output channel through
// its own SBR decoder.
DecResult ResidualPath(UsacDecoder* d, UsacSbrStageBuffers* b, const UsacSbrData* sbr, const Mps212Frame* current,
                       int32_t core, int32_t* out, int32_t* right, int32_t length) {
  if (b->residual_initialised == 0) {
    if (b->residual == nullptr) {
      b->residual = static_cast<UsacResidualPath*>(std::calloc(1, sizeof(UsacResidualPath)));
      if (b->residual == nullptr) return DecResult::kNoMemory;
    } else {
      std::memset(static_cast<void*>(b->residual), 0, sizeof(UsacResidualPath));
    }
    if (upmix_init(&b->residual->engine, current->bands, d->time_slots) != DecResult::kOk) return DecResult::kSbrInit;
    b->residual->engine.decorr.config = 0;
    if (const DecResult rc = SetUpSecondSbr(d, b); rc != DecResult::kOk) return rc;
    b->residual_initialised = 1;
  }
  UsacResidualPath* r = b->residual;
  const SbrFrameData* f0 = &sbr->frame[0];
  const SbrFrameData* f1 = &sbr->frame[1];
  SecondHeader(d, sbr, &f0, &f1);
  if (d->bs_pseudo_lr != 0) Butterfly(b->core_left, b->core_right, core);

  const int32_t v = d->time_slots;
  const int32_t ratio = d->sbr_ratio < 1 ? 2 : d->sbr_ratio;
  const int32_t bands = d->qmf_bands > 0 ? d->qmf_bands : 64 / ratio;
  const double* core_in[2] = {b->core_left, b->core_right};
  for (int32_t c = 0; c < 2; ++c) {
    mivo::aac::sbr_qmf_analysis(&r->qmf[c], &r->qmf_any[c], bands, core_in[c], v * bands, r->re[c], r->im[c], v,
                                ratio, bands);
  }
  UpmixEngine& e = r->engine;
  mps212_to_engine_params(current, &e.params, 2);
  e.residual_bands = d->residual_bands;
  e.matrix_kind = 0;
  e.phase_switch = 0;
  double cld[kUpmixMaxBands];
  double icc[kUpmixMaxBands];
  std::memcpy(cld, e.params.cld[0], sizeof(cld));
  std::memcpy(icc, e.params.icc[0], sizeof(icc));
  for (int32_t j = 0; j < v; ++j) {
    upmix_process(&e, r->re[0][v + j], r->im[0][v + j], r->re[1][v + j], r->im[1][v + j], cld, icc,
                  r->out_re[0] + 64 * j, r->out_im[0] + 64 * j, r->out_re[1] + 64 * j, r->out_im[1] + 64 * j);
  }
  if (d->dmx_gain != 1.0) {
    for (int32_t c = 0; c < 2; ++c) {
      for (int32_t i = 0; i < 64 * v; ++i) {
        r->out_re[c][i] *= d->dmx_gain;
        r->out_im[c][i] *= d->dmx_gain;
      }
    }
  }
  const DecResult rc0 = mivo::aac::sbr_process_qmf_input(d->sbr[0], r->out_re[0], r->out_im[0], f0, b->sbr_out[0]);
  const DecResult rc1 = mivo::aac::sbr_process_qmf_input(d->sbr[1], r->out_re[1], r->out_im[1], f1, b->sbr_out[1]);
  if (rc0 != DecResult::kOk || rc1 != DecResult::kOk) return DecResult::kSbrFailed;
  WriteOut(b->sbr_out[0], length, 1.0, out);
  WriteOut(b->sbr_out[1], length, 1.0, right);
  return DecResult::kOk;
}

}  // namespace

void mps212_to_engine_params(const Mps212Frame* f, UpmixParams* p, int32_t mode) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  if (f == nullptr) return;
  // Every set the frame carries, up to the first later one without data.
  int32_t sets = std::clamp(f->param_sets, 1, kUpmixMaxSets);
  for (int32_t s = 1; s < sets; ++s) {
    if (f->cld_valid[s] == 0) {
      sets = s;
      break;
    }
  }
  p->set_count = sets;
  for (int32_t s = 0; s < sets; ++s) {
    p->position[s] = f->param_slots[s];
    for (int32_t b = 0; b < kUpmixMaxBands; ++b) {
      p->cld[s][b] = CldOf(f, s, b);
      p->icc[s][b] = IccOf(f, s, b);
      p->ipd[s][b] = mode != 0 ? IpdOf(f, s, b) : 0.0;
    }
  }
}

void usac_sbr_stage_free(UsacDecoder* d) {
  if (d == nullptr || d->sbr_stage == nullptr) return;
  std::free(d->sbr_stage->upmix_tool);
  std::free(d->sbr_stage->residual);
  d->sbr_stage->upmix_tool = nullptr;
  d->sbr_stage->residual = nullptr;
}

std::size_t usac_sbr_stage_bytes(const UsacDecoder* d) {
  if (d == nullptr || d->sbr_stage == nullptr) return 0;
  std::size_t bytes = sizeof(UsacSbrStageBuffers);
  if (d->sbr_stage->upmix_tool != nullptr) bytes += sizeof(UpmixTool);
  if (d->sbr_stage->residual != nullptr) bytes += sizeof(UsacResidualPath);
  return bytes;
}

DecResult usac_sbr_mps_stage(UsacDecoder* d, const UsacSbrData* sbr, int32_t* out, int32_t capacity, int32_t n,
                             const Mps212Frame* mps, int32_t* written) {
  *written = 0;
  if (d == nullptr) return DecResult::kNoDecoder;
  if (out == nullptr) return DecResult::kNoData;
  if (d->sbr[0] == nullptr) return DecResult::kSbrInit;
  const int32_t length = 64 * d->time_slots;
  if (length <= 0 || length > 8192) return DecResult::kOutputLength;
  if (capacity < length) return DecResult::kNoRoom;
  UsacSbrStageBuffers* b = StageBuffers(d);
  if (b == nullptr) return DecResult::kNoMemory;
  SbrDecoder* s0 = d->sbr[0];
  int32_t* right = d->right_out;

  // MPS hold: this unit's parameters drive the next unit's upmix (the residual layout excepted,
  // which uses the current ones); the first unit gets a neutral set.
  const Mps212Frame* current = nullptr;
  const Mps212Frame* used = nullptr;
  if (d->mps_present != 0 && d->layout > 0) {
    current = mps;
    if (d->mps_hold_state == 1) {
      b->mps_used = d->mps_held;
      used = &b->mps_used;
    } else if (d->mps_hold_state == 0 && current != nullptr) {
      NeutralFrame(current->bands, &b->mps_used);
      used = &b->mps_used;
    }
    if (current != nullptr) {
      d->mps_held = *current;
      d->mps_hold_state = 1;
    } else {
      d->mps_hold_state = -1;
    }
  }

  // A header that cannot be applied leaves decoder 0 on its old tables; the frame data were built
  // for the new ones, so the frame runs without new data.
  if (sbr != nullptr) {
    if (mivo::aac::sbr_update_header(s0, &sbr->header) == DecResult::kOk) {
      mivo::aac::sbr_set_hfgen_flag(s0, sbr->bs_sbr_preprocessing);
    } else {
      sbr = nullptr;
    }
  }

  const int32_t core = std::clamp(d->core_length, 0, 2048);
  const int32_t count = std::clamp(n, 0, core);
  LoadCore(out, count, core, b->core_left);
  b->residual_present = 0;
  if ((d->layout == 2 || d->layout == 3) && right != nullptr) {
    LoadCore(right, count, core, b->core_right);
    b->residual_present = 1;
  }
  const bool two_channel_sbr = sbr != nullptr && sbr->channels == 2;
  double* out0 = b->sbr_out[0];
  double* out1 = b->sbr_out[1];

  if (d->layout == 3 && right != nullptr && b->residual_present != 0 && current != nullptr && two_channel_sbr) {
    const DecResult rc = ResidualPath(d, b, sbr, current, core, out, right, length);
    if (rc == DecResult::kOk) *written = length;
    return rc;
  }

  if (d->layout == 2 && right != nullptr && b->residual_present != 0 && used != nullptr) {
    UpmixTool* tool = AttachedTool(d, b);
    if (tool == nullptr) return DecResult::kNoMemory;
    double cld[kUpmixMaxBands], icc[kUpmixMaxBands], ipd[kUpmixMaxBands];
    FirstSetArrays(used, true, cld, icc, ipd);
    if (d->bs_pseudo_lr != 0) Butterfly(b->core_left, b->core_right, core);
    mps212_to_engine_params(used, &tool->staging, 2);
    if (mivo::aac::sbr_process_mps_residual(s0, b->core_left, b->core_right, sbr != nullptr ? &sbr->frame[0] : nullptr,
                                            cld, icc, used->bands, d->residual_bands, ipd, out0,
                                            out1) != DecResult::kOk) {
      return DecResult::kSbrFailed;
    }
    WriteOut(out0, length, d->dmx_gain, out);
    WriteOut(out1, length, d->dmx_gain, right);
    *written = length;
    return DecResult::kOk;
  }

  if (d->layout == 1 && right != nullptr && used != nullptr) {
    UpmixTool* tool = AttachedTool(d, b);
    if (tool == nullptr) return DecResult::kNoMemory;
    const SbrFrameData* f0 = sbr != nullptr ? &sbr->frame[0] : nullptr;
    double cld[kUpmixMaxBands], icc[kUpmixMaxBands], ipd[kUpmixMaxBands];
    FirstSetArrays(used, d->bs_phase_coding != 0, cld, icc, ipd);
    DecResult rc = DecResult::kOk;
    if (d->bs_phase_coding != 0) {
      mps212_to_engine_params(used, &tool->staging, 1);
      rc = mivo::aac::sbr_process_mps_ipd(s0, b->core_left, f0, cld, icc, used->bands, ipd, used->opd_smoothing,
                                          used->ipd_coarse, out0, out1);
    } else {
      mps212_to_engine_params(used, &tool->staging, 0);
      rc = mivo::aac::sbr_process_mps(s0, b->core_left, f0, cld, icc, used->bands, out0, out1);
    }
    if (rc != DecResult::kOk) return DecResult::kSbrFailed;
    WriteOut(out0, length, d->dmx_gain, out);
    WriteOut(out1, length, d->dmx_gain, right);
    *written = length;
    return DecResult::kOk;
  }

  const bool dual = d->layout == 0 && d->channels == 2 && right != nullptr;
  if (dual && two_channel_sbr) {
    if (const DecResult set_up = SetUpSecondSbr(d, b); set_up != DecResult::kOk) return set_up;
    const SbrFrameData* f0 = &sbr->frame[0];
    const SbrFrameData* f1 = &sbr->frame[1];
    SecondHeader(d, sbr, &f0, &f1);
    LoadCore(right, count, core, b->core_right);
    const DecResult rc0 = mivo::aac::sbr_process_channel(s0, b->core_left, f0, out0);
    const DecResult rc1 = mivo::aac::sbr_process_channel(d->sbr[1], b->core_right, f1, out1);
    if (rc0 != DecResult::kOk || rc1 != DecResult::kOk) return DecResult::kSbrFailed;
    WriteOut(out0, length, 1.0, out);
    WriteOut(out1, length, 1.0, right);
    *written = length;
    return DecResult::kOk;
  }

  // Mono, or a path whose data are missing: decoder 0 on the left core.
  if (mivo::aac::sbr_process_channel(s0, b->core_left, sbr != nullptr ? &sbr->frame[0] : nullptr, out0) !=
      DecResult::kOk) {
    return DecResult::kSbrFailed;
  }
  WriteOut(out0, length, 1.0, out);
  if (right == nullptr) {
    *written = length;
    return DecResult::kOk;
  }
  if (dual && b->sbr1_initialised != 0) {
    // The right channel keeps its own decoder running (without new data), so that it neither
    // plays the left channel nor a stale frame once data return.
    LoadCore(right, count, core, b->core_right);
    if (mivo::aac::sbr_process_channel(d->sbr[1], b->core_right, nullptr, out1) != DecResult::kOk)
      return DecResult::kSbrFailed;
    WriteOut(out1, length, 1.0, right);
  } else {
    std::memcpy(right, out, sizeof(int32_t) * static_cast<size_t>(length));
  }
  *written = length;
  return DecResult::kOk;
}
