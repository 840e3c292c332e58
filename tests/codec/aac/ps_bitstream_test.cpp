/*
 * Tests the parametric stereo bitstream reader, mostly by round trip: a small bit writer and a
 * matching encoder turn known parameters into bits, ps_read_data parses them, and the result is
 * compared field by field. Both directions take their codewords from ps_huff_table, so the round
 * trip checks that they agree and not that the tables are right. Hand-built streams cover reserved
 * modes, empty frames and exact read positions, and the last tests call the Huffman decoder and
 * the 34-to-20 band mapping directly.
 */
#include "codec/aac/ps_bitstream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace ps_bitstream_test {

namespace {

// Packs bits from the top of each byte down; the low three bits of the running count give the
// place in the last byte, so a new byte is added whenever they are zero.
struct BitWriter {
  std::vector<uint8_t> bytes;
  uint64_t bits = 0;
  // Takes the low n bits of value, highest first: Put(0b101, 3) on an empty writer leaves the byte
  // 0xA0.
  void Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if ((bits & 7) == 0) bytes.push_back(0);
      if ((value >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80u >> (bits & 7));
      ++bits;
    }
  }
  // The row is the value plus the book's offset; column 1 holds the code length and column 2 the
  // codeword. A failed assertion returns from this helper only, so the caller goes on with that
  // codeword left out.
  void PutValue(PsCodebook book, int32_t value) {
    const PsHuffTable t = ps_huff_table(book);
    const int32_t index = value + t.offset;
    ASSERT_GE(index, 0);
    ASSERT_LT(index, t.entries);
    Put(static_cast<uint32_t>(t.rows[index][2]), t.rows[index][1]);
  }
};

// Writes ps_data() for `d` (its header fields, envelopes, dt flags and absolute indices) the way
// an encoder would: differences against the same references the reader uses.
void WritePsData(const PsFrameData& d, bool header, BitWriter* w) {
  w->Put(header ? 1 : 0, 1);
  // Without a header the modes are not in the stream, so the reader's record must already hold the
  // same ones.
  if (header) {
    w->Put(d.enable_iid, 1);
    if (d.enable_iid) w->Put(d.iid_mode, 3);
    w->Put(d.enable_icc, 1);
    if (d.enable_icc) w->Put(d.icc_mode, 3);
    w->Put(d.enable_ext, 1);
  }
  w->Put(d.frame_class, 1);
  w->Put(d.num_env_idx, 2);
  if (d.frame_class) {
    for (int e = 0; e < d.num_env; ++e) w->Put(d.border_position[e], 5);
  }
  for (int which = 0; which < 2; ++which) {
    const bool icc = which == 1;
    if (!(icc ? d.enable_icc : d.enable_iid)) continue;
    const int32_t mode = icc ? d.icc_mode : d.iid_mode;
    // Only IID has fine books, from mode 3 up; ICC uses one pair of books for all its modes.
    const bool fine = !icc && mode >= 3;
    const int32_t(*par)[kPsMaxBands] = icc ? d.icc_par : d.iid_par;
    const int32_t* dt = icc ? d.icc_dt : d.iid_dt;
    const int32_t* prev = icc ? d.prev_icc : d.prev_iid;
    for (int e = 0; e < d.num_env; ++e) {
      w->Put(dt[e], 1);
      const PsCodebook book = icc ? (dt[e] ? kPsHuffIccDt : kPsHuffIccDf)
                                  : fine ? (dt[e] ? kPsHuffIidFineDt : kPsHuffIidFineDf)
                                         : (dt[e] ? kPsHuffIidDefaultDt : kPsHuffIidDefaultDf);
      for (int b = 0; b < ps_mode_band_count(mode); ++b) {
        // With dt set, the reference is the same band one envelope earlier, or the previous
        // frame's value for envelope 0, or 0 if there is none. Otherwise it is the next lower
        // band, and band 0 is sent as it is: indices 3, 5, 4 become 3, 2, -1.
        int32_t ref = 0;
        if (dt[e]) {
          ref = e > 0 ? par[e - 1][b] : (prev ? prev[b] : 0);
        } else if (b > 0) {
          ref = par[e][b - 1];
        }
        w->PutValue(book, par[e][b] - ref);
      }
    }
  }
}

// Random absolute indices reachable with the codebooks' difference ranges.
void FillRandom(std::mt19937& rng, PsFrameData* d) {
  // Needs the modes and num_env set beforehand; bands past the mode's count stay at zero.
  std::memset(d->iid_par, 0, sizeof d->iid_par);
  std::memset(d->icc_par, 0, sizeof d->icc_par);
  for (int which = 0; which < 2; ++which) {
    const bool icc = which == 1;
    const int32_t mode = icc ? d->icc_mode : d->iid_mode;
    // Index ranges of the standard (ICC 0..7, IID -7..7 or -15..15) keep every difference,
    // also against references in those ranges, inside its codebook.
    const int32_t lo = icc ? 0 : (mode >= 3 ? -15 : -7);
    const int32_t hi = icc ? 7 : -lo;
    int32_t(*par)[kPsMaxBands] = icc ? d->icc_par : d->iid_par;
    int32_t* dt = icc ? d->icc_dt : d->iid_dt;
    for (int e = 0; e < d->num_env; ++e) {
      dt[e] = static_cast<int32_t>(rng() % 2);
      for (int b = 0; b < ps_mode_band_count(mode); ++b) {
        // The modulus counts both ends: for default IID, -7 plus 0..14 gives -7..7.
        par[e][b] = lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
      }
    }
  }
}

// Borders are compared only for class 1, because class 0 does not transmit them.
void ExpectSameParameters(const PsFrameData& want, const PsFrameData& got) {
  EXPECT_EQ(got.num_env, want.num_env);
  for (int e = 0; e < want.num_env; ++e) {
    if (want.frame_class) {
      EXPECT_EQ(got.border_position[e], want.border_position[e]);
    }
    if (want.enable_iid) {
      EXPECT_EQ(got.iid_dt[e], want.iid_dt[e]);
    }
    if (want.enable_icc) {
      EXPECT_EQ(got.icc_dt[e], want.icc_dt[e]);
    }
    for (int b = 0; b < kPsMaxBands; ++b) {
      // A disabled parameter and the bands past the mode's count must read as 0, whatever the
      // frame being written holds there.
      ASSERT_EQ(got.iid_par[e][b], want.enable_iid && b < ps_mode_band_count(want.iid_mode) ? want.iid_par[e][b] : 0)
          << "iid env " << e << " band " << b;
      ASSERT_EQ(got.icc_par[e][b], want.enable_icc && b < ps_mode_band_count(want.icc_mode) ? want.icc_par[e][b] : 0)
          << "icc env " << e << " band " << b;
    }
  }
}

TEST(PsBitstreamTest, RandomFramesRoundTrip) {
  std::mt19937 rng(21);
  int32_t prev_iid[kPsMaxBands];
  int32_t prev_icc[kPsMaxBands];
  for (int t = 0; t < 300; ++t) {
    SCOPED_TRACE(t);
    PsFrameData d{};
    d.enable_iid = static_cast<int32_t>(rng() % 2);
    // Modes stop at 5, since the reader rejects reserved ones, as EdgeFrames shows for 6 and 7.
    d.iid_mode = static_cast<int32_t>(rng() % 6);
    d.enable_icc = static_cast<int32_t>(rng() % 2);
    d.icc_mode = static_cast<int32_t>(rng() % 6);
    d.frame_class = static_cast<int32_t>(rng() % 2);
    d.num_env_idx = static_cast<int32_t>(rng() % 4);
    static constexpr int32_t kClass0[4] = {0, 1, 2, 4};
    // The same two-bit index means different counts: index 0 is no envelope in class 0 but one in
    // class 1, while index 3 is four in both.
    d.num_env = d.frame_class ? d.num_env_idx + 1 : kClass0[d.num_env_idx];
    for (int e = 0; e < 4; ++e) d.border_position[e] = static_cast<int32_t>(rng() % 32);
    const bool refs = rng() % 2;
    for (int b = 0; b < kPsMaxBands; ++b) {
      prev_iid[b] = static_cast<int32_t>(rng() % 15) - 7;
      prev_icc[b] = static_cast<int32_t>(rng() % 8);
    }
    d.prev_iid = refs ? prev_iid : nullptr;
    d.prev_icc = refs ? prev_icc : nullptr;
    FillRandom(rng, &d);
    BitWriter w;
    WritePsData(d, true, &w);
    // Taken before the trailing byte, so the position check below catches a reader that goes even
    // one bit too far.
    const uint64_t written = w.bits;
    w.Put(0xA5, 8);  // trailing data must stay unread

    PsFrameData got{};
    // The reader needs the same references as the writer, or time differences in the first
    // envelope would resolve to other indices.
    got.prev_iid = d.prev_iid;
    got.prev_icc = d.prev_icc;
    BitReader r;
    bitreader_init(&r, w.bytes.data(), w.bits);
    ASSERT_EQ(ps_read_data(&r, &got), 0);
    EXPECT_EQ(bitreader_position(&r), written);
    EXPECT_EQ(got.enable_ps_header, 1);
    EXPECT_EQ(got.enable_iid, d.enable_iid);
    EXPECT_EQ(got.enable_icc, d.enable_icc);
    if (d.enable_iid) {
      EXPECT_EQ(got.iid_mode, d.iid_mode);
    }
    if (d.enable_icc) {
      EXPECT_EQ(got.icc_mode, d.icc_mode);
    }
    ExpectSameParameters(d, got);
  }
}

TEST(PsBitstreamTest, FrameWithoutHeaderKeepsThePreviousModes) {
  PsFrameData d{};
  d.enable_iid = 1;
  d.iid_mode = 4;  // fine IID, 20 bands
  d.enable_icc = 1;
  d.icc_mode = 2;  // 34 bands
  d.frame_class = 1;
  d.num_env_idx = 1;
  d.num_env = 2;
  d.border_position[0] = 9;
  d.border_position[1] = 30;
  std::mt19937 rng(4);
  FillRandom(rng, &d);
  BitWriter w;
  WritePsData(d, false, &w);
  // The previous-frame pointers stay null here and in the written frame, so both sides use 0 as
  // the first envelope's time reference.
  PsFrameData got{};  // the kept record: modes from an earlier header
  got.enable_iid = 1;
  got.iid_mode = 4;
  got.enable_icc = 1;
  got.icc_mode = 2;
  BitReader r;
  bitreader_init(&r, w.bytes.data(), w.bits);
  ASSERT_EQ(ps_read_data(&r, &got), 0);
  EXPECT_EQ(got.enable_ps_header, 0);
  EXPECT_EQ(got.iid_mode, 4);
  EXPECT_EQ(got.icc_mode, 2);
  ExpectSameParameters(d, got);
}

TEST(PsBitstreamTest, TimeDifferentialFirstEnvelopeWithoutReferencesStartsFromZero) {
  // Header: IID mode 0, no ICC; class 0 with one envelope; dt = 1; every difference +1 or -1.
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 1);
  w.Put(0, 3);
  w.Put(0, 1);
  w.Put(0, 1);
  w.Put(0, 1);
  w.Put(1, 2);
  w.Put(1, 1);
  // Alternating signs tell the two kinds of difference apart: taken over time from zero they give
  // 1, -1, 1, -1, but summed across bands they would give 1, 0, 1, 0.
  for (int b = 0; b < 10; ++b) w.PutValue(kPsHuffIidDefaultDt, b % 2 ? -1 : 1);
  PsFrameData got{};
  BitReader r;
  bitreader_init(&r, w.bytes.data(), w.bits);
  ASSERT_EQ(ps_read_data(&r, &got), 0);
  for (int b = 0; b < 10; ++b) EXPECT_EQ(got.iid_par[0][b], b % 2 ? -1 : 1);
}

TEST(PsBitstreamTest, EdgeFrames) {
  {
    SCOPED_TRACE("class 0, no envelope");
    BitWriter w;
    w.Put(0b1'1'000'1'000'0, 10);  // header: IID and ICC enabled, mode 0
    w.Put(0b0'00, 3);
    // Ones placed after the 10 + 3 = 13 bits of the frame, which the reader must leave alone.
    w.Put(0xFF, 8);
    PsFrameData got{};
    BitReader r;
    bitreader_init(&r, w.bytes.data(), w.bits);
    EXPECT_EQ(ps_read_data(&r, &got), 0);
    EXPECT_EQ(got.num_env, 0);
    EXPECT_EQ(bitreader_position(&r), 13u);
  }
  {
    SCOPED_TRACE("reserved iid_mode 6 after the borders");
    BitWriter w;
    w.Put(0b1'1'110'0'0, 7);
    w.Put(0b1'01, 3);     // class 1, two envelopes
    w.Put(0b00011'11110, 10);  // their borders
    PsFrameData got{};
    BitReader r;
    bitreader_init(&r, w.bytes.data(), w.bits);
    EXPECT_EQ(ps_read_data(&r, &got), kPsErrMode);
    // The mode is refused only after the borders are read: 7 header bits, 3 class and count bits
    // and 2 * 5 border bits make 20.
    EXPECT_EQ(bitreader_position(&r), 20u);
    EXPECT_EQ(got.border_position[1], 30);
  }
  {
    SCOPED_TRACE("reserved icc_mode kept from an earlier frame");
    const uint8_t byte = 0b0'0'00'0000;  // no header, class 0, no envelope
    PsFrameData got{};
    // ICC is disabled and no envelope follows, yet the kept mode alone must make the read fail.
    got.icc_mode = 7;
    BitReader r;
    bitreader_init(&r, &byte, 8);
    EXPECT_EQ(ps_read_data(&r, &got), kPsErrMode);
  }
}

TEST(PsBitstreamTest, OneBitCodewords) {
  struct Case {
    PsCodebook book;
    uint8_t bit;
  };
  for (const Case& c : {Case{kPsHuffIidDefaultDf, 0}, Case{kPsHuffIidDefaultDt, 0}, Case{kPsHuffIidFineDf, 1},
                        Case{kPsHuffIidFineDt, 1}, Case{kPsHuffIccDf, 0}, Case{kPsHuffIccDt, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.book));
    // The code bit goes to the top because reading starts there; the seven zeros below it must
    // stay unread.
    const uint8_t data = static_cast<uint8_t>(c.bit << 7);
    BitReader r;
    bitreader_init(&r, &data, 8);
    const PsHuffTable t = ps_huff_table(c.book);
    EXPECT_EQ(ps_huff_decode(&r, t.rows, t.offset, t.entries), 0);
    EXPECT_EQ(bitreader_position(&r), 1u);
  }
}

TEST(PsBitstreamTest, IncompleteCodeGivesNoMatchAfter20Bits) {
  // A made-up two-word book: 1 -> value 0, 01 -> value 1; zeros match nothing.
  const int32_t book[2][4] = {{0, 1, 1, 0}, {1, 2, 1, 1}};
  const uint8_t zeros[4] = {};
  BitReader r;
  bitreader_init(&r, zeros, 32);
  EXPECT_EQ(ps_huff_decode(&r, book, 0, 2), kPsHuffNoMatch);
  // The search gives up at 20 bits although 32 are available, so an unmatched code cannot run
  // through the whole buffer.
  EXPECT_EQ(bitreader_position(&r), 20u);
}

TEST(PsBitstreamTest, Map34To20) {
  int32_t in[34];
  // With each input equal to its index, an output shows which bands went into it: out[0] is (2 * 0
  // + 1) / 3 = 0.
  for (int i = 0; i < 34; ++i) in[i] = i;
  int32_t out[20];
  ps_map_34_to_20(in, 34, out);
  const int32_t want[20] = {0, 1, 3, 4, 6, 8, 10, 11, 12, 14, 16, 17, 18, 19, 20, 22, 24, 26, 29, 32};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], want[i]) << i;
  // Truncation toward zero for negative indices: (2 * -1 + -2) / 3 = -1.
  int32_t neg[34] = {-1, -2};
  ps_map_34_to_20(neg, 34, out);
  EXPECT_EQ(out[0], -1);
  // A count of 20 is copied unchanged, and 10 gives each input to two neighbouring outputs.
  ps_map_34_to_20(in, 20, out);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], i);
  ps_map_34_to_20(in, 10, out);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], i / 2);
  // With no input bands the output must be cleared, not left with the values of the call before.
  ps_map_34_to_20(in, 0, out);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], 0);
}

}  // namespace

}  // namespace ps_bitstream_test
