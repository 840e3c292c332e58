#pragma once
// A 2:1 eSBR decoder with a chosen stereo layout whose eSBR / MPS 2-1-2 stage is fed directly:
// core signals in Q16, SBR element records written by the test-side SBR writer and read back,
// MPS frame records as the spatial frame parser leaves them. For the stage's tests and
// benchmarks.
#include <cmath>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "codec/aac/sbr_decoder.h"
#include "codec/aac/sbr_usac_writer.h"
#include "codec/usac/usac_esbr_stream.h"
#include "codec/usac/usac_decoder.h"

namespace usac_sbr_stage_rig {

constexpr int kCore = 1024;
constexpr int kOut = 2048;  // 2:1 SBR, 32 slots
constexpr int kRate = 48000;  // output rate unless a decoder is made for another

using DecoderPtr = std::unique_ptr<UsacDecoder, void (*)(UsacDecoder*)>;

struct Options {
  int layout = 0;
  int channels = 1;
  int fixed_gain = 0;
  int pseudo_lr = 0;
  int residual_bands = 0;
  int phase_coding = 0;
  int rate = kRate;   // output rate (core at half of it)
  int pvc = 0;        // bs_pvc
  int harmonic = 0;   // harmonicSBR: elements then ask for the transposer
};

// An SBR configuration (ratio index 1..3) at an output rate with the default header of start band
// 5 and stop band 8 and the standard values of its optional fields.
inline UsacConfig SbrConfig(int32_t ratio_index, int32_t rate) {
  UsacConfig c{};
  c.sample_rate = rate;
  c.sbr_ratio_index = ratio_index;
  c.dflt_start_freq = 5;
  c.dflt_stop_freq = 8;
  c.dflt_freq_scale = 2;
  c.dflt_alter_scale = 1;
  c.dflt_noise_bands = 2;
  c.dflt_limiter_bands = 2;
  c.dflt_limiter_gains = 2;
  c.dflt_interpol_freq = 1;
  c.dflt_smoothing_mode = 1;
  return c;
}

// A 2:1 eSBR decoder (core at half the output rate, 1,024 samples) with the given stereo layout.
inline DecoderPtr MakeDecoder(const Options& o) {
  DecoderPtr d(usac_decoder_create(o.rate / 2, kCore, 0), usac_decoder_free);
  UsacConfig c = SbrConfig(3, o.rate);
  c.bs_pvc = o.pvc;
  c.harmonic_sbr = o.harmonic;
  c.audio_mode = o.channels == 2 ? 2 : 0;
  c.stereo_config_index = o.layout;
  c.bs_freq_res = 2;  // 20 parameter bands
  c.bs_fixed_gain_dmx = o.fixed_gain;
  c.bs_pseudo_lr = o.pseudo_lr;
  c.bs_residual_bands = o.residual_bands;
  c.bs_phase_coding = o.phase_coding;
  c.bs_ott_bands_phase = 10;
  if (usac_decoder_apply_config(d.get(), &c) != DecResult::kOk) d.reset();
  return d;
}

// One SBR element for the decoder (one or two channels), written by the test-side writer and read
// back: independent, default header, one FIXFIX envelope of `level` in every band (a PVC frame of
// pvcID 10 for a mono element when the configuration has PVC; the transposer asked for when it
// has harmonic SBR). Null when the reader refuses it.
inline std::unique_ptr<UsacSbrData> SbrElement(const UsacDecoder* d, int channels, int level = 24) {
  sbrtest::BitWriter w;
  usac_esbr_stream::WriteSbrElement(w, d->sbr[0]->tables, channels, d->harmonic_sbr != 0, d->bs_pvc != 0, level);
  const mivo::aac::SbrUsacConfig cfg{channels, d->harmonic_sbr, d->bs_pvc, 0, d->sbr_rate, 0, 16, &d->sbr_default_header};
  auto e = std::make_unique<UsacSbrData>();
  BitReader br;
  bitreader_init(&br, w.bytes().data(), w.bits());
  if (mivo::aac::sbr_read_usac_element(&br, 1, &cfg, e.get(), nullptr) != DecResult::kOk) e.reset();
  return e;
}

// A spatial frame of one parameter set at the last slot: every band CLD index `cld`, ICC index
// `icc`, IPD index `ipd` over the phase bands.
inline Mps212Frame MpsFrame(int cld, int icc, int ipd = 0) {
  Mps212Frame f{};
  f.bands = 20;
  f.param_sets = 1;
  f.param_slots[0] = 31;
  f.cld_valid[0] = 1;
  f.ipd_valid[0] = ipd != 0 ? 1 : 0;
  f.ipd_bands = ipd != 0 ? 10 : 0;
  for (int b = 0; b < kMps212MaxBands; ++b) {
    f.cld[0][b] = cld;
    f.icc[0][b] = icc;
    f.ipd[0][b] = ipd;
  }
  return f;
}

// Q16 core signal: a sum of tones (Hz, amplitude in PCM units) from sample `start` at 24 kHz.
inline std::vector<int32_t> Tones(const std::vector<std::pair<double, double>>& tones, long start, int rate = kRate) {
  std::vector<int32_t> q(kCore);
  for (int i = 0; i < kCore; ++i) {
    double v = 0;
    for (const auto& [hz, amp] : tones) v += amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + i) / (rate / 2));
    q[static_cast<size_t>(i)] = static_cast<int32_t>(std::lround(v * 65536.0));
  }
  return q;
}

struct Out {
  std::vector<int32_t> left = std::vector<int32_t>(kOut + 8), right = std::vector<int32_t>(kOut + 8);
};

// One stage call with core signals (right may be empty for a mono core): the samples per channel,
// or kUsacNoFrame.
inline int RunStage(UsacDecoder* d, const UsacSbrData* sbr, const std::vector<int32_t>& left, const std::vector<int32_t>& right,
        const Mps212Frame* mps, Out& out, bool stereo_out = true) {
  std::copy(left.begin(), left.end(), out.left.begin());
  if (!right.empty()) std::copy(right.begin(), right.end(), out.right.begin());
  d->right_out = stereo_out ? out.right.data() : nullptr;
  int32_t written = 0;
  const DecResult rc =
      usac_sbr_mps_stage(d, sbr, out.left.data(), static_cast<int32_t>(out.left.size()), kCore, mps, &written);
  d->right_out = nullptr;
  return rc == DecResult::kOk ? written : kUsacNoFrame;
}

}  // namespace usac_sbr_stage_rig
