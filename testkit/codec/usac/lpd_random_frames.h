/*
 * Draws the fields of one LPD frame from a caller's generator, so that tests can write it with
 * WriteLpdChannelStream and compare what comes back. RandomFrame walks the block layout of
 * lpd_mode as the writer does, appending ACELP, TCX and FAC entries in the order the writer
 * consumes them. LPC sets and subframes are filled even where the layout or ccfl leaves them
 * unwritten. The same generator state and arguments give the same frame.
 */
#pragma once
// Random lpd_channel_stream() fields that the test-side writer can code, for parser and decoder tests.
#include <random>
#include <vector>

#include "testkit/codec/usac/usac_lpd_writer.h"

namespace usac_writer {

inline AvqVector RandomAvq(std::mt19937& rng, int max_qn) {
  AvqVector a;
  const int pick = static_cast<int>(rng() % 6);
  // Yields 0, 2..4 or 5..max_qn, never 1, which the writer cannot code. max_qn must be at least 5,
  // or the modulus is zero.
  a.qn = pick == 0 ? 0 : pick < 4 ? pick + 1 : static_cast<int>(5 + rng() % static_cast<uint32_t>(max_qn - 4));
  int n, r;
  AvqSplit(a.qn, &n, &r);
  // For qn 12, r is 4 and n is 4, so the index has 16 bits.
  a.index = a.qn == 0 ? 0 : static_cast<uint32_t>(rng() & ((1u << (4 * n)) - 1));
  for (int& k : a.k) k = r > 0 ? static_cast<int>(rng() & ((1u << r) - 1)) : 0;
  return a;
}

inline FacFields RandomFac(std::mt19937& rng, int length, bool gain) {
  FacFields f;
  f.gain = gain ? static_cast<int>(rng() % 128) : -1;
  for (int i = 0; i < length / 8; ++i) f.vectors.push_back(RandomAvq(rng, 12));
  return f;
}

// A frame of random fields that the writer can code for this lpd_mode and history.
inline LpdFrameFields RandomFrame(std::mt19937& rng, int ccfl, int lpd_mode, int acelp_core_mode, int core_mode_last,
                           int fac_data_present) {
  LpdFrameFields f;
  f.acelp_core_mode = acelp_core_mode;
  f.lpd_mode = lpd_mode;
  f.bpf_control_info = static_cast<int>(rng() & 1);
  f.core_mode_last = core_mode_last;
  f.fac_data_present = fac_data_present;
  f.short_fac_flag = static_cast<int>(rng() & 1);
  int mod[4];
  LpdModes(lpd_mode, mod);
  const std::vector<int> widths = IcbWidths(acelp_core_mode);
  int last = -1;
  for (int k = 0; k < 4;) {
    // Must match the writer's condition, which takes the next FAC entry unchecked.
    const bool fac = k == 0 ? (core_mode_last == 1 && fac_data_present == 1)
                            : ((last == 0 && mod[k] > 0) || (last > 0 && mod[k] == 0));
    if (fac) f.fac.push_back(RandomFac(rng, ccfl / 8, false));
    if (mod[k] == 0) {
      AcelpBlockFields b;
      b.mean_energy = static_cast<int>(rng() & 3);
      for (int s = 0; s < 4; ++s) {
        const bool nine = s == 0 || (ccfl == 1024 && s == 2);
        b.sub[s].acb_index = static_cast<int>(rng() & (nine ? 511u : 63u));
        b.sub[s].ltp_filtering_flag = static_cast<int>(rng() & 1);
        for (size_t i = 0; i < widths.size(); ++i) b.sub[s].icb[i] = static_cast<int>(rng() & ((1u << widths[i]) - 1));
        b.sub[s].gains = static_cast<int>(rng() & 127);
      }
      f.acelp.push_back(b);
      last = 0;
      ++k;
      continue;
    }
    TcxBlockFields t;
    // With ccfl 1024, mod 1, 2 and 3 give 256, 512 and 1024 lines, spanning 1, 2 and 4 slots of k.
    const int lg = (ccfl / 4) << (mod[k] - 1);
    t.noise_factor = static_cast<int>(rng() & 7);
    t.global_gain = static_cast<int>(rng() & 127);
    t.arith_reset_flag = static_cast<int>(rng() & 1);
    t.lines.assign(static_cast<size_t>(lg), 0);
    // Lines from busy on stay zero, which lets the encoder use its stop symbol.
    const int busy = static_cast<int>(rng() % static_cast<uint32_t>(lg));
    for (int i = 0; i < busy; ++i) {
      if (rng() % 3 == 0) t.lines[static_cast<size_t>(i)] = static_cast<int>(rng() % 41) - 20;
    }
    f.tcx.push_back(t);
    last = mod[k];
    k += 1 << (mod[k] - 1);
  }
  for (int l = 0; l < 5; ++l) {
    LpcFields& p = f.lpc[l];
    p.mode = l == 4 ? 0 : l == 0 || l == 2 ? static_cast<int>(rng() % 2)
                    : l == 1 ? static_cast<int>(rng() % 3) : static_cast<int>(rng() % 4);
    p.index = static_cast<int>(rng() & 255);
    p.avq[0] = RandomAvq(rng, 16);
    p.avq[1] = RandomAvq(rng, 16);
  }
  // Pushed last because the writer emits this FAC after the LPC data.
  if (core_mode_last == 0 && fac_data_present == 1) f.fac.push_back(RandomFac(rng, f.short_fac_flag ? ccfl / 16 : ccfl / 8, true));
  return f;
}

}  // namespace usac_writer
