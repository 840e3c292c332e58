/*
 * Checks AVQ reading and the RE8 lattice arithmetic beneath it, from codebook numbers up to whole
 * blocks. Block tests write vectors with the test writer, then run decode and skip on separate
 * readers over the same bits, comparing points and final positions. Lattice tests call the base,
 * rank, Voronoi and nearest-point functions directly and compare them with enumeration or
 * exhaustive search. The block test builds its expected points from those same base and Voronoi
 * functions, so its result rests on the exhaustive lattice tests.
 */
#include "codec/usac/lpd_avq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "testkit/codec/usac/usac_lpd_writer.h"
#include "usac/usac_avq_re8_tables.h"

namespace lpd_avq_test {

namespace {

using Point = std::array<int32_t, 8>;
using usac_writer::AvqVector;
using usac_writer::BitWriter;

// Keeps the bytes next to the reader that was set up on their storage, so the object has to
// outlive each use of its reader.
struct Bits {
  explicit Bits(const BitWriter& w) : bytes(w.bytes()) {
    bitreader_init(&reader, bytes.data(), static_cast<uint64_t>(w.bits()));
  }
  // Passes the exact bit count rather than whole bytes, so the reader's data ends right after the
  // last listed bit. The unterminated code {1, 1} depends on this.
  explicit Bits(const std::vector<int>& bits) {
    BitWriter w;
    for (int b : bits) w.PutBit(b);
    bytes = w.bytes();
    bitreader_init(&reader, bytes.data(), bits.size());
  }
  std::vector<uint8_t> bytes;
  BitReader reader;
};

// RE8 = 2D8 u (2D8 + 1): all components of one parity and a sum divisible by 4.
bool InRe8(const Point& p) {
  // Remainders are only compared with zero, so negative components need no special handling.
  int sum = 0;
  for (int v : p) {
    if ((v - p[0]) % 2 != 0) return false;
    sum += v;
  }
  return sum % 4 == 0;
}

Point Base(int n, uint32_t i) {
  Point p;
  lpd_re8_decode_base_index(n, i, p.data());
  return p;
}

TEST(LpdAvqTest, CodebookNumbersFollowTheirCoding) {
  struct Case {
    int nk_mode;
    int count;
    std::vector<int> bits;
    std::vector<int> qn;
  };
  // In mode 1 a lone 0 is qn 0, and otherwise qn is the count of ones plus one: 10 is 2 and 11110
  // is 5. Modes 0 and 3 add 2 to the 2-bit value, and value 3 leads to a unary code where 0, 10,
  // 110 and 1110 mean 5, 6, 0 and 7. Mode 2 orders the first three as 0, 5, 6.
  const std::vector<Case> cases = {
      {1, 1, {0}, {0}},
      {1, 1, {1, 1, 0}, {3}},
      {1, 2, {1, 0, 1, 1, 1, 1, 0}, {2, 5}},
      {1, 1, {1, 1}, {3}},  // the end of the data ends a unary code
      // 2-bit value 3 (qn 5) three times, then the unary codes 0, 10, 110.
      {3, 3, {1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0}, {5, 6, 0}},
      {0, 3, {1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0}, {5, 6, 0}},
      {2, 3, {1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0}, {0, 5, 6}},
      {0, 2, {0, 0, 1, 0}, {2, 4}},
      {0, 2, {0, 1, 1, 1, 1, 1, 1, 0}, {3, 7}},
  };
  for (const Case& c : cases) {
    Bits b(c.bits);
    int32_t qn[8] = {};
    ASSERT_EQ(lpd_avq_read_qn(&b.reader, c.nk_mode, static_cast<int32_t>(c.qn.size()), qn), DecResult::kOk);
    for (size_t i = 0; i < c.qn.size(); ++i) EXPECT_EQ(qn[i], c.qn[i]) << "mode " << c.nk_mode << " #" << i;
  }
}

TEST(LpdAvqTest, RejectsOverlongCodesBadCountsAndLargeCodebooks) {
  // Forty-one ones exceed the longest accepted unary code. Dropping one leaves forty, which still
  // decodes, to 40 + 1 = 41.
  std::vector<int> ones(41, 1);
  ones.push_back(0);
  int32_t qn[8];
  int32_t out[64];
  Bits forty_one(ones);
  EXPECT_EQ(lpd_avq_read_qn(&forty_one.reader, 1, 1, qn), DecResult::kLpdAvq);
  ones.erase(ones.begin());
  Bits forty(ones);
  ASSERT_EQ(lpd_avq_read_qn(&forty.reader, 1, 1, qn), DecResult::kOk);
  EXPECT_EQ(qn[0], 41);

  // Counts 0 and 9 are the nearest values outside 1 to 8, and mode 4 is the first past 3.
  Bits zero({0, 0, 0, 0});
  EXPECT_EQ(lpd_avq_decode(&zero.reader, 1, 0, out), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_avq_decode(&zero.reader, 1, 9, out), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_avq_decode(&zero.reader, 4, 1, out), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_avq_decode(&zero.reader, 1, 1, nullptr), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_avq_decode(nullptr, 1, 1, out), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_avq_skip(&zero.reader, 1, 9), DecResult::kLpdArgument);
  EXPECT_EQ(lpd_avq_skip(nullptr, 1, 1), DecResult::kLpdArgument);

  // qn 36 (Q3 with a 16-bit Voronoi extension) decodes; 37 asks for r = 17 and fails.
  for (int qn_value : {35, 36, 37}) {
    AvqVector v;
    v.qn = qn_value;
    BitWriter w;
    usac_writer::WriteAvq(w, 1, {v});
    Bits b(w);
    EXPECT_EQ(lpd_avq_decode(&b.reader, 1, 1, out), qn_value <= 36 ? DecResult::kOk : DecResult::kLpdAvq) << qn_value;
    // Skip gets its own reader because decode has already moved the first one. It has to reject
    // the same codebook numbers as decode.
    Bits b2(w);
    EXPECT_EQ(lpd_avq_skip(&b2.reader, 1, 1), qn_value <= 36 ? DecResult::kOk : DecResult::kLpdAvq) << qn_value;
    if (qn_value <= 36) {
      EXPECT_EQ(bitreader_position(&b2.reader), static_cast<uint64_t>(w.bits()));
    }
  }
}

TEST(LpdAvqTest, DecodesWrittenBlocksAndSkipsTheSameBits) {
  BitWriter w;
  std::vector<AvqVector> v(3);
  v[0].qn = 2;  // I = 0: (1, ..., 1)
  v[1].qn = 2;
  // A point with all components 1 or -1 has a sum divisible by 4 only when the number of minus
  // signs is even. That gives 2^7 = 128 points, which fill indexes 0 to 127.
  v[1].index = 128;  // first index of (2, 2, 0, ..., 0)
  v[2].qn = 0;
  usac_writer::WriteAvq(w, 0, v);
  Bits b(w);
  int32_t out[24];
  ASSERT_EQ(lpd_avq_decode(&b.reader, 0, 3, out), DecResult::kOk);
  EXPECT_EQ(bitreader_position(&b.reader), static_cast<uint64_t>(w.bits()));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(out[i], 1);
    EXPECT_EQ(out[8 + i], i < 2 ? 2 : 0);
    EXPECT_EQ(out[16 + i], 0);
  }

  // Random blocks in every mode: decode and skip end on the writer's last bit, and an extended
  // vector is 2^r times its base point plus its Voronoi vector.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    const int nk_mode = trial % 4;
    const int count = 1 + static_cast<int>(rng() % 8);
    std::vector<AvqVector> vs(static_cast<size_t>(count));
    for (AvqVector& a : vs) {
      const int pick = static_cast<int>(rng() % 12);
      // Picks 1 to 3 give qn 2 to 4, the plain codebooks; picks 4 to 11 give 5 to 36, the extended
      // ones up to the largest that decodes.
      a.qn = pick == 0 ? 0 : pick < 4 ? pick + 1 : static_cast<int>(5 + rng() % 32);
      if (nk_mode == 1 && a.qn == 1) a.qn = 2;
      int n, r;
      usac_writer::AvqSplit(a.qn, &n, &r);
      // A base index has 4n bits, so n = 2 draws from 0 to 255 and n = 4 from 0 to 65535.
      a.index = a.qn == 0 ? 0 : static_cast<uint32_t>(rng() & ((1u << (4 * n)) - 1));
      for (int& k : a.k) k = r > 0 ? static_cast<int>(rng() & ((1u << r) - 1)) : 0;
    }
    BitWriter wr;
    usac_writer::WriteAvq(wr, nk_mode, vs);
    // Taken before the trailing byte is added, so a reader that runs past the blocks shows up as a
    // wrong position instead of hitting the end of the data.
    const int64_t end = wr.bits();
    wr.Put(0x5A, 8);  // more data follows, as in a stream
    Bits d(wr);
    Bits s(wr);
    std::vector<int32_t> got(static_cast<size_t>(8 * count));
    ASSERT_EQ(lpd_avq_decode(&d.reader, nk_mode, count, got.data()), DecResult::kOk);
    ASSERT_EQ(lpd_avq_skip(&s.reader, nk_mode, count), DecResult::kOk);
    EXPECT_EQ(bitreader_position(&d.reader), static_cast<uint64_t>(end));
    EXPECT_EQ(bitreader_position(&s.reader), static_cast<uint64_t>(end));
    for (int i = 0; i < count; ++i) {
      const AvqVector& a = vs[static_cast<size_t>(i)];
      int n, r;
      usac_writer::AvqSplit(a.qn, &n, &r);
      // Stays at the origin for qn 0, which is what decoding must give for such a vector.
      Point expect{};
      if (a.qn != 0) {
        const Point x = Base(n, a.index);
        Point ext{};
        if (r > 0) lpd_re8_voronoi_vector(a.k, r, ext.data());
        // Multiplies instead of shifting because base components can be negative. With r = 1, a
        // base component of -1 and an extension of 2 give 0.
        for (int j = 0; j < 8; ++j) expect[j] = x[j] * (1 << r) + ext[j];
      }
      Point p;
      std::copy_n(got.begin() + 8 * i, 8, p.begin());
      EXPECT_EQ(p, expect);
      EXPECT_TRUE(InRe8(p));
    }
  }
}

TEST(LpdAvqTest, SkipFailsWhenTheDataEndsBetweenVectors) {
  AvqVector a;
  a.qn = 2;
  BitWriter w;
  usac_writer::WriteAvqQn(w, 0, {a, a});
  w.Put(0, 8);  // the first vector's base index; nothing follows
  Bits b(w);
  // Two vectors need 4 bits of codebook numbers and 16 bits of indexes, but only 12 bits exist.
  // With a count of 1 the same data is enough.
  EXPECT_EQ(lpd_avq_skip(&b.reader, 0, 2), DecResult::kLpdAvq);
  Bits one(w);
  EXPECT_EQ(lpd_avq_skip(&one.reader, 0, 1), DecResult::kOk);
}

// Every index of Q2, Q3 and Q4 gives a distinct RE8 point whose sorted absolute values are the
// absolute leader of the index range; Q2 is the start of Q3, and Q3 and Q4 share no point.
TEST(LpdAvqTest, BaseCodebooksAreDistinctRe8PointsOfTheirLeaders) {
  using namespace usac_tables;
  // Collects Q3 and Q4 only. Q2 repeats the start of Q3 and would hide nothing but add no points,
  // so the final size must be 4096 + 65536.
  std::set<Point> seen;
  for (int n : {2, 3, 4}) {
    const uint32_t size = 1u << (4 * n);
    const int32_t* offsets = n == 4 ? usac_avq_re8_tables_q4_offsets : usac_avq_re8_tables_q3_offsets;
    const int32_t* leaders = n == 4 ? usac_avq_re8_tables_q4_leaders : usac_avq_re8_tables_q3_leaders;
    const int ranges = n == 4 ? 28 : 9;
    std::set<Point> book;
    for (uint32_t i = 0; i < size; ++i) {
      const Point p = Base(n, i);
      ASSERT_TRUE(InRe8(p)) << n << ":" << i;
      // Walks down from the last range to the one whose first index is not above i. It stops in
      // time only because the first range starts at index 0.
      int j = ranges - 1;
      while (static_cast<uint32_t>(offsets[j]) > i) --j;
      Point a;
      for (int c = 0; c < 8; ++c) a[c] = std::abs(p[c]);
      std::sort(a.begin(), a.end(), std::greater<>());
      for (int c = 0; c < 8; ++c) ASSERT_EQ(a[c], usac_avq_re8_tables_absolute_leaders[leaders[j]][c]) << n << ":" << i;
      if (n == 2) {
        ASSERT_EQ(p, Base(3, i));
      }
      book.insert(p);
      if (n > 2) seen.insert(p);
    }
    // The set drops duplicates, so a full size proves that no two indexes share a point.
    EXPECT_EQ(book.size(), size) << "Q" << n;
  }
  EXPECT_EQ(seen.size(), 4096u + 65536u);
  // Codebooks 0 and 1 give the origin even for a nonzero index.
  EXPECT_EQ(Base(0, 5), Point{});
  EXPECT_EQ(Base(1, 5), Point{});
}

// Against a brute-force enumeration: std::next_permutation over the run indices lists the
// distinct arrangements of every signed leader in lexicographic order.
TEST(LpdAvqTest, RankDecodingMatchesLexicographicEnumeration) {
  using namespace usac_tables;
  for (int leader = 0; leader < 37; ++leader) {
    const int first = usac_avq_re8_tables_leader_sign_first[leader];
    for (int e = first; e < first + usac_avq_re8_tables_leader_sign_count[leader]; ++e) {
      Point s;
      for (int i = 0; i < 8; ++i) {
        const int a = usac_avq_re8_tables_absolute_leaders[leader][i];
        // Bit 7 of the sign code belongs to component 0 and bit 0 to component 7; a set bit
        // negates. A code of 3 makes the last two components negative.
        s[i] = (usac_avq_re8_tables_sign_codes[e] >> (7 - i)) & 1 ? -a : a;
      }
      // Numbers the runs of equal neighbours: (2, 2, 0, 0, 0, 0, 0, 0) becomes run 0, 0, 1, 1, 1,
      // 1, 1, 1 with values {2, 0}. The numbers start in ascending order, which next_permutation
      // needs to visit every arrangement, here 8! / (2! 6!) = 28. Rank 0 is therefore the signed
      // leader itself.
      std::array<int, 8> run{};
      std::vector<int> values{s[0]};
      for (int i = 1; i < 8; ++i) {
        if (s[i] != s[i - 1]) values.push_back(s[i]);
        run[i] = static_cast<int>(values.size()) - 1;
      }
      int rank = 0;
      do {
        Point expect;
        for (int i = 0; i < 8; ++i) expect[i] = values[static_cast<size_t>(run[i])];
        Point got;
        lpd_re8_decode_rank(rank, s.data(), got.data());
        ASSERT_EQ(got, expect) << "leader " << leader << " entry " << e << " rank " << rank;
        ++rank;
      } while (std::next_permutation(run.begin(), run.end()));
    }
  }
}

// For r = 1 and 2 every Voronoi index gives a distinct RE8 point congruent to k G modulo 2^r RE8.
TEST(LpdAvqTest, VoronoiVectorsAreDistinctAndCongruentToKG) {
  for (int r : {1, 2}) {
    const int m = 1 << r;
    const uint32_t total = 1u << (8 * r);
    std::set<Point> seen;
    for (uint32_t code = 0; code < total; ++code) {
      int32_t k[8];
      // Reads the code as eight digits of r bits, lowest first. For r = 2, code 0x1B gives k = (3,
      // 2, 1, 0, 0, 0, 0, 0).
      for (int i = 0; i < 8; ++i) k[i] = static_cast<int32_t>((code >> (r * i)) & static_cast<uint32_t>(m - 1));
      Point v;
      lpd_re8_voronoi_vector(k, r, v.data());
      ASSERT_TRUE(InRe8(v));
      Point y;
      // Writes the product k G out by hand. For k = (1, 1, 0, 0, 0, 0, 0, 1) it gives y = (7, 3,
      // 1, 1, 1, 1, 1, 1), whose sum is 16.
      y[0] = 4 * k[0] + k[7];
      for (int i = 1; i < 7; ++i) {
        y[0] += 2 * k[i];
        y[i] = 2 * k[i] + k[7];
      }
      y[7] = k[7];
      Point q;
      for (int i = 0; i < 8; ++i) {
        // Divisibility is checked first, so the division below is exact and q is the lattice point
        // that separates y from v.
        ASSERT_EQ((y[i] - v[i]) % m, 0);
        q[i] = (y[i] - v[i]) / m;
      }
      ASSERT_TRUE(InRe8(q)) << "r " << r << " code " << code;
      seen.insert(v);
    }
    EXPECT_EQ(seen.size(), total);
  }
}

// Brute force: every lattice point with components within 3 of x (per parity class).
double BruteNearest(const double* x, bool re8) {
  double best = 1e300;
  // 2D8 holds only even components, so the odd pass runs for RE8 alone.
  for (int parity = 0; parity < (re8 ? 2 : 1); ++parity) {
    std::array<std::array<int, 4>, 8> cand;
    for (int i = 0; i < 8; ++i) {
      // Moves up to the first value of the wanted parity, then takes four values 2 apart. For x =
      // 0.4 the even candidates are -2, 0, 2 and 4. The added 2 keeps the remainder nonnegative
      // for negative c.
      int c = static_cast<int>(std::floor(x[i])) - 3;
      while (((c % 2) + 2) % 2 != parity) ++c;
      for (int j = 0; j < 4; ++j) cand[i][j] = c + 2 * j;
    }
    // Two bits per component choose among its four candidates, which makes 4^8 = 65536
    // combinations.
    for (int code = 0; code < 65536; ++code) {
      int sum = 0;
      double d = 0;
      for (int i = 0; i < 8; ++i) {
        const int v = cand[i][(code >> (2 * i)) & 3];
        sum += v;
        d += (x[i] - v) * (x[i] - v);
      }
      if (((sum % 4) + 4) % 4 == 0 && d < best) best = d;
    }
  }
  return best;
}

TEST(LpdAvqTest, NearestPointsAgreeWithBruteForce) {
  // Halfway cases round away from zero (two of them, so the sum needs no correction).
  const double minus_one[8] = {-1, -1, 0, 0, 0, 0, 0, 0};
  const double plus_one[8] = {1, 1, 0, 0, 0, 0, 0, 0};
  Point p;
  lpd_re8_nearest_2d8(minus_one, p.data());
  EXPECT_EQ(p[0], -2);
  lpd_re8_nearest_2d8(plus_one, p.data());
  EXPECT_EQ(p[0], 2);

  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-6.0, 6.0);
  for (int trial = 0; trial < 120; ++trial) {
    double x[8];
    for (double& v : x) v = u(rng);
    for (bool re8 : {false, true}) {
      if (re8) {
        lpd_re8_nearest_point(x, p.data());
        ASSERT_TRUE(InRe8(p));
      } else {
        lpd_re8_nearest_2d8(x, p.data());
        int sum = 0;
        for (int v : p) {
          ASSERT_EQ(v % 2, 0);
          sum += v;
        }
        ASSERT_EQ(sum % 4, 0);
      }
      double d = 0;
      for (int i = 0; i < 8; ++i) d += (x[i] - p[i]) * (x[i] - p[i]);
      // Compares distances rather than points, because two lattice points can be equally near.
      EXPECT_NEAR(d, BruteNearest(x, re8), 1e-9) << "trial " << trial << (re8 ? " RE8" : " 2D8");
    }
  }
}

}  // namespace

}  // namespace lpd_avq_test
