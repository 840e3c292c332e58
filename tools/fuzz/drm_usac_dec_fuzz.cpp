// Fuzz target of the DRM xHE-AAC entry: the first byte gives the configuration length (1..16) and
// whether to mend each super frame's header CRC, the next two bytes the opened super frame length;
// then the configuration bytes, then super frames cut from the rest (each a 1-byte length b giving
// b/127 of the opened length: 127 the opened length itself, up to twice it, so longer input is
// exercised too). Checks put_input's result and that
// every delivered frame has the decoder's frame length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/aac/dec_crc.h"
#include "codec/usac/drm_usac_dec.h"

namespace {

struct Check {
  DrmUsacDecoder* dec = nullptr;
  uint32_t expected_bytes = 0;
};

int OnPcm(void* user, const int16_t* samples, uint32_t bytes) {
  const auto* c = static_cast<const Check*>(user);
  if (samples == nullptr || bytes != c->expected_bytes) std::abort();
  (void)drm_usac_dec_frame_ok(c->dec);
  return static_cast<int>(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int config_len = 1 + (data[0] & 15);
  const bool mend_header = (data[0] & 16) != 0;
  const int sf_len = ((data[1] << 8) | data[2]) % 1200;
  size_t p = 3;
  if (size < p + static_cast<size_t>(config_len)) return 0;
  Check check;
  DrmUsacDecoder* d = drm_usac_dec_open(data + p, config_len, sf_len, &OnPcm, &check);
  p += static_cast<size_t>(config_len);
  if (d == nullptr) return 0;
  check.dec = d;
  const int L = drm_usac_dec_frame_length(d);
  if (L <= 0) std::abort();
  // Channels from the configuration's audio mode (byte 0, bits 4..3).
  check.expected_bytes = static_cast<uint32_t>(L) * (((data[3] >> 3) & 3) == 2 ? 2u : 1u) * 2u;
  std::vector<uint8_t> sf;
  while (p < size) {
    const size_t want = static_cast<size_t>(data[p++]) * static_cast<size_t>(sf_len) / 127;
    const size_t n = want < size - p ? want : size - p;
    sf.assign(data + p, data + p + n);
    p += n;
    if (mend_header && sf.size() >= 2) sf[1] = dec_crc8_bits(sf.data(), 8);
    const DecResult rc = drm_usac_dec_put_input(d, sf.empty() ? nullptr : sf.data(), static_cast<int>(sf.size()));
    if ((rc == DecResult::kOk) != (sf.size() >= 4)) std::abort();
  }
  drm_usac_dec_close(d);
  return 0;
}
