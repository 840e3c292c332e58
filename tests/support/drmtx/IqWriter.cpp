#include "support/drmtx/IqWriter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace drm::testtx {

namespace {

void Le16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void Le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}

std::int16_t ToInt16(float v, std::size_t& clipped) {
  const double s = std::nearbyint(static_cast<double>(v) * 32768.0);
  if (s > 32767.0 || s < -32768.0 || !std::isfinite(s)) {
    ++clipped;
    return static_cast<std::int16_t>(!std::isfinite(s) ? 0 : (s > 0 ? 32767 : -32768));
  }
  return static_cast<std::int16_t>(s);
}

// Little-endian sample bytes of the whole signal.
std::vector<std::uint8_t> Samples(std::span<const std::complex<float>> iq, bool asFloat, std::size_t& clipped) {
  std::vector<std::uint8_t> b;
  b.reserve(iq.size() * (asFloat ? 8 : 4));
  for (auto v : iq) {
    for (float x : {v.real(), v.imag()}) {
      if (asFloat) {
        std::uint32_t u;
        std::memcpy(&u, &x, 4);
        Le32(b, u);
      } else {
        Le16(b, static_cast<std::uint16_t>(ToInt16(x, clipped)));
      }
    }
  }
  return b;
}

void WriteAll(const std::string& path, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
              const char* who) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) throw std::runtime_error(std::string(who) + ": cannot open " + path);
  if ((!a.empty() && std::fwrite(a.data(), 1, a.size(), f.get()) != a.size()) ||
      (!b.empty() && std::fwrite(b.data(), 1, b.size(), f.get()) != b.size()))
    throw std::runtime_error(std::string(who) + ": write failed: " + path);
  if (std::fflush(f.get()) != 0) throw std::runtime_error(std::string(who) + ": write failed: " + path);
}

}  // namespace

std::size_t WriteWav(const std::string& path, std::span<const std::complex<float>> iq, int sampleRate,
                     WavFormat format) {
  if (sampleRate <= 0) throw std::runtime_error("WriteWav: sample rate must be > 0");
  const bool fl = format == WavFormat::Float32;
  std::size_t clipped = 0;
  auto data = Samples(iq, fl, clipped);
  if (data.size() > 0xFFFFFFFFull - 64) throw std::runtime_error("WriteWav: signal too long for WAV");
  const std::uint32_t bytesPerSample = fl ? 4 : 2;
  std::vector<std::uint8_t> h;
  auto tag = [&](const char* t) { h.insert(h.end(), t, t + 4); };
  // Float WAV carries a fact chunk and the 18-byte format; PCM the plain 16-byte one.
  const std::uint32_t fmtSize = fl ? 18 : 16;
  const std::uint32_t factSize = fl ? 12 : 0;
  tag("RIFF");
  Le32(h, static_cast<std::uint32_t>(4 + 8 + fmtSize + factSize + 8 + data.size()));
  tag("WAVE");
  tag("fmt ");
  Le32(h, fmtSize);
  Le16(h, fl ? 3 : 1);
  Le16(h, 2);
  Le32(h, static_cast<std::uint32_t>(sampleRate));
  Le32(h, static_cast<std::uint32_t>(sampleRate) * 2 * bytesPerSample);
  Le16(h, 2 * bytesPerSample);
  Le16(h, 8 * bytesPerSample);
  if (fl) {
    Le16(h, 0);
    tag("fact");
    Le32(h, 4);
    Le32(h, static_cast<std::uint32_t>(iq.size()));
  }
  tag("data");
  Le32(h, static_cast<std::uint32_t>(data.size()));
  WriteAll(path, h, data, "WriteWav");
  return clipped;
}

std::size_t WriteRawInt16(const std::string& path, std::span<const std::complex<float>> iq, int sampleRate) {
  if (sampleRate <= 0) throw std::runtime_error("WriteRawInt16: sample rate must be > 0");
  std::size_t clipped = 0;
  auto data = Samples(iq, false, clipped);
  WriteAll(path, {}, data, "WriteRawInt16");
  std::string rate = std::to_string(sampleRate) + "\n";
  WriteAll(path + ".rate", std::vector<std::uint8_t>(rate.begin(), rate.end()), {}, "WriteRawInt16");
  return clipped;
}

}  // namespace drm::testtx
