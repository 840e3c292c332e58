// Fuzz target of the USAC frequency-domain core: the first byte chooses a single channel or a
// channel pair, the core length (768 or 1024), noise filling and the rate; the rest is one access
// unit. Parsed frames go through dequantisation, TNS, M/S or prediction and synthesis, with the
// contexts, prediction state and overlap carried from input to input as in a long hostile stream.
// Checks that results are codes and that every delivered sample is finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/aac/bitreader.h"
#include "codec/usac/usac_fd_recon.h"
#include "codec/usac/usac_fd_stereo.h"
#include "codec/usac/usac_fd_stream.h"

namespace {

constexpr int32_t kRates[4] = {48000, 16000, 96000, 8000};

struct State {
  UsacArithContext ctx[2];
  UsacFdChannelStream cs[2];
  UsacStereoData sd;
  UsacCplxPredState pred;
  UsacFdTimeState time[2];
  uint32_t seed[2];
  double spec[2][kUsacMaxWindows * kUsacWindowStride];
  double out[1024];
};

State* state() {
  static State* s = [] {
    auto* p = static_cast<State*>(std::calloc(1, sizeof(State)));
    usac_arith_reset_context(&p->ctx[0]);
    usac_arith_reset_context(&p->ctx[1]);
    p->seed[0] = kUsacNoiseSeed0;
    p->seed[1] = kUsacNoiseSeed1;
    return p;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  State& s = *state();
  const bool pair = (data[0] & 1) != 0;
  const int32_t length = (data[0] & 2) != 0 ? 768 : 1024;
  const int32_t noise = (data[0] >> 2) & 1;
  const int32_t indep = (data[0] >> 3) & 1;
  const int32_t rate = kRates[(data[0] >> 4) & 3];
  BitReader r;
  bitreader_init(&r, data + 1, (size - 1) * 8);
  int rc;
  if (pair) {
    rc = usac_read_cpe_core(&r, &s.ctx[0], &s.ctx[1], rate, length, noise, indep, &s.pred, &s.sd, &s.cs[0], &s.cs[1]);
  } else {
    rc = usac_read_sce_mono(&r, &s.ctx[0], rate, length, noise, &s.cs[0]);
  }
  if (rc > 0 || rc < -14) std::abort();
  if (rc < 0 || s.cs[0].core_mode != 0) return 0;
  const int channels = pair ? 2 : 1;
  for (int ch = 0; ch < channels; ++ch) {
    const int q = usac_fd_reconstruct(&s.seed[ch], &s.cs[ch], rate, length, noise, s.spec[ch]);
    if (q == kUsacFdErrNotFinite) return 0;
    if (q != 0) std::abort();
    usac_tns_apply(&s.cs[ch], rate, length, s.spec[ch]);
  }
  if (pair) {
    usac_ms_apply(&s.sd, &s.cs[0], rate, length, s.spec[0], s.spec[1]);
    usac_cplx_pred_apply(&s.pred, &s.sd, &s.cs[0], rate, length, s.spec[0], s.spec[1]);
  }
  for (int ch = 0; ch < channels; ++ch) {
    const int y = usac_fd_synthesis(&s.time[ch], &s.cs[ch], length, s.spec[ch], s.out);
    if (y == kUsacFdErrNotFinite) continue;
    if (y != 0) std::abort();
    for (int i = 0; i < length; ++i) {
      if (!std::isfinite(s.out[i])) std::abort();
    }
  }
  return 0;
}
