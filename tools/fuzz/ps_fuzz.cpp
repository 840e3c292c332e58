// Fuzz target of parametric stereo: ps_data() with and without kept modes and references, the
// 34-to-20 mapping, then one frame of processing driven by parameters and QMF rows taken from the
// input bytes (any double, non-finite ones included).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/aac/bitreader.h"
#include "codec/aac/ps_bitstream.h"
#include "codec/aac/ps_process.h"

namespace {

double TakeDouble(const uint8_t* data, size_t size, size_t* at) {
  double v = 0.0;
  if (*at + sizeof v <= size) {
    std::memcpy(&v, data + *at, sizeof v);
    *at += sizeof v;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int32_t prev_iid[kPsMaxBands];
  int32_t prev_icc[kPsMaxBands];
  for (int b = 0; b < kPsMaxBands; ++b) {
    prev_iid[b] = static_cast<int8_t>(data[b % size]);
    prev_icc[b] = data[(b + 1) % size] & 7;
  }
  PsFrameData d{};
  d.iid_mode = data[0] % 8;  // kept modes, reserved ones included
  d.icc_mode = data[1] % 8;
  d.enable_iid = data[0] >> 7;
  d.enable_icc = data[1] >> 7;
  d.prev_iid = (data[0] & 8) ? prev_iid : nullptr;
  d.prev_icc = (data[1] & 8) ? prev_icc : nullptr;
  BitReader r;
  bitreader_init(&r, data + 2, (size - 2) * 8);
  const int rc = ps_read_data(&r, &d);
  int32_t iid20[20];
  int32_t icc20[20];
  ps_map_34_to_20(d.iid_par[0], ps_mode_band_count(d.iid_mode), iid20);
  ps_map_34_to_20(d.icc_par[0], ps_mode_band_count(d.icc_mode), icc20);

  static auto proc = std::make_unique<PsProcessor>();
  ps_processor_init(proc.get());
  double iid[20];
  double icc[20];
  for (int b = 0; b < 20; ++b) {
    iid[b] = rc == 0 ? 2.5 * iid20[b] : 0.0;
    icc[b] = rc == 0 ? 1.0 - 0.25 * icc20[b] : 1.0;
  }
  PsFrameParams params{};
  params.band_count = 1 + data[0] % 34;
  params.iid = iid;
  params.icc = icc;
  params.set_count = data[1] % 6;
  params.explicit_borders = d.frame_class;
  size_t at = 2;
  for (int s = 0; s < kPsMaxSets; ++s) {
    params.borders[s] = d.border_position[s];
    for (int b = 0; b < 20; ++b) {
      params.iid_sets[s][b] = TakeDouble(data, size, &at);
      params.icc_sets[s][b] = TakeDouble(data, size, &at);
    }
  }
  const int32_t slots = 1 + data[size - 1] % 64;
  if (ps_frame_begin(proc.get(), &params, slots, data[size - 1] % 65) != DecResult::kOk) return 0;
  double row_re[64];
  double row_im[64];
  double out[4][64];
  for (int32_t n = 0; n < slots; ++n) {
    for (int k = 0; k < 64; ++k) {
      row_re[k] = TakeDouble(data, size, &at);
      row_im[k] = static_cast<double>(data[(n * 64 + k) % size]) - 128.0;
    }
    ps_frame_slot(proc.get(), n, row_re, row_im, out[0], out[1], out[2], out[3]);
  }
  return 0;
}
