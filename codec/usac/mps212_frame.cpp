#include "codec/usac/mps212_frame.h"

#include <cstddef>
#include <cstring>

#include "codec/usac/mps212_bands.h"
#include "usac/mps212_huffman_tables.h"

namespace {

namespace t = usac_tables;

enum DataType : int32_t { kCld = 0, kIcc = 1, kIpd = 2 };

// ---------------------------------------------------------------------------------------------
// Huffman decoding through binary trees built at compile time from the standard's code tables.
// Walking a tree bit by bit gives the same result as comparing the bits read so far with every
// code after each bit, including the failure after 24 bits when no code matches.

inline constexpr int32_t kEscape = 255;     // above every symbol 16 h + l (h, l <= 9)
inline constexpr int32_t kMaxNodes = 128;   // the largest table (101 codes) needs 100 inner nodes
inline constexpr int32_t kMaxCodeBits = 24;

struct HuffTree {
  // child[node][bit]: > 0 inner node, < 0 leaf -(symbol + 1), 0 no code continues this way.
  int16_t child[kMaxNodes][2];
};

// One row of a table: first-band and 1D rows are [value, length, code]; 2D rows are
// [h, l, 16 h + l, length, code] with the escape as [-1, -1, -1, length, code].
template <std::size_t N, std::size_t W>
constexpr HuffTree BuildTree(const int32_t (&rows)[N][W]) {
  static_assert(W == 3 || W == 5);
  HuffTree tree{};
  int32_t used = 1;
  for (std::size_t i = 0; i < N; ++i) {
    const int32_t* row = rows[i];
    const int32_t symbol = W == 3 ? row[0] : (row[0] < 0 ? kEscape : row[2]);
    const int32_t length = row[W - 2];
    const int64_t code = row[W - 1];
    if (length < 1 || length > kMaxCodeBits || symbol < 0 || symbol > kEscape) throw "bad Huffman row";
    int32_t node = 0;
    for (int32_t b = length - 1; b > 0; --b) {
      int16_t& c = tree.child[node][(code >> b) & 1];
      if (c < 0) throw "Huffman code is a prefix of another";
      if (c == 0) {
        if (used >= kMaxNodes) throw "Huffman tree too large";
        c = static_cast<int16_t>(used++);
      }
      node = c;
    }
    int16_t& leaf = tree.child[node][code & 1];
    if (leaf != 0) throw "Huffman code collides";
    leaf = static_cast<int16_t>(-(symbol + 1));
  }
  return tree;
}

#define MPS_TREE(name) BuildTree(t::mps212_huffman_tables_##name)

constexpr HuffTree kFirstBand[3] = {MPS_TREE(cld_first_band), MPS_TREE(icc_first_band), MPS_TREE(ipd_first_band)};
// [type][0 = frequency differences, 1 = time differences]
constexpr HuffTree k1d[3][2] = {{MPS_TREE(cld_1d_DF), MPS_TREE(cld_1d_DT)},
                                {MPS_TREE(icc_1d_DF), MPS_TREE(icc_1d_DT)},
                                {MPS_TREE(ipd_1d_DF), MPS_TREE(ipd_1d_DT)}};
// Frequency pairs [type][DF/DT][LAV index in the order of the LAV code of that type].
constexpr HuffTree kFreqPair[3][2][4] = {
    {{MPS_TREE(cld_2d_FP_DF_lav3), MPS_TREE(cld_2d_FP_DF_lav5), MPS_TREE(cld_2d_FP_DF_lav7),
      MPS_TREE(cld_2d_FP_DF_lav9)},
     {MPS_TREE(cld_2d_FP_DT_lav3), MPS_TREE(cld_2d_FP_DT_lav5), MPS_TREE(cld_2d_FP_DT_lav7),
      MPS_TREE(cld_2d_FP_DT_lav9)}},
    {{MPS_TREE(icc_2d_FP_DF_lav1), MPS_TREE(icc_2d_FP_DF_lav3), MPS_TREE(icc_2d_FP_DF_lav5),
      MPS_TREE(icc_2d_FP_DF_lav7)},
     {MPS_TREE(icc_2d_FP_DT_lav1), MPS_TREE(icc_2d_FP_DT_lav3), MPS_TREE(icc_2d_FP_DT_lav5),
      MPS_TREE(icc_2d_FP_DT_lav7)}},
    // IPD LAV indices 0..3 are LAV 7, 1, 3, 5.
    {{MPS_TREE(ipd_2d_FP_DF_lav7), MPS_TREE(ipd_2d_FP_DF_lav1), MPS_TREE(ipd_2d_FP_DF_lav3),
      MPS_TREE(ipd_2d_FP_DF_lav5)},
     {MPS_TREE(ipd_2d_FP_DT_lav7), MPS_TREE(ipd_2d_FP_DT_lav1), MPS_TREE(ipd_2d_FP_DT_lav3),
      MPS_TREE(ipd_2d_FP_DT_lav5)}}};
// Time pairs [CLD/ICC][DF/DT][LAV index]; IPD has none.
constexpr HuffTree kTimePair[2][2][4] = {
    {{MPS_TREE(cld_2d_TP_DF_lav3), MPS_TREE(cld_2d_TP_DF_lav5), MPS_TREE(cld_2d_TP_DF_lav7),
      MPS_TREE(cld_2d_TP_DF_lav9)},
     {MPS_TREE(cld_2d_TP_DT_lav3), MPS_TREE(cld_2d_TP_DT_lav5), MPS_TREE(cld_2d_TP_DT_lav7),
      MPS_TREE(cld_2d_TP_DT_lav9)}},
    {{MPS_TREE(icc_2d_TP_DF_lav1), MPS_TREE(icc_2d_TP_DF_lav3), MPS_TREE(icc_2d_TP_DF_lav5),
      MPS_TREE(icc_2d_TP_DF_lav7)},
     {MPS_TREE(icc_2d_TP_DT_lav1), MPS_TREE(icc_2d_TP_DT_lav3), MPS_TREE(icc_2d_TP_DT_lav5),
      MPS_TREE(icc_2d_TP_DT_lav7)}}};
constexpr HuffTree kLavIndex = MPS_TREE(lav_index_code);

#undef MPS_TREE

// The trees must be indexed by the LAV order of the table file.
static_assert(t::mps212_huffman_tables_lav_by_index_cld[0] == 3 && t::mps212_huffman_tables_lav_by_index_cld[3] == 9);
static_assert(t::mps212_huffman_tables_lav_by_index_icc[0] == 1 && t::mps212_huffman_tables_lav_by_index_icc[3] == 7);
static_assert(t::mps212_huffman_tables_lav_by_index_ipd[0] == 7 && t::mps212_huffman_tables_lav_by_index_ipd[1] == 1 &&
              t::mps212_huffman_tables_lav_by_index_ipd[2] == 3 && t::mps212_huffman_tables_lav_by_index_ipd[3] == 5);

constexpr const int32_t* kLavByIndex[3] = {t::mps212_huffman_tables_lav_by_index_cld,
                                           t::mps212_huffman_tables_lav_by_index_icc,
                                           t::mps212_huffman_tables_lav_by_index_ipd};

// Reads single bits from a local copy of the reader: the symbol loops are the parser's hot path.
struct Bits {
  const uint8_t* data;
  uint64_t length;
  uint64_t pos;

  explicit Bits(const BitReader* r) : data(r->data), length(r->length_bits), pos(r->position) {}
  void Store(BitReader* r) const { r->position = pos; }
  uint32_t Bit() {
    const uint64_t p = pos++;
    return p < length ? (data[p >> 3] >> (7 - (p & 7))) & 1u : 0u;
  }
  uint32_t Read(int32_t n) {
    uint32_t v = 0;
    for (int32_t i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
};

// What Decode gives when no code matches: not a symbol of any table.
inline constexpr int32_t kNoSymbol = -1;

// The symbol, or kNoSymbol when no code matches within 24 bits (all 24 bits are then consumed).
int32_t Decode(Bits* b, const HuffTree& tree) {
  int32_t node = 0;
  for (int32_t depth = 1; depth <= kMaxCodeBits; ++depth) {
    const int32_t c = tree.child[node][b->Bit()];
    if (c < 0) return -c - 1;
    if (c == 0) {
      b->pos += static_cast<uint64_t>(kMaxCodeBits - depth);
      return kNoSymbol;
    }
    node = c;
  }
  return kNoSymbol;
}

// ---------------------------------------------------------------------------------------------
// Grouped PCM.

struct PcmGroup {
  int32_t levels;
  int32_t group;
};
constexpr PcmGroup kPcmGroups[] = {{3, 5},  {4, 1},  {7, 6},  {8, 1},  {11, 2}, {13, 4}, {15, 1},
                                   {16, 1}, {19, 4}, {25, 3}, {26, 1}, {31, 1}, {51, 4}};

int32_t BitWidth(uint64_t v) {
  int32_t n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

// False for a level count without a group size (nothing read).
bool ReadGroupedPcm(Bits* b, int32_t levels, int32_t count, int32_t* out) {
  const int32_t group = mps212_pcm_group_size(levels);
  if (group == 0) return false;
  for (int32_t i = 0; i < count; i += group) {
    const int32_t g = count - i < group ? count - i : group;
    uint64_t span = 1;  // levels^g, at most 51^4
    for (int32_t k = 0; k < g; ++k) span *= static_cast<uint64_t>(levels);
    uint32_t value = b->Read(BitWidth(span - 1));
    for (int32_t k = g - 1; k >= 0; --k) {
      out[i + k] = static_cast<int32_t>(value % static_cast<uint32_t>(levels));
      value /= static_cast<uint32_t>(levels);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Parameter data of one type.

inline constexpr int32_t kStrides[4] = {1, 2, 5, 28};
inline constexpr int32_t kCldOffset = 15;  // fine CLD index of 0 dB

// One coded set as read, on its data bands, before the differences are resolved.
struct CodedSet {
  int32_t value[kMps212MaxBands];  // coded domain: signed CLD, ICC, 8-level IPD
  int32_t lsb[kMps212MaxBands];    // IPD fine Huffman data: the extra bit per data band
  int32_t time;                    // 1: time differences
  int32_t pcm;
  int32_t coarse;
  int32_t stride;
  int32_t data_bands;
  int32_t forwards;  // the group's time-difference direction
  int32_t partner;   // coded index of the other set of a pair, -1 for a single set
  int32_t second;    // 1 for the second set of a pair
  int32_t resolved;
};

struct TypeScratch {
  CodedSet coded[kMps212MaxSets + 1];  // a pair announced on the last coded set has a ninth set
  int32_t escape_at[kMps212MaxBands];
  int32_t escape_values[2 * kMps212MaxBands];
};

// Value on the coded scale of a stored fine index, as a time-difference reference.
int32_t ToCoded(int32_t type, int32_t stored, int32_t coarse) {
  switch (type) {
    case kCld: {
      const int32_t s = stored - kCldOffset;
      return coarse != 0 ? s / 2 : s;
    }
    case kIcc:
      return coarse != 0 ? stored / 2 : stored;
    default:
      return stored / 2;  // IPD differences are coded on 8 levels
  }
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Stored fine index of a resolved coded value. Stored values are kept inside their ranges so a
// corrupt stream cannot make them grow without bound through frame after frame of differences.
int32_t ToStored(int32_t type, const CodedSet& c, int32_t value, int32_t lsb) {
  switch (type) {
    case kCld: {
      int32_t fine = value;
      if (c.coarse != 0) fine = value == 7 ? 15 : (value == -7 ? -15 : 2 * value);
      return Clamp(fine + kCldOffset, 0, 30);
    }
    case kIcc:
      return Clamp(c.coarse != 0 ? 2 * value : value, 0, 7);
    default:
      if (c.pcm != 0 && c.coarse == 0) return value & 15;
      if (c.coarse != 0) return 2 * (value & 7);
      return 2 * (value & 7) + (lsb & 1);
  }
}

// A value of the first-band table: absolute on the coded scale (CLD offset by 15).
int32_t FirstBand(Bits* b, int32_t type, bool* ok) {
  const int32_t s = Decode(b, kFirstBand[type]);
  if (s == kNoSymbol) *ok = false;
  return type == kCld ? s - kCldOffset : s;
}

// A one-dimensional difference: a sign bit follows non-zero CLD and ICC values.
int32_t OneDim(Bits* b, int32_t type, int32_t time, bool* ok) {
  int32_t s = Decode(b, k1d[type][time]);
  if (s == kNoSymbol) {
    *ok = false;
    return 0;
  }
  if (type != kIpd && s != 0 && b->Bit() != 0) s = -s;
  return s;
}

int32_t LavOf(Bits* b, bool* ok) {
  const int32_t i = Decode(b, kLavIndex);
  if (i == kNoSymbol || i > 3) {
    *ok = false;
    return 1;
  }
  return i;
}

// A two-dimensional symbol into the pair (x, y); false for the escape.
bool Restore(Bits* b, int32_t type, int32_t lav, int32_t symbol, int32_t* x, int32_t* y) {
  if (symbol == kEscape) return false;
  const int32_t h = symbol / 16;
  const int32_t l = symbol % 16;
  int32_t sx = h + l;
  int32_t sy = h - l;
  if (sx > lav) {
    sx = 2 * lav + 1 - sx;
    sy = -sy;
  }
  if (type != kIpd) {
    if (sx + sy != 0 && b->Bit() != 0) {
      sx = -sx;
      sy = -sy;
    }
    if (sx != sy && b->Bit() != 0) {
      const int32_t tmp = sx;
      sx = sy;
      sy = tmp;
    }
  }
  *x = sx;
  *y = sy;
  return true;
}

// Escaped pairs after all pairs: grouped PCM of 2 LAV + 1 levels, first all first values of the
// escaped pairs, then all second values, each minus LAV.
bool ReadEscapes(Bits* b, TypeScratch* s, int32_t count, int32_t lav, int32_t* first, int32_t first_step,
                 int32_t* second, int32_t second_step) {
  if (count == 0) return true;
  if (!ReadGroupedPcm(b, 2 * lav + 1, 2 * count, s->escape_values)) return false;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t at = s->escape_at[i];
    first[at * first_step] = s->escape_values[i] - lav;
    second[at * second_step] = s->escape_values[count + i] - lav;
  }
  return true;
}

// Frequency pairs of one set: band 0 with the first-band table for frequency differences, then
// pairs of bands, the escaped pairs, and an odd band left over with the 1D frequency table.
bool FreqPairs(Bits* b, TypeScratch* s, int32_t type, CodedSet* c) {
  bool ok = true;
  const int32_t lav_index = LavOf(b, &ok);
  if (!ok) return false;
  const int32_t lav = kLavByIndex[type][lav_index];
  const HuffTree& tree = kFreqPair[type][c->time][lav_index];
  int32_t k = 0;
  if (c->time == 0) {
    c->value[0] = FirstBand(b, type, &ok);
    k = 1;
  }
  int32_t escapes = 0;
  for (; ok && k + 1 < c->data_bands; k += 2) {
    const int32_t symbol = Decode(b, tree);
    if (symbol == kNoSymbol) return false;
    if (!Restore(b, type, lav, symbol, &c->value[k], &c->value[k + 1])) s->escape_at[escapes++] = k;
  }
  if (!ok || !ReadEscapes(b, s, escapes, lav, c->value, 1, c->value + 1, 1)) return false;
  if (k < c->data_bands) c->value[k] = OneDim(b, type, 0, &ok);  // an odd band left over
  return ok;
}

bool TimePairs(Bits* b, TypeScratch* s, int32_t type, CodedSet* c0, CodedSet* c1) {
  bool ok = true;
  const int32_t lav_index = LavOf(b, &ok);
  if (!ok) return false;
  const int32_t lav = kLavByIndex[type][lav_index];
  const HuffTree& tree = kTimePair[type][c0->time != 0 || c1->time != 0 ? 1 : 0][lav_index];
  int32_t k = 0;
  if (c0->time == 0 || c1->time == 0) {
    c0->value[0] = FirstBand(b, type, &ok);
    c1->value[0] = FirstBand(b, type, &ok);
    k = 1;
  }
  int32_t escapes = 0;
  for (; ok && k < c0->data_bands; ++k) {
    const int32_t symbol = Decode(b, tree);
    if (symbol == kNoSymbol) return false;
    if (!Restore(b, type, lav, symbol, &c0->value[k], &c1->value[k])) s->escape_at[escapes++] = k;
  }
  return ok && ReadEscapes(b, s, escapes, lav, c0->value, 1, c1->value, 1);
}

// EcDataPair of one group: one set, or two when `c1` is given.
bool ReadGroup(Bits* b, TypeScratch* s, int32_t type, bool allow_past, CodedSet* c0, CodedSet* c1) {
  const bool pair = c1 != nullptr;
  CodedSet* sets[2] = {c0, c1};
  const int32_t count = pair ? 2 : 1;
  if (c0->pcm != 0) {
    // Level counts 31/15 (CLD), 8/4 (ICC), 16/8 (IPD) group one value each: plain numbers.
    const int32_t bits = (type == kCld ? 5 : (type == kIcc ? 3 : 4)) - (c0->coarse != 0 ? 1 : 0);
    const int32_t offset = type == kCld ? (c0->coarse != 0 ? 7 : kCldOffset) : 0;
    for (int32_t i = 0; i < count; ++i)
      for (int32_t k = 0; k < c0->data_bands; ++k) sets[i]->value[k] = static_cast<int32_t>(b->Read(bits)) - offset;
    return true;
  }
  c0->time = (pair || allow_past) ? static_cast<int32_t>(b->Bit()) : 0;
  if (pair) c1->time = (c0->time == 0 || allow_past) ? static_cast<int32_t>(b->Bit()) : 0;
  const bool two_dim = b->Bit() != 0;
  bool ok = true;
  if (two_dim) {
    const bool time_pairs = pair && b->Bit() != 0;
    if (time_pairs) {
      if (type == kIpd) return false;  // IPD has no time-pair tables
      ok = TimePairs(b, s, type, c0, c1);
    } else {
      for (int32_t i = 0; ok && i < count; ++i) ok = FreqPairs(b, s, type, sets[i]);
    }
  } else {
    for (int32_t i = 0; ok && i < count; ++i) {
      CodedSet* c = sets[i];
      int32_t k = 0;
      if (c->time == 0) {
        c->value[0] = FirstBand(b, type, &ok);
        k = 1;
      }
      for (; ok && k < c->data_bands; ++k) c->value[k] = OneDim(b, type, c->time, &ok);
    }
  }
  if (!ok) return false;
  int32_t forwards = 0;
  if (pair) {
    if (c0->time != 0 && !allow_past) {
      forwards = 1;
    } else if (c1->time == 0) {
      forwards = static_cast<int32_t>(b->Bit());
    }
  }
  c0->forwards = forwards;
  if (pair) c1->forwards = forwards;
  if (type == kIpd && c0->coarse == 0) {
    for (int32_t i = 0; i < count; ++i)
      for (int32_t k = 0; k < c0->data_bands; ++k) sets[i]->lsb[k] = static_cast<int32_t>(b->Bit());
  }
  return true;
}

// Where the values of one type live in the frame, and their default.
struct TypeView {
  int32_t (*sets)[kMps212MaxBands];
  int32_t* valid;
  const int32_t* history;  // null without a valid history
  int32_t default_value;
  int32_t bands;
};

// Expands data-band values into parameter bands.
void Expand(int32_t type, const CodedSet& c, const int32_t* values, int32_t bands, int32_t* out) {
  for (int32_t k = 0; k < c.data_bands; ++k) {
    const int32_t stored = ToStored(type, c, values[k], c.lsb[k]);
    const int32_t end = (k + 1) * c.stride < bands ? (k + 1) * c.stride : bands;
    for (int32_t p = k * c.stride; p < end; ++p) out[p] = stored;
  }
}

// Values of a set on the coded scale: frequency differences summed, time differences added to
// `ref` (parameter bands, stored scale; sampled at the first band of each data band).
bool Accumulate(int32_t type, const CodedSet& c, const int32_t* ref, int32_t* values) {
  if (c.pcm != 0) {
    std::memcpy(values, c.value, sizeof(c.value));
    return true;
  }
  if (c.time == 0) {
    int32_t sum = 0;
    for (int32_t k = 0; k < c.data_bands; ++k) values[k] = sum = sum + c.value[k];
  } else {
    if (ref == nullptr) return false;
    for (int32_t k = 0; k < c.data_bands; ++k) values[k] = ToCoded(type, ref[k * c.stride], c.coarse) + c.value[k];
  }
  if (type == kIpd)
    for (int32_t k = 0; k < c.data_bands; ++k) values[k] &= 7;
  return true;
}

// EcData of one type over `bands` bands: reads the data modes and the coded groups, then resolves
// every set in order, time differences and keep modes against the set before it (the first set
// against the history). False when the data fail.
bool ReadType(Bits* b, TypeScratch* s, int32_t type, int32_t sets, bool independent, TypeView* v,
              int32_t* last_coarse) {
  int32_t mode[kMps212MaxSets];
  int32_t coded_of[kMps212MaxSets];
  int32_t coded = 0;
  for (int32_t ps = 0; ps < sets; ++ps) {
    mode[ps] = static_cast<int32_t>(b->Read(2));
    coded_of[ps] = mode[ps] == 3 ? coded++ : -1;
  }
  for (int32_t ci = 0; ci < coded;) {
    const bool pair = b->Bit() != 0;
    CodedSet* c0 = &s->coded[ci];
    std::memset(c0, 0, sizeof(*c0));
    c0->coarse = static_cast<int32_t>(b->Bit());
    c0->stride = kStrides[b->Read(2)];
    c0->data_bands = v->bands > 0 ? (v->bands - 1) / c0->stride + 1 : 0;
    c0->pcm = static_cast<int32_t>(b->Bit());
    c0->partner = -1;
    CodedSet* c1 = nullptr;
    if (pair) {
      c1 = &s->coded[ci + 1];
      *c1 = *c0;
      c0->partner = ci + 1;
      c1->partner = ci;
      c1->second = 1;
    }
    if (!ReadGroup(b, s, type, !independent || ci > 0, c0, c1)) return false;
    *last_coarse = c0->coarse;
    ci += pair ? 2 : 1;
  }

  int32_t values[kMps212MaxBands];
  int32_t scratch_set[kMps212MaxBands];
  for (int32_t ps = 0; ps < sets; ++ps) {
    const int32_t* prev = ps == 0 ? v->history : (v->valid[ps - 1] != 0 ? v->sets[ps - 1] : nullptr);
    int32_t* out = v->sets[ps];
    if (mode[ps] != 3) {
      if (mode[ps] == 0) {
        for (int32_t p = 0; p < v->bands; ++p) out[p] = v->default_value;
        v->valid[ps] = 1;
      } else if (prev != nullptr) {  // keep; interpolation is not performed, so mode 2 keeps too
        std::memcpy(out, prev, sizeof(int32_t) * kMps212MaxBands);
        v->valid[ps] = 1;
      }
      continue;
    }
    CodedSet& c = s->coded[coded_of[ps]];
    if (c.resolved != 0) continue;
    if (c.partner >= 0 && c.second == 0 && c.forwards != 0) {
      // Forwards: the second set is decoded first against this set's reference, and this set is
      // the second minus its differences.
      const CodedSet& c2 = s->coded[c.partner];
      int32_t ps2 = -1;  // none when the pair was announced on the last coded set
      for (int32_t q = ps + 1; q < sets; ++q)
        if (coded_of[q] == c.partner) ps2 = q;
      int32_t* second = ps2 >= 0 ? v->sets[ps2] : scratch_set;
      int32_t second_values[kMps212MaxBands];
      if (!Accumulate(type, c2, prev, second_values)) return false;
      if (c.time != 0 && c.pcm == 0) {
        for (int32_t k = 0; k < c.data_bands; ++k) values[k] = second_values[k] - c.value[k];
        if (type == kIpd)
          for (int32_t k = 0; k < c.data_bands; ++k) values[k] &= 7;
      } else if (!Accumulate(type, c, prev, values)) {
        return false;
      }
      Expand(type, c2, second_values, v->bands, second);
      Expand(type, c, values, v->bands, out);
      v->valid[ps] = 1;
      if (ps2 >= 0) v->valid[ps2] = 1;
      s->coded[c.partner].resolved = 1;
      continue;
    }
    if (!Accumulate(type, c, prev, values)) return false;
    Expand(type, c, values, v->bands, out);
    v->valid[ps] = 1;
  }
  return true;
}

// TSD data: transient slots as a combinatorial position code, then a phase per transient slot.
DecResult ReadTsd(Bits* b, int32_t slots, Mps212Frame* f) {
  if (slots > kMps212MaxSlots) return DecResult::kMps212Tsd;
  const int32_t transients = static_cast<int32_t>(b->Read(slots >= 64 ? 5 : 4)) + 1;
  if (transients > slots) return DecResult::kMps212Tsd;
  const uint64_t ways = mps212_binomial(slots, transients);
  const int32_t bits = ways > 1 ? BitWidth(ways - 1) : 0;
  uint64_t position = 0;
  for (int32_t left = bits; left > 0;) {
    const int32_t n = left < 24 ? left : 24;
    position = (position << n) | b->Read(n);
    left -= n;
  }
  int32_t r = transients;
  for (int32_t k = slots - 1; k >= 0 && r > 0; --k) {
    if (k < r) {
      for (int32_t j = 0; j <= k; ++j) f->tsd_transient[j] = 1;
      break;
    }
    const uint64_t w = mps212_binomial(k, r);
    if (position >= w) {
      f->tsd_transient[k] = 1;
      position -= w;
      --r;
    }
  }
  f->transient_slots = transients;
  for (int32_t k = 0; k < slots; ++k)
    if (f->tsd_transient[k] != 0) f->tsd_phase[k] = static_cast<int32_t>(b->Read(3));
  return DecResult::kOk;
}

}  // namespace

int32_t mps212_pcm_group_size(int32_t levels) {
  for (const PcmGroup& g : kPcmGroups)
    if (g.levels == levels) return g.group;
  return 0;
}

DecResult mps212_read_grouped_pcm(BitReader* reader, int32_t levels, int32_t count, int32_t* out) {
  if (reader == nullptr || out == nullptr || count < 0 || mps212_pcm_group_size(levels) == 0) {
    return DecResult::kArgument;
  }
  Bits b(reader);
  ReadGroupedPcm(&b, levels, count, out);  // the level count is known to have a group size
  b.Store(reader);
  return DecResult::kOk;
}

uint64_t mps212_binomial(int32_t n, int32_t k) {
  if (n < 0 || k < 0 || k > n) return 0;
  if (k > n - k) k = n - k;
  // C(n, i + 1) = C(n, i) (n - i) / (i + 1). With the common factors of (n - i) and (i + 1) taken
  // out, the rest of (i + 1) divides C(n, i), so dividing first keeps every step exact and no
  // intermediate exceeds the result.
  uint64_t result = 1;
  for (int32_t i = 0; i < k; ++i) {
    uint64_t num = static_cast<uint64_t>(n - i);
    uint64_t den = static_cast<uint64_t>(i + 1);
    auto gcd = [](uint64_t a, uint64_t c) {
      while (c != 0) {
        const uint64_t r = a % c;
        a = c;
        c = r;
      }
      return a;
    };
    const uint64_t g1 = gcd(num, den);
    num /= g1;
    den /= g1;
    const uint64_t g2 = gcd(result, den);
    result /= g2;
    den /= g2;
    result = result / den * num;  // den is 1 here
  }
  return result;
}

DecResult mps212_parse_frame(BitReader* reader, int32_t independency_flag, int32_t freq_res,
                             int32_t temp_shape_config, int32_t high_rate_mode, int32_t phase_coding,
                             int32_t ott_bands_phase, int32_t time_slots, Mps212Frame* out, Mps212History* history) {
  if (reader == nullptr || out == nullptr) return DecResult::kArgument;
  std::memset(out, 0, sizeof(*out));
  const int32_t bands = mps212_band_count(freq_res);
  if (bands == kMps212NoBand) return DecResult::kArgument;
  out->bands = bands;
  out->start_position = static_cast<int64_t>(reader->position);
  const int32_t slots = time_slots > 0 ? time_slots : kMps212MaxSlots;
  Bits b(reader);

  // FramingInfo()
  int32_t sets = 1;
  int32_t fixed_slots = 0;
  if (high_rate_mode != 0) {
    fixed_slots = static_cast<int32_t>(b.Bit());
    sets = static_cast<int32_t>(b.Read(3)) + 1;
  }
  out->param_sets = sets;
  if (fixed_slots != 0) {
    int32_t bits = BitWidth(static_cast<uint64_t>(slots - 1));
    if (bits < 1) bits = 1;
    for (int32_t i = 0; i < sets; ++i) out->param_slots[i] = static_cast<int32_t>(b.Read(bits));
  } else {
    for (int32_t i = 0; i < sets; ++i)
      out->param_slots[i] = static_cast<int32_t>(static_cast<int64_t>(slots) * (i + 1) / sets) - 1;
  }
  const bool independent = independency_flag != 0 || b.Bit() != 0;

  TypeScratch scratch;
  const bool have_history = history != nullptr && history->valid != 0;
  int32_t icc_valid[kMps212MaxSets] = {};
  int32_t unused_coarse = 0;
  TypeView cld{out->cld, out->cld_valid, have_history ? history->cld : nullptr, kCldOffset, bands};
  if (!ReadType(&b, &scratch, kCld, sets, independent, &cld, &unused_coarse)) {
    b.Store(reader);
    return DecResult::kMps212Cld;
  }
  TypeView icc{out->icc, icc_valid, have_history ? history->icc : nullptr, 0, bands};
  if (!ReadType(&b, &scratch, kIcc, sets, independent, &icc, &unused_coarse)) {
    b.Store(reader);
    return DecResult::kMps212Icc;
  }
  int32_t phase_mode = 0;
  int32_t ipd_coarse = have_history ? history->ipd_coarse : 0;
  if (phase_coding != 0) {
    phase_mode = static_cast<int32_t>(b.Bit());
    if (phase_mode != 0) {
      out->opd_smoothing = static_cast<int32_t>(b.Bit());
      const int32_t ipd_bands = Clamp(ott_bands_phase, 0, kMps212MaxBands);
      out->ipd_bands = ipd_bands;
      TypeView ipd{out->ipd, out->ipd_valid, have_history ? history->ipd : nullptr, 0, ipd_bands};
      if (!ReadType(&b, &scratch, kIpd, sets, independent, &ipd, &ipd_coarse)) {
        b.Store(reader);
        return DecResult::kMps212Ipd;
      }
    }
  }
  out->ipd_coarse = ipd_coarse;

  // SmgData(): read and discarded, no smoothing is applied.
  if (high_rate_mode != 0) {
    for (int32_t ps = 0; ps < sets; ++ps) {
      const uint32_t smooth_mode = b.Read(2);
      if (smooth_mode >= 2) b.Read(2);  // bsSmoothTime
      if (smooth_mode == 3) {
        const int32_t stride = kStrides[b.Read(2)];
        b.pos += static_cast<uint64_t>(bands > 0 ? (bands - 1) / stride + 1 : 0);  // bsSmgData
      }
    }
  }

  // TempShapeData()
  if (temp_shape_config == 1 || temp_shape_config == 3) {
    out->tsd_enabled = static_cast<int32_t>(b.Bit());
    if (out->tsd_enabled != 0) {
      const DecResult rc = ReadTsd(&b, slots, out);
      if (rc != DecResult::kOk) {
        b.Store(reader);
        return rc;
      }
    }
  } else if (temp_shape_config == 2) {
    if (b.Bit() != 0) {
      b.Read(2);
      b.Store(reader);
      return DecResult::kMps212Shaping;
    }
  }
  b.Store(reader);

  // The frame's last set is the reference of the next frame.
  if (history != nullptr) {
    const int32_t kept = sets - 1;
    if (out->cld_valid[kept] != 0) {
      std::memcpy(history->cld, out->cld[kept], sizeof(history->cld));
      std::memcpy(history->icc, out->icc[kept], sizeof(history->icc));
      if (out->ipd_valid[kept] != 0) {
        std::memcpy(history->ipd, out->ipd[kept], sizeof(history->ipd));
      } else if (phase_coding != 0 && phase_mode == 0) {
        std::memset(history->ipd, 0, sizeof(history->ipd));
      }
      history->ipd_coarse = ipd_coarse;
      history->valid = 1;
    }
  }
  return DecResult::kOk;
}
