#include "common/OutputClash.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "common/Log.h"

namespace mivo {

namespace {

namespace fs = std::filesystem;

// What a named path is, or would be once written.
struct Where {
  bool exists = false;
  bool device = false;  // a character device: never the same file in the sense that matters
  dev_t dev = 0;
  ino_t ino = 0;
  std::string place;   // the real path it names or would create; empty when unknown
  std::string folder;  // the real path of the folder that holds it
};

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// What an open descriptor leads to: only a regular file is a file here (a terminal, a pipe or a
// device is written in passing and destroys nothing).
Where ResolveDescriptor(int fd) {
  Where w;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return w;
  w.exists = true;
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  w.place = RealPath("/proc/self/fd/" + std::to_string(fd));
  if (!w.place.empty()) w.folder = fs::path(w.place).parent_path().string();
  return w;
}

Where Resolve(const std::string& named) {
  // A dangling symbolic link is followed by hand: open(O_CREAT) would make the file it points to.
  std::string path = named;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat l {};
    struct stat s {};
    if (::lstat(path.c_str(), &l) != 0 || !S_ISLNK(l.st_mode) || ::stat(path.c_str(), &s) == 0) break;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) break;
    target.resize(static_cast<std::size_t>(n));
    path = fs::path(target).is_absolute() ? target : (fs::path(path).parent_path() / target).string();
  }
  Where w;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    w.exists = true;
    w.device = S_ISCHR(st.st_mode);
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    w.place = RealPath(path);
  } else {
    const fs::path p(path);
    fs::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    const std::string real = RealPath(parent.string());
    std::error_code ec;
    w.place = !real.empty() ? (fs::path(real) / p.filename()).string()
                            : fs::weakly_canonical(fs::absolute(p, ec), ec).lexically_normal().string();
  }
  if (!w.place.empty()) w.folder = fs::path(w.place).parent_path().string();
  return w;
}

bool SameFile(const Where& a, const Where& b) {
  if (a.exists && b.exists) return !a.device && a.dev == b.dev && a.ino == b.ino;
  return !a.place.empty() && a.place == b.place;
}

// `file` lies directly in `folder` (compared as folders: same inode when both exist).
bool LiesIn(const Where& file, const Where& folder) {
  if (file.folder.empty()) return false;
  if (folder.exists) {
    struct stat st {};
    return ::stat(file.folder.c_str(), &st) == 0 && st.st_dev == folder.dev && st.st_ino == folder.ino;
  }
  return file.folder == folder.place;
}

}  // namespace

void OutputClash::Add(Kind kind, std::string role, std::string path) {
  if (path.empty() || path == "-") return;
  named_.push_back(Named{kind, std::move(role), std::move(path)});
}

void OutputClash::StandardOutput() { named_.push_back(Named{Kind::kOutput, "standard output", "", STDOUT_FILENO}); }

void OutputClash::Input(std::string role, std::string path) { Add(Kind::kInput, std::move(role), std::move(path)); }
void OutputClash::Output(std::string role, std::string path) { Add(Kind::kOutput, std::move(role), std::move(path)); }
void OutputClash::OutputFolder(std::string role, std::string path) {
  Add(Kind::kFolder, std::move(role), std::move(path));
}

std::string OutputClash::Find() const {
  std::vector<Where> where;
  where.reserve(named_.size());
  for (const Named& n : named_) where.push_back(n.fd >= 0 ? ResolveDescriptor(n.fd) : Resolve(n.path));
  const auto name = [this](std::size_t i) {
    return named_[i].path.empty() ? named_[i].role : named_[i].role + " " + named_[i].path;
  };
  for (std::size_t i = 0; i < named_.size(); ++i) {
    if (named_[i].kind == Kind::kInput) continue;
    // Against every input, and against the outputs named before it (each pair once).
    for (std::size_t j = 0; j < named_.size(); ++j) {
      if (j == i || (named_[j].kind != Kind::kInput && j > i)) continue;
      const bool iFolder = named_[i].kind == Kind::kFolder, jFolder = named_[j].kind == Kind::kFolder;
      if (iFolder && jFolder) {
        if (SameFile(where[i], where[j])) return name(i) + " is the same folder as " + name(j);
      } else if (iFolder) {
        if (LiesIn(where[j], where[i])) return name(j) + " lies in the folder of " + name(i);
      } else if (jFolder) {
        if (LiesIn(where[i], where[j])) return name(i) + " lies in the folder of " + name(j);
      } else if (SameFile(where[i], where[j])) {
        return name(i) + " is the same file as " + name(j);
      }
    }
  }
  return {};
}

int OutputClash::Refuse(const char* program) const {
  const std::string clash = Find();
  if (clash.empty()) return 0;
  Errorf("%s: %s; nothing was written\n", program, clash.c_str());
  return 2;
}

}  // namespace mivo
