// Fuzz target of the MPEG Surround 2-1-2 spatial frame parser: the first two bytes choose the
// configuration, the rest is the frame. The history is kept across calls, as an element keeps it
// from frame to frame, so differential decoding runs against whatever earlier inputs left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/usac/mps212_frame.h"

namespace {
Mps212History g_history{};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1024) return 0;
  const int32_t freq_res = data[0] & 7;
  const int32_t temp_shape = (data[0] >> 3) & 3;
  const int32_t high_rate = (data[0] >> 5) & 1;
  const int32_t phase = (data[0] >> 6) & 1;
  const int32_t indep = data[0] >> 7;
  const int32_t ott_bands_phase = data[1] & 31;
  static constexpr int32_t kSlots[8] = {0, 16, 32, 64, 15, 1, 65, 7};
  const int32_t slots = kSlots[(data[1] >> 5) & 7];
  BitReader r;
  bitreader_init(&r, data + 2, static_cast<uint64_t>(size - 2) * 8);
  Mps212Frame f;
  const DecResult rc = mps212_parse_frame(&r, indep, freq_res, temp_shape, high_rate, phase, ott_bands_phase, slots, &f,
                                    &g_history);
  if (rc == DecResult::kOk) {
    if (f.param_sets < 1 || f.param_sets > kMps212MaxSets) std::abort();
    for (int32_t s = 0; s < f.param_sets; ++s)
      for (int32_t b = 0; b < kMps212MaxBands; ++b)
        if (f.cld[s][b] < 0 || f.cld[s][b] > 30 || f.icc[s][b] < 0 || f.icc[s][b] > 7 || f.ipd[s][b] < 0 ||
            f.ipd[s][b] > 15)
          std::abort();
    if (f.transient_slots < 0 || f.transient_slots > kMps212MaxSlots) std::abort();
  }
  return 0;
}
