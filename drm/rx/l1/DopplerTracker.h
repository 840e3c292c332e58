#pragma once
// The Doppler read from the gain pilots. Each carrier's pilots, every y symbols, are correlated
// with the same carrier's pilots one and two pilot periods before (lags_ lags from 0); the
// correlations, averaged over the Doppler's averaging time (and in modes A-D once more over a
// minute for the readout), are read as the classical (Jakes) spectrum's largest frequency or the
// Gaussian spectrum's sigma, and say when the channel moves faster than the pilots sample it.
#include <complex>
#include <limits>
#include <vector>

namespace drm::rx {

class DopplerTracker {
 public:
  // `columns` pilot columns, pilots every `spacingSymbols` symbols of `symbolSeconds`; the
  // readings held to `floorHz` .. `fdMax`; the correlation averaged over `averagingS` (0: a
  // minute); `eitherDopplerSpectrum` (modes A-D): the readout's correlation kept too, and the
  // offset's turn taken off the lags.
  void configure(int columns, int spacingSymbols, int lags, double symbolSeconds, double fdMax, double floorHz,
                 double averagingS, bool eitherDopplerSpectrum);
  void reset();
  // One product of a pilot with the same carrier's `k` pilot periods before.
  void enter(int k, std::complex<double> prod);
  std::vector<std::complex<double>>& lagCorr() { return lagCorr_; }
  const std::vector<std::complex<double>>& lagCorr() const { return lagCorr_; }
  const std::vector<std::complex<double>>& readoutCorr() const { return readoutCorr_; }
  // Modes A-D: the readout's Doppler from the correlation over a minute, at the pilots' SNR
  // `pilotSnr` (NaN: none yet) and whether it is the Gaussian spectrum's sigma.
  void readReadout(double pilotSnr);
  double readoutFd() const { return readoutFd_; }
  bool readoutGaussian() const { return readoutGaussian_; }

  // The classical model's largest Doppler frequency from the lag correlations (NaN: none).
  double classicalDopplerHz(double pilotSnr, const std::vector<std::complex<double>>& corr) const;
  // The Gaussian model's sigma from the lag correlations (NaN: none), and whether it fits them
  // better than the classical spectrum of `classicalHz` does.
  double gaussianDopplerHz(const std::vector<std::complex<double>>& corr) const;
  bool gaussianFitsBetter(double pilotSnr, double classicalHz, double sigmaHz, const std::vector<std::complex<double>>& corr) const;
  // Fast fading that fits either spectrum: the Gaussian one's sigma from the correlation one pilot
  // period apart (see DopplerTracker.cpp).
  bool ambiguousGaussian(double pilotSnr, double classicalHz, double& sigmaHz) const;
  // The correlations at one and two pilot periods say the channel moves faster than the pilots
  // sample it (the classical model's Doppler beyond half their rate).
  bool beyondPilotLimit(double pilotSnr) const;

 private:
  // The lag correlations' values the Doppler is read from (modes A-D: turned back by the offset's phase).
  void lagValues(const std::vector<std::complex<double>>& corr, double& r0, double& r1, double& r2) const;

  struct Options {
    bool eitherDopplerSpectrum = false;
  };
  Options cfg_{};
  int y_ = 0, lags_ = 0;
  double ts_ = 0.0, fdMax_ = 0.0, floorHz_ = 0.0;
  double alphaR_ = 0.0, alphaReadout_ = 0.0;
  // Each lag's correlation over the Doppler's averaging time, and over a minute (modes A-D: the
  // readout's).
  std::vector<std::complex<double>> lagCorr_, readoutCorr_;
  double readoutFd_ = std::numeric_limits<double>::quiet_NaN();
  bool readoutGaussian_ = false;
};

}  // namespace drm::rx
