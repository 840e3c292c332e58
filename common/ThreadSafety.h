#pragma once
// Clang thread-safety annotations (-Wthread-safety): they let the compiler check that a field
// marked MIVO_GUARDED_BY(m) is only touched with m held. Other compilers see nothing. A clang build
// runs the analysis on every source (the top CMakeLists.txt), and warnings are errors there. There
// is deliberately no macro to switch it off for a function: code the analysis cannot follow is
// reshaped until it can (a scoped lock, a value snapshot).
#if defined(__clang__)
#define MIVO_TS_ATTR(x) __attribute__((x))
#else
#define MIVO_TS_ATTR(x)
#endif

#define MIVO_CAPABILITY(name) MIVO_TS_ATTR(capability(name))
#define MIVO_SCOPED_CAPABILITY MIVO_TS_ATTR(scoped_lockable)
#define MIVO_GUARDED_BY(m) MIVO_TS_ATTR(guarded_by(m))
#define MIVO_REQUIRES(...) MIVO_TS_ATTR(requires_capability(__VA_ARGS__))
#define MIVO_ACQUIRE(...) MIVO_TS_ATTR(acquire_capability(__VA_ARGS__))
#define MIVO_RELEASE(...) MIVO_TS_ATTR(release_capability(__VA_ARGS__))
#define MIVO_TRY_ACQUIRE(...) MIVO_TS_ATTR(try_acquire_capability(__VA_ARGS__))
#define MIVO_RETURN_CAPABILITY(m) MIVO_TS_ATTR(lock_returned(m))
