// Channel estimation, equalisation and measurements on test-transmitter signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/ChannelEstimator.h"
#include "drm/rx/l1/DelayProfileEstimator.h"
#include "drm/rx/l1/OfdmDemodulator.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm::rx {
namespace {

using Cplx = std::complex<double>;

// The estimator with its tracker, configured as the engine does for a mode, at complex baseband
// (carrier 0 at bin 0).
struct Rig {
  std::shared_ptr<const SuperframeLayout> layout;
  l1::TrackerAdapter tracker;
  ChannelEstimator est;
  OfdmDemodulator demod;
  int rate = 48000;

  explicit Rig(int mode) {
    rate = mode == 4 ? 192000 : 48000;
    layout = getSuperframeLayout(ModeFromCode(mode), mode == 4 ? 0 : 3, rate);
    const auto& l = *layout;
    demod.configure(l.fftSize, l.kMin, l.kMax);
    TrackerGeometry g = trackerGeometry(l);
    g.firstBin = l.kMin;  // the rig demodulates the transmitter's baseband: carrier 0 at bin 0
    tracker.setGeometry(g);
    tracker.setNarrowing(mode == 4);
    auto& e = tracker.estimator();
    e.setHoldOff(mode != 4);
    e.setRawFloor(mode != 4);
    e.setClockTracking(mode != 4);
    est.setDelayTracker(&tracker);
    ChannelEstimatorConfig c;
    c.bandwidthFactor = 1.0;
    c.gainNormalisation = c.gainNormWithGainPilots = c.gainNormGated = true;
    c.dopplerLimitHz = mode == 4 ? 48.0 : 0.0;
    c.dopplerFitFromLag1 = mode == 4;
    c.classicalDoppler = true;
    c.eitherDopplerSpectrum = mode != 4;
    c.dopplerAveragingS = mode == 4 ? 2.0 : 10.0;
    c.minimumDelayWindow = c.fastSnrStart = mode == 4;
    c.csiMode = mode == 4 ? 0 : 3;
    c.symbolCsi = mode != 4;
    c.csiMax = 1.0;
    c.levelHold = mode != 4;
    c.layout = layout;
    EXPECT_TRUE(est.configure(c));
    est.setConstellations(mode == 4 ? 16 : 64, mode == 4 ? 4 : 16);
    est.setDopplerAdaptation(true);
  }

  // Runs the symbols of `iq` (cut half way into each guard interval); calls `each` per output.
  template <typename F>
  int Run(const std::vector<std::complex<float>>& iq, F each) {
    const auto& l = *layout;
    const std::size_t ts = static_cast<std::size_t>(l.symbolSamples);
    std::vector<Cplx> cut(static_cast<std::size_t>(l.fftSize)), carriers(static_cast<std::size_t>(l.carrierCount));
    std::vector<EqualisedCell> out(static_cast<std::size_t>(l.carrierCount));
    int outputs = 0;
    for (std::size_t s = 0; (s + 1) * ts <= iq.size(); ++s) {
      const std::size_t start = s * ts + static_cast<std::size_t>(l.guardSamples / 2);
      // The engine's input scale: full scale 32768.
      for (int i = 0; i < l.fftSize; ++i) cut[i] = Cplx(iq[start + i].real(), iq[start + i].imag()) * 32768.0;
      demod.demodulate(cut, carriers);
      EqualiserSymbol sym;
      sym.cells = carriers.data();
      sym.carrierCount = l.carrierCount;
      sym.symbolIndex = static_cast<int>(s % static_cast<std::size_t>(l.symbolsPerFrame));
      int index = -1;
      // Tracking is entered after a few frames; the engine restarts the SNR estimate then.
      if (s == static_cast<std::size_t>(3 * l.symbolsPerFrame)) est.resetSnr();
      if (est.processSymbol(sym, out, index)) {
        ++outputs;
        each(static_cast<int>(s), index, out);
      }
    }
    return outputs;
  }
};

drm::testtx::TxConfig TxFor(int mode) {
  drm::testtx::TxConfig cfg;
  cfg.mode = mode;
  cfg.occupancy = mode == 4 ? 0 : 3;
  cfg.sampleRate = mode == 4 ? 192000 : 48000;
  if (mode == 4) {
    cfg.mscQam = 16;
    cfg.sdcQam = 4;
  }
  return cfg;
}

std::vector<std::complex<float>> Signal(int mode, int frames, drm::testtx::ChannelConfig ch) {
  drm::testtx::Transmitter tx(TxFor(mode));
  const auto iq = tx.Frames(frames);
  ch.sampleRate = tx.sampleRate();
  ch.noiseBandwidthHz = tx.BandwidthHz();
  return drm::testtx::ChannelSim(ch).Process(iq);
}

// The SNR of the data cells for an SNR of `snrDb` in the nominal bandwidth: the pilots take their
// share of the power (mean cell power over the data cell's, from the transmitter's own frame map).
double DataCellSnrDb(int mode, double snrDb) {
  drm::testtx::Transmitter tx(TxFor(mode));
  return snrDb + 10.0 * std::log10(tx.map().carriers / tx.map().meanSymbolPower);
}

// Flat channel with AWGN at 25 dB in the nominal bandwidth: the published SNR lands within 1 dB of
// it in every mode. The MER measures the data cells, which see less than 25 dB because the boosted
// pilots take their share of the power (0.26 dB in mode A up to 1.40 dB in mode D): every frame's
// MER after the warm-ups lands within 0.75 dB of the data cells' SNR (the channel estimate's own
// noise costs 0.1 to 0.5 dB). Mode E's 16 frames cover every frame of a superframe, including the
// last one with its reserved cells. Output symbols keep their frame index, and the Doppler spread
// stays at or below the design limit.
TEST(ChannelEstimatorTest, MeasuresSnrAndMerOnAFlatChannel) {
  for (int mode = 0; mode < 5; ++mode) {
    SCOPED_TRACE(mode);
    Rig rig(mode);
    drm::testtx::ChannelConfig ch;
    ch.snrDb = 25.0;
    const double dataSnrDb = DataCellSnrDb(mode, ch.snrDb);
    const int frames = mode == 4 ? 16 : 20;
    const int delta = rig.est.latencySymbols();
    const int nsym = rig.layout->symbolsPerFrame;
    const ChannelStatistics* st = rig.est.statistics();
    std::uint64_t seenFrames = 0, seenAvg = 0;
    int checkedFrames = 0;
    const int outputs = rig.Run(Signal(mode, frames, ch), [&](int s, int index, const std::vector<EqualisedCell>& out) {
      EXPECT_EQ(index, ((s - delta) % nsym + nsym) % nsym);
      for (const EqualisedCell& c : out) ASSERT_TRUE(std::isfinite(c.re) && std::isfinite(c.weight));
      if (st->frameStatsSeq != seenFrames) {
        seenFrames = st->frameStatsSeq;
        if (seenFrames > 8) {
          ++checkedFrames;
          EXPECT_NEAR(st->merDb, dataSnrDb, 0.75) << "frame " << seenFrames;
          EXPECT_NEAR(st->wmerMscDb, dataSnrDb, 0.75) << "frame " << seenFrames;
        }
      }
      if (st->avgSeq != seenAvg) {
        seenAvg = st->avgSeq;
        if (seenFrames > 8) {
          EXPECT_NEAR(st->wmerMscAvgDb, dataSnrDb, 0.75) << "frame " << seenFrames;
        }
      }
    });
    EXPECT_EQ(outputs, frames * nsym - delta);
    EXPECT_GE(checkedFrames, frames - 10);
    ASSERT_GT(st->snrSeq, 0u);
    EXPECT_NEAR(st->snrDb, 25.0, 1.0);
    // Mode E's readout is the design's Doppler; modes A-D read theirs over a longer time.
    if (mode == 4) {
      EXPECT_LE(st->dopplerHz, 2.0 * rig.est.rmsDopplerHz() + 1e-12);
    }
    // Mode E's spread comes from the correlation at lags 1 and 2 alone, whose ratio carries the
    // averaging's noise: 2.1 Hz after these 1.6 s, 0.8 Hz after 10 s.
    EXPECT_LT(st->dopplerHz, mode == 4 ? 2.5 : 1.6);
    EXPECT_GT(st->gridSeq, 0u);
  }
}

// White noise at 16 dB, no fading, modes A-D: the equalised MSC cells keep the scale they were
// sent with (their regression on the cells sent, from the tenth frame on, within 1.5 % of one;
// measured 0.996, 0.995, 0.987 and 0.987, the frequency filter's own sum leaving C and D a little
// small). There the pilots read next to no Doppler and the time filter is designed for the least
// it allows: with its weights summing above one every estimate came out too large and the cells
// too small (0.979, 0.981, 0.987 and 0.981), which 64-QAM's outer points do not stand (mode D
// decoded 5698 audio frames of 7440 over eight seeds against 6208 with the sum held to one).
TEST(ChannelEstimatorTest, Drm30KeepsTheCellsScaleInWhiteNoise) {
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    Rig rig(mode);
    const int frames = 20;
    drm::testtx::Transmitter tx(TxFor(mode));
    drm::testtx::ChannelConfig ch;
    ch.snrDb = 16.0;
    ch.sampleRate = tx.sampleRate();
    ch.noiseBandwidthHz = tx.BandwidthHz();
    const auto iq = drm::testtx::ChannelSim(ch).Process(tx.Frames(frames));
    // The cells sent, by frame (the transmitter makes whole superframes).
    std::vector<const std::vector<drm::testtx::Cell>*> sent(static_cast<std::size_t>(frames), nullptr);
    for (const auto& r : tx.Records())
      if (r.frame < frames) sent[static_cast<std::size_t>(r.frame)] = &r.grid;
    const SuperframeLayout& l = *rig.layout;
    const int k = l.carrierCount, nsym = l.symbolsPerFrame, delta = rig.est.latencySymbols();
    double cross = 0.0, power = 0.0;
    rig.Run(iq, [&](int s, int, const std::vector<EqualisedCell>& out) {
      const int symbol = s - delta;
      if (symbol < 10 * nsym) return;
      const auto* grid = sent[static_cast<std::size_t>(symbol / nsym)];
      ASSERT_NE(grid, nullptr);
      const int row = symbol % nsym, superframeSymbol = symbol % l.symbolsPerSuperframe();
      for (int c = 0; c < k; ++c) {
        if (!(l.cellTypes[static_cast<std::size_t>(superframeSymbol) * k + c] & CellType::Msc)) continue;
        const Cplx g((*grid)[static_cast<std::size_t>(row) * k + c]);
        cross += (Cplx(out[c].re, out[c].im) * std::conj(g)).real();
        power += std::norm(g);
      }
    });
    ASSERT_GT(power, 0.0);
    EXPECT_NEAR(cross / power, 1.0, 0.015);
  }
}

// 64-QAM (mode B) at 10 dB: noise carries many cells past the decision borders, and the nearest
// point then lies closer than the point sent, so the frames' nearest-point MER reads 4 dB or more
// above the data cells' SNR. The readouts, measured against the points likely sent, land within
// 1 dB of it in the median over the frames and within 2 dB in every frame (about 1000 cells each,
// and the estimate's own transients), the SNR likewise around the C/N; the smoothed figures end
// within 1 dB.
// The smoothed readout through runs of frames off it, as modes A-D measure them (a frame every
// 0.4 s, three frames off restart it, 10 s smoothing, an excursion let go within 5 s): a new level
// of the signal shows within three frames; a fault's frame and the channel estimate's way back
// after it (as a 200 ms burst in place of the signal gave them on the Kuwait recording) leave it
// where it stood.
TEST(ChannelEstimatorTest, ReadoutRestartsOnANewLevelAndNotOnAFaultsWayBack) {
  struct Case {
    const char* what;
    std::vector<double> after;  // frames after 30 at 20 dB
    double lowest, last;        // the readout's lowest over them, and its last
  };
  const Case cases[] = {
      {"a step down to 10 dB", {10.2, 9.9, 10.0, 10.1, 9.8}, 10.0, 10.0},
      {"a burst and the estimate's way back", {0.6, 11.5, 15.8, 17.6, 19.0, 18.4, 19.7}, 19.7, 19.7},
      {"one frame far off", {0.6, 19.8, 20.1}, 19.8, 20.0},
  };
  for (const Case& c : cases) {
    ChannelEstimator::ReadoutSmoother s;
    double now = 0.0, readout = 0.0;
    const auto frame = [&](double db) {
      readout = s.update(db, 3, std::exp(-0.4 / 10.0), 13, now, 0.4);
      now += 0.4;
    };
    for (int i = 0; i < 30; ++i) frame(20.0);
    double lowest = readout;
    for (const double db : c.after) {
      frame(db);
      lowest = std::min(lowest, readout);
    }
    std::printf("[          ] %s: lowest %.2f, last %.2f dB\n", c.what, lowest, readout);
    EXPECT_NEAR(lowest, c.lowest, 0.3) << c.what;
    EXPECT_NEAR(readout, c.last, 0.3) << c.what;
  }
}

TEST(ChannelEstimatorTest, ReadoutsCarryNoDecisionBiasIn64Qam) {
  Rig rig(1);
  drm::testtx::ChannelConfig ch;
  ch.snrDb = 10.0;
  const double dataSnrDb = DataCellSnrDb(1, ch.snrDb);
  const ChannelStatistics* st = rig.est.statistics();
  std::uint64_t seen = 0;
  std::vector<double> nearest, mer, wmer, snr;
  rig.Run(Signal(1, 20, ch), [&](int, int, const std::vector<EqualisedCell>&) {
    if (st->readoutSeq == seen) return;
    seen = st->readoutSeq;
    if (seen <= 8) return;
    nearest.push_back(st->merDb);
    mer.push_back(st->readoutMerDb);
    wmer.push_back(st->readoutWmerMscDb);
    snr.push_back(st->readoutSnrDb);
  });
  ASSERT_GE(mer.size(), 10u);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  EXPECT_GE(median(nearest), dataSnrDb + 4.0);
  EXPECT_NEAR(median(mer), dataSnrDb, 1.0);
  EXPECT_NEAR(median(wmer), dataSnrDb, 1.0);
  EXPECT_NEAR(median(snr), ch.snrDb, 1.0);
  for (std::size_t i = 0; i < mer.size(); ++i) {
    EXPECT_NEAR(mer[i], dataSnrDb, 2.0) << "frame " << i + 9;
    EXPECT_NEAR(wmer[i], dataSnrDb, 2.0) << "frame " << i + 9;
    EXPECT_NEAR(snr[i], ch.snrDb, 2.0) << "frame " << i + 9;
  }
  EXPECT_NEAR(st->readoutMerSmoothedDb, dataSnrDb, 1.0);
  EXPECT_NEAR(st->readoutWmerMscSmoothedDb, dataSnrDb, 1.0);
  EXPECT_NEAR(st->readoutSnrSmoothedDb, ch.snrDb, 1.0);
}

// Exact zeros for two frames while tracking (a zero-filled gap): every output stays finite
// (erased cells carry weight 0), the statistics stay finite, and the figures come back after.
TEST(ChannelEstimatorTest, SurvivesTwoFramesOfZeros) {
  Rig rig(1);
  drm::testtx::ChannelConfig ch;
  ch.snrDb = 25.0;
  const int fs = 1280 * 15;  // samples per mode B frame
  ch.events = {{static_cast<std::int64_t>(10 * fs), drm::testtx::SampleEvent::Zero, 2 * fs}};
  rig.Run(Signal(1, 24, ch), [&](int, int, const std::vector<EqualisedCell>& out) {
    for (const EqualisedCell& c : out) {
      ASSERT_TRUE(std::isfinite(c.re) && std::isfinite(c.im) && std::isfinite(c.weight));
    }
    const ChannelStatistics* st = rig.est.statistics();
    ASSERT_TRUE(std::isfinite(st->snrDb));
    ASSERT_TRUE(std::isfinite(st->dopplerHz));
  });
  const ChannelStatistics* st = rig.est.statistics();
  EXPECT_NEAR(st->merDb, DataCellSnrDb(1, 25.0), 0.75);
  EXPECT_TRUE(std::isfinite(rig.est.linearSnr()));
}

// Mode B at 25 dB, stepped at 6 s. Scaling the whole input (signal and noise) leaves what a cell
// is worth unchanged: the weights settle back to their level before a 20 dB drop (the cells after
// it counted a tenth while the weights followed the level, and the long interleaver mixed them
// with the cells before). A fade of the signal alone lowers its SNR: the weights follow it down.
TEST(ChannelEstimatorTest, WeightsHoldThroughAStepOfTheWholeInputAndFollowAFade) {
  const int fs = 1280 * 15;  // samples per mode B frame
  const struct {
    const char* name;
    double inputDb, signalDb, weightDb;
  } cases[] = {{"input -20 dB", -20.0, 0.0, 0.0}, {"input +10 dB", 10.0, 0.0, 0.0}, {"signal -10 dB", 0.0, -10.0, -10.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(1);
    drm::testtx::ChannelConfig ch;
    ch.snrDb = 25.0;
    ch.gainSteps = {{static_cast<std::int64_t>(15 * fs), c.signalDb}};
    std::vector<std::complex<float>> iq = Signal(1, 30, ch);
    const float g = static_cast<float>(std::pow(10.0, c.inputDb / 20.0));
    for (std::size_t i = static_cast<std::size_t>(15 * fs); i < iq.size(); ++i) iq[i] *= g;
    double before = 0.0, after = 0.0;
    rig.Run(iq, [&](int s, int, const std::vector<EqualisedCell>& out) {
      const int frame = s / rig.layout->symbolsPerFrame;
      if (frame < 11 || (frame >= 15 && frame < 19)) return;
      double w = 0.0;
      for (const EqualisedCell& cell : out) w += cell.weight;
      (frame < 15 ? before : after) += w;
    });
    ASSERT_GT(before, 0.0);
    // 4 frames before, 11 after.
    EXPECT_NEAR(20.0 * std::log10(after / 11.0 / (before / 4.0)), c.weightDb, 1.0);
  }
}

// Mode B at 17 dB up to 4.8 s, at 25 dB after (noise taken away), the whole input 20 dB down at
// 6.8 s. The SNR the weights' hold compares with follows slowly and is still over 3 dB low then;
// the step is still one of the whole input, and the weights are back at their level from 0.8 s
// after it (they stayed 20 dB down for 2.4 s while the SNR had to be within 2 dB of the reference).
TEST(ChannelEstimatorTest, WeightsHoldThroughAStepWhileTheSnrReferenceLags) {
  const int fs = 1280 * 15;  // samples per mode B frame
  const int rise = 12, stepAt = 17, frames = 24;
  Rig rig(1);
  drm::testtx::ChannelConfig ch;
  ch.snrDb = 25.0;
  std::vector<std::complex<float>> iq = Signal(1, frames, ch);
  double power = 0.0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(rise * fs); ++i) power += std::norm(iq[i]);
  power /= rise * fs;
  // Noise added before the rise: 17 dB less 25 dB of the channel's own.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0F, static_cast<float>(std::sqrt(power * (0.01995 - 0.00316) / 2.0)));
  for (std::size_t i = 0; i < static_cast<std::size_t>(rise * fs); ++i) iq[i] += std::complex<float>(noise(rng), noise(rng));
  for (std::size_t i = static_cast<std::size_t>(stepAt * fs); i < iq.size(); ++i) iq[i] *= 0.1F;
  std::vector<double> w(frames, 0.0);
  rig.Run(iq, [&](int s, int, const std::vector<EqualisedCell>& out) {
    for (const EqualisedCell& cell : out) w[static_cast<std::size_t>(s / rig.layout->symbolsPerFrame)] += cell.weight;
  });
  ASSERT_GT(w[stepAt - 1], 0.0);
  // The frames from 0.8 s after the step against the last one before it.
  for (int f = stepAt + 2; f < frames - 1; ++f) EXPECT_NEAR(20.0 * std::log10(w[static_cast<std::size_t>(f)] / w[stepAt - 1]), 0.0, 1.5) << f;
}

// A second path 1 ms late at half the amplitude: the delay profile behind the estimator shows
// both taps inside the delay window.
TEST(ChannelEstimatorTest, SeesBothPaths) {
  {
    Rig rig(1);
    drm::testtx::ChannelConfig ch;
    ch.snrDb = 25.0;
    ch.paths = {{0.0, 1.0}, {1e-3, 0.5}};
    rig.Run(Signal(1, 12, ch), [](int, int, const std::vector<EqualisedCell>&) {});
    const DelayTrackResult& r = rig.tracker.result();
    ASSERT_TRUE(rig.tracker.valid());
    std::vector<double> db(static_cast<std::size_t>(rig.layout->pilotColumns));
    double first = 0.0, last = 0.0;
    const int n = rig.tracker.estimator().profileDb(db, first, last);
    ASSERT_GT(n, 1);
    const double binMs = (last - first) / (n - 1);
    // The cuts start half a guard early, so the direct path sits at that delay.
    const double directMs = 1000.0 * (rig.layout->guardSamples / 2) / rig.rate;
    const int zero = static_cast<int>(std::lround((directMs - first) / binMs));
    const int tap2 = zero + static_cast<int>(std::lround(1.0 / binMs));
    // Both taps stand well above the mean level and the window spans them.
    int strongest = 0;
    for (int i = 1; i < n; ++i)
      if (db[i] > db[strongest]) strongest = i;
    EXPECT_LE(std::abs(strongest - zero), 1);
    double second = -300.0;
    for (int i = tap2 - 1; i <= tap2 + 1; ++i) second = std::max(second, db[i]);
    EXPECT_NEAR(db[strongest] - second, 6.0, 2.0);
    const DelayWindowPlacement& w = r.placement;
    const double startMs = w.windowStart * binMs, endMs = (w.windowStart + w.windowLength) * binMs;
    EXPECT_LE(startMs, directMs + binMs);
    EXPECT_GE(endMs, directMs + 1.0 - binMs);
  }
}

// Modes A-D read the Doppler from their pilots (each carrier's pilots against the same carrier's
// one and two pilot periods before, ten seconds of them) and the spectrum's shape with it. Two
// equal paths 1 ms apart at 30 dB, each Rayleigh (64 oscillators), the classical spectrum from a
// third to 80 % of what the pilots sample (a carrier every 133 ms in mode A, 80 ms in B, 40 ms in
// C, 50 ms in D: up to 3.75, 6.25, 12.5 and 10 Hz) and the Gaussian one of the HF convention (2
// sigma the spread): the spread read lies within 20 % of the simulator's (2 fd for the classical
// spectrum), and above 40 % of the limit, where the two shapes part, the shape is the one sent
// (the classical reading gives its largest frequency as half the spread, the Gaussian its 2 sigma
// as the whole). Twenty seconds of signal, the reading at the end.
TEST(ChannelEstimatorTest, Drm30ReadsTheDopplerAndItsSpectrumFromThePilots) {
  struct Case {
    int mode;
    double hz;  // classical: the largest Doppler frequency; Gaussian: the spread
    bool gaussian;
  };
  const double limitHz[4] = {3.75, 6.25, 12.5, 10.0};
  for (const Case c : {Case{0, 1.0, false}, Case{0, 3.0, false}, Case{1, 2.0, false}, Case{1, 5.0, false},
                       Case{2, 4.0, false}, Case{2, 10.0, false}, Case{3, 3.0, false}, Case{3, 8.0, false},
                       Case{0, 2.5, true}, Case{1, 4.0, true}, Case{2, 9.0, true}, Case{3, 6.0, true}}) {
    SCOPED_TRACE(testing::Message() << "mode " << "ABCD"[c.mode] << ", " << c.hz << " Hz, "
                                    << (c.gaussian ? "Gaussian" : "classical"));
    Rig rig(c.mode);
    drm::testtx::ChannelConfig ch;
    ch.snrDb = 30.0;
    ch.paths = {{0.0, 1.0}, {1e-3, 1.0}};
    for (auto& p : ch.paths) {
      p.dopplerHz = c.hz;
      p.oscillators = 64;
      p.spectrum = c.gaussian ? drm::testtx::DopplerSpectrum::Gaussian : drm::testtx::DopplerSpectrum::Classical;
    }
    ch.seed = static_cast<std::uint32_t>(10 * c.mode + c.hz);
    const int frames = static_cast<int>(20.0 / (rig.layout->symbolsPerFrame * static_cast<double>(rig.layout->symbolSamples) / rig.rate));
    rig.Run(Signal(c.mode, frames, ch), [](int, int, const std::vector<EqualisedCell>&) {});
    const ChannelStatistics* st = rig.est.statistics();
    const double spread = c.gaussian ? c.hz : 2.0 * c.hz;
    std::printf("[          ] mode %c, %s %.1f Hz: spread read %.2f Hz (of %.2f), largest frequency %.2f Hz\n",
                "ABCD"[c.mode], c.gaussian ? "Gaussian" : "classical", c.hz, st->dopplerHz, spread, st->dopplerMaxHz);
    EXPECT_NEAR(st->dopplerHz, spread, 0.2 * spread);
    if ((c.gaussian ? c.hz / 2.0 : c.hz) > 0.4 * limitHz[c.mode] / (c.gaussian ? 2.0 : 1.0)) {
      EXPECT_DOUBLE_EQ(st->dopplerMaxHz, c.gaussian ? st->dopplerHz : st->dopplerHz / 2.0);
    }
  }
}

// The time filter designed from the Doppler read follows the channel to 80 % of the pilots' limit:
// one Rayleigh path (classical spectrum, 64 oscillators) at 30 dB in each of modes A-D. The data
// cells' weighted MER over the frames from 12 s on (the readouts' median, measured against the
// points likely sent) lies near what the noise and the channel's own change within a symbol leave
// (the classical spectrum's inter-carrier interference, 1 - (2 / T^2) integral over the useful
// part T of (T - t) J0(2 pi fd t), computed here): within 1.5 dB in modes B-D, within 4.5 dB in
// mode A, whose filter spans five pilots (at 80 % of the limit the design matched to the channel
// errs by -20 dB there, by -22 to -23 dB over the seven or nine of the others). Measured: 4.0, 0.7,
// 0.8 and 0.8 dB below; the former fixed design (a Gaussian spectrum of one width per mode) lost
// the channel in modes A and C (0 dB) and read 1.9 and 2.8 dB below in B and D.
TEST(ChannelEstimatorTest, Drm30TimeFilterFollowsTheChannelToEightyPercentOfThePilotsLimit) {
  const double hz[4] = {3.0, 5.0, 10.0, 8.0};
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << "ABCD"[mode]);
    Rig rig(mode);
    drm::testtx::ChannelConfig ch;
    ch.snrDb = 30.0;
    ch.paths = {{0.0, 1.0, 0.0, hz[mode]}};
    ch.paths[0].oscillators = 64;
    ch.seed = static_cast<std::uint32_t>(40 + mode);
    const auto& l = *rig.layout;
    const double frameS = l.symbolsPerFrame * static_cast<double>(l.symbolSamples) / rig.rate;
    const int frames = static_cast<int>(24.0 / frameS);
    const ChannelStatistics* st = rig.est.statistics();
    std::uint64_t seen = 0;
    std::vector<double> mer;
    rig.Run(Signal(mode, frames, ch), [&](int s, int, const std::vector<EqualisedCell>&) {
      if (st->readoutSeq == seen) return;
      seen = st->readoutSeq;
      if (s * static_cast<double>(l.symbolSamples) / rig.rate >= 12.0 && std::isfinite(st->readoutWmerMscDb)) mer.push_back(st->readoutWmerMscDb);
    });
    ASSERT_GE(mer.size(), 10u);
    std::sort(mer.begin(), mer.end());
    const double median = mer[mer.size() / 2];
    // The inter-carrier interference over the useful part, by the trapezoid rule.
    const double tu = static_cast<double>(l.fftSize) / rig.rate;
    const int steps = 2000;
    double integral = 0.0;
    for (int i = 0; i <= steps; ++i) {
      const double t = tu * i / steps;
      const double v = (tu - t) * std::cyl_bessel_j(0.0, 2.0 * std::numbers::pi * hz[mode] * t);
      integral += (i == 0 || i == steps ? 0.5 : 1.0) * v * tu / steps;
    }
    const double ici = 1.0 - 2.0 * integral / (tu * tu);
    const double bound = -10.0 * std::log10(std::pow(10.0, -DataCellSnrDb(mode, ch.snrDb) / 10.0) + ici);
    std::printf("[          ] mode %c at %.0f Hz: MER %.1f dB, noise and interference leave %.1f dB\n", "ABCD"[mode],
                hz[mode], median, bound);
    EXPECT_GT(median, bound - (mode == 0 ? 4.5 : 1.5));
  }
}

// Mode E at 150 km/h (one Rayleigh path, 13.9 Hz of Doppler at 100 MHz, 30 dB): the time
// interpolation follows the fading and the Doppler spread reads it (twice the largest Doppler
// frequency of the classical spectrum). Measured 2026-12-16 with the former Gaussian fit: MER
// 19.4 dB, WMER 24.2 dB over the frames after the warm-up, against -3.8 and 1.7 dB with the
// former 1.5 Hz limit. In white noise at 3 dB without fading the noise in the pilots does not
// read as Doppler: the classical reading takes lags 1 and 2 only (about 1 Hz over these four
// seconds; lag 0 in the former fit read 9.6 Hz of spread and cost 3 dB of MER).
TEST(ChannelEstimatorTest, ModeEFollowsFastFadingAndNoiseIsNoDoppler) {
  {
    Rig rig(4);
    drm::testtx::ChannelConfig ch;
    ch.snrDb = 30.0;
    ch.paths = {{0.0, 1.0, 0.0, 13.9}};
    ch.paths[0].oscillators = 64;
    ch.seed = 3;
    const ChannelStatistics* st = rig.est.statistics();
    std::uint64_t seen = 0;
    double merSum = 0.0, wmerSum = 0.0;
    int n = 0;
    rig.Run(Signal(4, 40, ch), [&](int, int, const std::vector<EqualisedCell>&) {
      if (st->frameStatsSeq == seen) return;
      seen = st->frameStatsSeq;
      if (seen <= 8) return;
      merSum += st->merDb;
      wmerSum += st->wmerMscDb;
      ++n;
    });
    ASSERT_GT(n, 20);
    EXPECT_GT(merSum / n, 15.0);
    EXPECT_GT(wmerSum / n, 20.0);
    EXPECT_GT(st->dopplerHz, 14.0);
  }
  {
    Rig rig(4);
    drm::testtx::ChannelConfig ch;
    ch.snrDb = 3.0;
    ch.seed = 4;
    rig.Run(Signal(4, 40, ch), [](int, int, const std::vector<EqualisedCell>&) {});
    EXPECT_LT(rig.est.statistics()->dopplerMaxHz, 2.0);
    EXPECT_GT(rig.est.statistics()->merDb, 5.5);
  }
}

// Mode E's reading of the largest Doppler frequency against the simulator's, on one Rayleigh path
// (classical spectrum, 64 oscillators) at 30 dB and on the hilly-terrain tap set at 15 dB: within
// 20 % from 5 to 45 Hz, the range its pilots (one per carrier every 10 ms) can follow. Six seconds
// of signal, the reading at the end (it averages two seconds).
TEST(ChannelEstimatorTest, ModeEReadsTheLargestDopplerFrequency) {
  struct Case {
    double fd, snrDb;
    bool hilly;
  };
  for (const Case c : {Case{5.0, 30.0, false}, Case{10.0, 30.0, false}, Case{20.0, 30.0, false}, Case{30.0, 30.0, false},
                       Case{38.0, 30.0, false}, Case{45.0, 30.0, false}, Case{8.0, 15.0, true}, Case{40.0, 15.0, true}}) {
    SCOPED_TRACE(testing::Message() << c.fd << " Hz at " << c.snrDb << " dB" << (c.hilly ? ", hilly terrain" : ""));
    Rig rig(4);
    drm::testtx::ChannelConfig ch;
    ch.snrDb = c.snrDb;
    if (c.hilly) {
      // Taps of two delays (the simulator's whole samples): 0 and 15.6 us, 2.2 : 0.31 in power.
      ch.paths = {{0.0, std::sqrt(2.23 / 2.54)}, {15.6e-6, std::sqrt(0.31 / 2.54)}};
    } else {
      ch.paths = {{0.0, 1.0}};
    }
    for (auto& p : ch.paths) {
      p.dopplerHz = c.fd;
      p.oscillators = 64;
    }
    ch.seed = static_cast<std::uint32_t>(c.fd * 10);
    rig.Run(Signal(4, 60, ch), [](int, int, const std::vector<EqualisedCell>&) {});
    std::printf("mode E Doppler %.1f Hz at %.0f dB%s: read %.1f Hz\n", c.fd, c.snrDb, c.hilly ? " (hilly terrain)" : "",
                rig.est.statistics()->dopplerMaxHz);
    EXPECT_NEAR(rig.est.statistics()->dopplerMaxHz, c.fd, 0.2 * c.fd);
    EXPECT_DOUBLE_EQ(rig.est.statistics()->dopplerHz, 2.0 * rig.est.statistics()->dopplerMaxHz);
  }
}

// Without noise every MSC decision is exact: the MER reads the ceiling, not 0 dB. With the MSC
// constellation unknown nothing is measured and the frame has no MER value. The read-outs cover
// every carrier.
TEST(ChannelEstimatorTest, ZeroErrorReadsAsTheCeilingAndUnknownAsNoValue) {
  Rig rig(0);
  drm::testtx::ChannelConfig clean;
  rig.Run(Signal(0, 6, clean), [](int, int, const std::vector<EqualisedCell>&) {});
  const ChannelStatistics* st = rig.est.statistics();
  EXPECT_GT(st->merDb, 35.0);  // channel estimation residue only
  const double ceiling = 10.0 * std::log10(4503599627370496.0);
  EXPECT_DOUBLE_EQ(ChannelEstimator::merDb(0.0, 100), ceiling);
  EXPECT_DOUBLE_EQ(ChannelEstimator::weightedMerDb(5.0, 0.0), ceiling);
  EXPECT_TRUE(std::isnan(ChannelEstimator::merDb(0.0, 0)));
  EXPECT_TRUE(std::isnan(ChannelEstimator::weightedMerDb(0.0, 0.0)));
  EXPECT_NEAR(ChannelEstimator::merDb(1.0, 100), 20.0, 1e-12);
  EXPECT_NEAR(ChannelEstimator::merDb(1e-20, 1), ceiling, 1e-9);  // below 2^-52: the safe division's cap
  EXPECT_DOUBLE_EQ(ChannelEstimator::weightedMerDb(1.0, 2.0), 0.0);  // floored at 0 dB
  Rig exact(0);
  exact.est.setConstellations(0, 4);
  exact.Run(Signal(0, 6, clean), [](int, int, const std::vector<EqualisedCell>&) {});
  EXPECT_GT(exact.est.statistics()->frameStatsSeq, 0u);
  EXPECT_TRUE(std::isnan(exact.est.statistics()->merDb));
  EXPECT_TRUE(std::isnan(exact.est.statistics()->wmerMscDb));
  EXPECT_TRUE(std::isfinite(exact.est.statistics()->wmerFacDb));
  const int k = rig.layout->carrierCount;
  std::vector<double> power(k), phase(k), mer(k);
  std::vector<int> carriers(k);
  EXPECT_EQ(rig.est.channelResponse(power, phase), k);
  EXPECT_EQ(rig.est.channelResponse(std::span<double>(power).first(k - 1), phase), 0);
  for (double p : power) EXPECT_TRUE(std::isfinite(p));
  EXPECT_GT(rig.est.carrierMerDb(carriers, mer), k / 2);
}

TEST(ChannelEstimatorTest, RejectsBadConfigurationAndResetsOnDiscontinuity) {
  Rig rig(0);
  ChannelEstimatorConfig bad;
  EXPECT_FALSE(rig.est.configure(bad));
  EXPECT_FALSE(rig.est.isConfigured());
  EXPECT_EQ(rig.est.carrierCount(), 0);
  Rig ok(0);
  EXPECT_EQ(ok.est.latencySymbols(), 12);
  std::vector<Cplx> cells(static_cast<std::size_t>(ok.layout->carrierCount), Cplx(1.0, 0.0));
  std::vector<EqualisedCell> out(cells.size());
  EqualiserSymbol sym;
  sym.cells = cells.data();
  sym.carrierCount = ok.layout->carrierCount - 1;  // wrong count: reset, no output
  int index = -1;
  EXPECT_FALSE(ok.est.processSymbol(sym, out, index));
  sym.carrierCount = ok.layout->carrierCount;
  for (int s = 0; s < 12; ++s) {
    sym.symbolIndex = s;
    EXPECT_FALSE(ok.est.processSymbol(sym, out, index)) << s;  // latency warm-up
  }
  sym.symbolIndex = 12;
  EXPECT_TRUE(ok.est.processSymbol(sym, out, index));
  EXPECT_EQ(index, 0);  // the first accepted symbol's index
  // A symbol cut after a timing jump starts the estimate again and is its first symbol: it comes
  // out after the latency (after samples dropped it is the frame's time reference).
  sym.symbolIndex = 13;
  sym.timingDiscontinuity = true;
  EXPECT_FALSE(ok.est.processSymbol(sym, out, index));
  sym.timingDiscontinuity = false;
  for (int s = 14; s < 14 + 11; ++s) {
    sym.symbolIndex = s % ok.layout->symbolsPerFrame;
    EXPECT_FALSE(ok.est.processSymbol(sym, out, index)) << s;
  }
  sym.symbolIndex = 25 % ok.layout->symbolsPerFrame;
  EXPECT_TRUE(ok.est.processSymbol(sym, out, index));
  EXPECT_EQ(index, 13);
}

}  // namespace
}  // namespace drm::rx
