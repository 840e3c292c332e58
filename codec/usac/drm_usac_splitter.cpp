/*
 * Rebuilds access units from a byte stream that super frames cut at arbitrary points. Each call
 * first settles the border count, then appends the payload to the reservoir, then walks the
 * borders, handing over the bytes between neighbours and discarding them. Because the count is
 * settled before any state is touched, a refused super frame leaves the splitter as it was. The
 * splitter does not judge a unit's CRC; the callback does that with the check at the end.
 */
#include "codec/usac/drm_usac_splitter.h"

#include <cstring>

#include "codec/aac/dec_crc.h"

void drm_usac_splitter_reset(UsacSuperFrameSplitter* s) {
  if (s != nullptr) std::memset(s, 0, sizeof(*s));
}

namespace {

// Empties the reservoir but keeps the absolute numbering going from the given position, unlike a
// reset. Clearing started stops the stale last_border from opening a unit.
void drop_reservoir(UsacSuperFrameSplitter* s, int64_t position) {
  s->head = 0;
  s->fill = 0;
  s->base = position;
  s->started = 0;
}

// 1 when all `count` descriptors fit the length and repeat `count` in their low 4 bits.
bool copies_agree(const uint8_t* bytes, int32_t length, int32_t count) {
  if (2 * count + 2 > length) return false;
  for (int32_t i = 0; i < count; ++i)
    if ((bytes[length - 1 - 2 * i] & 0x0F) != count) return false;
  return true;
}

}  // namespace

DecResult drm_usac_border_count(const uint8_t* bytes, int32_t length, int32_t* count, int32_t* trusted) {
  if (trusted != nullptr) *trusted = 0;
  if (count != nullptr) *count = 0;
  if (bytes == nullptr) return DecResult::kNoData;
  if (length < 2) return DecResult::kShortInput;
  const int32_t n = bytes[0] >> 4;
  const bool crc_ok = dec_crc8_bits(bytes, 8) == bytes[1];
  int32_t found = n;
  // A count of 0 agrees without any descriptor, so trust then rests on the CRC-8 alone.
  if (copies_agree(bytes, length, n)) {
    if (trusted != nullptr) *trusted = crc_ok ? 1 : 0;
  } else {
    const int32_t m = bytes[length - 1] & 0x0F;
    // m must be at least 1 because 0 would agree with anything. With 3 in byte 0 but two
    // descriptors both ending in 2, the count becomes 2 and stays untrusted.
    if (m >= 1 && m != n && copies_agree(bytes, length, m)) found = m;
    else if (2 * n + 2 > length) return DecResult::kShortInput;
  }
  if (count != nullptr) *count = found;
  return DecResult::kOk;
}

DecResult drm_usac_split_superframe(UsacSuperFrameSplitter* s, const uint8_t* bytes, int32_t length,
                                    UsacAuCallback callback, void* user) {
  if (s == nullptr) return DecResult::kNoDecoder;
  int32_t trusted = 0;
  int32_t n = 0;
  const DecResult counted = drm_usac_border_count(bytes, length, &n, &trusted);
  if (counted != DecResult::kOk) return counted;
  const int32_t payload = length - 2 * n - 2;
  if (trusted != 0) ++s->header_ok; else ++s->header_bad;
  const int64_t d = s->base + s->fill;  // position of this payload's first byte
  if (payload > kUsacReservoirBytes) {
    // A payload longer than the whole reservoir cannot be held: drop everything, let this super
    // frame's borders emit nothing and restart the chain at the next border. The positions still
    // advance past the payload so later borders stay consistent.
    drop_reservoir(s, d + payload);
    return DecResult::kOk;
  }
  if (payload > 0) {
    // Dropping at d, not at the old base, keeps the borders computed below valid for the bytes
    // about to be appended.
    if (s->fill + payload > kUsacReservoirBytes) drop_reservoir(s, d);
    if (s->head + s->fill + payload > kUsacReservoirBytes) {
      std::memmove(s->reservoir, s->reservoir + s->head, static_cast<size_t>(s->fill));
      s->head = 0;
    }
    std::memcpy(s->reservoir + s->head + s->fill, bytes + 2, static_cast<size_t>(payload));
    s->fill += payload;
  }
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* desc = bytes + length - 2 - 2 * i;
    // For example, bytes 0x02 0x82 give border 40 and repeat a count of 2.
    const int32_t e = (desc[0] << 4) | (desc[1] >> 4);
    int64_t f;
    if (e == 4095) {
      f = d - 1;
    } else if (e == 4094) {
      f = d - 2;
    } else if (e <= payload) {
      f = d + e;
    } else {
      continue;  // beyond the payload
    }
    if (f < s->base) continue;  // before what the reservoir holds
    // With base and last_border 950, d 1000 and e 40, f is 1040: a 90-byte unit goes out and base
    // moves to 1040. The first border after a drop only marks a start.
    if (s->started != 0 && s->last_border < f && s->last_border >= s->base && f - s->base <= s->fill) {
      const int rc = callback == nullptr
                         ? 0
                         : callback(user, s->reservoir + s->head + (s->last_border - s->base),
                                    static_cast<int32_t>(f - s->last_border));
      if (rc != 0) return DecResult::kStopped;
    }
    s->last_border = f;
    s->started = 1;
    if (f > s->base) {
      const int64_t cut = f - s->base;
      if (cut >= s->fill) {
        s->head = 0;
        s->fill = 0;
      } else {
        s->head += static_cast<int32_t>(cut);
        s->fill -= static_cast<int32_t>(cut);
      }
      s->base = f;
    }
  }
  return DecResult::kOk;
}

int drm_usac_check_au_crc(const uint8_t* au, int32_t length) {
  if (au == nullptr || length < 3) return 0;
  const uint16_t crc = dec_crc16_bits(au, static_cast<uint64_t>(length - 2) * 8);
  const uint16_t carried = static_cast<uint16_t>((au[length - 2] << 8) | au[length - 1]);
  return crc == carried ? 1 : 0;
}
