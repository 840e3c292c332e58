// SBR data of USAC elements: random element sequences written from the syntax of
// ISO/IEC 23003-3 and read back against the kept history, and the edge cases of the reader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/aac/sbr_random_frames.h"
#include "codec/aac/sbr_usac.h"
#include "codec/aac/sbr_usac_writer.h"

namespace sbr_usac_test {

using namespace sbrrand;

namespace {

// Writes USAC SBR elements with the test writer, reads them back with sbr_read_usac_element and
// compares the result. The long random test keeps a Model beside the reader's SbrElementHistory:
// an element is drawn from the Model, written, read and compared with expectations that still use
// the old Model, and only then is the Model updated. The shorter tests build a few elements by
// hand to pin down inherited headers, error codes, the start slot of PVC frames and pairs with a
// PVC mode; the last one feeds random bytes. State between elements lives in the history passed
// in, so calls that share one depend on their order.
constexpr int kSlots = 16;

// The configuration's default header (48 kHz, ratio 2: N_high 16, N_low 8, N_Q 4).
SbrHeader DefaultHeader() {
  SbrHeader h{};
  // Start, stop, the two scales and the noise bands equal the arguments Fixture passes to its
  // table build. If they part, the writer codes a different number of bands than the reader
  // expects.
  h.bs_start_freq = 5;
  h.bs_stop_freq = 9;
  h.bs_freq_scale = 2;
  h.bs_alter_scale = 1;
  h.bs_noise_bands = 2;
  // This and the next three differ from the fallback values 2, 2, 1 and 1 of a sent header without
  // extra_2, so the test can tell which of the two is in force.
  h.bs_limiter_bands = 1;
  h.bs_limiter_gains = 3;
  h.bs_interpol_freq = 0;
  h.bs_smoothing_mode = 0;
  return h;
}

SbrUsacConfig Config(const SbrHeader* dflt, int channels, int harmonic, int pvc, int inter_tes) {
  // The config holds the pointer, so dflt must outlive it. The 0 after the sample rate goes with
  // ratio 2; the ratio 4 case further down passes 1.
  return SbrUsacConfig{channels, harmonic, pvc, inter_tes, 48000, 0, kSlots, dflt};
}

// What a writer must know of the reader's history to code time deltas and PVC continuity.
struct Model {
  History ch[2];
  bool ch_valid[2] = {};
  // Equals neither 0 nor 1, so the first pair takes no time references from before it.
  int coupling = -1;
  bool valid = false;
  // Counted in slots from the start of its own frame. The next frame starts at last_border -
  // kSlots, so 18 means slot 2.
  int last_border = 0;
  bool prev_pvc = false;
  int last_pvc_id = 0;
  int pvc_mode = 0;
  int amp_res = 0;
};

void RandomTes(std::mt19937& rng, sbrtest::Channel* c) {
  for (int l = 0; l < 8; ++l) {
    c->temp_shape[l] = static_cast<int>(rng() % 2);
    c->temp_shape_mode[l] = c->temp_shape[l] ? static_cast<int>(rng() % 4) : 0;
  }
}

sbrtest::Harmonic RandomHarmonic(std::mt19937& rng) {
  sbrtest::Harmonic h;
  h.patching_mode = static_cast<int>(rng() % 2);
  // The other fields are sent only with patching mode 0; otherwise they keep their initial values,
  // which the test then expects from the reader.
  if (!h.patching_mode) {
    h.oversampling = static_cast<int>(rng() % 2);
    h.pitch_flag = static_cast<int>(rng() % 2);
    h.pitch = h.pitch_flag ? static_cast<int>(rng() % 128) : 0;
  }
  return h;
}

sbrtest::Pvc RandomPvc(std::mt19937& rng, int s) {
  sbrtest::Pvc p;
  p.var_len = static_cast<int>(rng() % 4);
  // 0 means no noise border; otherwise it lies after the start slot, so s = 2 gives 3 to 15. s
  // must stay below 15, and the borders drawn in this test keep it at 3 or less.
  p.noise_position = rng() % 2 ? 0 : s + 1 + static_cast<int>(rng() % static_cast<unsigned>(15 - s));
  p.div_mode = static_cast<int>(rng() % 8);
  p.ns_mode = static_cast<int>(rng() % 2);
  p.reuse = static_cast<int>(rng() % 2);
  for (int& id : p.ids) id = static_cast<int>(rng() % 128);
  for (int& g : p.group_new) g = static_cast<int>(rng() % 2);
  int sum = 0;
  for (int i = 0; i < p.div_mode && p.div_mode <= 3; ++i) {
    // The length field narrows as slots are used up, and a run covers one slot more than its field
    // says. In mode 3 the first run may take 14 slots (field 13); the field then has one bit, and
    // both later runs get exactly one slot.
    const int bits = sum < 7 ? 4 : sum < 11 ? 3 : sum < 13 ? 2 : 1;
    const int room = 16 - sum - (p.div_mode - 1 - i);  // the runs after this one need a slot each
    const int most = std::min((1 << bits) - 1, room - 1);
    p.lengths[i] = static_cast<int>(rng() % static_cast<unsigned>(most + 1));
    sum += p.lengths[i] + 1;
  }
  // With -1 no position is sent, and the reader is expected to give 31.
  p.sin_position = rng() % 2 ? -1 : static_cast<int>(rng() % 32);
  return p;
}

void ExpectTes(const sbrtest::Channel& c, const SbrFrameData& f, bool inter_tes) {
  for (int l = 0; l < c.grid.NumEnv(); ++l) {
    // The writer gets the same inter_tes flag, so without the tool the drawn shapes do not reach
    // the stream and 0 is expected.
    EXPECT_EQ(f.bs_temp_shape[l], inter_tes ? c.temp_shape[l] : 0) << l;
    EXPECT_EQ(f.bs_inter_temp_shape_mode[l], inter_tes ? c.temp_shape_mode[l] : 0) << l;
  }
}

void Remember(const sbrtest::Channel& c, int amp_res_header, History* h) {
  const int last = c.grid.NumEnv() - 1;
  const int a = sbrtest::EffectiveAmpRes(c.grid, amp_res_header);
  // Kept in 1.5 dB steps whatever the frame used: a value of 20 in 3 dB steps becomes 40, which
  // RandomChannel halves again if the next frame is in 3 dB steps. Only the last envelope and the
  // last noise floor matter, as the next frame refers to nothing earlier.
  for (int k = 0; k < c.env_bands[last]; ++k) h->env[k] = c.env[last][k] * (a ? 2 : 1);
  h->res = c.grid.frame_class == 0 ? c.grid.fixfix_res : c.grid.freq_res[last];
  for (int k = 0; k < 64; ++k) h->noise[k] = c.noise[c.grid.NumNoise() - 1][k];
}

// Classes 0 and 2 end on the frame boundary; 1 and 3 end var_bord_1 slots after it, so 2 gives 18.
int LastBorder(const sbrtest::Grid& g) { return g.frame_class == 0 || g.frame_class == 2 ? kSlots : kSlots + g.var_bord_1; }

struct Variant {
  int channels, harmonic, pvc, inter_tes;
};

}  // namespace

TEST(SbrUsacTest, RandomElementSequencesReadBackAgainstTheHistory) {
  const SbrHeader dflt = DefaultHeader();
  const Fixture fx;
  const int nq = fx.t.n_q, nh = fx.t.n_high;
  // The fixed seed makes the run repeatable. Adding or moving a draw changes the frames after it
  // and with them the counts tested at the end.
  std::mt19937 rng(35);
  int pvc_frames = 0, coupled = 0, time_coded = 0;
  int div_modes[8] = {};
  for (const Variant s : {Variant{1, 0, 0, 0}, Variant{1, 1, 1, 1}, Variant{1, 0, 1, 0}, Variant{2, 0, 0, 0},
                          Variant{2, 1, 1, 1}, Variant{2, 1, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << "channels " << s.channels << " harmonic " << s.harmonic << " pvc " << s.pvc
                                    << " inter-TES " << s.inter_tes);
    const SbrUsacConfig cfg = Config(&dflt, s.channels, s.harmonic, s.pvc, s.inter_tes);
    // History, element and Model start afresh for each variant and then serve all 120 elements, so
    // a wrong history update shows up in a later frame.
    auto hist = std::make_unique<SbrElementHistory>();
    auto el = std::make_unique<SbrUsacElement>();
    Model m;
    for (int n = 0; n < 120; ++n) {
      SCOPED_TRACE(n);
      // The first element must be independent, as it has nothing to inherit.
      const bool indep = n == 0 || rng() % 10 == 0;
      BitWriter w;
      sbrtest::UsacInfo info;
      info.amp_res = static_cast<int>(rng() % 2);
      info.preprocessing = static_cast<int>(rng() % 2);
      info.pvc_mode = s.pvc ? static_cast<int>(rng() % 3) : 0;
      sbrtest::UsacHeader header;
      header.use_default = static_cast<int>(rng() % 2);
      // Start and stop stay at the default header's values: fx is built once, so its band counts
      // must hold whichever header is in force.
      header.start_freq = dflt.bs_start_freq;
      header.stop_freq = dflt.bs_stop_freq;
      header.extra_1 = static_cast<int>(rng() % 2);
      header.extra_2 = static_cast<int>(rng() % 2);
      header.limiter_bands = static_cast<int>(rng() % 4);
      header.limiter_gains = static_cast<int>(rng() % 4);
      header.interpol_freq = static_cast<int>(rng() % 2);
      header.smoothing_mode = static_cast<int>(rng() % 2);
      const bool has_info = indep || rng() % 2;
      // An independent element carries both parts; otherwise the header can only come along with
      // the info.
      const bool has_header = indep || (has_info && rng() % 2);
      sbrtest::WriteInfoAndHeader(w, indep, s.pvc, has_info ? &info : nullptr, has_header ? &header : nullptr);
      const int amp = has_info ? info.amp_res : m.amp_res;
      const int pvc_mode = has_info ? info.pvc_mode : m.pvc_mode;

      sbrtest::Channel c[2];
      sbrtest::Harmonic harm[2];
      sbrtest::Pvc pvc;
      bool is_pvc = false;
      int coupling = 0;
      if (s.channels == 1) {
        if (s.harmonic) {
          harm[0] = RandomHarmonic(rng);
          sbrtest::WriteHarmonic(w, harm[0]);
        }
        is_pvc = pvc_mode != 0;
        if (is_pvc) {
          const int start = m.valid ? m.last_border - kSlots : 0;
          pvc = RandomPvc(rng, start);
          // A noise position splits the frame in two, so two noise floors are needed.
          // RandomChannel draws envelope values as well, but they are not compared for a PVC
          // frame.
          c[0].grid.env_exp = pvc.noise_position ? 1 : 0;
          c[0].grid.fixfix_res = 0;
          // A null history keeps the first envelope and the first noise floor frequency coded,
          // which an independent element requires.
          RandomChannel(rng, fx, &c[0], amp, false, !indep && m.ch_valid[0] ? &m.ch[0] : nullptr, true);
          sbrtest::WriteSinglePvc(w, c[0], pvc, nq, nh, indep);
          ++div_modes[pvc.div_mode];
        } else {
          c[0].grid = RandomGrid(rng, kSlots, 8);
          RandomChannel(rng, fx, &c[0], amp, false, !indep && m.ch_valid[0] ? &m.ch[0] : nullptr, true);
          RandomTes(rng, &c[0]);
          sbrtest::WriteSingleUsac(w, c[0], amp, nq, nh, indep, s.inter_tes);
        }
      } else {
        coupling = static_cast<int>(rng() % 2);
        // Time references across a change of coupling would mix level and balance values.
        const bool keep = coupling == m.coupling && !indep;
        c[0].grid = RandomGrid(rng, kSlots, 8);
        // A coupled pair shares one grid and, further down, one set of harmonic fields. Its second
        // channel holds balance values, which move in steps of 2.
        c[1].grid = coupling ? c[0].grid : RandomGrid(rng, kSlots, 8);
        RandomChannel(rng, fx, &c[0], amp, false, keep && m.ch_valid[0] ? &m.ch[0] : nullptr, true);
        RandomChannel(rng, fx, &c[1], amp, coupling, keep && m.ch_valid[1] ? &m.ch[1] : nullptr, true);
        if (coupling) std::memcpy(c[1].invf, c[0].invf, sizeof(c[1].invf));  // sent once
        for (auto& ch : c) RandomTes(rng, &ch);
        harm[0] = RandomHarmonic(rng);
        harm[1] = coupling ? harm[0] : RandomHarmonic(rng);
        sbrtest::WritePairUsac(w, c[0], c[1], coupling, amp, nq, nh, indep, s.inter_tes, s.harmonic ? harm : nullptr);
        coupled += coupling;
      }

      BitReader br = Reader(w);
      ASSERT_EQ(sbr_read_usac_element(&br, indep, &cfg, el.get(), hist.get()), DecResult::kOk);
      // The reader must stop on the last bit written. A field read too short or too long shows
      // here even when its value happens to fit.
      EXPECT_EQ(bitreader_position(&br), w.bits());
      const SbrUsacElement& e = *el;
      EXPECT_EQ(e.sbr_info_present, has_info ? 1 : 0);
      EXPECT_EQ(e.sbr_header_present, has_header ? 1 : 0);
      EXPECT_EQ(e.bs_amp_res, amp);
      EXPECT_EQ(e.header.bs_amp_res, amp);
      EXPECT_EQ(e.bs_pvc_mode, pvc_mode);
      if (has_header) {
        EXPECT_EQ(e.sbr_use_dflt_header, header.use_default);
        const bool own = !header.use_default;
        // Three sources are possible: the default header gives 1, a sent header with extra_2 its
        // own value, and one without extra_2 the fallback 2.
        EXPECT_EQ(e.header.bs_limiter_bands, own ? (header.extra_2 ? header.limiter_bands : 2) : dflt.bs_limiter_bands);
        EXPECT_EQ(e.header.bs_limiter_gains, own ? (header.extra_2 ? header.limiter_gains : 2) : dflt.bs_limiter_gains);
        EXPECT_EQ(e.header.bs_interpol_freq, own ? (header.extra_2 ? header.interpol_freq : 1) : dflt.bs_interpol_freq);
        EXPECT_EQ(e.header.bs_smoothing_mode, own ? (header.extra_2 ? header.smoothing_mode : 1) : dflt.bs_smoothing_mode);
      }
      EXPECT_EQ(e.channels, s.channels);
      EXPECT_EQ(e.bs_coupling, coupling);
      for (int ch = 0; ch < s.channels; ++ch) {
        const SbrFrameData& f = e.frame[ch];
        // Pairs draw harm even without the harmonic tool, but it is not written then, so the
        // initial values are expected.
        const sbrtest::Harmonic want = s.harmonic ? harm[ch] : sbrtest::Harmonic{};
        EXPECT_EQ(e.patching_mode[ch], want.patching_mode);
        EXPECT_EQ(e.oversampling_flag[ch], want.oversampling);
        EXPECT_EQ(e.pitch_in_bins[ch], want.pitch);
        EXPECT_EQ(f.pitch_in_bins, want.pitch);
        if (is_pvc) {
          for (int i = 0; i < c[0].grid.NumNoise(); ++i) {
            EXPECT_EQ(f.bs_df_noise[i], c[0].df_noise[i]);
            for (int k = 0; k < nq; ++k) ASSERT_EQ(f.noise[i][k], c[0].noise[i][k]) << i << " " << k;
          }
          for (int i = 0; i < nq; ++i) EXPECT_EQ(f.bs_invf_mode[i], c[0].invf[i]);
          EXPECT_EQ(f.pvc_mode, pvc_mode);
          EXPECT_EQ(f.pvc_ns, pvc_mode == 1 ? (pvc.ns_mode ? 4 : 16) : (pvc.ns_mode ? 3 : 12));
          // A dependent frame may go on with the last id of the PVC frame before it, so the Model
          // must still hold the old id here.
          const std::vector<int> ids = sbrtest::PvcIds(pvc, m.last_pvc_id, indep);
          for (int t = 0; t < 16; ++t) ASSERT_EQ(f.pvc_id[t], ids[t]) << "slot " << t;
          const int start = m.valid ? m.last_border - kSlots : 0;
          EXPECT_EQ(f.grid.t_e[0], start);
          EXPECT_EQ(f.grid.t_q[0], start);
          EXPECT_EQ(f.pvc_start_slot, m.prev_pvc ? 0 : start);
          EXPECT_EQ(f.grid.t_e[f.grid.num_env], 16 + pvc.var_len);
          EXPECT_EQ(f.pvc_noise_position, pvc.noise_position);
          EXPECT_EQ(f.bs_add_harmonic_flag, c[0].add_harmonic_flag);
          EXPECT_EQ(f.pvc_sin_position, c[0].add_harmonic_flag && pvc.sin_position >= 0 ? pvc.sin_position : 31);
        } else {
          SCOPED_TRACE(testing::Message() << "channel " << ch << " coupling " << coupling << " indep " << indep
                                          << " amp " << amp << " prev res " << m.ch[ch].res << " res "
                                          << c[ch].grid.freq_res[0] << " class " << c[ch].grid.frame_class
                                          << " df " << c[ch].df_env[0]);
          ExpectChannel(c[ch], f, nq);
          ExpectTes(c[ch], f, s.inter_tes);
          EXPECT_EQ(f.pvc_mode, 0);
          for (int l = 0; l < c[ch].grid.NumEnv(); ++l) time_coded += c[ch].df_env[l];
        }
      }

      // The model follows the history rules.
      m.amp_res = amp;
      m.pvc_mode = pvc_mode;
      for (int ch = 0; ch < s.channels; ++ch) {
        if (is_pvc) {
          // The kept envelope stays that of the last frame that was not PVC. If there was none, it
          // is all 0 at high resolution, and later time deltas refer to that.
          for (int k = 0; k < 64; ++k) m.ch[ch].noise[k] = c[ch].noise[c[ch].grid.NumNoise() - 1][k];
        } else {
          Remember(c[ch], amp, &m.ch[ch]);
        }
        m.ch_valid[ch] = true;
      }
      m.coupling = coupling;
      m.valid = true;
      m.prev_pvc = is_pvc;
      // Channel 0 alone decides, which is enough because the border is used only for PVC frames,
      // and these occur here in mono only.
      m.last_border = is_pvc ? 16 + pvc.var_len : LastBorder(c[0].grid);
      if (is_pvc) m.last_pvc_id = sbrtest::PvcIds(pvc, m.last_pvc_id, indep)[15];
      pvc_frames += is_pvc;
    }
  }
  // These minimums make the test fail if the draws stop reaching PVC, coupling, time coding or one
  // of the division modes.
  EXPECT_GT(pvc_frames, 40);
  EXPECT_GT(coupled, 40);
  EXPECT_GT(time_coded, 100);
  for (int d = 0; d < 8; ++d) EXPECT_GT(div_modes[d], 0) << "division mode " << d;
}

namespace {

// A mono element with SbrInfo (and, when independent, SbrHeader with the default header) and a
// FIXFIX frame of one envelope.
void WritePlainMono(BitWriter& w, bool indep, const sbrtest::UsacInfo* info, const sbrtest::UsacHeader* header,
                    int xover, int last_border = 16) {
  // The tables follow xover because the band counts given to the writer come from them. xover must
  // be the crossover the reader has in force, whether sent here or kept from before.
  SbrBandTables t{};
  EXPECT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
  EXPECT_EQ(sbr_build_band_tables(&t, xover, 2), DecResult::kOk);
  const Fixture fx(t);
  sbrtest::WriteInfoAndHeader(w, indep, false, info, header);
  sbrtest::Channel c;
  c.grid.frame_class = last_border == 16 ? 0 : 1;
  c.grid.var_bord_1 = last_border - 16;
  c.grid.freq_res[0] = 1;
  c.env_bands[0] = fx.t.n_high;
  c.noise_bands = fx.t.n_q;
  // Without info, 0 is passed although a kept resolution may be 1; a single FIXFIX envelope is
  // coded in 1.5 dB steps in either case.
  sbrtest::WriteSingleUsac(w, c, info != nullptr ? info->amp_res : 0, fx.t.n_q, fx.t.n_high, indep, false);
}

}  // namespace

TEST(SbrUsacTest, HeaderInForceWithoutSbrInfo) {
  const SbrHeader dflt = DefaultHeader();
  const SbrUsacConfig cfg = Config(&dflt, 1, 0, 0, 0);
  auto el = std::make_unique<SbrUsacElement>();
  // No history: nothing kept, so the element's fields stay 0 and the default header is in force.
  BitWriter w;
  WritePlainMono(w, false, nullptr, nullptr, 0);
  BitReader br = Reader(w);
  ASSERT_EQ(sbr_read_usac_element(&br, 0, &cfg, el.get(), nullptr), DecResult::kOk);
  EXPECT_EQ(el->sbr_info_present, 0);
  EXPECT_EQ(el->bs_amp_res, 0);
  EXPECT_EQ(el->bs_xover_band, 0);
  EXPECT_EQ(el->bs_pvc_mode, 0);
  EXPECT_TRUE(sbr_header_equal(&el->header, &dflt));

  // sbrUseDfltHeader keeps SbrInfo's amplitude resolution and crossover.
  auto hist = std::make_unique<SbrElementHistory>();
  sbrtest::UsacInfo info;
  info.amp_res = 1;
  info.xover_band = 1;
  info.preprocessing = 1;
  sbrtest::UsacHeader header;
  BitWriter w2;
  WritePlainMono(w2, true, &info, &header, 1);
  br = Reader(w2);
  ASSERT_EQ(sbr_read_usac_element(&br, 1, &cfg, el.get(), hist.get()), DecResult::kOk);
  EXPECT_EQ(el->sbr_use_dflt_header, 1);
  EXPECT_EQ(el->header.bs_amp_res, 1);
  EXPECT_EQ(el->header.bs_xover_band, 1);
  EXPECT_EQ(el->header.bs_limiter_gains, dflt.bs_limiter_gains);
  EXPECT_EQ(el->header.bs_interpol_freq, dflt.bs_interpol_freq);

  // The next element without SbrInfo takes them from the kept header and history.
  BitWriter w3;
  // Nothing in this stream tells the crossover, so a reader that fell back to 0 would expect other
  // band counts.
  WritePlainMono(w3, false, nullptr, nullptr, 1);
  br = Reader(w3);
  ASSERT_EQ(sbr_read_usac_element(&br, 0, &cfg, el.get(), hist.get()), DecResult::kOk);
  EXPECT_EQ(el->bs_amp_res, 1);
  EXPECT_EQ(el->bs_xover_band, 1);
  EXPECT_EQ(el->bs_sbr_preprocessing, 1);
  EXPECT_EQ(el->header.bs_xover_band, 1);
}

// The blocks share hist and run in order: the first must leave header_kept at 0, so that the check
// after the second shows the second one set it.
TEST(SbrUsacTest, ErrorsOfTheElement) {
  const SbrHeader dflt = DefaultHeader();
  auto el = std::make_unique<SbrUsacElement>();
  auto hist = std::make_unique<SbrElementHistory>();
  const SbrUsacConfig mono_pvc = Config(&dflt, 1, 0, 1, 0);

  // bs_pvc_mode 3: -6 before any channel data, history untouched.
  {
    BitWriter w;
    sbrtest::UsacInfo info;
    info.pvc_mode = 3;
    // No header is written although the element is independent, because the mode must be refused
    // before the reader gets that far.
    sbrtest::WriteInfoAndHeader(w, true, true, &info, nullptr);
    BitReader br = Reader(w);
    EXPECT_EQ(sbr_read_usac_element(&br, 1, &mono_pvc, el.get(), hist.get()), DecResult::kSbrPvcMode);
    EXPECT_EQ(hist->header_kept, 0);
  }
  // Division mode 2 with lengths past the 16 slots: -33 inside, -5 returned.
  {
    BitWriter w;
    sbrtest::UsacInfo info;
    info.pvc_mode = 1;
    sbrtest::UsacHeader header;
    sbrtest::WriteInfoAndHeader(w, true, true, &info, &header);
    // Put field by field to get runs past the frame. The first length, 15, uses up all 16 slots,
    // so the second length field is only one bit wide.
    w.Put(0, 4);   // noise position
    w.Put(0, 1);   // no variable length
    w.Put(0, 8);   // invf (N_Q 4)
    w.Put(2, 3);   // division mode 2
    w.Put(0, 1);
    w.Put(5, 7);   // first pvcID
    w.Put(15, 4);  // 16 slots
    w.Put(6, 7);
    w.Put(1, 1);   // 2 more: 18
    w.Put(9, 7);
    // Padding, so that the error comes from the run length and not from the end of the data.
    for (int i = 0; i < 64; ++i) w.Put(0, 1);
    BitReader br = Reader(w);
    SbrFrameData f{};
    const Fixture fx;
    fx.Prefill(&f);
    EXPECT_EQ(sbr_read_usac_element(&br, 1, &mono_pvc, el.get(), hist.get()), DecResult::kSbrElement);
    // The worker itself reports the run past the frame.
    BitWriter p;
    p.Put(0, 4);
    p.Put(0, 1);
    p.Put(0, 8);
    p.Put(2, 3);
    p.Put(0, 1);
    p.Put(5, 7);
    p.Put(15, 4);  // 16 slots
    p.Put(6, 7);
    p.Put(1, 1);   // 2 more: 18
    p.Put(9, 7);
    BitReader pr = Reader(p);
    EXPECT_EQ(sbr_read_single_pvc(&pr, &dflt, &f, 16, 1, 1, 0), DecResult::kSbrPvcLength);
  }
  // The history holds the header of the failed element (a header arrived) but no frame.
  EXPECT_EQ(hist->header_kept, 1);
  EXPECT_EQ(hist->valid, 0);

  // Crossover band 17 at ratio 4 (38.4 kHz, start 12, stop 8: master 16 17 19 ...).
  {
    SbrHeader h4{};
    h4.bs_start_freq = 12;
    h4.bs_stop_freq = 8;
    h4.bs_freq_scale = 3;
    h4.bs_alter_scale = 1;
    h4.bs_noise_bands = 1;
    h4.bs_limiter_bands = 2;
    h4.bs_limiter_gains = 2;
    h4.bs_interpol_freq = 1;
    h4.bs_smoothing_mode = 1;
    SbrUsacConfig c4{1, 0, 0, 0, 38400, 1, 16, &h4};
    // Crossover 0 starts at band 16 and must pass, which shows that the rest of the setup is
    // valid; 1 starts at 17 and must fail.
    for (const int xover : {0, 1}) {
      BitWriter w;
      sbrtest::UsacInfo info;
      info.xover_band = xover;
      sbrtest::UsacHeader header;
      sbrtest::WriteInfoAndHeader(w, true, false, &info, &header);
      sbrtest::Channel c;
      c.grid.freq_res[0] = 1;
      c.env_bands[0] = 10;
      c.noise_bands = 1;
      sbrtest::WriteSingleUsac(w, c, 0, 1, 10, true, false);
      BitReader br = Reader(w);
      EXPECT_EQ(sbr_read_usac_element(&br, 1, &c4, el.get(), nullptr),
                xover == 0 ? DecResult::kOk : DecResult::kSbrBands)
          << xover;
    }
  }
  // Missing arguments and channel counts.
  {
    BitWriter w;
    // With 32 bits in the stream, kNoData has to come from the arguments and not from an empty
    // input.
    w.Put(0, 32);
    BitReader br = Reader(w);
    SbrUsacConfig bad = mono_pvc;
    EXPECT_EQ(sbr_read_usac_element(nullptr, 1, &mono_pvc, el.get(), nullptr), DecResult::kNoData);
    EXPECT_EQ(sbr_read_usac_element(&br, 1, nullptr, el.get(), nullptr), DecResult::kNoData);
    EXPECT_EQ(sbr_read_usac_element(&br, 1, &mono_pvc, nullptr, nullptr), DecResult::kNoData);
    bad.default_header = nullptr;
    EXPECT_EQ(sbr_read_usac_element(&br, 1, &bad, el.get(), nullptr), DecResult::kNoData);
    bad = mono_pvc;
    bad.channels = 3;
    EXPECT_EQ(sbr_read_usac_element(&br, 1, &bad, el.get(), nullptr), DecResult::kNoData);
    bad.channels = 0;
    EXPECT_EQ(sbr_read_usac_element(&br, 1, &bad, el.get(), nullptr), DecResult::kNoData);
  }
}

TEST(SbrUsacTest, PvcStartSlotFollowsThePreviousFrame) {
  const SbrHeader dflt = DefaultHeader();
  const SbrUsacConfig cfg = Config(&dflt, 1, 0, 1, 0);
  auto el = std::make_unique<SbrUsacElement>();
  auto hist = std::make_unique<SbrElementHistory>();
  const Fixture fx;
  // A FIXVAR frame ending at 18, then a PVC frame: it starts at slot 2 and so does its prediction.
  {
    BitWriter w;
    sbrtest::UsacInfo info;
    sbrtest::UsacHeader header;
    sbrtest::WriteInfoAndHeader(w, true, true, &info, &header);
    sbrtest::Channel c;
    c.grid.frame_class = 1;
    c.grid.var_bord_1 = 2;
    c.grid.freq_res[0] = 1;
    c.env_bands[0] = fx.t.n_high;
    c.noise_bands = fx.t.n_q;
    sbrtest::WriteSingleUsac(w, c, 0, fx.t.n_q, fx.t.n_high, true, false);
    BitReader br = Reader(w);
    ASSERT_EQ(sbr_read_usac_element(&br, 1, &cfg, el.get(), hist.get()), DecResult::kOk);
    EXPECT_EQ(hist->last_border, 18);
  }
  // Writes a dependent frame without a header and reads it with the shared history, so each call
  // starts from where the one before ended.
  auto pvc_frame = [&](int var_len, int noise_position) {
    BitWriter w;
    sbrtest::UsacInfo info;
    info.pvc_mode = 2;
    sbrtest::WriteInfoAndHeader(w, false, true, &info, nullptr);
    sbrtest::Channel c;
    c.grid.env_exp = noise_position ? 1 : 0;
    c.noise_bands = fx.t.n_q;
    sbrtest::Pvc p;
    p.var_len = var_len;
    p.noise_position = noise_position;
    p.div_mode = 7;
    for (int g = 0; g < 16; ++g) {
      p.group_new[g] = 1;
      // Sixteen different ids, 100 to 115 and so within seven bits, reveal a slot that gets the
      // wrong one.
      p.ids[g] = 100 + g;
    }
    sbrtest::WriteSinglePvc(w, c, p, fx.t.n_q, fx.t.n_high, false);
    BitReader br = Reader(w);
    const DecResult rc = sbr_read_usac_element(&br, 0, &cfg, el.get(), hist.get());
    // A refused element may stop anywhere, so the position is checked only on success.
    if (rc == DecResult::kOk) {
      EXPECT_EQ(bitreader_position(&br), w.bits());
    }
    return rc;
  };
  ASSERT_EQ(pvc_frame(2, 0), DecResult::kOk);
  // Refers into el, so the next pvc_frame call overwrites what it shows.
  const SbrFrameData& f = el->frame[0];
  EXPECT_EQ(f.grid.t_e[0], 2);
  EXPECT_EQ(f.grid.t_q[0], 2);
  EXPECT_EQ(f.pvc_start_slot, 2);
  for (int t = 0; t < 16; ++t) EXPECT_EQ(f.pvc_id[t], 100 + t) << "division mode 7: one group per slot";
  // After a PVC frame ending at 18, the next one keeps t_E[0] = 2 but predicts from slot 0.
  ASSERT_EQ(pvc_frame(3, 0), DecResult::kOk);
  EXPECT_EQ(el->frame[0].grid.t_e[0], 2);
  EXPECT_EQ(el->frame[0].pvc_start_slot, 0);
  // A noise border at or before the start slot is refused: this frame starts at 3.
  EXPECT_EQ(pvc_frame(0, 3), DecResult::kSbrElement);
}

TEST(SbrUsacTest, PairsAreCheckedEvenWithAPvcMode) {
  const SbrHeader dflt = DefaultHeader();
  const SbrUsacConfig cfg = Config(&dflt, 2, 0, 1, 0);
  auto el = std::make_unique<SbrUsacElement>();
  const Fixture fx;
  BitWriter w;
  sbrtest::UsacInfo info;
  info.pvc_mode = 1;
  sbrtest::UsacHeader header;
  sbrtest::WriteInfoAndHeader(w, true, true, &info, &header);
  sbrtest::Channel c[2];
  for (auto& ch : c) {
    ch.grid.freq_res[0] = 1;
    ch.env_bands[0] = fx.t.n_high;
    ch.noise_bands = fx.t.n_q;
  }
  c[1].env[0][3] = 80;  // above the plausible 70 (1.5 dB steps: one envelope codes at 1.5 dB)
  // The peak of 80 is reached and left in steps of 40, as a single jump of 80 exceeds 60, the
  // largest delta of the 1.5 dB code.
  c[1].env[0][2] = c[1].env[0][4] = 40;
  sbrtest::WritePairUsac(w, c[0], c[1], false, 1, fx.t.n_q, fx.t.n_high, true, false, nullptr);
  BitReader br = Reader(w);
  EXPECT_EQ(sbr_read_usac_element(&br, 1, &cfg, el.get(), nullptr), DecResult::kSbrCheck);
  // The element keeps the mode it was sent, while the frames of a pair are read as ordinary ones.
  EXPECT_EQ(el->bs_pvc_mode, 1);
  EXPECT_EQ(el->frame[1].pvc_mode, 0);
}

TEST(SbrUsacTest, TruncatedAndRandomInputNeverPassesUnchecked) {
  const SbrHeader dflt = DefaultHeader();
  std::mt19937 rng(9);
  auto el = std::make_unique<SbrUsacElement>();
  // Shared by all rounds, mono and pairs mixed, so the reader also meets a history that does not
  // match the element.
  auto hist = std::make_unique<SbrElementHistory>();
  int ok = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes(rng() % 40);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    const SbrUsacConfig cfg = Config(&dflt, 1 + static_cast<int>(rng() % 2), static_cast<int>(rng() % 2),
                                     static_cast<int>(rng() % 2), static_cast<int>(rng() % 2));
    BitReader br;
    bitreader_init(&br, bytes.data(), bytes.size() * 8);
    const int indep = static_cast<int>(rng() % 2);
    const DecResult rc = sbr_read_usac_element(&br, indep, &cfg, el.get(), hist.get());
    // An error is a good outcome for random bytes; only accepted elements have to pass the check
    // once more.
    if (rc != DecResult::kOk) continue;
    ++ok;
    for (int ch = 0; ch < el->channels; ++ch)
      EXPECT_EQ(sbr_check_usac_element(el.get(), &el->frame[ch], 16), DecResult::kOk);
  }
  // Without a single accepted element the check in the loop would not have run at all.
  EXPECT_GT(ok, 0);
}

}  // namespace sbr_usac_test
