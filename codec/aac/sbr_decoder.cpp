// SBR decoder state: initialisation, header changes, table snapshots and setters.
#include <algorithm>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/sbr_decoder.h"

namespace mivo::aac {
namespace {

// Scratch output of BuildTables, kept apart from the decoder so that a header can be tried without
// disturbing the tables in use. It is plain data, which is why it can be cleared with memset and
// copied by member.
struct BuiltTables {
  SbrBandTables tables;
  SbrPatch patches[kSbrMaxPatches];
  int num_patches;  // 0 when the construction failed
  uint8_t limiter[72];
  int num_limiter;
};

// Tables of a header at the record's rate: kOk, kSbrMaster, kSbrBands or kSbrLimiter.
DecResult BuildTables(int sample_rate, int four_to_one, const SbrHeader* h, BuiltTables* out) {
  // With everything cleared first, an early return leaves num_patches and num_limiter at 0 instead
  // of stack garbage.
  std::memset(out, 0, sizeof(*out));
  const DecResult rc = sbr_build_freq_tables(sample_rate, h->bs_start_freq, h->bs_stop_freq, h->bs_freq_scale,
                                       h->bs_alter_scale, four_to_one, 0, &out->tables);
  if (rc != DecResult::kOk) return DecResult::kSbrMaster;
  if (sbr_build_band_tables(&out->tables, h->bs_xover_band, h->bs_noise_bands) != DecResult::kOk)
    return DecResult::kSbrBands;
  sbr_build_patches(&out->tables, sample_rate, out->patches, &out->num_patches);  // 0 patches on failure
  // The limiter table takes the patches as input, so it must come after them. A failed patch
  // construction does not end the build by itself; callers see it as num_patches == 0.
  const int n =
      sbr_build_limiter_table(&out->tables, out->patches, out->num_patches, h->bs_limiter_bands, out->limiter);
  if (n <= 0) return DecResult::kSbrLimiter;
  out->num_limiter = n;
  return DecResult::kOk;
}

}  // namespace

// Stores the two pointers and nothing else: the state is not reset here, and a state attached
// earlier is not released. sbr_init runs the tool's reset.
void sbr_attach_tool(SbrToolSlot* slot, void* state, const SbrToolOps* ops) {
  slot->state = state;
  slot->ops = ops;
}

DecResult sbr_init_drm(SbrDecoder* sbr, int sample_rate, const SbrHeader* header) {
  return sbr_init(sbr, sample_rate, header, 30, 2, 0, 32);
}

DecResult sbr_init(SbrDecoder* sbr, int sample_rate, const SbrHeader* header, int time_slots, int ratio,
                   int four_to_one, int analysis_bands) {
  // The QMF matrices have 128 rows and hold two frames of time_slots rows, hence the limit of 64.
  if (sbr == nullptr || header == nullptr || time_slots < 1 || time_slots > 64 || (ratio != 2 && ratio != 4))
    return DecResult::kArgument;
  // The slots must outlive the clearing below, so they are read from the record as it stands. A
  // new record therefore needs zeroed or attached slots before its first initialisation, and
  // header must not point into the record, since it is read after the clearing.
  const SbrToolSlot ps = sbr->ps, upmix = sbr->upmix, hbe = sbr->hbe;
  dec_zero_chunked(sbr, sizeof(*sbr));
  sbr->ps = ps;
  sbr->upmix = upmix;
  sbr->hbe = hbe;
  for (SbrToolSlot* s : {&sbr->ps, &sbr->upmix, &sbr->hbe}) {
    if (s->ops != nullptr && s->ops->reset != nullptr && s->state != nullptr) s->ops->reset(s->state);
  }
  ps_processor_init(&sbr->ps_proc);
  sbr->time_slots = time_slots;
  sbr->ratio = ratio;
  // -1 means no transient, as for l_a in the grid; the cleared value 0 would name envelope 0.
  sbr->adjuster.prev_transient = -1;
  sbr->interpol_freq = header->bs_interpol_freq;
  sbr->smoothing_mode = header->bs_smoothing_mode;
  sbr->header = *header;
  sbr->four_to_one = four_to_one;
  sbr->sample_rate = sample_rate;

  // Built into scratch and copied in, so the record never holds a half-built table.
  BuiltTables built;  // about 400 bytes
  const DecResult rc = BuildTables(sample_rate, four_to_one, header, &built);
  if (rc == DecResult::kSbrMaster || rc == DecResult::kSbrBands) {
    if (rc == DecResult::kSbrBands) sbr->tables = built.tables;
    return rc;
  }
  sbr->tables = built.tables;
  sbr->num_patches = built.num_patches;
  if (built.num_patches > 0) std::memcpy(sbr->patches, built.patches, sizeof(built.patches));
  if (rc == DecResult::kSbrLimiter) return rc;
  sbr->num_limiter = built.num_limiter;
  std::memcpy(sbr->limiter, built.limiter, sizeof(built.limiter));
  sbr_update_lowpass(sbr);
  sbr->analysis_bands = analysis_bands;
  // Set last, so every earlier return leaves the record cleared of its ready mark and
  // sbr_process_frame refuses it.
  sbr->ready = 1;
  return DecResult::kOk;
}

// Designs the low-pass for the current crossover, so tables and sample_rate must already be set.
// The cutoff is the lower edge of band kx, capped at a quarter of the rate: at 48000 Hz, kx = 20
// gives 7500 Hz, while kx = 40 would give 15000 Hz and is held at 12000 Hz.
void sbr_update_lowpass(SbrDecoder* sbr) {
  const double rate = sbr->sample_rate;
  const double kx = sbr->tables.f_high[0];
  const double cutoff = std::min(rate * 0.5 * kx / 64.0, rate * 0.25);
  SbrInterpolator scratch;
  sbr_design_lowpass(&scratch, cutoff, rate);
  // Copying the taps alone leaves the rest of interp as it was, so the filter can be changed
  // between frames.
  std::memcpy(sbr->interp.taps, scratch.taps, sizeof(scratch.taps));
}

DecResult sbr_update_header(SbrDecoder* sbr, const SbrHeader* h) {
  if (sbr == nullptr || h == nullptr) return DecResult::kArgument;
  const SbrHeader& cur = sbr->header;
  const bool same_start = h->bs_start_freq == cur.bs_start_freq && h->bs_stop_freq == cur.bs_stop_freq &&
                          h->bs_freq_scale == cur.bs_freq_scale && h->bs_alter_scale == cur.bs_alter_scale &&
                          h->bs_noise_bands == cur.bs_noise_bands && h->bs_xover_band == cur.bs_xover_band;
  // None of the fields compared feeds a table differently here, so the costly rebuild is skipped
  // and just the directly used settings are taken over.
  if (same_start && h->bs_limiter_bands == cur.bs_limiter_bands) {
    sbr->header = *h;
    sbr->interpol_freq = h->bs_interpol_freq;
    sbr->smoothing_mode = h->bs_smoothing_mode;
    return DecResult::kOk;
  }
  BuiltTables built;  // about 400 bytes
  const DecResult rc = BuildTables(sbr->sample_rate, sbr->four_to_one, h, &built);
  // Nothing in the record has been written up to this point, which is what keeps the old header
  // usable after a failure.
  if (rc != DecResult::kOk) return rc;
  sbr->tables = built.tables;
  sbr->num_patches = built.num_patches;
  // Must follow the assignment of tables, because the cutoff is read from the new f_high[0].
  sbr_update_lowpass(sbr);
  if (built.num_patches > 0) std::memcpy(sbr->patches, built.patches, sizeof(built.patches));
  sbr->num_limiter = built.num_limiter;
  // Copies one entry more than num_limiter, bounded by the 72 bytes of the array.
  std::memcpy(sbr->limiter, built.limiter, std::min<std::size_t>(built.num_limiter + 1, 72));
  sbr->header = *h;
  sbr->interpol_freq = h->bs_interpol_freq;
  sbr->smoothing_mode = h->bs_smoothing_mode;
  if (!same_start) sbr->tables_changed = 1;  // a limiter-only change keeps the generator running
  return DecResult::kOk;
}

// Covers what sbr_update_header can change, and no signal history: delay lines, QMF rows and the
// previous frame are not part of the snapshot.
void sbr_save_tables(const SbrDecoder* sbr, SbrTableSnapshot* s) {
  s->tables = sbr->tables;
  std::memcpy(s->patches, sbr->patches, sizeof(s->patches));
  s->num_patches = sbr->num_patches;
  s->num_limiter = sbr->num_limiter;
  s->interpol_freq = sbr->interpol_freq;
  s->smoothing_mode = sbr->smoothing_mode;
  s->tables_changed = sbr->tables_changed;
  std::memcpy(s->limiter, sbr->limiter, sizeof(s->limiter));
  std::memcpy(s->taps, sbr->interp.taps, sizeof(s->taps));
  s->header = sbr->header;
}

// Puts the saved taps back without a new filter design. tables_changed returns to its saved value
// too, so an undone header change does not leave the flag raised.
void sbr_restore_tables(SbrDecoder* sbr, const SbrTableSnapshot* s) {
  sbr->tables = s->tables;
  std::memcpy(sbr->patches, s->patches, sizeof(s->patches));
  sbr->num_patches = s->num_patches;
  sbr->num_limiter = s->num_limiter;
  sbr->interpol_freq = s->interpol_freq;
  sbr->smoothing_mode = s->smoothing_mode;
  sbr->tables_changed = s->tables_changed;
  std::memcpy(sbr->limiter, s->limiter, sizeof(s->limiter));
  std::memcpy(sbr->interp.taps, s->taps, sizeof(s->taps));
  sbr->header = s->header;
}

void sbr_set_ps_params(SbrDecoder* sbr, int set_count, int band_count, const double (*iid)[20],
                       const double (*icc)[20], const int* borders) {
  if (sbr == nullptr) return;
  sbr->ps_params.explicit_borders = 0;
  // Without usable parameters the set count becomes 0, while fresh and the stored values keep
  // their earlier contents.
  if (set_count <= 0 || iid == nullptr || icc == nullptr) {
    sbr->ps_params.set_count = 0;
    return;
  }
  sbr->ps_params.fresh = 1;
  // Limits match the arrays: with set_count 6 and band_count 10, four sets are stored and bands 10
  // to 19 get the fill values below. A given borders array must hold at least n entries.
  const int n = std::min(set_count, 4);
  if (borders != nullptr) {
    sbr->ps_params.explicit_borders = 1;
    for (int i = 0; i < n; ++i) sbr->ps_params.borders[i] = borders[i];
  }
  sbr->ps_params.set_count = n;
  const int bands = std::min(band_count, 20);
  for (int s = 0; s < n; ++s) {
    for (int b = 0; b < 20; ++b) {
      // Bands beyond the supplied ones get iid 0 and icc 1 (full correlation), so no values of an
      // earlier call linger there.
      sbr->ps_params.iid[s][b] = b < bands ? iid[s][b] : 0.0;
      sbr->ps_params.icc[s][b] = b < bands ? icc[s][b] : 1.0;
    }
  }
}

// The setting lasts until the next sbr_init, which clears it with the rest of the record.
void sbr_set_hfgen_flag(SbrDecoder* sbr, int flag) {
  if (sbr != nullptr) sbr->preprocess = flag != 0 ? 1 : 0;
}

void sbr_copy(SbrDecoder* dst, const SbrDecoder* src) {
  if (dst == nullptr || src == nullptr || dst == src) return;
  // Saved before the memcpy overwrites the slots with the source's pointers; otherwise both
  // records would share one tool state and the destination's own would be lost.
  const SbrToolSlot own[3] = {dst->ps, dst->upmix, dst->hbe};
  // Pointers outside the three slots, such as the history links in prev_frame, are copied as
  // addresses and still refer to whatever the source's referred to.
  std::memcpy(static_cast<void*>(dst), src, sizeof(*dst));
  SbrToolSlot* slots[3] = {&dst->ps, &dst->upmix, &dst->hbe};
  const SbrToolSlot* from[3] = {&src->ps, &src->upmix, &src->hbe};
  for (int i = 0; i < 3; ++i) {
    // The destination keeps its own tool storage; the source's state is copied into it.
    slots[i]->state = own[i].state;
    // The operations now in the slot are the source's. For a tool to survive the copy, the
    // destination needs its own state attached beforehand.
    if (own[i].state != nullptr && from[i]->state != nullptr && from[i]->ops != nullptr && from[i]->ops->copy != nullptr) {
      from[i]->ops->copy(own[i].state, from[i]->state);
    } else if (own[i].state == nullptr) {
      slots[i]->ops = nullptr;  // nowhere to hold the tool's state: the copy runs without it
    }
  }
}

}  // namespace mivo::aac
