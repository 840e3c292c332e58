/*
 * Produces random but well-formed parameter frames as bits, together with the decoded record and
 * cross-frame state they should lead to. WriteFrame emits the framing, then hands a parameter type
 * at a time to EcData, which picks a mode per set and gathers coded sets into groups. WriteGroup
 * chooses target values first, derives differences from them and codes these, so expected values
 * never come from reading bits back. Pass one History through successive frames in order, since
 * time differences and kept sets refer to the previous frame's last set. Huffman candidates are
 * built in temporary writers and appended only once they fit.
 */
#pragma once
// Test-side MPEG Surround 2-1-2 writer, built from the Mps212Data syntax of ISO/IEC 23003-3 and
// the EcData / EcDataPair / HuffData / GroupedPcmData syntax of ISO/IEC 23003-1, owing nothing to
// the decoder's parser: it picks random target indices and coding choices, writes the frame, and
// keeps its own model of the frame record and of the element history the parser must end with.
// Only the standard's Huffman tables are shared.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "usac/mps212_huffman_tables.h"
#include "testkit/codec/usac/usac_writer.h"

namespace mps212_writer {

using usac_writer::BitWriter;
namespace tb = usac_tables;

// The values index the first dimension of Expected::values, Expected::valid, Writer::pin and the
// Coverage counters, so renumbering them means reordering those arrays too.
enum Type { kCld = 0, kIcc = 1, kIpd = 2 };

// A code table as rows of [.., length, code]; 2D rows are [h, l, sym, length, code], the escape
// row has h = -1.
struct Table {
  // Borrowed pointer to the first cell of the table, flattened row by row; the view owns nothing
  // and the table must outlive it.
  const int32_t* rows;
  int n;
  int width;
  template <std::size_t N, std::size_t W>
  static Table Of(const int32_t (&r)[N][W]) {
    return Table{&r[0][0], static_cast<int>(N), static_cast<int>(W)};
  }
  // With five columns, row 2 starts at cell 10. The index is not checked against n.
  const int32_t* Row(int i) const { return rows + i * width; }
};

inline Table FirstBandTable(int type) {
  switch (type) {
    case kCld:
      return Table::Of(tb::mps212_huffman_tables_cld_first_band);
    case kIcc:
      return Table::Of(tb::mps212_huffman_tables_icc_first_band);
    default:
      return Table::Of(tb::mps212_huffman_tables_ipd_first_band);
  }
}

// PutOneDim looks up magnitudes in the CLD and ICC tables and sends the sign as a separate bit,
// while for IPD it looks up the residue modulo 8 directly.
inline Table OneDimTable(int type, bool time) {
  switch (type) {
    case kCld:
      return time ? Table::Of(tb::mps212_huffman_tables_cld_1d_DT) : Table::Of(tb::mps212_huffman_tables_cld_1d_DF);
    case kIcc:
      return time ? Table::Of(tb::mps212_huffman_tables_icc_1d_DT) : Table::Of(tb::mps212_huffman_tables_icc_1d_DF);
    default:
      return time ? Table::Of(tb::mps212_huffman_tables_ipd_1d_DT) : Table::Of(tb::mps212_huffman_tables_ipd_1d_DF);
  }
}

// Maps a LAV index 0..3 to the largest absolute value. Each entry must be one PairTable handles
// for the same type, because other values end in its abort.
inline const int32_t* LavList(int type) {
  return type == kCld ? tb::mps212_huffman_tables_lav_by_index_cld
                      : (type == kIcc ? tb::mps212_huffman_tables_lav_by_index_icc
                                      : tb::mps212_huffman_tables_lav_by_index_ipd);
}

// hcod2D_<type>_<LAV>_<FP|TP>_<DF|DT>
inline Table PairTable(int type, int lav, bool time_pair, bool dt) {
// The LAV has to be a literal in these macros since it is pasted into the table's name; the if
// chain they expand to turns the runtime value into that literal.
#define MPS_T(name) Table::Of(tb::mps212_huffman_tables_##name)
#define MPS_FOUR(ty, l)                                                                             \
  if (lav == l)                                                                                     \
    return time_pair ? (dt ? MPS_T(ty##_2d_TP_DT_lav##l) : MPS_T(ty##_2d_TP_DF_lav##l))             \
                     : (dt ? MPS_T(ty##_2d_FP_DT_lav##l) : MPS_T(ty##_2d_FP_DF_lav##l));
#define MPS_TWO(ty, l) \
  if (lav == l) return dt ? MPS_T(ty##_2d_FP_DT_lav##l) : MPS_T(ty##_2d_FP_DF_lav##l);
  if (type == kCld) {
    MPS_FOUR(cld, 3) MPS_FOUR(cld, 5) MPS_FOUR(cld, 7) MPS_FOUR(cld, 9)
  } else if (type == kIcc) {
    MPS_FOUR(icc, 1) MPS_FOUR(icc, 3) MPS_FOUR(icc, 5) MPS_FOUR(icc, 7)
  } else {
    // IPD has frequency-pair tables only, so time_pair is ignored here. ChooseAndWrite keeps to
    // this by not choosing time pairs for IPD.
    MPS_TWO(ipd, 1) MPS_TWO(ipd, 3) MPS_TWO(ipd, 5) MPS_TWO(ipd, 7)
  }
#undef MPS_TWO
#undef MPS_FOUR
#undef MPS_T
  // Reached when lav matches none of the values listed for the type.
  std::abort();
}

inline void Append(BitWriter& w, const BitWriter& part) {
  // Copies bit by bit, most significant first, so neither writer needs to be byte aligned. Bit 10
  // of part, for instance, is byte 1 shifted right by 5.
  for (int64_t i = 0; i < part.bits(); ++i) w.PutBit((part.bytes()[static_cast<std::size_t>(i >> 3)] >> (7 - (i & 7))) & 1);
}

// Length and code are counted from the row's end, so the same function serves the narrow
// one-dimensional rows and the five-column pair rows.
inline void PutRow(BitWriter& w, const int32_t* row, int width) { w.Put(static_cast<uint64_t>(row[width - 1]), row[width - 2]); }

inline void PutValue(BitWriter& w, const Table& t, int value) {
  for (int i = 0; i < t.n; ++i)
    if (t.Row(i)[0] == value) return PutRow(w, t.Row(i), t.width);
  std::abort();  // the caller checks the range first
}

// Exact binomials from Pascal's triangle (additions only): the reference of the TSD code.
inline uint64_t Binomial(int n, int k) {
  // Built once on first call; initialization of a function-local static is thread-safe. The
  // largest entry, 64 over 32, is about 1.8e18 and fits in 64 bits.
  static const std::vector<std::vector<uint64_t>> pascal = [] {
    std::vector<std::vector<uint64_t>> p(65);
    for (int i = 0; i <= 64; ++i) {
      // Row i starts as i + 1 ones, which already gives the two edges; the inner loop fills only
      // what lies between them.
      p[i].assign(i + 1, 1);
      for (int j = 1; j < i; ++j) p[i][j] = p[i - 1][j - 1] + p[i - 1][j];
    }
    return p;
  }();
  // The zero for k > n is needed by PutTsd: slots {0, 1} give C(1,2) + C(0,1) = 0, the lowest
  // code.
  if (n < 0 || k < 0 || k > n || n > 64) return 0;
  return pascal[n][k];
}

inline int BitsFor(uint64_t count) {  // smallest b with 2^b >= count
  // A count of 1 gives 0 bits, 32 gives 5 and 496 gives 9.
  int b = 0;
  while (b < 64 && (uint64_t{1} << b) < count) ++b;
  return b;
}

// GroupedPcmData: group sizes per level count (ISO/IEC 23003-1).
inline int GroupSize(int levels) {
  switch (levels) {
    case 3: return 5;
    case 7: return 6;
    case 11: return 2;
    case 13: return 4;
    case 19: return 4;
    case 25: return 3;
    case 51: return 4;
    case 4: case 8: case 15: case 16: case 26: case 31: return 1;
    default: return 0;
  }
}

// Packs each group as one number in base `levels`, first value most significant. Five values of 3
// levels span 243 combinations and take 8 bits instead of 10. Values must already lie in
// 0..levels-1, so signed ones are shifted by the caller.
inline void PutGroupedPcm(BitWriter& w, int levels, const std::vector<int>& values) {
  const int group = GroupSize(levels);
  for (std::size_t i = 0; i < values.size(); i += static_cast<std::size_t>(group)) {
    // The last group may be short, and its field shrinks with it: two leftover values of 3 levels
    // span 9 combinations and take 4 bits.
    const std::size_t g = std::min(values.size() - i, static_cast<std::size_t>(group));
    uint64_t number = 0;
    uint64_t span = 1;
    for (std::size_t k = 0; k < g; ++k) {
      number = number * static_cast<uint64_t>(levels) + static_cast<uint64_t>(values[i + k]);
      span *= static_cast<uint64_t>(levels);
    }
    w.Put(number, BitsFor(span));
  }
}

// Element history as the writer models it.
struct History {
  // Values are on the stored fine scale whatever resolution the frame used, so a later set can
  // refer to them as fine or coarse through RefCoded.
  int cld[32] = {};
  int icc[32] = {};
  int ipd[32] = {};
  int ipd_coarse = 0;
  bool valid = false;
};

// The frame record the parser must return.
struct Expected {
  int bands = 0;
  int sets = 1;
  int slots[8] = {};
  int values[3][8][32] = {};  // CLD, ICC, IPD
  // Stays false for a set that keeps or interpolates with nothing before it to copy; its values
  // then remain zero.
  bool valid[3][8] = {};
  int ipd_bands = 0;
  int opd_smoothing = 0;
  int ipd_coarse = 0;
  int tsd_enabled = 0;
  int transients = 0;
  // Indexed by time slot, as is phase; both stay zero at slots without a transient.
  int transient[64] = {};
  int phase[64] = {};
};

// Which coding paths a frame went through (the tests check that every one is reached).
struct Coverage {
  int pcm[3][2] = {};            // [type][coarse]
  int one_dim[3][2] = {};        // [type][time]
  int freq_pair[3][4] = {};      // [type][LAV index]
  // Two rows suffice because time pairs are coded for CLD and ICC only.
  int time_pair[2][4] = {};      // [type][LAV index]
  int escapes[3] = {};
  int strides[4] = {};
  int pairs = 0, singles = 0, forwards = 0, backwards_time = 0;
  int keep = 0, defaults = 0, independent = 0, smoothing = 0, tsd = 0, fixed_slots = 0, many_sets = 0;
};

struct FrameConfig {
  int freq_res = 1;
  int temp_shape_config = 1;
  int high_rate_mode = 1;
  int phase_coding = 1;
  int ott_bands_phase = 10;
  int time_slots = 32;
  int independency_flag = 0;
};

using Rng = std::mt19937;

// Both ends are inclusive. The standard leaves the distribution's algorithm to the library, so one
// seed can give different frames on different standard libraries.
inline int Rand(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
inline bool Chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// Coded scale (what differences act on): signed CLD (-15..15 fine, -7..7 coarse), ICC 0..7 or
// 0..3, IPD 0..7. Stored scale: CLD 0..30, ICC 0..7, IPD 0..15.
inline int CodedMin(int type, bool coarse) { return type == kCld ? (coarse ? -7 : -15) : 0; }
inline int CodedMax(int type, bool coarse) { return type == kCld ? (coarse ? 7 : 15) : (type == kIcc ? (coarse ? 3 : 7) : 7); }

// A stored fine index seen from a set coded on `coarse` (ISO/IEC 23003-1 fine-to-coarse is a
// halving toward zero; IPD differences act on 8 levels).
inline int RefCoded(int type, bool coarse, int stored) {
  // Integer division truncates toward zero: stored 20 is fine 5 and coarse 2, and stored 0 is
  // coarse -7, matching the end point that Stored maps back to 0.
  if (type == kCld) return coarse ? (stored - 15) / 2 : stored - 15;
  if (type == kIcc) return coarse ? stored / 2 : stored;
  // The low bit is dropped on both resolutions: stored 13 is coded 6, and its remaining 1 travels
  // separately as an lsb.
  return stored / 2;
}

// The remainder of a negative number is negative in C++, hence the second step: -3 becomes 5.
inline int Mod8(int v) { return ((v % 8) + 8) % 8; }

class Writer {
 public:
  // The seed fixes the whole sequence of choices. Adding, removing or reordering a draw anywhere
  // changes what follows it, including later frames of the same writer.
  explicit Writer(uint32_t seed) : rng_(seed) {}

  Rng& rng() { return rng_; }
  Coverage& coverage() { return cov_; }

  // Options a test can pin.
  int force_sets = 0;        // 1..8, 0 = random
  int force_phase_mode = -1;  // 0/1, -1 = random
  // When false, each set is coded with frequency differences, whatever the history holds.
  bool allow_time = true;
  double pcm_chance = 0.2;       // of a coded group being PCM
  double two_dim_chance = 0.65;  // of a Huffman group trying 2D coding
  std::string* log = nullptr;  // a trace of the coding choices, for diagnosing a failing frame
  // Known parameters instead of random ones: per type (kCld, kIcc, kIpd) the fine coded-scale
  // value of every band (CLD -15..15, ICC 0..7, IPD 0..15), each set coded on its own in PCM,
  // fine, one band per value. Null: random.
  const int* pin[3] = {nullptr, nullptr, nullptr};
  int force_opd_smoothing = -1;  // 0/1, -1 = random

  // Writes one Mps212Data() frame; `history` is updated like the parser's.
  void WriteFrame(const FrameConfig& c, BitWriter& w, History& history, Expected& e) {
    // Start from a clean record: the zeros and false flags of untouched entries are part of what
    // is expected.
    e = Expected{};
    static constexpr int kBandsOf[8] = {0, 28, 20, 14, 10, 7, 5, 4};
    bands_ = kBandsOf[c.freq_res];
    e.bands = bands_;
    // A slot count of zero or less stands for 64 slots.
    const int slots = c.time_slots > 0 ? c.time_slots : 64;
    int sets = 1;
    if (c.high_rate_mode != 0) {
      const int framing = Rand(rng_, 0, 1);
      sets = force_sets > 0 ? force_sets : Rand(rng_, 1, 8);
      w.Put(static_cast<uint64_t>(framing), 1);
      w.Put(static_cast<uint64_t>(sets - 1), 3);
      if (framing != 0) {
        cov_.fixed_slots++;
        // The field is as wide as the highest slot number needs: 5 bits for 32 slots, and at least
        // one bit even for a single slot.
        const int bits = std::max(1, BitsFor(static_cast<uint64_t>(slots)));
        for (int i = 0; i < sets; ++i) {
          e.slots[i] = Rand(rng_, 0, slots - 1);
          w.Put(static_cast<uint64_t>(e.slots[i]), bits);
        }
      } else {
        // No positions are sent here; sets are spread evenly and the last one ends the frame. With
        // 32 slots and 3 sets they fall on 9, 20 and 31.
        for (int i = 0; i < sets; ++i) e.slots[i] = slots * (i + 1) / sets - 1;
      }
    } else {
      e.slots[0] = slots - 1;
    }
    if (sets > 2) cov_.many_sets++;
    e.sets = sets;
    bool independent = c.independency_flag != 0;
    if (!independent) {
      independent = Chance(rng_, 0.2);
      // The bit exists only when the configuration does not already force independence.
      w.PutBit(independent ? 1 : 0);
    }
    if (independent) cov_.independent++;
    // Marks that no IPD group has been coded in this frame yet. EcData overwrites it per IPD
    // group, so the last group's resolution is the one kept.
    ipd_coarse_ = -1;
    // History is passed as null until a frame has been stored, which keeps the first frame from
    // using time differences to, or copies of, something that does not exist.
    EcData(w, kCld, sets, bands_, independent, history.valid ? history.cld : nullptr, e);
    EcData(w, kIcc, sets, bands_, independent, history.valid ? history.icc : nullptr, e);
    int phase_mode = 0;
    if (c.phase_coding != 0) {
      phase_mode = force_phase_mode >= 0 ? force_phase_mode : Rand(rng_, 0, 1);
      w.PutBit(phase_mode);
      if (phase_mode != 0) {
        e.opd_smoothing = force_opd_smoothing >= 0 ? force_opd_smoothing : Rand(rng_, 0, 1);
        w.PutBit(e.opd_smoothing);
        e.ipd_bands = std::clamp(c.ott_bands_phase, 0, 32);
        EcData(w, kIpd, sets, e.ipd_bands, independent, history.valid ? history.ipd : nullptr, e);
      }
    }
    // Without a coded IPD group the resolution carries over from the previous frame, or is fine
    // when there is none.
    e.ipd_coarse = ipd_coarse_ >= 0 ? ipd_coarse_ : (history.valid ? history.ipd_coarse : 0);
    if (c.high_rate_mode != 0) {
      // These smoothing fields are written to exercise parsing but leave no trace in e; only
      // coverage counts them.
      for (int ps = 0; ps < sets; ++ps) {
        const int mode = Rand(rng_, 0, 3);
        w.Put(static_cast<uint64_t>(mode), 2);
        if (mode >= 2) w.Put(static_cast<uint64_t>(Rand(rng_, 0, 3)), 2);
        if (mode == 3) {
          cov_.smoothing++;
          const int stride_index = Rand(rng_, 0, 3);
          static constexpr int kStride[4] = {1, 2, 5, 28};
          w.Put(static_cast<uint64_t>(stride_index), 2);
          // One bit per started group of bands: 28 bands with stride 5 give 27 / 5 + 1 = 6 bits.
          for (int k = 0; k < (bands_ - 1) / kStride[stride_index] + 1; ++k) w.PutBit(Rand(rng_, 0, 1));
        }
      }
    }
    if (c.temp_shape_config == 1 || c.temp_shape_config == 3) {
      e.tsd_enabled = Rand(rng_, 0, 1);
      w.PutBit(e.tsd_enabled);
      if (e.tsd_enabled != 0) WriteTsd(w, slots, e);
    } else if (c.temp_shape_config == 2) {
      w.PutBit(0);
    }
    // The last set of the frame is the next frame's reference.
    const int kept = sets - 1;
    // History is replaced only after the three EcData calls, which still read the old one. If the
    // last set's CLD was never resolved, the old history stays untouched.
    if (e.valid[kCld][kept]) {
      std::copy(e.values[kCld][kept], e.values[kCld][kept] + 32, history.cld);
      std::copy(e.values[kIcc][kept], e.values[kIcc][kept] + 32, history.icc);
      if (e.valid[kIpd][kept]) {
        std::copy(e.values[kIpd][kept], e.values[kIpd][kept] + 32, history.ipd);
      } else if (c.phase_coding != 0 && phase_mode == 0) {
        // Phase coding is configured but switched off for this frame, so the next frame
        // differences against zero phase, not the last values sent.
        std::fill(history.ipd, history.ipd + 32, 0);
      }
      history.ipd_coarse = e.ipd_coarse;
      history.valid = true;
    }
  }

  // bsTsdNumTrSlots, bsTsdCodedPos and the phases of a chosen set of transient slots.
  static void PutTsd(BitWriter& w, int slots, const std::vector<int>& transient_slots, const std::vector<int>& phases) {
    const int r = static_cast<int>(transient_slots.size());
    // Sent as count minus one, so the list must not be empty; the field allows 32 transients from
    // 64 slots up and 16 below.
    w.Put(static_cast<uint64_t>(r - 1), slots >= 64 ? 5 : 4);
    std::vector<int> desc = transient_slots;
    std::sort(desc.rbegin(), desc.rend());
    uint64_t code = 0;
    // Ranks the set among all choices of r slots, highest slot first. For slots {2, 5}, r is 2 and
    // the code is C(5,2) + C(2,1) = 10 + 2 = 12. The slots must be distinct.
    for (int i = 0; i < r; ++i) code += Binomial(desc[i], r - i);
    // The width covers every possible rank: 2 of 32 slots give 496 choices and 9 bits, 32 of 64
    // slots need 61.
    const int bits = BitsFor(Binomial(slots, r));
    // High-order chunk first, so the pieces join into one big-endian field; 61 bits go out as 32
    // and then 29.
    for (int left = bits; left > 0;) {  // the field may exceed 32 bits
      const int n = std::min(left, 32);
      w.Put((code >> (left - n)) & ((uint64_t{1} << n) - 1), n);
      left -= n;
    }
    for (int p : phases) w.Put(static_cast<uint64_t>(p), 3);
  }

 private:
  void WriteTsd(BitWriter& w, int slots, Expected& e) {
    cov_.tsd++;
    const int r = Rand(rng_, 1, std::min(slots, slots >= 64 ? 32 : 16));
    std::vector<int> all(static_cast<std::size_t>(slots));
    for (int i = 0; i < slots; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng_);
    std::vector<int> chosen(all.begin(), all.begin() + r);
    // Sorting puts the phases in ascending slot order, since PutTsd writes them in the order given
    // and sorts only its own copy of the slots.
    std::sort(chosen.begin(), chosen.end());
    std::vector<int> phases;
    for (int s : chosen) {
      e.transient[s] = 1;
      e.phase[s] = Rand(rng_, 0, 7);
      phases.push_back(e.phase[s]);
    }
    e.transients = r;
    PutTsd(w, slots, chosen, phases);
  }

  struct Group {
    // Indices of the sets in the frame; the second is -1 for a single. Uncoded sets may lie
    // between the two.
    int ps[2] = {-1, -1};
    bool pair = false, coarse = false, pcm = false;
    int stride = 1, data_bands = 0;
    bool time[2] = {false, false};
    bool forwards = false;
    // One value per data band, where a data band covers `stride` parameter bands.
    int coded[2][32] = {};  // coded-scale values per data band
    int diff[2][32] = {};   // transmitted differences (or PCM / first-band absolute values)
  };

  int Stored(int type, const Group& g, int coded, int lsb) const {
    // Coarse steps map to odd fine indices, 3 to 21 and -3 to 9, but the two ends are stretched to
    // 30 and 0 where the formula would give 29 and 1.
    if (type == kCld) return g.coarse ? (coded == 7 ? 30 : (coded == -7 ? 0 : 2 * coded + 15)) : coded + 15;
    if (type == kIcc) return g.coarse ? 2 * coded : coded;
    if (g.pcm && !g.coarse) return coded;  // fine IPD PCM carries all 16 levels
    return g.coarse ? 2 * coded : 2 * coded + lsb;
  }

  // Repeats each data band's value over its stride, cutting the last one at `bands`. With 28 bands
  // and stride 5 the sixth value covers only bands 25 to 27.
  void Expand(int type, const Group& g, int which, const int* lsb, int bands, int* out) const {
    for (int k = 0; k < g.data_bands; ++k)
      for (int p = k * g.stride; p < std::min((k + 1) * g.stride, bands); ++p)
        out[p] = Stored(type, g, g.coded[which][k], lsb[k]);
  }

  // Random walk targets on the coded scale; near `ref` (coded scale) when given.
  void Targets(int type, Group& g, int which, const int* ref) {
    // Copied unchecked and unclamped; the array needs at least data_bands entries, which is the
    // full band count since pinned groups use stride 1.
    if (pin[type] != nullptr) {
      std::copy(pin[type], pin[type] + g.data_bands, g.coded[which]);
      return;
    }
    const int lo = CodedMin(type, g.coarse), hi = CodedMax(type, g.coarse);
    const bool ipd_pcm_fine = type == kIpd && g.pcm && !g.coarse;
    int v = Rand(rng_, lo, hi);
    for (int k = 0; k < g.data_bands; ++k) {
      if (ipd_pcm_fine) {
        g.coded[which][k] = Rand(rng_, 0, 15);
        continue;
      }
      const int base = ref != nullptr ? ref[k] : v;
      // Mostly small steps, so that the tables with a small LAV get used, with one in five
      // spanning the full range to reach escapes and the 1D fallback.
      int step = Chance(rng_, 0.2) ? Rand(rng_, lo - hi, hi - lo) : Rand(rng_, -3, 3);
      if (ref != nullptr && Chance(rng_, 0.5)) step = Rand(rng_, -2, 2);
      // IPD wraps around its 8 levels while CLD and ICC stop at their limits, so the value stays
      // codable whatever the step.
      v = type == kIpd ? Mod8(base + step) : std::clamp(base + step, lo, hi);
      g.coded[which][k] = v;
    }
  }

  void EcData(BitWriter& w, int type, int sets, int bands, bool independent, const int* history, Expected& e) {
    int (*out)[32] = e.values[type];
    bool* valid = e.valid[type];
    int mode[8];
    std::vector<int> coded_ps;
    for (int ps = 0; ps < sets; ++ps) {
      if (pin[type] != nullptr) {
        mode[ps] = 3;
      } else {
        const int r = Rand(rng_, 0, 9);
        // Out of ten draws, five give coded sets, two defaults, one keep and two interpolate.
        mode[ps] = r < 5 ? 3 : (r < 7 ? 0 : (r < 8 ? 1 : 2));
      }
      // Keep and interpolate (1, 2) reach back to the previous frame's last set, which an
      // independent frame must not need: its first set is coded instead (libfdk-aac2 refuses such
      // a frame with a parse error).
      if (independent && ps == 0 && (mode[ps] == 1 || mode[ps] == 2)) mode[ps] = 3;
      w.Put(static_cast<uint64_t>(mode[ps]), 2);
      if (mode[ps] == 3) coded_ps.push_back(ps);
      if (log != nullptr) {
        std::ostringstream o;
        o << "type " << type << " mode " << mode[ps] << "\n";
        log->append(o.str());
      }
    }
    const int default_value = type == kCld ? 15 : 0;
    int next = 0;  // next set to resolve
    // Fills uncoded sets in ascending order and never goes back. Since a kept set copies its
    // predecessor, a coded set must be in `out` before this runs past it.
    auto resolve_uncoded = [&](int until) {
      for (; next < until; ++next) {
        const int ps = next;
        if (mode[ps] == 3) continue;  // coded sets are resolved by their group
        // Set 0 looks at the previous frame, later sets at their neighbour in this frame. An
        // unresolved neighbour gives null, and the set stays invalid in turn.
        const int* prev = ps == 0 ? history : (valid[ps - 1] ? out[ps - 1] : nullptr);
        if (mode[ps] == 0) {
          cov_.defaults++;
          for (int p = 0; p < bands; ++p) out[ps][p] = default_value;
          valid[ps] = true;
        } else if (prev != nullptr) {
          cov_.keep++;
          std::copy(prev, prev + 32, out[ps]);
          valid[ps] = true;
        }
      }
    };
    for (std::size_t ci = 0; ci < coded_ps.size();) {
      Group g;
      const bool pinned = pin[type] != nullptr;
      g.pair = !pinned && ci + 1 < coded_ps.size() && Chance(rng_, 0.5);
      g.ps[0] = coded_ps[ci];
      g.ps[1] = g.pair ? coded_ps[ci + 1] : -1;
      g.coarse = !pinned && Chance(rng_, 0.3);
      const int stride_index = pinned ? 0 : Rand(rng_, 0, 3);
      static constexpr int kStride[4] = {1, 2, 5, 28};
      g.stride = kStride[stride_index];
      // Rounds up: 10 bands with stride 28 give one data band, with stride 5 two.
      g.data_bands = bands > 0 ? (bands - 1) / g.stride + 1 : 0;
      g.pcm = pinned || Chance(rng_, pcm_chance);
      w.PutBit(g.pair ? 1 : 0);
      w.PutBit(g.coarse ? 1 : 0);
      w.Put(static_cast<uint64_t>(stride_index), 2);
      w.PutBit(g.pcm ? 1 : 0);
      cov_.strides[stride_index]++;
      (g.pair ? cov_.pairs : cov_.singles)++;
      if (type == kIpd) ipd_coarse_ = g.coarse ? 1 : 0;
      resolve_uncoded(g.ps[0]);
      // Must follow the resolve call above, because the set just before the group may itself be a
      // default or a copy.
      const int* ref0 = g.ps[0] == 0 ? history : (valid[g.ps[0] - 1] ? out[g.ps[0] - 1] : nullptr);
      // Only the first group of an independent frame is barred from the past; later groups find
      // their reference inside the frame.
      const bool allow_past = !independent || ci > 0;
      WriteGroup(w, type, g, allow_past, bands, ref0, out, valid, resolve_uncoded);
      ci += g.pair ? 2 : 1;
    }
    resolve_uncoded(sets);
  }

  template <typename Resolve>
  void WriteGroup(BitWriter& w, int type, Group& g, bool allow_past, int bands, const int* ref0, int (*out)[32],
                  bool* valid, Resolve& resolve_uncoded) {
    const int n = g.pair ? 2 : 1;
    int ref_coded[32];
    // Samples the first parameter band of each data band, so a reference coded with another stride
    // is reduced to this group's grid.
    auto to_coded = [&](const int* ref, int* dst) {
      for (int k = 0; k < g.data_bands; ++k) dst[k] = RefCoded(type, g.coarse, ref[k * g.stride]);
    };
    int lsb[2][32] = {};
    if (g.pcm) {
      cov_.pcm[type][g.coarse ? 1 : 0]++;
      Targets(type, g, 0, nullptr);
      if (g.pair) Targets(type, g, 1, nullptr);
      // Fine CLD takes 5 bits, ICC 3 and IPD 4; coarse saves one. The offset moves signed CLD to
      // zero-based codes, so coarse -7..7 becomes 0..14.
      const int bits = (type == kCld ? 5 : (type == kIcc ? 3 : 4)) - (g.coarse ? 1 : 0);
      const int offset = type == kCld ? (g.coarse ? 7 : 15) : 0;
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < g.data_bands; ++k) w.Put(static_cast<uint64_t>(g.coded[i][k] + offset), bits);
      return Finish(type, g, lsb, bands, out, valid, resolve_uncoded);
    }
    // Difference types and direction: retry until every time difference has a reference.
    bool read0 = g.pair || allow_past;
    bool dir_bit = false;
    for (int attempt = 0;; ++attempt) {
      // After 20 attempts only frequency differences are offered; these need no reference, so the
      // loop ends even when ref0 is null.
      g.time[0] = allow_time && attempt < 20 && read0 && Chance(rng_, 0.5);
      // If the first set is time coded without access to the past, it can only refer to the second
      // set, which therefore has to stand on its own.
      const bool read1 = g.pair && (!g.time[0] || allow_past);
      g.time[1] = allow_time && attempt < 20 && read1 && Chance(rng_, 0.5);
      dir_bit = Chance(rng_, 0.5);
      // Forwards means the second set is resolved first and the first one differs from it. The
      // direction is forced when time[0] lacks a past or time[1] is set; only otherwise does
      // dir_bit decide.
      g.forwards = g.pair && ((g.time[0] && !allow_past) ? true : (g.time[1] ? false : dir_bit));
      const bool need_ref0 = g.forwards ? g.time[1] : g.time[0];
      if (!need_ref0 || ref0 != nullptr) break;
    }
    // Differences carry 8 phase levels; a fine IPD set sends the lowest bit of its 16 levels
    // separately, after the Huffman data.
    const bool extra_bits = type == kIpd && !g.coarse;
    if (extra_bits)
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < g.data_bands; ++k) lsb[i][k] = Rand(rng_, 0, 1);
    // Values: backwards (or single) in set order, forwards the second set first.
    if (!g.pair || !g.forwards) {
      if (g.time[0]) to_coded(ref0, ref_coded);
      Targets(type, g, 0, g.time[0] ? ref_coded : nullptr);
      // Stored before the second set is handled because sets lying between the two may copy it.
      // Finish repeats the step with the same result.
      Expand(type, g, 0, lsb[0], bands, out[g.ps[0]]);
      valid[g.ps[0]] = true;
      for (int k = 0; k < g.data_bands; ++k)
        g.diff[0][k] = g.time[0] ? g.coded[0][k] - ref_coded[k] : (k == 0 ? g.coded[0][0] : g.coded[0][k] - g.coded[0][k - 1]);
      if (g.pair) {
        resolve_uncoded(g.ps[1]);
        if (g.time[1]) {
          cov_.backwards_time++;
          // The reference is the set directly before the second one, not necessarily the first of
          // the pair: with a default set in between, the default values are used.
          to_coded(out[g.ps[1] - 1], ref_coded);
        }
        Targets(type, g, 1, g.time[1] ? ref_coded : nullptr);
        for (int k = 0; k < g.data_bands; ++k)
          g.diff[1][k] = g.time[1] ? g.coded[1][k] - ref_coded[k] : (k == 0 ? g.coded[1][0] : g.coded[1][k] - g.coded[1][k - 1]);
      }
    } else {
      cov_.forwards++;
      if (g.time[1]) to_coded(ref0, ref_coded);
      Targets(type, g, 1, g.time[1] ? ref_coded : nullptr);
      for (int k = 0; k < g.data_bands; ++k)
        g.diff[1][k] = g.time[1] ? g.coded[1][k] - ref_coded[k] : (k == 0 ? g.coded[1][0] : g.coded[1][k] - g.coded[1][k - 1]);
      Targets(type, g, 0, g.time[0] ? g.coded[1] : nullptr);
      // Here the time difference is later minus earlier, the opposite sign to the backwards case:
      // targets 6 then 4 send -2.
      for (int k = 0; k < g.data_bands; ++k)
        g.diff[0][k] = g.time[0] ? g.coded[1][k] - g.coded[0][k] : (k == 0 ? g.coded[0][0] : g.coded[0][k] - g.coded[0][k - 1]);
    }
    // IPD tables work on residues, so a step from 7 to 1 is -6 and is sent as 2.
    if (type == kIpd)
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < g.data_bands; ++k) g.diff[i][k] = Mod8(g.diff[i][k]);
    if (log != nullptr) {
      std::ostringstream o;
      o << "type " << type << " sets " << g.ps[0] << "," << g.ps[1] << " coarse " << g.coarse << " stride "
        << g.stride << " time " << g.time[0] << g.time[1] << " fwd " << g.forwards << " allow " << allow_past << "\n";
      for (int i = 0; i < n; ++i) {
        o << "  coded";
        for (int k = 0; k < g.data_bands; ++k) o << " " << g.coded[i][k];
        o << " diff";
        for (int k = 0; k < g.data_bands; ++k) o << " " << g.diff[i][k];
        o << "\n";
      }
      log->append(o.str());
    }

    // Writing: difference types, scheme, data.
    if (read0) w.PutBit(g.time[0] ? 1 : 0);
    // The condition has to equal read1 above; the bit is left out where the second set cannot be
    // time coded.
    if (g.pair && (!g.time[0] || allow_past)) w.PutBit(g.time[1] ? 1 : 0);
    BitWriter data;
    const int scheme = ChooseAndWrite(data, type, g);
    Append(w, data);
    (void)scheme;
    // Sent only when the direction was really free, that is, when forwards was taken from dir_bit.
    // It comes after the Huffman data and before the extra IPD bits.
    if (g.pair && !(g.time[0] && !allow_past) && !g.time[1]) w.PutBit(dir_bit ? 1 : 0);
    if (extra_bits)
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < g.data_bands; ++k) w.PutBit(lsb[i][k]);
    Finish(type, g, lsb, bands, out, valid, resolve_uncoded);
  }

  // The group's sets into the expected record, and the uncoded sets up to its last one.
  template <typename Resolve>
  void Finish(int type, const Group& g, const int (*lsb)[32], int bands, int (*out)[32], bool* valid,
              Resolve& resolve_uncoded) const {
    // The order is first set, gap, second set, whatever the coding direction was, so that kept
    // sets in the gap copy the first set's final values.
    Expand(type, g, 0, lsb[0], bands, out[g.ps[0]]);
    valid[g.ps[0]] = true;
    if (g.pair) {
      resolve_uncoded(g.ps[1]);
      Expand(type, g, 1, lsb[1], bands, out[g.ps[1]]);
      valid[g.ps[1]] = true;
    }
    // Goes one past the group's last set, leaving the cursor where the next group or the end of
    // the frame continues.
    resolve_uncoded(g.ps[g.pair ? 1 : 0] + 1);
  }

  // --- Huffman data ----------------------------------------------------------------------------

  bool FirstBandFits(int type, int v) const {
    const int s = type == kCld ? v + 15 : v;
    return s >= 0 && s <= (type == kCld ? 30 : 7);
  }
  void PutFirstBand(BitWriter& w, int type, int v) { PutValue(w, FirstBandTable(type), type == kCld ? v + 15 : v); }

  void PutOneDim(BitWriter& w, int type, bool time, int d) {
    if (type == kIpd) return PutValue(w, OneDimTable(type, time), d);
    // Magnitude first, then a sign bit with 1 for negative; zero has no sign bit.
    PutValue(w, OneDimTable(type, time), std::abs(d));
    if (d != 0) w.PutBit(d < 0 ? 1 : 0);
  }

  // Finds a code of the pair table and the sign / swap bits that give (a, b); false when none.
  bool FindPair(const Table& t, int type, int lav, int a, int b, int* row, int* sign, int* swap) const {
    // Tries each row and, for CLD and ICC, each sign and swap variant until one gives the wanted
    // pair. Sign and swap are returned as -1 when no such bit is to be written.
    for (int i = 0; i < t.n; ++i) {
      const int32_t* r = t.Row(i);
      if (r[0] < 0) continue;
      // A row holds half-sum and half-difference: h = 2, l = 1 stands for the pair (3, 1).
      int x = r[0] + r[1], y = r[0] - r[1];
      if (x > lav) {
        // Sums beyond the LAV are folded back to reach pairs of the other parity: with LAV 3, h =
        // 3 and l = 2 give (5, 1), which becomes (2, -1).
        x = 2 * lav + 1 - x;
        y = -y;
      }
      if (type == kIpd) {
        if (Mod8(x) == a && Mod8(y) == b) {
          *row = i;
          *sign = *swap = -1;
          return true;
        }
        continue;
      }
      for (int s = 0; s < 2; ++s) {
        // For a pair such as (2, -2) negating equals swapping, so the sign bit is omitted and the
        // swap bit alone tells the two apart.
        if (s == 1 && x + y == 0) continue;
        const int sx = s ? -x : x, sy = s ? -y : y;
        for (int sw = 0; sw < 2; ++sw) {
          if (sw == 1 && sx == sy) continue;
          const int fx = sw ? sy : sx, fy = sw ? sx : sy;
          if (fx == a && fy == b) {
            *row = i;
            *sign = x + y != 0 ? s : -1;
            *swap = sx != sy ? sw : -1;
            return true;
          }
        }
      }
    }
    return false;
  }

  static int EscapeIndex(const Table& t) {
    for (int i = 0; i < t.n; ++i)
      if (t.Row(i)[0] < 0) return i;
    return -1;
  }

  // A value for the escape: in -LAV..LAV (IPD: any representative of the residue).
  static bool EscapeValue(int type, int lav, int v, int* out) {
    // CLD and ICC escapes reach no further than the table's own LAV, so larger values make the
    // table unusable for the set.
    if (type != kIpd) {
      *out = v;
      return std::abs(v) <= lav;
    }
    // Takes the lowest match: with LAV 5, residue 6 becomes -2 and residue 3 becomes -5. With LAV
    // 3, residue 4 has none and the call fails.
    for (int c = -lav; c <= lav; ++c)
      if (Mod8(c) == v) {
        *out = c;
        return true;
      }
    return false;
  }

  // Writes the pairs (a[i], b[i]) with one table; false (nothing written) when one does not fit.
  bool PutPairs(BitWriter& w, int type, int lav, const Table& t, const std::vector<int>& a, const std::vector<int>& b) {
    BitWriter tmp;
    std::vector<int> esc_a, esc_b;
    const int esc = EscapeIndex(t);
    for (std::size_t i = 0; i < a.size(); ++i) {
      int row = -1, sign = -1, swap = -1;
      const bool found = FindPair(t, type, lav, a[i], b[i], &row, &sign, &swap);
      int ea = 0, eb = 0;
      const bool escapable = esc >= 0 && EscapeValue(type, lav, a[i], &ea) && EscapeValue(type, lav, b[i], &eb);
      // An escape is used when no row fits, and at random for pairs that have a row, so that the
      // escape path is exercised even where it is not needed.
      if (escapable && (!found || Chance(rng_, 0.3))) {
        PutRow(tmp, t.Row(esc), t.width);
        // Shifted by the LAV to make the values non-negative, 0..2*LAV, as PutGroupedPcm expects.
        esc_a.push_back(ea + lav);
        esc_b.push_back(eb + lav);
        continue;
      }
      if (!found) return false;
      PutRow(tmp, t.Row(row), t.width);
      if (sign >= 0) tmp.PutBit(sign);
      if (swap >= 0) tmp.PutBit(swap);
    }
    if (!esc_a.empty()) {
      cov_.escapes[type]++;
      // Escaped values follow after the last pair code, not next to their escape codes: first
      // components of the escaped pairs, then second ones, grouped as one run.
      std::vector<int> all = esc_a;
      all.insert(all.end(), esc_b.begin(), esc_b.end());
      PutGroupedPcm(tmp, 2 * lav + 1, all);
    }
    Append(w, tmp);
    return true;
  }

  void PutLavIndex(BitWriter& w, int index) { PutValue(w, Table::Of(tb::mps212_huffman_tables_lav_index_code), index); }

  // Frequency pairs of one set with LAV index `li`; false when it does not fit.
  bool FreqPairSet(BitWriter& w, int type, const Group& g, int which, int li) {
    const int lav = LavList(type)[li];
    const int* d = g.diff[which];
    BitWriter tmp;
    PutLavIndex(tmp, li);
    int k = 0;
    // A frequency-coded set begins with its absolute first value, so pairs start at band 1; a
    // time-coded set pairs from band 0.
    if (!g.time[which]) {
      PutFirstBand(tmp, type, d[0]);
      k = 1;
    }
    std::vector<int> a, b;
    for (; k + 1 < g.data_bands; k += 2) {
      a.push_back(d[k]);
      b.push_back(d[k + 1]);
    }
    if (!PutPairs(tmp, type, lav, PairTable(type, lav, false, g.time[which]), a, b)) return false;
    // An odd value remains: 10 bands with frequency differences give the first band, four pairs
    // and one single. The single uses the frequency table even in a time-coded set.
    if (k < g.data_bands) {
      if (type != kIpd && std::abs(d[k]) > 30) return false;
      PutOneDim(tmp, type, false, d[k]);
    }
    Append(w, tmp);
    cov_.freq_pair[type][li]++;
    return true;
  }

  bool TimePairGroup(BitWriter& w, int type, const Group& g, int li) {
    const int lav = LavList(type)[li];
    BitWriter tmp;
    PutLavIndex(tmp, li);
    int k = 0;
    if (!g.time[0] || !g.time[1]) {
      // If either set is frequency coded, both first values go through the first-band table, so a
      // time difference in that place must also fit its range. An ICC difference of -1 does not,
      // and the caller tries something else.
      if (!FirstBandFits(type, g.diff[0][0]) || !FirstBandFits(type, g.diff[1][0])) return false;
      PutFirstBand(tmp, type, g.diff[0][0]);
      PutFirstBand(tmp, type, g.diff[1][0]);
      k = 1;
    }
    std::vector<int> a(g.diff[0] + k, g.diff[0] + g.data_bands), b(g.diff[1] + k, g.diff[1] + g.data_bands);
    // The time-difference tables apply as soon as one of the two sets is time coded.
    if (!PutPairs(tmp, type, lav, PairTable(type, lav, true, g.time[0] || g.time[1]), a, b)) return false;
    Append(w, tmp);
    cov_.time_pair[type][li]++;
    return true;
  }

  // Scheme (and pairing) plus the Huffman data; falls back to 1D when 2D does not fit.
  int ChooseAndWrite(BitWriter& w, int type, const Group& g) {
    const int n = g.pair ? 2 : 1;
    // A first-band value is absolute and was clamped or wrapped by Targets, so a misfit here means
    // the writer's own model is inconsistent.
    for (int i = 0; i < n; ++i)
      if (!g.time[i] && !FirstBandFits(type, g.diff[i][0]) && g.data_bands > 0) std::abort();
    if (Chance(rng_, two_dim_chance)) {
      const bool time_pairs = g.pair && type != kIpd && Chance(rng_, 0.5);
      const int start = Rand(rng_, 0, 3);
      BitWriter tmp;
      tmp.PutBit(1);
      if (g.pair) tmp.PutBit(time_pairs ? 1 : 0);
      bool ok = true;
      if (time_pairs) {
        ok = false;
        // Starts at a random LAV index and goes round the four. A failed attempt leaves tmp
        // unchanged, so the next one can reuse it.
        for (int j = 0; j < 4 && !ok; ++j) ok = TimePairGroup(tmp, type, g, (start + j) % 4);
      } else {
        for (int i = 0; i < n && ok; ++i) {
          bool set_ok = false;
          // Each set picks its own LAV index, in contrast to time pairs, where one index serves
          // both.
          for (int j = 0; j < 4 && !set_ok; ++j) set_ok = FreqPairSet(tmp, type, g, i, (start + j) % 4);
          ok = set_ok;
        }
      }
      if (ok) {
        Append(w, tmp);
        return 2;
      }
    }
    // A 2D attempt that failed lived in tmp only, so the 1D form starts here from an untouched
    // writer.
    w.PutBit(0);
    for (int i = 0; i < n; ++i) {
      cov_.one_dim[type][g.time[i] ? 1 : 0]++;
      int k = 0;
      if (!g.time[i]) {
        PutFirstBand(w, type, g.diff[i][0]);
        k = 1;
      }
      for (; k < g.data_bands; ++k) PutOneDim(w, type, g.time[i], g.diff[i][k]);
    }
    return 1;
  }

  Rng rng_;
  Coverage cov_;
  int bands_ = 0;
  int ipd_coarse_ = -1;
};

}  // namespace mps212_writer
