#pragma once
// Where tests find the repository, the executables and the shared recordings, without baking
// absolute paths into the compile commands (so the compiler cache serves any checkout).
// Every test and benchmark is compiled with this header force-included. Environment variables
// set by CTest take precedence; otherwise the paths follow from the executable's location
// (<repo>/<build dir>/bin/<exe>).
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mivo::test_paths {

inline const std::string& ExeDir() {
  static const std::string dir = [] {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(".");
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
  }();
  return dir;
}

inline const char* FromEnvOr(const char* var, const std::string& fallback, std::string& storage) {
  const char* v = std::getenv(var);
  storage = (v != nullptr && *v != '\0') ? std::string(v) : fallback;
  return storage.c_str();
}

inline const char* SourceDir() {
  static std::string s;
  static const char* p = FromEnvOr("MIVO_SOURCE_DIR", ExeDir() + "/../..", s);
  return p;
}
inline const char* BinDir() {
  static std::string s;
  static const char* p = FromEnvOr("MIVO_BIN_DIR", ExeDir(), s);
  return p;
}
inline const char* TestDataDir() {
  static std::string s;
  static const char* p = FromEnvOr("MIVO_TESTDATA_DIR", std::string(SourceDir()) + "/../shared/testdata", s);
  return p;
}

// One of the project's programs, where the tests run it from.
inline std::string Bin(const std::string& name) { return std::string(BinDir()) + "/" + name; }

}  // namespace mivo::test_paths

#define MIVO_SOURCE_DIR (::mivo::test_paths::SourceDir())
#define MIVO_BIN_DIR (::mivo::test_paths::BinDir())
#define MIVO_TESTDATA_DIR (::mivo::test_paths::TestDataDir())
