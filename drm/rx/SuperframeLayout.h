#pragma once
// Cell map of one DRM superframe for a (robustness mode, spectrum occupancy, sample rate)
// triple: what every cell carries, the reference value of every pilot cell of one frame, the
// MSC/SDC/FAC cell counts and the OFDM sizes in samples.
//
//   auto layout = drm::rx::getSuperframeLayout(drm::rx::RobustnessMode::B, 3, 48000);
//   if (!layout) ...;  // invalid triple
//   std::uint8_t c = layout->cellType(symbol, k);
//   if (c & drm::rx::CellType::PilotMask) ...
//
// Layouts never change after they are built. getSuperframeLayout hands out shared read-only
// layouts from a process-wide cache of weak references: while any holder keeps one, the same
// object is returned for its key; once all have released it, the next request builds it again.
// One mutex guards the cache for a whole look-up including a build, so a live key is never
// built twice. Layouts are read from any thread without locking.
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "drm/rx/FrameTables.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

// One-byte cell codes. A data cell carries exactly one of Msc, Sdc, Fac; a pilot cell one or
// more of TimeRef, FreqRef, GainRef (Boosted only with GainRef); an unused carrier is exactly
// Unused. In mode E the cells reserved in superframe symbols 4 and 159 carry 0.
struct CellType {
  static constexpr std::uint8_t Msc = 0x01;
  static constexpr std::uint8_t Sdc = 0x02;
  static constexpr std::uint8_t Fac = 0x04;
  static constexpr std::uint8_t TimeRef = 0x08;
  static constexpr std::uint8_t FreqRef = 0x10;
  static constexpr std::uint8_t GainRef = 0x20;
  static constexpr std::uint8_t Boosted = 0x40;
  static constexpr std::uint8_t Unused = 0x80;
  static constexpr std::uint8_t DataMask = 0x07;
  static constexpr std::uint8_t PilotMask = 0x38;  // every reader treats any of these as a pilot
};

struct SuperframeLayout {
  RobustnessMode mode = RobustnessMode::A;
  std::int32_t occupancy = 0;   // always 0 in mode E
  std::int32_t fftSize = 0;     // useful symbol length in samples at the layout's rate
  std::int32_t guardSamples = 0;
  std::int32_t symbolSamples = 0;  // fftSize + guardSamples
  std::int32_t dcBin = 0;          // FFT bin of carrier 0 (6 kHz for DRM30, 0 in mode E)
  std::int32_t firstBin = 0;       // kMin + dcBin
  std::int32_t lastBin = 0;        // kMax + dcBin
  std::int32_t kMin = 0;
  std::int32_t kMax = 0;
  std::int32_t carrierCount = 0;  // kMax - kMin + 1
  std::int32_t symbolsPerFrame = 0;
  std::int32_t framesPerSuperframe = 0;
  std::int32_t gainSpacingCarriers = 0;
  std::int32_t gainSpacingSymbols = 0;
  std::int32_t pilotColumns = 0;  // gain-reference columns the channel interpolation spans

  // Symbol-major, carrier kMin first; symbolsPerSuperframe() x carrierCount.
  std::vector<std::uint8_t> cellTypes;
  // One frame (the pilot pattern repeats every frame): symbolsPerFrame x carrierCount.
  std::vector<std::complex<double>> pilotRefs;  // reference value of pilot cells, 0 elsewhere
  std::vector<std::int16_t> pilotPhases;        // phase of pilot cells (2*pi/1024), -1 elsewhere

  // One entry per symbol of the superframe. The MSC count of the last symbol excludes the
  // dropped cells, so the MSC cells in use fill exactly framesPerSuperframe multiplex frames.
  std::vector<std::int32_t> mscCellsPerSymbol;
  std::vector<std::int32_t> facCellsPerSymbol;
  std::vector<std::int32_t> sdcCellsPerSymbol;

  std::int32_t maxMscCellsPerSymbol = 0;
  std::int32_t mscCellsPerSuperframe = 0;  // before dropping
  std::int32_t mscCellsPerFrame = 0;       // one multiplex frame
  std::int32_t mscCellsDropped = 0;        // last MSC cells of the superframe, never used
  std::int32_t sdcCellsPerSuperframe = 0;
  std::int32_t facCellsPerFrame = 0;

  double meanSymbolPower = 0.0;     // mean transmitted power per symbol (data cell = 1)
  double meanGainPilotPower = 0.0;  // mean power of gain references (2, boosted 4)

  std::int32_t sampleRate = 0;  // the rate the sizes refer to

  int symbolsPerSuperframe() const { return symbolsPerFrame * framesPerSuperframe; }
  // Cell code of superframe symbol `symbol` and carrier k; the caller keeps both in range.
  std::uint8_t cellType(int symbol, int k) const {
    return cellTypes[static_cast<std::size_t>(symbol) * static_cast<std::size_t>(carrierCount) +
                     static_cast<std::size_t>(k - kMin)];
  }
  // Reference value of carrier k in symbol `symbolInFrame` (0..symbolsPerFrame-1).
  std::complex<double> pilotRef(int symbolInFrame, int k) const {
    return pilotRefs[static_cast<std::size_t>(symbolInFrame) * static_cast<std::size_t>(carrierCount) +
                     static_cast<std::size_t>(k - kMin)];
  }
  std::int16_t pilotPhase(int symbolInFrame, int k) const {
    return pilotPhases[static_cast<std::size_t>(symbolInFrame) * static_cast<std::size_t>(carrierCount) +
                       static_cast<std::size_t>(k - kMin)];
  }
};

// Builds the layout of a triple, bypassing the cache. Empty when the rate is not positive, the
// occupancy is outside 0..5, the pair has no carrier range or the useful length at that rate is
// below one sample. Mode E takes occupancy 0 whatever is asked and keeps 432 samples at any rate.
std::optional<SuperframeLayout> buildSuperframeLayout(RobustnessMode mode, int occupancy, std::int32_t sampleRate);

// Shared layout from the process-wide cache; null for an invalid triple. The engine asks with
// 48000 Hz for modes A..D and 192000 Hz for mode E.
std::shared_ptr<const SuperframeLayout> getSuperframeLayout(RobustnessMode mode, int occupancy, std::int32_t sampleRate);

}  // namespace drm::rx
