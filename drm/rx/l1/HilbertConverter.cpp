#include "drm/rx/l1/HilbertConverter.h"

#include <cstring>

namespace drm::rx {

namespace {

// Taps of the quadrature branch at odd delays 1, 3, ..., 49 from the newest sample; the taps at
// delays 51..99 mirror them with the opposite sign (an antisymmetric 99-tap Hilbert transformer
// centred on delay 50, sign chosen so that positive frequencies add and negative ones cancel).
// The values are single-precision numbers by design.
constexpr float kHalfTaps[25] = {
    0.0019497145f, 0.00137820852f, 0.0018530814f, 0.00242718565f, 0.00311353686f,
    0.00392636191f, 0.00488169212f, 0.00599793345f, 0.00729711493f, 0.00880471244f,
    0.0105518131f,  0.0125775011f,  0.0149329985f,  0.0176853091f,  0.0209262855f,
    0.0247876793f,  0.0294623654f,  0.0352458581f,  0.0426190495f,  0.0524149351f,
    0.0662090182f,  0.0873881653f,  0.124762729f,   0.210661784f,   0.636103451f};

}  // namespace

HilbertConverter::HilbertConverter() {
  for (int k = 0; k < 25; ++k) {
    coef_[k] = static_cast<double>(kHalfTaps[k]);
    coef_[kTaps - 1 - k] = -static_cast<double>(kHalfTaps[k]);
  }
}

void HilbertConverter::reset() {
  std::memset(inPhase_, 0, sizeof inPhase_);
  std::memset(quad_, 0, sizeof quad_);
  w_[0] = w_[1] = 0;
  parity_ = 0;
}

std::array<double, 99> HilbertConverter::fullFilter() {
  std::array<double, 99> h{};
  for (int k = 0; k < 25; ++k) {
    h[2 * k] = static_cast<double>(kHalfTaps[k]);              // delay 2k + 1
    h[98 - 2 * k] = -static_cast<double>(kHalfTaps[k]);        // delay 99 - 2k
  }
  return h;
}

}  // namespace drm::rx
