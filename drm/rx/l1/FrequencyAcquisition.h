#pragma once
// Coarse frequency acquisition of the DRM30 signal (modes A..D): finds carrier 0 from the
// pattern of the three frequency pilots (750, 2250 and 3000 Hz above it) in an averaged
// spectrum of the real 48 kHz signal, then keeps the signal at its nominal place (carrier 0 at
// fftSize/8, i.e. 6 kHz) with an NCO, delivering a complex signal.
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mivo {
class Fft;
}

namespace drm::rx {

struct FrequencyAcquisitionConfig {
  std::int32_t sampleRate = 48000;
  std::int32_t blockSize = 0;      // symbol length Tu + Tg in samples
  std::int32_t fftSize = 0;        // Tu
  std::int32_t fftSizeEighth = 0;  // fftSize / 8: the nominal bin of carrier 0
  bool coarseOnly = false;         // skip the pilot refinement
};

// Result of the fine pilot estimate from the collected history.
struct PilotEstimate {
  bool valid = false;
  double estimateHz = 0.0;           // frequency of carrier 0
  double perPilotHz[3] = {0, 0, 0};  // each pilot's view of carrier 0
  double ratioDb[3] = {0, 0, 0};     // peak-to-median ratio of each pilot
  std::string status;                // "" on success, else the reason
};

class FrequencyAcquisition {
 public:
  static constexpr int kWindow = 6144;          // spectrum length N (7.8125 Hz bins at 48 kHz)
  static constexpr int kHistory = 3 * kWindow;  // L
  static constexpr int kPilotBins[3] = {96, 288, 384};  // 750, 2250, 3000 Hz at N = 6144

  FrequencyAcquisition();
  ~FrequencyAcquisition();
  FrequencyAcquisition(const FrequencyAcquisition&) = delete;
  FrequencyAcquisition& operator=(const FrequencyAcquisition&) = delete;

  void configure(const FrequencyAcquisitionConfig& config, bool keepPhase);
  void restart();
  // No search: the carrier is known (a fresh acquisition after a fault keeps it), blocks are
  // mixed at the frequency process() is given from the first one on.
  void skipSearch();

  // One block of the real signal. While acquiring: returns 0, or the history's samples (at most
  // kHistory) when the pilots were found, shifted to the nominal place: from the 18th block on
  // at the first find, before it when three searches in a row found the same place. While tracking: mixes the block
  // with the NCO at `frequency` (carrier 0, cycles per sample) and returns block.size().
  // Returns -1 when `out` is shorter than outputCapacity(block.size()).
  int process(std::span<const double> block, double frequency,
              std::span<std::complex<double>> out);
  // The same for a complex signal that holds only the real signal's positive frequencies at
  // half its amplitude (a complex input rotated as the real one would be): the spectrum, the
  // search and the output are those of that real signal, without its mirror image.
  int process(std::span<const std::complex<float>> block, double frequency,
              std::span<std::complex<double>> out);
  static std::size_t outputCapacity(std::size_t blockSize) {
    return blockSize > static_cast<std::size_t>(kHistory) ? blockSize : kHistory;
  }

  bool estimateReady() const { return estimateReady_; }
  // The spectrum occupancy (0..5) the averaged spectrum showed around the carrier found, or -1
  // when it did not show one clearly; set with each find.
  int occupancyGuess() const { return occupancyGuess_; }
  double estimate() const { return estimate_; }  // carrier 0, cycles per sample
  bool acquiring() const { return acquiring_; }
  double ncoPhase() const { return phase_; }
  int averagedSpectra() const { return averaged_; }
  const PilotEstimate& lastPilotEstimate() const { return pilotEstimate_; }
  const FrequencyAcquisitionConfig& config() const { return config_; }

  // While tracking and asked to (the engine holds no frame yet): keeps searching the input's
  // spectrum for the pilots, and reports a move of the carrier of two bins (15.6 Hz) or more from
  // the frequency it mixes at, which the symbol side's loop (+-18.75 Hz in mode A) may not pull
  // in. The average restarts at the find and after each move.
  void setWatch(bool on) { watch_ = on; }
  // The part of the spectrum (Hz of the real signal) the input holds: a complex input slower than
  // 48 kHz fills only its own width around where the rotation put it, and its converter's images
  // beyond that repeat the pilots' pattern one input rate away. Patterns with a pilot outside are
  // neither found nor counted as competitors. The whole spectrum until set.
  void setSearchBand(double lowHz, double highHz);
  // The move found (cycles per sample), once; false when there is none.
  bool takeMove(double& move) {
    if (move_ == 0.0) return false;
    move = move_;
    move_ = 0.0;
    return true;
  }

  // Advance the NCO phase by `amount` samples' worth after `delay` more samples (input was
  // dropped upstream; keeps the mixing phase continuous).
  void schedulePhaseJump(std::int64_t delay, std::int64_t amount);

  // Exposed for tests: the pilot search on the current average; carrier-0 bin or -1.
  int findPilotPattern(double minRatio, double minSum);
  // The running spectrum average (kWindow/2 + 1 bins).
  std::span<const double> averageSpectrum() const { return average_; }

  // The occupancy the spectrum `average` (kWindow / 2 + 1 bins of 7.8125 Hz at 48 kHz) shows
  // around carrier 0 at `carrierBin`, or -1 (see the definition).
  static int occupancyFromSpectrum(std::span<const double> average, double carrierBin);

  // Fine estimate of carrier 0 from the pilots' 1 Hz DTFT around the coarse position.
  static PilotEstimate estimateFromPilots(std::span<const double> samples, double rate,
                                          double coarseHz);

 private:
  template <typename T>
  int processBlock(std::span<const T> block, double frequency, std::span<std::complex<double>> out);
  void updateSpectrum();
  void updateSpectrumComplex();
  // The power of bins 0 .. kWindow/2 into the running average.
  void averagePower();
  // The pilot search's thresholds for the configured symbol length (else the block's).
  void thresholds(int count, double& minRatio, double& minSum) const;
  // The tracking branch's search for a moved carrier (setWatch).
  template <typename T>
  void watchBlock(std::span<const T> block, double frequency);
  void clearHistory();

  FrequencyAcquisitionConfig config_{};
  bool acquiring_ = false;
  std::vector<double> history_;
  std::vector<std::complex<float>> historyComplex_;  // complex input only, allocated with its first block
  int writePos_ = 0;
  int valid_ = 0;
  int blocks_ = 0;
  // Early searches (before the average is long): the run of finds at one place, and that place.
  int earlyRun_ = 0, earlyBin_ = -1;
  // The watch (setWatch): on, the average to be restarted, the run of finds at one moved place.
  bool watch_ = false, watchFresh_ = false;
  int watchRun_ = 0, watchBin_ = -1;
  double move_ = 0.0;
  // setSearchBand's bins: the pilots of a pattern searched lie from the low to the high one.
  int searchLowBin_ = 0, searchHighBin_ = kWindow / 2;
  double phase_ = 0.0;
  bool jumpPending_ = false;
  std::int64_t jumpCountdown_ = 0;
  std::int64_t jumpAmount_ = 0;
  bool estimateReady_ = false;
  double estimate_ = 0.0;
  int occupancyGuess_ = -1;
  PilotEstimate pilotEstimate_;

  // Each planned at its first spectrum: a real input's or a complex input's (planning the real
  // transform up front cost 1 % of a 65 s decode of a complex recording that never used it).
  std::unique_ptr<mivo::Fft> fft_;
  std::unique_ptr<mivo::Fft> fftComplex_;
  std::vector<std::complex<double>> fftInComplex_, fftOutComplex_;
  std::vector<double> window_;
  std::vector<double> fftIn_;
  std::vector<std::complex<double>> fftOut_;
  std::vector<double> power_;
  std::vector<double> average_;
  std::vector<double> normalised_;
  std::vector<std::uint8_t> peak_;
  std::vector<double> consistent_;
  std::vector<double> inconsistent_;
  int averaged_ = 0;
};

}  // namespace drm::rx
