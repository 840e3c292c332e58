#pragma once
// Windowed-sinc FIR design (Kaiser window) and block FIR filtering with kept history: the
// building blocks of the AM and FM audio paths. Single precision for the filtering; the window
// and the Bessel series in double. A filter belongs to one thread.
#include <span>
#include <vector>

namespace mivo::dsp {

// I0(x), the modified Bessel function of the first kind and order zero, by its power series
// (at most 30 terms, stopping once a term falls below 1e-15 of the sum).
double BesselI0(double x);

// N Kaiser window values w[i] = I0(beta*sqrt(1-u^2))/I0(beta), u = (i-c)/c, c = (N-1)/2.
// A length of 1 gives {1}. Throws std::invalid_argument ("KaiserWindow: ...") for N < 1.
std::vector<float> KaiserWindow(int n, double beta);

class FirFilter {
 public:
  // One tap of 1.0: passes samples unchanged.
  FirFilter();
  // Takes the taps as they are (at least one) and prepares the filter.
  explicit FirFilter(std::vector<float> taps);

  // Rebuilds the reversed taps and sets the history to N-1 zeros.
  void Prepare();

  // Filters the block in place; the history carries over, so any split of a signal into blocks
  // gives the same output, bit for bit, as one block.
  void Process(std::span<float> x);

  // Filters x and keeps every factor-th output, computing only those. `skip` is the number of
  // input samples before the next kept output (0..factor-1); it is updated, so the decimation
  // phase carries over between blocks exactly as when decimating the whole stream at once.
  // out must hold x.size()/factor + 1 samples. Returns the count written.
  std::size_t ProcessDecimated(std::span<const float> x, int factor, int& skip, std::span<float> out);

  const std::vector<float>& taps() const { return taps_; }
  std::size_t size() const { return taps_.size(); }

 private:
  void Load(std::span<const float> x);
  void KeepHistory(std::size_t n);

  std::vector<float> taps_;
  std::vector<float> reversed_;
  std::vector<float> history_;
  std::vector<float> work_;
};

// Windowed-sinc low-pass with N taps and cut-off fc at rate fs, Kaiser window beta 6, taps not
// rescaled (the gain at 0 Hz is the windowed sum). Throws std::invalid_argument
// ("FirFilter: ...") for N < 1, fs <= 0 or fc outside (0, fs/2).
FirFilter DesignLowPassFir(int n, float fc, float fs);
// Band-pass fl..fh, same window and checks (0 < fl < fh < fs/2).
FirFilter DesignBandPassFir(int n, float fl, float fh, float fs);

}  // namespace mivo::dsp
