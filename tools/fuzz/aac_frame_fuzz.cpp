// Fuzz target of the AAC core of a DRM frame: element syntax, Huffman codeword reordering,
// reconstruction and filter bank on arbitrary bytes. The first byte picks the element and the core
// rate; channel states persist across inputs like a decoder's. Any output must be finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/aac/aac_hcr.h"
#include "codec/aac/aac_reconstruct.h"
#include "codec/aac/aac_syntax.h"
#include "codec/aac/aac_tables.h"
#include "codec/aac/bitreader.h"

namespace {

AacChannelState g_state[2];
int32_t g_noise = 0;

void CheckFinite(const double* x) {
  for (int i = 0; i < 960; ++i)
    if (!std::isfinite(x[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t kRates[4] = {12000, 24000, 48000, 44100};
  const bool pair = data[0] & 1;
  const int32_t rate = kRates[(data[0] >> 1) & 3];
  ++data;
  --size;
  BitReader r;
  bitreader_init(&r, data, static_cast<uint64_t>(size) * 8);
  AacIcsStream s[2];
  int32_t mask = 0;
  uint8_t used[kAacMaxBands];
  const int rc = pair ? aac_parse_cpe(&r, rate, s, &mask, used) : aac_parse_sce(&r, rate, &s[0]);
  if (rc != 0) return 0;
  static int32_t q[2][960];
  double out[2][960];
  for (int c = 0; c < (pair ? 2 : 1); ++c) {
    BitReader whole;
    bitreader_init(&whole, data, static_cast<uint64_t>(size) * 8);
    const int hr = aac_hcr_decode_channel(&whole, rate, &s[c], q[c]);
    if (hr < -6 || hr > 0) std::abort();
    for (int32_t v : q[c])
      if (v > 8191 || v < -8191) std::abort();
  }
  if (pair) {
    if (aac_reconstruct_cpe(&s[0], q[0], &s[1], q[1], rate, &g_state[0], &g_state[1], mask, used, out[0], out[1],
                            &g_noise) == 0) {
      CheckFinite(out[0]);
      CheckFinite(out[1]);
    }
  } else if (aac_reconstruct_sce(&s[0], q[0], rate, &g_state[0], out[0], &g_noise) == 0) {
    CheckFinite(out[0]);
  }
  CheckFinite(g_state[0].overlap);
  CheckFinite(g_state[1].overlap);
  return 0;
}
