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
  double phase = 0;  // cycles
  // Next complex sample of a tone `offsetHz` from the centre at `rate`, amplitude `amp`.
  void Next(double offsetHz, double rate, double amp, double& i, double& q) {
    i = amp * std::cos(6.283185307179586 * phase);
    q = amp * std::sin(6.283185307179586 * phase);
    phase += offsetHz / rate;
    phase -= std::floor(phase);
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
