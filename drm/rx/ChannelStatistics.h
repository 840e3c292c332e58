#pragma once
// What the channel estimator hands on and publishes: equalised cells with their channel-state
// weights, and the statistics block. A writer stores a group's values and then increments its
// counter; a reader takes a group when its counter changed and is not 0. The MER fields hold
// NaN ("no value") for a frame without measured cells; a frame measured without any error reads
// 10 log10(2^52), about 156.5 dB.
#include <complex>
#include <cstdint>
#include <limits>

namespace drm::rx {

struct EqualisedCell {
  double re = 0.0;
  double im = 0.0;
  double weight = 0.0;  // channel-state weight (|channel estimate|, then weighted)
};

struct ChannelStatistics {
  std::uint64_t snrSeq = 0;
  double snrDb = 0.0;
  std::uint64_t dopplerSeq = 0;
  double dopplerHz = 0.0;
  // Where the estimator reads them (mode E; 0 elsewhere): the channel's largest Doppler frequency
  // (its classical spectrum's edge) and its rms delay spread, from the correlation of the channel
  // estimate between carriers four apart over about a second (a rough figure below a microsecond).
  double dopplerMaxHz = 0.0;
  // The pilots' correlation says the channel moves faster than the pilots sample it: the largest
  // Doppler frequency is then no measurement, only that it lies beyond their limit.
  bool dopplerBeyondLimit = false;
  // Whether the estimator checks for that (DRM+ alone so far): elsewhere the flag says nothing.
  bool dopplerLimitChecked = false;
  // NaN where not read (DRM30).
  double delaySpreadUs = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t frameStatsSeq = 0;
  double delayMinMs = 0.0;
  double delayMaxMs = 0.0;
  double merDb = 0.0;
  double wmerMscDb = 0.0;
  double wmerFacDb = 0.0;
  std::uint64_t extSeq = 0;
  double peakErrorToMeanDb = 0.0;
  double peakErrorToSignalDb = 0.0;
  double peakErrorFreqHz = 0.0;
  std::uint64_t sdcSeq = 0;
  double wmerSdcDb = 0.0;
  std::uint64_t avgSeq = 0;
  double merAvgDb = 0.0;
  double wmerMscAvgDb = 0.0;
  // The readouts: the frame's MER and channel-weighted MER of the MSC cells and SNR of the FAC
  // cells, measured against the points likely sent without the bias of the nearest point (which
  // reads high in noise), and each smoothed for display. NaN: not measured yet.
  std::uint64_t readoutSeq = 0;
  double readoutMerDb = std::numeric_limits<double>::quiet_NaN();
  double readoutWmerMscDb = std::numeric_limits<double>::quiet_NaN();
  double readoutSnrDb = std::numeric_limits<double>::quiet_NaN();
  double readoutMerSmoothedDb = std::numeric_limits<double>::quiet_NaN();
  double readoutWmerMscSmoothedDb = std::numeric_limits<double>::quiet_NaN();
  double readoutSnrSmoothedDb = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t gridSeq = 0;
  std::int32_t gridRows = 0;
  std::int32_t gridCols = 0;
  const std::complex<double>* grid = nullptr;
};

// a / b with the channel measurements' guard: a tiny positive b multiplies by 2^52, a zero,
// negative tiny or non-number b gives 1.
inline double safeRatio(double a, double b) {
  constexpr double kTiny = 2.220446049250313e-16;  // 2^-52
  if (b > kTiny || b < -kTiny) return a / b;
  if (b > 0.0) return a * 4503599627370496.0;  // 2^52
  return 1.0;
}

}  // namespace drm::rx
