#pragma once
// OFDM demodulation of one cut symbol (one FFT, then the window of carrier bins), and the
// mode E detector of a carrier offset by whole carrier spacings, which the guard-interval
// frequency estimate cannot see.
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mivo {
class Fft;
}

namespace drm::rx {

class OfdmDemodulator {
 public:
  OfdmDemodulator();
  ~OfdmDemodulator();
  OfdmDemodulator(const OfdmDemodulator&) = delete;
  OfdmDemodulator& operator=(const OfdmDemodulator&) = delete;

  // Window of FFT bins firstBin..lastBin (a negative firstBin wraps through bin 0). Throws
  // std::invalid_argument on a bad size or window. The FFT plan is kept when the size stays.
  void configure(int fftSize, int firstBin, int lastBin);

  // samples: fftSize() values; carriers: carrierCount() values (X[bin] / fftSize); power, when
  // not empty: fftSize() unscaled |X[k]|^2 in natural FFT order. Returns false (writing nothing)
  // when unconfigured or a span is too short.
  bool demodulate(std::span<const std::complex<double>> samples,
                  std::span<std::complex<double>> carriers, std::span<double> power = {});

  // The whole FFT of the last demodulated symbol (fftSize() values, natural order, unscaled).
  std::span<const std::complex<double>> spectrum() const { return spectrum_; }

  int fftSize() const { return fftSize_; }
  int carrierCount() const { return fftSize_ > 0 ? lastBin_ - firstBin_ + 1 : 0; }
  int firstBin() const { return firstBin_; }
  int lastBin() const { return lastBin_; }

 private:
  std::unique_ptr<mivo::Fft> fft_;
  std::vector<std::complex<double>> work_;
  std::vector<std::complex<double>> spectrum_;
  int fftSize_ = 0;
  int firstBin_ = 0;
  int lastBin_ = -1;
  int start_ = 0;
};

// Verdicts of ModeEIntegerOffset::accumulate.
enum IntegerOffsetVerdict : std::int32_t {
  kIntegerOffsetNone = 0,     // no verdict in this call
  kIntegerOffsetFound = 1,    // the band is displaced by `offset` carriers
  kIntegerOffsetZero = 2,     // the band sits at its nominal place
  kIntegerOffsetGivenUp = 3,  // evaluations kept disagreeing
};

struct IntegerOffsetResult {
  std::int32_t verdict = kIntegerOffsetNone;
  std::int32_t offset = 0;  // bins, meaningful for kIntegerOffsetFound
};

class ModeEIntegerOffset {
 public:
  static constexpr int kSymbolsPerEvaluation = 50;
  static constexpr int kRecords = 6;
  static constexpr int kAgreeing = 4;
  static constexpr int kMaxEvaluations = 20;
  // Search span of each edge: this many bins outside and inside the nominal edge. An edge is
  // found up to 31 carriers off (13.8 kHz in mode E): a front end's crystal 60 ppm off at 200 MHz
  // (12 kHz) and the half carrier the guard-interval loop leaves. (Eight bins, 3.5 kHz, lost
  // every station of a tuner 20 ppm off.)
  static constexpr int kOutside = 32;
  static constexpr int kInside = 32;

  // With enable false the detector only goes inactive (never throws). With enable true throws
  // std::invalid_argument on bad sizes, otherwise starts a fresh detection whose evaluations each
  // sum `symbolsPerEvaluation` symbols (at least 1).
  void configure(int fftSize, int firstBin, int lastBin, bool enable, int symbolsPerEvaluation = kSymbolsPerEvaluation);
  bool isActive() const { return enabled_ && !finished_; }
  // One symbol's bin powers (fftSize values, natural FFT order).
  IntegerOffsetResult accumulate(std::span<const double> power);

  // Located edge shifts of an accumulated spectrum against the nominal window (exposed for
  // tests): lower and upper shift in bins, 0 where no edge was found.
  static std::array<int, 2> edgeShifts(std::span<const double> power, int firstBin, int lastBin);

 private:
  struct Record {
    bool agree = false;
    std::int32_t offset = 0;
  };
  std::vector<double> acc_;
  std::array<Record, kRecords> records_{};
  int fftSize_ = 0, firstBin_ = 0, lastBin_ = 0;
  int symbols_ = 0, evaluations_ = 0, perEvaluation_ = kSymbolsPerEvaluation;
  bool enabled_ = false, finished_ = false;
};

}  // namespace drm::rx
