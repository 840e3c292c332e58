#pragma once
// The parsed lpd_channel_stream() of one USAC channel and frame (ISO/IEC 23003-3): integers as
// read, plus the derived block modes and normalised FAC data. The LPD channel stream parser fills
// it (clearing it first); the LPC decoder, the TCX decoder, the frame synthesis and the ACELP
// subframe decoder read it. Read-only after parsing.
#include <cstdint>

inline constexpr int32_t kLpdBlocks = 4;          // blocks of ccfl/4 samples per superframe
inline constexpr int32_t kLpdMaxFac = 5;          // FAC slots per frame
inline constexpr int32_t kLpdFacMaxValues = 256;  // FAC values per slot
inline constexpr int32_t kLpdMaxAcelpBlocks = 4;  // stored ACELP blocks (slots 1..4)
inline constexpr int32_t kLpdMaxSubframes = 4;    // ACELP subframes per block (nb_subfr)
inline constexpr int32_t kLpdIcbWords = 8;        // innovative codebook index words per subframe
inline constexpr int32_t kLpdLpcFilters = 5;      // LPC0..LPC4
inline constexpr int32_t kLpdLpcOrder = 16;
inline constexpr int32_t kLpdTcxMaxLines = 2048;

// One ACELP subframe as read.
struct LpdAcelpSubframe {
  int32_t acb_index;           // raw adaptive codebook index (work area only)
  int32_t t0;                  // pitch lag
  int32_t fraction;            // pitch lag fraction 0..3
  int32_t ltp_filtering_flag;
  int32_t icb_index[kLpdIcbWords];
  int32_t gains;               // 7-bit gain index
};

struct LpdChannelStream {
  int32_t acelp_core_mode;  // 3 bits
  int32_t lpd_mode;         // 5 bits
  // Coding of block k: 0 ACELP, 1 TCX of ccfl/4 lines, 2 TCX of ccfl/2, 3 TCX of ccfl; a TCX of
  // two or four blocks writes its value into every block it covers.
  int32_t mod[kLpdBlocks];
  int32_t bpf_control_info;
  int32_t core_mode_last;
  int32_t fac_data_present;
  int32_t acelp_block_count;
  int32_t tcx_block_count;
  int32_t fac_block_count;

  // FAC slots in parse order. Types: 1 block 0 after an LPD frame, 2 ACELP after TCX, 3 TCX after
  // ACELP, 4 the closing FAC of a frame after FD. Position: the block index k it applies at.
  int32_t fac_type[kLpdMaxFac];
  int32_t fac_position[kLpdMaxFac];
  int32_t fac_lattice[kLpdMaxFac][kLpdFacMaxValues];     // raw AVQ values, 8 per subvector
  int32_t fac_length[kLpdMaxFac];                        // samples
  int32_t fac_gain_index[kLpdMaxFac];                    // 7 bits, -1 without a gain
  int32_t fac_normalised[kLpdMaxFac][kLpdFacMaxValues];  // value = normalised * 2^(exponent - 31)
  int32_t fac_exponent[kLpdMaxFac];

  // TCX by the block k at which it starts; tcx_lg[k] = 0: no TCX starts at k.
  int32_t tcx_noise_factor[kLpdBlocks];
  int32_t tcx_global_gain[kLpdBlocks];
  int32_t tcx_lg[kLpdBlocks];

  // ACELP: blocks read so far, mean_energy of the last one, subframes per block (ccfl / 256) and
  // the work area of the block being read.
  int32_t acelp_blocks_read;
  int32_t acelp_mean_energy_last;
  int32_t nb_subfr;
  LpdAcelpSubframe acelp_work[kLpdMaxSubframes];
  // Stored ACELP blocks by parse order: slot n (1..4) is the n-th ACELP block of the frame.
  LpdAcelpSubframe acelp[kLpdMaxAcelpBlocks + 1][kLpdMaxSubframes];
  int32_t acelp_mean_energy[kLpdMaxAcelpBlocks + 1];  // 2 bits per block

  // LPC filters LPC0..LPC4 (LPC4 always present, mode 0). mode_lpc and the 8-bit first-stage
  // index are -1 when not read; lpc_avq holds the AVQ refinement (two 8-dimensional subvectors).
  int32_t lpc_present[kLpdLpcFilters];
  int32_t lpc_mode[kLpdLpcFilters];
  int32_t lpc_index[kLpdLpcFilters];
  int32_t lpc_avq[kLpdLpcFilters][kLpdLpcOrder];

  // Quantised TCX spectrum by block k; the first tcx_lg[k] lines are filled.
  int32_t tcx_spectrum[kLpdBlocks][kLpdTcxMaxLines];
};
