#include "devices/platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace mivo {

namespace {

struct ElfId {
  bool valid = false;
  unsigned char elfClass = 0;
  std::uint16_t machine = 0;
};

ElfId ReadElfId(const char* path) {
  ElfId id;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return id;
  unsigned char h[20] = {};
  const std::size_t n = std::fread(h, 1, sizeof h, f);
  std::fclose(f);
  if (n < sizeof h || std::memcmp(h, ELFMAG, SELFMAG) != 0) return id;
  id.valid = true;
  id.elfClass = h[EI_CLASS];
  // e_machine follows the byte order the header declares.
  id.machine = h[EI_DATA] == ELFDATA2MSB ? static_cast<std::uint16_t>(h[18] << 8 | h[19])
                                         : static_cast<std::uint16_t>(h[19] << 8 | h[18]);
  return id;
}

const ElfId& Self() {
  static const ElfId self = ReadElfId("/proc/self/exe");
  return self;
}

bool IsRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

bool DynamicLibrary::Open(const std::string& file) {
  if (handle_ != nullptr) ::dlclose(handle_);
  ::dlerror();
  handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ != nullptr) {
    error_.clear();
    why_ = LibraryStatus::kLoaded;
    return true;
  }
  const char* e = ::dlerror();
  error_ = e != nullptr ? e : "unknown loader error";
  why_ = Classify(file, error_);
  return false;
}

void DynamicLibrary::Close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

std::string DynamicLibrary::AbsolutePath(const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
  return std::string(cwd) + "/" + p;
}

bool DynamicLibrary::Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string DynamicLibrary::ProgramFolder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  const std::string p(buf, static_cast<std::size_t>(n));
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

LibraryStatus DynamicLibrary::Classify(const std::string& file, const std::string& loaderError) {
  const bool isPath = file.find('/') != std::string::npos;
  if (isPath && !IsRegularFile(file)) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? LibraryStatus::kBroken : LibraryStatus::kNotFound;
  }
  if (isPath) {
    // The loader says "No such file" for an existing library of another machine; the header
    // tells the truth.
    const ElfId id = ReadElfId(file.c_str());
    if (id.valid && Self().valid && (id.elfClass != Self().elfClass || id.machine != Self().machine))
      return LibraryStatus::kWrongArchitecture;
  }
  if (loaderError.find("wrong ELF class") != std::string::npos) return LibraryStatus::kWrongArchitecture;
  // "<name>: cannot open shared object file": about the file itself when <name> is it, else
  // about a library it needs.
  static constexpr std::string_view kCannotOpen = ": cannot open shared object file";
  const auto at = loaderError.find(kCannotOpen);
  if (at != std::string::npos) {
    const std::string who = loaderError.substr(0, at);
    if (who == file) return isPath ? LibraryStatus::kBroken : LibraryStatus::kNotFound;
    return LibraryStatus::kMissingDependency;
  }
  return LibraryStatus::kBroken;
}

}  // namespace mivo
