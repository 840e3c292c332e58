#pragma once
// Where diagnostic files go: a private folder "mivo" under $XDG_RUNTIME_DIR, else under
// $XDG_CACHE_HOME, else under ~/.cache; never a fixed name in a shared folder such as /tmp,
// where another user could plant a symlink. The folder is created with mode 0700 and must be
// a real directory owned by this user; files are opened with O_NOFOLLOW and mode 0600.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace drm {

// The folder, created if needed; none when no usable folder exists.
std::optional<std::string> DiagnosticDirectory();

// Opens `name` (a plain file name, no '/') inside DiagnosticDirectory() for writing, truncating
// or appending. Returns the file descriptor, or -1 (a symlink, a bad name, no folder).
int OpenDiagnosticFile(const std::string& name, bool append, std::string* pathOut = nullptr);

// A diagnostic file any thread may append to, opened (truncated) at the first write. Of a path
// given as its name only the last part counts.
class DiagnosticDump {
 public:
  // retry: a file that would not open is tried again at the next write; else only once.
  DiagnosticDump(std::string name, bool retry);
  ~DiagnosticDump();
  DiagnosticDump(const DiagnosticDump&) = delete;
  DiagnosticDump& operator=(const DiagnosticDump&) = delete;

  const std::string& Name() const { return name_; }
  // Opens the file when due; true while it is open. `opened` gets its path on the call that
  // opened it, else stays empty.
  bool Ready(std::string* opened = nullptr);
  void Append(const void* data, std::size_t n);

 private:
  std::mutex mutex_;
  std::string name_;
  bool retry_;
  bool tried_ = false;  // under mutex_
  int fd_ = -1;         // under mutex_
};

}  // namespace drm
