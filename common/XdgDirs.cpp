#include "common/XdgDirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace mivo {

namespace {

std::string Home() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] == '/') return h;
  const passwd* pw = ::getpwuid(::getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

std::string FromEnvOrHome(const char* var, const char* underHome) {
  const char* v = std::getenv(var);
  if (v != nullptr && v[0] == '/') return v;
  const std::string home = Home();
  if (home.empty()) return {};
  return home + underHome;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string XdgConfigHome() { return FromEnvOrHome("XDG_CONFIG_HOME", "/.config"); }

std::string XdgDataHome() { return FromEnvOrHome("XDG_DATA_HOME", "/.local/share"); }

std::string XdgCacheHome() { return FromEnvOrHome("XDG_CACHE_HOME", "/.cache"); }

std::string XdgStateHome() { return FromEnvOrHome("XDG_STATE_HOME", "/.local/state"); }

std::string XdgPicturesDir() {
  const std::string home = Home();
  if (home.empty()) return {};
  const std::string config = XdgConfigHome();
  std::ifstream in(config.empty() ? std::string() : config + "/user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=\"";
  // A user-dirs file is a few lines; a bound keeps a damaged or huge one cheap.
  for (int n = 0; n < 256 && std::getline(in, line); ++n) {
    std::string_view v(line);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (!v.starts_with(kKey)) continue;
    v.remove_prefix(kKey.size());
    const auto quote = v.find('"');
    if (quote == std::string_view::npos) continue;
    v = v.substr(0, quote);
    if (v == "$HOME") return home;
    if (v.starts_with("$HOME/")) return home + std::string(v.substr(5));
    if (v.starts_with("/")) return std::string(v);
  }
  return home + "/Pictures";
}

std::string LocalDataFolder() {
  const std::string base = XdgDataHome();
  return base.empty() ? std::string() : base + "/MIVO";
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  if (IsDir(path)) return true;
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) return false;
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST && IsDir(path);
}

}  // namespace mivo
