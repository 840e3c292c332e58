#include "pipeline/dsp/Agc.h"

#include <cmath>
#include <stdexcept>

namespace mivo::dsp {

void Agc::Setup(float targetLevel, float attackMs, float decayMs, float fs) {
  if (!(attackMs > 0.0f) || !(decayMs > 0.0f) || !(fs > 0.0f)) {
    throw std::invalid_argument("Agc: attack, decay and sample rate must be > 0");
  }
  target = targetLevel;
  attack = 1.0f - std::exp(-1000.0f / (attackMs * fs));
  decay = 1.0f - std::exp(-1000.0f / (decayMs * fs));
  gain = 1.0f;
}

float Agc::Process(float x) {
  const float e = target - std::fabs(gain * x);
  const float c = e < 0.0f ? attack : decay;
  gain += c * e * gain;
  if (gain < minGain) {
    gain = minGain;
  } else if (gain > maxGain) {
    gain = maxGain;
  }
  return gain * x;
}

}  // namespace mivo::dsp
