// Fuzz target of the SBR bitstream readers and the table builders a header drives: an SBR header
// followed by a single or pair element (or a USAC-style grid/envelope run), parsed with and
// without history, then checked, dequantised and turned into band, patch and limiter tables.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/aac/bitreader.h"
#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/aac/sbr_decoder.h"
#include "codec/aac/sbr_patch.h"

using namespace mivo::aac;

namespace {

const int kRates[4] = {48000, 24000, 38400, 44100};

// A DRM decoder on the default 48 kHz tables that accepted frames (and concealment) run through,
// set up afresh for each input so that no input's history reaches the next.
SbrDecoder* FreshDecoder() {
  static SbrDecoder* p = new SbrDecoder();
  std::memset(static_cast<void*>(p), 0, sizeof(SbrDecoder));
  SbrHeader h{};
  h.bs_start_freq = 5;
  h.bs_stop_freq = 9;
  h.bs_freq_scale = 2;
  h.bs_alter_scale = 1;
  h.bs_noise_bands = 2;
  h.bs_limiter_bands = 2;
  h.bs_limiter_gains = 2;
  sbr_init_drm(p, 48000, &h);
  p->any_band_switch = 1;
  p->grid_align[0] = 1;
  return p;
}

void Prefill(SbrFrameData* f, const SbrBandTables& t, bool history, const int32_t* env, const int32_t* noise,
             int prev_res) {
  std::memset(f, 0, sizeof(*f));
  f->n_all = t.n_high;
  f->n_high = t.n_high;
  f->n_low = t.n_low;
  f->n_q = t.n_q;
  f->invf_count = t.n_q;
  if (history) {
    f->prev_env = env;
    f->prev_noise = noise;
    f->prev_freq_res = prev_res;
    f->prev_n_high = t.n_high;
    f->prev_n_low = t.n_low;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  BitReader br;
  bitreader_init(&br, data + 1, static_cast<uint64_t>(size - 1) * 8);

  SbrHeader h{};
  sbr_read_header(&br, &h);
  const int rate = kRates[mode & 3];
  SbrBandTables t{};
  const bool tables_ok =
      sbr_build_freq_tables_default(rate, h.bs_start_freq, h.bs_stop_freq, h.bs_freq_scale, h.bs_alter_scale,
                                    (mode >> 6) & 1, &t) == DecResult::kOk &&
      sbr_build_band_tables(&t, h.bs_xover_band, h.bs_noise_bands) == DecResult::kOk;
  if (!tables_ok) {
    // Parse against the 48 kHz default tables so the element readers still run.
    std::memset(&t, 0, sizeof(t));
    sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t);
    sbr_build_band_tables(&t, 0, 2);
  } else {
    SbrPatch patches[kSbrMaxPatches];
    int n = 0;
    sbr_build_patches(&t, rate, patches, &n);  // 0 patches on failure
    uint8_t limiter[72];
    const int nl = sbr_build_limiter_table(&t, patches, n, h.bs_limiter_bands, limiter);
    if (nl > 0) {
      double g[64], q[64], er[64], ec[64];
      for (int m = 0; m < 64; ++m) {
        g[m] = (m * 37 % 11) * 1e4;
        q[m] = 1.0;
        er[m] = m % 3;
        ec[m] = (m + 1) % 4;
      }
      sbr_limit_gains(g, q, er, ec, limiter, nl, h.bs_limiter_gains);
    }
  }

  int32_t env0[64], env1[64], noise0[64], noise1[64];
  for (int k = 0; k < 64; ++k) {
    env0[k] = (k * 5) % 70;
    env1[k] = 24;
    noise0[k] = k % 13;
    noise1[k] = 12;
  }
  const bool history = (mode >> 2) & 1;
  static SbrFrameData f0, f1;
  Prefill(&f0, t, history, env0, noise0, (mode >> 7) & 1);
  Prefill(&f1, t, history, env1, noise1, (mode >> 7) & 1);
  DecResult rc;
  switch ((mode >> 3) & 7) {
    case 0:
    case 1:
      rc = sbr_read_single_drm(&br, &h, &f0, (mode >> 3) & 1);
      break;
    case 2:
    case 3:
      rc = sbr_read_pair_drm(&br, &h, &f0, &f1);
      break;
    case 4:
      f0.inter_tes = 1;
      rc = sbr_read_grid(&br, &f0, 16, 8);
      if (rc == DecResult::kOk) rc = sbr_read_envelope_and_noise(&br, &h, &f0);
      break;
    case 5:
      rc = sbr_read_grid(&br, &f0, 4 + (mode >> 6), 8);
      if (rc == DecResult::kOk) rc = sbr_read_envelope(&br, &h, &f0, 1);
      break;
    default:
      rc = sbr_read_pair(&br, &h, &f0, &f1, 64);
      break;
  }
  if (rc == DecResult::kOk) {
    volatile double sink = 0.0;
    if (sbr_check_frame(&f0, 15, 8) == 0) {
      for (int l = 0; l < f0.grid.num_env; ++l) {
        for (int m = 0; m < 64; ++m) sink = sink + sbr_envelope_energy(&f0, &t, l, m, f0.amp_res);
      }
    }
    const int mono = ((mode >> 3) & 7) <= 1;
    if (!tables_ok && mono && sbr_check_frame(&f0, 15, 5) == 0) {
      static double core[960], out[1920];
      for (int i = 0; i < 960; ++i) core[i] = ((i * 7919) % 201) - 100.0;
      SbrDecoder* dec = FreshDecoder();
      sbr_process_channel(dec, core, &f0, out);
      if (mode & 1) sbr_process_channel(dec, core, nullptr, out);  // concealment
    }
    sbr_dequant_coupled(&f0, &f1);
    sbr_recouple_history(env0, env1, t.n_high, mode & 1, (mode >> 1) & 1);
  }
  return 0;
}
