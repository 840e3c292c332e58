#include "testkit/drmtx/Coding.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace drm::testtx {

namespace {

// Puncturing patterns of ES 201 980 (table of code rates): one string per mother-code output
// B0..B5, one character per column of the period.
struct RatePattern {
  Rate rate;
  const char* rows[6];
};

constexpr RatePattern kRates[] = {
    {{1, 6}, {"1", "1", "1", "1", "1", "1"}},
    {{1, 4}, {"1", "1", "1", "1", "0", "0"}},
    {{3, 10}, {"111", "111", "111", "100", "000", "000"}},
    {{1, 3}, {"1", "1", "1", "0", "0", "0"}},
    {{4, 11}, {"1111", "1111", "1110", "0000", "0000", "0000"}},
    {{2, 5}, {"11", "11", "10", "00", "00", "00"}},
    {{1, 2}, {"1", "1", "0", "0", "0", "0"}},
    {{4, 7}, {"1111", "1010", "0100", "0000", "0000", "0000"}},
    {{3, 5}, {"111", "101", "000", "000", "000", "000"}},
    {{2, 3}, {"11", "10", "00", "00", "00", "00"}},
    {{8, 11}, {"11111111", "10010010", "00000000", "00000000", "00000000", "00000000"}},
    {{3, 4}, {"111", "100", "000", "000", "000", "000"}},
    {{4, 5}, {"1111", "1000", "0000", "0000", "0000", "0000"}},
    {{7, 8}, {"1111111", "1000000", "0000000", "0000000", "0000000", "0000000"}},
    {{8, 9}, {"11111111", "10000000", "00000000", "00000000", "00000000", "00000000"}},
};

// Tail puncturing (clause 7.3.2): outputs 0 and 1 of all six tail bits, plus outputs 2 and 3
// as listed for the residue r_p = (2 N2 - 12) mod den.
constexpr const char* kTailRows[12][2] = {
    {"000000", "000000"}, {"100000", "000000"}, {"100100", "000000"}, {"110100", "000000"},
    {"110110", "000000"}, {"111110", "000000"}, {"111111", "000000"}, {"111111", "100000"},
    {"111111", "100100"}, {"111111", "110100"}, {"111111", "110101"}, {"111111", "111101"},
};

const RatePattern& FindRate(Rate r, const char* what) {
  for (const auto& p : kRates)
    if (p.rate.num == r.num && p.rate.den == r.den) return p;
  throw std::invalid_argument(std::string("drm::testtx: unknown code rate for ") + what + ": " + std::to_string(r.num) +
                              "/" + std::to_string(r.den));
}

std::uint8_t ColumnMask(const RatePattern& p, int column) {
  std::uint8_t m = 0;
  for (int j = 0; j < 6; ++j)
    if (p.rows[j][column] == '1') m |= static_cast<std::uint8_t>(1u << j);
  return m;
}

// Mother code generators (octal 133, 171, 145), taps on the current input (bit 6 of the
// register window) and the six previous inputs; outputs 3..5 repeat 0..2.
constexpr int kGenerators[3] = {0133, 0171, 0145};

int Parity(unsigned v) { return __builtin_parity(v); }

struct MscRow {
  Rate rates[3];
};

// Code rates per protection level (ES 201 980, tables of MSC code rates).
const MscRow kMsc16[2] = {{{{1, 3}, {2, 3}, {0, 0}}}, {{{1, 2}, {3, 4}, {0, 0}}}};
const MscRow kMsc64[4] = {
    {{{1, 4}, {1, 2}, {3, 4}}}, {{{1, 3}, {2, 3}, {4, 5}}}, {{{1, 2}, {3, 4}, {7, 8}}}, {{{2, 3}, {4, 5}, {8, 9}}}};
const MscRow kMscE4[4] = {
    {{{1, 4}, {0, 0}, {0, 0}}}, {{{1, 3}, {0, 0}, {0, 0}}}, {{{2, 5}, {0, 0}, {0, 0}}}, {{{1, 2}, {0, 0}, {0, 0}}}};
const MscRow kMscE16[4] = {
    {{{1, 6}, {1, 2}, {0, 0}}}, {{{1, 4}, {4, 7}, {0, 0}}}, {{{1, 3}, {2, 3}, {0, 0}}}, {{{1, 2}, {3, 4}, {0, 0}}}};

int Gcd(int a, int b) {
  while (b) {
    int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Bits of part B of a level on n2 cells: the info bits that fit 2 N2 - 12 code bits at the rate,
// the residue choosing the tail pattern.
void SetPartB(LevelCoding& lv, Rate r, int n2) {
  int l = 2 * n2 - 12;
  lv.rateB = r;
  lv.bitsB = (l / r.den) * r.num;
  lv.tailIndex = l % r.den;
  lv.tailContinues = false;
}

int LevelT(int qam, int levels, int index) {
  if (qam == 4) return 21;
  if (qam == 16) return index == 0 ? 13 : 21;
  (void)levels;
  return index == 0 ? 0 : (index == 1 ? 13 : 21);  // 64-QAM: level 0 not interleaved
}

}  // namespace

Bits DispersalSequence(std::size_t n) {
  Bits out(n);
  unsigned reg = 0x1FF;  // nine stages, all ones
  for (std::size_t i = 0; i < n; ++i) {
    // Output is the XOR of stages 5 and 9; it is also fed back into stage 1.
    unsigned b = ((reg >> 4) ^ (reg >> 8)) & 1u;
    out[i] = static_cast<std::uint8_t>(b);
    reg = ((reg << 1) | b) & 0x1FF;
  }
  return out;
}

void ApplyEnergyDispersal(std::span<std::uint8_t> bits) {
  Bits seq = DispersalSequence(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint8_t>((bits[i] & 1) ^ seq[i]);
}

std::vector<int> BlockPermutation(int n, int t) {
  if (n < 0) throw std::invalid_argument("drm::testtx::BlockPermutation: n < 0");
  std::vector<int> pi(static_cast<std::size_t>(n));
  int s = 1;
  while (s < n) s *= 2;
  if (s < 8) {
    for (int i = 0; i < n; ++i) pi[i] = i;
    return pi;
  }
  int q = s / 4 - 1;
  long long p = 0;
  if (n > 0) pi[0] = 0;
  for (int i = 1; i < n; ++i) {
    do {
      p = (static_cast<long long>(t) * p + q) % s;
    } while (p >= n);
    pi[i] = static_cast<int>(p);
  }
  return pi;
}

std::vector<std::uint8_t> PuncturingMasks(const LevelCoding& lv) {
  if (lv.bitsA < 0 || lv.bitsB < 0) throw std::invalid_argument("drm::testtx: negative part length");
  std::vector<std::uint8_t> masks;
  masks.reserve(static_cast<std::size_t>(lv.bitsA + lv.bitsB + 6));
  if (lv.bitsA > 0) {
    const auto& pa = FindRate(lv.rateA, "part A");
    for (int i = 0; i < lv.bitsA; ++i) masks.push_back(ColumnMask(pa, i % pa.rate.num));
  }
  const auto& pb = FindRate(lv.rateB, "part B");
  for (int i = 0; i < lv.bitsB; ++i) masks.push_back(ColumnMask(pb, i % pb.rate.num));
  if (lv.tailContinues) {
    for (int j = 0; j < 6; ++j) masks.push_back(ColumnMask(pb, (lv.bitsB + j) % pb.rate.num));
  } else {
    if (lv.tailIndex < 0 || lv.tailIndex > 11) throw std::invalid_argument("drm::testtx: tail index out of range");
    for (int j = 0; j < 6; ++j) {
      std::uint8_t m = 0x03;
      if (kTailRows[lv.tailIndex][0][j] == '1') m |= 0x04;
      if (kTailRows[lv.tailIndex][1][j] == '1') m |= 0x08;
      masks.push_back(m);
    }
  }
  return masks;
}

Bits ConvolutionalEncode(std::span<const std::uint8_t> info, std::span<const std::uint8_t> masks) {
  if (masks.size() != info.size() + 6)
    throw std::invalid_argument("drm::testtx::ConvolutionalEncode: masks must cover info + 6 tail bits");
  Bits out;
  unsigned window = 0;  // bit 6: current input, bit 5..0: the six previous inputs (newest at 5)
  for (std::size_t i = 0; i < masks.size(); ++i) {
    unsigned a = i < info.size() ? (info[i] & 1u) : 0u;
    window = (window >> 1) | (a << 6);
    for (int j = 0; j < 6; ++j) {
      if (!(masks[i] & (1u << j))) continue;
      // Generator bit 6 (the leading '1') multiplies the current input a_i, bit 0 a_{i-6}.
      out.push_back(static_cast<std::uint8_t>(Parity(window & static_cast<unsigned>(kGenerators[j % 3]))));
    }
  }
  return out;
}

int ChannelCoding::totalBitsA() const {
  int s = 0;
  for (int p = 0; p < levels; ++p) s += level[p].bitsA;
  return s;
}
int ChannelCoding::totalBitsB() const {
  int s = 0;
  for (int p = 0; p < levels; ++p) s += level[p].bitsB;
  return s;
}

ChannelCoding FacCoding(int mode) {
  if (mode < 0 || mode > 4) throw std::invalid_argument("drm::testtx::FacCoding: bad mode");
  ChannelCoding c;
  c.qam = 4;
  c.levels = 1;
  c.cellsB = mode == 4 ? 244 : 65;
  auto& lv = c.level[0];
  lv.rateB = mode == 4 ? Rate{1, 4} : Rate{3, 5};
  lv.bitsB = mode == 4 ? 116 : 72;
  lv.interleaverT = 21;
  lv.tailContinues = true;
  return c;
}

ChannelCoding SdcCoding(int mode, int sdcQam, bool quarterRate, int cells) {
  if (mode < 0 || mode > 4) throw std::invalid_argument("drm::testtx::SdcCoding: bad mode");
  if (cells < 7) throw std::invalid_argument("drm::testtx::SdcCoding: too few cells");
  ChannelCoding c;
  c.cellsB = cells;
  if (mode == 4) {
    c.qam = 4;
    c.levels = 1;
    SetPartB(c.level[0], quarterRate ? Rate{1, 4} : Rate{1, 2}, cells);
    c.level[0].interleaverT = 21;
  } else if (sdcQam == 4) {
    c.qam = 4;
    c.levels = 1;
    SetPartB(c.level[0], Rate{1, 2}, cells);
    c.level[0].interleaverT = 21;
  } else if (sdcQam == 16) {
    c.qam = 16;
    c.levels = 2;
    SetPartB(c.level[0], Rate{1, 3}, cells);
    SetPartB(c.level[1], Rate{2, 3}, cells);
    c.level[0].interleaverT = 13;
    c.level[1].interleaverT = 21;
  } else {
    throw std::invalid_argument("drm::testtx::SdcCoding: SDC constellation must be 4 or 16");
  }
  return c;
}

ChannelCoding MscCoding(int mode, int qam, int protectionA, int protectionB, int partABytes, int cells) {
  const MscRow* rows = nullptr;
  int nrows = 0;
  int levels = 0;
  if (mode < 0 || mode > 4) throw std::invalid_argument("drm::testtx::MscCoding: bad mode");
  if (mode == 4 && qam == 4) {
    rows = kMscE4, nrows = 4, levels = 1;
  } else if (mode == 4 && qam == 16) {
    rows = kMscE16, nrows = 4, levels = 2;
  } else if (mode < 4 && qam == 16) {
    rows = kMsc16, nrows = 2, levels = 2;
  } else if (mode < 4 && qam == 64) {
    rows = kMsc64, nrows = 4, levels = 3;
  } else {
    throw std::invalid_argument("drm::testtx::MscCoding: constellation not allowed in this mode");
  }
  if (protectionB < 0 || protectionB >= nrows || (partABytes > 0 && (protectionA < 0 || protectionA >= nrows)))
    throw std::invalid_argument("drm::testtx::MscCoding: protection level out of range");
  if (partABytes < 0) throw std::invalid_argument("drm::testtx::MscCoding: negative part A length");

  ChannelCoding c;
  c.qam = qam;
  c.levels = levels;
  int n1 = 0;
  if (partABytes > 0) {
    // N1 = ceil(8 X / (2 RYlcm sum R_p)) RYlcm (clause 7.2.1.1), in exact integers.
    const MscRow& ra = rows[protectionA];
    int lcm = 1;
    for (int p = 0; p < levels; ++p) lcm = lcm / Gcd(lcm, ra.rates[p].den) * ra.rates[p].den;
    long long m = 0;  // RYlcm * sum R_p
    for (int p = 0; p < levels; ++p) m += static_cast<long long>(lcm) * ra.rates[p].num / ra.rates[p].den;
    long long x4 = 4LL * partABytes;
    n1 = static_cast<int>((x4 + m - 1) / m) * lcm;
    if (n1 >= cells) throw std::invalid_argument("drm::testtx::MscCoding: part A does not fit the frame");
  }
  int n2 = cells - n1;
  if (n2 < 7) throw std::invalid_argument("drm::testtx::MscCoding: too few cells");
  c.cellsA = n1;
  c.cellsB = n2;
  for (int p = 0; p < levels; ++p) {
    auto& lv = c.level[p];
    SetPartB(lv, rows[protectionB].rates[p], n2);
    if (n1 > 0) {
      lv.rateA = rows[protectionA].rates[p];
      lv.bitsA = 2 * n1 * lv.rateA.num / lv.rateA.den;
    }
    lv.interleaverT = LevelT(qam, levels, p);
  }
  return c;
}

float AxisAmplitude(int qam, int label) {
  // Standard mapping (clause 7.4): level 0 selects between neighbouring amplitudes, the last
  // level between the halves of the axis.
  static const float k4[2] = {1.0f, -1.0f};
  static const float k16[4] = {3.0f, -1.0f, 1.0f, -3.0f};
  static const float k64[8] = {7.0f, -1.0f, 3.0f, -5.0f, 5.0f, -3.0f, 1.0f, -7.0f};
  switch (qam) {
    case 4:
      return k4[label & 1] / std::sqrt(2.0f);
    case 16:
      return k16[label & 3] / std::sqrt(10.0f);
    case 64:
      return k64[label & 7] / std::sqrt(42.0f);
    default:
      throw std::invalid_argument("drm::testtx::AxisAmplitude: constellation must be 4, 16 or 64");
  }
}

std::vector<Cell> EncodeChannel(const ChannelCoding& c, std::span<const std::uint8_t> in, bool disperse) {
  if (static_cast<int>(in.size()) != c.totalBits())
    throw std::invalid_argument("drm::testtx::EncodeChannel: bit count " + std::to_string(in.size()) +
                                " does not match the coding (" + std::to_string(c.totalBits()) + ")");
  Bits bits(in.begin(), in.end());
  for (auto& b : bits) b &= 1;
  if (disperse) ApplyEnergyDispersal(bits);

  const int n1 = c.cellsA, n2 = c.cellsB;
  std::vector<Bits> code(static_cast<std::size_t>(c.levels));
  int offA = 0, offB = c.totalBitsA();
  for (int p = 0; p < c.levels; ++p) {
    const auto& lv = c.level[p];
    Bits info;
    info.insert(info.end(), bits.begin() + offA, bits.begin() + offA + lv.bitsA);
    info.insert(info.end(), bits.begin() + offB, bits.begin() + offB + lv.bitsB);
    offA += lv.bitsA;
    offB += lv.bitsB;
    Bits v = ConvolutionalEncode(info, PuncturingMasks(lv));
    if (static_cast<int>(v.size()) != 2 * (n1 + n2))
      throw std::logic_error("drm::testtx::EncodeChannel: level " + std::to_string(p) + " gives " +
                             std::to_string(v.size()) + " code bits for " + std::to_string(n1 + n2) + " cells");
    if (lv.interleaverT != 0) {
      // Parts A and B are interleaved separately: y_i = v_Pi(i).
      Bits y(v.size());
      auto pa = BlockPermutation(2 * n1, lv.interleaverT);
      auto pb = BlockPermutation(2 * n2, lv.interleaverT);
      for (int i = 0; i < 2 * n1; ++i) y[i] = v[pa[i]];
      for (int i = 0; i < 2 * n2; ++i) y[2 * n1 + i] = v[2 * n1 + pb[i]];
      v.swap(y);
    }
    code[p] = std::move(v);
  }
  std::vector<Cell> cells(static_cast<std::size_t>(n1 + n2));
  for (int n = 0; n < n1 + n2; ++n) {
    int li = 0, lq = 0;
    for (int p = 0; p < c.levels; ++p) {
      int shift = c.levels - 1 - p;
      li |= code[p][2 * n] << shift;
      lq |= code[p][2 * n + 1] << shift;
    }
    cells[n] = Cell(AxisAmplitude(c.qam, li), AxisAmplitude(c.qam, lq));
  }
  return cells;
}

CellInterleaver::CellInterleaver(int n, int depth, Cell fill) : n_(n), depth_(depth), perm_(BlockPermutation(n, 5)) {
  if (n <= 0 || depth <= 0) throw std::invalid_argument("drm::testtx::CellInterleaver: bad configuration");
  history_.assign(static_cast<std::size_t>(depth), std::vector<Cell>(static_cast<std::size_t>(n), fill));
}

std::vector<Cell> CellInterleaver::Push(std::span<const Cell> frame) {
  if (static_cast<int>(frame.size()) != n_)
    throw std::invalid_argument("drm::testtx::CellInterleaver: frame size mismatch");
  // Shift the history: slot 0 becomes the new frame.
  std::vector<Cell> oldest = std::move(history_.back());
  for (int d = depth_ - 1; d > 0; --d) history_[d] = std::move(history_[d - 1]);
  oldest.assign(frame.begin(), frame.end());
  history_[0] = std::move(oldest);
  std::vector<Cell> out(static_cast<std::size_t>(n_));
  for (int i = 0; i < n_; ++i) out[i] = history_[i % depth_][perm_[i]];
  return out;
}

int InterleaverDepth(int mode, bool shortInterleaving) {
  if (shortInterleaving) return 1;
  return mode == 4 ? 6 : 5;
}

}  // namespace drm::testtx
