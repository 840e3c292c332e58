#pragma once
// DRM xHE-AAC audio super frame splitter (ETSI ES 201 980, xHE-AAC audio super framing): access
// units run on from one super frame into the next, each super frame lists where units end inside
// it. The splitter keeps the payload of successive super frames in a reservoir, turns the border
// directory into absolute stream positions and hands every complete unit (the bytes between two
// consecutive borders) to a callback. Each unit ends in its own CRC-16.
//
// Super frame of N bytes: byte 0 bits 7..4 = n borders, byte 1 = CRC-8 of byte 0, payload of
// P = N - 2n - 2 bytes, then n 16-bit big-endian descriptors, the first in the last two bytes.
// A descriptor's upper 12 bits are the border e: 4095 / 4094 lie 1 / 2 bytes before the payload,
// e <= P lies e bytes into it, anything else is ignored.
#include <cstdint>

#include "codec/aac/dec_result.h"

inline constexpr int32_t kUsacReservoirBytes = 16384;

struct UsacSuperFrameSplitter {
  uint8_t reservoir[kUsacReservoirBytes];
  int32_t head;         // offset of the first held byte: discarding advances it, and the held
                        // bytes move to the front only when an append would run past the end
  int32_t fill;         // bytes held
  // Absolute positions count payload bytes since the reset. They are 64-bit: a receiver runs for
  // weeks, and 32-bit positions would wrap after 2 GiB of payload.
  int64_t base;         // position of the first held byte
  int64_t last_border;  // position of the last border seen
  int32_t started;      // a border has been seen since the reservoir was last dropped
  uint32_t header_ok;   // super frames whose header was trusted (drm_usac_border_count)
  uint32_t header_bad;
};

// Called with each complete unit (its CRC-16 included); the bytes live in the reservoir and are
// valid only during the call. A non-zero result stops the split and is returned.
typedef int (*UsacAuCallback)(void* user, const uint8_t* au, int32_t length);

void drm_usac_splitter_reset(UsacSuperFrameSplitter* splitter);

// The border count to split a super frame with. Every descriptor repeats the count in its low 4
// bits, so the header is trusted (*trusted = 1) only when its CRC-8 holds and every one of the n
// descriptors repeats n. Otherwise, when the descriptor in the last two bytes repeats some m >= 1
// and all m descriptors repeat m, the header's count was damaged and m is the count (a CRC-8
// collision of 1 in 256 cannot then add or remove borders); else byte 0's count is all there is.
// kOk with the count in *count; kNoData for null bytes, kShortInput for a length below 2 (or
// below 2n + 2 for every candidate), *count 0 then.
DecResult drm_usac_border_count(const uint8_t* bytes, int32_t length, int32_t* count, int32_t* trusted);

// kOk; kStopped when a callback returned non-zero; kNoDecoder for a null splitter, kNoData for
// null bytes, kShortInput for a length below 2 or below 2n + 2 (nothing changes then).
DecResult drm_usac_split_superframe(UsacSuperFrameSplitter* splitter, const uint8_t* bytes, int32_t length,
                              UsacAuCallback callback, void* user);

// 1 when the unit is at least 3 bytes and the CRC-16 over all but its last two bytes equals them
// (most significant byte first), else 0.
int drm_usac_check_au_crc(const uint8_t* au, int32_t length);
