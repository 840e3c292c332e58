#pragma once
// Cell map of a transmitted DRM superframe (ETSI ES 201 980, clause 8): which cell carries MSC,
// SDC or FAC data and which a reference, with the reference values. Built here, on the
// transmit side, from the standard's constant tables (drm/rx/FrameTables.h, shared with the
// receiver) so that a test can hold it against the receiver's drm::rx::SuperframeLayout.
#include <complex>
#include <cstdint>
#include <vector>

namespace drm::testtx {

// Cell codes, the same values as drm::rx::CellType.
struct TxCell {
  static constexpr std::uint8_t Msc = 0x01;
  static constexpr std::uint8_t Sdc = 0x02;
  static constexpr std::uint8_t Fac = 0x04;
  static constexpr std::uint8_t TimeRef = 0x08;
  static constexpr std::uint8_t FreqRef = 0x10;
  static constexpr std::uint8_t GainRef = 0x20;
  static constexpr std::uint8_t Boosted = 0x40;
  static constexpr std::uint8_t Unused = 0x80;
  static constexpr std::uint8_t Reserved = 0x00;  // mode E: the cells of superframe symbols 4 and 159
};

struct FrameMap {
  int mode = 0;
  int occupancy = 0;
  int sampleRate = 0;
  int fftSize = 0;       // useful part Tu in samples
  int guardSamples = 0;  // Tg in samples
  int kMin = 0;
  int kMax = 0;
  int carriers = 0;  // kMax - kMin + 1
  int symbolsPerFrame = 0;
  int framesPerSuperframe = 0;
  int sdcSymbols = 0;

  // Superframe symbol-major, carrier kMin first.
  std::vector<std::uint8_t> type;
  std::vector<std::complex<float>> ref;  // reference value of every non-data cell, 0 for data/unused

  int facCellsPerFrame = 0;
  int sdcCellsPerSuperframe = 0;
  int mscCellsPerSuperframe = 0;  // all MSC cells, dummy cells included
  int mscCellsPerFrame = 0;       // one multiplex frame
  int mscDummyCells = 0;          // last MSC cells of the superframe, filled with dummy cells
  double meanSymbolPower = 0.0;   // sum of |cell|^2 over a symbol, averaged over the superframe

  int symbolsPerSuperframe() const { return symbolsPerFrame * framesPerSuperframe; }
  int symbolSamples() const { return fftSize + guardSamples; }
  int frameSamples() const { return symbolSamples() * symbolsPerFrame; }
  std::size_t index(int symbol, int k) const {
    return static_cast<std::size_t>(symbol) * static_cast<std::size_t>(carriers) + static_cast<std::size_t>(k - kMin);
  }
  // Occupied bandwidth (kMax - kMin + 1) / Tu in Hz.
  double bandwidthHz() const { return static_cast<double>(carriers) * sampleRate / fftSize; }
};

// Throws std::invalid_argument ("FrameMap: ...") for a pair the standard does not define or a
// sample rate other than 48000 (modes A-D) or 192000.
FrameMap BuildFrameMap(int mode, int occupancy, int sampleRate);

}  // namespace drm::testtx
