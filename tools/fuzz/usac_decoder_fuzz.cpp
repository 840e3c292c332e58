// Fuzz target of the USAC frame loop: the first byte chooses mono or stereo output, the layout,
// the core length (768 or 1024) and the rate; the rest is one access unit through
// usac_decode_au(_stereo), and a failure is concealed as the interface does. Each input gets a
// decoder of its own that decodes the unit twice, so that every carried state (contexts,
// prediction, overlap, the kept AU, the concealment ramp) meets hostile history and a saved input
// replays alone exactly as it ran. Checks the result codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/usac/usac_decoder.h"

namespace {

constexpr int32_t kRates[4] = {24000, 16000, 48000, 8000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kUsacMaxAuBytes + 2) return 0;
  static std::vector<int32_t> left(1024), right(1024);
  const int key = data[0] & 63;
  const bool stereo = (key & 1) != 0;
  const int32_t length = (key & 2) != 0 ? 768 : 1024;
  const int32_t layout = (key >> 2) & 3;
  const int32_t rate = kRates[(key >> 4) & 3];
  UsacDecoder* d = usac_decoder_create(rate, length, 1);
  if (d == nullptr || usac_decoder_set_layout(d, layout, stereo ? 2 : 1) != DecResult::kOk) std::abort();
  const auto n = static_cast<int32_t>(size - 1);
  for (int pass = 0; pass < 2; ++pass) {
    int rc = stereo ? usac_decode_au_stereo(d, data + 1, n, left.data(), right.data(), length)
                    : usac_decode_au(d, data + 1, n, left.data(), length);
    if (rc != kUsacNoFrame && rc != length) std::abort();
    if (rc < 0) {
      rc = stereo ? usac_conceal_frame_stereo(d, left.data(), right.data(), length)
                  : usac_conceal_frame(d, left.data(), length);
      if (rc != length) std::abort();
    }
  }
  usac_decoder_free(d);
  return 0;
}
