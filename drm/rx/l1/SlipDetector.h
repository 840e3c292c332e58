#pragma once
// Mode D sample-slip detector. Mode D's guard interval is almost as long as its useful part, so
// the time synchroniser can lock a whole useful length off; the guard correlation of the raw
// signal tells where the symbols really start, and a lock a useful length away from it is moved
// back once failing FAC blocks confirm it twice.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

class SlipDetector {
 public:
  // Guard correlator over the samples on their way to the time synchroniser; a layout whose
  // symbol is not useful part plus guard switches the detector off until the next valid one.
  void feed(const std::complex<double>* x, std::size_t n, const SuperframeLayout& l);

  // After each cut symbol (cut: the time synchroniser's sample count at the cut, pushed: the
  // samples it was given so far). Returns the timing correction to apply, 0 for none: plus or
  // minus a useful length once two rising FAC failure streaks point the same way.
  std::int64_t step(std::int64_t cut, int failStreak, bool suppress, std::int64_t pushed, bool active);

  // Sample count of the last correction (also one made elsewhere); corrections keep 30 s apart.
  std::int64_t lastCorrection = std::numeric_limits<std::int64_t>::min() / 2;

 private:
  using Cplx = std::complex<double>;
  void configure(int n, int u, int g, int f);
  std::int64_t wrap(std::int64_t v) const;

  int n_ = 0, u_ = 0, g_ = 0, f_ = 0;
  double beta_ = 0.0;
  std::vector<Cplx> delay_, products_;
  std::vector<double> mags_;
  Cplx sum_{};
  std::int64_t count_ = 0;
  std::int64_t reference_ = 0;
  bool haveReference_ = false;
  std::int64_t candidate_ = 0;
  int lastStreak_ = 0;
};

}  // namespace drm::rx
