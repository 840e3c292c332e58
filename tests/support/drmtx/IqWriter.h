#pragma once
// Writers of IQ files in the formats the receiver's tools read (tools/iqfile):
//  - WAV, 2 channels (I, Q), 16-bit PCM or 32-bit IEEE float;
//  - raw int16 little-endian I/Q pairs with the sample rate as text in "<path>.rate".
// Samples are complex float at full scale 1.0; 16-bit output is scaled by 32768 (the
// readers' full scale), rounded and clipped to -32768..32767 (clipped samples are counted).
//
//   drm::testtx::WriteWav("/tmp/x.wav", iq, 48000, drm::testtx::WavFormat::Int16);
//   drm::testtx::WriteRawInt16("/tmp/x.iq", iq, 48000);   // also writes /tmp/x.iq.rate
#include <complex>
#include <cstdint>
#include <span>
#include <string>

namespace drm::testtx {

enum class WavFormat { Int16, Float32 };

// Both return the number of clipped sample values (0 for float). Throw std::runtime_error
// ("WriteWav: ..." / "WriteRawInt16: ...") when the file cannot be written.
std::size_t WriteWav(const std::string& path, std::span<const std::complex<float>> iq, int sampleRate,
                     WavFormat format = WavFormat::Int16);
std::size_t WriteRawInt16(const std::string& path, std::span<const std::complex<float>> iq, int sampleRate);

}  // namespace drm::testtx
