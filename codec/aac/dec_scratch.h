#pragma once
// Per-thread working record of the AAC decoder. One instance per thread, all zero when the
// thread starts. Each member points to a work buffer obtained with dec_alloc the first time the
// thread needs it and kept for the thread's life (steady decoding allocates nothing), or holds a
// small per-thread value. Nothing in it is shared between threads, so no member needs a lock.
//
// Modules add their members here, each with a comment naming the owner and the size. The USAC
// decoder keeps its own record of the same kind (codec/usac/usac_scratch.h).
#include <cstdint>

struct FftThreadState;  // codec/aac/fft_mixed_radix.cpp
struct AacHcrScratch;          // codec/aac/aac_hcr.cpp
struct AacReconstructScratch;  // codec/aac/aac_reconstruct.cpp
struct AacFilterbankScratch;   // codec/aac/aac_filterbank.cpp
struct DrmAacScratch;           // codec/aac/drm_aac_dec.cpp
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
};

// The calling thread's record; never null.
DecThreadScratch* dec_thread_scratch();
