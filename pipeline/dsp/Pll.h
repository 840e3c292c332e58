#pragma once
// Second-order phase-locked loop on a real input with a parabolic sine in place of library
// trigonometry (the loops run per sample at up to a few hundred kHz).
#include <cmath>

namespace mivo::dsp {

constexpr float kDspPi = 3.1415927f;
constexpr float kDspTwoPi = 6.2831855f;

// Sine for theta within -pi..pi: parabola plus one correction step (max error about 0.001).
inline float FastSin(float theta) {
  float s = 1.2732395f * theta - 0.40528473f * theta * std::fabs(theta);
  s = 0.225f * (s * std::fabs(s) - s) + s;
  return s;
}

struct Pll {
  float phase = 0.0f;            // radians, kept within -pi..pi
  float frequency = 0.0f;        // radians per sample
  float centreFrequency = 0.0f;  // radians per sample
  float alpha = 0.0f;            // phase gain
  float beta = 0.0f;             // frequency gain
  float sampleRate = 0.0f;       // Hz
  float amplitude = 0.0f;        // smoothed in-phase magnitude
  float amplitudeCoefficient = 0.0f;

  // Loop for centre fc and bandwidth b (damping 0.707); phase and amplitude stay as they were.
  // Throws std::invalid_argument ("Pll: ...") for fs <= 0 or b <= 0.
  void Setup(float fc, float b, float fs);
  // One input sample; returns the phase error.
  float Step(float x);
  float FrequencyHz() const { return sampleRate * frequency / kDspTwoPi; }
};

}  // namespace mivo::dsp
