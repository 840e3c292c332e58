#pragma once
// Second-order IIR section (transposed direct form II) designed from the audio-EQ cookbook
// formulas. Redesigning keeps the state words, so a running section can move its corner
// between blocks without a restart.
#include <span>

namespace mivo::dsp {

enum class BiquadType : int { LowPass = 0, HighPass = 1, Notch = 3 };

struct Biquad {
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;  // normalised by a0
  float z1 = 0.0f, z2 = 0.0f;

  // Throws std::invalid_argument ("Biquad: ...") for fs <= 0, f outside (0, fs/2) or q <= 0.
  void Design(BiquadType type, float f, float fs, float q);
  void SetCoefficients(float nb0, float nb1, float nb2, float na1, float na2);
  void Reset() { z1 = z2 = 0.0f; }
  void Process(std::span<float> x);
};

}  // namespace mivo::dsp
