#pragma once
// Test signals for the DRM front end: OFDM frames synthesised straight from the frame tables
// (pilots at their reference values, random QPSK on every other cell), with the impairments a
// front end must cope with (carrier offset, echo, noise, a late start). Carrier 0 sits at 0 Hz.
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "drm/rx/Fft.h"
#include "drm/rx/SuperframeLayout.h"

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
  double snrDb = 200.0;      // in the signal's bandwidth is not modelled: per-sample SNR
  int skip = 0;              // samples dropped at the start (the signal starts mid-symbol)
  unsigned seed = 1;
  double rms = 0.1;
};

// Builds the signal; symbol s (s >= 0) has its guard interval start at s * Ts - skip.
inline std::vector<Cplx> SyntheticDrm(const SyntheticDrmSpec& spec) {
  const auto layout = buildSuperframeLayout(spec.mode, spec.occupancy, spec.mode == 4 ? 192000 : 48000);
  if (!layout) throw std::invalid_argument("SyntheticDrm: no layout");
  const int n = layout->fftSize, g = layout->guardSamples, ts = n + g;
  const int perSuperframe = layout->symbolsPerSuperframe();
  Fft fft(n, Fft::ComplexDouble);
  std::mt19937 rng(spec.seed);
  std::uniform_int_distribution<int> bit(0, 1);
  std::vector<Cplx> bins(n), time(n), out;
  out.reserve(static_cast<std::size_t>(spec.symbols) * ts);
  const double amp = std::sqrt(0.5);
  for (int s = 0; s < spec.symbols; ++s) {
    std::fill(bins.begin(), bins.end(), Cplx{});
    const int sf = s % perSuperframe, sym = s % layout->symbolsPerFrame;
    for (int k = layout->kMin; k <= layout->kMax; ++k) {
      const std::uint8_t type = layout->cellType(sf, k);
      Cplx v;
      if (type & CellType::PilotMask) v = layout->pilotRef(sym, k);
      else if (type == CellType::Unused) v = 0.0;
      else v = Cplx(bit(rng) ? amp : -amp, bit(rng) ? amp : -amp);
      bins[static_cast<std::size_t>(((k % n) + n) % n)] = v;
    }
    fft.inverse(bins, time);
    for (int i = n - g; i < n; ++i) out.push_back(time[i]);
    out.insert(out.end(), time.begin(), time.end());
  }
  // Echo, then level, carrier offset and noise.
  if (spec.echoDelay > 0) {
    for (std::size_t i = out.size(); i-- > static_cast<std::size_t>(spec.echoDelay);)
      out[i] += spec.echoGain * out[i - spec.echoDelay];
  }
  double power = 0.0;
  for (const Cplx& v : out) power += std::norm(v);
  const double scale = spec.rms / std::sqrt(power / static_cast<double>(out.size()));
  std::normal_distribution<double> noise(0.0, spec.rms * std::pow(10.0, -spec.snrDb / 20.0) / std::sqrt(2.0));
  const double w = 2.0 * std::numbers::pi * spec.frequencyHz / spec.rate;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double a = std::fmod(w * static_cast<double>(i), 2.0 * std::numbers::pi);
    out[i] = out[i] * scale * Cplx(std::cos(a), std::sin(a)) + Cplx(noise(rng), noise(rng));
  }
  out.erase(out.begin(), out.begin() + spec.skip);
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
