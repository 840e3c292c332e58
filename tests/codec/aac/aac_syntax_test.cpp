// ER AAC syntax and Huffman codeword reordering: elements written by the test-side writer (from
// the standard's syntax and HCR encoding) parse back to the same side information and the same
// 960 quantised values; damaged and hostile fields give their codes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "codec/aac/aac_hcr.h"
#include "codec/aac/aac_syntax.h"
#include "codec/aac/aac_tables.h"
#include "codec/aac/bitreader.h"
#include "testkit/codec/aac/er_aac_writer.h"

namespace aac_syntax_test {

namespace {

// The writer and the parser must be given the same rate, because the band edges that shape the
// bitstream depend on it.
constexpr int kRate = 24000;

// Decodes one channel's spectral data the way the frame driver does.
DecResult DecodeSpectrum(const std::vector<uint8_t>& bytes, const AacIcsStream& s, int32_t* spectrum) {
  // The steps depend on each other: the codeword list comes from the parsed side information, the
  // segments are cut from that list, and decoding needs both. The list and segment buffers are
  // borrowed and filled again on each call.
  const AacRateTables* rt = aac_rate_tables(kRate);
  AacHcrList* list = aac_hcr_thread_list();
  AacHcrSegment* segs = aac_hcr_thread_segments();
  // Sequence 2 is eight short windows, where the grouping decides how lines are ordered into
  // codewords, so it has to be expanded first.
  if (s.window_sequence == 2) {
    const AacWindowGrouping g = aac_window_grouping(s.scale_factor_grouping);
    aac_hcr_codewords_short(s.huffman_codebook, s.section_codebook, rt->short_band_offsets, g.group_count,
                            g.group_length, s.max_sfb, s.reordered_length, s.longest_codeword, list);
  } else {
    aac_hcr_codewords_long(s.huffman_codebook, s.section_codebook, rt->long_band_offsets, s.max_sfb,
                           s.reordered_length, s.longest_codeword, list);
  }
  const int32_t n = aac_hcr_segments(list, segs, kAacHcrMaxSegments);
  // Bands without codewords are not written by the decoder, so their lines have to be zero
  // beforehand.
  std::memset(spectrum, 0, sizeof(int32_t) * 960);
  BitReader r;
  bitreader_init(&r, bytes.data(), bytes.size() * 8);
  // spectral_start is a bit offset from the start of the element, which is why a fresh reader over
  // all the bytes is enough.
  return aac_hcr_decode(&r, static_cast<uint64_t>(s.spectral_start), list, segs, n, spectrum);
}

// Random values that the band's codebook can carry.
int MaxAbs(int cb) {
  // The table has entries for books 0 to 11, with 16 and up sharing the last one, so books 12 to
  // 15 must not be passed in. The 3000 is a choice of this test; book 11 itself goes up to 8191.
  static const int kMax[12] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, 3000};
  return kMax[cb >= 16 ? 11 : cb];
}

void FillBand(erw::Channel& ch, int cb, int first, int end, std::mt19937& rng, bool escapes) {
  const int m = MaxAbs(cb);
  std::uniform_int_distribution<int> d(-m, m);
  std::uniform_int_distribution<int> small(-15, 15);
  for (int i = first; i < end; ++i) {
    // Books 16 to 31 each cap the magnitude they allow. Staying within 15 fits them all and needs
    // no escape; only a caller that sets escapes gets the wide range for these books.
    int v = (cb == 11 || cb >= 16) && !escapes ? small(rng) : d(rng);
    // About a third of the lines is forced to zero, so zeros also turn up in books with a wide
    // range.
    if (rng() % 3 == 0) v = 0;
    ch.q[static_cast<size_t>(i)] = v;
  }
}

// Long-window channel over 46 bands at 24 kHz with every kind of band.
erw::Channel LongChannel(int max_sfb, std::mt19937& rng, const std::vector<int>& cbs) {
  // The codebooks in cbs repeat over the bands, so a short list can fill any max_sfb above 0.
  const erw::Bands b = erw::bands_for_rate(kRate);
  erw::Channel ch;
  ch.global_gain = 120;
  ch.cb.resize(static_cast<size_t>(max_sfb));
  ch.value.resize(static_cast<size_t>(max_sfb));
  // Scale factors, intensity positions and noise energies are each coded as differences from the
  // last band of their own kind, so each has its own running value. The noise start is the global
  // gain less 90, here 120 - 90 = 30.
  int sf = 120, is = 0, nrg = 30;
  for (int k = 0; k < max_sfb; ++k) {
    const int cb = cbs[static_cast<size_t>(k) % cbs.size()];
    ch.cb[static_cast<size_t>(k)] = cb;
    if (cb == 0) {
      ch.value[static_cast<size_t>(k)] = 0;
    } else if (cb == 13) {
      // The step stays within -10 to 10, well inside the -60 to 60 that the scale factor codebook
      // can carry.
      nrg += static_cast<int>(rng() % 21) - 10;
      ch.value[static_cast<size_t>(k)] = nrg;
    } else if (cb == 14 || cb == 15) {
      is += static_cast<int>(rng() % 11) - 5;
      ch.value[static_cast<size_t>(k)] = is;
    } else {
      sf += static_cast<int>(rng() % 9) - 4;
      ch.value[static_cast<size_t>(k)] = sf;
    }
    // Zero, noise and intensity bands have no coded lines, so their part of q stays as it was.
    if ((cb >= 1 && cb <= 11) || cb >= 16) FillBand(ch, cb, b.long_off[k], b.long_off[k + 1], rng, cb == 11);
  }
  return ch;
}

void ExpectSideInfo(const erw::Ics& ics, const erw::Channel& ch, const AacIcsStream& s) {
  EXPECT_EQ(s.window_sequence, ics.window_sequence);
  EXPECT_EQ(s.window_shape, ics.window_shape);
  EXPECT_EQ(s.max_sfb, ics.max_sfb);
  EXPECT_EQ(s.global_gain, ch.global_gain);
  EXPECT_EQ(s.tns_present, ch.tns_present ? 1 : 0);
  // For short windows the entries run group by group, and within a group band by band, in both the
  // writer's and the parser's arrays.
  for (size_t i = 0; i < ch.cb.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.section_codebook[i], ch.cb[i]);
    // The section codebook keeps the number that was sent, while the Huffman codebook folds 16 to
    // 31 into 11, the table that decodes them. Book 19, for example, must show up as 19 in one and
    // 11 in the other.
    EXPECT_EQ(s.huffman_codebook[i], ch.cb[i] >= 16 ? 11 : ch.cb[i]);
    EXPECT_EQ(s.band_value[i], ch.value[i]);
  }
}

void ExpectSpectrum(const erw::Channel& ch, const int32_t* spectrum) {
  // All 960 lines are compared, so a stray value in an uncoded band fails as well.
  for (int i = 0; i < 960; ++i) ASSERT_EQ(spectrum[i], ch.q[static_cast<size_t>(i)]) << "line " << i;
}

TEST(AacSyntaxTest, LongSingleChannelElementRoundTrips) {
  // The fixed seed makes a failure repeat with the same data.
  std::mt19937 rng(11);
  // Spectrum books, virtual books of 11 (16..31), noise, zero and the reserved book 12... but
  // book 12 has no values; keep to what an encoder sends.
  const std::vector<int> cbs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 13, 16, 19, 24, 31, 11, 13, 7};
  // The fields are window sequence, window shape, max_sfb and grouping. Here 44 of the 46 long
  // bands are sent.
  erw::Ics ics{0, 1, 44, 0};
  erw::Channel ch = LongChannel(ics.max_sfb, rng, cbs);
  ch.tns_present = true;
  ch.tns[0].n_filt = 2;
  ch.tns[0].coef_res = 1;
  ch.tns[0].f[0] = {20, 4, 1, 0, {3, -2, 7, -8}};
  // Compression drops one bit from each coefficient, so the 4-bit resolution shrinks to 3 bits and
  // -4 and 3 are the ends of the range.
  ch.tns[0].f[1] = {10, 2, 0, 1, {-4, 3}};
  erw::Writer w(kRate);
  const erw::Element e = w.sce(ics, ch);

  BitReader r;
  bitreader_init(&r, e.bytes.data(), e.bytes.size() * 8);
  AacIcsStream s;
  ASSERT_EQ(aac_parse_sce(&r, kRate, &s), DecResult::kOk);
  ExpectSideInfo(ics, ch, s);
  // In a single channel element the spectral data follow directly after the side information.
  EXPECT_EQ(s.spectral_start, e.side_info_bits);
  EXPECT_EQ(s.reordered_length, e.ch[0].reordered_length);
  EXPECT_EQ(s.longest_codeword, e.ch[0].longest);
  ASSERT_EQ(s.tns.n_filt, 2);
  EXPECT_EQ(s.tns.filter[0].length, 20);
  EXPECT_EQ(s.tns.filter[0].order, 4);
  EXPECT_EQ(s.tns.filter[0].coef_res, 1);
  // -8 is the lowest 4-bit value, so it comes back right only if the sign is extended from the
  // proper bit.
  EXPECT_EQ(s.tns.filter[0].coef[3], -8);
  EXPECT_EQ(s.tns.filter[1].coef_compress, 1);
  EXPECT_EQ(s.tns.filter[1].coef[0], -4);
  EXPECT_EQ(s.tns.filter[1].coef_res, 1);
  // For a long window the filters can be read both as tns and as the first entry of tns_window.
  EXPECT_EQ(s.tns_window[0].filter[1].coef[1], 3);

  int32_t spec[960];
  ASSERT_EQ(DecodeSpectrum(e.bytes, s, spec), DecResult::kOk);
  // The decoder counts failed codewords apart from its return code, so both are checked.
  EXPECT_EQ(aac_hcr_last_error_count(), 0);
  ExpectSpectrum(ch, spec);
  // With no more codewords than segments, each would sit at the start of its own segment, and the
  // reordering of the rest would go untested.
  ASSERT_GT(e.ch[0].codewords.size(), static_cast<size_t>(e.ch[0].segments));  // non-priority sets exist
}

TEST(AacSyntaxTest, EightShortChannelPairRoundTrips) {
  std::mt19937 rng(5);
  const erw::Bands b = erw::bands_for_rate(kRate);
  // Groups {0}, {1,2,3}, {4,5}, {6,7}: grouping bits for windows 1..7 = 0 1 1 0 1 0 1.
  erw::Ics ics{2, 0, 13, 0b0110101};
  // A grouping bit of 1 joins a window to the one before and 0 starts a new group, so the lengths
  // are 1, 3, 2 and 2, eight windows in all.
  const auto groups = erw::group_lengths(ics);
  ASSERT_EQ(groups.size(), 4u);
  erw::Channel ch[2];
  std::vector<int> ms_used;
  for (int c = 0; c < 2; ++c) {
    ch[c].global_gain = 90 + c;
    int sf = ch[c].global_gain, is = 0, nrg = ch[c].global_gain - 90;
    for (size_t g = 0; g < groups.size(); ++g)
      for (int k = 0; k < ics.max_sfb; ++k) {
        int cb = static_cast<int>((k * 7 + g * 3 + c) % 12);
        // Intensity books appear only in the second channel, which takes its spectrum from the
        // first.
        if (c == 1 && k == 3) cb = 15;
        if (c == 1 && k == 4) cb = 14;
        if (k == 5) cb = 13;  // noise in both channels
        if (cb == 12) cb = 18;
        ch[c].cb.push_back(cb);
        int v = 0;
        if (cb == 13) v = (nrg += static_cast<int>(rng() % 7) - 3);
        else if (cb == 14 || cb == 15) v = (is += static_cast<int>(rng() % 7) - 3);
        else if (cb != 0) v = (sf += static_cast<int>(rng() % 7) - 3);
        ch[c].value.push_back(v);
        if ((cb >= 1 && cb <= 11) || cb >= 16) {
          int win = 0;
          for (size_t gg = 0; gg < g; ++gg) win += groups[gg];
          // Windows in a group share codebook and scale factor but have their own lines, so each
          // is filled separately.
          for (int j = 0; j < groups[g]; ++j)
            FillBand(ch[c], cb, 120 * (win + j) + b.short_off[k], 120 * (win + j) + b.short_off[k + 1], rng, cb == 11);
        }
        // The pair shares one flag per group and band, so they are collected on the first
        // channel's pass alone: 4 * 13 = 52 flags.
        if (c == 0) ms_used.push_back(static_cast<int>(rng() & 1));
      }
  }
  // TNS only in the second channel: its data follow both channels' length fields.
  ch[1].tns_present = true;
  ch[1].tns[3].n_filt = 1;
  ch[1].tns[3].coef_res = 0;
  // Resolution 0 means 3-bit coefficients, so -4 and 3 are again the ends of the range.
  ch[1].tns[3].f[0] = {5, 3, 1, 0, {-4, 3, 1}};
  erw::Writer w(kRate);
  // Mask 1 sends the flags band by band, in the order they were collected.
  const erw::Element e = w.cpe(ics, 1, ms_used, ch[0], ch[1]);

  BitReader r;
  bitreader_init(&r, e.bytes.data(), e.bytes.size() * 8);
  AacIcsStream s[2];
  // -1 is no valid mask, so a parse that left it unwritten would fail the check below.
  int32_t mask = -1;
  uint8_t used[128];
  ASSERT_EQ(aac_parse_cpe(&r, kRate, s, &mask, used), DecResult::kOk);
  EXPECT_EQ(mask, 1);
  for (size_t i = 0; i < ms_used.size(); ++i) EXPECT_EQ(used[i], ms_used[i]);
  EXPECT_EQ(s[0].window_group_count, 4);
  EXPECT_EQ(s[1].window_group_count, 4);
  EXPECT_EQ(s[1].scale_factor_grouping, ics.grouping);
  EXPECT_EQ(s[0].spectral_start, e.ch[0].spectral_start);
  // Both offsets count from the start of the same element, so either channel can be decoded
  // without the other.
  EXPECT_EQ(s[1].spectral_start, e.ch[1].spectral_start);
  EXPECT_EQ(s[0].tns_present, 0);
  ASSERT_EQ(s[1].tns_present, 1);
  EXPECT_EQ(s[1].tns_window[3].n_filt, 1);
  EXPECT_EQ(s[1].tns_window[3].filter[0].coef[0], -4);
  // The neighbouring window must stay without filters, which shows that the filter was stored
  // under its own window number.
  EXPECT_EQ(s[1].tns_window[2].n_filt, 0);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    ExpectSideInfo(ics, ch[c], s[c]);
    int32_t spec[960];
    ASSERT_EQ(DecodeSpectrum(e.bytes, s[c], spec), DecResult::kOk);
    ExpectSpectrum(ch[c], spec);
  }
}

TEST(AacSyntaxTest, MsMaskTwoMarksEveryBandAndFirstNoiseBandIsNineBits) {
  std::mt19937 rng(3);
  erw::Ics ics{0, 0, 10, 0};
  // Noise only after ordinary and intensity bands: its first energy is still 9 plain bits.
  erw::Channel a = LongChannel(10, rng, {1, 5, 0, 13, 13});
  erw::Channel b = LongChannel(10, rng, {7, 15, 14, 13, 0});
  // Mask 2 means M/S in all bands and sends no flags, hence the empty list.
  const erw::Element e = erw::Writer(kRate).cpe(ics, 2, {}, a, b);
  BitReader r;
  bitreader_init(&r, e.bytes.data(), e.bytes.size() * 8);
  AacIcsStream s[2];
  int32_t mask = 0;
  uint8_t used[128];
  // The parser has to fill in the flags itself for mask 2. Starting from 7 shows that the ones
  // really were written.
  std::memset(used, 7, sizeof(used));
  ASSERT_EQ(aac_parse_cpe(&r, kRate, s, &mask, used), DecResult::kOk);
  EXPECT_EQ(mask, 2);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(used[i], 1);
  ExpectSideInfo(ics, a, s[0]);
  ExpectSideInfo(ics, b, s[1]);
}

TEST(AacSyntaxTest, CodebookElevenEscapesRoundTripIncludingSixteenSixteen) {
  erw::Ics ics{0, 0, 3, 0};
  erw::Channel ch;
  ch.global_gain = 100;
  ch.cb = {11, 11, 11};
  ch.value = {100, 101, 99};
  // 16 is the smallest magnitude that needs an escape and 8191 the largest allowed. Book 11 codes
  // lines in pairs, so 16 and -16 put two escapes into one codeword, and 17 and 0 only one. From
  // 31 to 32 the escape grows by one bit in its prefix and one in its value.
  const int32_t vals[] = {16, -16, 8191, -8191, 17, 0, -300, 4096, 31, 32, 0, -16};
  for (size_t i = 0; i < sizeof(vals) / sizeof(vals[0]); ++i) ch.q[i] = vals[i];
  const erw::Element e = erw::Writer(kRate).sce(ics, ch);
  BitReader r;
  bitreader_init(&r, e.bytes.data(), e.bytes.size() * 8);
  AacIcsStream s;
  ASSERT_EQ(aac_parse_sce(&r, kRate, &s), DecResult::kOk);
  int32_t spec[960];
  ASSERT_EQ(DecodeSpectrum(e.bytes, s, spec), DecResult::kOk);
  ExpectSpectrum(ch, spec);
}

TEST(AacSyntaxTest, BitFlipInNonPrioritySegmentSpoilsOnlyAffectedCodewords) {
  std::mt19937 rng(21);
  erw::Ics ics{0, 0, 40, 0};
  erw::Channel ch = LongChannel(40, rng, {11, 3, 5, 9, 1, 7, 2});
  const erw::Element e = erw::Writer(kRate).sce(ics, ch);
  const erw::ChannelLayout& lay = e.ch[0];
  ASSERT_GT(lay.codewords.size(), static_cast<size_t>(lay.segments));
  int tried = 0;
  // Priority codewords come first in the list, one for each segment, so the index of the first
  // non-priority codeword equals the segment count. Every seventh one is tried.
  for (size_t victim = static_cast<size_t>(lay.segments); victim < lay.codewords.size(); victim += 7) {
    const erw::Codeword& cw = lay.codewords[victim];
    if (cw.positions.empty() || cw.order.empty()) continue;
    ++tried;
    // Affected: the victim and every codeword written after the victim's first chunk (they may
    // read bits the damaged codeword consumed or left behind).
    const int first_seq = cw.order.front().first;
    std::set<int> affected_lines;
    for (const auto& c : lay.codewords) {
      // A codeword counts as affected if its last chunk was written no earlier than the victim's
      // first. Priority codewords are left out because they are read from their segment starts
      // before any of the others.
      const bool after = !c.order.empty() && c.order.back().first >= first_seq && !c.is_priority;
      if (&c == &cw || after)
        for (int d = 0; d < c.dim; ++d) affected_lines.insert(c.first_line + d);
    }
    std::vector<uint8_t> bytes = e.bytes;
    // Positions are relative to the spectral data, and the middle bit of the codeword is the one
    // flipped.
    const int bit = lay.spectral_start + cw.positions[cw.positions.size() / 2];
    // Bit 0 of the stream is the top bit of the first byte.
    bytes[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    AacIcsStream s;
    // The damage lies behind the side information, so parsing must still succeed.
    ASSERT_EQ(aac_parse_sce(&r, kRate, &s), DecResult::kOk);
    int32_t spec[960];
    const DecResult rc = DecodeSpectrum(bytes, s, spec);
    // A flipped bit can turn one valid codeword into another, because a complete prefix code
    // leaves no unused patterns. Success is therefore allowed as well as an error.
    EXPECT_TRUE(rc == DecResult::kOk || rc == DecResult::kAacHcr);
    int wrong = 0;
    for (int i = 0; i < 960; ++i) {
      if (affected_lines.count(i)) {
        wrong += spec[i] != ch.q[static_cast<size_t>(i)];
        continue;
      }
      ASSERT_EQ(spec[i], ch.q[static_cast<size_t>(i)]) << "victim " << victim << " line " << i;
    }
    // The damage has to show up somewhere, either as a changed line or as a counted error.
    EXPECT_GT(wrong + static_cast<int>(aac_hcr_last_error_count()), 0);
  }
  // Victims without recorded bits are skipped, so this guards against a run that checked next to
  // nothing.
  EXPECT_GT(tried, 3);
}

TEST(AacSyntaxTest, HcrEdgeCases) {
  std::mt19937 rng(8);
  erw::Ics ics{0, 0, 12, 0};
  // Only zero, noise and intensity bands: no codewords, result 0, spectrum untouched.
  {
    erw::Channel ch = LongChannel(12, rng, {0, 13, 15});
    const erw::Element e = erw::Writer(kRate).sce(ics, ch);
    BitReader r;
    bitreader_init(&r, e.bytes.data(), e.bytes.size() * 8);
    AacIcsStream s;
    ASSERT_EQ(aac_parse_sce(&r, kRate, &s), DecResult::kOk);
    int32_t spec[960];
    EXPECT_EQ(DecodeSpectrum(e.bytes, s, spec), DecResult::kOk);
    for (int v : spec) ASSERT_EQ(v, 0);
  }
  // length_of_longest_codeword 0: every segment empty, every codeword fails.
  {
    erw::Channel ch = LongChannel(12, rng, {3, 9});
    erw::Writer w(kRate);
    // This overrides the longest codeword field the writer would otherwise work out, while the
    // codewords themselves are still written.
    w.force_longest = 0;
    const erw::Element e = w.sce(ics, ch);
    BitReader r;
    bitreader_init(&r, e.bytes.data(), e.bytes.size() * 8);
    AacIcsStream s;
    ASSERT_EQ(aac_parse_sce(&r, kRate, &s), DecResult::kOk);
    int32_t spec[960];
    EXPECT_EQ(DecodeSpectrum(e.bytes, s, spec), DecResult::kAacHcr);
    for (int v : spec) ASSERT_EQ(v, 0);
  }
  // A reordered length shorter than the first segment: no segment at all.
  {
    AacHcrList* list = aac_hcr_thread_list();
    const uint8_t cb[1] = {11};
    const int32_t off[2] = {0, 4};
    aac_hcr_codewords_long(cb, cb, off, 1, 10, 20, list);
    // Book 11 codes two lines per codeword, so the four lines of the band make two codewords.
    ASSERT_EQ(list->count, 2);
    AacHcrSegment seg[4];
    // The first segment would need 20 bits, the given longest codeword, but the reordered length
    // is only 10.
    EXPECT_EQ(aac_hcr_segments(list, seg, 4), 0);
    const uint8_t data[4] = {};
    BitReader r;
    bitreader_init(&r, data, 32);
    int32_t spec[960] = {};
    // Codewords without any segment are an error of their own, unlike the first case, where an
    // empty list counts as success.
    EXPECT_EQ(aac_hcr_decode(&r, 0, list, seg, 0, spec), DecResult::kAacHcrSegments);
  }
  // Exactly as many segments as codewords: all are priority codewords.
  {
    AacHcrList* list = aac_hcr_thread_list();
    const uint8_t cb[1] = {1};
    const int32_t off[2] = {0, 8};
    aac_hcr_codewords_long(cb, cb, off, 1, 22, 11, list);
    AacHcrSegment seg[4];
    // Book 1 codes four lines per codeword, so eight lines give two codewords, and 22 bits hold
    // two segments of 11.
    ASSERT_EQ(aac_hcr_segments(list, seg, 4), 2);
    // last is inclusive: the segments cover bits 0 to 10 and 11 to 21.
    EXPECT_EQ(seg[1].last, 21);
  }
}

// Header fields that make the element bad, each written into an otherwise valid element.
TEST(AacSyntaxTest, DamagedFieldsGiveTheirCodes) {
  std::mt19937 rng(2);
  erw::Ics ics{0, 0, 8, 0};
  erw::Channel ch = LongChannel(8, rng, {1, 7});
  const erw::Element good = erw::Writer(kRate).sce(ics, ch);

  // Bits are counted from the top of the first byte. After the gain, the first section's codebook
  // number takes bits 20 to 24, so its length field starts at bit 25.
  struct Case {
    const char* name;
    int bit;       // first bit to overwrite
    int width;
    uint32_t value;
    DecResult expected;
  };
  // Layout: reserved(0) seq(1-2) shape(3) max_sfb(4-9) tns_present(10) gain_ctrl(11) gain(12-19).
  const Case cases[] = {
      {"reserved bit", 0, 1, 1, DecResult::kAacReservedBit},
      {"max_sfb 47 > 46 long bands", 4, 6, 47, DecResult::kAacMaxSfb},
      {"gain control flag", 11, 1, 1, DecResult::kAacFlagBit},
      {"section of length 0", 25, 5, 0, DecResult::kAacSection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so exactly one field is wrong at a time.
    std::vector<uint8_t> bytes = good.bytes;
    for (int i = 0; i < c.width; ++i) {
      const int pos = c.bit + i;
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (pos % 8));
      // The value is written top bit first, and a field may cross a byte boundary: max_sfb at bits
      // 4 to 9 covers both of the first two bytes.
      if ((c.value >> (c.width - 1 - i)) & 1) bytes[static_cast<size_t>(pos / 8)] |= mask;
      else bytes[static_cast<size_t>(pos / 8)] &= static_cast<uint8_t>(~mask);
    }
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    AacIcsStream s;
    EXPECT_EQ(aac_parse_sce(&r, kRate, &s), c.expected);
  }
  // Short window with max_sfb 15 above the 14 short bands of 48 kHz; 44.1 kHz has no tables.
  {
    // These fields form a complete short-window header of 1 + 2 + 1 + 4 + 7 = 15 bits.
    erw::BitWriter w;
    w.put(0, 1);
    w.put(2, 2);
    w.put(0, 1);
    w.put(15, 4);
    w.put(0, 7);
    auto bytes = w.bytes();
    // The zero padding keeps the input from running out, so the error can only come from the
    // fields themselves.
    bytes.resize(8, 0);
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    AacIcsStream s;
    EXPECT_EQ(aac_parse_sce(&r, 48000, &s), DecResult::kAacMaxSfb);  // 14 short bands at 48 kHz
    // The first parse has moved the reader, so it is set up again.
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    EXPECT_EQ(aac_parse_sce(&r, 44100, &s), DecResult::kAacTables);
  }
  // ms_mask_present 3.
  {
    erw::Channel b = ch;
    std::vector<uint8_t> bytes = erw::Writer(kRate).cpe(ics, 0, {}, ch, b).bytes;
    bytes[1] |= 0x30;  // bits 10-11 follow the 10-bit long ics_info (reserved, seq, shape, max_sfb)
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    AacIcsStream s[2];
    int32_t mask;
    EXPECT_EQ(aac_parse_cpe(&r, kRate, s, &mask, nullptr), DecResult::kAacMsMask);
  }
}

// The TNS order field reaches 31: encoders send orders above 12, and every coefficient must be
// read so the side information ends where the spectral data begin.
TEST(AacSyntaxTest, TnsOrdersAboveTwelveAreReadInFull) {
  std::mt19937 rng(3);
  erw::Ics ics{0, 0, 8, 0};
  const erw::Channel ch = LongChannel(8, rng, {1, 7});
  // Returns where the spectral data start for a given filter order. Everything else in the element
  // stays the same, so a difference between two results is due to the coefficients alone.
  auto spectralStart = [&](int order) {
    erw::Channel t = ch;
    t.tns_present = true;
    t.tns[0].n_filt = 1;
    t.tns[0].f[0].length = 10;
    t.tns[0].f[0].order = order;
    // The values run from -3 to 3 and so fit in 3 signed bits.
    for (int i = 0; i < order; ++i) t.tns[0].f[0].coef[i] = (i % 7) - 3;
    const auto bytes = erw::Writer(kRate).sce(ics, t).bytes;
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    AacIcsStream s;
    EXPECT_EQ(aac_parse_sce(&r, kRate, &s), DecResult::kOk) << order;
    EXPECT_EQ(s.tns.filter[0].order, order);
    // Coefficients are compared up to kAacTnsMaxOrder, although the order field must report the
    // full number sent.
    for (int i = 0; i < std::min(order, int{kAacTnsMaxOrder}); ++i) EXPECT_EQ(s.tns.filter[0].coef[i], (i % 7) - 3);
    return s.spectral_start;
  };
  const int32_t base = spectralStart(1);
  // Order 13 must move the start by 36 bits and order 31 by 90 compared with order 1. Leaving any
  // coefficient unread would make the shift too small.
  for (int order : {12, 13, 20, 31}) EXPECT_EQ(spectralStart(order) - base, 3 * (order - 1)) << order;  // 3-bit coefficients
}

// Band values far outside the dequantisation range make the frame bad instead of infinite.
TEST(AacSyntaxTest, OutOfRangeBandValuesAreRejected) {
  struct Case {
    int cb;
    int steps;  // scale factor steps of +60 after the first band
  };
  for (const Case c : {Case{1, 9}, Case{15, 9}, Case{13, 9}}) {
    SCOPED_TRACE(c.cb);
    erw::Ics ics{0, 0, 12, 0};
    erw::Channel ch;
    ch.global_gain = 255;
    // The starts are the gain itself for scale factors, the gain less 90 for noise and 0 for
    // intensity.
    int v = c.cb == 1 ? 255 : (c.cb == 13 ? 165 : 0);
    for (int k = 0; k < 12; ++k) {
      ch.cb.push_back(c.cb);
      // 60 is the largest difference one codeword can carry, so leaving the range takes several
      // bands. Nine steps add 540, which ends at 795 for book 1, 705 for noise and 540 for
      // intensity.
      if (k > 0 && k <= c.steps) v += 60;
      ch.value.push_back(v);
    }
    const auto bytes = erw::Writer(kRate).sce(ics, ch).bytes;
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    AacIcsStream s;
    EXPECT_EQ(aac_parse_sce(&r, kRate, &s), DecResult::kAacBandValue);
  }
}

TEST(AacSyntaxTest, ScalefactorCodebookDecodesEveryDifference) {
  for (int d = -60; d <= 60; ++d) {
    erw::BitWriter w;
    erw::put_scalefactor(w, d);
    // The three marker bits after the codeword show that the decoder stopped at its exact end; one
    // bit too many or too few would spoil them.
    w.put(0x5, 3);
    const auto bytes = w.bytes();
    BitReader r;
    // The reader gets the exact bit count rather than whole bytes, so padding in the last byte
    // cannot hide an overrun.
    bitreader_init(&r, bytes.data(), w.size());
    ASSERT_EQ(aac_huff_scalefactor(&r), d);
    EXPECT_EQ(bitreader_read(&r, 3), 0x5u);
  }
}

}  // namespace

}  // namespace aac_syntax_test
