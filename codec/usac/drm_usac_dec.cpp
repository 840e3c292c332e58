// xHE-AAC entry points of a build without the USAC decoder: every configuration is refused, so
// the codec back end reports the service as unsupported instead of playing silence.
#include "codec/usac/drm_usac_dec.h"

#include <mutex>

#include "common/Log.h"

struct DrmUsacDecoder {};

DrmUsacDecoder* drm_usac_dec_open(const std::uint8_t*, int, int, DecPcmCallback, void*) {
  static std::once_flag once;
  std::call_once(once, [] { mivo::WarnLine("xHE-AAC", "xHE-AAC decoding is not available in this build"); });
  return nullptr;
}

int drm_usac_dec_put_input(DrmUsacDecoder* dec, const std::uint8_t* data, int) {
  return (dec == nullptr || data == nullptr) ? -1 : -1;
}

void drm_usac_dec_close(DrmUsacDecoder*) {}
