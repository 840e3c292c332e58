#pragma once
// Writers of IQ files in the formats the receiver's tools read (devices/iqfile):
//  - WAV, 2 channels (I, Q), 16-bit PCM or 32-bit IEEE float;
//  - raw int16 little-endian I/Q pairs with the sample rate as text in "<path>.rate".
// Samples are complex float at full scale 1.0; 16-bit output is scaled by 32768 (the
// readers' full scale), rounded and clipped to -32768..32767 (clipped samples are counted).
//
//   drm::testtx::WriteWav("/tmp/x.wav", iq, 48000, drm::testtx::WavFormat::Int16);
//   drm::testtx::WriteRawInt16("/tmp/x.iq", iq, 48000);   // also writes /tmp/x.iq.rate
#include <complex>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace drm::testtx {

enum class WavFormat { Int16, Float32 };

// Streaming writer for long signals: the WAV header's sizes are completed by Close() (or the
// destructor). Throws std::runtime_error ("IqWriter: ...") when the file cannot be written.
class IqWriter {
 public:
  enum class Format { Wav16, WavFloat, Raw16 };
  IqWriter(const std::string& path, int sampleRate, Format format);
  ~IqWriter();
  IqWriter(const IqWriter&) = delete;
  IqWriter& operator=(const IqWriter&) = delete;
  void Write(std::span<const std::complex<float>> iq);
  void Close();
  std::uint64_t samples() const { return samples_; }
  std::size_t clipped() const { return clipped_; }

 private:
  std::string path_;
  int rate_;
  Format format_;
  std::FILE* f_ = nullptr;
  std::uint64_t samples_ = 0;
  std::size_t clipped_ = 0;
};

// Both return the number of clipped sample values (0 for float). Throw std::runtime_error
// ("WriteWav: ..." / "WriteRawInt16: ...") when the file cannot be written.
std::size_t WriteWav(const std::string& path, std::span<const std::complex<float>> iq, int sampleRate,
                     WavFormat format = WavFormat::Int16);
std::size_t WriteRawInt16(const std::string& path, std::span<const std::complex<float>> iq, int sampleRate);

}  // namespace drm::testtx
