// Fuzz target of the xHE-AAC configuration parser: raw SDC configuration bytes. Escaped lengths
// are skipped by seeking, so even the longest declared payloads parse in bounded time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/usac/usac_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  UsacConfig c;
  const DecResult rc = drm_usac_parse_config(data, static_cast<int32_t>(size), &c);
  if (rc == DecResult::kOk) {
    if (c.audio_coding != 3 || (c.audio_mode != 0 && c.audio_mode != 2) || c.sample_rate < 9600) std::abort();
    if (c.core_frame_length != 768 && c.core_frame_length != 1024) std::abort();
    if (c.ext_count < 0 || c.ext_count > 3 + 15 + 255 || c.bits_consumed < 22) std::abort();
  }
  return 0;
}
