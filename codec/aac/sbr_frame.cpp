// SBR frame processing: analysis, HF generation, HF adjustment and synthesis of one frame.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codec/aac/dec_runtime.h"
#include "codec/aac/sbr_decoder.h"
#include "codec/aac/sbr_pvc.h"
#include "codec/aac/sbr_rotation.h"

namespace mivo::aac {

// The frame core's larger work records (SbrScratch::frame), made on the decoder's first frame.
struct SbrFrameScratch {
  double zero_stuffed[64 * 64];  // 16- and 32-band core signals spread over the 64-band bank
  SbrFrameData conceal;          // a frame built from the previous one when the data is lost
  SbrFrameData aligned;          // the frame with its first border moved to the grid's start
  SbrFrameData pvc_frame;        // a PVC frame's envelopes from the prediction
};

namespace {

SbrFrameScratch* frame_scratch() {
  SbrScratch* ts = sbr_work_scratch();
  if (ts->frame == nullptr) ts->frame = static_cast<SbrFrameScratch*>(dec_alloc(sizeof(SbrFrameScratch)));
  return ts->frame;
}

// Concealment frame from the previous frame data: one envelope over the frame, the last
// envelope moved one step towards zero... and past it (a value of 0 or below gains the step).
void BuildConcealment(const SbrFrameData& p, int v, int ratio, SbrFrameData* c) {
  *c = p;
  const int nts = v / ratio;
  const int last_env = std::clamp<int>(p.grid.num_env, 1, 8) - 1;
  const int last_noise = std::clamp<int>(p.grid.num_noise, 1, 2) - 1;
  SbrTimeGrid& g = c->grid;
  g.num_env = 1;
  g.num_noise = 1;
  g.t_e[0] = g.t_q[0] = p.grid.t_e[std::clamp<int>(p.grid.num_env, 0, 8)] - nts;
  g.t_e[1] = g.t_q[1] = nts;
  g.freq_res[0] = 1;
  g.l_a = -1;
  g.bs_pointer = 0;
  const int step = p.amp_res == 1 ? 2 : 1;
  for (int k = 0; k < 64; ++k) {
    const int32_t e = p.env[last_env][k];
    c->env[0][k] = e > 0 ? e - step : e + step;
    c->noise[0][k] = p.noise[last_noise][k];
  }
  // The noise floors may be the coupled dequantised ones of the last noise envelope.
  for (int k = 0; k < 64; ++k) c->noise_level[0][k] = p.noise_level[last_noise][k];
  // The values were those of the last envelope's resolution; the concealment envelope is high
  // resolution, so a low-resolution last envelope is spread over the high bands it covers.
  if (!p.grid.freq_res[last_env] && p.n_low > 0 && p.n_high > 0) {
    int32_t low[64];
    std::memcpy(low, c->env[0], sizeof(low));
    const int cc = 2 * p.n_low - p.n_high;
    int idx = 0;
    for (int k = 0; k < p.n_low && idx < 64; ++k) {
      const int width = cc >= 0 ? (k < cc ? 1 : 2) : (k < -cc ? 3 : 2);
      for (int j = 0; j < width && idx < 64; ++j) c->env[0][idx++] = low[k];
    }
  }
  c->patching_mode = 1;
  c->harmonic_sbr = 0;
  std::memset(c->bs_temp_shape, 0, sizeof(c->bs_temp_shape));
  std::memset(c->bs_inter_temp_shape_mode, 0, sizeof(c->bs_inter_temp_shape_mode));
  c->pvc_mode = 0;
  std::memset(c->bs_add_harmonic, 0, sizeof(c->bs_add_harmonic));
  c->bs_add_harmonic_flag = 0;
  c->env_dequantised = 0;
  c->prev_env = nullptr;
  c->prev_noise = nullptr;
}

// Noise level per QMF band of the last noise envelope of a frame, kept for the PVC frames that
// follow: the dequantised floors when the frame has them, else 2^(6 - Q).
void KeepNoiseLevels(const SbrFrameData& f, const SbrBandTables& t, double* level) {
  const int last = std::clamp<int>(f.grid.num_noise, 1, 2) - 1;
  const int nq = std::clamp<int>(t.n_q, 0, 5);
  for (int k = 0; k < nq; ++k) {
    const double q = f.noise_dequantised ? f.noise_level[last][k] : sbr_noise_floor(f.noise[last][k]);
    for (int m = t.f_noise[k]; m < t.f_noise[k + 1] && m < 64; ++m) level[m] = q;
  }
}

// Envelope prediction of a PVC frame into the record's PVC rows; the noise level of each SBR
// time slot is the kept one until a noise envelope of this frame has started. On success `out`
// is the frame with the rows attached and the predictor memory is advanced.
bool PredictPvc(SbrDecoder* sbr, const SbrFrameData& f, int v, int ratio, int kx, SbrFrameData* out) {
  SbrPvcInput in{};
  if (sbr->lowband_copy_switch) {
    in.low_re = sbr->copy_re;
    in.low_im = sbr->copy_im;
  }
  in.qmf_re = sbr->qmf_re;
  in.qmf_im = sbr->qmf_im;
  in.first_row = std::max(v - 3 * ratio, 0);
  in.ratio = ratio;
  in.kx = kx;
  in.mode = f.pvc_mode;
  in.ns = f.pvc_ns;
  in.pvc_id = f.pvc_id;
  in.start_slot = f.pvc_start_slot;
  in.restart = (sbr->pvc.prev_mode != 0 && sbr->pvc.prev_kx == kx) ? 0 : 1;
  in.memory = sbr->pvc.memory;
  double memory[kSbrPvcSlots][3];
  if (sbr_pvc_predict(&in, memory, sbr->pvc.env) != DecResult::kOk) return false;
  std::memcpy(sbr->pvc.memory, memory, sizeof(memory));

  const int nq = std::clamp<int>(sbr->tables.n_q, 0, 5);
  const int num_noise = std::clamp<int>(f.grid.num_noise, 0, 2);
  for (int j = 0; j < kSbrPvcSlots; ++j) {
    double* row = sbr->pvc.noise[j];
    std::memcpy(row, sbr->pvc.noise_level, sizeof(sbr->pvc.noise_level));
    int e = -1;
    for (int i = 0; i < num_noise; ++i) {
      if (f.grid.t_q[i] <= j) e = i;
    }
    if (e < 0) continue;
    for (int k = 0; k < nq; ++k) {
      const double q = sbr_noise_floor(f.noise[e][k]);
      for (int m = sbr->tables.f_noise[k]; m < sbr->tables.f_noise[k + 1] && m < 64; ++m) row[m] = q;
    }
  }
  *out = f;
  out->pvc_env = &sbr->pvc.env[0][0];
  out->pvc_noise = &sbr->pvc.noise[0][0];
  return true;
}

void Synthesize(QmfState* st, const double* re, const double* im, int bands, double* out) {
  qmf_synthesis_scaled(st, re, im, bands, 1.0 / 64.0, out);
}

// The previous frame's rows move down; on the fast path the low band goes out through the
// interpolator one frame behind.
inline void sbr_frame_shift_rows(SbrDecoder* sbr, const double* input, int n, int v, bool fast, bool keep_copy,
                                 const double* out1) {
  std::memmove(sbr->qmf_re[0], sbr->qmf_re[v], sizeof(double) * 64 * v);
  std::memmove(sbr->qmf_im[0], sbr->qmf_im[v], sizeof(double) * 64 * v);
  if (keep_copy) {
    std::memmove(sbr->copy_re[0], sbr->copy_re[v], sizeof(double) * 32 * v);
    std::memmove(sbr->copy_im[0], sbr->copy_im[v], sizeof(double) * 32 * v);
  }

  if (fast) {
    // The low band goes straight to the output through the interpolator, one frame behind.
    if (sbr->has_prev_input) {
      for (int s = 0; s < v; ++s) {
        if (out1 != nullptr) {
          sbr_interp_push(&sbr->interp, sbr->prev_input + 32 * s);
        } else {
          sbr_interp_block(&sbr->interp, sbr->prev_input + 32 * s, sbr->lowband_out + 64 * s);
        }
      }
    } else {
      std::fill(sbr->lowband_out, sbr->lowband_out + v * 64, 0.0);
    }
    std::memcpy(sbr->prev_input, input, sizeof(double) * n);
    sbr->has_prev_input = 1;
  }
}

// QMF analysis of the new frame into rows v..2v-1, the copy of its low band, and the residual.
inline void sbr_frame_analysis(SbrDecoder* sbr, const double* input, int n, int v, int ratio, int bands, int kx,
                               bool external, bool keep_copy) {
  const int c = std::clamp(bands, 0, 32);
  if (external) {
    for (int j = 0; j < v; ++j) {
      for (int m = 0; m < 64; ++m) {
        sbr->qmf_re[v + j][m] = m < kx ? sbr->ext_re[64 * j + m] : 0.0;
        sbr->qmf_im[v + j][m] = m < kx ? sbr->ext_im[64 * j + m] : 0.0;
      }
    }
  } else if (sbr->lowband_copy_switch) {
    sbr_qmf_analysis(&sbr->analysis, &sbr->analysis_any, bands, input, n, sbr->qmf_re, sbr->qmf_im, v, ratio,
                     std::max(kx, c));
  } else if (sbr->any_band_switch && bands >= 1 && bands <= 64) {
    sbr_qmf_analysis_any(&sbr->analysis_any, bands, input, n, sbr->qmf_re, sbr->qmf_im, v, std::max(kx, c));
  } else {
    sbr_qmf_analysis(&sbr->analysis, &sbr->analysis_any, bands, input, n, sbr->qmf_re, sbr->qmf_im, v, ratio, kx);
  }
  if (keep_copy && !external) {
    for (int s = v; s < 2 * v; ++s) {
      std::memcpy(sbr->copy_re[s], sbr->qmf_re[s], sizeof(double) * static_cast<std::size_t>(c));
      std::memcpy(sbr->copy_im[s], sbr->qmf_im[s], sizeof(double) * static_cast<std::size_t>(c));
      std::fill(sbr->copy_re[s] + c, sbr->copy_re[s] + 32, 0.0);
      std::fill(sbr->copy_im[s] + c, sbr->copy_im[s] + 32, 0.0);
      for (int m = kx; m < 32; ++m) sbr->qmf_re[s][m] = sbr->qmf_im[s][m] = 0.0;
    }
    // A raised crossover: the end of the previous frame gets back the bands it had cleared.
    if (sbr->prev_kx > 0 && sbr->prev_kx < kx) {
      for (int s = std::max(v - 3 * ratio, 0); s < v; ++s) {
        for (int m = sbr->prev_kx; m < std::min(kx, 32); ++m) {
          sbr->qmf_re[s][m] = sbr->copy_re[s][m];
          sbr->qmf_im[s][m] = sbr->copy_im[s][m];
        }
      }
    }
  }

  // Residual of the MPS residual entry, one frame late like the downmix rows. It keeps every band
  // below the core's Nyquist frequency: above it, the zero-stuffed analysis holds only the mirror
  // image of the low band, which would reach both outputs.
  if (sbr->residual.input != nullptr) {
    std::memmove(sbr->residual.re[0], sbr->residual.re[v], sizeof(double) * 64 * v);
    std::memmove(sbr->residual.im[0], sbr->residual.im[v], sizeof(double) * 64 * v);
    sbr_qmf_analysis(&sbr->residual.analysis, &sbr->residual.analysis_any, bands, sbr->residual.input, n,
                     sbr->residual.re, sbr->residual.im, v, ratio, std::clamp(bands, 1, 64));
  }
}

// Transposer path (USAC): the transposer input keeps the undelayed low band, the synthesis gets
// it D slots late through the ring.
inline void sbr_frame_delay_lowband(SbrDecoder* sbr, const double* input, int n, int v, int bands, int kx) {
  const int D = sbr->transposer_delay < 0 ? v : std::min<int>(sbr->transposer_delay, 159);
  const bool second = bands >= 1 && 64 % bands == 0;
  if (second) {
    sbr_qmf_analysis_any(&sbr->hbe_path.analysis_any, bands, input, n, sbr->hbe_path.qmf_re, sbr->hbe_path.qmf_im, v,
                         64);
  }
  const int low = std::min(bands, 32);
  for (int j = 0; j < v; ++j) {
    const int row = v + j;
    for (int m = 0; m < 64; ++m) {
      const bool from_copy = m < 32 && sbr->lowband_copy_switch;
      double xr = from_copy ? sbr->copy_re[row][m] : sbr->qmf_re[row][m];
      double xi = from_copy ? sbr->copy_im[row][m] : sbr->qmf_im[row][m];
      if (second && m < low) {
        xr = sbr->hbe_path.qmf_re[row][m];
        xi = sbr->hbe_path.qmf_im[row][m];
      }
      sbr->hbe_path.in_re[j][m] = xr;
      sbr->hbe_path.in_im[j][m] = xi;
    }
    const int w = static_cast<int>(sbr->hbe_path.ring_index % 160);
    for (int m = 0; m < 32; ++m) {
      sbr->hbe_path.ring_re[w][m] = sbr->lowband_copy_switch ? sbr->copy_re[row][m] : sbr->qmf_re[row][m];
      sbr->hbe_path.ring_im[w][m] = sbr->lowband_copy_switch ? sbr->copy_im[row][m] : sbr->qmf_im[row][m];
    }
    const int64_t src = sbr->hbe_path.ring_index - D;
    for (int m = 0; m < 32; ++m) {
      const double dr = src < 0 ? 0.0 : sbr->hbe_path.ring_re[src % 160][m];
      const double di = src < 0 ? 0.0 : sbr->hbe_path.ring_im[src % 160][m];
      if (sbr->lowband_copy_switch) {
        sbr->copy_re[row][m] = dr;
        sbr->copy_im[row][m] = di;
      }
      if (m < kx) {
        sbr->qmf_re[row][m] = dr;
        sbr->qmf_im[row][m] = di;
      }
    }
    ++sbr->hbe_path.ring_index;
  }
}

// High band of the frame: the harmonic transposer, or HF generation from slot `first` on. Returns
// the number of limiter bands of the transposer's own table in frame_limiter, 0 for the decoder's.
inline int sbr_frame_high_band(SbrDecoder* sbr, const SbrFrameData* f, int v, int ratio, int bands, int kx,
                               int k_end, int first, bool delayed, uint8_t* frame_limiter) {
  const double rot = (64 % bands != 0) ? static_cast<double>(64 / bands) : static_cast<double>(ratio);
  SbrScratch* ts = sbr_work_scratch();
  const SbrToolOps* hbe = sbr->hbe.ops;
  const bool have_hbe = hbe != nullptr && hbe->transpose != nullptr;
  const double pitch = f != nullptr ? f->pitch_in_bins / (bands == 16 ? 24.0 : 12.0) : 0.0;
  int frame_num_limiter = 0;
  if (f != nullptr && f->harmonic_sbr && f->patching_mode == 0 && have_hbe) {
    // Harmonic transposer (USAC): its patches replace the table for this frame's limiter.
    int xover[kSbrMaxPatches + 1] = {};
    int borders = hbe->transpose(sbr->hbe.state, sbr, delayed ? sbr->hbe_path.in_re[0] : sbr->qmf_re[v],
                                 delayed ? sbr->hbe_path.in_im[0] : sbr->qmf_im[v], sbr->qmf_re[v], sbr->qmf_im[v],
                                 pitch, xover);
    borders = std::min(borders, kSbrMaxPatches + 1);
    if (borders > 1) {
      SbrPatch local[kSbrMaxPatches];
      for (int j = 0; j + 1 < borders; ++j) local[j] = {xover[j], 0, xover[j + 1] - xover[j], 0};
      frame_num_limiter =
          sbr_build_limiter_table(&sbr->tables, local, borders - 1, sbr->header.bs_limiter_bands, frame_limiter);
    }
  } else {
    if (f != nullptr && f->harmonic_sbr && sbr->transposer_switch && have_hbe) {
      // Keeps the transposer's state running; its output is discarded.
      if (ts->hbe_discard == nullptr) ts->hbe_discard = static_cast<double*>(dec_alloc(2 * 32768));
      hbe->transpose(sbr->hbe.state, sbr, delayed ? sbr->hbe_path.in_re[0] : sbr->qmf_re[v],
                     delayed ? sbr->hbe_path.in_im[0] : sbr->qmf_im[v], ts->hbe_discard, ts->hbe_discard + 4096, pitch,
                     nullptr);
    }
    ts->hf_first_slot = first;
    sbr_hf_generate(&sbr->qmf_re[0][0], &sbr->qmf_im[0][0], f, &sbr->tables, sbr->patches, sbr->num_patches,
                    sbr->prev_bw, sbr->prev_invf, sbr->preprocess, sbr->slot_counter, v, ratio, rot, kx, k_end);
    ts->hf_first_slot = 0;
  }
  return frame_num_limiter;
}

// Adjuster bookkeeping of the frame data *f (moved to the aligned copy when its first border
// shifts). Returns the adjuster's reset flag.
inline int sbr_frame_prepare_adjust(SbrDecoder* sbr, const SbrFrameData** fp, int kx, int nts) {
  SbrFrameData& aligned = frame_scratch()->aligned;
  const SbrFrameData* f = *fp;
  int reset = 0;
  if (f != nullptr) {
    sbr->pvc.prev_mode = f->pvc_mode;
    sbr->pvc.prev_kx = kx;
    KeepNoiseLevels(*f, sbr->tables, sbr->pvc.noise_level);
    if (sbr->tables_changed) {
      reset = 1;
      sbr->adjuster.noise_index = 0;
    }
    if (f->pvc_mode == 0) {
      if (sbr->tables_changed || sbr->prev_te_end <= 0) sbr->prev_te_end = nts;
      const int o = std::max(sbr->prev_te_end - nts, 0);
      if (f->grid.num_env > 0 && f->grid.t_e[0] != o && o < f->grid.t_e[1]) {
        aligned = *f;
        aligned.grid.t_e[0] = aligned.grid.t_q[0] = o;
        f = &aligned;
      }
      sbr->prev_te_end = f->grid.t_e[std::clamp<int>(f->grid.num_env, 0, 8)];
    }
    sbr->tables_changed = 0;
  }
  *fp = f;
  return reset;
}

// Synthesis of the v slots: the stereo tool or the built-in PS into both outputs, else mono.
inline void sbr_frame_synthesis(SbrDecoder* sbr, const double* a, const double* b, int count, int v, int kx,
                                int k_end, bool fast, double* out0, double* out1) {
  const SbrToolOps* upmix = sbr->upmix.ops;
  const bool engine = out1 != nullptr && sbr->upmix_in_use && upmix != nullptr && upmix->process_slot != nullptr;
  const SbrToolOps* ps = engine ? sbr->upmix.ops : sbr->ps.ops;
  void* ps_state = engine ? sbr->upmix.state : sbr->ps.state;
  const bool stereo_tool = out1 != nullptr && ps != nullptr && ps->process_slot != nullptr;
  const int stereo_bands = engine ? 64 : k_end;
  bool builtin_ps = false;
  if (out1 != nullptr && !stereo_tool) {
    PsFrameParams params{};
    params.band_count = count;
    params.iid = a;
    params.icc = b;
    params.set_count = sbr->ps_params.set_count;
    params.explicit_borders = sbr->ps_params.explicit_borders;
    std::memcpy(params.borders, sbr->ps_params.borders, sizeof(params.borders));
    std::memcpy(params.iid_sets, sbr->ps_params.iid, sizeof(params.iid_sets));
    std::memcpy(params.icc_sets, sbr->ps_params.icc, sizeof(params.icc_sets));
    builtin_ps = ps_frame_begin(&sbr->ps_proc, &params, v, k_end) == DecResult::kOk;
  }
  for (int j = 0; j < v; ++j) {
    double* o0 = out0 + 64 * j;
    if (out1 != nullptr) {
      double* o1 = out1 + 64 * j;
      if (stereo_tool || builtin_ps) {
        double lr[64], li[64], rr[64], ri[64];
        if (stereo_tool) {
          ps->process_slot(ps_state, sbr, j, sbr->qmf_re[j], sbr->qmf_im[j], lr, li, rr, ri);
        } else {
          ps_frame_slot(&sbr->ps_proc, j, sbr->qmf_re[j], sbr->qmf_im[j], lr, li, rr, ri);
        }
        Synthesize(&sbr->synthesis, lr, li, stereo_bands, o0);
        Synthesize(&sbr->synthesis_right, rr, ri, stereo_bands, o1);
      } else {
        // No usable parameters: both outputs carry the mono signal.
        Synthesize(&sbr->synthesis, sbr->qmf_re[j], sbr->qmf_im[j], k_end, o0);
        std::memcpy(o1, o0, sizeof(double) * 64);
      }
      continue;
    }
    const bool add_low = fast && !sbr->kx_changed;
    if (add_low) {
      for (int m = 0; m < kx; ++m) sbr->qmf_re[j][m] = sbr->qmf_im[j][m] = 0.0;
    }
    Synthesize(&sbr->synthesis, sbr->qmf_re[j], sbr->qmf_im[j], k_end, o0);
    if (add_low) {
      for (int i = 0; i < 64; ++i) o0[i] += sbr->lowband_out[64 * j + i];
    }
  }
}

// The frame data used (or, when none was, the frame given) becomes the previous frame.
inline void sbr_frame_keep_previous(SbrDecoder* sbr, const SbrFrameData* f, const SbrFrameData* used) {
  if (f != nullptr || used != nullptr) {
    sbr->prev_frame = f != nullptr ? *f : *used;
    sbr->prev_frame.prev_env = nullptr;
    sbr->prev_frame.prev_noise = nullptr;
    sbr->prev_frame.pvc_env = nullptr;
    sbr->prev_frame.pvc_noise = nullptr;
    sbr->prev_frame_valid = 1;
  } else {
    sbr->prev_frame_valid = 0;
  }
}
}  // namespace

void sbr_qmf_analysis_any(QmfAnyState* any, int bands, const double* input, int n, double (*re)[64],
                          double (*im)[64], int v, int keep) {
  const double x = static_cast<double>(64 / bands) - 65.0;
  const SbrRotationSlot* rot = sbr_rotation_lookup(sbr_scratch(), x);
  const int use = std::clamp(std::min(bands, keep), 0, 64);
  for (int s = 0; s < v; ++s) {
    // A slot past the end of the input is completed with zeros.
    double padded[64];
    const double* in = padded;
    if ((s + 1) * bands <= n) {
      in = input + s * bands;
    } else {
      for (int i = 0; i < bands; ++i) {
        const int idx = s * bands + i;
        padded[i] = idx < n ? input[idx] : 0.0;
      }
    }
    double xr[64], xi[64];
    qmf_analysis_any(any, bands, in, qmf_prototype(0), xr, xi);
    double* rr = re[v + s];
    double* ri = im[v + s];
    int m = 0;
#if defined(__SSE2__)
    for (; m + 2 <= use; m += 2) {
      const __m128d a = _mm_loadu_pd(xr + m), b = _mm_loadu_pd(xi + m);
      const __m128d c = _mm_loadu_pd(rot->cos + m), d = _mm_loadu_pd(rot->sin + m);
      _mm_storeu_pd(rr + m, _mm_sub_pd(_mm_mul_pd(a, c), _mm_mul_pd(b, d)));
      _mm_storeu_pd(ri + m, _mm_add_pd(_mm_mul_pd(a, d), _mm_mul_pd(b, c)));
    }
#endif
    for (; m < use; ++m) {
      rr[m] = xr[m] * rot->cos[m] - xi[m] * rot->sin[m];
      ri[m] = xr[m] * rot->sin[m] + xi[m] * rot->cos[m];
    }
    std::fill(rr + use, rr + 64, 0.0);
    std::fill(ri + use, ri + 64, 0.0);
  }
}

void sbr_qmf_analysis(QmfState* owner, QmfAnyState* any, int bands, const double* input, int n, double (*re)[64],
                      double (*im)[64], int v, int ratio, int keep) {
  if (bands > 0 && 64 % bands != 0) {
    sbr_qmf_analysis_any(any, bands, input, n, re, im, v, keep);
    return;
  }
  // Zero-stuffing feeds 32- and 16-band core signals to the 64-band bank.
  double* buf = frame_scratch()->zero_stuffed;
  std::fill(buf, buf + v * 64, 0.0);
  for (int i = 0; i < n && ratio * i < v * 64; ++i) buf[ratio * i] = ratio * input[i];
  for (int s = 0; s < v; ++s) {
    qmf_analysis(owner, buf + 64 * s, qmf_prototype(0), re[v + s], im[v + s], keep);
    for (int m = std::max(keep, 0); m < 64; ++m) re[v + s][m] = im[v + s][m] = 0.0;
  }
}

DecResult sbr_process_frame(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, const double* a,
                            const double* b, int count, double* out0, double* out1) {
  if (sbr == nullptr || input == nullptr || out0 == nullptr) return DecResult::kArgument;
  if (!sbr->ready) return DecResult::kSbrInit;
  const int kx = sbr->tables.f_high[0];
  const int k_end = sbr->tables.f_high[std::clamp<int>(sbr->tables.n_high, 0, 64)];
  if (k_end <= kx) return DecResult::kSbrBands;

  const int v = sbr->time_slots > 0 ? std::min<int>(sbr->time_slots, 64) : 30;
  const int ratio = sbr->ratio > 0 ? sbr->ratio : 2;
  const int bands = sbr->analysis_bands > 0 ? sbr->analysis_bands : 64 / ratio;
  const int n = v * bands;
  const bool external = sbr->ext_re != nullptr && sbr->ext_im != nullptr;
  const bool fast = !external && bands == 32 && ratio == 2 && !sbr->any_band_switch &&
                    (!sbr->transposer_switch || sbr->transposer_delay == 0);
  const bool keep_copy = sbr->lowband_copy_switch || sbr->any_band_switch;

  sbr_frame_shift_rows(sbr, input, n, v, fast, keep_copy, out1);
  sbr_frame_analysis(sbr, input, n, v, ratio, bands, kx, external, keep_copy);

  // Transposer path (USAC): the transposer input keeps the undelayed low band, the synthesis gets
  // it D slots late through the ring.
  const bool delayed = sbr->transposer_switch && sbr->transposer_delay != 0 && !external;
  if (delayed) sbr_frame_delay_lowband(sbr, input, n, v, bands, kx);

  // Frame data, or a concealment frame from the previous one.
  SbrFrameScratch* fs = frame_scratch();
  SbrFrameData& conceal = fs->conceal;
  const SbrFrameData* f = frame;
  if (f == nullptr && sbr->prev_frame_valid) {
    BuildConcealment(sbr->prev_frame, v, ratio, &conceal);
    f = &conceal;
  }

  const int nts = v / ratio;
  const bool align = sbr->grid_align[0] || sbr->grid_align[1];
  int first = 0;
  if (sbr->tables_changed) {
    first = v - 3 * ratio;
  } else if (align && f != nullptr && f->pvc_mode == 0) {
    const int o = std::max(sbr->prev_te_end - nts, 0);
    first = std::min(v, v + ratio * (o - 3));
  }
  uint8_t frame_limiter[72];
  const int frame_num_limiter =
      sbr_frame_high_band(sbr, f, v, ratio, bands, kx, k_end, first, delayed, frame_limiter);

  // PVC frames (USAC) take their envelope from the prediction; when it fails the adjuster runs
  // without frame data (the data still becomes the previous frame's) and the PVC bookkeeping
  // below is skipped.
  SbrFrameData& pvc_frame = fs->pvc_frame;
  const SbrFrameData* used = f;
  if (f != nullptr && f->pvc_mode != 0) {
    f = PredictPvc(sbr, *f, v, ratio, kx, &pvc_frame) ? &pvc_frame : nullptr;
  }

  const int reset = f != nullptr ? sbr_frame_prepare_adjust(sbr, &f, kx, nts) : 0;

  const uint8_t* limiter = frame_num_limiter > 0 ? frame_limiter : sbr->limiter;
  const int num_limiter = frame_num_limiter > 0 ? frame_num_limiter : sbr->num_limiter;
  sbr_hf_adjust(&sbr->qmf_re[0][0], &sbr->qmf_im[0][0], f, &sbr->tables, limiter, num_limiter,
                sbr->patches, sbr->num_patches, sbr->smoothing_mode, sbr->interpol_freq, &sbr->adjuster, v, ratio, kx,
                k_end, sbr->slot_counter, reset, align ? 1 : 0);
  if (sbr->prev_kx > 0 && sbr->prev_kx != kx) sbr->kx_changed = 1;
  sbr->prev_kx = kx;
  sbr->slot_counter = static_cast<int32_t>(static_cast<uint32_t>(sbr->slot_counter) + static_cast<uint32_t>(v));

  sbr_frame_synthesis(sbr, a, b, count, v, kx, k_end, fast, out0, out1);
  sbr_frame_keep_previous(sbr, f, used);
  return DecResult::kOk;
}

DecResult sbr_process_channel(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, double* out) {
  if (sbr != nullptr) sbr->ps_params.prev_valid = 0;
  return sbr_process_frame(sbr, input, frame, nullptr, nullptr, 0, out, nullptr);
}

namespace {

// The MPS entries: the tool prepares the engine for this call, the core runs with it.
DecResult RunMps(SbrDecoder* sbr, const double* input, const double* residual, const SbrFrameData* frame,
                 const SbrMpsCall& call, double* out0, double* out1) {
  const SbrToolOps* ops = sbr->upmix.ops;
  if (input == nullptr || out0 == nullptr || ops == nullptr || ops->process_slot == nullptr)
    return DecResult::kArgument;
  if (ops->mps_begin != nullptr) {
    if (const DecResult rc = ops->mps_begin(sbr->upmix.state, sbr, &call); rc != DecResult::kOk) return rc;
  } else {
    if (!sbr->upmix_in_use && ops->reset != nullptr) ops->reset(sbr->upmix.state);
    if (ops->frame_begin != nullptr) ops->frame_begin(sbr->upmix.state, sbr, call.a, call.b, call.count);
  }
  sbr->upmix_in_use = 1;
  sbr->residual.input = residual;
  const DecResult rc = sbr_process_frame(sbr, input, frame, call.a, call.b, call.count, out0, out1);
  sbr->residual.input = nullptr;
  if (ops->mps_end != nullptr) ops->mps_end(sbr->upmix.state, sbr);
  return rc;
}

}  // namespace

DecResult sbr_process_mps(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, const double* a,
                          const double* b, int count, double* out0, double* out1) {
  if (sbr == nullptr || a == nullptr || b == nullptr || out1 == nullptr) return DecResult::kArgument;
  SbrMpsCall call{};
  call.a = a;
  call.b = b;
  call.count = count;
  return RunMps(sbr, input, nullptr, frame, call, out0, out1);
}

DecResult sbr_process_mps_ipd(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, const double* a,
                              const double* b, int count, const double* ipd, int smoothing, int threshold, double* out0,
                              double* out1) {
  if (sbr == nullptr || a == nullptr || b == nullptr || ipd == nullptr || out1 == nullptr) return DecResult::kArgument;
  SbrMpsCall call{};
  call.a = a;
  call.b = b;
  call.count = count;
  call.ipd = ipd;
  call.ipd_settings[0] = smoothing;
  call.ipd_settings[1] = threshold;
  return RunMps(sbr, input, nullptr, frame, call, out0, out1);
}

DecResult sbr_process_mps_residual(SbrDecoder* sbr, const double* input, const double* residual,
                                   const SbrFrameData* frame, const double* a, const double* b, int count,
                                   int residual_bands, const double* values, double* out0, double* out1) {
  if (sbr == nullptr || a == nullptr || b == nullptr || residual == nullptr || out1 == nullptr)
    return DecResult::kArgument;
  SbrMpsCall call{};
  call.a = a;
  call.b = b;
  call.count = count;
  call.residual = 1;
  call.residual_bands = residual_bands;
  call.res_values = values;
  return RunMps(sbr, input, residual, frame, call, out0, out1);
}

DecResult sbr_process_qmf_input(SbrDecoder* sbr, const double* in_re, const double* in_im, const SbrFrameData* frame,
                                double* out) {
  if (sbr == nullptr || in_re == nullptr || in_im == nullptr || out == nullptr) return DecResult::kArgument;
  SbrScratch* ts = sbr_work_scratch();
  if (ts->qmf_input == nullptr) ts->qmf_input = static_cast<double*>(dec_alloc(16384));
  sbr->ext_re = in_re;
  sbr->ext_im = in_im;
  // The time input is not read; the decoder's block stands in for it.
  const DecResult rc = sbr_process_frame(sbr, ts->qmf_input, frame, nullptr, nullptr, 0, out, nullptr);
  sbr->ext_re = nullptr;
  sbr->ext_im = nullptr;
  return rc;
}

DecResult sbr_process_ps(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, const double* iid,
                         const double* icc, int band_count, double* out0, double* out1) {
  if (sbr == nullptr || iid == nullptr || icc == nullptr || band_count <= 0 || out1 == nullptr)
    return DecResult::kArgument;
  sbr->upmix_in_use = 0;
  if (!sbr->ps_params.fresh) {
    if (sbr->ps_params.set_count > 1) {
      const int32_t last = sbr->ps_params.set_count - 1;
      std::memcpy(sbr->ps_params.iid[0], sbr->ps_params.iid[last], sizeof(sbr->ps_params.iid[0]));
      std::memcpy(sbr->ps_params.icc[0], sbr->ps_params.icc[last], sizeof(sbr->ps_params.icc[0]));
      sbr->ps_params.set_count = 1;
    }
    sbr->ps_params.explicit_borders = 0;
  }
  sbr->ps_params.fresh = 0;

  // This call's parameters; the frame uses the previous call's (one frame of output delay).
  const int nb = std::min(band_count, 20);
  int32_t cur_sets = sbr->ps_params.set_count, cur_explicit = sbr->ps_params.explicit_borders, cur_borders[4];
  double cur_iid_in[20] = {}, cur_icc_in[20] = {}, cur_iid[4][20], cur_icc[4][20];
  std::memcpy(cur_borders, sbr->ps_params.borders, sizeof(cur_borders));
  std::memcpy(cur_iid, sbr->ps_params.iid, sizeof(cur_iid));
  std::memcpy(cur_icc, sbr->ps_params.icc, sizeof(cur_icc));
  for (int b = 0; b < nb; ++b) {
    cur_iid_in[b] = iid[b];
    cur_icc_in[b] = icc[b];
  }
  int use_bands = band_count;
  double use_iid[20], use_icc[20];
  if (sbr->ps_params.prev_valid) {
    use_bands = sbr->ps_params.prev_band_count;
    std::memcpy(use_iid, sbr->ps_params.prev_iid_in, sizeof(use_iid));
    std::memcpy(use_icc, sbr->ps_params.prev_icc_in, sizeof(use_icc));
    sbr->ps_params.set_count = sbr->ps_params.prev_set_count;
    sbr->ps_params.explicit_borders = sbr->ps_params.prev_explicit_borders;
    std::memcpy(sbr->ps_params.borders, sbr->ps_params.prev_borders, sizeof(sbr->ps_params.borders));
    std::memcpy(sbr->ps_params.iid, sbr->ps_params.prev_iid, sizeof(sbr->ps_params.iid));
    std::memcpy(sbr->ps_params.icc, sbr->ps_params.prev_icc, sizeof(sbr->ps_params.icc));
  } else {
    std::memcpy(use_iid, cur_iid_in, sizeof(use_iid));
    std::memcpy(use_icc, cur_icc_in, sizeof(use_icc));
  }
  sbr->ps_params.prev_band_count = band_count;
  sbr->ps_params.prev_set_count = cur_sets;
  sbr->ps_params.prev_explicit_borders = cur_explicit;
  std::memcpy(sbr->ps_params.prev_borders, cur_borders, sizeof(cur_borders));
  std::memcpy(sbr->ps_params.prev_iid_in, cur_iid_in, sizeof(cur_iid_in));
  std::memcpy(sbr->ps_params.prev_icc_in, cur_icc_in, sizeof(cur_icc_in));
  std::memcpy(sbr->ps_params.prev_iid, cur_iid, sizeof(cur_iid));
  std::memcpy(sbr->ps_params.prev_icc, cur_icc, sizeof(cur_icc));
  sbr->ps_params.prev_valid = 1;

  if (sbr->ps.ops != nullptr && sbr->ps.ops->frame_begin != nullptr) {
    sbr->ps.ops->frame_begin(sbr->ps.state, sbr, use_iid, use_icc, use_bands);
  }
  const DecResult rc = sbr_process_frame(sbr, input, frame, use_iid, use_icc, use_bands, out0, out1);

  sbr->ps_params.set_count = cur_sets;
  sbr->ps_params.explicit_borders = cur_explicit;
  std::memcpy(sbr->ps_params.borders, cur_borders, sizeof(cur_borders));
  std::memcpy(sbr->ps_params.iid, cur_iid, sizeof(cur_iid));
  std::memcpy(sbr->ps_params.icc, cur_icc, sizeof(cur_icc));
  return rc;
}

}  // namespace mivo::aac
