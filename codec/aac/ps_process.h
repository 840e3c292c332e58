#pragma once
// Parametric stereo processing (ISO/IEC 14496-3, 20-band configuration without IPD/OPD): turns
// the mono QMF signal of one SBR channel into left and right QMF rows. The three lowest QMF bands
// are split into 12 hybrid sub-bands, every band is decorrelated (all-pass chains below hybrid
// band 30, plain delays above), the decorrelated signal is ducked at transients, and mono and
// decorrelated signal are mixed with 2x2 matrices from IID (dB) and ICC, interpolated linearly
// over up to 4 parameter envelopes per frame.
//
// Hybrid bands 0..70: QMF band k >= 3 is hybrid band k + 7; bands 0..9 come from the sub-bands of
// QMF bands 0..2. Decorrelator entries 0..79: entry k < 64 for QMF band k, entry 64 + s for
// sub-band s (0..7 from QMF band 0, 8..9 from band 1, 10..11 from band 2).
#include <cstdint>

#include "codec/aac/dec_result.h"

inline constexpr int32_t kPsHybridSubbands = 12;
inline constexpr int32_t kPsHybridBands = 71;
inline constexpr int32_t kPsDecorrEntries = 80;
inline constexpr int32_t kPsParamBands = 20;
inline constexpr int32_t kPsMaxSets = 4;
inline constexpr int32_t kPsQmfBands = 64;
inline constexpr int32_t kPsQmfDelay = 6;  // group delay of the hybrid filters, in slots

// Hybrid analysis of QMF bands 0..2 (13-tap filters). Each band's last 13 samples are kept
// twice over, at pos and pos + 13, so that they always lie side by side, oldest first.
struct PsHybridState {
  double re[3][26];
  double im[3][26];
  int32_t pos;       // next write position 0..12
  int32_t received;  // slots received, stops counting at 13
  int32_t mode;
  int32_t subbands;  // 12
};

// The decorrelator lines, band-major: each line keeps one row per slot position with the bands of
// its path side by side, so that one slot runs consecutive bands at the same position (two at a
// time with SSE2, four with AVX2). All bands a slot runs move on together, so each path keeps one
// position per line; a band that sits out a slot has its lines turned back by one instead, and
// ps_decorrelate_band, which runs one band alone, turns that band's lines forward in place of
// moving the position. A zeroed band holds nothing a position could tell apart.
inline constexpr int32_t kPsAllpassColumns = 32;  // QMF bands 3..22 at 0..19, sub-bands 0..11 at 20..31
inline constexpr int32_t kPsLowColumns = 3;       // QMF bands 0..2 (ps_decorrelate_band only)
inline constexpr int32_t kPsLongColumns = 12;     // QMF bands 23..34: 14-slot delay
inline constexpr int32_t kPsShortColumns = 29;    // QMF bands 35..63: 1-slot delay
inline constexpr int32_t kPsLinkRows = 12;        // all-pass links of 3, 4 and 5 slots, one after another

struct PsState {
  // All-pass path (hybrid bands below 30): the 2-slot pre-delay and the three links.
  double pre_re[2][kPsAllpassColumns];
  double pre_im[2][kPsAllpassColumns];
  double link_re[kPsLinkRows][kPsAllpassColumns];
  double link_im[kPsLinkRows][kPsAllpassColumns];
  int32_t pre_pos;      // 0..1
  int32_t link_pos[3];  // 0..2, 0..3, 0..4
  // QMF bands 0..2 on the all-pass path; no slot runs them, so their positions stay at 0.
  double low_pre_re[2][kPsLowColumns];
  double low_pre_im[2][kPsLowColumns];
  double low_link_re[kPsLinkRows][kPsLowColumns];
  double low_link_im[kPsLinkRows][kPsLowColumns];
  // Plain delays.
  double long_re[14][kPsLongColumns];
  double long_im[14][kPsLongColumns];
  int32_t long_pos;  // 0..13
  double short_re[kPsShortColumns];
  double short_im[kPsShortColumns];
  // Transient ducking memory per parameter band.
  double peak[kPsParamBands];
  double smooth[kPsParamBands];
  double peak_diff[kPsParamBands];
  double band_gain[kPsParamBands];
  double hybrid_gain[kPsDecorrEntries];  // per hybrid band
  int32_t ducking_valid;
};

// Parameters of one frame (the PS call record of the SBR frame).
struct PsFrameParams {
  int32_t band_count;  // IID/ICC bands of the call: >= 20 uses 20 bands, else the 10-band maps
  const double* iid;   // base IID in dB, band_count values (at most 20 read)
  const double* icc;   // base ICC
  int32_t set_count;   // stored parameter sets 0..4; 0 interpolates to the base over the frame
  int32_t explicit_borders;
  int32_t borders[kPsMaxSets];
  double iid_sets[kPsMaxSets][kPsParamBands];
  double icc_sets[kPsMaxSets][kPsParamBands];
};

// Everything parametric stereo keeps per SBR channel. All zero is the state after the SBR
// decoder's initialisation except for the hybrid mode (ps_processor_init sets it).
struct PsProcessor {
  PsHybridState hybrid;
  double ring_re[kPsQmfDelay][kPsQmfBands];  // QMF bands 3..63 wait here for the hybrid delay
  double ring_im[kPsQmfDelay][kPsQmfBands];
  int32_t ring_index;
  double h_kept[kPsParamBands][4];  // matrices for the start of the next frame
  int32_t initialised;              // PsState set up by a first PS frame
  PsState state;
  // Set up by ps_frame_begin for the slots of one frame.
  double h[kPsParamBands][4];  // current matrices (h11, h12, h21, h22)
  double delta[kPsParamBands][4];
  double target[kPsMaxSets][kPsParamBands][4];
  int32_t border[kPsMaxSets + 1];
  int32_t envelopes;  // max(set count, 1)
  int32_t next_envelope;
  int32_t bands;      // P: parameter bands in use (20 or at most 10)
  int32_t subband_bands;  // L: parameter bands fed by sub-bands (8 or 4)
  int32_t qmf_param_band[kPsQmfBands];  // -1 for none
  // QMF bands 3..63 in runs of one parameter band (-1 for none): run r covers run_first[r] to
  // run_first[r + 1] - 1; run_first[runs] is 64.
  int32_t runs;
  int32_t run_first[kPsQmfBands];
  int32_t run_band[kPsQmfBands];
  int32_t kernel;  // PsKernel; ps_processor_init leaves kPsKernelAuto
};

// How many adjacent bands a slot runs at once. kPsKernelAuto takes the widest this machine has
// (AVX2, chosen at run time, else SSE2); the others exist for the tests, which hold every kernel
// to the one-band one bit for bit. A kernel the machine lacks runs as kPsKernelAuto.
enum PsKernel : int32_t { kPsKernelAuto = 0, kPsKernelOneBand = 1, kPsKernelSse2 = 2, kPsKernelAvx2 = 3 };
// 1 when this build and machine can run the kernel, else 0.
int ps_kernel_available(int32_t kernel);

void ps_hybrid_init(PsHybridState* state, int32_t mode);
// Feeds bands 0..2 of a QMF row (64 values each); writes 12 sub-band samples. 1 when valid, 0 for
// the first 12 slots after ps_hybrid_init (outputs zeroed).
int ps_hybrid_analysis(PsHybridState* state, const double* row_re, const double* row_im, double* out_re,
                       double* out_im);
// The value ps_hybrid_band_map gives an entry outside the decorrelator's 76.
inline constexpr int32_t kPsNoHybridBand = -1;
int32_t ps_hybrid_band_map(int32_t entry);  // hybrid band of a decorrelator entry, or kPsNoHybridBand

// matrix = {h11, h12, h21, h22}: left = h11 x + h21 d, right = h12 x + h22 d.
void ps_mixing_matrix(double iid_db, double icc, double matrix[4]);

void ps_state_init(PsState* state);
void ps_state_clear_above(PsState* state, int32_t first_hybrid_band);
// One slot of one entry; entries outside 0..79 give 0. A non-finite input or result resets the
// whole state (an all-pass feedback loop would otherwise keep it for ever) and gives 0.
void ps_decorrelate_band(PsState* state, int32_t entry, double re, double im, double* out_re, double* out_im);
void ps_transient_ducking(PsState* state, int32_t hybrid_band_count, const double* re, const double* im,
                          const int32_t* param_band, int32_t param_band_count);

// Whole processor: init after the SBR decoder's initialisation, then per frame ps_frame_begin and
// one ps_frame_slot per QMF row. k_end is the SBR band limit. ps_frame_begin returns kOk, or
// kArgument for missing parameters, band_count <= 0 or slots outside 1..64.
void ps_processor_init(PsProcessor* p);
DecResult ps_frame_begin(PsProcessor* p, const PsFrameParams* params, int32_t slots, int32_t k_end);
// Slot n of the frame: row of 64 QMF bands in, left and right rows of 64 bands out.
void ps_frame_slot(PsProcessor* p, int32_t n, const double* row_re, const double* row_im, double* left_re,
                   double* left_im, double* right_re, double* right_im);
