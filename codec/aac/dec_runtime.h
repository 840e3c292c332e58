#pragma once
// Run time shared by the audio decoders (AAC/HE-AAC here, USAC in codec/usac): each decoder
// instance's working memory (its context), the exclusive lock of the process-wide table caches
// and one-time initialisation of constant tables.
// C-style: plain records and free functions; nothing here throws.
#include <cstdint>
#include <mutex>

#include "codec/aac/dec_result.h"

// Exclusive lock of one table cache. Define one per cache with static storage duration
// (`static DecMutex g_cache_lock;`); it is usable before main and never destroyed in use.
struct DecMutex {
  std::mutex m;
};

// One-time initialisation object, one per table builder (`static DecOnce g_once;`).
struct DecOnce {
  std::once_flag flag;
};

using DecOnceBuilder = void (*)();

// One decoder instance's working memory: the modules' scratch records (DecScratch, and the record
// of a decoder built on this one) and every block handed out for them, released together by
// dec_context_close. Opaque; each decoder opens its own, so two decoders never share scratch.
struct DecContext;

// A new, empty context; never null (the process aborts when memory runs out).
DecContext* dec_context_open();
// Releases the context and every block taken for it; null is ignored. The context must not be
// bound to any thread.
void dec_context_close(DecContext* context);

// Makes `context` the one the modules work in on the calling thread until dec_context_leave, and
// returns the one it replaces (usually null), which the caller hands back to dec_context_leave. A
// decoder's entry points bracket their work with the two; a context is bound on one thread at a
// time. Module calls outside any decoder (module tests, benchmarks, tools) work in a context of
// the calling thread's own, released when the thread ends.
DecContext* dec_context_enter(DecContext* context);
void dec_context_leave(DecContext* previous);

// Returns a zeroed, 64-byte aligned area of `size` bytes owned by the bound context and released
// with it (there is no way to free one block). Never returns null: the process aborts when
// memory runs out, so callers do not check.
void* dec_alloc(uint64_t size);

// Blocks of dec_alloc not yet released, all contexts together (diagnostics and tests).
uint64_t dec_alloc_live_blocks();

int dec_mutex_lock(DecMutex* lock);    // 0
int dec_mutex_unlock(DecMutex* lock);  // 0

// Runs `builder` exactly once per `once` object across all threads; concurrent callers wait until
// it has finished. kOk when initialised (now or before), kSetUp when the platform facility failed
// (std::call_once threw; the builder has not run).
DecResult dec_call_once(DecOnce* once, DecOnceBuilder builder);

// Whether the processor runs AVX2 code (asked once per process; false off x86-64). The decoders'
// AVX2 kernels, built with a target attribute beside their SSE2 ones, are chosen by it.
bool dec_cpu_has_avx2();

// Zeroes `length` bytes in chunks that end on 4096-byte address boundaries, writing only chunks
// that are not already zero, so untouched pages of fresh zeroed memory stay untouched.
void dec_zero_chunked(void* buffer, uint64_t length);
