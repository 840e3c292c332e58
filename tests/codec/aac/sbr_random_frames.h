// Random SBR frames for the bitstream round trips: grids, channel values with frequency and
// time references derived from the band tables (ISO/IEC 14496-3, 4.6.18.3), histories, and the
// checks that a parsed frame holds what was written.
#pragma once

#include <gtest/gtest.h>

#include <random>

#include "codec/aac/bitreader.h"
#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_bitstream.h"
#include "testkit/codec/aac/sbr_test_writer.h"

namespace sbrrand {

using namespace mivo::aac;
using sbrtest::BitWriter;

// Draws random SBR channels for round trips through the test writer and the parser, and compares
// the parsed frame with them. The grid comes first: RandomGrid redraws until GridValid accepts it,
// then RandomChannel reads its envelope count and resolutions and fills in values within the
// limits of the frame check. References into the frame before come from a History and are mapped
// through the band tables of a Fixture, so writer and parser must work with the same tables and
// history. ExpectChannel relies on the band counts that RandomChannel stored.
inline SbrHeader ToHeader(const sbrtest::Header& h) {
  SbrHeader o{};
  o.bs_amp_res = h.amp_res;
  o.bs_start_freq = h.start_freq;
  o.bs_stop_freq = h.stop_freq;
  o.bs_xover_band = h.xover_band;
  // A field of a group that is not sent may hold anything in h, so the fallback is taken: with
  // extra_1 clear, a freq_scale of 3 still gives 2.
  o.bs_freq_scale = h.extra_1 ? h.freq_scale : 2;
  o.bs_alter_scale = h.extra_1 ? h.alter_scale : 1;
  o.bs_noise_bands = h.extra_1 ? h.noise_bands : 2;
  o.bs_limiter_bands = h.extra_2 ? h.limiter_bands : 2;
  o.bs_limiter_gains = h.extra_2 ? h.limiter_gains : 2;
  o.bs_interpol_freq = h.extra_2 ? h.interpol_freq : 1;
  o.bs_smoothing_mode = h.extra_2 ? h.smoothing_mode : 1;
  o.bs_header_extra_1 = h.extra_1;
  o.bs_header_extra_2 = h.extra_2;
  return o;
}

// The 48 kHz tables: N_high 16, N_low 8, N_Q 4.
struct Fixture {
  SbrBandTables t{};
  explicit Fixture(const SbrBandTables& tables) : t(tables) {}
  // The ASSERT macros of gtest cannot be used in a constructor, so a failed table build is
  // reported but the test runs on.
  Fixture() {
    EXPECT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
    EXPECT_EQ(sbr_build_band_tables(&t, 0, 2), DecResult::kOk);
  }
  void Prefill(SbrFrameData* f) const {
    f->n_all = t.n_high;
    f->n_high = t.n_high;
    f->n_low = t.n_low;
    f->n_q = t.n_q;
    f->invf_count = t.n_q;
  }
  int Bands(int res) const { return res ? t.n_high : t.n_low; }
  // Index into the previous envelope (resolution prev_res) that band k of resolution res refers to
  // (ISO/IEC 14496-3, 4.6.18.3.2: equal start edges, or the low band containing the high band).
  int RefIndex(int k, int res, int prev_res) const {
    if (res == prev_res) return k;
    if (res == 0) {
      // With 16 high and 8 low bands, each low edge is every second high edge, so low band 3
      // refers to high band 6.
      for (int g = 0; g <= t.n_high; ++g) {
        if (t.f_high[g] == t.f_low[k]) return g;
      }
    } else {
      // The upper edge is excluded, so high bands 6 and 7 both refer to low band 3, and high band
      // 8 to low band 4.
      for (int g = 0; g < t.n_low; ++g) {
        if (t.f_low[g] <= t.f_high[k] && t.f_high[k] < t.f_low[g + 1]) return g;
      }
    }
    ADD_FAILURE() << "no reference band";
    return 0;
  }
};

// Envelope borders of a grid as the standard defines them; false when not strictly increasing or
// when the middle noise border is out of range.
inline bool GridValid(const sbrtest::Grid& g, int slots = 15, int max_env = 5) {
  if (g.frame_class == 0) return g.NumEnv() <= max_env;
  const int n = g.NumEnv();
  if (n > max_env) return false;
  // Room for the borders of eight envelopes, so max_env must not exceed 8.
  int te[9];
  te[0] = g.var_bord_0;
  // Leading borders run forward from the start, trailing ones back from the end, and together they
  // fill te. With 15 slots, var_bord_0 1, rel_bord_0 {0, 2}, var_bord_1 2 and rel_bord_1 {1}, the
  // four envelopes have the borders 1, 3, 9, 13, 17.
  for (int i = 0; i < g.num_rel_0; ++i) te[i + 1] = te[i] + 2 * g.rel_bord_0[i] + 2;
  te[n] = slots + g.var_bord_1;
  for (int i = 0; i < g.num_rel_1; ++i) te[n - 1 - i] = te[n - i] - 2 * g.rel_bord_1[i] - 2;
  for (int l = 0; l < n; ++l) {
    if (te[l + 1] <= te[l]) return false;
  }
  if (g.pointer >= (1 << g.PointerBits())) return false;
  if (n > 1) {
    const int p = g.pointer;
    // m is the envelope border at which the second noise floor starts, so it has to be an inner
    // one. For class 3 with four envelopes, pointer 3 gives border 2, while pointer 5 gives 0 and
    // is refused.
    const int m = g.frame_class == 2 ? (p == 0 ? 1 : p == 1 ? n - 1 : p - 1) : (p < 2 ? n - 1 : n + 1 - p);
    if (m < 1 || m > n - 1) return false;
  }
  return true;
}

inline sbrtest::Grid RandomGrid(std::mt19937& rng, int slots = 15, int max_env = 5) {
  for (;;) {
    sbrtest::Grid g;
    g.frame_class = static_cast<int>(rng() % 4);
    if (g.frame_class == 0) {
      // The exponent gives 1, 2 or 4 envelopes, and 8 only where max_env allows them. This path
      // returns without GridValid, so max_env must be at least 4.
      g.env_exp = static_cast<int>(rng() % (max_env >= 8 ? 4 : 3));
      g.fixfix_res = static_cast<int>(rng() % 2);
      // RandomChannel reads freq_res for every class, so the single FIXFIX resolution is copied to
      // each envelope.
      for (int l = 0; l < 8; ++l) g.freq_res[l] = g.fixfix_res;
      return g;
    }
    if (g.frame_class != 1) g.var_bord_0 = static_cast<int>(rng() % 4);
    if (g.frame_class != 2) g.var_bord_1 = static_cast<int>(rng() % 4);
    if (g.frame_class != 1) g.num_rel_0 = static_cast<int>(rng() % 4);
    if (g.frame_class != 2) g.num_rel_1 = static_cast<int>(rng() % 4);
    for (int i = 0; i < 4; ++i) {
      g.rel_bord_0[i] = i < g.num_rel_0 ? static_cast<int>(rng() % 4) : 0;
      g.rel_bord_1[i] = i < g.num_rel_1 ? static_cast<int>(rng() % 4) : 0;
    }
    // Drawn after the border counts, because the width of the pointer depends on the number of
    // envelopes.
    g.pointer = static_cast<int>(rng() % (1u << g.PointerBits()));
    for (int l = 0; l < 8; ++l) g.freq_res[l] = static_cast<int>(rng() % 2);
    if (GridValid(g, slots, max_env)) return g;
  }
}

// History of one channel as the caller keeps it: 1.5 dB steps.
struct History {
  int32_t env[64] = {};
  int res = 1;
  int32_t noise[64] = {};
};

// Random values for one channel with delta and time references computed from the band tables.
// `balance` makes a coupled pair's second channel (values doubled); `hist` may be null.
inline void RandomChannel(std::mt19937& rng, const Fixture& fx, sbrtest::Channel* c, int header_amp_res, bool balance,
                   const History* hist, bool allow_time) {
  const int a = sbrtest::EffectiveAmpRes(c->grid, header_amp_res);
  const int step = balance ? 2 : 1;
  const int hi = balance ? (a ? 24 : 48) : (a ? 30 : 60);  // keeps the frame check's rule 12 satisfied
  const int n_env = c->grid.NumEnv();
  for (int l = 0; l < n_env; ++l) {
    const int res = c->grid.freq_res[l];
    const int n = fx.Bands(res);
    c->env_bands[l] = n;
    const bool has_prev = l > 0 || hist != nullptr;
    c->df_env[l] = allow_time && has_prev ? static_cast<int>(rng() % 2) : 0;
    if (c->df_env[l]) {
      for (int k = 0; k < n; ++k) {
        int ref;
        if (l == 0) {
          const int g = fx.RefIndex(k, res, hist->res);
          // The history is in 1.5 dB steps; for a frame in 3 dB steps it is halved, so 41 becomes
          // 20.
          ref = a ? (hist->env[g] >> 1) : hist->env[g];
        } else {
          ref = c->env[l - 1][fx.RefIndex(k, res, c->grid.freq_res[l - 1])];
        }
        c->env_ref[l][k] = ref;
        int v;
        // Ends as long as ref lies between 0 and hi, since a delta of 0 is then accepted.
        do {
          v = ref + step * (static_cast<int>(rng() % 11) - 5);
        } while (v < 0 || v > hi);
        c->env[l][k] = v;
      }
    } else {
      for (int k = 0; k < n; ++k) {
        int v;
        do {
          v = k == 0 ? step * static_cast<int>(rng() % (hi / step + 1))
                     : c->env[l][k - 1] + step * (static_cast<int>(rng() % 9) - 4);
        } while (v < 0 || v > hi);
        c->env[l][k] = v;
      }
    }
  }
  c->noise_bands = fx.t.n_q;
  for (int i = 0; i < c->grid.NumNoise(); ++i) {
    const bool has_prev = i > 0 || hist != nullptr;
    c->df_noise[i] = allow_time && has_prev ? static_cast<int>(rng() % 2) : 0;
    for (int k = 0; k < fx.t.n_q; ++k) {
      const int ref = c->df_noise[i] ? (i == 0 ? hist->noise[k] : c->noise[i - 1][k]) : 0;
      // Only the first floor refers outside the channel; the reference of a later one is the floor
      // before it.
      if (c->df_noise[i] && i == 0) c->noise_ref[0][k] = ref;
      int v;
      do {
        v = c->df_noise[i] ? ref + step * (static_cast<int>(rng() % 7) - 3)
            : k == 0      ? step * static_cast<int>(rng() % 13)
                          : c->noise[i][k - 1] + step * (static_cast<int>(rng() % 7) - 3);
      } while (v < 0 || v > 2 * 12);
      c->noise[i][k] = v;
    }
  }
  for (int i = 0; i < 8; ++i) c->invf[i] = static_cast<int>(rng() % 4);
  c->add_harmonic_flag = static_cast<int>(rng() % 2);
  // Flags from n_high up stay 0, because ExpectChannel compares all 64.
  for (int k = 0; k < 64; ++k) c->add_harmonic[k] = c->add_harmonic_flag && k < fx.t.n_high ? static_cast<int>(rng() % 2) : 0;
}

inline void ExpectGrid(const sbrtest::Grid& g, const SbrTimeGrid& p) {
  EXPECT_EQ(p.frame_class, g.frame_class);
  EXPECT_EQ(p.num_env, g.NumEnv());
  EXPECT_EQ(p.num_noise, g.NumNoise());
  if (g.frame_class != 0) {
    EXPECT_EQ(p.bs_var_bord_0, g.var_bord_0);
    EXPECT_EQ(p.bs_var_bord_1, g.var_bord_1);
    EXPECT_EQ(p.bs_num_rel_0, g.num_rel_0);
    EXPECT_EQ(p.bs_num_rel_1, g.num_rel_1);
    for (int i = 0; i < g.num_rel_0; ++i) EXPECT_EQ(p.bs_rel_bord_0[i], g.rel_bord_0[i]);
    for (int i = 0; i < g.num_rel_1; ++i) EXPECT_EQ(p.bs_rel_bord_1[i], g.rel_bord_1[i]);
    EXPECT_EQ(p.bs_pointer, g.pointer);
  }
  for (int l = 0; l < g.NumEnv(); ++l) EXPECT_EQ(p.freq_res[l], g.frame_class == 0 ? g.fixfix_res : g.freq_res[l]) << l;
}

inline void ExpectChannel(const sbrtest::Channel& c, const SbrFrameData& f, int invf_count) {
  ExpectGrid(c.grid, f.grid);
  for (int l = 0; l < c.grid.NumEnv(); ++l) {
    EXPECT_EQ(f.bs_df_env[l], c.df_env[l]);
    // The ASSERT ends this function at the first wrong band, not the calling test.
    for (int k = 0; k < c.env_bands[l]; ++k) ASSERT_EQ(f.env[l][k], c.env[l][k]) << "env " << l << " band " << k;
  }
  for (int i = 0; i < c.grid.NumNoise(); ++i) {
    EXPECT_EQ(f.bs_df_noise[i], c.df_noise[i]);
    for (int k = 0; k < c.noise_bands; ++k) ASSERT_EQ(f.noise[i][k], c.noise[i][k]) << "noise " << i << " band " << k;
  }
  for (int i = 0; i < invf_count; ++i) EXPECT_EQ(f.bs_invf_mode[i], c.invf[i]);
  EXPECT_EQ(f.bs_add_harmonic_flag, c.add_harmonic_flag);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(f.bs_add_harmonic[k], c.add_harmonic[k]) << k;
}

inline BitReader Reader(const BitWriter& w) {
  BitReader br;
  bitreader_init(&br, w.bytes().data(), w.bits());
  return br;
}

inline void FillHistory(SbrFrameData* f, const History* h, const Fixture& fx) {
  // The frame borrows the arrays of h, which must outlive the parse. A null h leaves null
  // pointers, so there is no frame to refer to.
  f->prev_env = h ? h->env : nullptr;
  f->prev_noise = h ? h->noise : nullptr;
  f->prev_freq_res = h ? h->res : 0;
  f->prev_n_high = fx.t.n_high;
  f->prev_n_low = fx.t.n_low;
}

inline History RandomHistory(std::mt19937& rng, bool balance) {
  History h;
  h.res = static_cast<int>(rng() % 2);
  for (int k = 0; k < 64; ++k) {
    // The ranges equal the limits of RandomChannel at 1.5 dB steps, 60 or 48 for envelopes and 24
    // for noise, so its redraws can end.
    h.env[k] = balance ? 2 * static_cast<int>(rng() % 25) : static_cast<int>(rng() % 61);
    h.noise[k] = balance ? 2 * static_cast<int>(rng() % 13) : static_cast<int>(rng() % 25);
  }
  return h;
}

}  // namespace sbrrand
