// The 64-QAM MSC chain against a real broadcast: the stream bytes an established receiver
// decoded from an off-air recording (Radio Kuwait, mode B, SO 3, 64-QAM, long interleaving) are
// encoded again by this transmitter, and its cells are held against the cells of the recording.
// A plain pilot-based demodulation is enough: at the recording's MER (about 17 dB) most
// 64-QAM decisions are right, so a right chain agrees on most cells and a wrong label table or
// interleaver on about 1 in 64. Both files are read in place; the test skips without them.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drm/rx/Crc.h"
#include "support/RsciRecords.h"
#include "support/TestData.h"
#include "testkit/drmtx/Coding.h"
#include "testkit/drmtx/Content.h"
#include "testkit/drmtx/FrameMap.h"
#include "devices/iqfile/IqFile.h"

namespace drm::testtx {
namespace {

using Cd = std::complex<double>;

struct RsciFrame {
  std::uint32_t counter = 0;
  std::vector<std::uint8_t> fac, str0;
};

std::vector<RsciFrame> ReadRsci(const std::string& path) {
  std::vector<RsciFrame> out;
  for (const auto& rec : mivo::test::ReadRsciRecords(path)) {
    RsciFrame fr;
    if (const auto it = rec.find("dlfc"); it != rec.end() && it->second.value.size() == 4)
      fr.counter = mivo::test::RsciBe32(it->second.value.data());
    if (const auto it = rec.find("fac_"); it != rec.end()) fr.fac = it->second.value;
    if (const auto it = rec.find("str0"); it != rec.end()) fr.str0 = it->second.value;
    out.push_back(std::move(fr));
  }
  return out;
}

class Demod {
 public:
  Demod(std::vector<std::complex<float>> x, const FrameMap& m) : x_(std::move(x)), m_(m) {
    buf_ = fftw_alloc_complex(static_cast<std::size_t>(m_.fftSize));
    plan_ = fftw_plan_dft_1d(m_.fftSize, buf_, buf_, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  ~Demod() {
    fftw_destroy_plan(plan_);
    fftw_free(buf_);
  }
  std::size_t size() const { return x_.size(); }

  // Cyclic-prefix correlation at `start` over one symbol.
  Cd Cp(std::size_t start) const {
    Cd acc(0, 0);
    for (int n = 0; n < m_.guardSamples; ++n) {
      const auto a = x_[start + static_cast<std::size_t>(n)];
      const auto b = x_[start + static_cast<std::size_t>(n + m_.fftSize)];
      acc += Cd(a.real(), a.imag()) * std::conj(Cd(b.real(), b.imag()));
    }
    return acc;
  }
  void Rotate(double hz, double fs) {
    for (std::size_t n = 0; n < x_.size(); ++n)
      x_[n] *= std::polar(1.0f, static_cast<float>(-2 * M_PI * hz * static_cast<double>(n) / fs));
  }
  std::vector<Cd> Symbol(std::size_t start) {
    const int N = m_.fftSize;
    for (int n = 0; n < N; ++n) {
      const auto v = x_[start + static_cast<std::size_t>(m_.guardSamples + n)];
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

 private:
  std::vector<std::complex<float>> x_;
  const FrameMap& m_;
  fftw_complex* buf_;
  fftw_plan plan_;
};

Cd ToCd(std::complex<float> v) { return {v.real(), v.imag()}; }

TEST(DrmTxRealMscTest, SixtyFourQamCellsOfARealBroadcastMatchTheReEncodedStream) {
  const std::string iqRel = "drm/kuwait-15110khz-12k.iq.au", rsciRel = "drm/kuwait-15110khz-reference.rsci";
  if (!mivo::test::HaveTestData(iqRel) || !mivo::test::HaveTestData(rsciRel)) GTEST_SKIP() << "recordings absent";
  const FrameMap m = BuildFrameMap(1, 3, 48000);
  const int S = m.symbolSamples(), N = m.fftSize, L = m.symbolsPerFrame;

  // 12 s of the recording at 48 kHz (its clock runs at about 12001 Hz).
  auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(iqRel).string());
  rec.samples.resize(std::min<std::size_t>(rec.samples.size(), static_cast<std::size_t>(12 * rec.sampleRate)));
  Demod dm(mivo::iq::ResampleIq(rec.samples, rec.sampleRate, 48000.0), m);

  // Symbol timing and fractional frequency offset from the cyclic prefix, from 5 s on.
  const std::size_t from = 5 * 48000;
  int bestO = 0;
  double best = -1;
  for (int o = 0; o < S; ++o) {
    double metric = 0;
    for (int s = 0; s < 40; ++s) metric += std::abs(dm.Cp(from + static_cast<std::size_t>(o + s * S)));
    if (metric > best) best = metric, bestO = o;
  }
  Cd cp(0, 0);
  for (int s = 0; s < 150; ++s) cp += dm.Cp(from + static_cast<std::size_t>(bestO + s * S));
  const double frac = -std::arg(cp) * 48000.0 / (2 * M_PI * N);
  dm.Rotate(frac, 48000.0);

  // Integer carrier offset (the recording's is -6 carriers), then the frame start from the time
  // references.
  const double spacing = 48000.0 / N;
  int shift = 0;
  best = -1;
  // Carrier 0 is unused: the integer offset puts a null there and the frequency references
  // (boosted in every symbol) on 16, 48 and 64.
  std::vector<double> pw(static_cast<std::size_t>(m.carriers), 0.0);
  for (int s = 0; s < 90; ++s) {
    auto y = dm.Symbol(from + static_cast<std::size_t>(bestO + s * S));
    for (int c = 0; c < m.carriers; ++c) pw[static_cast<std::size_t>(c)] += std::norm(y[static_cast<std::size_t>(c)]);
  }
  auto power = [&](int k) { return pw[static_cast<std::size_t>(k - m.kMin)]; };
  for (int d = -12; d <= 12; ++d) {
    const double e = (power(16 + d) + power(48 + d) + power(64 + d)) / (3 * power(d) + 1e-9 * power(48 + d));
    if (e > best) best = e, shift = d;
  }
  std::size_t frame0 = 0;
  best = -1;
  for (int s = 0; s < L; ++s) {
    const std::size_t at = from + static_cast<std::size_t>(bestO + s * S);
    auto y = dm.Symbol(at);
    // Differential over neighbouring time references: robust to a frequency-selective channel.
    Cd c(0, 0);
    int prev = 0;
    for (int k = m.kMin + 12; k <= m.kMax - 12; ++k) {
      if (!(m.type[m.index(0, k)] & TxCell::TimeRef)) continue;
      if (prev != 0)
        c += y[k + shift - m.kMin] * std::conj(y[prev + shift - m.kMin]) *
             std::conj(ToCd(m.ref[m.index(0, k)]) * std::conj(ToCd(m.ref[m.index(0, prev)])));
      prev = k;
    }
    if (std::abs(c) > best) best = std::abs(c), frame0 = at;
  }
  while (frame0 >= static_cast<std::size_t>(L * S)) frame0 -= static_cast<std::size_t>(L * S);
  if (shift != 0) dm.Rotate(shift * spacing, 48000.0);

  // Equalised cells of every symbol: pilots of this and the two neighbouring symbols, linear
  // interpolation over frequency.
  const int frames = static_cast<int>((dm.size() - frame0) / static_cast<std::size_t>(L * S)) - 1;
  std::vector<std::vector<Cd>> raw;
  for (int s = 0; s < frames * L; ++s) raw.push_back(dm.Symbol(frame0 + static_cast<std::size_t>(s) * S));
  std::vector<std::vector<Cd>> eq(raw.size());
  for (std::size_t s = 0; s < raw.size(); ++s) {
    std::vector<Cd> h(static_cast<std::size_t>(m.carriers), Cd(0, 0));
    std::vector<int> have(static_cast<std::size_t>(m.carriers), 0);
    for (int ds = -1; ds <= 1; ++ds) {
      const long t = static_cast<long>(s) + ds;
      if (t < 0 || t >= static_cast<long>(raw.size())) continue;
      const int fs = static_cast<int>(t % L);
      for (int k = m.kMin; k <= m.kMax; ++k) {
        const std::size_t i = m.index(fs, k);
        if (!(m.type[i] & 0x38)) continue;
        h[static_cast<std::size_t>(k - m.kMin)] +=
            raw[static_cast<std::size_t>(t)][static_cast<std::size_t>(k - m.kMin)] / ToCd(m.ref[i]);
        have[static_cast<std::size_t>(k - m.kMin)]++;
      }
    }
    std::vector<int> at;
    for (int c = 0; c < m.carriers; ++c)
      if (have[static_cast<std::size_t>(c)])
        h[static_cast<std::size_t>(c)] /= have[static_cast<std::size_t>(c)], at.push_back(c);
    eq[s].resize(static_cast<std::size_t>(m.carriers));
    std::size_t j = 0;
    for (int c = 0; c < m.carriers; ++c) {
      while (j + 1 < at.size() && at[j + 1] <= c) ++j;
      Cd hc = h[static_cast<std::size_t>(at[j])];
      if (c > at[j] && j + 1 < at.size()) {
        const double w = static_cast<double>(c - at[j]) / (at[j + 1] - at[j]);
        hc = (1 - w) * h[static_cast<std::size_t>(at[j])] + w * h[static_cast<std::size_t>(at[j + 1])];
      }
      eq[s][static_cast<std::size_t>(c)] = raw[s][static_cast<std::size_t>(c)] / hc;
    }
  }

  // Reference frames: consecutive stream-0 frames of the established receiver.
  auto rsci = ReadRsci(mivo::test::TestDataPath(rsciRel).string());
  std::vector<RsciFrame> ref;
  for (const auto& r : rsci) {
    bool zero = true;
    for (auto b : r.str0) zero &= b == 0;
    if (r.str0.size() != 873 || zero) continue;
    if (!ref.empty() && r.counter != ref.back().counter + 1) break;
    ref.push_back(r);
  }
  ASSERT_GE(ref.size(), 12u);
  const auto coding = MscCoding(1, 64, 0, 0, 0, m.mscCellsPerFrame);
  std::vector<std::vector<Cell>> muxCells;
  for (const auto& r : ref) {
    std::vector<std::vector<std::uint8_t>> none, b = {r.str0};
    muxCells.push_back(EncodeChannel(coding, BuildMscBits(none, b, coding.totalBits())));
  }
  const auto pi = BlockPermutation(m.mscCellsPerFrame, 5);
  auto interleaved = [&](int n, int i) -> Cell {
    return muxCells[static_cast<std::size_t>(n - i % 5)][static_cast<std::size_t>(pi[i])];
  };

  // Superframe start: the frame whose FAC cells carry the reference's identity-0 FAC block
  // (looked for 4.8 s into the recording, well after the signal has settled).
  auto nearestLabel = [](double v) {
    int b = 0;
    for (int l = 1; l < 8; ++l)
      if (std::abs(v - AxisAmplitude(64, l)) < std::abs(v - AxisAmplitude(64, b))) b = l;
    return b;
  };
  Bits fac0;
  for (const auto& r : ref)
    if (r.fac.size() == 9 && (r.fac[0] >> 5) == 0 && drm::rx::crc8(r.fac.data(), 8) == r.fac[8])
      fac0 = UnpackBytes(r.fac);
  ASSERT_EQ(fac0.size(), 72u);
  const auto facCells = EncodeChannel(FacCoding(1), fac0);
  int sf = -1;
  for (int f = 12; f < 15 && sf < 0; ++f) {
    int agree = 0, i = 0;
    for (int s = 0; s < L; ++s)
      for (int k = m.kMin; k <= m.kMax; ++k)
        if (m.type[m.index(s, k)] == TxCell::Fac) {
          const Cd y = eq[static_cast<std::size_t>(f * L + s)][static_cast<std::size_t>(k - m.kMin)];
          const Cell x = facCells[static_cast<std::size_t>(i++)];
          agree += (y.real() > 0) == (x.real() > 0) && (y.imag() > 0) == (x.imag() > 0);
        }
    if (agree > 60) sf = f;
  }
  ASSERT_GE(sf, 0) << "no superframe start found";

  // Held against every alignment of the reference frames, the MSC cells of two superframes
  // agree with the re-encoded stream at one alignment only.
  double bestAgree = 0, secondAgree = 0;
  const int superframes = std::min(3, (frames - sf) / 3);
  ASSERT_GE(superframes, 1);
  for (int d = -60; d <= 60; ++d) {
    int agree = 0, total = 0;
    bool ok = true;
    for (int k2 = 0; k2 < superframes && ok; ++k2) {
      // Multiplex frames 3 sf' .. 3 sf' + 2 of this superframe, by reference index.
      const int base = 3 * k2 + d;
      if (base - 4 < 0 || base + 2 >= static_cast<int>(muxCells.size())) {
        ok = false;
        break;
      }
      int cell = 0;
      for (int s = 0; s < m.symbolsPerSuperframe(); ++s)
        for (int k = m.kMin; k <= m.kMax; ++k) {
          if (m.type[m.index(s, k)] != TxCell::Msc) continue;
          const int mux = cell / m.mscCellsPerFrame, i = cell % m.mscCellsPerFrame;
          ++cell;
          if (mux >= 3) continue;  // dummy cells
          const Cell x = interleaved(base + mux, i);
          const Cd y = eq[static_cast<std::size_t>((sf + 3 * k2) * L + s)][static_cast<std::size_t>(k - m.kMin)];
          agree += nearestLabel(y.real()) == nearestLabel(x.real()) && nearestLabel(y.imag()) == nearestLabel(x.imag());
          ++total;
        }
    }
    if (!ok || total == 0) continue;
    const double a = static_cast<double>(agree) / total;
    if (a > bestAgree)
      secondAgree = bestAgree, bestAgree = a;
    else
      secondAgree = std::max(secondAgree, a);
  }
  // Measured: 0.86 at the right alignment, below 0.02 at every other.
  EXPECT_GT(bestAgree, 0.7) << "next best alignment " << secondAgree;
  EXPECT_LT(secondAgree, 0.1) << "best alignment " << bestAgree;
}

}  // namespace
}  // namespace drm::testtx
