#include "pipeline/dsp/Pll.h"

#include <stdexcept>

namespace mivo::dsp {

void Pll::Setup(float fc, float b, float fs) {
  if (!(fs > 0.0f) || !(b > 0.0f)) throw std::invalid_argument("Pll: sample rate and bandwidth must be > 0");
  sampleRate = fs;
  const float wn = kDspTwoPi * b / fs;
  alpha = 1.414f * wn;
  beta = wn * wn;
  frequency = centreFrequency = kDspTwoPi * fc / fs;
}

float Pll::Step(float x) {
  const float theta = phase;
  float thetaQ = theta + 1.5707964f;
  if (thetaQ > kDspPi) thetaQ -= kDspTwoPi;
  const float err = FastSin(theta) * x;
  frequency += beta * err;
  amplitude += (std::fabs(FastSin(thetaQ) * x) - amplitude) * amplitudeCoefficient;
  float p = theta + frequency + alpha * err;
  // A frequency beyond pi per sample needs several turns; a non-finite phase would never leave.
  if (!std::isfinite(p)) p = 0.0f;
  // Far out, subtracting 2*pi no longer changes a float: reduce in one step first.
  if (std::fabs(p) > 64.0f * kDspPi) p = std::remainder(p, kDspTwoPi);
  while (p > kDspPi) p -= kDspTwoPi;
  while (p < -kDspPi) p += kDspTwoPi;
  phase = p;
  return err;
}

}  // namespace mivo::dsp
