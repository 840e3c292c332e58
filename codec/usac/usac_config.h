#pragma once
// xHE-AAC audio configuration of the DRM service description (SDC entity type 9), from the audio
// coding field on: the DRM audio parameters followed by the USAC decoder configuration in the
// layout DRM gives it (ETSI ES 201 980, clause 6.4.3.10; ISO/IEC 23003-3 UsacConfig elements).
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"

// Parsed configuration: 96 signed 32-bit fields in a fixed order (the comment gives each field's
// number). Everything is 0 before parsing except the two loudness values (-1, absent).
struct UsacConfig {
  int32_t audio_coding;          // 0: 2 bits, 3 = xHE-AAC
  int32_t audio_mode;            // 1: 0 mono, 2 stereo
  int32_t sample_rate;           // 2: output rate in Hz
  int32_t text_flag;             // 3
  int32_t enhancement_flag;      // 4
  int32_t coder_field;           // 5: the 3-bit field after the enhancement flag
  int32_t frame_length_index;    // 6: 2 bits
  int32_t core_frame_length;     // 7
  int32_t output_frame_length;   // 8
  int32_t sbr_ratio_index;       // 9: 0 none, 1 4:1, 2 8:3, 3 2:1
  int32_t noise_filling;         // 10
  int32_t harmonic_sbr;          // 11
  int32_t bs_inter_tes;          // 12
  int32_t bs_pvc;                // 13
  int32_t dflt_start_freq;       // 14
  int32_t dflt_stop_freq;        // 15
  int32_t dflt_header_extra1;    // 16
  int32_t dflt_header_extra2;    // 17
  int32_t dflt_freq_scale;       // 18: default 2
  int32_t dflt_alter_scale;      // 19: default 1
  int32_t dflt_noise_bands;      // 20: default 2
  int32_t dflt_limiter_bands;    // 21: default 2
  int32_t dflt_limiter_gains;    // 22: default 2
  int32_t dflt_interpol_freq;    // 23: default 1
  int32_t dflt_smoothing_mode;   // 24: default 1
  int32_t stereo_config_index;   // 25
  int32_t bs_freq_res;           // 26
  int32_t bs_fixed_gain_dmx;     // 27
  int32_t bs_temp_shape_config;  // 28: one bit in this format
  int32_t bs_high_rate_mode;     // 29
  int32_t bs_phase_coding;       // 30
  int32_t bs_ott_bands_phase_present;  // 31
  int32_t bs_ott_bands_phase;    // 32
  int32_t bs_residual_bands;     // 33
  int32_t bs_pseudo_lr;          // 34
  int32_t reserved35[2];         // 35, 36
  int32_t ext_count;             // 37: extension element configurations
  int32_t ext_type[8];           // 38..45: usacExtElementType
  int32_t ext_payload_frag[8];   // 46..53: usacExtElementPayloadFrag
  int32_t ext_config_length[8];  // 54..61: usacExtElementConfigLength
  int32_t loudness_present;      // 62
  int32_t loudness_count;        // 63
  int32_t reserved64[10];        // 64..73
  int32_t ext_default_length[8]; // 74..81: usacExtElementDefaultLength, 0 when absent
  int32_t loudness_type[8];      // 82..89
  int32_t loudness_value1;       // 90: type 1's first byte, -1 when absent
  int32_t loudness_value0;       // 91: type 0's byte or type 1's second byte, -1 when absent
  int32_t bits_consumed;         // 92
  int32_t reserved93[3];         // 93..95
};
static_assert(sizeof(UsacConfig) == 96 * sizeof(int32_t), "UsacConfig is 96 int32 fields");

// Parses `length` configuration bytes (every rate code carries a rate: codes 0 and 1 are 9600 and
// 12000 Hz). kOk; kArgument (null bytes or record), kShortInput (fewer than 3 bytes),
// kConfigCoding (audio coding not 3) or kConfigMode (audio mode other than 0 and 2). Reads past
// the end give zero bits.
DecResult drm_usac_parse_config(const uint8_t* bytes, int32_t length, UsacConfig* out);

// coreSbrFrameLengthIndex of ISO/IEC 23003-3: core and output frame lengths and the SBR ratio
// index for index 0..4: kOk, or kArgument (outputs 0) for another index. Null outputs are skipped.
DecResult usac_frame_lengths(int32_t index, int32_t* core_length, int32_t* output_length, int32_t* sbr_ratio_index);

// SbrConfig with its SbrDfltHeader (fields 11..24); defaults stored for absent header extras.
void usac_read_sbr_config(BitReader* reader, UsacConfig* config);

// One UsacExtElementConfig; stored in fields 38.. when index < 8, else read and dropped.
void usac_read_config_extension(BitReader* reader, UsacConfig* config, int32_t index);

// escapedValue(nBits1, nBits2, nBits3) of ISO/IEC 23003-3.
uint32_t usac_escaped_value(BitReader* reader, int32_t bits1, int32_t bits2, int32_t bits3);
