#pragma once
// MIVO_AVX2_CLONES before a function builds it for AVX2 as well as for the base instruction set,
// the loader choosing one at start-up. Both builds must give the same results wherever the
// caller needs them bit for bit (the compiler only widens the loops).
//
// Not under the thread sanitizer: the loader resolves the choice before the sanitizer's run time
// is up, and the instrumented resolver crashes. Elsewhere than x86-64 it is empty.
#if defined(__SANITIZE_THREAD__)
#define MIVO_AVX2_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIVO_AVX2_CLONES
#endif
#endif
#if !defined(MIVO_AVX2_CLONES)
#if defined(__x86_64__)
#define MIVO_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MIVO_AVX2_CLONES
#endif
#endif
