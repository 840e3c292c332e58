// Settings loader over arbitrary file bytes: whatever the file holds, loading ends with a
// flat object of whitelisted keys that the getters read and the writer prints.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "control/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/mivo_settings_fuzz_" + std::to_string(::getpid()) + ".json";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    mivo::Settings s(path);
    (void)s.GetInt("mivo.a", 0);
    (void)s.GetDouble("mivo.b", 0);
    (void)s.GetString("mivo.c", "");
    (void)s.GetBool("am.bandwidth", false);
    const std::string text = s.ToText();
    if (text.empty() || text[0] != '{') __builtin_trap();
  }
  std::remove(path.c_str());
  std::remove((path + ".bad").c_str());
  return 0;
}
