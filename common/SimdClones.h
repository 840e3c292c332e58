#pragma once
// MIVO_AVX2_CLONES before a function builds it for AVX2 as well as for the base instruction set,
// the loader choosing one at start-up. Both builds must give the same results wherever the
// caller needs them bit for bit (the compiler only widens the loops).
//
// Not under the thread sanitizer: the loader resolves the choice before the sanitizer's run time
// is up, and the instrumented resolver crashes. Not with clang before 16 either (the fuzz and
// analysis builds): it names the dispatcher "f.ifunc" and never defines f itself, so every call
// from another file fails to link. Elsewhere than x86-64 it is empty.
#include "common/Sanitizers.h"

#if defined(MIVO_TSAN)
#define MIVO_AVX2_CLONES
#elif defined(__clang__) && __clang_major__ < 16
#define MIVO_AVX2_CLONES
#endif
#if !defined(MIVO_AVX2_CLONES)
#if defined(__x86_64__)
#define MIVO_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MIVO_AVX2_CLONES
#endif
#endif

namespace mivo {
// Whether this processor runs AVX2, asked once: the choice of the hand-written kernels that
// MIVO_AVX2_CLONES cannot make (false elsewhere than x86-64).
inline bool HasAvx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
#else
  return false;
#endif
}
}  // namespace mivo
