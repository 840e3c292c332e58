// Fuzz target of the LPD frame synthesis through the whole USAC decoder: the first byte picks the
// core frame length (768 or 1024) and mono or a channel pair, the rest is split into access units
// whose element header is forced to the LPD core, so random bytes reach the LPD parser, the block
// loop, the bass post-filter and the FD/LPD transitions. Every call must deliver a full frame, by
// decoding or by concealment.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/usac/usac_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t ccfl = (data[0] & 1) != 0 ? 768 : 1024;
  const bool pair = (data[0] & 2) != 0;
  UsacDecoder* d = usac_decoder_create(12800, ccfl, (data[0] >> 2) & 1);
  if (d == nullptr) return 0;
  if (pair) usac_decoder_set_layout(d, 0, 2);
  std::vector<int32_t> l(static_cast<size_t>(ccfl)), r(static_cast<size_t>(ccfl));
  size_t pos = 1;
  while (pos < size) {
    const size_t n = std::min<size_t>(size - pos, 1 + data[pos] * 2u);
    std::vector<uint8_t> au(data + pos, data + pos + n);
    pos += n;
    // Independency flag kept, core_mode of every channel set to LPD, mixed pairs on odd lengths.
    au[0] = static_cast<uint8_t>(au[0] | (pair ? ((n & 1) != 0 ? 0x40 : 0x60) : 0x40));
    const int rc = pair ? usac_decode_au_stereo(d, au.data(), static_cast<int32_t>(n), l.data(), r.data(), ccfl)
                        : usac_decode_au(d, au.data(), static_cast<int32_t>(n), l.data(), ccfl);
    if (rc != ccfl) {
      if (rc != -1) std::abort();
      const int c = pair ? usac_conceal_frame_stereo(d, l.data(), r.data(), ccfl) : usac_conceal_frame(d, l.data(), ccfl);
      if (c != ccfl) std::abort();
    }
  }
  usac_decoder_free(d);
  return 0;
}
