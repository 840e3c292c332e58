// Fuzz target of usac_decode_au on a decoder configured from fuzzed configuration bytes, as the
// DRM entry configures it, eSBR and MPS settings included (while the eSBR stage is not built its
// refusal still leaves a fully set decoder, whose frames must fail cleanly). The first byte gives
// the configuration length (1..16); then the configuration; then access units, each with a 2-byte
// big-endian length. Failures are concealed as the entry does. Checks the result codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/usac/usac_config.h"
#include "codec/usac/usac_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto config_len = static_cast<int32_t>(1 + (data[0] & 15));
  size_t p = 1;
  if (size < p + static_cast<size_t>(config_len)) return 0;
  UsacConfig c;
  if (drm_usac_parse_config(data + p, config_len, &c) != DecResult::kOk) return 0;
  static constexpr int32_t kNum[4] = {1, 1, 3, 1};
  static constexpr int32_t kDen[4] = {1, 4, 8, 2};
  const int32_t idx = c.sbr_ratio_index & 3;
  UsacDecoder* d = usac_decoder_create(static_cast<int32_t>(static_cast<int64_t>(c.sample_rate) * kNum[idx] / kDen[idx]),
                                       c.core_frame_length, c.noise_filling);
  if (d == nullptr) return 0;
  const int32_t channels = c.audio_mode == 2 ? 2 : 1;
  const DecResult rc =
      c.sbr_ratio_index > 0 ? usac_decoder_configure(d, data + p, config_len) : usac_decoder_set_layout(d, 0, channels);
  if (rc != DecResult::kOk) {
    usac_decoder_free(d);
    return 0;
  }
  p += static_cast<size_t>(config_len);
  const int32_t L = usac_decoder_output_length(d);
  if (L <= 0 || L > 8192) std::abort();
  static std::vector<int32_t> left(8192), right(8192);
  while (p + 2 <= size) {
    const size_t want = (static_cast<size_t>(data[p]) << 8) | data[p + 1];
    p += 2;
    const size_t n = want < size - p ? want : size - p;
    const auto len = static_cast<int32_t>(n);
    int r = channels == 2 ? usac_decode_au_stereo(d, data + p, len, left.data(), right.data(), L)
                          : usac_decode_au(d, data + p, len, left.data(), L);
    p += n;
    if (r > L) std::abort();
    if (r <= 0) {
      r = channels == 2 ? usac_conceal_frame_stereo(d, left.data(), right.data(), L) : usac_conceal_frame(d, left.data(), L);
      if (r != L && r != kUsacNoFrame) std::abort();
    }
  }
  usac_decoder_free(d);
  return 0;
}
