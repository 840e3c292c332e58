// The transmit chain against a recording made by an independent, established DRM transmitter
// (mode C, SO 3, 16-QAM MSC, 4-QAM SDC, long interleaving, noiseless). The recording is read
// back by the plainest means that work on a noiseless signal (cyclic-prefix timing, one gain per
// symbol from the pilots, hard decisions, and an inversion of the convolutional code, which
// every puncturing pattern allows because output 0 is always sent), using this transmitter's
// constellation labels, interleavers and dispersal in reverse. Agreement of every re-encoded
// code bit, good CRCs and the station's text in the audio stream show that the QAM bit mapping
// and both interleaving directions are the standard's, which no round trip through our own code
// could show. The recording is read in place; the test skips without it.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "drm/rx/Crc.h"
#include "support/TestData.h"
#include "testkit/drmtx/Coding.h"
#include "testkit/drmtx/Content.h"
#include "testkit/drmtx/FrameMap.h"
#include "devices/iqfile/IqFile.h"

namespace drm::testtx {
namespace {

using Cd = std::complex<double>;

class Reader {
 public:
  explicit Reader(const std::vector<std::complex<float>>& x) : x_(x), m_(BuildFrameMap(2, 3, 48000)) {
    buf_ = fftw_alloc_complex(static_cast<std::size_t>(m_.fftSize));
    plan_ = fftw_plan_dft_1d(m_.fftSize, buf_, buf_, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  ~Reader() {
    fftw_destroy_plan(plan_);
    fftw_free(buf_);
  }
  const FrameMap& map() const { return m_; }

  // Carriers kMin..kMax of the symbol whose guard interval starts at `start`.
  std::vector<Cd> Symbol(std::size_t start) {
    const int N = m_.fftSize;
    for (int n = 0; n < N; ++n) {
      const auto v = x_.at(start + static_cast<std::size_t>(m_.guardSamples + n));
      buf_[n][0] = v.real();
      buf_[n][1] = v.imag();
    }
    fftw_execute(plan_);
    std::vector<Cd> y;
    for (int k = m_.kMin; k <= m_.kMax; ++k) {
      const int b = ((k % N) + N) % N;
      y.emplace_back(buf_[b][0], buf_[b][1]);
    }
    return y;
  }

  // Symbol start from the cyclic prefix, then the frame start from the time references.
  std::size_t FindFrameStart() {
    const int N = m_.fftSize, G = m_.guardSamples, S = m_.symbolSamples();
    double best = -1;
    int bestOff = 0;
    for (int o = 0; o < S; ++o) {
      double metric = 0;
      for (int s = 0; s < 20; ++s) {
        std::complex<float> acc(0, 0);
        const std::size_t b = static_cast<std::size_t>(o + s * S);
        for (int n = 0; n < G; ++n) acc += x_[b + n] * std::conj(x_[b + n + N]);
        metric += std::abs(acc);
      }
      if (metric > best) best = metric, bestOff = o;
    }
    double bestScore = -1;
    std::size_t start = 0;
    for (int s = 0; s < m_.symbolsPerFrame; ++s) {
      const std::size_t at = static_cast<std::size_t>(bestOff + s * S);
      auto y = Symbol(at);
      Cd c(0, 0);
      double py = 0, pr = 0;
      for (int k = m_.kMin; k <= m_.kMax; ++k) {
        if (!(m_.type[m_.index(0, k)] & TxCell::TimeRef)) continue;
        const auto r = m_.ref[m_.index(0, k)];
        c += y[k - m_.kMin] * std::conj(Cd(r.real(), r.imag()));
        py += std::norm(y[k - m_.kMin]);
        pr += std::norm(r);
      }
      const double score = std::abs(c) / std::sqrt(py * pr);
      if (score > bestScore) bestScore = score, start = at;
    }
    return start;
  }

  // Equalised cells of one frame (symbolsPerFrame x carriers): one complex gain per symbol
  // from its pilots. pilotError receives the largest pilot misfit after equalisation.
  std::vector<Cd> Frame(std::size_t start, double& pilotError) {
    std::vector<Cd> cells;
    pilotError = 0;
    for (int s = 0; s < m_.symbolsPerFrame; ++s) {
      auto y = Symbol(start + static_cast<std::size_t>(s * m_.symbolSamples()));
      Cd num(0, 0);
      double den = 0;
      for (int k = m_.kMin; k <= m_.kMax; ++k) {
        if (!(m_.type[m_.index(s, k)] & 0x38)) continue;
        const auto r = m_.ref[m_.index(s, k)];
        num += y[k - m_.kMin] * std::conj(Cd(r.real(), r.imag()));
        den += std::norm(r);
      }
      const Cd h = num / den;
      for (int k = m_.kMin; k <= m_.kMax; ++k) {
        const Cd v = y[k - m_.kMin] / h;
        if (m_.type[m_.index(s, k)] & 0x38) {
          const auto r = m_.ref[m_.index(s, k)];
          pilotError = std::max(pilotError, std::abs(v - Cd(r.real(), r.imag())));
        }
        cells.push_back(v);
      }
    }
    return cells;
  }

 private:
  const std::vector<std::complex<float>>& x_;
  FrameMap m_;
  fftw_complex* buf_;
  fftw_plan plan_;
};

// Label of the nearest axis amplitude.
int Label(int qam, double v) {
  const int m = qam == 4 ? 2 : (qam == 16 ? 4 : 8);
  int best = 0;
  for (int l = 1; l < m; ++l)
    if (std::abs(v - AxisAmplitude(qam, l)) < std::abs(v - AxisAmplitude(qam, best))) best = l;
  return best;
}

// Code bits of level p (of `levels`) of a block of cells: I then Q label bit per cell.
Bits LevelBits(const std::vector<Cd>& cells, int qam, int levels, int p) {
  Bits y;
  for (const auto& c : cells) {
    y.push_back(static_cast<std::uint8_t>((Label(qam, c.real()) >> (levels - 1 - p)) & 1));
    y.push_back(static_cast<std::uint8_t>((Label(qam, c.imag()) >> (levels - 1 - p)) & 1));
  }
  return y;
}

// Inverts the transmit bit interleaver y_i = v_Pi(i).
Bits Deinterleave(const Bits& y, int t) {
  if (t == 0) return y;
  auto pi = BlockPermutation(static_cast<int>(y.size()), t);
  Bits v(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) v[static_cast<std::size_t>(pi[i])] = y[i];
  return v;
}

// Recovers the info bits of a noiseless punctured code word: output 0 (sent at every step)
// holds the current input XOR known earlier inputs. Counts the code bits that then disagree.
Bits InvertCode(const Bits& code, const std::vector<std::uint8_t>& masks, int& mismatches) {
  static const unsigned g[3] = {0133, 0171, 0145};
  Bits info;
  unsigned window = 0;
  std::size_t pos = 0;
  mismatches = 0;
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const unsigned prev = window >> 1;
    const unsigned a = (code.at(pos) ^ static_cast<unsigned>(__builtin_parity(prev & g[0]))) & 1u;
    window = prev | (a << 6);
    for (int j = 0; j < 6; ++j)
      if (masks[i] & (1u << j))
        mismatches += code.at(pos++) != static_cast<unsigned>(__builtin_parity(window & g[j % 3]));
    if (i + 6 < masks.size()) info.push_back(static_cast<std::uint8_t>(a));
  }
  return info;
}

// Decodes a block of cells with a coding (no part A); returns the bits after dispersal removal.
Bits DecodeBlock(const std::vector<Cd>& cells, const ChannelCoding& c, int& mismatches) {
  Bits out;
  mismatches = 0;
  for (int p = 0; p < c.levels; ++p) {
    int mm = 0;
    Bits info = InvertCode(Deinterleave(LevelBits(cells, c.qam, c.levels, p), c.level[p].interleaverT),
                           PuncturingMasks(c.level[p]), mm);
    mismatches += mm;
    out.insert(out.end(), info.begin(), info.end());
  }
  ApplyEnergyDispersal(out);
  return out;
}

std::uint32_t Field(const Bits& b, std::size_t pos, int len) {
  std::uint32_t v = 0;
  for (int i = 0; i < len; ++i) v = (v << 1) | b.at(pos + static_cast<std::size_t>(i));
  return v;
}

TEST(DrmTxIndependentTxTest, CodingAndInterleavingAgreeWithAnIndependentTransmitter) {
  const std::string rel = "drm/modeC-so3-16qam-independent-tx.iq.wav";
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "recording absent";
  auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(rel).string());
  ASSERT_EQ(rec.sampleRate, 48000.0);
  // 24 frames: sync, a superframe of SDC, and enough multiplex frames through the five-frame
  // cell interleaver to meet the text message.
  rec.samples.resize(std::min<std::size_t>(rec.samples.size(), 24 * 19200));
  Reader rd(rec.samples);
  const auto& m = rd.map();
  const std::size_t fs = static_cast<std::size_t>(m.frameSamples());
  const std::size_t first = rd.FindFrameStart();
  const int frames = static_cast<int>((rec.samples.size() - first) / fs);
  ASSERT_GE(frames, 14);

  std::vector<std::vector<Cd>> grid;
  std::vector<int> identity;
  const auto facCoding = FacCoding(2);
  for (int f = 0; f < frames; ++f) {
    double pilotErr = 0;
    grid.push_back(rd.Frame(first + static_cast<std::size_t>(f) * fs, pilotErr));
    ASSERT_LT(pilotErr, 0.15) << "frame " << f;  // timing and pilot values agree (16-bit, filtered)
    std::vector<Cd> fac;
    for (int s = 0; s < m.symbolsPerFrame; ++s)
      for (int k = m.kMin; k <= m.kMax; ++k)
        if (m.type[m.index(s, k)] == TxCell::Fac) fac.push_back(grid.back()[m.index(s, k)]);
    int mm = 0;
    Bits bits = DecodeBlock(fac, facCoding, mm);
    EXPECT_EQ(mm, 0) << "FAC of frame " << f;
    drm::rx::Crc crc(drm::rx::CrcKind::Crc8);
    for (int i = 0; i < 64; ++i) crc.pushBit(bits[i] != 0);
    ASSERT_TRUE(crc.check(static_cast<std::int32_t>(Field(bits, 64, 8)))) << "FAC of frame " << f;
    identity.push_back(static_cast<int>(Field(bits, 1, 2)));
    EXPECT_EQ(Field(bits, 20, 24), 0xE00003u);
    EXPECT_EQ(Field(bits, 8, 2), 3u);  // 16-QAM MSC
  }
  int sf = 0;
  while (sf < frames && identity[sf] != 0 && identity[sf] != 3) ++sf;  // 3: first frame, AFS index not valid
  ASSERT_LE(sf + 12, frames);

  // SDC of the first whole superframe: 4-QAM at rate 1/2.
  std::vector<Cd> sdc;
  for (int s = 0; s < m.sdcSymbols; ++s)
    for (int k = m.kMin; k <= m.kMax; ++k)
      if (m.type[m.index(s, k)] == TxCell::Sdc) sdc.push_back(grid[sf][m.index(s, k)]);
  ASSERT_EQ(static_cast<int>(sdc.size()), m.sdcCellsPerSuperframe);
  int mm = 0;
  Bits sdcBits = DecodeBlock(sdc, SdcCoding(2, 4, false, m.sdcCellsPerSuperframe), mm);
  EXPECT_EQ(mm, 0);
  const int n = SdcDataBytes(static_cast<int>(sdcBits.size()));
  drm::rx::Crc crc16(drm::rx::CrcKind::Crc16);
  crc16.pushBits(0, 4);
  for (int i = 0; i < 4 + 8 * n; ++i) crc16.pushBit(sdcBits[i] != 0);
  EXPECT_TRUE(crc16.check(static_cast<std::int32_t>(Field(sdcBits, 4 + 8 * static_cast<std::size_t>(n), 16))));
  std::string sdcText;
  for (int i = 0; i < n; ++i) sdcText += static_cast<char>(Field(sdcBits, 4 + 8 * static_cast<std::size_t>(i), 8));
  EXPECT_NE(sdcText.find("H12 C SO3"), std::string::npos);

  // MSC: the cells of the superframes in order, then the five-frame cell de-interleaving.
  std::vector<std::vector<Cd>> muxIn;  // transmitted multiplex frames, as sent
  std::vector<Cd> msc;
  for (int f = sf; f < frames - (frames - sf) % 3; ++f) {
    const int fi = (f - sf) % 3;
    for (int s = 0; s < m.symbolsPerFrame; ++s)
      for (int k = m.kMin; k <= m.kMax; ++k)
        if (m.type[m.index(fi * m.symbolsPerFrame + s, k)] == TxCell::Msc) msc.push_back(grid[f][m.index(s, k)]);
  }
  const int nMux = m.mscCellsPerFrame;
  for (std::size_t i = 0; i + static_cast<std::size_t>(nMux) <= msc.size(); i += static_cast<std::size_t>(nMux))
    muxIn.emplace_back(msc.begin() + static_cast<std::ptrdiff_t>(i),
                       msc.begin() + static_cast<std::ptrdiff_t>(i + nMux));
  ASSERT_GE(muxIn.size(), 9u);
  const auto pi = BlockPermutation(nMux, 5);
  const auto coding = MscCoding(2, 16, 0, 0, 0, nMux);
  std::string stream;
  int checked = 0;
  // Transmitted frame n + (i mod 5) carries cell Pi(i) of multiplex frame n in its cell i.
  for (std::size_t target = 0; target + 4 < muxIn.size(); ++target) {
    std::vector<Cd> z(static_cast<std::size_t>(nMux));
    for (int i = 0; i < nMux; ++i)
      z[static_cast<std::size_t>(pi[i])] = muxIn[target + static_cast<std::size_t>(i % 5)][static_cast<std::size_t>(i)];
    int levelMismatch = 0;
    Bits bits = DecodeBlock(z, coding, levelMismatch);
    EXPECT_EQ(levelMismatch, 0) << "multiplex frame " << target;
    ++checked;
    // Stream 0 (459 bytes) ends with the four text-message bytes of its audio superframe.
    for (int i = 455; i < 459; ++i) stream += static_cast<char>(Field(bits, 8 * static_cast<std::size_t>(i), 8));
  }
  EXPECT_GE(checked, 8);
  // The station's text message, segment after segment.
  const std::string message = "H12 test 3: mode C, SO 3, 16-QAM MSC, 4-QAM SDC";
  int found = 0;
  for (std::size_t i = 0; i + 8 <= message.size(); ++i) found += stream.find(message.substr(i, 8)) != std::string::npos;
  EXPECT_GE(found, 4) << "no piece of the text message in stream 0";
}

}  // namespace
}  // namespace drm::testtx
