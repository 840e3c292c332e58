#include "testkit/drmtx/ChannelProfiles.h"

#include <cmath>
#include <stdexcept>

namespace drm::testtx {

namespace {

constexpr double kLightSpeed = 299792458.0;
constexpr int kProfileOscillators = 64;

// Land mobile: the COST 207 reference profiles (COST 207 final report, 1989, clause 2.3, the
// reduced sets): Typical Urban 6 taps and Hilly Terrain 6 taps in their alternative form (the
// second of the two 6-tap sets given for each), Rural Area 4 taps. COST 207 gives
// Rural Area's first tap a Rician spectrum and the late taps of the urban and hilly sets Gaussian
// spectra: here every tap is Rayleigh with the classical spectrum. The VHF channels of DRM+
// reception (robustness mode E): channel 7 without multipath, channel 8 urban at 60 km/h,
// channel 9 rural at 150 km/h, channel 11 hilly terrain at 100 km/h, named after these sets;
// their own tap tables were not at hand. Channels 10 (terrain obstructed) and 12
// (single-frequency network) wait for those tables.
constexpr ProfileTap kAwgn[] = {{0.0, 0.0}};
// COST 207 Typical Urban, 6 taps (alternative): delays 0, 0.2, 0.5, 1.6, 2.3, 5.0 us; powers -3, 0, -2, -6, -8, -10 dB.
constexpr ProfileTap kTypicalUrban[] = {{0.0, -3.0}, {0.2, 0.0}, {0.5, -2.0}, {1.6, -6.0}, {2.3, -8.0}, {5.0, -10.0}};
// COST 207 Rural Area, 4 taps: delays 0, 0.2, 0.4, 0.6 us; powers 0, -2, -10, -20 dB.
constexpr ProfileTap kRuralArea[] = {{0.0, 0.0}, {0.2, -2.0}, {0.4, -10.0}, {0.6, -20.0}};
// COST 207 Hilly Terrain, 6 taps (alternative): delays 0, 0.1, 0.3, 0.5, 15.0, 17.2 us; powers 0, -1.5, -4.5,
// -7.5, -8.0, -17.7 dB.
constexpr ProfileTap kHillyTerrain[] = {{0.0, 0.0},   {0.1, -1.5},  {0.3, -4.5},
                                        {0.5, -7.5},  {15.0, -8.0}, {17.2, -17.7}};

// HF (DRM30, robustness modes A to D): Gaussian Doppler spectra, spread = 2 sigma.
// Two equal paths 1 ms or 2 ms apart, each with 1 Hz spread.
constexpr ProfileTap kHfTwoPath1Ms[] = {{0.0, 0.0, 0.0, 1.0}, {1000.0, 0.0, 0.0, 1.0}};
constexpr ProfileTap kHfTwoPath2Ms[] = {{0.0, 0.0, 0.0, 1.0}, {2000.0, 0.0, 0.0, 1.0}};
// Channel 6: paths at 0, 2, 4, 6 ms with amplitudes 0.5, 1, 0.25, 0.0625 (-6.02, 0, -12.04,
// -24.08 dB), shifts 0, 1.2, 2.4, 3.6 Hz and spreads 0.1, 2.4, 4.8, 7.2 Hz.
constexpr ProfileTap kHfChannel6[] = {{0.0, -6.0206, 0.0, 0.1},
                                      {2000.0, 0.0, 1.2, 2.4},
                                      {4000.0, -12.0412, 2.4, 4.8},
                                      {6000.0, -24.0824, 3.6, 7.2}};

constexpr ChannelProfile kProfiles[] = {
    {"awgn", "DRM+ channel 7 (no multipath)", 0.0, false, kAwgn},
    {"cost207-tu", "COST 207 Typical Urban, 6 taps", 60.0, true, kTypicalUrban},
    {"cost207-ra", "COST 207 Rural Area, 4 taps", 150.0, true, kRuralArea},
    {"cost207-ht", "COST 207 Hilly Terrain, 6 taps", 100.0, true, kHillyTerrain},
    {"urban", "DRM+ channel 8 (urban, 60 km/h; COST 207 Typical Urban)", 60.0, true, kTypicalUrban},
    {"rural", "DRM+ channel 9 (rural, 150 km/h; COST 207 Rural Area)", 150.0, true, kRuralArea},
    {"hilly-terrain", "DRM+ channel 11 (hilly terrain, 100 km/h; COST 207 Hilly Terrain)", 100.0, true,
     kHillyTerrain},
    {"hf-two-path-1ms", "HF: two equal paths 1 ms apart, 1 Hz Doppler spread (modes A, B)", 0.0, false,
     kHfTwoPath1Ms},
    {"hf-two-path-2ms", "HF: two equal paths 2 ms apart, 1 Hz Doppler spread (modes A, B)", 0.0, false,
     kHfTwoPath2Ms},
    {"hf-channel-6", "HF channel 6: four paths over 6 ms, up to 7.2 Hz spread (mode D)", 0.0, false, kHfChannel6},
};

}  // namespace

std::span<const ChannelProfile> ChannelProfiles() { return kProfiles; }

const ChannelProfile* FindChannelProfile(std::string_view name) {
  for (const auto& p : kProfiles)
    if (p.name == name) return &p;
  return nullptr;
}

std::string ChannelProfileNames() {
  std::string s;
  for (const auto& p : kProfiles) {
    if (!s.empty()) s += ", ";
    s += p.name;
  }
  return s;
}

double ProfileDopplerHz(const ChannelProfile& profile, double carrierHz, double speedKmh) {
  if (!(carrierHz > 0)) throw std::invalid_argument("channel profile: the carrier must be above 0 Hz");
  if (speedKmh != kProfileSpeed) {
    if (!profile.mobile)
      throw std::invalid_argument("channel profile " + std::string(profile.name) +
                                  " has no speed (its Doppler is its own); a speed applies to the mobile profiles");
    if (!(speedKmh >= 0) || !std::isfinite(speedKmh))
      throw std::invalid_argument("channel profile: the speed must be 0 km/h or more");
  }
  if (!profile.mobile) return 0.0;
  const double v = speedKmh == kProfileSpeed ? profile.speedKmh : speedKmh;
  return v / 3.6 / kLightSpeed * carrierHz;
}

std::vector<ChannelPath> ProfilePaths(const ChannelProfile& profile, double carrierHz, double speedKmh) {
  double total = 0.0;
  for (const auto& t : profile.taps) total += std::pow(10.0, t.powerDb / 10.0);
  const double fd = ProfileDopplerHz(profile, carrierHz, speedKmh);
  std::vector<ChannelPath> paths;
  for (const auto& t : profile.taps) {
    ChannelPath p;
    p.delaySec = t.delayUs * 1e-6;
    p.gain = std::sqrt(std::pow(10.0, t.powerDb / 10.0) / total);
    if (profile.mobile) {
      p.dopplerHz = fd;
    } else {
      p.dopplerHz = t.spreadHz;
      p.shiftHz = t.shiftHz;
      p.spectrum = DopplerSpectrum::Gaussian;
    }
    p.oscillators = p.dopplerHz > 0 ? kProfileOscillators : 0;
    paths.push_back(p);
  }
  return paths;
}

}  // namespace drm::testtx
