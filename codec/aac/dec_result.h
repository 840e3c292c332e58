#pragma once
// What a decoder entry point or a decoding stage made of its input: kOk, or why it failed. The
// HE-AAC and xHE-AAC decoders and the super frame splitter share the one type, so a caller logs or
// counts a failure by its text instead of reading a bare negative number.
#include <cstdint>

enum class DecResult : int32_t {
  kOk = 0,
  kNoDecoder,         // a null decoder handle or record
  kNoData,            // null input bytes, or a null output record or buffer
  kShortInput,        // fewer bytes than the call needs
  kNoRoom,            // the output buffer holds less than one frame
  kBadLayout,         // a channel layout or count, or a frame count, the decoder was not made for
  kDamaged,           // the bitstream is damaged: a value outside its range or a read past its end
  kCoreFailed,        // a block of the core (FD or LPD) could not be decoded
  kStopped,           // the unit callback asked to stop
  kConfig,            // the configuration bytes cannot be parsed
  kNoSbr,             // an SBR set-up asked of a configuration without SBR
  kSbrRate,           // an SBR ratio or rate that does not fit the core
  kOutputLength,      // the output frame would be longer than the decoder holds
  kSbrInit,           // the SBR decoder could not be made or set up
  kSbrFailed,         // the SBR or MPS stage could not process the frame
  kNoMemory,          // working memory could not be had
  kSbrBands,          // the SBR frequency fields give no valid master, high, low or noise band table
  kSbrGrid,           // an SBR time grid that does not fit the frame's time slots
  kLpdArgument,       // an LPD parse call without a reader, context or record, or with a bad length or rate
  kLpdMode,           // an LPD channel stream with lpd_mode 26..31
  kLpdFac,            // a fac_data() whose AVQ vectors do not decode
  kLpdSpectrum,       // a TCX spectrum whose arithmetic code does not decode
  kLpdTruncated,      // the LPD data ended before the superframe did
  kLpdLpc,            // an LPC AVQ refinement that does not decode
  kLpdNoAcelp,        // an ACELP frame asked of a superframe that holds no further one
  kLpdCodebook,       // an ACELP innovative codebook size this decoder does not support
  kLpdTcxBlock,       // a TCX block without a prepared spectrum of its length, or whose window does not fit
  kLpdAvq,            // an AVQ codebook number or vector that does not decode, or data that ends between vectors
  kAacTables,         // no AAC band tables for the rate, or a null reader or record
  kAacReservedBit,    // ics_reserved_bit set
  kAacMaxSfb,         // max_sfb above the band count of the window type
  kAacFlagBit,        // the must-be-zero bit after tns_data_present set
  kAacSection,        // a section of total length 0
  kAacTns,            // TNS data that do not parse
  kAacMsMask,         // ms_mask_present 3
  kAacBandValue,      // a scale factor, intensity position or noise energy out of range
  kAacElement,        // an AAC element whose side information is damaged or ends past the frame
  kAacHcr,            // reordered spectral data of which more than half the codewords fail
  kAacHcrSegments,    // reordered spectral data without segments for their codewords
  kAacHcrCodebook,    // a reordered codeword with an invalid codebook
  kAacReconstruct,    // a spectrum whose band values or dequantised lines are out of range
  kAacCrc,            // the frame's CRC-8 does not match
  kSbrPayload,        // an SBR payload that is empty or longer than the buffer for it
  kSbrHuffman,        // an SBR codeword that matches nothing within 24 bits
  kSbrNoHistory,      // an SBR envelope or noise floor coded in time without a previous one
  kSbrInvfCount,      // more than 8 SBR inverse filtering bands
  kSbrBandsAll,       // more than 64 SBR bands in all
  kSbrBandsLowHigh,   // more than 64 SBR bands at low or high resolution
  kSbrBandsNoise,     // more than 64 SBR noise bands
  kSbrLength,         // SBR time slots outside 4..64, or an element that reads past its end
  kSbrEnvelopeRange,  // an SBR envelope value outside 0..127
  kSbrNoiseRange,     // a negative SBR noise floor value
  kSbrEnvelopeCount,  // more SBR envelopes than the frame may hold
  kSbrBorders,        // SBR envelope borders that do not increase
  kSbrNoiseBorder,    // an SBR middle noise border out of range
  kSbrStartBand,      // an SBR header whose start band is not valid at the rate
  kSbrElement,        // an SBR element that fails, or a PVC start slot that is not valid
  kSbrPvcMode,        // a PVC mode other than 1 or 2
  kSbrPvcCode,        // a PVC variable length code of 3
  kSbrPvcLength,      // PVC identifiers that run past the 16 time slots
  kSbrCheck,          // an SBR frame that fails the plausibility check
  kSbrNoVariant,      // no reading of the DRM SBR payload parses
  kSbrCrc,            // the DRM SBR payload's CRC does not match
  kSbrMaster,         // no SBR master frequency table can be built from the header
  kSbrLimiter,        // no SBR limiter band table can be built
  kSbrPatches,        // no SBR patch can be built (k0 below 5, no source band, or a sixth patch needed)
  kSbrPvcWindow,      // a PVC smoothing window length other than 16, 12, 4 and 3
  kSingular,          // a fit whose equations are singular
  kArgument,          // a null record or buffer, or a length, count, index or mode outside the call's range
  kFdBands,           // an FD channel without a band table, or with max_sfb above its band count
  kFdTns,             // FD TNS data that do not parse
  kFdSpectrum,        // an FD spectrum whose arithmetic code does not decode
  kFdCplxPred,        // complex prediction data with more than 8 groups or bands above 64
  kFdCommonTns,       // a pair's common TNS data that do not parse
  kFdBothLpd,         // a channel pair whose channels are both LPD
  kFdMixedPair,       // a channel pair with one FD and one LPD channel
  kFdNotFinite,       // an FD spectrum or time signal that is not finite
  kTransformLength,   // a transform length, stride or kernel width the transform does not serve
  kConfigCoding,      // an SDC audio configuration whose audio coding is not xHE-AAC
  kConfigMode,        // an xHE-AAC configuration whose audio mode is neither mono nor stereo
  kSetUp,             // a one-time table set-up could not run (the platform's once facility failed)
  kArithEscapes,      // a spectral 2-tuple with more than 24 escapes in a row
  kMps212Cld,         // MPS 2-1-2 CLD data that do not decode
  kMps212Icc,         // MPS 2-1-2 ICC data that do not decode
  kMps212Ipd,         // MPS 2-1-2 IPD data that do not decode
  kMps212Tsd,         // MPS 2-1-2 transient steering data with more transient slots than slots, or above 64 slots
  kMps212Shaping,     // MPS 2-1-2 guided envelope shaping (bsTempShapeConfig 2), which this decoder does not support
};

// A short English text for logs, e.g. "input shorter than the call needs"; never null.
const char* dec_result_text(DecResult result);
