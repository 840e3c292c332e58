/*
 * Turns the bytes of a DRM xHE-AAC service description into a flat UsacConfig record. One bit
 * reader runs through the whole parse, and the helpers for escaped values, SBR defaults and
 * extension elements each advance it, so the fields must be read in exactly this order and
 * unwanted ones still have to be consumed. Earlier fields decide which later ones exist: the frame
 * length index gives the SBR ratio, which gates the SBR header and, for stereo, the MPS212 block.
 * Extension and loudness lists follow, of which only the first eight entries are kept.
 */
#include "codec/usac/usac_config.h"

#include <cstring>

#include "codec/usac/mps212_bands.h"

namespace {

// Sampling rate of the DRM rate code for xHE-AAC (ETSI ES 201 980, table of the SDC audio
// information entity): 9.6, 12, 16, 19.2, 24, 32, 38.4 and 48 kHz.
constexpr int32_t kRates[8] = {9600, 12000, 16000, 19200, 24000, 32000, 38400, 48000};

// Moves over `bytes` bytes without reading them: the lengths come from the stream (up to 65,805
// bytes per element), so skipping must cost nothing per byte.
void SkipBytes(BitReader* r, uint32_t bytes) {
  // Widened before the multiplication, so the bit count is formed in 64 bits.
  const uint64_t target = bitreader_position(r) + uint64_t{bytes} * 8;
  bitreader_seek(r, target);
}

}  // namespace

uint32_t usac_escaped_value(BitReader* reader, int32_t bits1, int32_t bits2, int32_t bits3) {
  uint32_t value = bitreader_read(reader, bits1);
  // An all-ones field means that more follows and is added on top. With widths 4, 8, 16, the bits
  // 1111 then 00000011 give 15 + 3 = 18, and 1111 then 11111111 add a 16-bit part to 270. The
  // width test keeps an empty field, whose mask is also 0, from counting as an escape.
  if (bits1 > 0 && value == (uint32_t{1} << bits1) - 1) {
    const uint32_t v2 = bitreader_read(reader, bits2);
    value += v2;
    if (bits2 > 0 && v2 == (uint32_t{1} << bits2) - 1) value += bitreader_read(reader, bits3);
  }
  return value;
}

DecResult usac_frame_lengths(int32_t index, int32_t* core_length, int32_t* output_length, int32_t* sbr_ratio_index) {
  // Columns are core length, output length and SBR ratio index. Row 2 is 8:3: 768 * 8 / 3 = 2048.
  static constexpr int32_t kTable[5][3] = {{768, 768, 0}, {1024, 1024, 0}, {768, 2048, 2}, {1024, 2048, 3}, {1024, 4096, 1}};
  const bool ok = index >= 0 && index < 5;
  if (core_length != nullptr) *core_length = ok ? kTable[index][0] : 0;
  if (output_length != nullptr) *output_length = ok ? kTable[index][1] : 0;
  if (sbr_ratio_index != nullptr) *sbr_ratio_index = ok ? kTable[index][2] : 0;
  return ok ? DecResult::kOk : DecResult::kArgument;
}

// Consumes 13 bits, plus 5 and 6 for the two optional extras, so 24 at most. A null record returns
// before anything is read.
void usac_read_sbr_config(BitReader* reader, UsacConfig* c) {
  if (c == nullptr) return;
  c->harmonic_sbr = bitreader_read_int(reader, 1);
  c->bs_inter_tes = bitreader_read_int(reader, 1);
  c->bs_pvc = bitreader_read_int(reader, 1);
  c->dflt_start_freq = bitreader_read_int(reader, 4);
  c->dflt_stop_freq = bitreader_read_int(reader, 4);
  c->dflt_header_extra1 = bitreader_read_int(reader, 1);
  c->dflt_header_extra2 = bitreader_read_int(reader, 1);
  c->dflt_freq_scale = 2;
  c->dflt_alter_scale = 1;
  c->dflt_noise_bands = 2;
  if (c->dflt_header_extra1 != 0) {
    c->dflt_freq_scale = bitreader_read_int(reader, 2);
    c->dflt_alter_scale = bitreader_read_int(reader, 1);
    c->dflt_noise_bands = bitreader_read_int(reader, 2);
  }
  c->dflt_limiter_bands = 2;
  c->dflt_limiter_gains = 2;
  c->dflt_interpol_freq = 1;
  c->dflt_smoothing_mode = 1;
  if (c->dflt_header_extra2 != 0) {
    c->dflt_limiter_bands = bitreader_read_int(reader, 2);
    c->dflt_limiter_gains = bitreader_read_int(reader, 2);
    c->dflt_interpol_freq = bitreader_read_int(reader, 1);
    c->dflt_smoothing_mode = bitreader_read_int(reader, 1);
  }
}

void usac_read_config_extension(BitReader* reader, UsacConfig* c, int32_t index) {
  const auto type = static_cast<int32_t>(usac_escaped_value(reader, 4, 8, 16));
  const uint32_t config_length = usac_escaped_value(reader, 4, 8, 16);
  int32_t default_length = 0;
  // The coded length is one less than the real one, which leaves 0 free to mean absent.
  if (bitreader_read_int(reader, 1) != 0) default_length = static_cast<int32_t>(usac_escaped_value(reader, 8, 16, 0)) + 1;
  const int32_t frag = bitreader_read_int(reader, 1);
  SkipBytes(reader, config_length);
  // Tested only after the payload is skipped, so an element that is not stored still leaves the
  // reader at the next one.
  if (c == nullptr || index < 0 || index >= 8) return;
  c->ext_type[index] = type;
  c->ext_payload_frag[index] = frag;
  c->ext_config_length[index] = static_cast<int32_t>(config_length);
  c->ext_default_length[index] = default_length;
}

DecResult drm_usac_parse_config(const uint8_t* bytes, int32_t length, UsacConfig* out) {
  if (bytes == nullptr || out == nullptr) return DecResult::kArgument;
  if (length < 3) return DecResult::kShortInput;
  UsacConfig& c = *out;
  // From here on a failing return leaves the fields read so far in the record, with bits_consumed
  // still 0.
  std::memset(&c, 0, sizeof(c));
  c.loudness_value1 = -1;
  c.loudness_value0 = -1;
  BitReader r;
  bitreader_init(&r, bytes, static_cast<uint64_t>(length) * 8);

  c.audio_coding = bitreader_read_int(&r, 2);
  bitreader_read_int(&r, 1);  // SBR flag: the SBR ratio follows from the frame length index instead
  c.audio_mode = bitreader_read_int(&r, 2);
  // Three bits give 0..7, exactly the table's range; code 4 is 24000 Hz.
  c.sample_rate = kRates[bitreader_read_int(&r, 3)];
  c.text_flag = bitreader_read_int(&r, 1);
  c.enhancement_flag = bitreader_read_int(&r, 1);
  c.coder_field = bitreader_read_int(&r, 3);
  bitreader_read_int(&r, 3);
  if (c.audio_coding != 3) return DecResult::kConfigCoding;

  c.frame_length_index = bitreader_read_int(&r, 2);
  // 768 samples without SBR (index 0) cannot be signalled: the field counts from index 1.
  usac_frame_lengths(c.frame_length_index + 1, &c.core_frame_length, &c.output_frame_length, &c.sbr_ratio_index);

  if (c.audio_mode == 0) {
    c.noise_filling = bitreader_read_int(&r, 1);
    if (c.sbr_ratio_index > 0) usac_read_sbr_config(&r, &c);
  } else if (c.audio_mode == 2) {
    c.noise_filling = bitreader_read_int(&r, 1);
    if (c.sbr_ratio_index > 0) {
      usac_read_sbr_config(&r, &c);
      c.stereo_config_index = bitreader_read_int(&r, 2);
    }
    // Without SBR the index was never read and is still 0 from the clearing, so this block is
    // skipped.
    if (c.stereo_config_index > 0) {
      // Mps212Config
      c.bs_freq_res = bitreader_read_int(&r, 3);
      c.bs_fixed_gain_dmx = bitreader_read_int(&r, 3);
      c.bs_temp_shape_config = bitreader_read_int(&r, 1);
      c.bs_high_rate_mode = bitreader_read_int(&r, 1);
      c.bs_phase_coding = bitreader_read_int(&r, 1);
      c.bs_ott_bands_phase_present = bitreader_read_int(&r, 1);
      if (c.bs_ott_bands_phase_present != 0) {
        c.bs_ott_bands_phase = bitreader_read_int(&r, 5);
      } else if (c.bs_phase_coding != 0) {
        c.bs_ott_bands_phase = mps212_default_phase_bands(mps212_band_count(c.bs_freq_res));
      }
      if (c.stereo_config_index > 1) {
        c.bs_residual_bands = bitreader_read_int(&r, 5);
        // Phase bands must cover at least the residual bands: 7 phase and 10 residual bands give
        // 10.
        if (c.bs_residual_bands > c.bs_ott_bands_phase) c.bs_ott_bands_phase = c.bs_residual_bands;
        c.bs_pseudo_lr = bitreader_read_int(&r, 1);
      }
    }
  } else {
    return DecResult::kConfigMode;
  }

  // Can reach 3 + 15 + 255 = 273 and is stored unclamped, so code that walks the ext arrays must
  // stop at 8.
  c.ext_count = static_cast<int32_t>(usac_escaped_value(&r, 2, 4, 8));
  for (int32_t i = 0; i < c.ext_count; ++i) usac_read_config_extension(&r, &c, i);

  c.loudness_present = bitreader_read_int(&r, 1);
  if (c.loudness_present != 0) {
    c.loudness_count = static_cast<int32_t>(usac_escaped_value(&r, 2, 4, 8)) + 1;
    for (int32_t i = 0; i < c.loudness_count; ++i) {
      const auto type = static_cast<int32_t>(usac_escaped_value(&r, 3, 5, 8));
      const uint32_t len = usac_escaped_value(&r, 3, 5, 8);
      if (i < 8) c.loudness_type[i] = type;
      // Types 0 and 1 take a fixed 8 or 16 bits whatever len says; len moves the reader only for
      // other types. A later entry overwrites the loudness values of an earlier one.
      if (type == 0) {
        c.loudness_value0 = bitreader_read_int(&r, 8);
      } else if (type == 1) {
        c.loudness_value1 = bitreader_read_int(&r, 8);
        c.loudness_value0 = bitreader_read_int(&r, 8);
      } else {
        SkipBytes(&r, len);
      }
    }
  }
  c.bits_consumed = static_cast<int32_t>(bitreader_position(&r));
  return DecResult::kOk;
}
