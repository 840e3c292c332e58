#pragma once
// Runs test IQ through the FM input stage and the demodulator as the reception worker does, and
// measures tones in the audio.
#include <cmath>
#include <complex>
#include <functional>
#include <vector>

#include "pipeline/dsp/FmDecimator.h"
#include "pipeline/dsp/FmDemod.h"

namespace fmtest {

struct FmRunOptions {
  int inputRate = 192000;
  std::size_t block = 4096;  // input samples per block
  int stereoMode = 0;
  float deemphasisUs = 50.0f;
  // Called after every block with the time (s) at its end.
  std::function<void(const mivo::dsp::FmDiagnostics&, double)> onBlock;
};

struct FmAudio {
  std::vector<float> left, right;
  mivo::dsp::FmDiagnostics diag;
};

inline FmAudio RunFm(const std::vector<std::complex<float>>& iq, const FmRunOptions& o = {}) {
  mivo::dsp::FmDecimator dec(o.inputRate);
  auto demod = mivo::dsp::FmDemod::Create(dec.workRate(), 48000);
  demod->SetDeemphasisUs(o.deemphasisUs);
  demod->SetStereoMode(o.stereoMode);
  FmAudio a;
  std::vector<std::int16_t> wide(2 * dec.MaxOutputFrames(o.block));
  std::vector<float> out;
  for (std::size_t at = 0; at < iq.size(); at += o.block) {
    const std::size_t n = std::min(o.block, iq.size() - at);
    const std::size_t m = dec.Process(std::span<const std::complex<float>>(iq.data() + at, n), wide);
    out.resize(2 * (m + 64));
    const std::size_t frames = demod->Process(std::span<const std::int16_t>(wide.data(), 2 * m), out);
    for (std::size_t k = 0; k < frames; ++k) {
      a.left.push_back(out[2 * k]);
      a.right.push_back(out[2 * k + 1]);
    }
    if (o.onBlock) o.onBlock(demod->Diagnostics(), double(at + n) / o.inputRate);
  }
  a.diag = demod->Diagnostics();
  return a;
}

// Tone analysis over the last `seconds` of 48 kHz audio (a whole number of seconds, so every
// integer-hertz tone fits whole cycles and the projections are orthogonal).
struct ToneStats {
  double amplitude = 0;  // of the tone at f
  double snrDb = 0;      // tone against everything else (DC excluded)
  double thd = 0;        // harmonics 2..5 against the tone, ratio
};

inline double Amplitude(const std::vector<float>& x, std::size_t from, std::size_t n, double f) {
  double s = 0, c = 0;
  for (std::size_t k = from; k < from + n; ++k) {
    const double t = 2 * M_PI * f * double(k) / 48000.0;
    s += x[k] * std::sin(t);
    c += x[k] * std::cos(t);
  }
  return 2.0 * std::hypot(s, c) / double(n);
}

inline ToneStats Analyse(const std::vector<float>& x, double f, double seconds = 1.0) {
  const std::size_t n = static_cast<std::size_t>(seconds * 48000);
  const std::size_t from = x.size() - n;
  ToneStats t;
  double mean = 0, e = 0;
  for (std::size_t k = from; k < x.size(); ++k) mean += x[k];
  mean /= double(n);
  for (std::size_t k = from; k < x.size(); ++k) e += (x[k] - mean) * (x[k] - mean);
  e /= double(n);
  t.amplitude = Amplitude(x, from, n, f);
  const double tone = t.amplitude * t.amplitude / 2;
  t.snrDb = 10 * std::log10(tone / std::max(1e-30, e - tone));
  double h = 0;
  for (int k = 2; k <= 5 && k * f < 24000; ++k) {
    const double a = Amplitude(x, from, n, k * f);
    h += a * a;
  }
  t.thd = std::sqrt(h) / t.amplitude;
  return t;
}

}  // namespace fmtest
