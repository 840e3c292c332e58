// The transmitted OFDM frames, re-read by plain FFTs at known timing.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "drm/rx/Crc.h"
#include "drm/rx/SuperframeLayout.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/FrameMap.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm::testtx {
namespace {

struct Pair {
  int mode, occupancy;
  int mscPerFrame, sdcPerSuperframe, dropped;
};

// Cell counts of every (mode, occupancy) pair (ES 201 980: MSC cells per multiplex frame, SDC
// cells per superframe, and the dummy cells that complete a superframe).
const Pair kPairs[] = {
    {0, 0, 1259, 167, 1}, {0, 1, 1422, 190, 2}, {0, 2, 2632, 359, 1}, {0, 3, 2959, 405, 0}, {0, 4, 5464, 754, 2},
    {0, 5, 6118, 846, 0}, {1, 0, 966, 130, 2},  {1, 1, 1110, 150, 0}, {1, 2, 2051, 282, 0}, {1, 3, 2337, 322, 2},
    {1, 4, 4249, 588, 0}, {1, 5, 4774, 662, 1}, {2, 3, 1844, 288, 0}, {2, 5, 3867, 607, 2}, {3, 3, 1226, 152, 1},
    {3, 5, 2606, 332, 1}, {4, 0, 7460, 936, 2},
};

int RateFor(int mode) { return mode == 4 ? 192000 : 48000; }

TEST(DrmTxFrameTest, EveryModeAndOccupancyHasTheStandardsCellCounts) {
  for (const auto& p : kPairs) {
    SCOPED_TRACE(testing::Message() << "mode " << p.mode << " SO " << p.occupancy);
    auto m = BuildFrameMap(p.mode, p.occupancy, RateFor(p.mode));
    EXPECT_EQ(m.mscCellsPerFrame, p.mscPerFrame);
    EXPECT_EQ(m.sdcCellsPerSuperframe, p.sdcPerSuperframe);
    EXPECT_EQ(m.mscDummyCells, p.dropped);
    EXPECT_EQ(m.facCellsPerFrame, p.mode == 4 ? 244 : 65);
  }
  EXPECT_THROW(BuildFrameMap(2, 0, 48000), std::invalid_argument);
  EXPECT_THROW(BuildFrameMap(4, 0, 48000), std::invalid_argument);
  EXPECT_THROW(BuildFrameMap(1, 3, 44100), std::invalid_argument);
}

TEST(DrmTxFrameTest, CellMapAgreesWithTheReceiversLayout) {
  // Both are built from the same constant tables by different code: any difference is a fault
  // on one side.
  for (const auto& p : kPairs) {
    SCOPED_TRACE(testing::Message() << "mode " << p.mode << " SO " << p.occupancy);
    auto m = BuildFrameMap(p.mode, p.occupancy, RateFor(p.mode));
    auto l = drm::rx::buildSuperframeLayout(drm::rx::ModeFromCode(p.mode), p.occupancy, RateFor(p.mode));
    ASSERT_TRUE(l.has_value());
    ASSERT_EQ(m.kMin, l->kMin);
    ASSERT_EQ(m.kMax, l->kMax);
    EXPECT_EQ(m.fftSize, l->fftSize);
    EXPECT_EQ(m.guardSamples, l->guardSamples);
    EXPECT_EQ(m.mscCellsPerFrame, l->mscCellsPerFrame);
    EXPECT_EQ(m.sdcCellsPerSuperframe, l->sdcCellsPerSuperframe);
    EXPECT_EQ(m.facCellsPerFrame, l->facCellsPerFrame);
    EXPECT_NEAR(m.meanSymbolPower, l->meanSymbolPower, 1e-5);  // float references
    int typeDiff = 0, refDiff = 0;
    for (int r = 0; r < m.symbolsPerSuperframe(); ++r) {
      for (int k = m.kMin; k <= m.kMax; ++k) {
        typeDiff += m.type[m.index(r, k)] != l->cellType(r, k);
        const auto lt = l->cellType(r, k);
        if (lt & drm::rx::CellType::PilotMask) {
          const auto want = l->pilotRef(r % m.symbolsPerFrame, k);
          const auto got = m.ref[m.index(r, k)];
          refDiff += std::abs(std::complex<double>(got.real(), got.imag()) - want) > 1e-6;
        }
      }
    }
    EXPECT_EQ(typeDiff, 0);
    EXPECT_EQ(refDiff, 0);
  }
}

// Unnormalised forward FFT of the useful part of every symbol of `frames` frames.
std::vector<std::complex<float>> Demodulate(const FrameMap& m, const std::vector<std::complex<float>>& iq, int frames,
                                            float scale) {
  const int N = m.fftSize;
  fftwf_complex* buf = fftwf_alloc_complex(static_cast<std::size_t>(N));
  fftwf_plan plan = fftwf_plan_dft_1d(N, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
  std::vector<std::complex<float>> cells;
  for (int s = 0; s < frames * m.symbolsPerFrame; ++s) {
    const std::size_t start =
        static_cast<std::size_t>(s) * m.symbolSamples() + static_cast<std::size_t>(m.guardSamples);
    for (int n = 0; n < N; ++n) {
      buf[n][0] = iq[start + n].real();
      buf[n][1] = iq[start + n].imag();
    }
    fftwf_execute(plan);
    for (int k = m.kMin; k <= m.kMax; ++k) {
      const int bin = ((k % N) + N) % N;
      cells.emplace_back(buf[bin][0] / (scale * N), buf[bin][1] / (scale * N));
    }
  }
  fftwf_destroy_plan(plan);
  fftwf_free(buf);
  return cells;
}

struct Config {
  int mode, occupancy, rate, msc, sdc;
  bool shortIl;
};

TEST(DrmTxFrameTest, NoiselessFramesReadBackAsTheMappedCellsAndPilots) {
  const Config cfgs[] = {
      {0, 3, 48000, 64, 16, false}, {1, 3, 48000, 16, 4, true},   {2, 5, 48000, 64, 16, false},
      {3, 3, 48000, 16, 16, false}, {1, 1, 192000, 64, 4, false}, {4, 0, 192000, 4, 4, false},
  };
  for (const auto& c : cfgs) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " SO " << c.occupancy << " at " << c.rate);
    TxConfig cfg;
    cfg.mode = c.mode;
    cfg.occupancy = c.occupancy;
    cfg.sampleRate = c.rate;
    cfg.mscQam = c.msc;
    cfg.sdcQam = c.sdc;
    cfg.shortInterleaving = c.shortIl;
    Transmitter tx(cfg);
    const auto& m = tx.map();
    const int F = m.framesPerSuperframe;
    auto iq = tx.Superframes(1);
    ASSERT_EQ(iq.size(), static_cast<std::size_t>(F) * m.frameSamples());
    auto cells = Demodulate(m, iq, F, tx.CellScale());
    auto layout = drm::rx::buildSuperframeLayout(drm::rx::ModeFromCode(c.mode), c.occupancy, c.rate);
    ASSERT_TRUE(layout.has_value());

    // Pilots against the receiver's reference table; data cells against what was mapped, in
    // the order FAC (per frame), SDC (first symbols) as the records hold them.
    const auto& recs = tx.Records();
    ASSERT_EQ(recs.size(), static_cast<std::size_t>(F));
    double maxErr = 0;
    std::size_t iSdc = 0;
    int pilots = 0;
    for (int f = 0; f < F; ++f) {
      std::size_t iFac = 0;
      for (int s = 0; s < m.symbolsPerFrame; ++s) {
        const int r = f * m.symbolsPerFrame + s;
        for (int k = m.kMin; k <= m.kMax; ++k) {
          const auto got = cells[m.index(r, k)];
          const auto ty = layout->cellType(r, k);
          std::complex<float> want = recs[f].grid[m.index(s, k)];
          if (ty & drm::rx::CellType::PilotMask) {
            auto ref = layout->pilotRef(s, k);
            want = {static_cast<float>(ref.real()), static_cast<float>(ref.imag())};
            ++pilots;
          } else if (ty == drm::rx::CellType::Fac) {
            want = recs[f].facCells.at(iFac++);
          } else if (ty == drm::rx::CellType::Sdc) {
            want = recs[0].sdcCells.at(iSdc++);
          } else if (ty == drm::rx::CellType::Unused) {
            want = 0;
          }
          maxErr = std::max(maxErr, static_cast<double>(std::abs(got - want)));
        }
      }
      EXPECT_EQ(iFac, recs[f].facCells.size());
    }
    EXPECT_EQ(iSdc, recs[0].sdcCells.size());
    EXPECT_GT(pilots, 0);
    EXPECT_LT(maxErr, 2e-3);

    // With short interleaving, the MSC cells of multiplex frame 0 are its own cells, permuted.
    if (c.shortIl) {
      std::vector<std::complex<float>> msc;
      for (int r = 0; r < m.symbolsPerSuperframe() && static_cast<int>(msc.size()) < m.mscCellsPerFrame; ++r)
        for (int k = m.kMin; k <= m.kMax; ++k)
          if (layout->cellType(r, k) == drm::rx::CellType::Msc) msc.push_back(cells[m.index(r, k)]);
      msc.resize(static_cast<std::size_t>(m.mscCellsPerFrame));
      auto pi = BlockPermutation(m.mscCellsPerFrame, 5);
      double err = 0;
      for (int i = 0; i < m.mscCellsPerFrame; ++i)
        err = std::max(err, static_cast<double>(std::abs(msc[i] - recs[0].mscCells[pi[i]])));
      EXPECT_LT(err, 2e-3);
    }
  }
}

TEST(DrmTxFrameTest, CarrierPowersAndPilotBoostMatchTheTables) {
  TxConfig cfg;  // mode B, SO 3
  cfg.outputRms = 0.2;
  Transmitter tx(cfg);
  const auto& m = tx.map();
  auto iq = tx.Superframes(1);
  double p = 0;
  for (auto v : iq) p += std::norm(v);
  EXPECT_NEAR(std::sqrt(p / iq.size()), 0.2, 0.2 * 0.01);

  auto cells = Demodulate(m, iq, m.framesPerSuperframe, tx.CellScale());
  double data = 0, gain = 0, boosted = 0, other = 0;
  int nData = 0, nGain = 0, nBoost = 0, nOther = 0;
  for (int r = 0; r < m.symbolsPerSuperframe(); ++r) {
    for (int k = m.kMin; k <= m.kMax; ++k) {
      const auto ty = m.type[m.index(r, k)];
      const double e = std::norm(cells[m.index(r, k)]);
      if (ty & (TxCell::Msc | TxCell::Sdc | TxCell::Fac)) {
        data += e, ++nData;
      } else if (ty & TxCell::Boosted) {
        boosted += e, ++nBoost;
      } else if (ty & TxCell::GainRef) {
        gain += e, ++nGain;
      } else if (ty != TxCell::Unused) {
        other += e, ++nOther;
      } else {
        EXPECT_LT(e, 1e-6);
      }
    }
  }
  EXPECT_NEAR(data / nData, 1.0, 0.03);  // random QAM cells, unit mean power
  EXPECT_NEAR(gain / nGain, 2.0, 1e-3);
  EXPECT_NEAR(boosted / nBoost, 4.0, 1e-3);
  EXPECT_NEAR(other / nOther, 2.0, 1e-3);
  EXPECT_GT(nBoost, 0);
}

TEST(DrmTxFrameTest, EveryModeAndOccupancyProducesWholeFramesOfTheLayoutsCells) {
  for (const auto& p : kPairs) {
    SCOPED_TRACE(testing::Message() << "mode " << p.mode << " SO " << p.occupancy);
    TxConfig cfg;
    cfg.mode = p.mode;
    cfg.occupancy = p.occupancy;
    cfg.sampleRate = RateFor(p.mode);
    cfg.mscQam = p.mode == 4 ? 16 : 64;
    Transmitter tx(cfg);
    auto layout = drm::rx::getSuperframeLayout(drm::rx::ModeFromCode(p.mode), p.occupancy, RateFor(p.mode));
    ASSERT_TRUE(layout);
    auto iq = tx.Frames(layout->framesPerSuperframe);
    EXPECT_EQ(iq.size(),
              static_cast<std::size_t>(layout->framesPerSuperframe * layout->symbolsPerFrame * layout->symbolSamples));
    const auto& r0 = tx.Records().front();
    EXPECT_EQ(static_cast<int>(r0.facCells.size()), layout->facCellsPerFrame);
    EXPECT_EQ(static_cast<int>(r0.sdcCells.size()), layout->sdcCellsPerSuperframe);
    EXPECT_EQ(static_cast<int>(r0.mscCells.size()), layout->mscCellsPerFrame);
    // FAC and SDC blocks as sent pass their CRCs.
    const int facData = p.mode == 4 ? 108 : 64;
    drm::rx::Crc fc(drm::rx::CrcKind::Crc8);
    for (int i = 0; i < facData; ++i) fc.pushBit(r0.facBits[i] != 0);
    if (p.mode == 4) fc.pushBits(0, 4);
    std::uint32_t got = 0;
    for (int i = 0; i < 8; ++i) got = (got << 1) | r0.facBits[facData + i];
    EXPECT_EQ(got, fc.value());
    const int n = SdcDataBytes(static_cast<int>(r0.sdcBits.size()));
    drm::rx::Crc sc(drm::rx::CrcKind::Crc16);
    sc.pushBits(0, 4);
    for (int i = 0; i < 4 + 8 * n; ++i) sc.pushBit(r0.sdcBits[i] != 0);
    got = 0;
    for (int i = 0; i < 16; ++i) got = (got << 1) | r0.sdcBits[4 + 8 * n + i];
    EXPECT_EQ(got, sc.value());
  }
}

TEST(DrmTxFrameTest, StreamBytesGoOutAsConfiguredAndRecordsTellWhatWasSent) {
  TxConfig cfg;
  cfg.mode = 1;
  cfg.occupancy = 3;
  cfg.mscQam = 16;
  cfg.protectionA = 0;
  cfg.protectionB = 1;
  StreamConfig s0{10, 100, {}};
  s0.data = {'a', 'b', 'c'};
  StreamConfig s1{0, -1, {}};
  cfg.streams = {s0, s1};
  Transmitter tx(cfg);
  std::vector<FrameRecord> seen;
  tx.SetFrameCallback([&](const FrameRecord& r) { seen.push_back(r); });
  tx.Frames(4);
  ASSERT_EQ(seen.size(), 6u);  // two superframes generated
  const auto& r = seen[1];
  ASSERT_EQ(r.streams.size(), 2u);
  ASSERT_EQ(r.streams[0].size(), 110u);
  EXPECT_EQ(r.streams[0][0], 'a' + (110 % 3));  // frame 1 continues the cycle of frame 0
  // Multiplex frame: part A of stream 0, part B of stream 0, part B of stream 1.
  auto bytes = PackBits(r.mscBits);
  EXPECT_TRUE(std::equal(r.streams[0].begin(), r.streams[0].end(), bytes.begin()));
  EXPECT_TRUE(std::equal(r.streams[1].begin(), r.streams[1].end(), bytes.begin() + 110));
  EXPECT_GT(tx.config().streams[1].partBBytes, 0);
  EXPECT_LE(8 * (110 + tx.config().streams[1].partBBytes), tx.mscCoding().totalBits());

  cfg.streams = {StreamConfig{0, 100000, {}}};
  EXPECT_THROW(Transmitter{cfg}, std::invalid_argument);
}

}  // namespace
}  // namespace drm::testtx

namespace drm::testtx {
namespace {

TEST(DrmTxFrameTest, ChannelSnrSetsTheMerOfTheDataCells) {
  // With the noise referred to the nominal bandwidth and output level, a data cell's SNR is the
  // channel SNR scaled by carriers / meanSymbolPower (pilots take their share of the power).
  TxConfig cfg;
  Transmitter tx(cfg);
  const auto& m = tx.map();
  auto iq = tx.Superframes(1);
  ChannelConfig ch;
  ch.sampleRate = tx.sampleRate();
  ch.snrDb = 20;
  ch.noiseBandwidthHz = tx.BandwidthHz();
  ch.signalPower = cfg.outputRms * cfg.outputRms;
  auto noisy = ChannelSim(ch).Process(iq);
  auto clean = Demodulate(m, iq, m.framesPerSuperframe, tx.CellScale());
  auto cells = Demodulate(m, noisy, m.framesPerSuperframe, tx.CellScale());
  double ps = 0, pn = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const int r = static_cast<int>(i) / m.carriers;
    if (!(m.type[i] & (TxCell::Msc | TxCell::Sdc | TxCell::Fac)) || r >= m.symbolsPerSuperframe()) continue;
    ps += std::norm(clean[i]);
    pn += std::norm(cells[i] - clean[i]);
  }
  const double expected = 20 + 10 * std::log10(m.carriers / m.meanSymbolPower);
  EXPECT_NEAR(10 * std::log10(ps / pn), expected, 0.3);
}

}  // namespace
}  // namespace drm::testtx
