#pragma once
// What the fake front-end libraries play: a complex tone at a chosen absolute frequency (the
// library's tuning decides where it lands in the band), or a recording played in a loop.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fake {

struct Tone {
  // A unit phasor advanced by one complex multiplication per sample (cheap enough to play in
  // real time under the sanitizers), renormalised now and then against rounding drift.
  double re = 1, im = 0;
  double stepHz = 0, stepRate = 0, stepRe = 1, stepIm = 0;
  unsigned count = 0;
  // Next complex sample of a tone `offsetHz` from the centre at `rate`, amplitude `amp`.
  void Next(double offsetHz, double rate, double amp, double& i, double& q) {
    if (offsetHz != stepHz || rate != stepRate) {
      stepHz = offsetHz;
      stepRate = rate;
      stepRe = std::cos(6.283185307179586 * offsetHz / rate);
      stepIm = std::sin(6.283185307179586 * offsetHz / rate);
    }
    i = amp * re;
    q = amp * im;
    const double r = re * stepRe - im * stepIm;
    im = re * stepIm + im * stepRe;
    re = r;
    if (++count % 4096 == 0) {
      const double norm = std::sqrt(re * re + im * im);
      re /= norm;
      im /= norm;
    }
  }
};

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::vector<std::uint8_t> data;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

}  // namespace fake
