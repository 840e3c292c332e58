/*
 * Checks the parser of the DRM USAC configuration against configurations built by a test writer,
 * against fixed bytes and against recorded entities. ConfigFields describes what to write,
 * ParseWritten turns it into bytes and parses them, and ExpectFieldsOf compares the result,
 * including defaults for fields that were not sent. The number of bits consumed is compared too,
 * so a field read with the wrong width shows up even if its value happens to match. Other tests
 * cover refused input, derived phase band counts, escaped lengths and the band helpers.
 */
#include "codec/usac/usac_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/usac/mps212_bands.h"
#include "codec/usac/usac_test_data.h"
#include "testkit/codec/usac/usac_writer.h"
#include "support/TestData.h"

namespace usac_config_test {

namespace {

using usac_writer::BitWriter;
using usac_writer::ConfigFields;

// Result of one write and parse. written_bits is the exact length before padding to whole bytes,
// to be compared with bits_consumed.
struct Parsed {
  DecResult rc;
  UsacConfig c;
  int64_t written_bits;
};

Parsed ParseWritten(const ConfigFields& s) {
  BitWriter w;
  usac_writer::WriteConfig(s, w);
  // Zeroed first, so that fields the parser leaves alone after a refusal do not hold random
  // values.
  Parsed p{};
  p.written_bits = w.bits();
  // The parser gets whole bytes and so cannot tell padding from data by the length alone.
  p.rc = drm_usac_parse_config(w.bytes().data(), static_cast<int32_t>(w.bytes().size()), &p.c);
  return p;
}

// Fields a writer configuration must parse back to (the parser's own derivations excluded).
void ExpectFieldsOf(const ConfigFields& s, const Parsed& p) {
  const UsacConfig& c = p.c;
  // Ends the helper if the parse failed, as the other fields would then say nothing. The caller
  // goes on.
  ASSERT_EQ(p.rc, DecResult::kOk);
  EXPECT_EQ(c.audio_coding, s.audio_coding);
  EXPECT_EQ(c.audio_mode, s.audio_mode);
  EXPECT_EQ(c.text_flag, s.text_flag);
  EXPECT_EQ(c.enhancement_flag, s.enhancement_flag);
  EXPECT_EQ(c.coder_field, s.coder_field);
  EXPECT_EQ(c.frame_length_index, s.frame_length_index);
  EXPECT_EQ(c.noise_filling, s.noise_filling);
  if (usac_writer::FieldsHaveSbr(s)) {
    EXPECT_EQ(c.harmonic_sbr, s.harmonic_sbr);
    EXPECT_EQ(c.bs_inter_tes, s.inter_tes);
    EXPECT_EQ(c.bs_pvc, s.pvc);
    EXPECT_EQ(c.dflt_start_freq, s.start_freq);
    EXPECT_EQ(c.dflt_stop_freq, s.stop_freq);
    EXPECT_EQ(c.dflt_header_extra1, s.header_extra1);
    EXPECT_EQ(c.dflt_header_extra2, s.header_extra2);
    // Absent extras leave the standard's defaults.
    EXPECT_EQ(c.dflt_freq_scale, s.header_extra1 ? s.freq_scale : 2);
    EXPECT_EQ(c.dflt_alter_scale, s.header_extra1 ? s.alter_scale : 1);
    EXPECT_EQ(c.dflt_noise_bands, s.header_extra1 ? s.noise_bands : 2);
    EXPECT_EQ(c.dflt_limiter_bands, s.header_extra2 ? s.limiter_bands : 2);
    EXPECT_EQ(c.dflt_limiter_gains, s.header_extra2 ? s.limiter_gains : 2);
    EXPECT_EQ(c.dflt_interpol_freq, s.header_extra2 ? s.interpol_freq : 1);
    EXPECT_EQ(c.dflt_smoothing_mode, s.header_extra2 ? s.smoothing_mode : 1);
  }
  // The index is sent only for stereo with SBR; otherwise the parser has to report 0, whatever the
  // writer's fields say.
  const int sci = (s.audio_mode == 2 && usac_writer::FieldsHaveSbr(s)) ? s.stereo_config_index : 0;
  EXPECT_EQ(c.stereo_config_index, sci);
  if (sci > 0) {
    EXPECT_EQ(c.bs_freq_res, s.freq_res);
    EXPECT_EQ(c.bs_fixed_gain_dmx, s.fixed_gain_dmx);
    EXPECT_EQ(c.bs_temp_shape_config, s.temp_shape_config);
    EXPECT_EQ(c.bs_high_rate_mode, s.high_rate_mode);
    EXPECT_EQ(c.bs_phase_coding, s.phase_coding);
    EXPECT_EQ(c.bs_ott_bands_phase_present, s.ott_bands_phase_present);
    // Residual bands and pseudo L/R are present from index 2 on; for index 1 they must read as 0
    // even if set in s.
    EXPECT_EQ(c.bs_residual_bands, sci > 1 ? s.residual_bands : 0);
    EXPECT_EQ(c.bs_pseudo_lr, sci > 1 ? s.pseudo_lr : 0);
  }
  EXPECT_EQ(c.ext_count, static_cast<int32_t>(s.ext.size()));
  // ext_count gives the number of elements read, but the arrays are checked for the first 8 at
  // most.
  for (size_t i = 0; i < s.ext.size() && i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.ext_type[i], static_cast<int32_t>(s.ext[i].type));
    EXPECT_EQ(c.ext_config_length[i], static_cast<int32_t>(s.ext[i].config_length));
    // A default length that was not sent is reported as 0.
    EXPECT_EQ(c.ext_default_length[i], s.ext[i].default_length_present ? static_cast<int32_t>(s.ext[i].default_length) : 0);
    EXPECT_EQ(c.ext_payload_frag[i], s.ext[i].payload_frag);
  }
  EXPECT_EQ(c.loudness_present, s.loudness_present ? 1 : 0);
  if (s.loudness_present) {
    EXPECT_EQ(c.loudness_count, static_cast<int32_t>(s.loudness.size()));
    for (size_t i = 0; i < s.loudness.size() && i < 8; ++i) EXPECT_EQ(c.loudness_type[i], static_cast<int32_t>(s.loudness[i].type));
  }
  // The sum of all field widths: a wrong width or a skipped field anywhere before the end breaks
  // this.
  EXPECT_EQ(c.bits_consumed, p.written_bits);
}

TEST(UsacConfigTest, ThreeByteMonoConfiguration) {
  // 0xC2 is 11000010: the top two bits are audio coding 3 and the low three, 010, are rate code 2,
  // which is 16000 Hz. The remaining zero bits select mono, a 1024-line frame and no extras.
  const uint8_t bytes[] = {0xC2, 0x00, 0x00};
  UsacConfig c;
  ASSERT_EQ(drm_usac_parse_config(bytes, 3, &c), DecResult::kOk);
  EXPECT_EQ(c.audio_coding, 3);
  EXPECT_EQ(c.audio_mode, 0);
  EXPECT_EQ(c.sample_rate, 16000);
  EXPECT_EQ(c.core_frame_length, 1024);
  EXPECT_EQ(c.output_frame_length, 1024);
  EXPECT_EQ(c.sbr_ratio_index, 0);
  EXPECT_EQ(c.noise_filling, 0);
  EXPECT_EQ(c.ext_count, 0);
  EXPECT_EQ(c.loudness_present, 0);
  // -1 marks a loudness value that was not sent, since 0 is a value that can occur.
  EXPECT_EQ(c.loudness_value0, -1);
  EXPECT_EQ(c.loudness_value1, -1);
  // 2 of the 24 bits are padding.
  EXPECT_EQ(c.bits_consumed, 22);
}

TEST(UsacConfigTest, RateCodesIncludingTheLowRatesOfXheAac) {
  // Rate codes 0 and 1 carry 9.6 and 12 kHz for xHE-AAC (ETSI ES 201 980).
  const int32_t want[8] = {9600, 12000, 16000, 19200, 24000, 32000, 38400, 48000};
  for (int code = 0; code < 8; ++code) {
    SCOPED_TRACE(code);
    ConfigFields s;
    s.rate_code = code;
    const Parsed p = ParseWritten(s);
    ASSERT_EQ(p.rc, DecResult::kOk);
    EXPECT_EQ(p.c.sample_rate, want[code]);
  }
}

TEST(UsacConfigTest, RefusedConfigurations) {
  UsacConfig c;
  const uint8_t ok[] = {0xC2, 0x00, 0x00};
  EXPECT_EQ(drm_usac_parse_config(nullptr, 3, &c), DecResult::kArgument);
  EXPECT_EQ(drm_usac_parse_config(ok, 3, nullptr), DecResult::kArgument);
  // Fewer than 3 bytes are refused as too short, and a negative length counts as short too, not as
  // a bad argument.
  EXPECT_EQ(drm_usac_parse_config(ok, 2, &c), DecResult::kShortInput);
  EXPECT_EQ(drm_usac_parse_config(ok, -5, &c), DecResult::kShortInput);
  // 3 is the one coding this parser accepts.
  for (int coding : {0, 1, 2}) {
    ConfigFields s;
    s.audio_coding = coding;
    EXPECT_EQ(ParseWritten(s).rc, DecResult::kConfigCoding) << coding;
  }
  // Modes 0 and 2 are the accepted ones, mono and stereo.
  for (int mode : {1, 3}) {
    ConfigFields s;
    s.audio_mode = mode;
    s.frame_length_index = 1;
    const Parsed p = ParseWritten(s);
    EXPECT_EQ(p.rc, DecResult::kConfigMode) << mode;
    // The frame length fields were read before the mode was refused.
    EXPECT_EQ(p.c.core_frame_length, 768);
    EXPECT_EQ(p.c.output_frame_length, 2048);
  }
}

TEST(UsacConfigTest, FrameLengthIndices) {
  struct Case {
    int index;
    int32_t core, output, ratio;
  };
  // The ratio is an index, not a factor: 768 to 2048 lines is 8:3 with index 2, 1024 to 2048 is
  // 2:1 with index 3, and 1024 to 4096 is 4:1 with index 1.
  for (const Case& k : {Case{0, 1024, 1024, 0}, Case{1, 768, 2048, 2}, Case{2, 1024, 2048, 3}, Case{3, 1024, 4096, 1}}) {
    SCOPED_TRACE(k.index);
    ConfigFields s;
    s.frame_length_index = k.index;
    s.start_freq = 5;
    s.stop_freq = 9;
    const Parsed p = ParseWritten(s);
    ExpectFieldsOf(s, p);
    EXPECT_EQ(p.c.core_frame_length, k.core);
    EXPECT_EQ(p.c.output_frame_length, k.output);
    EXPECT_EQ(p.c.sbr_ratio_index, k.ratio);
  }
  int32_t core = -1, out = -1, ratio = -1;
  // usac_frame_lengths numbers its rows differently from the configuration: its index 0 gives a
  // core of 768, while frame_length_index 0 gives 1024. The two must not be mixed up.
  EXPECT_EQ(usac_frame_lengths(0, &core, &out, &ratio), DecResult::kOk);
  EXPECT_EQ(core, 768);
  EXPECT_EQ(ratio, 0);
  EXPECT_EQ(usac_frame_lengths(5, &core, &out, &ratio), DecResult::kArgument);
  // A refused index clears the outputs, so the 768 of the previous call does not linger.
  EXPECT_EQ(core, 0);
  // Null outputs must not be written to on this path.
  EXPECT_EQ(usac_frame_lengths(-1, nullptr, nullptr, nullptr), DecResult::kArgument);
}

TEST(UsacConfigTest, WriterConfigurationsParseBack) {
  std::vector<ConfigFields> cases;
  {
    ConfigFields s;  // stereo without SBR: no stereoConfigIndex is sent
    s.audio_mode = 2;
    s.noise_filling = 1;
    s.rate_code = 4;
    cases.push_back(s);
  }
  {
    ConfigFields s;  // header extras with non-default values
    s.frame_length_index = 3;
    s.header_extra1 = 1;
    s.header_extra2 = 1;
    s.freq_scale = 0;
    s.alter_scale = 0;
    s.noise_bands = 3;
    s.limiter_bands = 1;
    s.limiter_gains = 3;
    s.interpol_freq = 0;
    s.smoothing_mode = 0;
    s.harmonic_sbr = 1;
    s.inter_tes = 1;
    s.pvc = 1;
    s.text_flag = 1;
    s.enhancement_flag = 1;
    s.coder_field = 5;
    cases.push_back(s);
  }
  // The same stereo fields are set for each index, so index 0 also shows that they are all left
  // out, and index 1 that the residual fields are.
  for (int sci = 0; sci <= 3; ++sci) {
    ConfigFields s;
    s.audio_mode = 2;
    s.frame_length_index = 2;
    s.stereo_config_index = sci;
    s.freq_res = 3;
    s.fixed_gain_dmx = 6;
    s.temp_shape_config = 1;
    s.high_rate_mode = 1;
    s.phase_coding = 1;
    s.ott_bands_phase_present = 1;
    s.ott_bands_phase = 9;
    s.residual_bands = 4;
    s.pseudo_lr = 1;
    cases.push_back(s);
  }
  {
    ConfigFields s;  // extension elements with every escape width, loudness of all kinds
    // Type and config length start with 4 bits, so 14 still fits, 15 and more need a second field,
    // and 15 + 255 = 270 or more a third. The default length is sent less one in 8 bits: 255 fits
    // as 254, while 276 goes out as 275 and needs the escape.
    s.ext = {{0, 0, false, 1, 0}, {3, 14, true, 255, 1}, {2, 15 + 255 + 3, true, 256 + 20, 0}, {270, 2, false, 1, 1}};
    s.loudness_present = true;
    // Types 2 and 40 carry no value the parser keeps, but it still has to step over them to end at
    // the right bit.
    s.loudness = {{0, 1, 0, 0x4C}, {1, 2, 0x81, 0x22}, {2, 3, 0, 0}, {40, 0, 0, 0}};
    cases.push_back(s);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectFieldsOf(cases[i], ParseWritten(cases[i]));
  }
  // Loudness values of the last case: type 0 gives field 91, type 1 overwrites both.
  const Parsed p = ParseWritten(cases.back());
  EXPECT_EQ(p.c.loudness_value1, 0x81);
  // The 0x4C of the first entry is gone: entries are applied in order and the later one wins.
  EXPECT_EQ(p.c.loudness_value0, 0x22);
}

TEST(UsacConfigTest, PhaseBandsFromDefaultsAndResidualBands) {
  // Without bsOttBandsPhasePresent the phase band count follows bsFreqRes.
  const int32_t want_default[8] = {0, 10, 10, 7, 5, 3, 2, 2};
  for (int fr = 0; fr < 8; ++fr) {
    SCOPED_TRACE(fr);
    ConfigFields s;
    s.audio_mode = 2;
    s.frame_length_index = 3;
    s.stereo_config_index = 1;
    s.freq_res = fr;
    s.phase_coding = 1;
    const Parsed p = ParseWritten(s);
    ExpectFieldsOf(s, p);
    EXPECT_EQ(p.c.bs_ott_bands_phase, want_default[fr]);
    // Without phase coding there are no phase bands, whatever freq_res says.
    s.phase_coding = 0;
    EXPECT_EQ(ParseWritten(s).c.bs_ott_bands_phase, 0);
  }
  // Residual bands raise the phase band count: stereoConfigIndex 2, phase 3, residual 7 -> 7.
  ConfigFields s;
  s.audio_mode = 2;
  s.frame_length_index = 2;
  s.stereo_config_index = 2;
  s.ott_bands_phase_present = 1;
  s.ott_bands_phase = 3;
  s.residual_bands = 7;
  Parsed p = ParseWritten(s);
  ExpectFieldsOf(s, p);
  EXPECT_EQ(p.c.bs_ott_bands_phase, 7);
  // With fewer residual bands than phase bands the count that was sent stays: the larger of 3 and
  // 2 is 3.
  s.residual_bands = 2;
  EXPECT_EQ(ParseWritten(s).c.bs_ott_bands_phase, 3);
}

TEST(UsacConfigTest, NinthExtensionElementReadButNotStored) {
  ConfigFields s;
  // Config lengths 0 to 8 and a default length on every other element make each element differ in
  // size, so skipping one wrongly shifts what follows.
  for (uint32_t i = 0; i < 9; ++i) s.ext.push_back({i + 1, i, i % 2 == 0, 10 + i, static_cast<int>(i % 2)});
  s.loudness_present = true;
  s.loudness = {{0, 1, 0, 77}};
  const Parsed p = ParseWritten(s);
  ExpectFieldsOf(s, p);  // bit count and loudness after the ninth element prove it was read whole
  EXPECT_EQ(p.c.loudness_value0, 77);
  // These reserved fields must still be 0 after nine elements.
  for (int f : {p.c.reserved64[0], p.c.reserved93[0]}) EXPECT_EQ(f, 0);
}

TEST(UsacConfigTest, LongestEscapedLengthsAreSkippedAndTruncationIsSafe) {
  ConfigFields s;
  // The largest values the escapes can express: 15 + 255 + 65535 = 65805 for type and config
  // length, and 255 + 65535 plus the implied 1 = 65791 for the default length.
  s.ext = {{65805, 65805, true, 255 + 65535 + 1, 1}};
  s.loudness_present = true;
  s.loudness = {{7, 3 + 31 + 255, 0, 0}};
  BitWriter w;
  usac_writer::WriteConfig(s, w);
  UsacConfig c;
  ASSERT_EQ(drm_usac_parse_config(w.bytes().data(), static_cast<int32_t>(w.bytes().size()), &c), DecResult::kOk);
  EXPECT_EQ(c.ext_type[0], 65805);
  EXPECT_EQ(c.ext_config_length[0], 65805);
  EXPECT_EQ(c.ext_default_length[0], 255 + 65535 + 1);
  EXPECT_EQ(c.bits_consumed, w.bits());
  // Every truncation of it parses without reading outside the bytes (ASan checks the reads).
  for (size_t len = 3; len < 40; ++len) {
    // A copy of exactly len bytes, so that ASan notices a read just behind the cut; in the full
    // buffer it would go unseen.
    std::vector<uint8_t> cut(w.bytes().begin(), w.bytes().begin() + static_cast<long>(len));
    EXPECT_EQ(drm_usac_parse_config(cut.data(), static_cast<int32_t>(cut.size()), &c), DecResult::kOk);
  }
}

TEST(UsacConfigTest, MpsBandHelpers) {
  const int32_t counts[8] = {0, 28, 20, 14, 10, 7, 5, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(mps212_band_count(i), counts[i]);
  // Indices outside 0 to 7 give a marker value, which index 0, with its valid answer of 0 bands,
  // does not.
  EXPECT_EQ(mps212_band_count(-1), kMps212NoBand);
  EXPECT_EQ(mps212_band_count(8), kMps212NoBand);
  struct Case {
    int32_t bands, phase, valid;
  };
  // For counts that are not in the table the phase helper still returns a number (6 gives 5, 3
  // gives 3, -1 gives -1), so callers need mps212_valid_band_count to tell them apart.
  for (const Case& k : {Case{4, 2, 1}, Case{5, 2, 1}, Case{7, 3, 1}, Case{10, 5, 1}, Case{14, 7, 1}, Case{20, 10, 1},
                        Case{28, 10, 1}, Case{0, 0, 0}, Case{3, 3, 0}, Case{6, 5, 0}, Case{-1, -1, 0}}) {
    EXPECT_EQ(mps212_default_phase_bands(k.bands), k.phase) << k.bands;
    EXPECT_EQ(mps212_valid_band_count(k.bands), k.valid) << k.bands;
  }
}

// The SDC audio information entities of two real xHE-AAC services; their README gives every field.
TEST(UsacConfigTest, RealSdcEntitiesParseToTheirDocumentedFields) {
  // The recordings are optional: without them the test is skipped, not failed.
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "shared test data usac/ absent";
  for (const char* name : usac_test_data::kSdcEntities) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> entity = usac_test_data::ReadEntity(name);
    // Stops here on a wrong size, before the bytes below are indexed.
    ASSERT_EQ(entity.size(), 9u);
    // 16-bit entity header (length 7, version, type 9), then the bytes from the audio coding on.
    EXPECT_EQ(entity[1] >> 4, 9);
    // 9 bytes less the 2 of the header leave the 7 passed to the parser.
    const uint8_t* cfg = entity.data() + 2;
    const int32_t len = 7;
    UsacConfig c;
    ASSERT_EQ(drm_usac_parse_config(cfg, len, &c), DecResult::kOk);
    EXPECT_EQ(c.audio_coding, 3);
    EXPECT_EQ(c.audio_mode, 0);
    EXPECT_EQ(c.sample_rate, 38400);
    EXPECT_EQ(c.text_flag, 0);
    EXPECT_EQ(c.enhancement_flag, 0);
    EXPECT_EQ(c.coder_field, 0);
    EXPECT_EQ(c.frame_length_index, 3);
    EXPECT_EQ(c.core_frame_length, 1024);
    EXPECT_EQ(c.output_frame_length, 4096);
    EXPECT_EQ(c.sbr_ratio_index, 1);
    EXPECT_EQ(c.noise_filling, 1);
    EXPECT_EQ(c.harmonic_sbr, 0);
    EXPECT_EQ(c.bs_inter_tes, 0);
    EXPECT_EQ(c.bs_pvc, 0);
    EXPECT_EQ(c.dflt_start_freq, 12);
    EXPECT_EQ(c.dflt_stop_freq, 8);
    // The first header extra is present, so scale 3, alter scale 1 and noise bands 1 come from the
    // stream. The second is absent, so the limiter, interpolation and smoothing fields below are
    // the defaults 2, 2, 1 and 1.
    EXPECT_EQ(c.dflt_header_extra1, 1);
    EXPECT_EQ(c.dflt_header_extra2, 0);
    EXPECT_EQ(c.dflt_freq_scale, 3);
    EXPECT_EQ(c.dflt_alter_scale, 1);
    EXPECT_EQ(c.dflt_noise_bands, 1);
    EXPECT_EQ(c.dflt_limiter_bands, 2);
    EXPECT_EQ(c.dflt_limiter_gains, 2);
    EXPECT_EQ(c.dflt_interpol_freq, 1);
    EXPECT_EQ(c.dflt_smoothing_mode, 1);
    EXPECT_EQ(c.stereo_config_index, 0);
    EXPECT_EQ(c.ext_count, 1);
    EXPECT_EQ(c.ext_type[0], 0);
    EXPECT_EQ(c.ext_config_length[0], 0);
    EXPECT_EQ(c.ext_default_length[0], 0);
    EXPECT_EQ(c.ext_payload_frag[0], 0);
    EXPECT_EQ(c.loudness_present, 0);
    // The entity is whole bytes: what the parse leaves is padding of at most 7 bits.
    EXPECT_EQ(c.bits_consumed, 50);
    EXPECT_LE(c.bits_consumed, len * 8);
    // 7 bytes are 56 bits, so at least 49 must be used; 50 leaves 6 bits of padding.
    EXPECT_GE(c.bits_consumed, len * 8 - 7);
  }
}

}  // namespace

}  // namespace usac_config_test
