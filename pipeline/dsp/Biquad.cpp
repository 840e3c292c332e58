#include "pipeline/dsp/Biquad.h"

#include <cmath>
#include <stdexcept>

namespace mivo::dsp {

void Biquad::Design(BiquadType type, float f, float fs, float q) {
  if (!(fs > 0.0f) || !(f > 0.0f && f < 0.5f * fs) || !(q > 0.0f)) {
    throw std::invalid_argument("Biquad: needs fs > 0, 0 < f < fs/2 and q > 0");
  }
  const float w0 = 6.2831855f * f / fs;
  const float cs = std::cos(w0);
  const float alpha = std::sin(w0) / (2.0f * q);
  float nb0 = 1.0f, nb1 = -2.0f * cs, nb2 = 1.0f;  // notch
  switch (type) {
    case BiquadType::LowPass:
      nb0 = (1.0f - cs) / 2.0f;
      nb1 = 1.0f - cs;
      nb2 = nb0;
      break;
    case BiquadType::HighPass:
      nb0 = (1.0f + cs) / 2.0f;
      nb1 = -(1.0f + cs);
      nb2 = nb0;
      break;
    case BiquadType::Notch:
      break;
    default:
      throw std::invalid_argument("Biquad: unknown response type");
  }
  const float a0 = 1.0f + alpha;
  b0 = nb0 / a0;
  b1 = nb1 / a0;
  b2 = nb2 / a0;
  a1 = -2.0f * cs / a0;
  a2 = (1.0f - alpha) / a0;
}

void Biquad::SetCoefficients(float nb0, float nb1, float nb2, float na1, float na2) {
  b0 = nb0;
  b1 = nb1;
  b2 = nb2;
  a1 = na1;
  a2 = na2;
}

void Biquad::Process(std::span<float> x) {
  float s1 = z1, s2 = z2;
  for (float& v : x) {
    const float in = v;
    const float y = b0 * in + s1;
    s1 = b1 * in - a1 * y + s2;
    s2 = b2 * in - a2 * y;
    v = y;
  }
  z1 = s1;
  z2 = s2;
}

}  // namespace mivo::dsp
