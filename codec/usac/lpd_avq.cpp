#include "codec/usac/lpd_avq.h"

#include <cmath>

#include "usac/usac_avq_re8_tables.h"

namespace {

using namespace usac_tables;

constexpr int32_t kDim = 8;

// What ReadUnary gives for a code longer than kLpdAvqMaxUnary 1-bits.
constexpr int32_t kUnaryTooLong = -1;

// Unary code: 1-bits up to a 0-bit or the end of the data, or kUnaryTooLong.
int32_t ReadUnary(BitReader* r) {
  int32_t u = 0;
  while (bitreader_remaining(r) > 0 && bitreader_read(r, 1) == 1) {
    if (++u > kLpdAvqMaxUnary) return kUnaryTooLong;
  }
  return u;
}

bool ValidArgs(const BitReader* r, int32_t nk_mode, int32_t count) {
  return r != nullptr && nk_mode >= 0 && nk_mode <= 3 && count >= 1 && count <= kLpdAvqMaxVectors;
}

// Base codebook and extension order of a codebook number; false when either exceeds 16.
bool Split(int32_t qn, int32_t* n, int32_t* r) {
  *r = qn >= 5 ? (qn - 3) / 2 : 0;
  *n = qn - 2 * *r;
  return *n <= 16 && *r <= 16;
}

// Reads the base index (4n bits, at most 16 per read) and the Voronoi indices of one vector.
void ReadIndices(BitReader* reader, int32_t n, int32_t r, uint32_t* index, int32_t* k) {
  uint32_t v = 0;
  for (int32_t left = 4 * n; left > 0; left -= 16) {
    const int32_t take = left < 16 ? left : 16;
    v = (v << take) | bitreader_read(reader, take);
  }
  *index = v;
  for (int32_t i = 0; i < kDim; ++i) k[i] = r > 0 ? static_cast<int32_t>(bitreader_read(reader, r)) : 0;
}

// Even integer nearest to x, halfway cases away from zero.
int32_t RoundEven(double x) {
  if (x >= 0) return 2 * (static_cast<int32_t>(std::floor(x + 1.0)) / 2);
  return -2 * (static_cast<int32_t>(std::floor(1.0 - x)) / 2);
}

}  // namespace

DecResult lpd_avq_read_qn(BitReader* reader, int32_t nk_mode, int32_t count, int32_t* qn) {
  if (!ValidArgs(reader, nk_mode, count) || qn == nullptr) return DecResult::kLpdArgument;
  if (nk_mode == 1) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t u = ReadUnary(reader);
      if (u == kUnaryTooLong) return DecResult::kLpdAvq;
      qn[i] = u == 0 ? 0 : u + 1;
    }
    return DecResult::kOk;
  }
  for (int32_t i = 0; i < count; ++i) qn[i] = static_cast<int32_t>(bitreader_read(reader, 2)) + 2;
  for (int32_t i = 0; i < count; ++i) {
    if (qn[i] != 5) continue;
    const int32_t u = ReadUnary(reader);
    if (u == kUnaryTooLong) return DecResult::kLpdAvq;
    if (nk_mode == 2) {
      qn[i] = u == 0 ? 0 : u + 4;
    } else {
      qn[i] = u == 0 ? 5 : u == 1 ? 6 : u == 2 ? 0 : u + 4;
    }
  }
  return DecResult::kOk;
}

namespace {

// One AVQ block: decoded into `out` (8 values per vector), or only read when `out` is null, which
// also fails when the data ends between vectors.
DecResult ReadBlock(BitReader* reader, int32_t nk_mode, int32_t count, int32_t* out) {
  int32_t qn[kLpdAvqMaxVectors];
  if (const DecResult rc = lpd_avq_read_qn(reader, nk_mode, count, qn); rc != DecResult::kOk) return rc;
  for (int32_t v = 0; v < count; ++v) {
    int32_t n, r;
    if (!Split(qn[v], &n, &r)) return DecResult::kLpdAvq;
    uint32_t index;
    int32_t k[kDim];
    ReadIndices(reader, n, r, &index, k);
    if (out == nullptr) {
      if (v + 1 < count && bitreader_remaining(reader) == 0) return DecResult::kLpdAvq;
      continue;
    }
    int32_t* y = out + kDim * v;
    if (qn[v] > kLpdAvqMaxQn) return DecResult::kLpdAvq;
    if (qn[v] <= 4) {
      lpd_re8_decode_base_index(qn[v], index, y);
      continue;
    }
    int32_t ext[kDim];
    lpd_re8_decode_base_index(n, index, y);
    lpd_re8_voronoi_vector(k, r, ext);
    for (int32_t i = 0; i < kDim; ++i) y[i] = y[i] * (1 << r) + ext[i];
  }
  return DecResult::kOk;
}

}  // namespace

DecResult lpd_avq_decode(BitReader* reader, int32_t nk_mode, int32_t count, int32_t* out) {
  if (out == nullptr) return DecResult::kLpdArgument;
  return ReadBlock(reader, nk_mode, count, out);
}

DecResult lpd_avq_skip(BitReader* reader, int32_t nk_mode, int32_t count) {
  return ReadBlock(reader, nk_mode, count, nullptr);
}

void lpd_re8_decode_base_index(int32_t n, uint32_t index, int32_t* point) {
  for (int32_t i = 0; i < kDim; ++i) point[i] = 0;
  const int32_t* leaders;
  const int32_t* offsets;
  int32_t count;
  if (n == 2 || n == 3) {
    leaders = usac_avq_re8_tables_q3_leaders;
    offsets = usac_avq_re8_tables_q3_offsets;
    count = 9;
  } else if (n == 4) {
    leaders = usac_avq_re8_tables_q4_leaders;
    offsets = usac_avq_re8_tables_q4_offsets;
    count = 28;
  } else {
    return;
  }
  int32_t j = 0;
  while (j + 1 < count && static_cast<uint32_t>(offsets[j + 1]) <= index) ++j;
  const int32_t leader = leaders[j];
  const int32_t first = usac_avq_re8_tables_leader_sign_first[leader];
  const int32_t last = first + usac_avq_re8_tables_leader_sign_count[leader] - 1;
  int32_t e = first;
  while (e < last && static_cast<uint32_t>(usac_avq_re8_tables_sign_offsets[e + 1]) <= index) ++e;
  const int32_t rank = static_cast<int32_t>(index) - usac_avq_re8_tables_sign_offsets[e];
  const int32_t code = usac_avq_re8_tables_sign_codes[e];
  int32_t signed_leader[kDim];
  for (int32_t i = 0; i < kDim; ++i) {
    const int32_t a = usac_avq_re8_tables_absolute_leaders[leader][i];
    signed_leader[i] = (code >> (7 - i)) & 1 ? -a : a;
  }
  lpd_re8_decode_rank(rank, signed_leader, point);
}

void lpd_re8_decode_rank(int32_t rank, const int32_t* signed_leader, int32_t* point) {
  static constexpr int32_t kFactorial[9] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320};
  int32_t value[kDim];
  int32_t w[kDim];
  int32_t q = 0;
  for (int32_t i = 0; i < kDim; ++i) {
    if (q > 0 && signed_leader[i] == value[q - 1]) {
      ++w[q - 1];
    } else {
      value[q] = signed_leader[i];
      w[q++] = 1;
    }
  }
  if (q == 1) {
    for (int32_t i = 0; i < kDim; ++i) point[i] = value[0];
    return;
  }
  // With m places left there are `total` = m! / prod w_j! arrangements, of which those that put
  // a_j next are total * w_j / m. Comparing t * m against total * w_j finds the value without a
  // division per candidate; all products stay below 8 * 8! in 32 bits.
  // x / m for x < 2^19 and m = 1..8 as a multiplication by ceil(2^32 / m), exact in that range.
  static constexpr uint64_t kReciprocal[9] = {0,          4294967296, 2147483648, 1431655766, 1073741824,
                                              858993460,  715827883,  613566757,  536870912};
  uint32_t total = 40320;
  for (int32_t j = 0; j < q; ++j) total /= static_cast<uint32_t>(kFactorial[w[j]]);
  uint32_t t = static_cast<uint32_t>(rank);
  for (int32_t pos = 0; pos < kDim; ++pos) {
    const auto m = static_cast<uint32_t>(kDim - pos);
    uint32_t tm = t * m;
    int32_t j = 0;
    for (; j < q; ++j) {
      if (w[j] == 0) continue;
      const uint32_t cw = total * static_cast<uint32_t>(w[j]);
      if (tm < cw) break;
      tm -= cw;
    }
    if (j == q) {  // an out-of-range rank lands on the last value still available
      j = q - 1;
      while (w[j] == 0) --j;
      tm = 0;
    }
    point[pos] = value[j];
    total = static_cast<uint32_t>((total * static_cast<uint64_t>(w[j]) * kReciprocal[m]) >> 32);
    t = static_cast<uint32_t>((tm * kReciprocal[m]) >> 32);
    --w[j];
  }
}

void lpd_re8_voronoi_vector(const int32_t* k, int32_t r, int32_t* point) {
  int32_t y[kDim];
  y[0] = 4 * k[0] + k[7];
  for (int32_t i = 1; i <= 6; ++i) {
    y[0] += 2 * k[i];
    y[i] = 2 * k[i] + k[7];
  }
  y[7] = k[7];
  const double m = static_cast<double>(int64_t{1} << r);
  double z[kDim];
  for (int32_t i = 0; i < kDim; ++i) z[i] = (y[i] - (i == 0 ? 2.0 : 0.0)) / m;
  int32_t v[kDim];
  lpd_re8_nearest_point(z, v);
  for (int32_t i = 0; i < kDim; ++i) point[i] = y[i] - static_cast<int32_t>(m) * v[i];
}

void lpd_re8_nearest_2d8(const double* x, int32_t* point) {
  int32_t sum = 0;
  for (int32_t i = 0; i < kDim; ++i) {
    point[i] = RoundEven(x[i]);
    sum += point[i];
  }
  if (sum % 4 == 0) return;
  int32_t worst = 0;
  double worst_error = -1.0;
  for (int32_t i = 0; i < kDim; ++i) {
    const double e = std::fabs(x[i] - point[i]);
    if (e > worst_error) {
      worst_error = e;
      worst = i;
    }
  }
  point[worst] += x[worst] - point[worst] < 0 ? -2 : 2;
}

void lpd_re8_nearest_point(const double* x, int32_t* point) {
  int32_t y0[kDim];
  int32_t y1[kDim];
  double shifted[kDim];
  for (int32_t i = 0; i < kDim; ++i) shifted[i] = x[i] - 1.0;
  lpd_re8_nearest_2d8(x, y0);
  lpd_re8_nearest_2d8(shifted, y1);
  double e = 0;
  for (int32_t i = 0; i < kDim; ++i) {
    ++y1[i];
    const double d0 = x[i] - y0[i];
    const double d1 = x[i] - y1[i];
    e += d0 * d0 - d1 * d1;
  }
  for (int32_t i = 0; i < kDim; ++i) point[i] = e < 0 ? y0[i] : y1[i];
}
