/*
 * Turns a result code into a fixed English text for logs and failure counts. One switch maps a
 * code straight to a string literal, with no state, allocation or formatting, so calls may come in
 * any order and from any thread.
 */
#include "codec/aac/dec_result.h"

// The returned text has static storage: the caller may keep the pointer for the life of the
// program and must neither free nor change it. Compare codes rather than texts or pointers when a
// decision depends on the result, since the wording is meant for people.
const char* dec_result_text(DecResult result) {
  // Each case returns directly, so no text is built and none can fall through into the next. The
  // cases name enumerators instead of numbers, which keeps texts and codes paired when a value
  // inserted in the enum shifts those after it.
  switch (result) {
    case DecResult::kOk: return "ok";
    case DecResult::kNoDecoder: return "no decoder";
    case DecResult::kNoData: return "no data";
    case DecResult::kShortInput: return "input shorter than the call needs";
    case DecResult::kNoRoom: return "output buffer smaller than a frame";
    case DecResult::kBadLayout: return "channel layout or frame count not supported";
    case DecResult::kDamaged: return "damaged bitstream";
    case DecResult::kCoreFailed: return "core block failed";
    case DecResult::kStopped: return "stopped by the unit callback";
    case DecResult::kConfig: return "configuration does not parse";
    case DecResult::kNoSbr: return "configuration without SBR";
    case DecResult::kSbrRate: return "SBR ratio or rate does not fit the core";
    case DecResult::kOutputLength: return "output frame too long";
    case DecResult::kSbrInit: return "SBR set-up failed";
    case DecResult::kSbrFailed: return "SBR or MPS stage failed";
    case DecResult::kNoMemory: return "out of memory";
    case DecResult::kSbrBands: return "SBR band tables do not fit";
    case DecResult::kSbrGrid: return "SBR time grid does not fit";
    case DecResult::kLpdArgument: return "LPD call without a record or with a bad length or rate";
    case DecResult::kLpdMode: return "LPD mode out of range";
    case DecResult::kLpdFac: return "FAC data does not decode";
    case DecResult::kLpdSpectrum: return "TCX spectrum does not decode";
    case DecResult::kLpdTruncated: return "LPD data ends before the superframe";
    case DecResult::kLpdLpc: return "LPC refinement does not decode";
    case DecResult::kLpdNoAcelp: return "no further ACELP frame in the superframe";
    case DecResult::kLpdCodebook: return "ACELP codebook size not supported";
    case DecResult::kLpdTcxBlock: return "TCX block cannot be synthesised";
    case DecResult::kLpdAvq: return "AVQ code does not decode";
    case DecResult::kAacTables: return "no AAC band tables for the rate";
    case DecResult::kAacReservedBit: return "AAC reserved bit set";
    case DecResult::kAacMaxSfb: return "AAC max_sfb above the band count";
    case DecResult::kAacFlagBit: return "AAC gain control flag set";
    case DecResult::kAacSection: return "AAC section of length 0";
    case DecResult::kAacTns: return "AAC TNS data do not parse";
    case DecResult::kAacMsMask: return "AAC ms_mask_present 3";
    case DecResult::kAacBandValue: return "AAC band value out of range";
    case DecResult::kAacElement: return "AAC element damaged or longer than the frame";
    case DecResult::kAacHcr: return "AAC spectral data: most codewords fail";
    case DecResult::kAacHcrSegments: return "AAC spectral data without segments";
    case DecResult::kAacHcrCodebook: return "AAC codeword with an invalid codebook";
    case DecResult::kAacReconstruct: return "AAC spectrum does not dequantise";
    case DecResult::kAacCrc: return "AAC frame CRC mismatch";
    case DecResult::kSbrPayload: return "SBR payload empty or too long";
    case DecResult::kTransformLength: return "transform length not supported";
  }
  // Reached by a value that matches no case, including an integer cast to the enum from outside
  // its list. It keeps the result non-null, so a caller can pass it to a %s format without a
  // check.
  return "unknown result";
}
