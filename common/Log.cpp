#include "common/Log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mivo {

namespace {

std::atomic<int> g_diagnosticFd{STDERR_FILENO};
std::atomic<bool> g_clearLine{false};

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;  // nowhere to report a failing log
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// "\r" and erase-to-end-of-line ahead of the line when it goes to a progress-line terminal.
// Lines of ordinary length are put together on the stack: logging from a decoding thread
// allocates nothing.
void WriteLine(int fd, std::string_view tag, std::string_view message) {
  const bool clear = fd == STDERR_FILENO && g_clearLine.load(std::memory_order_relaxed);
  const std::string_view prefix = clear ? std::string_view("\r\x1b[K") : std::string_view();
  const std::size_t size = prefix.size() + tag.size() + message.size() + 4;
  char stack[1280];
  std::string heap;
  char* line = stack;
  if (size > sizeof stack) {
    heap.resize(size);
    line = heap.data();
  }
  std::size_t n = 0;
  auto put = [&](std::string_view part) {
    if (part.empty()) return;  // an empty view may carry no pointer at all
    std::memcpy(line + n, part.data(), part.size());
    n += part.size();
  };
  put(prefix);
  put("[");
  put(tag);
  put("] ");
  put(message);
  if (line[n - 1] != '\n') line[n++] = '\n';
  WriteAll(fd, line, n);
}

}  // namespace

void LogLine(std::string_view tag, std::string_view message) {
  const int fd = g_diagnosticFd.load(std::memory_order_relaxed);
  if (fd >= 0) WriteLine(fd, tag, message);
}

void WarnLine(std::string_view tag, std::string_view message) {
  WriteLine(STDERR_FILENO, tag, message);
  const int fd = g_diagnosticFd.load(std::memory_order_relaxed);
  if (fd >= 0 && fd != STDERR_FILENO) WriteLine(fd, tag, message);
}

namespace {

// Formats into a line's worth of text (longer messages are cut) and writes it as either kind.
void VLog(bool warning, const char* tag, const char* fmt, va_list ap) {
  if (!warning && g_diagnosticFd.load(std::memory_order_relaxed) < 0) return;
  char buf[1024];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  const std::string_view text(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  if (warning)
    WarnLine(tag, text);
  else
    LogLine(tag, text);
}

}  // namespace

void Logf(const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLog(false, tag, fmt, ap);
  va_end(ap);
}

void Warnf(const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLog(true, tag, fmt, ap);
  va_end(ap);
}

void SetDiagnosticFd(int fd) { g_diagnosticFd.store(fd); }

void SetClearLineOnStderr(bool on) { g_clearLine.store(on); }

bool EnvFlag(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  return std::strcmp(v, "0") != 0 && strcasecmp(v, "false") != 0 && strcasecmp(v, "off") != 0;
}

}  // namespace mivo
