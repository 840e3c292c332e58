#include "common/Log.h"

#include "common/Utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mivo {

namespace {

std::atomic<int> g_diagnosticFd{-1};
std::atomic<bool> g_clearLine{false};
// The descriptor SetDiagnosticFile opened, closed when another file replaces it.
std::atomic<int> g_ownedFd{-1};

// The first failed write to the log file SetDiagnosticFile opened (its errno); 0 while none.
std::atomic<int> g_logFileError{0};

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      // Nowhere to report it now: the program asks at its end (DiagnosticFileError).
      int none = 0;
      if (fd == g_ownedFd) g_logFileError.compare_exchange_strong(none, w < 0 && errno != 0 ? errno : EIO);
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Outside text in a line (a file name the user typed, a label from the air, a library's message)
// as PrintableText shows it, so no line can drive the terminal it lands on; the line's own breaks
// and tabs stay. A line of plain ASCII, every line the programs make up themselves, passes as it
// is with nothing allocated.
std::string_view Visible(std::string_view text, std::string& scratch) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t';
  });
  if (plain) return text;
  scratch.clear();
  std::size_t from = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\t') continue;
    scratch += SanitizeUtf8(text.substr(from, i - from), Utf8Escape::kText);
    if (i < text.size()) scratch.push_back(text[i]);
    from = i + 1;
  }
  return scratch;
}

// "\r" and erase-to-end-of-line ahead of the line when it goes to a progress-line terminal.
// Lines of ordinary length are put together on the stack: logging from a decoding thread
// allocates nothing.
void WriteLine(int fd, std::string_view rawTag, std::string_view rawMessage) {
  std::string tagScratch, messageScratch;
  const std::string_view tag = Visible(rawTag, tagScratch);
  const std::string_view message = Visible(rawMessage, messageScratch);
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

void LogTaggedLine(std::string_view line) {
  if (g_diagnosticFd.load(std::memory_order_relaxed) < 0) return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t close = line.find(']');
  if (line.size() > 1 && line.front() == '[' && close != std::string_view::npos) {
    std::string_view message = line.substr(close + 1);
    if (!message.empty() && message.front() == ' ') message.remove_prefix(1);
    LogLine(line.substr(1, close - 1), message);
  } else {
    LogLine("device", line);
  }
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

void Errorf(const char* fmt, ...) {
  char buf[4096];  // room for a program's usage text
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string scratch;
  const std::string_view text =
      Visible(std::string_view(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)), scratch);
  WriteAll(STDERR_FILENO, text.data(), text.size());
  const int fd = g_diagnosticFd.load(std::memory_order_relaxed);
  if (fd >= 0 && fd != STDERR_FILENO) WriteAll(fd, text.data(), text.size());
}

void TerminalText(std::string_view text) { WriteAll(STDERR_FILENO, text.data(), text.size()); }

void SetDiagnosticFd(int fd) { g_diagnosticFd.store(fd); }

bool SetDiagnosticFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const int old = g_diagnosticFd.exchange(fd);
  // A file this function opened before is closed; stderr or a caller's descriptor is not ours.
  if (old > STDERR_FILENO && old == g_ownedFd) ::close(old);
  g_ownedFd = fd;
  return true;
}

bool SetUpDiagnostics(const char* program, bool verbose, const std::string& logPath) {
  if (logPath.empty()) {
    SetDiagnosticFd(verbose ? STDERR_FILENO : -1);
    return true;
  }
  if (SetDiagnosticFile(logPath)) return true;
  Errorf("%s: cannot write the log %s: %s\n", program, logPath.c_str(), std::strerror(errno));
  return false;
}

int DiagnosticFileError() { return g_logFileError.load(); }

void SetClearLineOnStderr(bool on) { g_clearLine.store(on); }

}  // namespace mivo
