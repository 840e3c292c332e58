/*
 * Decodes one block of equalised cells into bits by multistage decoding, where each level's costs
 * depend on code bits already decided for other levels. configure() first derives part lengths and
 * level codings through MlcParameters::compute and sizes the buffers; decode() refuses to run
 * without it. Within a pass the levels run in order: levelMetrics fills soft_, decodeLevel
 * deinterleaves and decodes it, and reencode turns the result back into code bits in cell order
 * for the next costs. Later passes repeat this with all other levels known, optionally on cells
 * reweighted after the first pass. The levels share soft_ and cheapestCode_, so each level must
 * finish these steps before the next begins.
 */
#include "drm/rx/MlcDecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/SimdClones.h"
#include "drm/rx/Crc.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/tables/drm_msc_code_rates.h"

namespace drm::rx {
namespace {

namespace t = tables;

// Bounds the code bits of a level to 200000, so the 32-bit length arithmetic in SetPartB and the
// bit totals cannot overflow.
constexpr std::int32_t kMaxCells = 100000;
// Symbol offsets 0 to 400; reweightCells gives up on a block that spans more.
constexpr int kSymbolBuckets = 401;
constexpr int kCarrierBuckets = 4096;
constexpr int kThresholdCacheSize = 4097;

// A view into the static rate tables. The fraction of level l at protection p starts at rates[2 *
// (p * levels + l)], while lcm has one entry per protection level.
struct RowSet {
  const std::int32_t* rates;  // per protection level: num, den per level
  const std::int32_t* lcm;
  int levels;
  int protections;
};

// MSC rates of a (qam, mode E) pair; levels == 0 when the standard has none.
RowSet MscRows(std::uint32_t qam, bool modeE) {
  if (!modeE && qam == 16) return {&t::drm_msc_code_rates_qam16_rates[0][0], t::drm_msc_code_rates_qam16_lcm, 2, 2};
  if (!modeE && qam == 64) return {&t::drm_msc_code_rates_qam64_rates[0][0], t::drm_msc_code_rates_qam64_lcm, 3, 4};
  if (modeE && qam == 4) return {&t::drm_msc_code_rates_e_qam4_rates[0][0], t::drm_msc_code_rates_e_qam4_lcm, 1, 4};
  if (modeE && qam == 16) return {&t::drm_msc_code_rates_e_qam16_rates[0][0], t::drm_msc_code_rates_e_qam16_lcm, 2, 4};
  return {nullptr, nullptr, 0, 0};
}

// Bit-interleaver parameter of level `level` of a constellation with `levels` levels.
std::int32_t InterleaverT(int levels, int level) {
  // A result of 0 means that the level is not interleaved: configure then creates no interleaver,
  // and decodeLevel and reencode skip that step.
  if (levels == 3) return level == 0 ? 0 : (level == 1 ? 13 : 21);
  if (levels == 2) return level == 0 ? 13 : 21;
  return 21;
}

// Part B of one level: l = 2 N2 - 12 code bits before the tail.
void SetPartB(MlcLevelCoding& lv, std::int32_t num, std::int32_t den, std::int32_t cellsB, std::int32_t tailMode) {
  // Callers ensure cellsB >= 6, so l is never negative. For 100 cells at rate 1/3, l = 188, which
  // gives bitsB = 62 * 1 = 62 and tailIndex = 188 % 3 = 2.
  const std::int32_t l = 2 * cellsB - 12;
  lv.rateBNum = num;
  lv.rateBDen = den;
  lv.bitsB = (l / den) * num;
  lv.tailIndex = l % den;
  lv.tailMode = tailMode;
}

int RateIndex(std::int32_t num, std::int32_t den) {
  // Rejecting non-positive terms first also keeps the gcd non-zero for the divisions below.
  if (num <= 0 || den <= 0) return -1;
  const std::int32_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  // The position in this list is the value handed to the level hook as rateIndex, so the order is
  // part of that interface. An unreduced 2/4 becomes 1/2 and gives 4.
  static constexpr std::int32_t kList[13][2] = {{1, 4}, {3, 10}, {1, 3}, {4, 11}, {1, 2}, {4, 7}, {3, 5},
                                                {2, 3}, {8, 11}, {3, 4}, {4, 5},  {7, 8}, {8, 9}};
  for (int i = 0; i < 13; ++i)
    if (kList[i][0] == num && kList[i][1] == den) return i;
  return -1;
}

#if defined(__x86_64__)
// MlcDecoder::levelMetrics's loop over two cells (four costs) at a time: the candidates of each
// value picked by its known bits with blends, each cost through the plain loop's operations
// (min as "smaller than the best so far", the weight, the finiteness test and the 1e30 clamp).
// table[b][i][v]: candidate i of bit value b when the known bits read v. Returns the code-bit
// positions done (a multiple of four).
template <int kPerBit, int kKnown, bool kSquared>
__attribute__((target("avx2"))) std::size_t LevelCostsAvx2(const MlcCell* cells, std::size_t cellCount,
                                                           const std::uint8_t* const* known, const double* table,
                                                           SoftPair* soft) {
  constexpr int kValues = 1 << kKnown;
  __m256d cand[2][kPerBit][kValues];
  // The candidates are the same for all cells, so they are broadcast once, outside the cell loop.
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < kPerBit; ++i)
      for (int v = 0; v < kValues; ++v) cand[b][i][v] = _mm256_set1_pd(table[(b * kPerBit + i) * kValues + v]);
  // Clearing the sign bit with this mask is the absolute value.
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
  const __m256d start = _mm256_set1_pd(1e300), clamp = _mm256_set1_pd(1e30);
  std::size_t c = 0;
  // An odd last cell is left to the caller's plain loop: with 5 cells this ends at c = 4 and
  // returns 8, leaving code bits 8 and 9.
  for (; c + 2 <= cellCount; c += 2) {
    const std::size_t n = 2 * c;
    // Loads re and im as one 128-bit half per cell, so these two must stay adjacent and in this
    // order in MlcCell.
    const __m256d x = _mm256_loadu2_m128d(&cells[c + 1].re, &cells[c].re);  // re0 im0 re1 im1
    const __m256d w = _mm256_setr_pd(cells[c].weight, cells[c].weight, cells[c + 1].weight, cells[c + 1].weight);
    __m256d bit[kKnown > 0 ? kKnown : 1];
    for (int d = 0; d < kKnown; ++d) {
      const std::uint8_t* k = known[d] + n;
      // Only the lowest bit of a code byte counts. The comparison widens it to an all-ones or
      // all-zeros lane, because the blend chooses by the lane's sign bit.
      const __m256i v = _mm256_setr_epi64x(k[0] & 1, k[1] & 1, k[2] & 1, k[3] & 1);
      bit[d] = _mm256_castsi256_pd(_mm256_cmpeq_epi64(v, _mm256_set1_epi64x(1)));
    }
    __m256d best[2] = {start, start};
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i < kPerBit; ++i) {
        __m256d a = cand[b][i][0];
        if constexpr (kKnown == 1) {
          a = _mm256_blendv_pd(a, cand[b][i][1], bit[0]);
        } else if constexpr (kKnown == 2) {
          // The inner blends choose by known bit 0 and the outer one by known bit 1, so the bits
          // (1, 0) select candidate 1 and (0, 1) select candidate 2.
          a = _mm256_blendv_pd(_mm256_blendv_pd(a, cand[b][i][1], bit[0]),
                               _mm256_blendv_pd(cand[b][i][2], cand[b][i][3], bit[0]), bit[1]);
        }
        // The operand order matters: the instruction returns its second operand when either is
        // NaN, so a NaN sample keeps the best so far, just as std::min does in the plain loop.
        best[b] = _mm256_min_pd(_mm256_and_pd(_mm256_sub_pd(x, a), magnitude), best[b]);
      }
    __m256d c0 = _mm256_mul_pd(w, best[0]), c1 = _mm256_mul_pd(w, best[1]);
    if constexpr (kSquared) {
      c0 = _mm256_mul_pd(c0, c0);
      c1 = _mm256_mul_pd(c1, c1);
    }
    // The ordered comparison is false for NaN and infinity. Both costs of a bit must pass,
    // otherwise the mask zeroes both and the bit favours neither value.
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(c0, magnitude), largest, _CMP_LE_OQ),
                                     _mm256_cmp_pd(_mm256_and_pd(c1, magnitude), largest, _CMP_LE_OQ));
    const __m256d s0 = _mm256_and_pd(_mm256_min_pd(clamp, c0), ok), s1 = _mm256_and_pd(_mm256_min_pd(clamp, c1), ok);
    // The costs sit in separate registers but are stored as (cost0, cost1) pairs. Unpacking works
    // within 128-bit halves and gives pairs 0, 2 and 1, 3, so the permutes below restore the order
    // 0, 1, 2, 3. The store relies on SoftPair being two adjacent doubles.
    const __m256d lo = _mm256_unpacklo_pd(s0, s1), hi = _mm256_unpackhi_pd(s0, s1);  // pairs 0, 2 and 1, 3
    double* out = reinterpret_cast<double*>(soft + n);
    _mm256_storeu_pd(out, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
  }
  return 2 * c;
}
#endif

}  // namespace

// Builds the result in a local and assigns it to `out` only on success, so a rejected request
// leaves the caller's value untouched.
bool MlcParameters::compute(MlcCoding& out) const {
  MlcCoding c;
  const bool modeE = mode == RobustnessMode::E;
  switch (channel) {
    // The FAC has fixed lengths, so the request's `cells` is not read here.
    case kMlcChannelFac: {
      c.levelCount = 1;
      c.cellsB = modeE ? 244 : 65;
      MlcLevelCoding& lv = c.levels[0];
      lv.rateBNum = modeE ? 1 : 3;
      lv.rateBDen = modeE ? 4 : 5;
      lv.bitsB = modeE ? 116 : 72;
      lv.interleaverT = 21;
      lv.tailMode = 0;
      lv.tailIndex = -1;
      break;
    }
    case kMlcChannelSdc: {
      if (sdcMode != 0 && sdcMode != 1) return false;
      // Six cells are the least for which 2 N2 - 12 is not negative.
      if (cells < 6 || cells > kMaxCells) return false;
      c.cellsB = cells;
      if (modeE) {
        c.levelCount = 1;
        SetPartB(c.levels[0], 1, sdcMode == 0 ? 2 : 4, cells, 1);
        c.levels[0].interleaverT = 21;
      } else if (sdcMode == 1) {
        c.levelCount = 1;
        SetPartB(c.levels[0], 1, 2, cells, 1);
        c.levels[0].interleaverT = 21;
      } else {
        c.levelCount = 2;
        SetPartB(c.levels[0], 1, 3, cells, 1);
        c.levels[0].interleaverT = 13;
        SetPartB(c.levels[1], 2, 3, cells, 1);
        c.levels[1].interleaverT = 21;
      }
      break;
    }
    case kMlcChannelMsc: {
      // The binding follows the declaration order of MscProtection; reordering its members would
      // silently swap the values here.
      const auto [protectionA, protectionB, partABytes] = protection;
      if (cells < 0 || cells > kMaxCells || partABytes < 0) return false;
      if (protectionA < 0 || protectionA > 3 || protectionB < 0 || protectionB > 3) return false;
      const RowSet rows = MscRows(qam, modeE);
      if (rows.levels == 0) return false;
      if (protectionB >= rows.protections) return false;
      // The part A level is checked against the table only when a part A is requested, so a
      // leftover value does not reject a request without one.
      if (partABytes > 0 && protectionA >= rows.protections) return false;
      c.levelCount = rows.levels;
      const std::int32_t* rowA = rows.rates + protectionA * rows.levels * 2;
      const std::int32_t* rowB = rows.rates + protectionB * rows.levels * 2;
      std::int64_t n1 = 0;
      // With no part A bytes, or at least as many bytes as cells, n1 stays 0 and the whole block
      // is coded as part B.
      if (partABytes > 0 && partABytes < cells) {
        const std::int64_t lcm = rows.lcm[protectionA];
        std::int64_t m = 0;  // sum of RYlcm * R over the levels, an integer
        // Multiplying before dividing keeps each term exact; dividing first would truncate the
        // rate to 0.
        for (int l = 0; l < rows.levels; ++l) m += lcm * rowA[2 * l] / rowA[2 * l + 1];
        // A group of lcm cells carries 2 * m bits, so the bytes need 4 * partABytes / m groups,
        // rounded up. With rates 1/2 and 3/4 and lcm 4, m = 2 + 3 = 5: 100 bytes take 80 groups or
        // 320 cells, and 101 bytes take 81 groups or 324 cells.
        n1 = ((4 * partABytes + m - 1) / m) * lcm;
        if (n1 > cells) n1 = 0;
      }
      c.cellsA = static_cast<std::int32_t>(n1);
      c.cellsB = cells - c.cellsA;
      // Part B carries the tail, so it needs its six cells even when part A takes the rest.
      if (c.cellsB < 6) return false;
      for (int l = 0; l < rows.levels; ++l) {
        MlcLevelCoding& lv = c.levels[l];
        SetPartB(lv, rowB[2 * l], rowB[2 * l + 1], c.cellsB, modeE ? 2 : 1);
        lv.interleaverT = InterleaverT(rows.levels, l);
        if (c.cellsA > 0) {
          lv.rateANum = rowA[2 * l];
          lv.rateADen = rowA[2 * l + 1];
          lv.bitsA = static_cast<std::int32_t>(2LL * c.cellsA * lv.rateANum / lv.rateADen);
        }
      }
      break;
    }
    default:
      return false;
  }
  for (int l = 0; l < c.levelCount; ++l) {
    c.totalBitsA += c.levels[l].bitsA;
    c.totalBitsB += c.levels[l].bitsB;
  }
  out = c;
  return true;
}

MlcDecoder::MlcDecoder() { reset(); }

// Clears the request and coding, so outputBits() is 0 afterwards. The buffers, the threshold
// cache, levelHook and earlyStop stay as they are.
void MlcDecoder::reset() {
  configured_ = false;
  params_ = MlcParameters{};
  coding_ = MlcCoding{};
  iterationLimit_ = 0;
  levelCount_ = 0;
  iterationsUsed = 0;
  passesRun = 0;
  reweightedCells = -1;
}

// Drops the configured flag first and sets it again as the last step, so that any early return,
// including one halfway through resizing, leaves a decoder that decode() refuses to use.
bool MlcDecoder::configure(const MlcParameters& p) {
  configured_ = false;
  if (!IsKnownMode(p.mode) || p.mscIterations > 8 || p.sdcIterations > 8 || p.weightingMode > 3) return false;
  if (p.channel < 0 || p.channel > 2) return false;
  if (p.weightingMode != 0 && (p.channel != kMlcChannelMsc || p.mode == RobustnessMode::E)) return false;
  MlcParameters request = p;
  // The coding depends only on mode E or not, so the other modes are folded into A for the
  // calculation; params_ keeps the mode as requested.
  request.mode = p.mode == RobustnessMode::E ? RobustnessMode::E : RobustnessMode::A;
  MlcCoding coding;
  if (!request.compute(coding) || coding.levelCount < 1 || coding.levelCount > 3) return false;

  const std::size_t codeBits = 2 * (static_cast<std::size_t>(coding.cellsA) + static_cast<std::size_t>(coding.cellsB));
  std::size_t longest = 0;
  try {
    for (int l = 0; l < coding.levelCount; ++l) {
      Level& lv = levels_[l];
      const MlcLevelCoding& lc = coding.levels[l];
      lv.pattern = PuncturingPattern(lc);
      // soft_, code and cheapestCode_ all hold exactly codeBits entries, so a pattern that
      // transmits another number would not match them.
      if (lv.pattern.transmittedBits != codeBits) return false;
      lv.t = lc.interleaverT;
      lv.interleaver = lv.t != 0 ? std::make_unique<BitInterleaver>(2 * coding.cellsA, 2 * coding.cellsB, lv.t) : nullptr;
      lv.bitsA = lc.bitsA;
      lv.bitsB = lc.bitsB;
      lv.decoded.assign(static_cast<std::size_t>(lc.bitsA + lc.bitsB), 0);
      lv.code.assign(codeBits, 0);
      lv.cheapest = false;
      longest = std::max(longest, lv.pattern.masks.size());
    }
    // Levels left over from an earlier configuration with more levels are emptied, which also
    // frees their buffers.
    for (int l = coding.levelCount; l < 3; ++l) levels_[l] = Level{};
    soft_.assign(codeBits, SoftPair{0.0, 0.0});
    // Only the level hook reads the float costs, and it is never called for the MSC.
    if (p.channel != kMlcChannelMsc) {
      softFloat_.assign(2 * codeBits, 0.0f);
    } else {
      softFloat_.clear();
      softFloat_.shrink_to_fit();
    }
    // One scratch buffer serves all levels in later passes, so it takes the size of the longest.
    std::size_t maxBits = 0;
    for (int l = 0; l < coding.levelCount; ++l) maxBits = std::max(maxBits, levels_[l].decoded.size());
    scratch_.assign(maxBits, 0);
    cheapestCode_.assign(codeBits, 0);
    if (!viterbi_.reserve(longest)) return false;
    const std::size_t cells = codeBits / 2;
    if (p.weightingMode != 0) {
      weighted_.assign(cells, MlcCell{0, 0, 0});
      energy_.assign(cells, 0.0);
      sortScratch_.assign(cells, 0.0);
      symbolBucket_.assign(cells, 0);
      carrierBucket_.assign(cells, 0);
      bucketSort_.assign(cells, {0, 0.0});
      symbolValue_.assign(kSymbolBuckets, 0.0);
      carrierValue_.assign(kCarrierBuckets, 0.0);
    } else {
      weighted_ = {};
      energy_ = {};
      sortScratch_ = {};
      symbolBucket_ = {};
      carrierBucket_ = {};
      bucketSort_ = {};
      symbolValue_ = {};
      carrierValue_ = {};
    }
    // A factor depends only on the bucket size, so values already computed stay valid across
    // configurations.
    if (thresholdCache_.empty()) thresholdCache_.assign(kThresholdCacheSize, -1.0);
    dispersal_ = EnergyDispersal(static_cast<std::uint64_t>(coding.totalBitsA + coding.totalBitsB), 0);
  } catch (const std::exception&) {
    // An allocation that fails above ends here, with the decoder unconfigured.
    return false;
  }

  const int L = coding.levelCount;
  const std::uint32_t qam = L == 1 ? 4 : (L == 2 ? 16 : 64);
  // Indexed by label, with level 0 as the most significant bit. For 16-QAM, level 0 splits the
  // points into {3, -1} and {1, -3}; once it is known, level 1 separates points 4 apart instead of
  // 2. The divisors give a cell unit mean energy: the squares 9, 1, 1, 9 average 5 per axis, 10
  // for both.
  if (qam == 4) {
    amplitudes_ = {1.0, -1.0};
    for (double& a : amplitudes_) a /= std::sqrt(2.0);
  } else if (qam == 16) {
    amplitudes_ = {3.0, -1.0, 1.0, -3.0};
    for (double& a : amplitudes_) a /= std::sqrt(10.0);
  } else {
    amplitudes_ = {7.0, -1.0, 3.0, -5.0, 5.0, -3.0, 1.0, -7.0};
    for (double& a : amplitudes_) a /= std::sqrt(42.0);
  }
  modeE_ = p.mode == RobustnessMode::E;
  sixOutputs_ = modeE_ && p.channel == kMlcChannelMsc;
  levelCount_ = L;

  // Feedback between levels needs at least two of them, so single-level codings get one pass. Mode
  // E uses a fixed 2 for a two-level MSC, whatever mscIterations says.
  if (p.channel == kMlcChannelSdc && L == 2) {
    iterationLimit_ = p.sdcIterations;
  } else if (p.channel == kMlcChannelMsc && L >= 2) {
    iterationLimit_ = modeE_ ? 2 : p.mscIterations;
  } else {
    iterationLimit_ = 0;
  }
  params_ = p;
  coding_ = coding;
  iterationsUsed = 0;
  reweightedCells = -1;
  configured_ = true;
  return true;
}

// Costs of level `level` for every code-bit position: weight x the smallest |x - a| among the
// labels whose level bit is 0 (or 1) and whose decided-level bits equal the known code bits.
void MlcDecoder::levelMetrics(const MlcCell* cells, std::size_t cellCount, int level, bool laterPass) {
  const int L = levelCount_;
  const int labels = 1 << L;
  const int bitOf = L - 1 - level;
  bool decided[3] = {false, false, false};
  int fixedMask = 0;
  // In the first pass only lower-numbered levels are known. Later passes use all others: those
  // before this level from the current pass, those after it from the previous one.
  for (int j = 0; j < L; ++j) {
    decided[j] = j != level && (laterPass || j < level);
    if (decided[j]) fixedMask |= 1 << (L - 1 - j);
  }
  // The amplitudes each cost takes its minimum over, for every value of the known label bits:
  // those of the labels that agree with the known bits, split by the level's own bit.
  struct Candidates {
    int count[2] = {0, 0};
    double amplitude[2][8] = {};
  };
  // Indexed by the masked label, so only some slots are filled. For 64-QAM level 1 in the first
  // pass, fixedMask is 4: slot 0 holds {7, -1} against {3, -5} and slot 4 holds {5, -3} against
  // {1, -7}, before scaling.
  Candidates byValue[8];
  for (int label = 0; label < labels; ++label) {
    Candidates& c = byValue[label & fixedMask];
    const int b = (label >> bitOf) & 1;
    c.amplitude[b][c.count[b]++] = amplitudes_[static_cast<std::size_t>(label)];
  }
  // The known bits' code arrays and their places in the label, read once (not through the levels
  // for every bit); every value of the known bits leaves as many candidates for each bit value.
  const std::uint8_t* known[3] = {nullptr, nullptr, nullptr};
  int knownShift[3] = {0, 0, 0};
  int knownCount = 0;
  for (int j = 0; j < L; ++j)
    if (decided[j]) {
      known[knownCount] = levels_[j].code.data();
      knownShift[knownCount++] = L - 1 - j;
    }
  // Slot 0 is always filled, since label 0 has no known bits set.
  const int perBit = byValue[0].count[0];
  SoftPair* soft = soft_.data();
  // The loop with its candidate and known-bit counts fixed (the same operations in the same order).
  auto run = [&]<int kPerBit, int kKnown, bool kSquared>() {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (mivo::HasAvx2()) {
      // The candidates by the known bits' values in the order of their places (bit d of the
      // index is known bit d).
      double table[2][kPerBit][1 << kKnown];
      for (int v = 0; v < (1 << kKnown); ++v) {
        int fixedValue = 0;
        // Spreads the compact index to the label positions. With levels 0 and 2 of three known,
        // the shifts are 2 and 0, so v = 1 becomes 4 and v = 2 becomes 1.
        for (int d = 0; d < kKnown; ++d) fixedValue |= ((v >> d) & 1) << knownShift[d];
        for (int b = 0; b < 2; ++b)
          for (int i = 0; i < kPerBit; ++i) table[b][i][v] = byValue[fixedValue].amplitude[b][i];
      }
      done = LevelCostsAvx2<kPerBit, kKnown, kSquared>(cells, cellCount, known, &table[0][0][0], soft);
    }
#endif
    // Takes the cells the vector loop left over, or all of them when it did not run.
    for (std::size_t n = done; n < 2 * cellCount; ++n) {
      const MlcCell& c = cells[n / 2];
      const double x = (n & 1) == 0 ? c.re : c.im;
      int fixedValue = 0;
      for (int d = 0; d < kKnown; ++d) fixedValue |= (known[d][n] & 1) << knownShift[d];
      const double* a0 = byValue[fixedValue].amplitude[0];
      const double* a1 = byValue[fixedValue].amplitude[1];
      double best0 = 1e300, best1 = 1e300;
      for (int i = 0; i < kPerBit; ++i) {
        best0 = std::min(best0, std::abs(x - a0[i]));
        best1 = std::min(best1, std::abs(x - a1[i]));
      }
      double c0 = c.weight * best0;
      double c1 = c.weight * best1;
      // The weight is squared too, giving (weight * distance)^2.
      if constexpr (kSquared) {
        c0 *= c0;
        c1 *= c1;
      }
      // A non-finite cell (NaN or infinite input or weight) carries no information.
      soft[n] = std::isfinite(c0) && std::isfinite(c1) ? SoftPair{std::min(c0, 1e30), std::min(c1, 1e30)}
                                                       : SoftPair{0.0, 0.0};
    }
  };
  // perBit = 2^(L - 1 - knownCount): 1 level (1, 0); 2 levels (2, 0), (1, 1); 3 levels (4, 0),
  // (2, 1), (1, 2).
  auto pick = [&]<bool kSquared>() {
    // Packs both counts into one number: two candidates with one known bit give 2 * 4 + 1 = 9. The
    // default is (1, 2), which gives 6.
    switch (perBit * 4 + knownCount) {
      case 4: run.template operator()<1, 0, kSquared>(); break;
      case 8: run.template operator()<2, 0, kSquared>(); break;
      case 5: run.template operator()<1, 1, kSquared>(); break;
      case 16: run.template operator()<4, 0, kSquared>(); break;
      case 9: run.template operator()<2, 1, kSquared>(); break;
      default: run.template operator()<1, 2, kSquared>(); break;
    }
  };
  if (params_.squaredDistance)
    pick.template operator()<true>();
  else
    pick.template operator()<false>();
}

// Deinterleaves soft_ in place, so afterwards it is in code order, as reencode expects. When the
// shortcut succeeds, the code bits in cheapestCode_ must be taken by reencode before another level
// is decoded, because the buffer is shared.
bool MlcDecoder::decodeLevel(int level, std::uint8_t* out) {
  Level& lv = levels_[level];
  if (lv.interleaver) lv.interleaver->deinterleave(std::span<SoftPair>(soft_));
  // Without errors left in the hard decisions (nearly every block at a good C/N) the trellis is
  // bound to return them: the same bits, with the code bits for reencode.
  lv.cheapest = ViterbiDecoder::cheapestCodeword(sixOutputs_, lv.pattern, soft_.data(), soft_.size(), out,
                                                 cheapestCode_.data());
  if (lv.cheapest) return true;
  return viterbi_.decode(sixOutputs_, lv.pattern, soft_.data(), soft_.size(), out);
}

// Brings a level's code bits back to cell order for levelMetrics and reweightCells. `settled` is
// written only on the encoding path; the cheapest codeword already meets the condition, so it
// leaves the caller's true in place.
void MlcDecoder::reencode(int level, bool* settled) {
  Level& lv = levels_[level];
  if (lv.cheapest) {
    // Encoded from the same bits (a later pass keeps `decoded` only when it decoded the same) and
    // strictly the cheapest for the costs in soft_.
    lv.code.swap(cheapestCode_);
    lv.cheapest = false;
  } else {
    convolutionalEncode(lv.decoded, lv.pattern, lv.code.data(), lv.code.size());
    // soft_ still holds this level's costs in code order.
    if (settled != nullptr)
      *settled = ViterbiDecoder::strictlyCheapest(sixOutputs_, lv.pattern, soft_.data(), soft_.size(), lv.code.data());
  }
  // Must come after the strictlyCheapest test, which compares the code with soft_ in code order.
  if (lv.interleaver) lv.interleaver->interleave(std::span<std::uint8_t>(lv.code));
}

bool MlcDecoder::decode(const MlcCell* cells, const std::uint32_t* tags, std::size_t cellCount, double snrDb,
                        std::uint8_t* out, std::size_t capacity) {
  if (!configured_ || cells == nullptr || out == nullptr) return false;
  if (cellCount != static_cast<std::size_t>(coding_.cellsA) + static_cast<std::size_t>(coding_.cellsB)) return false;
  const std::size_t total = static_cast<std::size_t>(coding_.totalBitsA) + static_cast<std::size_t>(coding_.totalBitsB);
  if (capacity < total) return false;
  reweightedCells = -1;
  passesRun = 0;

  std::uint32_t iterations = iterationLimit_;
  // A better signal needs fewer passes: with a limit of 4, 20 dB gives 1 iteration, 15 dB gives 2
  // and 10 dB keeps 4. A limit of 0 or 1 is never raised.
  if (params_.channel == kMlcChannelMsc && !modeE_ && iterations > 1) {
    if (snrDb >= 18.0) {
      iterations = 1;
    } else if (snrDb >= 12.0) {
      iterations = 2;
    }
  }
  const bool hookMode = static_cast<bool>(levelHook) && params_.channel != kMlcChannelMsc;
  const int L = levelCount_;
  // The first pass does not count as an iteration, so a limit of 0 still decodes once.
  const std::uint32_t passes = iterations + 1;
  const MlcCell* input = cells;
  bool abandoned = false;
  // A first pass whose every level re-encodes to the strictly cheaper value of each of its code
  // bits, with a strict margin in every trellis step, settles the block: the later passes see
  // each level's own costs unchanged and the others' no lower, so they decode the same bits.
  bool settled = passes > 1 && !hookMode;

  for (std::uint32_t p = 0; p < passes && !abandoned; ++p) {
    passesRun = p + 1;
    bool changed = false;
    for (int i = 0; i < L; ++i) {
      Level& lv = levels_[i];
      levelMetrics(input, cellCount, i, p > 0);
      if (!hookMode) {
        // The first pass writes its decisions directly; later ones go to scratch_ so that they can
        // be compared with the previous pass.
        std::uint8_t* dst = p == 0 ? lv.decoded.data() : scratch_.data();
        // `out` is written only after all passes, so this failure leaves the caller's buffer
        // untouched.
        if (!decodeLevel(i, dst)) return false;
        if (p > 0 && !std::equal(lv.decoded.begin(), lv.decoded.end(), scratch_.begin())) {
          std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(lv.decoded.size()),
                    lv.decoded.begin());
          changed = true;
        }
      } else {
        // The hook replaces decodeLevel, so the flag is cleared to make reencode encode the hook's
        // bits rather than take old contents of cheapestCode_.
        lv.cheapest = false;
        for (std::size_t n = 0; n < soft_.size(); ++n) {
          // The 1e30 clamp in levelMetrics keeps the costs well inside the float range.
          softFloat_[2 * n] = static_cast<float>(soft_[n].cost0);
          softFloat_[2 * n + 1] = static_cast<float>(soft_[n].cost1);
        }
        const MlcLevelCoding& lc = coding_.levels[i];
        MlcLevelHookCall call{params_.channel,
                              i,
                              static_cast<std::int32_t>(cellCount),
                              softFloat_.data(),
                              static_cast<std::uint64_t>(soft_.size()),
                              lc.rateBNum,
                              lc.rateBDen,
                              RateIndex(lc.rateBNum, lc.rateBDen),
                              lv.t == 13 ? 0 : 1,
                              lv.bitsA + lv.bitsB,
                              lv.decoded.data()};
        bool ok = false;
        try {
          ok = levelHook(call);
        } catch (...) {
          ok = false;
        }
        if (!ok) {
          abandoned = true;
          break;
        }
        // The hook may write any byte values; the encoder and the output need plain 0 or 1.
        for (std::uint8_t& b : lv.decoded) b &= 1u;
      }
      // The last level of the last pass is not re-encoded, since nothing reads its code bits any
      // more. `settled` is passed only while it is still true, so one failing level keeps it
      // false.
      if (!(p + 1 == passes && i + 1 == L)) reencode(i, p == 0 && settled ? &settled : nullptr);
    }
    if (abandoned) break;
    // Runs once, after the first pass has re-encoded all levels. From then on every pass reads the
    // reweighted cells.
    if (p == 0 && passes > 1 && params_.weightingMode != 0 && tags != nullptr) {
      if (reweightCells(cells, tags, cellCount)) input = weighted_.data();
    }
    // The settled argument holds only for unchanged costs, so reweighted input rules out this
    // exit.
    if (p == 0 && settled && earlyStop && input == cells) break;
    // With no level changed, another pass would see the same code bits and costs and decode the
    // same result.
    if (p > 0 && !hookMode && earlyStop && !changed) break;
  }

  // Levels the hook had already decoded before the veto are cleared as well.
  if (abandoned)
    for (int i = 0; i < L; ++i) std::fill(levels_[i].decoded.begin(), levels_[i].decoded.end(), 0);

  // Part A of all levels comes first, then part B of all levels. With bitsA 10 and 20 and bitsB 30
  // and 40, the pieces start at 0, 10, 30 and 60.
  std::size_t pos = 0;
  for (int i = 0; i < L; ++i) {
    const Level& lv = levels_[i];
    std::copy(lv.decoded.begin(), lv.decoded.begin() + lv.bitsA, out + pos);
    pos += static_cast<std::size_t>(lv.bitsA);
  }
  for (int i = 0; i < L; ++i) {
    const Level& lv = levels_[i];
    std::copy(lv.decoded.begin() + lv.bitsA, lv.decoded.end(), out + pos);
    pos += static_cast<std::size_t>(lv.bitsB);
  }
  dispersal_.apply(std::span<std::uint8_t>(out, total));

  // Runs after the energy dispersal and overwrites it, so these bits reach the caller exactly as
  // set here.
  if (abandoned && params_.channel == kMlcChannelFac && total > 8) {
    // A vetoed FAC block must fail its CRC downstream: zero data, complemented CRC.
    std::fill(out, out + total - 8, 0);
    Crc crc(CrcKind::Crc8);
    for (std::size_t i = 0; i + 8 < total; ++i) crc.pushBit(false);
    // Mode E feeds four more zero bits into the CRC after the data, so the complement has to be
    // taken of that longer sequence.
    if (modeE_) crc.pushBits(0, 4);
    const std::uint32_t bad = ~crc.value() & 0xFFu;
    for (int b = 0; b < 8; ++b) out[total - 8 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>((bad >> (7 - b)) & 1u);
  }
  // This is the limit after the SNR cap, not the work done; an early stop shows only in passesRun.
  iterationsUsed = iterations;
  return true;
}

double MlcDecoder::bucketThreshold(std::int32_t k) {
  // Empty buckets and sizes beyond the cache get the floor value without a calculation.
  if (k <= 0 || k >= kThresholdCacheSize) return 2.0;
  if (thresholdCache_.empty()) thresholdCache_.assign(kThresholdCacheSize, -1.0);
  double& cached = thresholdCache_[static_cast<std::size_t>(k)];
  if (cached >= 0.0) return cached;
  // c such that a bucket of k cells, each "bad" with probability c, has at most half bad ones
  // with probability 0.001: P(X <= floor(k/2)) for X ~ Binomial(k, c), summed in the log domain.
  const int half = k / 2;
  auto cdf = [&](double c) {
    const double lc = std::log(c);
    const double l1c = std::log1p(-c);
    const double lk = std::lgamma(static_cast<double>(k) + 1.0);
    // Minus infinity is the logarithm of an empty sum, so the first step yields the first term.
    // Factoring out the larger exponent each time keeps large k from underflowing.
    double acc = -INFINITY;
    for (int x = 0; x <= half; ++x) {
      const double term = lk - std::lgamma(x + 1.0) - std::lgamma(static_cast<double>(k - x) + 1.0) + x * lc +
                          (k - x) * l1c;
      const double hi = std::max(acc, term);
      acc = hi + std::log(std::exp(acc - hi) + std::exp(term - hi));
    }
    return std::exp(acc);
  };
  double lo = 0.5;
  double hi = 0.999999999999;
  // The probability falls as c grows, so a value above 0.001 means c must go up. 48 halvings
  // shrink the interval of 0.5 to about 2e-15.
  for (int step = 0; step < 48; ++step) {
    const double mid = 0.5 * (lo + hi);
    if (cdf(mid) > 0.001) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // For exponentially distributed energies this is the c-quantile in units of the median. With k =
  // 1, 1 - c = 0.001 gives about 9.97; for large k, c nears 0.5 and the result would near 1, so
  // the floor of 2 applies.
  cached = std::max(2.0, -std::log2(1.0 - hi));
  return cached;
}

// Lowers the weight of cells in symbols or carriers whose error energy stands out after the first
// pass. It needs the code bits of all levels in cell order. On false, the caller goes on with the
// original cells and reweightedCells stays -1.
bool MlcDecoder::reweightCells(const MlcCell* cells, const std::uint32_t* tags, std::size_t cellCount) {
  if (cellCount == 0 || weighted_.size() < cellCount) return false;
  const int L = levelCount_;
  const std::uint32_t base = tags[0] >> 10;
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
  for (std::size_t k = 0; k < cellCount; ++k) {
    // Symbol counters run modulo 2^22: the difference as a signed 22-bit value.
    std::int32_t d = static_cast<std::int32_t>(((tags[k] >> 10) - base) & 0x3FFFFFu);
    // If the first cell has counter 4194303 and a later one 0, d is 1; a cell one symbol before
    // the first gives 4194303, which becomes -1.
    if (d >= (1 << 21)) d -= 1 << 22;
    symbolBucket_[k] = d;
    lowest = std::min(lowest, d);
    highest = std::max(highest, d);
  }
  // Keeps the shifted offsets inside symbolValue_.
  if (highest - lowest > kSymbolBuckets - 1) return false;

  for (std::size_t k = 0; k < cellCount; ++k) {
    // Rebuilds the decided label of each axis with level 0 as the top bit, matching the index
    // order of amplitudes_.
    int labelI = 0;
    int labelQ = 0;
    for (int j = 0; j < L; ++j) {
      labelI |= (levels_[j].code[2 * k] & 1) << (L - 1 - j);
      labelQ |= (levels_[j].code[2 * k + 1] & 1) << (L - 1 - j);
    }
    const double di = cells[k].re - amplitudes_[static_cast<std::size_t>(labelI)];
    const double dq = cells[k].im - amplitudes_[static_cast<std::size_t>(labelQ)];
    energy_[k] = cells[k].weight * cells[k].weight * (di * di + dq * dq);
    // Sorting needs a strict order: a non-finite energy ends the reweighting of this block.
    if (!std::isfinite(energy_[k])) return false;
    // Shifts the offsets so that the earliest symbol in the block becomes bucket 0.
    symbolBucket_[k] -= lowest;
    carrierBucket_[k] = static_cast<std::int32_t>(tags[k] & 0x3FFu);
  }
  // nth_element reorders its input, and energy_ must stay aligned with the cells. For an even
  // count this takes the upper middle value, the third smallest of four.
  std::copy(energy_.begin(), energy_.begin() + static_cast<std::ptrdiff_t>(cellCount), sortScratch_.begin());
  const auto mid = sortScratch_.begin() + static_cast<std::ptrdiff_t>(cellCount / 2);
  std::nth_element(sortScratch_.begin(), mid, sortScratch_.begin() + static_cast<std::ptrdiff_t>(cellCount));
  const double median = *mid;
  // Thresholds and weights are scaled by this median, so a zero one gives no usable reference.
  if (!(median > 0.0) || !std::isfinite(median)) return false;

  // Median energy per bucket; a bucket counts when its median exceeds F(k) x the overall median.
  auto bucketValues = [&](const std::vector<std::int32_t>& bucketOf, std::vector<double>& value) {
    std::fill(value.begin(), value.end(), 0.0);
    for (std::size_t k = 0; k < cellCount; ++k) bucketSort_[k] = {bucketOf[k], energy_[k]};
    // Sorting the pairs groups the buckets and orders the energies inside each group, so the
    // middle of a run is its median.
    std::sort(bucketSort_.begin(), bucketSort_.begin() + static_cast<std::ptrdiff_t>(cellCount));
    std::size_t start = 0;
    while (start < cellCount) {
      std::size_t end = start;
      while (end < cellCount && bucketSort_[end].first == bucketSort_[start].first) ++end;
      const std::size_t count = end - start;
      const double m = bucketSort_[start + count / 2].second;
      // Small buckets need stronger evidence: a single cell must exceed about 10 times the overall
      // median, a large bucket only twice. Buckets that fail keep the value 0, meaning no change.
      if (m > bucketThreshold(static_cast<std::int32_t>(count)) * median)
        value[static_cast<std::size_t>(bucketSort_[start].first)] = m;
      start = end;
    }
  };
  const bool bySymbol = params_.weightingMode != 3;
  const bool byCarrier = params_.weightingMode != 2;
  if (bySymbol) bucketValues(symbolBucket_, symbolValue_);
  if (byCarrier) bucketValues(carrierBucket_, carrierValue_);

  std::int32_t changed = 0;
  for (std::size_t k = 0; k < cellCount; ++k) {
    // A cell in both a bad symbol and a bad carrier follows the worse of the two; the reductions
    // are not multiplied.
    double b = 0.0;
    if (bySymbol) b = std::max(b, symbolValue_[static_cast<std::size_t>(symbolBucket_[k])]);
    if (byCarrier) b = std::max(b, carrierValue_[static_cast<std::size_t>(carrierBucket_[k])]);
    weighted_[k] = cells[k];
    if (b > 0.0) {
      // Energy grows with the squared weight, so the square root brings the bucket's median back
      // to the overall one. A bucket at 4 times the median halves the weight; from 64 times on the
      // factor stays at 0.125, so no cell is silenced completely.
      weighted_[k].weight = cells[k].weight * std::max(std::sqrt(median / b), 0.125);
      ++changed;
    }
  }
  reweightedCells = changed;
  return true;
}

}  // namespace drm::rx
