#pragma once
// Multilevel decoder of DRM (ETSI ES 201 980, standard mapping): turns the equalised cells of one
// logical channel (the FAC of a frame, the SDC of a superframe or one MSC multiplex frame) into
// the channel's bits, energy dispersal removed.
//
// Each cell carries two code bits per level, one on each axis (code bit 2k on the in-phase axis
// of cell k, 2k+1 on the quadrature axis). Per level the decoder computes soft costs by set
// partitioning, deinterleaves them, runs the Viterbi decoder, and in later passes feeds each
// level's re-encoded decisions into the costs of the others.
//
//   drm::rx::MlcParameters p;
//   p.channel = 2; p.mode = RobustnessMode::B; p.qam = 64; p.protectionB = 1; p.cells = layout->mscCellsPerFrame;
//   drm::rx::MlcDecoder dec;
//   if (!dec.configure(p)) ...;                  // invalid coding
//   std::vector<std::uint8_t> bits(dec.outputBits());
//   dec.decode(cells.data(), tags.data(), cells.size(), snrDb, bits.data(), bits.size());
//
// All buffers are sized by configure(); decode() does not allocate.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "drm/rx/BitInterleaver.h"
#include "drm/rx/EnergyDispersal.h"
#include "drm/rx/Puncturing.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/ViterbiDecoder.h"

namespace drm::rx {

inline constexpr std::int32_t kMlcChannelFac = 0;
inline constexpr std::int32_t kMlcChannelSdc = 1;
inline constexpr std::int32_t kMlcChannelMsc = 2;

// One equalised cell as the cell queues hold it: in-phase, quadrature, channel-state weight.
struct MlcCell {
  double re;
  double im;
  double weight;
};

// Result of the part-length calculation.
struct MlcCoding {
  std::int32_t levelCount = 0;  // 1..3
  std::int32_t cellsA = 0;      // N1
  std::int32_t cellsB = 0;      // N2
  std::int32_t totalBitsA = 0;
  std::int32_t totalBitsB = 0;
  MlcLevelCoding levels[3];
};

// How the MSC is protected: the protection levels of its higher and lower protected parts, and the
// higher protected part's bytes per multiplex frame (0: the whole MSC is part B).
struct MscProtection {
  std::int32_t protectionA = 0;
  std::int32_t protectionB = 0;
  std::int64_t partABytes = 0;
  bool operator==(const MscProtection&) const = default;
};

// The request.
struct MlcParameters {
  std::int32_t channel = kMlcChannelMsc;  // 0 FAC, 1 SDC, 2 MSC
  RobustnessMode mode = RobustnessMode::A;  // only "mode E or not" matters to the coding
  std::int32_t sdcMode = 0;     // SDC: 0 = 16-QAM (A..D) / rate 1/2 (E); 1 = 4-QAM (A..D) / rate 1/4 (E)
  std::uint32_t qam = 64;       // MSC constellation: 16 or 64 (A..D), 4 or 16 (E)
  MscProtection protection;    // MSC
  std::int32_t cells = 0;       // sdcCellsPerSuperframe (SDC) or mscCellsPerFrame (MSC)
  std::uint32_t mscIterations = 4;  // 0..8
  std::uint32_t sdcIterations = 0;  // 0..8
  std::uint32_t weightingMode = 0;  // MSC outside mode E: 0 off, 1 symbol+carrier, 2 symbol, 3 carrier
  // The costs as squared distances (weight x distance, squared) in place of the distances.
  bool squaredDistance = false;

  // Part lengths and level codings; false for a request the standard does not define.
  bool compute(MlcCoding& out) const;
};

// What a level hook receives (FAC and SDC only): the soft input of one level in interleaved
// (received) order, and where to write the level's decoded bits.
struct MlcLevelHookCall {
  std::int32_t channel;
  std::int32_t level;
  std::int32_t cells;
  const float* soft;          // pairs (cost of 0, cost of 1), two pairs per cell
  std::uint64_t softCount;    // number of pairs
  std::int32_t rateNum;       // part B code rate of the level
  std::int32_t rateDen;
  std::int32_t rateIndex;     // reduced rate in 1/4, 3/10, 1/3, 4/11, 1/2, 4/7, 3/5, 2/3, 8/11, 3/4, 4/5, 7/8, 8/9; -1
  std::int32_t interleaved;   // 0 when the level's interleaver t is 13, else 1
  std::int32_t outputBits;    // bitsA + bitsB of the level
  std::uint8_t* output;       // outputBits bytes, one per bit
};

using MlcLevelHook = std::function<bool(const MlcLevelHookCall&)>;

class MlcDecoder {
 public:
  MlcDecoder();

  // False (decoder left unconfigured) for an invalid request.
  bool configure(const MlcParameters& params);
  // Back to the unconfigured state with the default request.
  void reset();

  // Decodes one block of `cellCount` cells (tags: the MSC cells' 32-bit tags, symbol counter in
  // bits 10..31 and carrier position in bits 0..9, or null). Writes outputBits() bytes. Returns
  // false, writing nothing, when not configured, a pointer is missing, cellCount != N1 + N2,
  // capacity < outputBits() or a Viterbi call fails. A hook veto is not a failure (see below).
  bool decode(const MlcCell* cells, const std::uint32_t* tags, std::size_t cellCount, double snrDb,
              std::uint8_t* out, std::size_t capacity);
  bool decode(const MlcCell* cells, std::size_t cellCount, double snrDb, std::uint8_t* out, std::size_t capacity) {
    return decode(cells, nullptr, cellCount, snrDb, out, capacity);
  }

  // Selects the Viterbi kernel (ViterbiDecoder::useKernel); kept across reset and configure.
  bool useViterbiKernel(ViterbiDecoder::Kernel k) { return viterbi_.useKernel(k); }

  bool configured() const { return configured_; }
  const MlcParameters& parameters() const { return params_; }
  const MlcCoding& coding() const { return coding_; }
  std::int32_t outputBits() const { return coding_.totalBitsA + coding_.totalBitsB; }

  // Called for each level of a FAC or SDC block in place of the decoder's own Viterbi decoding.
  // Answering false (or throwing) abandons the block: the output is then all-zero bits with the
  // energy dispersal applied, and for the FAC a last byte that fails the CRC check.
  MlcLevelHook levelHook;
  bool earlyStop = true;  // stop iterating when a pass changes no level (or the first settles the block)

  // Published after each decode.
  std::uint32_t iterationsUsed = 0;
  std::uint32_t passesRun = 0;
  std::int32_t reweightedCells = -1;  // cells whose weight the reweighting changed; -1 none

  // Threshold factor F(k) of the bucket median test (cached).
  double bucketThreshold(std::int32_t k);

 private:
  struct Level {
    PuncturingPattern pattern;
    std::unique_ptr<BitInterleaver> interleaver;
    std::int32_t t = 0;
    std::int32_t bitsA = 0;
    std::int32_t bitsB = 0;
    std::vector<std::uint8_t> decoded;  // bitsA + bitsB
    std::vector<std::uint8_t> code;     // re-encoded, re-interleaved code bits, 2 (N1 + N2)
    // The last decodeLevel took the cheapest codeword (ViterbiDecoder::cheapestCodeword): its
    // code bits, in code order, wait in cheapestCode_ for reencode.
    bool cheapest = false;
  };

  void levelMetrics(const MlcCell* cells, std::size_t cellCount, int level, bool laterPass);
  bool decodeLevel(int level, std::uint8_t* out);
  bool reweightCells(const MlcCell* cells, const std::uint32_t* tags, std::size_t cellCount);
  // Re-encodes a level's decisions; with `settled`, also whether they are strictly the cheapest
  // path for the costs in soft_ (ViterbiDecoder::strictlyCheapest).
  void reencode(int level, bool* settled = nullptr);

  bool configured_ = false;
  MlcParameters params_;
  MlcCoding coding_;
  std::uint32_t iterationLimit_ = 0;
  bool modeE_ = false;
  bool sixOutputs_ = false;
  std::vector<double> amplitudes_;  // per label
  int levelCount_ = 0;
  Level levels_[3];
  std::vector<SoftPair> soft_;
  std::vector<float> softFloat_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> cheapestCode_;
  ViterbiDecoder viterbi_;
  EnergyDispersal dispersal_{0, 0};

  // Reweighting.
  std::vector<MlcCell> weighted_;
  std::vector<double> energy_;
  std::vector<double> sortScratch_;
  std::vector<std::int32_t> symbolBucket_;
  std::vector<std::int32_t> carrierBucket_;
  std::vector<std::pair<std::int32_t, double>> bucketSort_;  // (bucket, energy), sorted per decode
  std::vector<double> symbolValue_;   // 401 symbol buckets
  std::vector<double> carrierValue_;  // 4096 carrier buckets
  std::vector<double> thresholdCache_;  // 4097 entries, -1 until computed
};

}  // namespace drm::rx
