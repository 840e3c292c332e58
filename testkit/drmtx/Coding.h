#pragma once
// Channel coding of the DRM test transmitter, in transmit direction (ETSI ES 201 980, clause 7):
// energy dispersal, the rate-1/6 mother convolutional code with puncturing, bit-wise
// interleaving, multilevel coding with standard mapping onto 4-, 16- and 64-QAM, and the MSC cell
// interleaver. Written from the standard's transmit chain, independent of the receiver's decoders,
// so that round trips through both catch faults on either side.
//
// Bits travel one per byte (0 or 1) throughout, in transmission order.
//
// Cell-level round trip for a decoder test:
//   auto coding = drm::testtx::MscCoding(1 /*B*/, 64, /*protA*/0, /*protB*/1, /*partABytes*/0, 2337);
//   std::vector<std::uint8_t> bits = ...;  // coding.totalBits() bits, before energy dispersal
//   auto cells = drm::testtx::EncodeChannel(coding, bits);   // coding.cells() QAM cells
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace drm::testtx {

using Cell = std::complex<float>;
using Bits = std::vector<std::uint8_t>;

// ---- energy dispersal (clause 7.2.2): PRBS x^9 + x^5 + 1, all stages preset to 1 ----
// The first n bits of the sequence (period 511).
Bits DispersalSequence(std::size_t n);
// XORs the sequence onto bits[0..n), the sequence starting afresh at bit 0.
void ApplyEnergyDispersal(std::span<std::uint8_t> bits);

// ---- interleaver permutation (clause 7.3.3 / 7.6) ----
// Pi(0) = 0, Pi(i) = (t * Pi(i-1) + q) mod s, skipping values >= n; s the power of two >= n,
// q = s/4 - 1. n <= 4 gives the identity. Throws std::invalid_argument for n < 0.
std::vector<int> BlockPermutation(int n, int t);

// ---- convolutional code and puncturing (clause 7.3.1, 7.3.2) ----
struct Rate {
  int num = 0;
  int den = 0;
};

// Coding of one multilevel level: part A at rateA (bitsA info bits), part B at rateB (bitsB info
// bits), then the 6 tail bits. tailContinues: the tail takes the next columns of the part B
// pattern (FAC); otherwise tail puncturing pattern `tailIndex` (0..11) is used.
struct LevelCoding {
  Rate rateA;
  Rate rateB;
  int bitsA = 0;
  int bitsB = 0;
  int interleaverT = 0;  // 0: not bit-interleaved
  bool tailContinues = false;
  int tailIndex = 0;
};

// Mask per encoder input step (info bits then 6 tail bits); bit j set = output j of the mother
// code is transmitted. Throws std::invalid_argument for a rate the standard does not define.
std::vector<std::uint8_t> PuncturingMasks(const LevelCoding& level);

// Encodes info bits (plus six zero tail bits) with the mother code (generators 133, 171, 145,
// 133, 171, 145 octal) and punctures with `masks` (masks.size() == info.size() + 6).
Bits ConvolutionalEncode(std::span<const std::uint8_t> info, std::span<const std::uint8_t> masks);

// ---- multilevel coding ----
struct ChannelCoding {
  int qam = 4;     // 4, 16 or 64
  int levels = 1;  // 1..3
  int cellsA = 0;  // N1
  int cellsB = 0;  // N2
  LevelCoding level[3];
  int cells() const { return cellsA + cellsB; }
  int totalBitsA() const;
  int totalBitsB() const;
  int totalBits() const { return totalBitsA() + totalBitsB(); }
};

// FAC of a robustness mode (0..4 for A..E): 72 bits on 65 cells, or 116 bits on 244 in mode E.
ChannelCoding FacCoding(int mode);
// SDC on `cells` cells. Modes A to D: sdcQam 16 (rates 1/3, 2/3) or 4 (rate 1/2). Mode E: always
// 4-QAM; quarterRate selects rate 1/4 instead of 1/2. Throws std::invalid_argument.
ChannelCoding SdcCoding(int mode, int sdcQam, bool quarterRate, int cells);
// MSC multiplex frame of `cells` cells, equal (partABytes 0) or unequal protection. Modes A to
// D: qam 16 (protection 0..1) or 64 (0..3); mode E: qam 4 or 16 (0..3). Throws
// std::invalid_argument for a combination the standard does not define.
ChannelCoding MscCoding(int mode, int qam, int protectionA, int protectionB, int partABytes, int cells);

// Axis amplitude of a label (bit of level l at position levels-1-l), unit mean cell power.
float AxisAmplitude(int qam, int label);

// Multilevel-encodes one block: energy dispersal over all totalBits() bits (unless
// `disperse` is false), split into levels (part A bits of levels 0, 1, 2, then part B bits),
// convolutional coding and puncturing per level, bit interleaving of parts A and B separately,
// and standard mapping (per level: even code bits on I, odd on Q). Returns coding.cells()
// cells. Throws std::invalid_argument when bits.size() != totalBits().
std::vector<Cell> EncodeChannel(const ChannelCoding& coding, std::span<const std::uint8_t> bits, bool disperse = true);

// ---- MSC cell interleaving (clause 7.6) ----
// Interleaves successive multiplex frames of n cells: output cell i of frame k is cell Pi(i)
// (t0 = 5) of input frame k - (i mod depth). depth 1 is short interleaving; long interleaving
// uses 5 frames (modes A to D) or 6 (mode E). Frames before the first are taken as `fill`.
class CellInterleaver {
 public:
  CellInterleaver(int n, int depth, Cell fill = Cell(0.0f, 0.0f));
  std::vector<Cell> Push(std::span<const Cell> frame);
  int depth() const { return depth_; }

 private:
  int n_;
  int depth_;
  std::vector<int> perm_;
  std::vector<std::vector<Cell>> history_;  // history_[d]: the frame pushed d frames ago
};

// Number of MSC cell-interleaver frames for a mode and interleaving choice.
int InterleaverDepth(int mode, bool shortInterleaving);

}  // namespace drm::testtx
