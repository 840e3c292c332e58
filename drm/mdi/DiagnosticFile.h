#pragma once
// Where diagnostic files go: a private folder "mivo" under $XDG_RUNTIME_DIR, else under
// $XDG_CACHE_HOME, else under ~/.cache; never a fixed name in a shared folder such as /tmp,
// where another user could plant a symlink. The folder is created with mode 0700 and must be
// a real directory owned by this user; files are opened with O_NOFOLLOW and mode 0600.
#include <optional>
#include <string>

namespace drm {

// The folder, created if needed; none when no usable folder exists.
std::optional<std::string> DiagnosticDirectory();

// Opens `name` (a plain file name, no '/') inside DiagnosticDirectory() for writing, truncating
// or appending. Returns the file descriptor, or -1 (a symlink, a bad name, no folder).
int OpenDiagnosticFile(const std::string& name, bool append, std::string* pathOut = nullptr);

}  // namespace drm
