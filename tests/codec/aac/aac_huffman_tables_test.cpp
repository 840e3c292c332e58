// Structural checks of the generated Huffman codebooks (ISO/IEC 14496-3 Annex 4.A): every book
// must be a complete prefix code, or the decoder's tree walk can mis-step or never end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "aac/aac_scalefactor_hcb.h"
#include "aac/aac_spectrum_hcb01.h"
#include "aac/aac_spectrum_hcb02.h"
#include "aac/aac_spectrum_hcb03.h"
#include "aac/aac_spectrum_hcb04.h"
#include "aac/aac_spectrum_hcb05.h"
#include "aac/aac_spectrum_hcb06.h"
#include "aac/aac_spectrum_hcb07.h"
#include "aac/aac_spectrum_hcb08.h"
#include "aac/aac_spectrum_hcb09.h"
#include "aac/aac_spectrum_hcb10.h"
#include "aac/aac_spectrum_hcb11.h"
#include "aac/ps_huff_icc_df.h"
#include "aac/ps_huff_icc_dt.h"
#include "aac/ps_huff_iid_default_df.h"
#include "aac/ps_huff_iid_default_dt.h"
#include "aac/ps_huff_iid_fine_df.h"
#include "aac/ps_huff_iid_fine_dt.h"

namespace aac_huffman_tables_test {

namespace {

// The codeword sits right-aligned in bits: the first bit read from a stream is bit len - 1, and
// nothing above it may be set.
struct Code {
  int len;
  uint32_t bits;
};

// Kraft sum exactly 1 (complete code) and no codeword a prefix of another.
void ExpectCompletePrefixCode(std::vector<Code> codes) {
  // The ASSERT macros return from this helper alone, so the calling test still goes on to its next
  // book.
  ASSERT_FALSE(codes.empty());
  int max_len = 0;
  for (const auto& c : codes) {
    ASSERT_GE(c.len, 1);
    // The cap keeps the shifts below well inside 64 bits, and also the sum of up to 2^30 per
    // codeword.
    ASSERT_LE(c.len, 31);
    // A negative codeword in the table has become a huge unsigned number by now and fails here as
    // well.
    ASSERT_LT(uint64_t{c.bits}, uint64_t{1} << c.len) << "codeword wider than its length";
    max_len = std::max(max_len, c.len);
  }
  // Whole units keep the sum exact. Lengths 1, 2, 2 give max_len 2 and 2 + 1 + 1 = 4 = 1 << 2, a
  // complete code. A smaller sum means some bit patterns lead nowhere, a larger one that words
  // must overlap.
  uint64_t kraft = 0;  // in units of 2^-max_len
  for (const auto& c : codes) kraft += uint64_t{1} << (max_len - c.len);
  EXPECT_EQ(kraft, uint64_t{1} << max_len) << "Kraft sum differs from 1";
  // Left-aligned, sorted: a prefix can only sit directly before a word it starts.
  std::vector<std::pair<uint64_t, int>> aligned;
  for (const auto& c : codes) aligned.emplace_back(uint64_t{c.bits} << (max_len - c.len), c.len);
  std::sort(aligned.begin(), aligned.end());
  for (size_t i = 1; i < aligned.size(); ++i) {
    // A word of length len covers 2^(max_len - len) aligned values, and the next word must start
    // past them. With words 0 and 01 the aligned values are 0 and 1, but the span of the first is
    // 2, so the check fails. Duplicates fail too, and when starts are equal the pair order puts
    // the shorter word first.
    const uint64_t span = uint64_t{1} << (max_len - aligned[i - 1].second);
    // The number printed is the position after sorting, not the table row.
    EXPECT_GE(aligned[i].first, aligned[i - 1].first + span) << "codeword " << i - 1 << " is a prefix";
  }
}

// Taking the array by reference lets the compiler deduce the row and column counts, so a table of
// another shape cannot be read with wrong bounds.
template <size_t N, size_t C>
std::vector<Code> Codes(const int32_t (&t)[N][C]) {
  std::vector<Code> codes;
  for (size_t i = 0; i < N; ++i) codes.push_back({t[i][1], static_cast<uint32_t>(t[i][2])});
  return codes;
}

// Row layout [index, length, codeword, values...]: rows in index order, index digits = values.
template <size_t N, size_t C>
void ExpectSpectrumBook(const int32_t (&t)[N][C], int base, int offset) {
  // Three columns are bookkeeping, the rest are values. A 7-column table has dim 4, and base 3
  // then demands 3^4 = 81 rows.
  constexpr int dim = static_cast<int>(C) - 3;
  size_t count = 1;
  for (int d = 0; d < dim; ++d) count *= static_cast<size_t>(base);
  ASSERT_EQ(N, count);
  for (size_t i = 0; i < N; ++i) {
    ASSERT_EQ(t[i][0], static_cast<int32_t>(i));
    int index = 0;
    for (int d = 0; d < dim; ++d) {
      const int v = t[i][3 + d];
      // Without the range check two different rows could give the same index: in base 3 the digits
      // 0,3 and 1,0 both make 3.
      ASSERT_GE(v + offset, 0);
      ASSERT_LT(v + offset, base);
      // The first value is the most significant digit. With base 3 and offset 1 the values -1, 0,
      // 1, 1 become digits 0, 1, 2, 2 and index 17.
      index = index * base + v + offset;
    }
    EXPECT_EQ(index, static_cast<int>(i));
  }
  ExpectCompletePrefixCode(Codes(t));
}

// Failures come from lines shared by all books, so the trace is what names the book at fault.
TEST(AacHuffmanTablesTest, SpectrumBooksAreCompletePrefixCodes) {
  using namespace aac_tables;
  {
    SCOPED_TRACE("book 1");
    // Base 3 with offset 1 means signed values -1 to 1; with offset 0, as in book 3, the same base
    // means 0 to 2.
    ExpectSpectrumBook(aac_spectrum_hcb01, 3, 1);
  }
  {
    SCOPED_TRACE("book 2");
    ExpectSpectrumBook(aac_spectrum_hcb02, 3, 1);
  }
  {
    SCOPED_TRACE("book 3");
    ExpectSpectrumBook(aac_spectrum_hcb03, 3, 0);
  }
  {
    SCOPED_TRACE("book 4");
    ExpectSpectrumBook(aac_spectrum_hcb04, 3, 0);
  }
  {
    SCOPED_TRACE("book 5");
    ExpectSpectrumBook(aac_spectrum_hcb05, 9, 4);
  }
  {
    SCOPED_TRACE("book 6");
    ExpectSpectrumBook(aac_spectrum_hcb06, 9, 4);
  }
  {
    SCOPED_TRACE("book 7");
    ExpectSpectrumBook(aac_spectrum_hcb07, 8, 0);
  }
  {
    SCOPED_TRACE("book 8");
    ExpectSpectrumBook(aac_spectrum_hcb08, 8, 0);
  }
  {
    SCOPED_TRACE("book 9");
    ExpectSpectrumBook(aac_spectrum_hcb09, 13, 0);
  }
  {
    SCOPED_TRACE("book 10");
    ExpectSpectrumBook(aac_spectrum_hcb10, 13, 0);
  }
  {
    SCOPED_TRACE("book 11");
    // Values run from 0 to 16, where 16 is the escape marker for larger magnitudes.
    ExpectSpectrumBook(aac_spectrum_hcb11, 17, 0);
  }
}

TEST(AacHuffmanTablesTest, ScalefactorBookIsACompletePrefixCode) {
  using aac_tables::aac_scalefactor_hcb;
  // This must hold before the loop, which indexes 121 rows.
  ASSERT_EQ(std::size(aac_scalefactor_hcb), 121u);
  for (int i = 0; i < 121; ++i) {
    EXPECT_EQ(aac_scalefactor_hcb[i][0], i);
    EXPECT_EQ(aac_scalefactor_hcb[i][3], i - 60);
  }
  EXPECT_EQ(aac_scalefactor_hcb[60][1], 1);  // difference 0 is the one-bit word 0
  EXPECT_EQ(aac_scalefactor_hcb[60][2], 0);
  ExpectCompletePrefixCode(Codes(aac_scalefactor_hcb));
}

// Parametric stereo books: rows [index, length, codeword, index - offset].
template <size_t N>
void ExpectPsBook(const int32_t (&t)[N][4], int offset) {
  // Differences are symmetric around 0: offset 14 requires 29 rows for -14 to 14, offset 30
  // requires 61, offset 7 requires 15.
  ASSERT_EQ(N, static_cast<size_t>(2 * offset + 1));
  for (size_t i = 0; i < N; ++i) {
    ASSERT_EQ(t[i][0], static_cast<int32_t>(i));
    ASSERT_EQ(t[i][3], static_cast<int32_t>(i) - offset);
    ASSERT_LE(t[i][1], 20);  // the reader gives up after 20 bits
  }
  ExpectCompletePrefixCode(Codes(t));
}

TEST(AacHuffmanTablesTest, ParametricStereoBooksAreCompletePrefixCodes) {
  using namespace aac_tables;
  {
    SCOPED_TRACE("IID default df");
    ExpectPsBook(ps_huff_iid_default_df, 14);
  }
  {
    SCOPED_TRACE("IID default dt");
    ExpectPsBook(ps_huff_iid_default_dt, 14);
  }
  {
    SCOPED_TRACE("IID fine df");
    ExpectPsBook(ps_huff_iid_fine_df, 30);
  }
  {
    SCOPED_TRACE("IID fine dt");
    ExpectPsBook(ps_huff_iid_fine_dt, 30);
  }
  {
    SCOPED_TRACE("ICC df");
    ExpectPsBook(ps_huff_icc_df, 7);
  }
  {
    SCOPED_TRACE("ICC dt");
    ExpectPsBook(ps_huff_icc_dt, 7);
  }
}

}  // namespace

}  // namespace aac_huffman_tables_test
