// Fuzz target of the spectral arithmetic decoder: the first bytes choose a run of window lengths,
// coded line counts and reset flags, the rest is the bitstream; one context carries across the
// run. Checks that results are codes or bounded spectra and that nothing is written beyond the
// window's lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/aac/bitreader.h"
#include "codec/usac/usac_arith.h"

namespace {

constexpr int32_t kLengths[8] = {2048, 256, 1536, 192, 512, 1024, 4096, 128};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 16384) return 0;
  static UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  const int windows = 1 + data[0] % 8;
  if (size < static_cast<size_t>(1 + 2 * windows)) return 0;
  BitReader r;
  const size_t head = 1 + 2 * static_cast<size_t>(windows);
  bitreader_init(&r, data + head, (size - head) * 8);
  static int32_t out[2048 + 8];
  for (int w = 0; w < windows; ++w) {
    const int32_t n = kLengths[data[1 + 2 * w] % 8];
    const int32_t lg = static_cast<int32_t>((static_cast<uint32_t>(data[2 + 2 * w]) * 16) % static_cast<uint32_t>(n / 2 + 1));
    for (int k = 0; k < 8; ++k) out[n / 2 + k] = 0x13579;
    int32_t got = -1;
    const DecResult rc = usac_arith_decode_spectrum(&ctx, &r, n, lg, (data[1 + 2 * w] >> 3) & 1, out, &got);
    for (int k = 0; k < 8; ++k) {
      if (out[n / 2 + k] != 0x13579) std::abort();
    }
    if (rc == DecResult::kArithEscapes) break;
    if (rc != DecResult::kOk || got < 0 || got > lg / 2) std::abort();
    for (int k = 0; k < n / 2; ++k) {
      if (out[k] >= (int32_t{4} << 24) || out[k] <= -(int32_t{4} << 24)) std::abort();
    }
  }
  return 0;
}
