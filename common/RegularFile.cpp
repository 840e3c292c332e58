#include "common/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace mivo {

namespace {

RegularFileRead Refused(RegularFileRead::Code code, std::string error) {
  RegularFileRead r;
  r.code = code;
  r.error = std::move(error);
  return r;
}

}  // namespace

RegularFileRead ReadRegularFile(const std::string& path, std::size_t maxBytes, OverLimit over) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for a writer or a carrier; such a file
  // is refused just below, and a regular file's reads never block anyway. O_NOCTTY: a terminal
  // named here does not become the program's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Refused(e == ENOENT ? RegularFileRead::kMissing : RegularFileRead::kFailed, std::strerror(e));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Refused(RegularFileRead::kFailed, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Refused(RegularFileRead::kFolder, "a folder, not a file");
  if (!S_ISREG(st.st_mode)) return Refused(RegularFileRead::kNotRegular, "not a regular file");
  const auto tooLarge = [&] {
    return Refused(RegularFileRead::kTooLarge, "larger than " + std::to_string(maxBytes) + " bytes");
  };
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size > maxBytes && over == OverLimit::kRefuse) return tooLarge();

  RegularFileRead r;
  // The size is a hint (the file may change): the reads are bounded by maxBytes, not by it. One
  // byte past the bound tells a file that grew past it.
  const std::size_t want = over == OverLimit::kRefuse && maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
  r.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, maxBytes)) + (size <= maxBytes ? 1 : 0));
  std::size_t have = 0;
  for (;;) {
    if (have == r.bytes.size()) {
      if (have >= want) break;
      r.bytes.resize(std::min(want, std::max<std::size_t>(have * 2, 4096)));
    }
    const ssize_t n = ::read(fd, r.bytes.data() + have, r.bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refused(RegularFileRead::kFailed, std::strerror(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > maxBytes) {
    if (over == OverLimit::kRefuse) return tooLarge();  // grew while it was read
    have = maxBytes;
  }
  r.bytes.resize(have);
  return r;
}

}  // namespace mivo
