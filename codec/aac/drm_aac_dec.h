#pragma once
// Entry points of the DRM HE-AAC decoder: an opaque handle fed one audio superframe at a time,
// PCM delivered through a callback once per decoded (or concealed) frame. Never throws.
#include <cstdint>

#include "codec/aac/dec_result.h"
#include "common/RobustnessMode.h"

// PCM sink shared by the HE-AAC and xHE-AAC decoders: interleaved signed 16-bit samples,
// `bytes` = samples per channel x channels x 2. The samples are valid only during the call;
// the return value is ignored.
typedef int (*DecPcmCallback)(void* user, const std::int16_t* samples, std::uint32_t bytes);

struct DrmAacDecoder;

// config: the SDC audio information from the audio coding field on (at least 2 bytes);
// superframeLen: bytes of every superframe this handle will decode; a mode not known is taken as A.
// Returns null when the configuration cannot be decoded.
DrmAacDecoder* drm_aac_dec_open(const std::uint8_t* config, int configLen, int superframeLen,
                                mivo::RobustnessMode robustnessMode, DecPcmCallback cb, void* user);
// kOk; kNoDecoder, kNoData, or kShortInput when len is below the superframe length.
DecResult drm_aac_dec_put_input(DrmAacDecoder* dec, const std::uint8_t* data, int len);
void drm_aac_dec_close(DrmAacDecoder* dec);
// A superframe that never arrived (the receiver lost the signal for its time): every frame of it
// is concealed as for a damaged one, so the output keeps the signal's timeline and fades from the
// last good frame to silence. kOk with the frames delivered in *frames (when given), or kNoDecoder
// (*frames 0) for a null handle.
DecResult drm_aac_dec_conceal_superframe(DrmAacDecoder* dec, int* frames);
// The CRC-8 verdict of one frame (no CRC byte in front): ETSI ES 201 980 lets the CRC cover the
// AAC element up to its spectral data, so the element's side information is read to find that
// span. 1 when `crc` matches, 0 when it does not or the side information cannot be read.
// coreRate: the AAC core sampling rate; channelPair: 1 for a stereo frame (a channel pair).
// The decoder gates every frame with this same verdict.
int drm_aac_frame_crc_ok(const std::uint8_t* frame, int length, std::uint8_t crc, int coreRate, int channelPair);
// Asked from inside the PCM callback: 1 when the frame just delivered was decoded from intact
// data (its CRC held), 0 when it was concealed. Lets the caller count good frames.
int drm_aac_dec_frame_ok(const DrmAacDecoder* dec);
