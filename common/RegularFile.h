#pragma once
// Reads a file named by a path that anybody may have put something else at: only a regular file
// is read, and never more than the caller's bound. The open does not wait (a FIFO without a
// writer, a device that waits for a carrier): such a file is refused after the open, before any
// read. The program's settings and state files and the caches go through here.
#include <cstddef>
#include <string>

namespace mivo {

struct RegularFileRead {
  enum Code {
    kOk = 0,
    kMissing,     // nothing at the path
    kFolder,      // a folder
    kNotRegular,  // a FIFO, socket or device
    kTooLarge,    // more than the bound (only with OverLimit::kRefuse)
    kFailed,      // the open or a read failed (no permission, an I/O error)
  };
  Code code = kOk;
  std::string bytes;  // what was read; empty unless kOk
  std::string error;  // why not, for a message: the system's reason or what the path holds
  bool ok() const { return code == kOk; }
};

// A file larger than the bound: refused whole, or its first `maxBytes` bytes taken.
enum class OverLimit { kRefuse, kReadHead };

// The bytes of the regular file at `path` (links followed), at most `maxBytes` of them. The
// bound holds also for a file that grows while it is read.
RegularFileRead ReadRegularFile(const std::string& path, std::size_t maxBytes, OverLimit over = OverLimit::kRefuse);

}  // namespace mivo
