// SBR and parametric-stereo payload of a DRM AAC frame (ETSI ES 201 980, 5.3.1.2): the SBR data
// sit bit-reversed at the end of the frame, protected by their own CRC-8 in the last byte. An
// error in them never fails the frame: the SBR decoders then run without new data.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "aac/ps_iid_icc_quant.h"
#include "codec/aac/aac_reconstruct.h"
#include "codec/aac/bitreader.h"
#include "codec/aac/dec_crc.h"
#include "codec/aac/drm_aac_frame.h"
#include "codec/aac/drm_aac_scratch.h"

using mivo::aac::SbrDecoder;
using mivo::aac::SbrFrameData;
using mivo::aac::SbrHeader;

namespace {

constexpr int kSbrSlots = 15;    // SBR time slots of a 960-sample DRM frame
constexpr int kSbrMaxEnv = 5;
constexpr int kPsBands = 20;

enum HeaderChange { kNoChange = 0, kTablesSaved = 1, kFullBackup = 2 };

void Prefill(SbrFrameData* f, const SbrDecoder* sbr, const DrmAacSbrHistory* h) {
  std::memset(static_cast<void*>(f), 0, sizeof(*f));
  f->n_high = sbr->tables.n_high;
  f->n_all = sbr->tables.n_high;
  f->n_low = sbr->tables.n_low;
  f->n_q = sbr->tables.n_q;
  f->invf_count = std::min(sbr->tables.n_q, 8);
  f->patching_mode = 1;
  f->bs_extension_id = -1;
  f->bs_extension_size = -1;
  if (h->valid) {
    f->prev_env = h->env;
    f->prev_freq_res = h->freq_res;
    f->prev_n_low = h->n_low;
    f->prev_n_high = h->n_high;
    f->prev_noise = h->noise;
  }
}

void StoreHistory(DrmAacSbrHistory* h, const SbrFrameData* f, const SbrDecoder* sbr) {
  const int last = f->grid.num_env - 1;
  if (last < 0) return;
  const int res = f->grid.freq_res[last];
  const int count = std::clamp(res ? sbr->tables.n_high : sbr->tables.n_low, 0, 64);
  const int scale = f->amp_res ? 2 : 1;  // history is kept in 1.5 dB steps
  std::memset(h->env, 0, sizeof(h->env));
  for (int k = 0; k < count; ++k) h->env[k] = f->env[last][k] * scale;
  const int last_noise = std::max(f->grid.num_noise - 1, 0);
  const int nq = std::clamp(sbr->tables.n_q, 0, 64);
  std::memset(h->noise, 0, sizeof(h->noise));
  for (int k = 0; k < nq; ++k) h->noise[k] = f->noise[last_noise][k];
  h->freq_res = res;
  h->n_low = sbr->tables.n_low;
  h->n_high = sbr->tables.n_high;
  h->valid = 1;
}

void SetSwitches(DrmAacDecoder* dec) {
  for (int c = 0; c < 2; ++c) {
    dec->sbr[c]->any_band_switch = 1;
    dec->sbr[c]->grid_align[0] = 1;
  }
}

// Backup of a whole SBR record before a re-initialisation; false when none can be kept.
bool FullBackup(DrmAacDecoder* dec, int c) {
  if (dec->backup[c] == nullptr)
    dec->backup[c] = static_cast<SbrDecoder*>(std::calloc(1, sizeof(SbrDecoder)));
  if (dec->backup[c] == nullptr) return false;
  std::memcpy(static_cast<void*>(dec->backup[c]), dec->sbr[c], sizeof(SbrDecoder));
  return true;
}

void UndoHeaderChange(DrmAacDecoder* dec, HeaderChange change, int decoders) {
  if (change == kNoChange) return;
  for (int c = 0; c < decoders; ++c) {
    if (change == kFullBackup)
      std::memcpy(static_cast<void*>(dec->sbr[c]), dec->backup[c], sizeof(SbrDecoder));
    else
      mivo::aac::sbr_restore_tables(dec->sbr[c], &dec->snapshot[c]);
  }
  dec->header = dec->header_backup;
}

// Header handling for 1 (mono) or 2 (pair) decoders; returns what can be undone.
HeaderChange ApplyHeader(DrmAacDecoder* dec, const SbrHeader* h, int decoders, bool initialised) {
  const int out_rate = 2 * dec->core_rate;
  if (!initialised) {
    dec->header = *h;
    bool ok = true;
    for (int c = 0; c < decoders; ++c) ok = mivo::aac::sbr_init_drm(dec->sbr[c], out_rate, h) == DecResult::kOk && ok;
    if (ok) dec->sbr_initialised = 1;
    return kNoChange;
  }
  if (mivo::aac::sbr_header_equal(h, &dec->header)) return kNoChange;
  for (int c = 0; c < decoders; ++c) mivo::aac::sbr_save_tables(dec->sbr[c], &dec->snapshot[c]);
  dec->header_backup = dec->header;
  dec->header = *h;
  bool ok = true;
  for (int c = 0; c < decoders; ++c) ok = mivo::aac::sbr_update_header(dec->sbr[c], h) == DecResult::kOk && ok;
  if (ok) return kTablesSaved;
  // The new header needs a fresh set-up: keep the whole records to come back to.
  for (int c = 0; c < decoders; ++c) mivo::aac::sbr_restore_tables(dec->sbr[c], &dec->snapshot[c]);
  bool backed_up = true;
  for (int c = 0; c < decoders; ++c) backed_up = FullBackup(dec, c) && backed_up;
  for (int c = 0; c < decoders; ++c) mivo::aac::sbr_init_drm(dec->sbr[c], out_rate, h);
  return backed_up ? kFullBackup : kNoChange;
}

double IidDb(int index, bool fine) {
  if (fine) return aac_tables::ps_iid_icc_quant_iid_fine[std::clamp(index + 15, 0, 30)];
  return aac_tables::ps_iid_icc_quant_iid_default[std::clamp(index + 7, 0, 14)];
}

double IccValue(int index) { return aac_tables::ps_iid_icc_quant_icc[std::clamp(index, 0, 7)]; }

void RebuildPsTables(DrmAacPsState* ps) {
  for (int b = 0; b < kPsBands; ++b) {
    ps->iid_db[b] = IidDb(ps->iid20[b], ps->fine_iid != 0);
    ps->icc[b] = IccValue(ps->icc20[b]);
  }
}

void LoadPsTables(DrmAacDecoder* dec) {
  double iid[4][20], icc[4][20];
  for (int b = 0; b < kPsBands; ++b) {
    iid[0][b] = dec->ps.iid_db[b];
    icc[0][b] = dec->ps.icc[b];
  }
  mivo::aac::sbr_set_ps_params(dec->sbr[0], 1, kPsBands, iid, icc, nullptr);
}

// Parametric stereo of an accepted single channel element (extension id 2).
void ApplyPsExtension(DrmAacDecoder* dec, const SbrFrameData* f) {
  DrmAacPsState* ps = &dec->ps;
  BitReader br;
  bitreader_init(&br, f->extension_data, static_cast<uint64_t>(std::clamp(f->extension_bits, 0, 4096)));
  PsFrameData w = ps->frame;
  w.prev_iid = ps->prev_valid ? ps->prev_iid34 : nullptr;
  w.prev_icc = ps->prev_valid ? ps->prev_icc34 : nullptr;
  if (ps_read_data(&br, &w) != 0) return;
  const int n = std::clamp(w.num_env, 0, kPsMaxEnvelopes);
  for (int e = 0; e < n; ++e) {
    const int lim = w.iid_mode <= 2 ? 7 : 15;
    for (int b = 0; b < kPsMaxBands; ++b) {
      w.iid_par[e][b] = std::clamp(w.iid_par[e][b], -lim, lim);
      w.icc_par[e][b] = std::clamp(w.icc_par[e][b], 0, 7);
    }
  }
  if (n == 0) {
    if (w.enable_ps_header) {
      ps->frame.enable_ps_header = w.enable_ps_header;
      ps->frame.enable_iid = w.enable_iid;
      ps->frame.iid_mode = w.iid_mode;
      ps->frame.enable_icc = w.enable_icc;
      ps->frame.icc_mode = w.icc_mode;
      ps->frame.enable_ext = w.enable_ext;
    }
    if (!ps->frame.enable_iid) {
      std::memset(ps->prev_iid34, 0, sizeof(ps->prev_iid34));
      std::memset(ps->iid20, 0, sizeof(ps->iid20));
    }
    if (!ps->frame.enable_icc) {
      std::memset(ps->prev_icc34, 0, sizeof(ps->prev_icc34));
      std::memset(ps->icc20, 0, sizeof(ps->icc20));
    }
    RebuildPsTables(ps);
    LoadPsTables(dec);
    return;
  }
  ps->frame = w;
  ps->frame.prev_iid = nullptr;
  ps->frame.prev_icc = nullptr;
  const int iid_bands = w.enable_iid ? ps_mode_band_count(w.iid_mode) : kPsBands;
  const int icc_bands = w.enable_icc ? ps_mode_band_count(w.icc_mode) : kPsBands;
  ps->fine_iid = (w.enable_iid && w.iid_mode > 2) ? 1 : 0;
  static const int32_t kZero[kPsMaxBands] = {};
  auto iid_of = [&](int e) { return w.enable_iid ? w.iid_par[e] : kZero; };
  auto icc_of = [&](int e) { return w.enable_icc ? w.icc_par[e] : kZero; };
  const int last = n - 1;
  ps_map_34_to_20(iid_of(last), iid_bands, ps->iid20);
  ps_map_34_to_20(icc_of(last), icc_bands, ps->icc20);
  RebuildPsTables(ps);
  for (int b = 0; b < kPsMaxBands; ++b) {
    ps->prev_iid34[b] = (w.enable_iid && b < iid_bands) ? w.iid_par[last][b] : 0;
    ps->prev_icc34[b] = (w.enable_icc && b < icc_bands) ? w.icc_par[last][b] : 0;
  }
  ps->prev_valid = 1;
  const int sets = std::min(n, 4);
  double iid[4][20], icc[4][20];
  for (int e = 0; e < sets; ++e) {
    int32_t i20[34], c20[34];
    ps_map_34_to_20(iid_of(e), iid_bands, i20);
    ps_map_34_to_20(icc_of(e), icc_bands, c20);
    for (int b = 0; b < kPsBands; ++b) {
      iid[e][b] = IidDb(i20[b], ps->fine_iid != 0);
      icc[e][b] = IccValue(c20[b]);
    }
  }
  mivo::aac::sbr_set_ps_params(dec->sbr[0], sets, kPsBands, iid, icc, w.frame_class ? w.border_position : nullptr);
  if (!ps->independent_arrived && w.enable_ps_header) {
    bool independent = true;
    for (int e = 0; e < sets; ++e)
      if ((w.enable_iid && w.iid_dt[e]) || (w.enable_icc && w.icc_dt[e])) independent = false;
    if (independent) ps->independent_arrived = 1;
  }
  ps->band_count = ps->independent_arrived ? kPsBands : 0;
}

// One start variant of a single channel element from `start`; kOk or the reader's failure, with
// the end position. Reading past the payload is a failure.
DecResult ReadSingleVariant(const BitReader& from, const SbrHeader* h, SbrFrameData* f, int variant, uint64_t bits,
                            uint64_t* end) {
  BitReader br = from;
  DecResult rc = mivo::aac::sbr_read_single_drm(&br, h, f, variant);
  *end = bitreader_position(&br);
  if (rc == DecResult::kOk && *end > bits) rc = DecResult::kSbrLength;
  return rc;
}

// Parses a mono payload; the accepted frame data, or null.
const SbrFrameData* ParseMono(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, const uint8_t* payload,
                              int32_t bits) {
  DrmAacScratch* s = drm_aac_scratch();
  SbrDecoder* sbr = dec->sbr[0];
  BitReader br;
  bitreader_init(&br, payload, static_cast<uint64_t>(bits));
  HeaderChange change = kNoChange;
  if (bitreader_read(&br, 1)) {
    SbrHeader h;
    if (mivo::aac::sbr_read_header(&br, &h) != DecResult::kOk || bitreader_position(&br) > static_cast<uint64_t>(bits))
      return nullptr;
    change = ApplyHeader(dec, &h, 1, dec->sbr_initialised != 0);
  }
  if (!dec->sbr_initialised) return nullptr;
  DecResult rc = DecResult::kOk;
  SbrFrameData* f = &s->frame_data[0];
  uint64_t end = 0;
  const uint8_t tail_crc = drm_aac_read_tail_bits(frame, length);
  if (!sbr->ready) {
    rc = DecResult::kSbrCheck;  // a failed set-up: nothing to decode against
  } else {
    Prefill(f, sbr, &dec->history[0]);
    if (dec->latch_set) {
      rc = ReadSingleVariant(br, &dec->header, f, dec->latched_variant, static_cast<uint64_t>(bits), &end);
    } else {
      SbrFrameData* v = s->variant_data;
      std::memcpy(static_cast<void*>(&v[0]), f, sizeof(*f));
      std::memcpy(static_cast<void*>(&v[1]), f, sizeof(*f));
      uint64_t ends[2];
      const DecResult rc0 = ReadSingleVariant(br, &dec->header, &v[0], 0, static_cast<uint64_t>(bits), &ends[0]);
      const DecResult rc1 = ReadSingleVariant(br, &dec->header, &v[1], 1, static_cast<uint64_t>(bits), &ends[1]);
      int use = -1;
      if ((rc0 == DecResult::kOk) != (rc1 == DecResult::kOk)) {
        dec->latched_variant = rc0 == DecResult::kOk ? 0 : 1;
        dec->latch_set = 1;
        use = dec->latched_variant;
      } else if (rc0 == DecResult::kOk) {
        // Both parse: the SBR CRC tells them apart; the standard syntax wins a tie.
        const bool crc1 = dec_crc8_bits(payload, ends[1]) == tail_crc;
        const bool crc0 = dec_crc8_bits(payload, ends[0]) == tail_crc;
        use = (crc0 || !crc1) ? 0 : 1;
      }
      if (use < 0) {
        rc = DecResult::kSbrNoVariant;
      } else {
        std::memcpy(static_cast<void*>(f), &v[use], sizeof(*f));
        end = ends[use];
      }
    }
    if (rc == DecResult::kOk && dec->check_crc && dec_crc8_bits(payload, end) != tail_crc) rc = DecResult::kSbrCrc;
    if (rc == DecResult::kOk && mivo::aac::sbr_check_frame(f, kSbrSlots, kSbrMaxEnv) != 0) rc = DecResult::kSbrCheck;
  }
  if (rc != DecResult::kOk) {
    UndoHeaderChange(dec, change, 1);
    return nullptr;
  }
  StoreHistory(&dec->history[0], f, sbr);
  if (dec->ps.enabled && f->bs_extended_data && f->bs_extension_id == 2) ApplyPsExtension(dec, f);
  return f;
}

// The core at twice its rate, through a half-band interpolator (Blackman-windowed sinc): what the
// listener hears of a frame before the first SBR header sets the SBR tool up. Without it those
// frames, whose core decoded, played as silence: up to 0.85 s at every start on a broadcast that
// sends the header every 20 frames or so.
void UpsampleCore(const double* core, double* history, double* out) {
  constexpr int kTaps = kDrmAacCoreUpTaps, kHalf = kTaps / 2;
  static const auto kCoeffs = [] {
    std::array<double, kTaps> h{};
    for (int i = 0; i < kTaps; ++i) {
      const double t = i - kHalf;
      const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t / 2.0) / (std::numbers::pi * t / 2.0);
      const double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * i / (kTaps - 1)) +
                       0.08 * std::cos(4 * std::numbers::pi * i / (kTaps - 1));
      h[static_cast<size_t>(i)] = sinc * w;
    }
    return h;
  }();
  // Zero-stuffed input x[m] (core samples at even m): out[m] = sum_k h[k] x[m - k].
  constexpr int kCore = 960;
  double in[kCore + kHalf];
  std::memcpy(in, history, sizeof(double) * kHalf);
  std::memcpy(in + kHalf, core, sizeof(double) * kCore);
  for (int m = 0; m < 2 * kCore; ++m) {
    double acc = 0;
    // x at output time m - k is core sample (m - k) / 2 when m - k is even.
    for (int k = (m & 1); k < kTaps; k += 2) {
      const int j = (m - k) / 2 + kHalf;  // index into `in`
      acc += kCoeffs[static_cast<size_t>(k)] * in[j];
    }
    out[m] = acc;
  }
  std::memcpy(history, in + kCore, sizeof(double) * kHalf);
}

}  // namespace

uint8_t drm_aac_read_tail_bits(const uint8_t* frame, int32_t length) {
  if (frame == nullptr || length <= 0) return 0;
  uint8_t v = frame[length - 1];
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>((r << 1) | ((v >> i) & 1));
  return r;
}

DecResult drm_aac_extract_sbr_bits(const uint8_t* frame, int32_t length, int64_t aac_bits, uint8_t* dest,
                                   int32_t dest_size, int32_t* bits) {
  if (frame == nullptr || dest == nullptr || bits == nullptr || length <= 0) return DecResult::kNoData;
  const int64_t total = static_cast<int64_t>(length) * 8;
  const int64_t s = total - aac_bits - 8;
  if (s <= 0 || s > static_cast<int64_t>(dest_size) * 8) return DecResult::kSbrPayload;
  std::memset(dest, 0, static_cast<size_t>((s + 7) / 8));
  for (int64_t i = 0; i < s; ++i) {
    const int64_t src = total - 9 - i;
    if ((frame[src >> 3] >> (7 - (src & 7))) & 1) dest[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
  }
  *bits = static_cast<int32_t>(s);
  return DecResult::kOk;
}

DecResult drm_aac_dec_sbr_mono(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, int32_t channel,
                               const AacIcsStream* stream, const int32_t* spectrum, double* out) {
  if (aac_reconstruct_sce(stream, spectrum, dec->core_rate, &dec->channel[channel], out, &dec->pns_state) !=
      DecResult::kOk)
    return DecResult::kAacReconstruct;
  if (!dec->sbr_flag) return DecResult::kOk;
  DrmAacScratch* s = drm_aac_scratch();
  const SbrFrameData* accepted = nullptr;
  int32_t bits = 0;
  if (!dec->redecoding &&
      drm_aac_extract_sbr_bits(frame, length, int64_t{stream->spectral_start} + stream->reordered_length, s->sbr_mono,
                               kDrmAacSbrPayloadBytes, &bits) == DecResult::kOk)
    accepted = ParseMono(dec, frame, length, s->sbr_mono, bits);

  SbrDecoder* sbr = dec->sbr[0];
  if (!dec->sbr_initialised) {
    UpsampleCore(out, dec->core_up_history[channel & 1], dec->sbr_out[0]);
    std::memcpy(dec->sbr_out[1], dec->sbr_out[0], 1920 * sizeof(double));
    return DecResult::kOk;
  }
  if (!sbr->ready) {
    std::memset(dec->sbr_out[0], 0, 1920 * sizeof(double));
    std::memset(dec->sbr_out[1], 0, 1920 * sizeof(double));
    return DecResult::kOk;
  }
  SetSwitches(dec);
  if (dec->ps.enabled) {
    static const double kDefaultIid[kPsBands] = {};
    static const double kDefaultIcc[kPsBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const bool defaults = dec->ps.band_count == 0;
    const DecResult rc =
        mivo::aac::sbr_process_ps(sbr, out, accepted, defaults ? kDefaultIid : dec->ps.iid_db,
                                  defaults ? kDefaultIcc : dec->ps.icc, kPsBands, dec->sbr_out[0], dec->sbr_out[1]);
    return rc == DecResult::kOk ? DecResult::kOk : DecResult::kSbrFailed;
  }
  return mivo::aac::sbr_process_channel(sbr, out, accepted, dec->sbr_out[0]) == DecResult::kOk ? DecResult::kOk
                                                                                               : DecResult::kSbrFailed;
}

DecResult drm_aac_dec_sbr_stereo(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, const AacIcsStream* streams,
                                 const int32_t* spectra0, const int32_t* spectra1, int32_t ms_mask_present,
                                 const uint8_t* ms_used, double* out0, double* out1) {
  if (aac_reconstruct_cpe(&streams[0], spectra0, &streams[1], spectra1, dec->core_rate, &dec->channel[0],
                          &dec->channel[1], ms_mask_present, ms_used, out0, out1, &dec->pns_state) != DecResult::kOk)
    return DecResult::kAacReconstruct;
  if (!dec->sbr_flag) return DecResult::kOk;
  std::memset(dec->sbr_out[0], 0, 1920 * sizeof(double));
  std::memset(dec->sbr_out[1], 0, 1920 * sizeof(double));
  DrmAacScratch* s = drm_aac_scratch();
  auto initialised = [&] { return dec->sbr_initialised && dec->sbr[1]->tables.n_low != 0; };
  auto ready = [&] { return dec->sbr[0]->ready && dec->sbr[1]->ready; };

  int32_t bits = 0;
  bool have_payload = false;
  BitReader br;
  HeaderChange change = kNoChange;
  if (!dec->redecoding &&
      drm_aac_extract_sbr_bits(frame, length, int64_t{streams[1].spectral_start} + streams[1].reordered_length,
                               s->sbr_stereo, kDrmAacSbrPayloadBytes, &bits) == DecResult::kOk) {
    have_payload = true;
    bitreader_init(&br, s->sbr_stereo, static_cast<uint64_t>(bits));
    if (bitreader_read(&br, 1)) {
      SbrHeader h;
      if (mivo::aac::sbr_read_header(&br, &h) != DecResult::kOk ||
          bitreader_position(&br) > static_cast<uint64_t>(bits)) {
        have_payload = false;
      } else {
        const bool was = initialised();
        change = ApplyHeader(dec, &h, 2, was);
        if (!ready()) {
          UndoHeaderChange(dec, change, 2);
          if (!ready()) return DecResult::kOk;  // no usable set-up: the SBR outputs stay silent
          have_payload = false;
        }
      }
    }
  }
  if (!have_payload || !initialised() || !ready()) {
    dec->sbr_data_missing = 1;
    if (!initialised()) {
      UpsampleCore(out0, dec->core_up_history[0], dec->sbr_out[0]);
      UpsampleCore(out1, dec->core_up_history[1], dec->sbr_out[1]);
      return DecResult::kOk;
    }
    if (ready()) {
      SetSwitches(dec);
      dec->sbr[0]->adjuster.channel = 0;
      dec->sbr[1]->adjuster.channel = 1;
      mivo::aac::sbr_process_channel(dec->sbr[0], out0, nullptr, dec->sbr_out[0]);
      mivo::aac::sbr_process_channel(dec->sbr[1], out1, nullptr, dec->sbr_out[1]);
    }
    return DecResult::kOk;
  }

  // bs_coupling is the element's second bit; a change against the kept history re-expresses it.
  BitReader peek = br;
  bitreader_read(&peek, 1);
  const int coupling = static_cast<int>(bitreader_read(&peek, 1));
  const int old_coupling = dec->sbr_data_missing ? dec->prev_coupling : coupling;
  if (dec->history[0].valid) {
    const bool high = dec->history[0].freq_res || dec->history[1].freq_res;
    const int count = high ? dec->sbr[0]->tables.n_high : dec->sbr[0]->tables.n_low;
    mivo::aac::sbr_recouple_history(dec->history[0].env, dec->history[1].env, std::clamp(count, 0, 64), old_coupling,
                                    coupling);
  }
  dec->coupling = coupling;

  SbrFrameData* f0 = &s->frame_data[0];
  SbrFrameData* f1 = &s->frame_data[1];
  Prefill(f0, dec->sbr[0], &dec->history[0]);
  Prefill(f1, dec->sbr[1], &dec->history[1]);
  DecResult rc = mivo::aac::sbr_read_pair_drm(&br, &dec->header, f0, f1);
  if (rc == DecResult::kOk && bitreader_position(&br) > static_cast<uint64_t>(bits)) rc = DecResult::kSbrLength;
  if (rc == DecResult::kOk && dec->check_crc &&
      dec_crc8_bits(s->sbr_stereo, bitreader_position(&br)) != drm_aac_read_tail_bits(frame, length))
    rc = DecResult::kSbrCrc;
  if (rc == DecResult::kOk && (mivo::aac::sbr_check_frame(f0, kSbrSlots, kSbrMaxEnv) != 0 ||
                               mivo::aac::sbr_check_frame(f1, kSbrSlots, kSbrMaxEnv) != 0))
    rc = DecResult::kSbrCheck;
  if (rc != DecResult::kOk) {
    UndoHeaderChange(dec, change, 2);
  } else {
    StoreHistory(&dec->history[0], f0, dec->sbr[0]);
    StoreHistory(&dec->history[1], f1, dec->sbr[1]);
    dec->prev_coupling = dec->coupling;
  }
  dec->sbr_data_missing = rc != DecResult::kOk ? 1 : 0;
  if (!ready()) return DecResult::kOk;
  SetSwitches(dec);
  dec->sbr[0]->adjuster.channel = 0;
  dec->sbr[1]->adjuster.channel = 1;
  mivo::aac::sbr_process_channel(dec->sbr[0], out0, rc == DecResult::kOk ? f0 : nullptr, dec->sbr_out[0]);
  mivo::aac::sbr_process_channel(dec->sbr[1], out1, rc == DecResult::kOk ? f1 : nullptr, dec->sbr_out[1]);
  return DecResult::kOk;
}
