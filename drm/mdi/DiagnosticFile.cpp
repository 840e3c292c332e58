/*
 * Finds or creates the per-user diagnostic folder and opens files in it by descriptor.
 * OpenDiagnosticFile asks DiagnosticDirectory for the path, reopens the folder and opens the file
 * relative to it. DiagnosticDump puts a mutex and a lazy open on top: Ready opens the file, and
 * Append writes only once that has succeeded.
 */
#include "drm/mdi/DiagnosticFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace drm {

namespace {

// Opens (creating with 0700) one directory level without following a symlink; checks that
// it is ours. Returns an fd or -1.
int OpenPrivateDir(int parent, const char* name, bool create) {
  // A folder that already exists is accepted here and then has to pass the same checks as a new
  // one.
  if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // The open descriptor is examined, not the path, so the owner checked is that of the directory
  // actually opened.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> BaseDirectory() {
  for (const char* var : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    const char* v = std::getenv(var);
    // An unset, empty or relative value falls through to the next variable.
    if (v != nullptr && v[0] == '/') return std::string(v);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> DiagnosticDirectory() {
  const auto base = BaseDirectory();
  if (!base) return std::nullopt;
  ::mkdir(base->c_str(), 0700);  // ~/.cache may not exist yet; fine when it does
  const int baseFd = ::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) return std::nullopt;
  const int dir = OpenPrivateDir(baseFd, "mivo", true);
  ::close(baseFd);
  if (dir < 0) return std::nullopt;
  ::close(dir);
  return *base + "/mivo";
}

DiagnosticDump::DiagnosticDump(std::string name, bool retry) : name_(std::move(name)), retry_(retry) {
  const auto slash = name_.find_last_of('/');
  if (slash != std::string::npos) name_ = name_.substr(slash + 1);
}

DiagnosticDump::~DiagnosticDump() {
  if (fd_ >= 0) ::close(fd_);
}

bool DiagnosticDump::Ready(std::string* opened) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without retry_, one failed attempt is final: tried_ stays set and later calls return false
  // without touching the file system.
  if (fd_ < 0 && (retry_ || !tried_)) {
    tried_ = true;
    fd_ = OpenDiagnosticFile(name_, false, opened);
  }
  return fd_ >= 0;
}

void DiagnosticDump::Append(const void* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Data is dropped while no file is open; Append never opens one itself, so call Ready first.
  if (fd_ < 0) return;
  const ssize_t w = ::write(fd_, data, n);
  (void)w;
}

int OpenDiagnosticFile(const std::string& name, bool append, std::string* pathOut) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
  const auto dirPath = DiagnosticDirectory();
  if (!dirPath) return -1;
  const int dir = ::open(dirPath->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  // Opened relative to the folder's descriptor, so the file lands in the directory just checked
  // for being no symlink. The caller owns the returned descriptor.
  const int fd = ::openat(dir, name.c_str(), flags, 0600);
  ::close(dir);
  if (fd >= 0 && pathOut != nullptr) *pathOut = *dirPath + "/" + name;
  return fd;
}

}  // namespace drm
