#include "common/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace mivo {

namespace {

std::string SysError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string DirOf(const std::string& p) {
  const auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

std::string ResolveSymlinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return p;
    std::string target(buf, static_cast<std::size_t>(n));
    p = target[0] == '/' ? target : DirOf(p) + "/" + target;
  }
  return p;  // a loop: the rename in the writer fails with the system's reason
}

namespace {

bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

AtomicWriteResult WriteFileAtomically(const std::string& path, std::string_view data, SymlinkPolicy links) {
  AtomicWriteResult r;
  const std::string target = links == SymlinkPolicy::kFollow ? ResolveSymlinks(path) : path;
  const std::string dir = DirOf(target);
  const auto slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".tmpXXXXXX";  // kAtomicTempNameExtraBytes more than base
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    r.code = AtomicWriteResult::kCannotCreate;
    r.error = SysError("cannot create a file in", dir);
    return r;
  }
  struct stat st {};
  // A link being replaced has no mode of its own to keep.
  const bool existing = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const mode_t mode = existing ? (st.st_mode & 07777) : NewFileMode();
  (void)::fchmod(fd, mode);  // keeping the old mode is a courtesy; failing it is no reason to stop
  bool ok = true;
  if (!WriteAll(fd, data)) {
    r.error = SysError("cannot write", tmp);
    ok = false;
  }
  if (ok && ::fsync(fd) != 0) {
    r.error = SysError("cannot flush", tmp);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    r.error = SysError("cannot close", tmp);
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    r.error = SysError("cannot replace", target);
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    r.code = AtomicWriteResult::kWriteFailed;
    return r;
  }
  // The rename is durable only once the folder's entry is on disk.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return r;
}

}  // namespace mivo
