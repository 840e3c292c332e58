// SBR decoder state of one channel and its frame processing (ISO/IEC 14496-3, 4.6.18): QMF
// analysis, HF generation, HF adjustment and QMF synthesis with a one-frame output delay, a
// time-domain path for the low band, crossover changes and concealment frames.
//
// Parametric stereo (HE-AAC) and the PVC envelope prediction (USAC) are part of the record. The
// tools USAC adds beyond them (the MPEG Surround 2-1-2 upmix engine, the harmonic transposer) plug
// in through SbrToolSlot: an owned
// state plus an operations table; a slot without operations is inert and the frame runs as if
// the tool were absent (a PS slot with operations replaces the built-in processor). Whole-record
// copies (backups kept across a header change) go through sbr_copy, which copies attached tool
// states deeply; everything inline, PS included, is copied with the record.
#pragma once

#include <cstdint>

#include "codec/aac/ps_process.h"
#include "codec/aac/qmf.h"
#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/aac/sbr_hfadj.h"
#include "codec/aac/sbr_hfgen.h"
#include "codec/aac/sbr_patch.h"

namespace mivo::aac {

struct SbrDecoder;
struct SbrMpsCall;

// Operations of a tool attached to an SbrDecoder. Every member may be null.
struct SbrToolOps {
  // Stereo tools: called once per frame before the output slots (parameters already loaded into
  // the record by sbr_set_ps_params or the MPS entries), then once per output slot: the mono QMF
  // row (64 bands) in, a left and a right row out.
  void (*frame_begin)(void* state, SbrDecoder* sbr, const double* iid, const double* icc, int band_count);
  void (*process_slot)(void* state, SbrDecoder* sbr, int slot, const double* re, const double* im, double* l_re,
                       double* l_im, double* r_re, double* r_im);
  // Harmonic transposer: writes rows S..2S-1 of the QMF matrix from the given input rows;
  // returns the number of patch borders written to xover (0 = none).
  int (*transpose)(void* state, SbrDecoder* sbr, const double* in_re, const double* in_im, double* out_re,
                   double* out_im, double pitch_factor, int* xover);
  // Deep copy of the tool's state for sbr_copy; `dst` is the destination's own state.
  void (*copy)(void* dst, const void* src);
  // Clears the tool's state (called by sbr_init).
  void (*reset)(void* state);
  // Upmix engine (MPS entries): prepares the engine for one call before the core runs (sets it
  // up on the first call of a run, while the record's engine-in-use flag is clear); kOk, or the
  // failure that refuses the call. mps_end runs after the core returned.
  DecResult (*mps_begin)(void* state, SbrDecoder* sbr, const SbrMpsCall* call);
  void (*mps_end)(void* state, SbrDecoder* sbr);
};

// Arguments of one MPS entry call, handed to the upmix tool.
struct SbrMpsCall {
  const double* a;  // engine parameters (per-band arrays of 32)
  const double* b;
  int32_t count;             // parameter band count
  const double* ipd;         // IPD entry: 32 values for the engine's phase path, else null
  int32_t ipd_settings[2];   // IPD entry: smoothing switch, threshold selector
  int32_t residual;          // 1 for the residual entry
  int32_t residual_bands;    // residual entry: bands that use the residual signal
  const double* res_values;  // residual entry: 32 per-band values of the residual path, or null
};

struct SbrToolSlot {
  void* state;  // owned by the tool's module, allocated once when attached
  const SbrToolOps* ops;
};

// Header-derived part of the record, saved before a header change and restored when it fails.
struct SbrTableSnapshot {
  SbrBandTables tables;
  SbrPatch patches[kSbrMaxPatches];
  int32_t num_patches;
  int32_t num_limiter;
  int32_t interpol_freq;
  int32_t smoothing_mode;
  int32_t tables_changed;
  uint8_t limiter[72];
  double taps[257];
  SbrHeader header;
};

// Low-band delay of the harmonic transposer path (USAC): the transposer sees the low band at
// once, the synthesis `transposer_delay` slots later.
struct SbrTransposerInput {
  double ring_re[160][32];
  double ring_im[160][32];
  int64_t ring_index;
  double in_re[64][64];  // transposer input rows of the current frame
  double in_im[64][64];
  QmfAnyState analysis_any;  // second analysis feeding the transposer input
  double qmf_re[128][64];
  double qmf_im[128][64];
};

// Residual of the MPS residual entry: its own analysis into its own matrix (same row layout as
// the record's qmf_re), attached only during sbr_process_mps_residual.
struct SbrResidualInput {
  QmfState analysis;
  QmfAnyState analysis_any;
  double re[128][64];
  double im[128][64];
  const double* input;
};

// Parametric-stereo parameters of the coming frame (sbr_set_ps_params) and of the previous call.
struct SbrPsParams {
  int32_t set_count;
  int32_t fresh;
  int32_t explicit_borders;
  int32_t borders[4];
  double iid[4][20];
  double icc[4][20];
  int32_t prev_valid;
  int32_t prev_band_count;
  int32_t prev_set_count;
  int32_t prev_explicit_borders;
  int32_t prev_borders[4];
  double prev_iid_in[20];
  double prev_icc_in[20];
  double prev_iid[4][20];
  double prev_icc[4][20];
};

// Predictive vector coding (USAC): the low-band vectors of the last PVC frame, the PVC mode and
// kx of the last frame with data (a PVC frame after a non-PVC frame or a crossover change
// predicts from an empty memory), the noise level per QMF band of the last noise envelope, and
// the current frame's predicted energies and noise levels per SBR time slot.
struct SbrPvcState {
  double memory[16][3];
  int32_t prev_mode;
  int32_t prev_kx;
  double noise_level[64];
  double env[16][64];
  double noise[16][64];
};

struct SbrDecoder {
  QmfState analysis;  // 64-band analysis delay line
  QmfAnyState analysis_any;
  int32_t analysis_bands;  // 32 for DRM
  int32_t any_band_switch;
  int32_t grid_align[2];  // [0] set by the HE-AAC decoder, [1] by the USAC decoder
  QmfState synthesis;     // main (left) output
  SbrInterpolator interp;
  double lowband_out[4096];
  double prev_input[2048];
  int32_t has_prev_input;

  SbrBandTables tables;
  SbrPatch patches[kSbrMaxPatches];
  int32_t num_patches;
  uint8_t limiter[72];
  int32_t num_limiter;

  double qmf_re[128][64];  // rows 0..v-1 previous frame, v..2v-1 current frame
  double qmf_im[128][64];
  int32_t time_slots;  // v
  int32_t ratio;

  SbrFrameData prev_frame;
  int32_t prev_frame_valid;

  SbrAdjusterState adjuster;
  double prev_bw[16];
  int32_t slot_counter;
  uint8_t prev_invf[16];
  int32_t preprocess;

  int32_t lowband_copy_switch;
  int32_t tables_changed;
  int32_t transposer_switch;
  int32_t transposer_delay;  // -1 = v slots
  int32_t prev_kx;
  int32_t prev_te_end;
  int32_t kx_changed;  // latch, never cleared once set
  double copy_re[128][32];
  double copy_im[128][32];

  SbrTransposerInput hbe_path;

  SbrHeader header;
  int32_t interpol_freq;
  int32_t smoothing_mode;
  int32_t sample_rate;
  int32_t four_to_one;

  QmfState synthesis_right;

  SbrResidualInput residual;

  SbrPsParams ps_params;

  PsProcessor ps_proc;  // parametric stereo of the two-output frames (HE-AAC)

  // Tools of other modules (inert until attached).
  SbrToolSlot ps;        // replaces ps_proc when attached
  SbrToolSlot upmix;     // MPEG Surround 2-1-2 upmix engine (USAC)
  SbrToolSlot hbe;       // harmonic transposer (USAC)
  SbrPvcState pvc;
  int32_t upmix_in_use;  // 1 while MPS entries drive the frames
  const double* ext_re;  // QMF-domain input (v rows x 64 bands), attached only during
  const double* ext_im;  // sbr_process_qmf_input

  // Set only by a successful sbr_init: a record left cleared by a failed initialisation is never
  // processed (sbr_process_frame refuses it) until an initialisation succeeds.
  int32_t ready;
};

// sbr_init with 30 time slots, ratio 2, no 4:1 and 32 analysis bands.
DecResult sbr_init_drm(SbrDecoder* sbr, int sample_rate, const SbrHeader* header);
// Clears and configures the record (attached tools stay attached and are reset). kOk, or kArgument
// (bad arguments, nothing touched), kSbrMaster (frequency tables), kSbrBands (derived tables) or
// kSbrLimiter (limiter table).
DecResult sbr_init(SbrDecoder* sbr, int sample_rate, const SbrHeader* header, int time_slots, int ratio,
                   int four_to_one, int analysis_bands);
// Applies a new header to an initialised record; on failure nothing changes. kOk, or as sbr_init.
DecResult sbr_update_header(SbrDecoder* sbr, const SbrHeader* header);
void sbr_save_tables(const SbrDecoder* sbr, SbrTableSnapshot* snapshot);
void sbr_restore_tables(SbrDecoder* sbr, const SbrTableSnapshot* snapshot);
void sbr_set_ps_params(SbrDecoder* sbr, int set_count, int band_count, const double (*iid)[20],
                       const double (*icc)[20], const int* borders);
void sbr_set_hfgen_flag(SbrDecoder* sbr, int flag);
void sbr_update_lowpass(SbrDecoder* sbr);
// Whole-record copy with deep copies of attached tool states; dst keeps its own tool storage.
void sbr_copy(SbrDecoder* dst, const SbrDecoder* src);
// Attaches a tool (state owned by the caller's module) to a slot of the record.
void sbr_attach_tool(SbrToolSlot* slot, void* state, const SbrToolOps* ops);

// Frame processing: v x analysis-band core samples in, v x 64 samples out (one frame late).
// kOk, or kArgument (missing record, input or output), kSbrInit (a record no initialisation has
// made ready) or kSbrBands (k_end <= kx).
DecResult sbr_process_frame(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, const double* a,
                            const double* b, int count, double* out0, double* out1);
DecResult sbr_process_channel(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, double* out);
// Parametric stereo: parameters applied one call later (matching the output delay).
DecResult sbr_process_ps(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, const double* iid,
                         const double* icc, int band_count, double* out0, double* out1);

// QMF-domain input (v rows x 64 bands, real and imaginary) instead of the analysis; bands at and
// above kx of the input are ignored.
DecResult sbr_process_qmf_input(SbrDecoder* sbr, const double* in_re, const double* in_im, const SbrFrameData* frame,
                                double* out);

// MPEG Surround 2-1-2 frames (USAC): the attached upmix engine turns each QMF row into left and
// right rows (a, b and count are its parameters). kArgument while no upmix engine is attached or
// for missing arguments, or the engine's failure when it refuses its set-up.
DecResult sbr_process_mps(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, const double* a,
                          const double* b, int count, double* out0, double* out1);
// As sbr_process_mps, with the engine's phase path on for this call: 32 IPD values and the
// smoothing switch and threshold selector (settings[0], settings[1]).
DecResult sbr_process_mps_ipd(SbrDecoder* sbr, const double* input, const SbrFrameData* frame, const double* a,
                              const double* b, int count, const double* ipd, int smoothing, int threshold, double* out0,
                              double* out1);
// As sbr_process_mps with a residual signal (v x analysis-band samples, analysed like the input
// and one frame late like it) for the parameter bands below residual_bands; values are the 32
// per-band IPD values of the residual path (null: all 0).
DecResult sbr_process_mps_residual(SbrDecoder* sbr, const double* input, const double* residual,
                                   const SbrFrameData* frame, const double* a, const double* b, int count,
                                   int residual_bands, const double* values, double* out0, double* out1);

// Analysis drivers of the frame core.
void sbr_qmf_analysis(QmfState* owner, QmfAnyState* any, int bands, const double* input, int n, double (*re)[64],
                      double (*im)[64], int v, int ratio, int keep);
void sbr_qmf_analysis_any(QmfAnyState* any, int bands, const double* input, int n, double (*re)[64],
                          double (*im)[64], int v, int keep);

}  // namespace mivo::aac
