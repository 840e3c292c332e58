#pragma once
// Inside of the DRM HE-AAC decoder (drm_aac_dec.h): the audio superframe header of ETSI ES 201 980,
// the decoder record, the per-frame road (ER AAC element, CRC-8 gate, codeword reordering,
// concealment, gain ramps, 16-bit output) and the SBR / parametric-stereo stage of a frame. The
// codec back end only uses the three entry points; tests and the fuzz target reach in here.
#include <cstdint>

#include "codec/aac/aac_tables.h"
#include "codec/aac/dec_runtime.h"
#include "codec/aac/drm_aac_dec.h"
#include "codec/aac/ps_bitstream.h"
#include "codec/aac/sbr_decoder.h"

inline constexpr int32_t kDrmAacMaxKeptFrame = 4096;  // bytes of the frame kept for concealment
inline constexpr int32_t kDrmAacSbrPayloadBytes = 8192;

struct AacSuperFrameHeader {
  int32_t frame_count;
  int32_t header_bytes;
  int32_t payload_length;
  int32_t borders[9];
  int32_t lengths[10];
  uint8_t crc[10];
  const uint8_t* payload;
  int32_t valid;
};

// Previous-frame SBR data of one channel (time-differential decoding references).
struct DrmAacSbrHistory {
  int32_t env[64];    // last envelope, 1.5 dB steps
  int32_t noise[64];  // last noise floor
  int32_t valid;
  int32_t freq_res;
  int32_t n_low;
  int32_t n_high;
};

struct DrmAacPsState {
  int32_t enabled;  // audio mode 1
  int32_t iid20[34];
  int32_t icc20[34];
  int32_t prev_valid;
  int32_t prev_iid34[34];
  int32_t prev_icc34[34];
  int32_t fine_iid;
  PsFrameData frame;  // persistent header fields
  double iid_db[34];
  double icc[34];
  int32_t band_count;  // 0 until an independently decodable PS frame arrived, then 20
  int32_t independent_arrived;
};

// Taps of the 2x interpolator that plays the core before the first SBR header (odd, a half-band).
constexpr int kDrmAacCoreUpTaps = 47;

struct DrmAacDecoder {
  DecPcmCallback callback;
  void* user;
  int32_t superframe_length;
  int32_t frames_per_superframe;
  int32_t core_rate;
  int32_t channels;
  int32_t audio_mode;
  AacChannelState channel[2];
  int32_t pns_state;
  int32_t sbr_flag;
  int32_t sbr_initialised;
  uint8_t expected_crc;
  int32_t check_crc;
  int32_t strict;
  mivo::aac::SbrHeader header;
  uint8_t kept_frame[kDrmAacMaxKeptFrame];
  int32_t kept_length;
  int32_t redecoding;
  int32_t consecutive_bad;
  int32_t recovery_left;
  mivo::aac::SbrTableSnapshot snapshot[2];
  mivo::aac::SbrDecoder* backup[2];
  mivo::aac::SbrHeader header_backup;
  double gain;
  double recovery_start_gain;
  double gain_history[4][2];
  int32_t history_fill;
  DrmAacSbrHistory history[2];
  int32_t latched_variant;
  int32_t latch_set;
  int32_t coupling;
  int32_t prev_coupling;
  int32_t sbr_data_missing;
  DrmAacPsState ps;
  const AacRateTables* tables;
  mivo::aac::SbrDecoder* sbr[2];  // separate blocks: each record is several hundred KB
  double* sbr_out[2];             // 1920 values each
  // The core's last inputs to the 2x interpolator that plays it before the first SBR header.
  double core_up_history[2][kDrmAacCoreUpTaps / 2];
  int16_t pcm[3840];
  // 1 when the frame of the last PCM callback was decoded from intact data, 0 when concealed.
  int32_t last_frame_ok;
  // The decoder's own working memory, bound to the calling thread by each entry point.
  DecContext* context;
};

// Header of one superframe of `frame_count` (5 or 10) frames over `length` bytes. kOk (check
// `valid`); kNoData for null bytes or header, kBadLayout for another frame count, kShortInput when
// the length cannot hold the header and a byte per frame.
DecResult drm_aac_parse_superframe_header(const uint8_t* data, int32_t length, int32_t frame_count,
                                    AacSuperFrameHeader* header);

// One frame: decode, conceal, apply gains and deliver one callback.
void drm_aac_dec_frame(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, uint8_t crc, int32_t index,
                       int32_t header_invalid);
// The frame's element, CRC gate, spectral data and SBR stage: kOk, or kAacElement (or the parser's
// own failure), kAacCrc, kAacHcr, or what the SBR stage gives; any failure makes the frame bad.
DecResult drm_aac_dec_frame_mono(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, int32_t channel,
                                 double* out);
DecResult drm_aac_dec_frame_stereo(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, double* out0,
                                   double* out1);

// SBR stage (reconstruction first). kOk, kAacReconstruct, or kSbrFailed (mono only).
DecResult drm_aac_dec_sbr_mono(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, int32_t channel,
                               const AacIcsStream* stream, const int32_t* spectrum, double* out);
DecResult drm_aac_dec_sbr_stereo(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, const AacIcsStream* streams,
                                 const int32_t* spectra0, const int32_t* spectra1, int32_t ms_mask_present,
                                 const uint8_t* ms_used, double* out0, double* out1);

// The SBR payload that ends one bit before the frame's last byte, stored bit-reversed: copied in
// forward order to `dest`. kOk with *bits set, kNoData for a null argument, or kSbrPayload (no
// bits, or more than dest holds).
DecResult drm_aac_extract_sbr_bits(const uint8_t* frame, int32_t length, int64_t aac_bits, uint8_t* dest,
                                   int32_t dest_size, int32_t* bits);
// The frame's last byte with its bit order reversed: the SBR CRC.
uint8_t drm_aac_read_tail_bits(const uint8_t* frame, int32_t length);

// Float PCM to 16 bits: non-finite values give 0, then clamp and round half away from zero.
int16_t drm_aac_pcm16(double x);
// drm_aac_pcm16(x * scale) over n values of one channel (ch1 unused) or two, interleaved into pcm;
// several values at once where the target allows, with identical results.
void drm_aac_pcm16_block(const double* ch0, const double* ch1, int32_t n, int32_t channels, double scale,
                         int16_t* pcm);
