#pragma once
// Test signals for the DRM front end: the project's test transmitter (a full DRM signal from
// the standard's tables) through its channel simulator (carrier offset, echo, noise), plus a
// late start. Carrier 0 sits at 0 Hz.
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm::rx::test {

using Cplx = std::complex<double>;

struct SyntheticDrmSpec {
  int mode = 1;
  int occupancy = 3;
  int rate = 48000;          // 48000 for modes A..D, 192000 for mode E
  int symbols = 150;
  double frequencyHz = 0.0;  // carrier offset
  int echoDelay = 0;         // samples; 0 for none
  double echoGain = 0.0;
  double snrDb = 200.0;      // over the whole sampled band
  int skip = 0;              // samples dropped at the start (the signal starts mid-symbol)
  unsigned seed = 1;
  double rms = 0.1;
};

// Builds the signal; symbol s (s >= 0) has its guard interval start at s * Ts - skip.
inline std::vector<Cplx> SyntheticDrm(const SyntheticDrmSpec& spec) {
  drm::testtx::TxConfig cfg;
  cfg.mode = spec.mode;
  cfg.occupancy = spec.mode == 4 ? 0 : spec.occupancy;
  cfg.sampleRate = spec.rate;
  cfg.outputRms = spec.rms;
  cfg.seed = spec.seed;
  if (spec.mode == 4) {
    cfg.mscQam = 16;
    cfg.sdcQam = 4;
  }
  drm::testtx::Transmitter tx(cfg);
  const int perFrame = tx.map().symbolsPerFrame;
  const int frames = (spec.symbols + perFrame - 1) / perFrame;
  std::vector<std::complex<float>> iq = tx.Frames(frames);
  const std::size_t symbolSamples = iq.size() / static_cast<std::size_t>(frames * perFrame);
  iq.resize(symbolSamples * static_cast<std::size_t>(spec.symbols));

  drm::testtx::ChannelConfig ch;
  ch.sampleRate = spec.rate;
  ch.frequencyOffsetHz = spec.frequencyHz;
  if (spec.snrDb < 150.0) ch.snrDb = spec.snrDb;
  if (spec.echoDelay > 0)
    ch.paths = {{0.0, 1.0}, {static_cast<double>(spec.echoDelay) / spec.rate, spec.echoGain}};
  ch.seed = spec.seed;
  const std::vector<std::complex<float>> rx = drm::testtx::ChannelSim(ch).Process(iq);
  std::vector<Cplx> out;
  out.reserve(rx.size());
  for (std::size_t i = static_cast<std::size_t>(spec.skip); i < rx.size(); ++i)
    out.emplace_back(rx[i].real(), rx[i].imag());
  return out;
}

inline std::vector<Cplx> ComplexNoise(std::size_t count, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, rms / std::sqrt(2.0));
  std::vector<Cplx> v(count);
  for (Cplx& x : v) x = {noise(rng), noise(rng)};
  return v;
}

inline std::vector<Cplx> Tone(std::size_t count, double hz, double rate, double amplitude = 1.0) {
  std::vector<Cplx> v(count);
  const double w = 2.0 * std::numbers::pi * hz / rate;
  for (std::size_t i = 0; i < count; ++i) {
    const double a = std::fmod(w * static_cast<double>(i), 2.0 * std::numbers::pi);
    v[i] = amplitude * Cplx(std::cos(a), std::sin(a));
  }
  return v;
}

// Shifts a complex signal by `hz`.
inline void Shift(std::span<Cplx> v, double hz, double rate) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double a = std::fmod(w * static_cast<double>(i), 2.0 * std::numbers::pi);
    v[i] *= Cplx(std::cos(a), std::sin(a));
  }
}

// The real 48 kHz signal of the DRM30 path: the complex signal moved up by 6 kHz, real part.
inline std::vector<double> RealAtSixKilohertz(std::span<const Cplx> v) {
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(i % 8) / 8.0;
    out[i] = (v[i] * Cplx(std::cos(a), std::sin(a))).real();
  }
  return out;
}

}  // namespace drm::rx::test
