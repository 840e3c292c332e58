#include "testkit/drmtx/FrameMap.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "drm/rx/FrameTables.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::testtx {

namespace {

std::complex<float> Ref(int phase, float amplitude) {
  const double a = 2.0 * M_PI * phase / 1024.0;
  return {static_cast<float>(amplitude * std::cos(a)), static_cast<float>(amplitude * std::sin(a))};
}

}  // namespace

FrameMap BuildFrameMap(int mode, int occupancy, int sampleRate) {
  const drm::rx::RobustnessMode rm = drm::rx::ModeFromCode(mode);
  if (mode == 4) occupancy = 0;
  if (!drm::rx::isValidModeOccupancy(rm, occupancy))
    throw std::invalid_argument("FrameMap: mode " + std::to_string(mode) + " has no occupancy " +
                                std::to_string(occupancy));
  if (sampleRate != 192000 && (sampleRate != 48000 || mode == 4))
    throw std::invalid_argument("FrameMap: sample rate must be 48000 (modes A-D) or 192000");
  const auto& p = drm::rx::robustnessModeParams(rm);
  const auto range = *drm::rx::carrierRange(rm, occupancy);
  FrameMap m;
  m.mode = mode;
  m.occupancy = occupancy;
  m.sampleRate = sampleRate;
  m.fftSize = p.usefulSamples * sampleRate / p.referenceRate;
  m.guardSamples = m.fftSize * p.guardNumerator / p.guardDenominator;
  m.kMin = range.kMin;
  m.kMax = range.kMax;
  m.carriers = m.kMax - m.kMin + 1;
  m.symbolsPerFrame = p.symbolsPerFrame;
  m.framesPerSuperframe = p.framesPerSuperframe;
  m.sdcSymbols = p.sdcSymbols;

  const int S = m.symbolsPerSuperframe();
  m.type.assign(static_cast<std::size_t>(S) * m.carriers, TxCell::Msc);
  m.ref.assign(m.type.size(), {0.0f, 0.0f});
  const auto boosted = drm::rx::boostedPilots(rm, occupancy);
  const auto& fac = drm::rx::facCells(rm);
  const float kPilot = std::sqrt(2.0f);
  auto inBand = [&](int k) { return k >= m.kMin && k <= m.kMax; };

  for (int r = 0; r < S; ++r) {
    const int s = r % m.symbolsPerFrame;
    // Data: the SDC fills the first symbols of the superframe, the FAC its positions in every
    // frame; references then take their cells over.
    if (r < m.sdcSymbols)
      for (int k = m.kMin; k <= m.kMax; ++k) m.type[m.index(r, k)] = TxCell::Sdc;
    for (int k : fac[static_cast<std::size_t>(s)])
      if (inBand(k)) m.type[m.index(r, k)] = TxCell::Fac;
    for (int k = m.kMin; k <= m.kMax; ++k) {
      if (!drm::rx::isGainPilot(rm, s, k)) continue;
      bool boost = false;
      for (int b : boosted) boost |= b == k;
      m.type[m.index(r, k)] = boost ? TxCell::GainRef | TxCell::Boosted : TxCell::GainRef;
      m.ref[m.index(r, k)] = Ref(drm::rx::gainPilotPhase(rm, s, k), boost ? 2.0f : kPilot);
    }
    if (s == 0) {
      for (const auto& t : drm::rx::timeReferenceCells(rm)) {
        if (!inBand(t.carrier)) continue;
        auto& ty = m.type[m.index(r, t.carrier)];
        ty = (ty & TxCell::GainRef) ? static_cast<std::uint8_t>(ty | TxCell::TimeRef) : TxCell::TimeRef;
        m.ref[m.index(r, t.carrier)] = Ref(t.phase, (ty & TxCell::Boosted) ? 2.0f : kPilot);
      }
    }
    for (const auto& f : drm::rx::frequencyPilots(rm)) {
      if (!inBand(f.carrier)) continue;
      auto& ty = m.type[m.index(r, f.carrier)];
      ty = (ty & (TxCell::GainRef | TxCell::TimeRef)) ? static_cast<std::uint8_t>(ty | TxCell::FreqRef)
                                                      : TxCell::FreqRef;
      m.ref[m.index(r, f.carrier)] =
          Ref(drm::rx::frequencyPilotPhase(rm, s, f.carrier), (ty & TxCell::Boosted) ? 2.0f : kPilot);
    }
    for (int k : drm::rx::unusedCarriers(rm)) {
      if (!inBand(k)) continue;
      m.type[m.index(r, k)] = TxCell::Unused;
      m.ref[m.index(r, k)] = {0.0f, 0.0f};
    }
    if (mode == 4 && (r == 4 || r == S - 1)) {
      // Cells kept free of data for alternative-frequency checks; sent at reference power.
      for (int k = -106; k <= 106; k += 4) {
        if (!inBand(k) || drm::rx::isGainPilot(rm, s, k)) continue;
        m.type[m.index(r, k)] = TxCell::Reserved;
        m.ref[m.index(r, k)] = {kPilot, 0.0f};
      }
    }
  }

  double power = 0.0;
  for (int r = 0; r < S; ++r) {
    for (int k = m.kMin; k <= m.kMax; ++k) {
      const auto ty = m.type[m.index(r, k)];
      if (ty & (TxCell::Msc | TxCell::Sdc | TxCell::Fac)) {
        power += 1.0;
        if (ty == TxCell::Msc) ++m.mscCellsPerSuperframe;
        if (ty == TxCell::Sdc) ++m.sdcCellsPerSuperframe;
        if (ty == TxCell::Fac && r < m.symbolsPerFrame) ++m.facCellsPerFrame;
      } else if (ty != TxCell::Unused) {
        power += std::norm(m.ref[m.index(r, k)]);
      }
    }
  }
  m.meanSymbolPower = power / S;
  m.mscCellsPerFrame = m.mscCellsPerSuperframe / m.framesPerSuperframe;
  m.mscDummyCells = m.mscCellsPerSuperframe % m.framesPerSuperframe;
  return m;
}

}  // namespace drm::testtx
