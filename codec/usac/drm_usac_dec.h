#pragma once
// Entry points of the DRM xHE-AAC decoder, the twin of the HE-AAC entry (codec/aac/drm_aac_dec.h).
#include <cstdint>

#include "codec/aac/drm_aac_dec.h"

struct DrmUsacDecoder;

DrmUsacDecoder* drm_usac_dec_open(const std::uint8_t* config, int configLen, int superframeLen,
                                  DecPcmCallback cb, void* user);
int drm_usac_dec_put_input(DrmUsacDecoder* dec, const std::uint8_t* data, int len);
void drm_usac_dec_close(DrmUsacDecoder* dec);
