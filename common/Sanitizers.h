#pragma once
// MIVO_ASAN and MIVO_TSAN say which sanitizer the build carries, alike under GCC (which defines
// __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__) and clang (which answers __has_feature instead).
#if defined(__SANITIZE_ADDRESS__)
#define MIVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIVO_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define MIVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIVO_TSAN 1
#endif
#endif
