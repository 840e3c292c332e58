#pragma once
// Test-side FD-only access-unit streams from the writer (no SBR, 1,024-line frames): random
// spectra, scale factors, noise filling and TNS over a given sequence of window layouts, and for
// pairs M/S and complex prediction with random bands and coefficients.
#include <cstdint>
#include <random>
#include <vector>

#include "codec/usac/usac_tables.h"
#include "testkit/codec/usac/usac_writer.h"

namespace usac_fd_streams {

struct StreamFrame {
  int seq;
  int shape;
  int grouping;
  int ms;         // pairs: ms_mask_present
  int complex;    // pairs with ms 3: complex_coef
  int pred_dir;
  int delta_time;
};

// sparsity: one line in `sparsity` (on average) carries a value.
inline void RandomChannel(usac_writer::FdChannel& ch, int rate, int length, std::mt19937& rng, bool tns,
                          unsigned sparsity = 3) {
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(rate, length, ch.ics.IsShort() ? 1 : 0, &bands, nullptr);
  ch.ics.max_sfb = bands - static_cast<int>(rng() % 3);
  ch.global_gain = 95 + static_cast<int>(rng() % 10);
  ch.noise_level = static_cast<int>(rng() % 8);
  ch.noise_offset = static_cast<int>(rng() % 32);
  const int groups = static_cast<int>(ch.ics.Groups().size());
  ch.sf.assign(static_cast<size_t>(ch.ics.max_sfb * groups), ch.global_gain);
  for (size_t i = 1; i < ch.sf.size(); ++i) ch.sf[i] = ch.sf[i - 1] + static_cast<int>(rng() % 5) - 2;
  const int n2 = ch.ics.IsShort() ? length / 8 : length;
  ch.lines.assign(static_cast<size_t>(ch.ics.Windows()), std::vector<int64_t>(static_cast<size_t>(n2), 0));
  for (auto& w : ch.lines)
    for (int k = 0; k < swb[ch.ics.max_sfb]; ++k)
      if (rng() % sparsity == 0) w[static_cast<size_t>(k)] = static_cast<int64_t>(rng() % 7) - 3;
  ch.tns_data_present = tns ? 1 : 0;
  ch.tns.clear();
  if (tns) {
    usac_writer::TnsWindow tw;
    tw.coef_res = 1;
    // Near the top band: the filter starts above USAC's TNS limit for long windows at 16 kHz.
    tw.filters.push_back({ch.ics.IsShort() ? 6 : 8, 4, static_cast<int>(rng() % 2), 0, {4, -3, 2, 1}});
    if (!ch.ics.IsShort()) tw.filters.push_back({20, 3, static_cast<int>(rng() % 2), 1, {2, -1, 1}});  // n_filt is 1 bit for short windows
    ch.tns.assign(static_cast<size_t>(ch.ics.Windows()), tw);
  }
  ch.arith_reset = static_cast<int>(rng() % 4 == 0);
}

// Where pairs run TNS: tns_on_lr alternates from frame to frame (0 on even frames: TNS on M/S or
// on downmix and residual, before the stereo tools), or M/S frames always take it on L/R.
// Debian's libfdk-aac2 decodes TNS before M/S (tns_on_lr 0 with ms_mask_present 1 or 2) to
// something else than TNS then M/S: even with one common filter over the same bands in both
// channels, where the order cannot matter (the two are the same linear map), it gives a different
// output for tns_on_lr 0 than for 1 (UsacDecoderTest.TnsBeforeOrAfterMsIsTheSameLinearMap).
// Streams for that oracle keep TNS on L/R in M/S frames; the prediction frames keep alternating.
// The common modes give both channels channel 0's filters (common_tns) and one max_sfb, with TNS
// before or after the stereo tools in every frame.
enum class PairTns { kAlternate, kOnLrInMsFrames, kCommonBeforeStereo, kCommonAfterStereo };

// Access units (usacIndependencyFlag first) of `count` frames cycling through `frames`, with noise
// filling; frame f is independent when f % independent_every == 0 (0: only the first).
inline std::vector<std::vector<uint8_t>> WriteStream(int rate, int channels, const std::vector<StreamFrame>& frames,
                                                     size_t count = 0, size_t independent_every = 0,
                                                     unsigned sparsity = 3, PairTns pair_tns = PairTns::kAlternate) {
  constexpr int kLen = 1024;
  if (count == 0) count = frames.size();
  std::mt19937 rng(static_cast<uint32_t>(rate + channels));
  usac_writer::ArithEncoder enc[2];
  usac_writer::PredHistory hist;
  std::vector<std::vector<uint8_t>> units;
  for (size_t f = 0; f < count; ++f) {
    const StreamFrame& fr = frames[f % frames.size()];
    const bool independent = f == 0 || (independent_every != 0 && f % independent_every == 0);
    usac_writer::BitWriter w;
    w.Put(independent ? 1 : 0, 1);
    if (channels == 1) {
      usac_writer::FdChannel ch;
      ch.ics = {fr.seq, fr.shape, 0, fr.grouping};
      RandomChannel(ch, rate, kLen, rng, f % 2 == 1, sparsity);
      int bands = 0;
      const int32_t* swb = usac_swb_offsets(rate, kLen, ch.ics.IsShort() ? 1 : 0, &bands, nullptr);
      usac_writer::WriteFdChannel(w, enc[0], ch, true, independent, true, true, kLen, swb[ch.ics.max_sfb]);
    } else {
      usac_writer::Cpe cpe;
      cpe.ics = {fr.seq, fr.shape, 0, fr.grouping};
      for (auto& ch : cpe.ch) {
        ch.ics = cpe.ics;
        RandomChannel(ch, rate, kLen, rng, true, sparsity);
      }
      cpe.ics.max_sfb = cpe.ch[0].ics.max_sfb;
      const bool common = pair_tns == PairTns::kCommonBeforeStereo || pair_tns == PairTns::kCommonAfterStereo;
      cpe.common_max_sfb = common || f % 3 == 0 ? 1 : 0;
      cpe.max_sfb1 = cpe.ch[1].ics.max_sfb;
      const int groups = static_cast<int>(cpe.ics.Groups().size());
      int bands = 0;
      const int32_t* swb = usac_swb_offsets(rate, kLen, cpe.ics.IsShort() ? 1 : 0, &bands, nullptr);
      if (cpe.common_max_sfb != 0) {
        // Channel 1 takes channel 0's max_sfb: trim its factors and lines to it.
        auto& ch = cpe.ch[1];
        ch.ics.max_sfb = cpe.ics.max_sfb;
        ch.sf.assign(static_cast<size_t>(ch.ics.max_sfb * groups), ch.global_gain);
        for (auto& l : ch.lines)
          for (size_t i = static_cast<size_t>(swb[ch.ics.max_sfb]); i < l.size(); ++i) l[i] = 0;
      }
      cpe.ms_mask_present = fr.ms;
      cpe.ms_used.assign(static_cast<size_t>(groups), std::vector<int>(64, 0));
      cpe.pred_used = cpe.ms_used;
      cpe.alpha_re = cpe.ms_used;
      cpe.alpha_im = cpe.ms_used;
      for (int g = 0; g < groups; ++g) {
        for (int b = 0; b < 64; ++b) {
          cpe.ms_used[g][b] = static_cast<int>(rng() % 2);
          cpe.pred_used[g][b] = static_cast<int>(rng() % 4 != 0);
          cpe.alpha_re[g][b] = static_cast<int>(rng() % 21) - 10;
          cpe.alpha_im[g][b] = static_cast<int>(rng() % 21) - 10;
        }
      }
      cpe.complex_coef = fr.complex;
      cpe.pred_dir = fr.pred_dir;
      cpe.delta_code_time = fr.delta_time;
      cpe.use_prev_frame = fr.delta_time;
      cpe.tns_active = 1;
      cpe.tns_on_lr = pair_tns == PairTns::kOnLrInMsFrames && fr.ms != 3 ? 1 : static_cast<int>(f % 2);
      cpe.tns_present_both = 1;
      if (common) {
        cpe.common_tns = 1;
        cpe.tns = cpe.ch[0].tns;
        cpe.tns_on_lr = pair_tns == PairTns::kCommonAfterStereo ? 1 : 0;
      }
      usac_writer::WriteCpe(w, enc, cpe, independent, true, kLen, swb[cpe.ch[0].ics.max_sfb],
                            swb[cpe.ch[1].ics.max_sfb], hist);
    }
    units.push_back(w.bytes());
  }
  return units;
}

// 16 kHz: 43 long bands, all below USAC's TNS limit; 24 kHz: 47.
inline const std::vector<StreamFrame> kMonoFrames = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0},    {1, 1, 0, 0, 0, 0, 0}, {2, 0, 0x5B, 0, 0, 0, 0},
    {2, 1, 0x00, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}, {3, 1, 0, 0, 0, 0, 0},
    {0, 1, 0, 0, 0, 0, 0}};
inline const std::vector<StreamFrame> kStereoFrames = {
    {0, 0, 0, 1, 0, 0, 0}, {0, 1, 0, 2, 0, 0, 0},   {0, 1, 0, 3, 0, 0, 1}, {0, 0, 0, 3, 1, 1, 1},
    {1, 1, 0, 3, 1, 0, 1}, {2, 0, 0x33, 3, 1, 1, 0}, {2, 0, 0x11, 3, 0, 0, 1}, {3, 1, 0, 3, 1, 0, 0},
    {0, 1, 0, 3, 1, 1, 1}, {0, 0, 0, 3, 1, 0, 1},   {1, 0, 0, 1, 0, 0, 0}, {2, 1, 0x7F, 2, 0, 0, 0},
    {3, 0, 0, 0, 0, 0, 0}};

}  // namespace usac_fd_streams
