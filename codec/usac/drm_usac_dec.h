#pragma once
// Entry points of the DRM xHE-AAC decoder, the twin of the HE-AAC entry (codec/aac/drm_aac_dec.h):
// an opaque handle made from the SDC configuration bytes, fed one xHE-AAC audio super frame at a
// time. Access units are cut out by the super frame splitter (they may span super frames),
// checked with their CRC-16, decoded or concealed, and each is delivered as one frame of L
// samples per channel (interleaved 16-bit) through the callback, from inside put_input. A pacing
// rule fills any shortfall against the frame counts the super frame headers announce with
// concealment frames. Never throws.
#include <cstddef>
#include <cstdint>

#include "codec/aac/drm_aac_dec.h"

struct DrmUsacDecoder;

// config: the SDC audio information from the audio coding field on; superframeLen: the bytes of
// every super frame this handle will get (at least 4). Null for a null or short configuration,
// lengths of 0 or less, or a configuration this build cannot decode.
DrmUsacDecoder* drm_usac_dec_open(const std::uint8_t* config, int configLen, int superframeLen,
                                  DecPcmCallback cb, void* user);
// kOk, or kNoDecoder, kNoData, or kShortInput when len is below 4; uses min(len, superframeLen)
// bytes. Damage inside (header CRC, access unit CRCs, decoding errors) is concealed.
DecResult drm_usac_dec_put_input(DrmUsacDecoder* dec, const std::uint8_t* data, int len);
void drm_usac_dec_close(DrmUsacDecoder* dec);
// A super frame that never arrived (the receiver lost the signal for its time): the unit running
// across it is lost with it (the reservoir is dropped, so the next border starts afresh), and as
// many concealment frames are delivered as the trusted headers announce per super frame on
// average, fading from the last good unit to silence. Nothing is delivered before the first
// decoded unit (there is no timeline to keep yet). kOk with the frames delivered in *frames (when
// given), or kNoDecoder (*frames 0) for a null handle.
DecResult drm_usac_dec_conceal_superframe(DrmUsacDecoder* dec, int* frames);
// Asked from inside the PCM callback: 1 when the frame just delivered came from an access unit
// whose CRC held and which decoded, 0 for concealment and pacing frames (and a null handle).
int drm_usac_dec_frame_ok(const DrmUsacDecoder* dec);
// What the core made of the access unit of the frame just delivered (asked from inside the PCM
// callback, like drm_usac_dec_frame_ok): its channels decoded in the FD and in the LPD core, and
// the LPD channels' ACELP and TCX blocks (a TCX of two or four blocks counts once). All 0 for
// concealment and pacing frames.
struct DrmUsacFrameCores {
  std::int32_t fd_channels;
  std::int32_t lpd_channels;
  std::int32_t acelp_blocks;
  std::int32_t tcx_blocks;
};
// kOk with *out filled; kNoData for a null out, kNoDecoder (out cleared) for a null handle.
DecResult drm_usac_dec_frame_cores(const DrmUsacDecoder* dec, DrmUsacFrameCores* out);
// Samples per channel of every delivered frame; 0 for null.
int drm_usac_dec_frame_length(const DrmUsacDecoder* dec);
// Bytes held by an open decoder (the handle, the USAC decoder with its SBR blocks and the sample
// buffers); the working memory in the decoder's context (dec_runtime.h) is not counted.
std::size_t drm_usac_dec_footprint(const DrmUsacDecoder* dec);

// Q16 core sample (65,536 per 16-bit step) to PCM: truncation toward zero, then clamping.
inline std::int16_t drm_usac_q16_to_pcm(std::int32_t q16) {
  const std::int32_t v = q16 / 65536;  // C++ division truncates toward zero
  return static_cast<std::int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}
