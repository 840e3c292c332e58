#pragma once
// Replaces a file's content so that a crash, a kill or a full disk at any moment leaves either
// the old or the new content, never a truncated mix: the text goes to a temporary file beside
// the target, is flushed to disk, renamed over the target, and the folder entry is flushed too.
#include <cstddef>
#include <string>
#include <string_view>

namespace mivo {

// The temporary file's name is the target's with this many bytes more, so a target's own name
// may be at most 255 bytes less this.
inline constexpr std::size_t kAtomicTempNameExtraBytes = 11;

struct AtomicWriteResult {
  enum Code {
    kOk = 0,
    kCannotCreate,  // no temporary file could be made beside the target (folder missing, no permission)
    kWriteFailed,   // writing, flushing or renaming failed; the target is unchanged
  };
  Code code = kOk;
  std::string error;  // what failed, with the system's reason
  bool ok() const { return code == kOk; }
};

// The file a chain of symbolic links ends at; a dangling link gives the path it names. A path
// that is no link comes back unchanged.
std::string ResolveSymlinks(const std::string& path);

// What a symbolic link at the target means: kFollow replaces the file it names, so the link
// survives (the listener's own links to their settings); kReplace replaces the link itself, so
// a file named by outside input never writes through a link to somewhere else.
enum class SymlinkPolicy { kFollow, kReplace };

// Writes `data` to `path`. An existing file's permission bits are kept; a new file gets 0666
// less the umask. A temporary file left over from a failure is removed.
AtomicWriteResult WriteFileAtomically(const std::string& path, std::string_view data,
                                      SymlinkPolicy links = SymlinkPolicy::kFollow);

}  // namespace mivo
