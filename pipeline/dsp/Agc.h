#pragma once
// Multiplicative automatic gain control: the gain follows target/|x| with separate attack
// (output above the target) and decay coefficients, limited to [minGain, maxGain].
namespace mivo::dsp {

struct Agc {
  float target = 1.0f;
  float attack = 0.0f;
  float decay = 0.0f;
  float gain = 1.0f;
  float maxGain = 1.0f;
  float minGain = 1.0f;

  // Throws std::invalid_argument ("Agc: ...") for attack or decay times or fs <= 0.
  void Setup(float targetLevel, float attackMs, float decayMs, float fs);
  float Process(float x);
};

}  // namespace mivo::dsp
