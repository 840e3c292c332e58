#include "pipeline/dsp/IqDcRemover.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace mivo::dsp {

namespace {
// Moments over about 0.2 s: many turns of any modulated or off-tuned carrier.
constexpr double kMomentSeconds = 0.2;
// The applied offset glides to a new estimate over about 20 ms (no step at segment edges).
constexpr double kFollowSeconds = 0.02;
// The fit counts only when the points spread in both directions: the smaller axis of their
// scatter holds at least this share of the total (a full circle: one half).
constexpr double kMinSpread = 0.05;
// A centre at or beyond this share of the radius is no offset to remove.
constexpr double kMaxOffsetRatio = 0.3;
}  // namespace

IqDcRemover::IqDcRemover(double fs) {
  if (!(fs > 0.0)) throw std::invalid_argument("IqDcRemover: sample rate must be > 0");
  alpha_ = 1.0 / std::max(1.0, kMomentSeconds * fs);
  follow_ = static_cast<float>(1.0 / std::max(1.0, kFollowSeconds * fs));
  segment_ = std::max(1, static_cast<int>(fs / 100.0));
}

void IqDcRemover::Solve() {
  // The means start from zero: divide by the weight gathered so far.
  const double g = 1.0 / weight_;
  const double mx = mx_ * g, my = my_ * g, mz = mz_ * g;
  const double vx = mxx_ * g - mx * mx;
  const double vy = myy_ * g - my * my;
  const double cxy = mxy_ * g - mx * my;
  const double trace = vx + vy;
  const double det = vx * vy - cxy * cxy;
  // Smaller eigenvalue of the scatter matrix.
  const double minEig = 0.5 * (trace - std::sqrt(std::max(0.0, (vx - vy) * (vx - vy) + 4.0 * cxy * cxy)));
  if (!(trace > 1e-14) || !(minEig > kMinSpread * trace) || !(det > 0.0)) {
    targetI_ = targetQ_ = 0.0f;
    return;
  }
  const double czx = mzx_ * g - mz * mx;
  const double czy = mzy_ * g - mz * my;
  const double a = (czx * vy - czy * cxy) / (2.0 * det);
  const double b = (czy * vx - czx * cxy) / (2.0 * det);
  const double r2 = mz - 2.0 * a * mx - 2.0 * b * my + a * a + b * b;
  if (!(r2 > 0.0) || a * a + b * b >= kMaxOffsetRatio * kMaxOffsetRatio * r2) {
    targetI_ = targetQ_ = 0.0f;
    return;
  }
  targetI_ = static_cast<float>(a);
  targetQ_ = static_cast<float>(b);
}

void IqDcRemover::Process(std::span<float> i, std::span<float> q) {
  const std::size_t n = std::min(i.size(), q.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double x = i[k];
    const double y = q[k];
    const double z = x * x + y * y;
    weight_ += (1.0 - weight_) * alpha_;
    mx_ += (x - mx_) * alpha_;
    my_ += (y - my_) * alpha_;
    mxx_ += (x * x - mxx_) * alpha_;
    myy_ += (y * y - myy_) * alpha_;
    mxy_ += (x * y - mxy_) * alpha_;
    mz_ += (z - mz_) * alpha_;
    mzx_ += (z * x - mzx_) * alpha_;
    mzy_ += (z * y - mzy_) * alpha_;
    appliedI_ += (targetI_ - appliedI_) * follow_;
    appliedQ_ += (targetQ_ - appliedQ_) * follow_;
    i[k] -= appliedI_;
    q[k] -= appliedQ_;
    if (++segPos_ == segment_) {
      segPos_ = 0;
      Solve();
    }
  }
}

}  // namespace mivo::dsp
