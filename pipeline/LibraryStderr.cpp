#include "pipeline/LibraryStderr.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/Log.h"

namespace mivo::pipeline {

namespace {

constexpr std::string_view kLead = "Expression '";
constexpr std::string_view kFailedIn = "' failed in '";

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace

bool LibraryLineFilter::MayBeLibraryLine() const {
  const std::size_t n = std::min(pending_.size(), kLead.size());
  return pending_.compare(0, n, kLead, 0, n) == 0;
}

void LibraryLineFilter::Write(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    pending_.append(text.substr(0, take));
    text.remove_prefix(take);
    if (!MayBeLibraryLine()) {
      toStderr_(pending_);
      pending_.clear();
    } else if (pending_.back() == '\n') {
      const std::string_view line(pending_.data(), pending_.size() - 1);
      if (line.find(kFailedIn) != std::string_view::npos)
        toLog_(line);
      else
        toStderr_(pending_);
      pending_.clear();
    }
  }
}

void FilterLibraryLinesOnStderr() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process: the C library's stderr writes through it from then on.
    static LibraryLineFilter filter([](std::string_view line) { mivo::LogLine("PortAudio", line); }, WriteStderr);
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
      static_cast<LibraryLineFilter*>(cookie)->Write(std::string_view(data, size));
      return static_cast<ssize_t>(size);
    };
    FILE* filtered = ::fopencookie(&filter, "w", io);
    if (filtered == nullptr) return;
    // Unbuffered as stderr is: text that is not the library's reaches the descriptor at once.
    std::setvbuf(filtered, nullptr, _IONBF, 0);
    std::fflush(stderr);
    stderr = filtered;
  });
}

}  // namespace mivo::pipeline
