#include "drm/rx/SuperframeLayout.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

namespace drm::rx {
namespace {

// The DRM30 path demodulates a real signal with carrier 0 at 6 kHz.
constexpr double kDrm30CentreHz = 6000.0;

bool InRange(int k, const CarrierRange& r) { return k >= r.kMin && k <= r.kMax; }

}  // namespace

std::optional<SuperframeLayout> buildSuperframeLayout(RobustnessMode mode, int occupancy, std::int32_t sampleRate) {
  if (sampleRate <= 0 || occupancy < 0 || occupancy >= kOccupancyCount) return std::nullopt;
  if (mode == RobustnessMode::E) occupancy = 0;
  const std::optional<CarrierRange> range = carrierRange(mode, occupancy);
  if (!range) return std::nullopt;
  const RobustnessModeParams& p = robustnessModeParams(mode);

  SuperframeLayout L;
  L.mode = mode;
  L.occupancy = occupancy;
  L.sampleRate = sampleRate;
  if (mode == RobustnessMode::E) {
    L.fftSize = p.usefulSamples;
  } else {
    L.fftSize = static_cast<std::int32_t>(static_cast<std::int64_t>(p.usefulSamples) * sampleRate / 48000);
  }
  if (L.fftSize < 1) return std::nullopt;
  L.guardSamples = L.fftSize * p.guardNumerator / p.guardDenominator;
  L.symbolSamples = L.fftSize + L.guardSamples;
  L.dcBin = mode == RobustnessMode::E ? 0 : static_cast<std::int32_t>(L.fftSize * kDrm30CentreHz / sampleRate);
  L.kMin = range->kMin;
  L.kMax = range->kMax;
  L.carrierCount = L.kMax - L.kMin + 1;
  L.firstBin = L.kMin + L.dcBin;
  L.lastBin = L.kMax + L.dcBin;
  L.symbolsPerFrame = p.symbolsPerFrame;
  L.framesPerSuperframe = p.framesPerSuperframe;
  L.gainSpacingCarriers = p.gainSpacingCarriers;
  L.gainSpacingSymbols = p.gainSpacingSymbols;
  L.pilotColumns = L.gainSpacingCarriers > 1
                       ? static_cast<std::int32_t>(static_cast<double>(L.carrierCount) / L.gainSpacingCarriers + 1.0)
                       : L.carrierCount;

  const int symbols = L.symbolsPerSuperframe();
  const std::size_t width = static_cast<std::size_t>(L.carrierCount);
  L.cellTypes.assign(static_cast<std::size_t>(symbols) * width, CellType::Msc);
  L.pilotRefs.assign(static_cast<std::size_t>(L.symbolsPerFrame) * width, {0.0, 0.0});
  L.pilotPhases.assign(static_cast<std::size_t>(L.symbolsPerFrame) * width, -1);

  const auto boosted = boostedPilots(mode, occupancy);
  const auto& fac = facCells(mode);
  for (int R = 0; R < symbols; ++R) {
    const int i = R % L.symbolsPerFrame;
    std::uint8_t* row = &L.cellTypes[static_cast<std::size_t>(R) * width];
    std::int16_t* phase = &L.pilotPhases[static_cast<std::size_t>(i) * width];
    std::complex<double>* ref = &L.pilotRefs[static_cast<std::size_t>(i) * width];
    auto at = [&](int k) { return static_cast<std::size_t>(k - L.kMin); };

    if (R < p.sdcSymbols) std::fill(row, row + width, CellType::Sdc);
    for (int k : fac[static_cast<std::size_t>(i)])
      if (InRange(k, *range)) row[at(k)] = CellType::Fac;
    for (int k = L.kMin; k <= L.kMax; ++k) {
      if (!isGainPilot(mode, i, k)) continue;
      const bool boost = std::find(boosted.begin(), boosted.end(), k) != boosted.end();
      row[at(k)] = boost ? static_cast<std::uint8_t>(CellType::GainRef | CellType::Boosted) : CellType::GainRef;
      phase[at(k)] = static_cast<std::int16_t>(gainPilotPhase(mode, i, k));
    }
    if (i == 0) {
      for (const PilotCell& c : timeReferenceCells(mode)) {
        if (!InRange(c.carrier, *range)) continue;
        std::uint8_t& code = row[at(c.carrier)];
        code = (code & CellType::GainRef) ? static_cast<std::uint8_t>(code | CellType::TimeRef) : CellType::TimeRef;
        phase[at(c.carrier)] = static_cast<std::int16_t>(c.phase);
      }
    }
    for (const PilotCell& c : frequencyPilots(mode)) {
      if (!InRange(c.carrier, *range)) continue;
      std::uint8_t& code = row[at(c.carrier)];
      code = (code & (CellType::TimeRef | CellType::GainRef)) ? static_cast<std::uint8_t>(code | CellType::FreqRef)
                                                               : CellType::FreqRef;
      phase[at(c.carrier)] = static_cast<std::int16_t>(frequencyPilotPhase(mode, i, c.carrier));
    }
    for (int k : unusedCarriers(mode)) {
      if (!InRange(k, *range)) continue;
      row[at(k)] = CellType::Unused;
      phase[at(k)] = -1;
    }
    if (mode == RobustnessMode::E && (R == 4 || R == 159)) {
      // Cells reserved in these two symbols carry neither data nor a reference.
      for (int k = -106; k <= 106; k += 4)
        if (InRange(k, *range) && !isGainPilot(mode, i, k)) row[at(k)] = 0;
    }
    for (std::size_t c = 0; c < width; ++c) {
      if (phase[c] >= 0 && (row[c] & CellType::PilotMask) != 0) {
        ref[c] = pilotValue(phase[c], (row[c] & CellType::Boosted) != 0);
      } else {
        phase[c] = -1;
      }
    }
  }

  L.mscCellsPerSymbol.assign(static_cast<std::size_t>(symbols), 0);
  L.facCellsPerSymbol.assign(static_cast<std::size_t>(symbols), 0);
  L.sdcCellsPerSymbol.assign(static_cast<std::size_t>(symbols), 0);
  double power = 0.0;
  double gainPower = 0.0;
  int gainCells = 0;
  for (int R = 0; R < symbols; ++R) {
    const std::uint8_t* row = &L.cellTypes[static_cast<std::size_t>(R) * width];
    for (std::size_t c = 0; c < width; ++c) {
      const std::uint8_t code = row[c];
      if (code & CellType::Msc) ++L.mscCellsPerSymbol[static_cast<std::size_t>(R)];
      if (code & CellType::Fac) ++L.facCellsPerSymbol[static_cast<std::size_t>(R)];
      if (code & CellType::Sdc) ++L.sdcCellsPerSymbol[static_cast<std::size_t>(R)];
      if (code == CellType::Unused) continue;
      const double cellPower = (code & CellType::DataMask) ? 1.0 : (code & CellType::Boosted) ? 4.0 : 2.0;
      power += cellPower;
      if (code & CellType::GainRef) {
        gainPower += cellPower;
        ++gainCells;
      }
    }
  }
  for (int R = 0; R < symbols; ++R) {
    const std::int32_t msc = L.mscCellsPerSymbol[static_cast<std::size_t>(R)];
    L.mscCellsPerSuperframe += msc;
    L.maxMscCellsPerSymbol = std::max(L.maxMscCellsPerSymbol, msc);
    L.sdcCellsPerSuperframe += L.sdcCellsPerSymbol[static_cast<std::size_t>(R)];
    if (R < L.symbolsPerFrame) L.facCellsPerFrame += L.facCellsPerSymbol[static_cast<std::size_t>(R)];
  }
  L.mscCellsPerFrame = L.mscCellsPerSuperframe / L.framesPerSuperframe;
  L.mscCellsDropped = L.mscCellsPerSuperframe % L.framesPerSuperframe;
  L.mscCellsPerSymbol.back() -= L.mscCellsDropped;
  L.meanSymbolPower = power / symbols;
  L.meanGainPilotPower = gainCells > 0 ? gainPower / gainCells : 0.0;
  return L;
}

std::shared_ptr<const SuperframeLayout> getSuperframeLayout(RobustnessMode mode, int occupancy, std::int32_t sampleRate) {
  using Key = std::tuple<RobustnessMode, int, std::int32_t>;
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<const SuperframeLayout>> cache;

  const Key key{mode, occupancy, sampleRate};
  // Held over the build too: concurrent requests for a key being built wait and then share it.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(key);
  if (it != cache.end()) {
    if (auto live = it->second.lock()) return live;
  }
  std::optional<SuperframeLayout> built = buildSuperframeLayout(mode, occupancy, sampleRate);
  if (!built) return nullptr;
  auto shared = std::make_shared<const SuperframeLayout>(std::move(*built));
  cache[key] = shared;
  return shared;
}

}  // namespace drm::rx
