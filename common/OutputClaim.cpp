#include "common/OutputClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/Log.h"

namespace mivo {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// "cannot write <what>": an option's file by its path, another by what it is and its path.
std::string CannotWrite(const std::string& role, const std::string& path) {
  return "cannot write " + (role.rfind("--", 0) == 0 ? path : role + " " + path);
}

// Makes the folder and the missing ones above it; 0 or the errno of the step that failed.
int MakeFolders(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (const int e = MakeFolders(path.substr(0, slash), mode); e != 0) return e;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
  const int e = errno;
  return e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : e;
}

}  // namespace

OutputClaims::~OutputClaims() { Release(false); }

void OutputClaims::Fail(std::string problem) {
  if (problem_.empty()) problem_ = std::move(problem);
}

void OutputClaims::Named(const std::string& role, const std::string& path, IfEmpty ifEmpty) {
  if (!problem_.empty() || path.empty() || path == "-") return;
  Held h{path};
  h.emptyStays = ifEmpty == IfEmpty::kStay;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // Opened without waiting, and held: the reader sees the end only when the run lets go.
    h.fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (h.fd < 0)
      return Fail(CannotWrite(role, path) + ": " +
                  (errno == ENXIO ? std::string("no program reads this FIFO") : Reason(errno)));
    held_.push_back(std::move(h));
    return;
  }
  // Made when missing; an existing file is left as it is until the run writes it.
  h.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  h.made = h.fd >= 0;
  if (h.fd < 0 && errno == EEXIST) h.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (h.fd < 0) return Fail(CannotWrite(role, path) + ": " + Reason(errno));
  if (::fstat(h.fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(h.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // Another run holds it from its start to its end: the file is that run's now, made or not.
    ::close(h.fd);
    return Fail(role + " " + path + " is being written by another run");
  }
  held_.push_back(std::move(h));
}

void OutputClaims::Fresh(const std::string& role, const std::string& path) {
  if (!problem_.empty() || path.empty()) return;
  Held h{path};
  h.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (h.fd < 0) {
    if (errno == EEXIST) return Fail(role + " " + path + " exists already and is not this run's to replace");
    return Fail(CannotWrite(role, path) + ": " + Reason(errno));
  }
  h.made = true;
  h.fresh = true;
  held_.push_back(std::move(h));
}

void OutputClaims::Absent(const std::string& role, const std::string& path) {
  if (!problem_.empty() || path.empty()) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) Fail(role + " " + path + " exists already and is not this run's to replace");
}

void OutputClaims::Folder(const std::string& path, unsigned mode) {
  if (!problem_.empty() || path.empty()) return;
  if (const int e = MakeFolders(path, mode); e != 0) return Fail("cannot write to " + path + ": " + Reason(e));
  // A file made and taken away again: the folder takes files (not read-only, not full of inodes).
  std::string probe = path + "/.claim-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Fail("cannot write to " + path + ": " + Reason(errno));
  ::close(fd);
  ::unlink(probe.c_str());
}

int OutputClaims::Refuse(const char* program) {
  if (problem_.empty()) return 0;
  Errorf("%s: %s\n", program, problem_.c_str());
  Release(true);
  return 2;
}

void OutputClaims::Release(bool refused) {
  for (Held& h : held_) {
    if (h.fd < 0) continue;
    const bool stays = !refused && (h.fresh ? keep_ : h.emptyStays);
    struct stat mine {};
    struct stat now {};
    // Taken away only while the path still leads to the file made here, and it is still empty.
    if (h.made && !stays && ::fstat(h.fd, &mine) == 0 && mine.st_size == 0 && ::lstat(h.path.c_str(), &now) == 0 &&
        now.st_dev == mine.st_dev && now.st_ino == mine.st_ino)
      ::unlink(h.path.c_str());
    ::close(h.fd);
    h.fd = -1;
  }
  held_.clear();
}

}  // namespace mivo
