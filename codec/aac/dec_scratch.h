#pragma once
// Per-thread working record of the audio decoders. One instance per thread, all zero when the
// thread starts. Each member points to a work buffer obtained with dec_alloc the first time the
// thread needs it and kept for the thread's life (steady decoding allocates nothing), or holds a
// small per-thread value. Nothing in it is shared between threads, so no member needs a lock.
//
// Modules add their members here, each with a comment naming the owner and the size.
#include <cstdint>

struct FftThreadState;  // codec/aac/fft_mixed_radix.cpp
struct AacHcrScratch;          // codec/aac/aac_hcr.cpp
struct AacReconstructScratch;  // codec/aac/aac_reconstruct.cpp
struct AacFilterbankScratch;   // codec/aac/aac_filterbank.cpp
struct DrmAacScratch;           // codec/aac/drm_aac_dec.cpp
struct LpdFxpScratch;           // codec/usac/lpd_fxp_transform.cpp
struct LpdFilterScratch;        // codec/usac/lpd_filters.cpp
struct AcelpScratch;            // codec/usac/lpd_acelp.cpp
struct UsacSwbCache;            // codec/usac/usac_tables.cpp
struct LpdWorkingState;         // codec/usac/lpd_state.h
struct LpdTcxScratch;           // codec/usac/lpd_tcx_tools.cpp
struct LpdTcxBlockScratch;      // codec/usac/lpd_tcx.cpp
struct UsacFrameScratch;        // codec/usac/usac_decoder.cpp
struct HbePhaseCache;           // codec/usac/hbe_transposer.h
namespace mivo::aac {
struct SbrThreadScratch;  // codec/aac/sbr_rotation.cpp
}

struct DecThreadScratch {
  // fft_mixed_radix: twiddle cache (12 slots of 1024 complex values) and recursion work area.
  FftThreadState* fft;
  // aac_hcr_*: codeword list, segments and codeword states (1024 of each, about 90 KB).
  AacHcrScratch* aac_hcr;
  // aac_reconstruct_*: two 960-value spectra and the band list (about 17 KB).
  AacReconstructScratch* aac_reconstruct;
  // aac_filterbank: four window slots of 1920 values, assembled windows, transform buffers (about 110 KB).
  AacFilterbankScratch* aac_filterbank;
  // sbr_*: rotation cache (4 slots of 64 cos/sin pairs) and the SBR frame core's blocks.
  mivo::aac::SbrThreadScratch* sbr;
  // drm_aac_*: element records, quantised spectra, AAC output and SBR payloads of a frame (about 70 KB).
  DrmAacScratch* drm_aac;
  // lpd_tcx_dct4, fxp_dct4_* and fxp_dft_complex (USAC LPD): TCX copy, double DCT-IV and DFT buffers
  // (about 70 KB), plus 144 KB for the direct DCT-IV on its first use.
  LpdFxpScratch* lpd_fxp;
  // lpd_preemph_analysis, lpd_acelp_state_from_output, lpd_fac_* (USAC LPD): pre-emphasis, FAC
  // and sine buffers (about 18 KB).
  LpdFilterScratch* lpd_filters;
  // acelp_synthesize_frame (USAC ACELP): excitation, synthesis and innovation buffers (about 4 KB).
  AcelpScratch* acelp;
  // usac_swb_offsets: band offsets cut for 768-line frames, one long and one short table (about 600 bytes).
  UsacSwbCache* usac_swb;
  // lpd_state_load/store (USAC LPD): the working state, a pointer to the loaded channel record plus
  // a detached stand-in record (about 45 KB).
  LpdWorkingState* lpd_work;
  // lpd_window_q15 and lpd_tcx_fdns (USAC LPD): window slopes (double and cached Q15) and odd-DFT data (about 20 KB).
  LpdTcxScratch* lpd_tcx;
  // lpd_tcx_prepare / lpd_tcx_synthesize (USAC LPD): the prepared spectra of a frame, one block's
  // time signal and windowed block, the frame's LPC spectra and FAC buffers (about 85 KB).
  LpdTcxBlockScratch* lpd_tcx_block;
  // usac_decode_frame: channel-stream records, spectra and time buffers of one access unit (about 400 KB).
  UsacFrameScratch* usac_frame;
  // hbe_* (USAC harmonic transposer): input, output and cross-product phase factors (2,408 bytes).
  HbePhaseCache* hbe_phase;
};

// The calling thread's record; never null.
DecThreadScratch* dec_thread_scratch();
