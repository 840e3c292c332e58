#pragma once
// Per-thread working record of the audio decoders. One instance per thread, all zero when the
// thread starts. Each member points to a work buffer obtained with dec_alloc the first time the
// thread needs it and kept for the thread's life (steady decoding allocates nothing), or holds a
// small per-thread value. Nothing in it is shared between threads, so no member needs a lock.
//
// Modules add their members here, each with a comment naming the owner and the size.
#include <cstdint>

struct FftThreadState;  // codec/aac/fft_mixed_radix.cpp

struct DecThreadScratch {
  // fft_mixed_radix: twiddle cache (12 slots of 1024 complex values) and recursion work area.
  FftThreadState* fft;
};

// The calling thread's record; never null.
DecThreadScratch* dec_thread_scratch();
