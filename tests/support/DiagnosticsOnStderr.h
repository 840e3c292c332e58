#pragma once
// For a test that reads the diagnostic lines: while the object lives they go to stderr, where
// CaptureStderr takes them; afterwards nowhere again, as in a program run without --verbose.
#include <unistd.h>

#include "common/Log.h"

namespace mivo::test {

struct DiagnosticsOnStderr {
  DiagnosticsOnStderr() { SetDiagnosticFd(STDERR_FILENO); }
  ~DiagnosticsOnStderr() { SetDiagnosticFd(-1); }
  DiagnosticsOnStderr(const DiagnosticsOnStderr&) = delete;
  DiagnosticsOnStderr& operator=(const DiagnosticsOnStderr&) = delete;
};

}  // namespace mivo::test
