/*
 * Parses the LPD data of one channel into an LpdChannelStream: header fields, then the ACELP and
 * TCX blocks with FAC data at the transitions between them, then the LPC sets and an optional
 * closing FAC. Fields read early decide the presence and width of later ones, so the order of the
 * reads is the format and cannot be changed. The mod[] array derived from lpd_mode steers both the
 * block loop and the choice of LPC filters. FAC blocks share one running slot counter, and data
 * that does not fit the arrays is still read to keep the bit position right.
 */
#include "codec/usac/lpd_bitstream.h"

#include <cstring>

#include "codec/aac/dec_result.h"
#include "codec/usac/lpd_avq.h"
#include "codec/usac/lpd_fxp.h"

namespace {

// Index word widths of one ACELP subframe by acelp_core_mode (ISO/IEC 23003-3 acelp_coding()).
struct IcbLayout {
  int32_t words;
  int32_t width[kLpdIcbWords];
};
// The widths add up to 20, 28, 36, 44, 52, 64, 12 and 16 bits for modes 0 to 7, the sizes
// acelp_decode_icb accepts.
constexpr IcbLayout kIcb[8] = {
    {4, {5, 5, 5, 5}},          {4, {9, 9, 5, 5}},     {4, {9, 9, 9, 9}},     {4, {13, 13, 9, 9}},
    {4, {13, 13, 13, 13}},      {8, {2, 2, 2, 2, 14, 14, 14, 14}},             {4, {1, 5, 1, 5}},
    {4, {1, 5, 5, 5}},
};

// lpd_mode -> mod[] (ISO/IEC 23003-3, table of lpd_mode); false for 26..31.
bool ModesOf(int32_t lpd_mode, int32_t* mod) {
  // A mod value of 0 is an ACELP block; 1, 2 and 3 are TCX blocks spanning 1, 2 and 4 slots. Below
  // 16 each bit is one slot, so lpd_mode 5 gives 1 0 1 0.
  if (lpd_mode < 16) {
    for (int32_t k = 0; k < kLpdBlocks; ++k) mod[k] = (lpd_mode >> k) & 1;
  } else if (lpd_mode < 20) {
    // A block spanning several slots repeats its value in each of them; lpd_mode 18 gives 2 2 0 1.
    mod[0] = mod[1] = 2;
    mod[2] = lpd_mode & 1;
    mod[3] = (lpd_mode >> 1) & 1;
  } else if (lpd_mode < 24) {
    mod[0] = lpd_mode & 1;
    mod[1] = (lpd_mode >> 1) & 1;
    mod[2] = mod[3] = 2;
  } else if (lpd_mode == 24) {
    mod[0] = mod[1] = mod[2] = mod[3] = 2;
  } else if (lpd_mode == 25) {
    mod[0] = mod[1] = mod[2] = mod[3] = 3;
  } else {
    return false;
  }
  return true;
}

// fac_data(): optional gain, length / 8 vectors of nk_mode 1; at most kLpdFacMaxValues kept (in
// `lattice`, which may be null to drop them), then normalised when the length fits.
DecResult ReadFac(BitReader* r, int32_t use_gain, int32_t length, int32_t* lattice, int32_t* normalised,
                  int32_t* exponent, int32_t* gain_index) {
  // -1 marks a gain that was not sent, since 0 is a valid index.
  const int32_t gain = use_gain ? bitreader_read_int(r, 7) : -1;
  if (gain_index != nullptr) *gain_index = gain;
  for (int32_t v = 0; v < length / 8; ++v) {
    int32_t vec[8];
    if (lpd_avq_decode(r, 1, 1, vec) != DecResult::kOk) return DecResult::kLpdFac;
    // Vectors past the limit are decoded but not stored, because the reader must still move over
    // their bits.
    if (lattice != nullptr && 8 * v + 8 <= kLpdFacMaxValues) std::memcpy(lattice + 8 * v, vec, sizeof(vec));
  }
  if (lattice == nullptr || length > kLpdFacMaxValues) return DecResult::kOk;
  const int32_t count = length / 8 * 8;
  // The smallest headroom of all values becomes the common shift, so one exponent serves the whole
  // block. A value is normalised * 2^(exponent - 31): with d = 28, 5 is stored as 5 << 28 with
  // exponent 3.
  int32_t d = 31;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t n = fxp_norm(lattice[i]);
    if (n < d) d = n;
  }
  for (int32_t i = 0; i < count; ++i) normalised[i] = lattice[i] << d;
  *exponent = 31 - d;
  if (gain >= 0) {
    int32_t m, e;
    fxp_pow10_div28(gain, &m, &e);
    *exponent += e;
    // High word of the 64-bit product, doubled to stay in Q31; the gain's own exponent has already
    // gone into *exponent.
    for (int32_t i = 0; i < count; ++i)
      normalised[i] = static_cast<int32_t>((int64_t{m} * normalised[i]) >> 32) * 2;
  }
  return DecResult::kOk;
}

// LPC0 or LPC2: absolute (mode 0) or relative to LPC4 (mode 1).
DecResult ReadLpcAbsOrRel4(BitReader* r, LpdChannelStream* s, int32_t k) {
  s->lpc_present[k] = 1;
  // In the relative mode no 8-bit index follows, so lpc_index keeps the -1 set by
  // lpd_read_channel_stream.
  s->lpc_mode[k] = bitreader_read_int(r, 1);
  if (s->lpc_mode[k] == 0) {
    s->lpc_index[k] = bitreader_read_int(r, 8);
    return lpd_avq_decode(r, 0, 2, s->lpc_avq[k]) == DecResult::kOk ? DecResult::kOk : DecResult::kLpdLpc;
  }
  return lpd_avq_decode(r, 3, 2, s->lpc_avq[k]) == DecResult::kOk ? DecResult::kOk : DecResult::kLpdLpc;
}

// LPC4 comes first and is always absolute, since the others may refer to it; LPC2 precedes LPC1
// and LPC3 for the same reason. A filter that would fall inside a longer TCX block is not sent:
// with mod 2 2 0 1, LPC1 is left out but LPC2 and LPC3 are read.
DecResult ReadLpcData(BitReader* r, LpdChannelStream* s) {
  s->lpc_present[4] = 1;
  s->lpc_mode[4] = 0;
  s->lpc_index[4] = bitreader_read_int(r, 8);
  if (lpd_avq_decode(r, 0, 2, s->lpc_avq[4]) != DecResult::kOk) return DecResult::kLpdLpc;
  if (s->core_mode_last == 0 && ReadLpcAbsOrRel4(r, s, 0) != DecResult::kOk) return DecResult::kLpdLpc;
  if (s->mod[0] != 3 && ReadLpcAbsOrRel4(r, s, 2) != DecResult::kOk) return DecResult::kLpdLpc;
  if (s->mod[0] < 2) {
    s->lpc_present[1] = 1;
    // Prefix code: 0 is relative to LPC2, 11 the mid-point, 10 absolute. The mid-point reads no
    // vectors, so lpc_avq stays zero.
    if (bitreader_read_int(r, 1) == 0) {
      s->lpc_mode[1] = 2;  // relative to LPC2
      if (lpd_avq_decode(r, 2, 2, s->lpc_avq[1]) != DecResult::kOk) return DecResult::kLpdLpc;
    } else if (bitreader_read_int(r, 1) == 1) {
      s->lpc_mode[1] = 1;  // mid-point of LPC0 and LPC2, no refinement
    } else {
      s->lpc_mode[1] = 0;
      s->lpc_index[1] = bitreader_read_int(r, 8);
      if (lpd_avq_decode(r, 0, 2, s->lpc_avq[1]) != DecResult::kOk) return DecResult::kLpdLpc;
    }
  }
  if (s->mod[2] < 2) {
    s->lpc_present[3] = 1;
    // The prefix code and mode numbers differ from those of LPC1: 0 is the mid-point, here with a
    // refinement, 10 is absolute, 110 relative to LPC2 and 111 relative to LPC4.
    if (bitreader_read_int(r, 1) == 0) {
      s->lpc_mode[3] = 1;  // mid-point of LPC2 and LPC4
      if (lpd_avq_decode(r, 1, 2, s->lpc_avq[3]) != DecResult::kOk) return DecResult::kLpdLpc;
    } else if (bitreader_read_int(r, 1) == 1) {
      s->lpc_mode[3] = bitreader_read_int(r, 1) == 1 ? 3 : 2;  // relative to LPC4 / to LPC2
      if (lpd_avq_decode(r, 2, 2, s->lpc_avq[3]) != DecResult::kOk) return DecResult::kLpdLpc;
    } else {
      s->lpc_mode[3] = 0;
      s->lpc_index[3] = bitreader_read_int(r, 8);
      if (lpd_avq_decode(r, 0, 2, s->lpc_avq[3]) != DecResult::kOk) return DecResult::kLpdLpc;
    }
  }
  return DecResult::kOk;
}

// Reads a FAC inside the superframe and records its type and position.
DecResult ReadFacSlot(BitReader* r, LpdChannelStream* s, int32_t use_gain, int32_t length, int32_t type,
                      int32_t position) {
  // Taken before the read below advances the counter, so type and position land in the same slot
  // as the data.
  const int32_t slot = s->fac_block_count;
  if (slot < kLpdMaxFac) {
    s->fac_type[slot] = type;
    s->fac_position[slot] = position;
  }
  return lpd_read_fac_data(r, use_gain, length, s) == DecResult::kOk ? DecResult::kOk : DecResult::kLpdFac;
}

}  // namespace

int32_t acelp_icb_bits(int32_t acelp_core_mode) {
  // The mask keeps any argument inside the eight-entry table.
  const IcbLayout& l = kIcb[acelp_core_mode & 7];
  int32_t bits = 0;
  for (int32_t i = 0; i < l.words; ++i) bits += l.width[i];
  return bits;
}

int32_t lpd_pitch_offset(int32_t core_rate) {
  // Scales the lag of 34 samples at 12800 Hz to core_rate, rounding to nearest, and returns the
  // difference: 0 at 12800 Hz, and 43 - 34 = 9 at 16000 Hz.
  return static_cast<int32_t>((34 * int64_t{core_rate} + 6400) / 12800) - 34;
}

DecResult lpd_read_acelp_coding(BitReader* reader, int32_t acelp_core_mode, int32_t ccfl, int32_t i_offset,
                                LpdChannelStream* s) {
  if (reader == nullptr || s == nullptr) return DecResult::kLpdArgument;
  // Counted from 1, so the first block is stored in acelp[1].
  const int32_t n = ++s->acelp_blocks_read;
  s->acelp_mean_energy_last = bitreader_read_int(reader, 2);
  int32_t nb_subfr = ccfl / 256;
  nb_subfr = nb_subfr < 1 ? 1 : nb_subfr > kLpdMaxSubframes ? kLpdMaxSubframes : nb_subfr;
  s->nb_subfr = nb_subfr;
  const IcbLayout& icb = kIcb[acelp_core_mode & 7];
  // The 9-bit lag code has three ranges of falling resolution. With i_offset 0, codes 0..375 give
  // lags 34 to 127 3/4 in quarter steps, 376..439 give 128 to 159 1/2 in half steps, and 440..511
  // give the whole lags 160 to 231. The fraction is in quarter samples throughout.
  const int32_t a = 376 - 8 * i_offset;  // (94 - 2 i_offset) * 4: quarter-sample lags below it
  int32_t t0_min = 0;
  for (int32_t i = 0; i < nb_subfr; ++i) {
    LpdAcelpSubframe& sf = s->acelp_work[i];
    std::memset(&sf, 0, sizeof(sf));
    // Subframe 2 gets a full lag only when there are four subframes; with ccfl 768 there are
    // three, and both later ones are coded relative to the first.
    if (i == 0 || (i == 2 && nb_subfr == 4)) {
      const int32_t e = bitreader_read_int(reader, 9);
      sf.acb_index = e;
      if (e < a) {
        sf.t0 = e / 4 + 34 + i_offset;
        sf.fraction = e & 3;
      } else if (e < 440 - 6 * i_offset) {
        sf.t0 = (e - a) / 2 + 128 - i_offset;
        sf.fraction = 2 * (e & 1);
      } else {
        sf.t0 = e + 6 * i_offset - 280;
        sf.fraction = 0;
      }
      // Start of the 16-lag window that the 6-bit codes of the following subframes address,
      // clamped at both ends of the lag range. With i_offset 0, a lag of 34 gives 34, and a lag of
      // 231 gives 216, so the window ends at 231.
      t0_min = sf.t0 - 8 > 34 + i_offset ? sf.t0 - 8 : 34 + i_offset;
      if (t0_min + 15 > 231 + 6 * i_offset) t0_min = 216 + 6 * i_offset;
    } else {
      const int32_t e = bitreader_read_int(reader, 6);
      sf.acb_index = e;
      sf.t0 = t0_min + e / 4;
      sf.fraction = e & 3;
    }
    sf.ltp_filtering_flag = bitreader_read_int(reader, 1);
    for (int32_t w = 0; w < icb.words; ++w) sf.icb_index[w] = bitreader_read_int(reader, icb.width[w]);
    sf.gains = bitreader_read_int(reader, 7);
  }
  // Blocks beyond the array remain only in acelp_work, which the next block overwrites.
  if (n >= 1 && n <= kLpdMaxAcelpBlocks) {
    for (int32_t i = 0; i < nb_subfr; ++i) s->acelp[n][i] = s->acelp_work[i];
    s->acelp_mean_energy[n] = s->acelp_mean_energy_last;
  }
  return DecResult::kOk;
}

DecResult lpd_read_fac_data(BitReader* reader, int32_t use_gain, int32_t length, LpdChannelStream* s) {
  if (reader == nullptr || s == nullptr || length <= 0) return DecResult::kLpdArgument;
  const int32_t slot = s->fac_block_count;
  if (slot >= kLpdMaxFac) {
    // Read and dropped: only its bits matter.
    return ReadFac(reader, use_gain, length, nullptr, nullptr, nullptr, nullptr);
  }
  const int32_t kept = length < kLpdFacMaxValues ? length : kLpdFacMaxValues;
  s->fac_length[slot] = kept;
  const DecResult rc = ReadFac(reader, use_gain, length, s->fac_lattice[slot], s->fac_normalised[slot],
                         &s->fac_exponent[slot], &s->fac_gain_index[slot]);
  // The slot is used up even when the read failed.
  s->fac_block_count = slot + 1;
  return rc;
}

DecResult lpd_read_fd_fac_data(BitReader* reader, int32_t use_gain, int32_t length, int32_t* lattice,
                               int32_t* normalised, int32_t* exponent, int32_t* gain_index) {
  if (reader == nullptr || lattice == nullptr || normalised == nullptr || exponent == nullptr) return DecResult::kLpdArgument;
  // A longer block is refused here, whereas lpd_read_fac_data reads it and keeps the first part.
  if (length <= 0 || length > kLpdFacMaxValues) return DecResult::kLpdArgument;
  return ReadFac(reader, use_gain, length, lattice, normalised, exponent, gain_index);
}

DecResult lpd_read_channel_stream(BitReader* reader, UsacArithContext* arith, int32_t ccfl, int32_t independent,
                                  int32_t core_rate, LpdChannelStream* s) {
  if (reader == nullptr || arith == nullptr || s == nullptr) return DecResult::kLpdArgument;
  // Done before the range checks, so a rejected call also leaves a defined stream. The -1 entries
  // below tell an absent filter or gain from a real value of 0.
  std::memset(s, 0, sizeof(*s));
  for (int32_t k = 0; k < kLpdLpcFilters; ++k) {
    s->lpc_mode[k] = -1;
    s->lpc_index[k] = -1;
  }
  for (int32_t f = 0; f < kLpdMaxFac; ++f) s->fac_gain_index[f] = -1;
  if ((ccfl != 768 && ccfl != 1024) || core_rate <= 0 || core_rate > 192000) return DecResult::kLpdArgument;

  s->acelp_core_mode = bitreader_read_int(reader, 3);
  s->lpd_mode = bitreader_read_int(reader, 5);
  s->bpf_control_info = bitreader_read_int(reader, 1);
  s->core_mode_last = bitreader_read_int(reader, 1);
  s->fac_data_present = bitreader_read_int(reader, 1);
  s->nb_subfr = ccfl / 256;
  if (!ModesOf(s->lpd_mode, s->mod)) return DecResult::kLpdMode;
  const int32_t i_offset = lpd_pitch_offset(core_rate);

  // Kind of the previous block: -1 before the first, 0 for ACELP, above 0 for TCX.
  int32_t last = -1;
  bool first_tcx = true;
  for (int32_t k = 0; k < kLpdBlocks;) {
    int32_t fac_type = 0;
    if (k == 0) {
      // Only the first block depends on the header flags; between later blocks a FAC follows from
      // each change between ACELP and TCX.
      if (s->core_mode_last == 1 && s->fac_data_present == 1) fac_type = 1;
    } else if (last == 0 && s->mod[k] > 0) {
      fac_type = 3;
    } else if (last > 0 && s->mod[k] == 0) {
      fac_type = 2;
    }
    if (fac_type != 0) {
      const DecResult rc = ReadFacSlot(reader, s, 0, ccfl / 8, fac_type, k);
      if (rc != DecResult::kOk) return rc;
    }

    if (s->mod[k] == 0) {
      // Its only error is a null argument, ruled out above, so the result is not checked.
      lpd_read_acelp_coding(reader, s->acelp_core_mode, ccfl, i_offset, s);
      ++s->acelp_block_count;
      last = 0;
      ++k;
    } else {
      // With ccfl 1024 this is 256, 512 or 1024 lines for mod 1, 2 or 3.
      const int32_t lg = (ccfl / 4) << (s->mod[k] - 1);
      s->tcx_noise_factor[k] = bitreader_read_int(reader, 3);
      s->tcx_global_gain[k] = bitreader_read_int(reader, 7);
      s->tcx_lg[k] = lg;
      int32_t reset = 0;
      // The reset flag is sent only for the first TCX block of a dependent frame. An independent
      // frame implies a reset, and later blocks carry the arithmetic coder context on.
      if (first_tcx) reset = independent ? 1 : bitreader_read_int(reader, 1);
      if (usac_arith_decode_spectrum(arith, reader, 2 * lg, lg, reset, s->tcx_spectrum[k], nullptr) != DecResult::kOk)
        return DecResult::kLpdSpectrum;
      last = s->mod[k];
      ++s->tcx_block_count;
      first_tcx = false;
      // Skips the 1, 2 or 4 slots the block covers; its data is filed under the first of them.
      k += 1 << (s->mod[k] - 1);
    }
    if (bitreader_remaining(reader) == 0 && k < kLpdBlocks) return DecResult::kLpdTruncated;
  }

  if (ReadLpcData(reader, s) != DecResult::kOk) return DecResult::kLpdLpc;
  // This FAC follows the LPC data, carries a gain and has its own length bit: 64 or 128 values
  // with ccfl 1024.
  if (s->core_mode_last == 0 && s->fac_data_present == 1) {
    const int32_t short_fac = bitreader_read_int(reader, 1);
    const DecResult rc = ReadFacSlot(reader, s, 1, short_fac ? ccfl / 16 : ccfl / 8, 4, 0);
    if (rc != DecResult::kOk) return rc;
  }
  // Whatever was taken from beyond the data (the reader's zero fill) is not the stream's.
  if (bitreader_position(reader) > reader->length_bits) return DecResult::kLpdTruncated;
  return DecResult::kOk;
}
