#include "codec/usac/usac_arith.h"

#include <atomic>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "usac/usac_ari_cf_m.h"
#include "usac/usac_ari_cf_r.h"
#include "usac/usac_ari_hash_m.h"
#include "usac/usac_ari_lookup_m.h"

namespace {

namespace t = usac_tables;

constexpr int32_t kHashSize = 742;
constexpr int32_t kLastSearched = 740;  // entry 741 is a sentinel the search never examines
constexpr int32_t kBuckets = 4097;       // one per 256 context values up to 2^20, plus the end

static_assert(sizeof(t::usac_ari_hash_m) / sizeof(t::usac_ari_hash_m[0]) == kHashSize);
static_assert(sizeof(t::usac_ari_lookup_m) / sizeof(t::usac_ari_lookup_m[0]) == kHashSize);
static_assert(sizeof(t::usac_ari_cf_m) / sizeof(t::usac_ari_cf_m[0]) == kUsacArithModels);

inline uint32_t HashKey(int32_t i) { return static_cast<uint32_t>(t::usac_ari_hash_m[i] >> 8); }
inline int32_t HashModel(int32_t i) { return static_cast<int32_t>(t::usac_ari_hash_m[i] & 0xFF); }

uint16_t g_bucket[kBuckets];
std::atomic<bool> g_bucket_built{false};
DecOnce g_bucket_once;

// Entry j: the first hash index whose key is not below 256 j (741 when none of 0..740 is).
void usac_arith_build_hash_index() {
  int32_t i = 0;
  for (int32_t j = 0; j < kBuckets; ++j) {
    while (i < kHashSize - 1 && HashKey(i) < static_cast<uint32_t>(256 * j)) ++i;
    g_bucket[j] = static_cast<uint16_t>(i);
  }
  g_bucket_built.store(true, std::memory_order_release);
}

// k (0..16) bits for the renormalisation: three bytes at once while they lie inside the data,
// else the bit reader itself (which also delivers the zero bits past the end).
inline uint32_t ReadBits(BitReader* r, int32_t k) {
  if (r == nullptr || k <= 0) return 0;
  const uint64_t pos = r->position;
  const uint64_t len = r->length_bits;
  if (pos + static_cast<uint64_t>(k) <= len && (pos >> 3) + 3 <= (len + 7) >> 3) {
    const uint8_t* p = r->data + (pos >> 3);
    const uint32_t acc = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
    r->position = pos + static_cast<uint64_t>(k);
    return (acc >> (24 - static_cast<int32_t>(pos & 7) - k)) & ((1u << k) - 1);
  }
  return bitreader_read(r, k);
}

// Inlined into the spectrum loop: the call per symbol costs as much as the search.
__attribute__((always_inline)) inline int32_t DecodeSymbol(UsacArithDecoder* dec, const int32_t* table, int32_t count) {
  if (dec->start != 0) {
    dec->value = bitreader_read(dec->reader, 16);  // 0 without a reader
    dec->low = 0;
    dec->high = 0xFFFF;
    dec->start = 0;
  }
  uint32_t low = dec->low;
  uint32_t high = dec->high;
  uint32_t value = dec->value;
  const int32_t range = static_cast<int32_t>(high - low) + 1;
  const auto urange = static_cast<uint32_t>(range);
  // cum = ((value - low + 1) 2^14 - 1) / range, truncating toward zero as the standard's int
  // division. For x >= 0, table[q] > cum exactly when table[q] * range > x, which saves the
  // division per symbol; a negative x (only reachable with corrupt data) takes the division.
  const int32_t x = static_cast<int32_t>(value - low) * 16384 + 0x3FFF;
  int32_t p = -1;
  int32_t c = count;
  if (x >= 0) {
    const auto ux = static_cast<uint32_t>(x);
    do {
      const int32_t q = p + (c >> 1);
      if (q >= 0 && q < count && static_cast<uint32_t>(table[q]) * urange > ux) {
        p = q;
        ++c;
      }
      c >>= 1;
    } while (c > 1);
  } else {
    const int32_t cum = range > 0 ? x / range : 0;
    do {
      const int32_t q = p + (c >> 1);
      if (q >= 0 && q < count && static_cast<uint32_t>(table[q]) > static_cast<uint32_t>(cum)) {
        p = q;
        ++c;
      }
      c >>= 1;
    } while (c > 1);
  }
  int32_t symbol = p + 1;
  if (symbol < 0) symbol = 0;
  if (symbol > count - 1) symbol = count - 1;
  if (symbol != 0) high = low + ((urange * static_cast<uint32_t>(table[symbol - 1])) >> 14) - 1;
  low = low + ((urange * static_cast<uint32_t>(table[symbol])) >> 14);
  // Renormalisation. The interval ends alone decide each step, so the k new code bits can be
  // fetched in one read afterwards: with value shifted and reduced in step, the bits read one by
  // one would have added exactly the k-bit number they form. Subtracting 0x8000 before a shift
  // vanishes modulo 2^16, so a run of leading bits that low and high share (the standard's
  // "high < 0x8000" and "low >= 0x8000" steps) shifts out in one go.
  int32_t shifts = 0;
  for (;;) {
    const uint32_t diff = (low ^ high) & 0xFFFF;
    if ((diff & 0x8000) == 0) {
      const int32_t k = diff != 0 ? __builtin_clz(diff) - 16 : 16;
      low = (low << k) & 0xFFFF;
      high = ((high << k) | ((1u << k) - 1)) & 0xFFFF;
      value = (value << k) & 0xFFFF;
      shifts += k;
    } else if (high < 0x8000 || low >= 0x8000) {  // low above high: only after corrupt data
      low = (2 * low) & 0xFFFF;
      high = (2 * high + 1) & 0xFFFF;
      value = (2 * value) & 0xFFFF;
      ++shifts;
    } else if (low >= 0x4000 && high < 0xC000) {
      low = 2 * (low - 0x4000);
      high = 2 * (high - 0x4000) + 1;
      value = (2 * (value - 0x4000)) & 0xFFFF;
      ++shifts;
    } else {
      break;
    }
  }
  // Only the last 16 of the new bits stay in the 16-bit register; earlier ones are passed over.
  for (; shifts > 16; shifts -= 16) ReadBits(dec->reader, 16);
  value = (value + ReadBits(dec->reader, shifts)) & 0xFFFF;
  dec->low = low;
  dec->high = high;
  dec->value = value;
  return symbol;
}

void EnsureBucketIndex() {
  if (!g_bucket_built.load(std::memory_order_acquire)) dec_call_once(&g_bucket_once, usac_arith_build_hash_index);
}

// arith_get_pk through the bucket index; the index must be built.
__attribute__((always_inline)) inline int32_t BucketPk(uint32_t context) {
  const uint32_t j = context >> 8;
  int32_t i = g_bucket[j];
  const int32_t e = g_bucket[j + 1];
  while (i < e && HashKey(i) < context) ++i;
  if (i <= kLastSearched && HashKey(i) == context) return HashModel(i);
  return t::usac_ari_lookup_m[i];
}

}  // namespace

void usac_arith_init(UsacArithDecoder* dec, BitReader* reader) {
  if (dec == nullptr) return;
  dec->reader = reader;
  dec->start = 1;
  dec->low = 0;
  dec->high = 0;
  dec->value = 0;
}

int32_t usac_arith_decode_symbol(UsacArithDecoder* dec, const int32_t* table, int32_t count) {
  if (dec == nullptr || table == nullptr || count <= 0) return 0;
  return DecodeSymbol(dec, table, count);
}

int32_t usac_arith_get_pk_search(uint32_t context) {
  int32_t i_min = -1;
  int32_t i_max = kHashSize - 1;
  while (i_max - i_min > 1) {
    const int32_t i = i_min + (i_max - i_min) / 2;
    const uint32_t key = HashKey(i);
    if (context < key) {
      i_max = i;
    } else if (context > key) {
      i_min = i;
    } else {
      return HashModel(i);
    }
  }
  return t::usac_ari_lookup_m[i_max];
}

int32_t usac_arith_get_pk(uint32_t context) {
  EnsureBucketIndex();
  if (context > 0xFFFFF) return usac_arith_get_pk_search(context);
  return BucketPk(context);
}

const int32_t* usac_arith_cf_m(int32_t model) {
  if (model < 0 || model >= kUsacArithModels) return nullptr;
  return t::usac_ari_cf_m[model];
}

const int32_t* usac_arith_cf_r(int32_t row) {
  if (row < 0 || row > 2) return nullptr;
  return t::usac_ari_cf_r[row];
}

void usac_arith_reset_context(UsacArithContext* ctx) {
  if (ctx == nullptr) return;
  std::memset(ctx->q0, 0, sizeof(ctx->q0));
  std::memset(ctx->q1, 1, sizeof(ctx->q1));
  ctx->previous_length = 0;
}

uint32_t usac_arith_get_context(const UsacArithContext* ctx, uint32_t c, int32_t i, int32_t n) {
  c = (c & 0xFFFF) >> 4;
  if (i < n / 4 - 1) c += static_cast<uint32_t>(ctx->q0[i + 1]) << 12;
  c &= 0xFFF0;
  if (i > 0) c += ctx->q1[i - 1];
  if (i > 3 && ctx->q1[i - 1] + ctx->q1[i - 2] + ctx->q1[i - 3] < 5) c += 0x10000;
  return c;
}

DecResult usac_arith_decode_spectrum(UsacArithContext* ctx, BitReader* reader, int32_t n, int32_t lg,
                                     int32_t reset, int32_t* out, int32_t* tuples_decoded) {
  if (tuples_decoded != nullptr) *tuples_decoded = 0;
  if (ctx == nullptr || reader == nullptr || out == nullptr || n <= 0 || n >= 4100) return DecResult::kArgument;
  if (lg < 0 || lg > n / 2) return DecResult::kArgument;
  const int32_t lines = n / 2;
  const int32_t tuples = n / 4;  // at most 1024: the context arrays
  std::memset(out, 0, sizeof(int32_t) * static_cast<size_t>(lines));

  // Map the previous frame's context to this length (long <-> short windows, TCX lengths).
  if (reset == 0 && ctx->previous_length > 0) {
    const double ratio = static_cast<double>(ctx->previous_length) / n;
    for (int32_t k = 0; k < tuples; ++k) {
      int32_t src = static_cast<int32_t>(k * ratio);
      if (src < 0) src = 0;
      if (src > 1023) src = 1023;
      ctx->q0[k] = ctx->q1[src];
    }
  } else {
    std::memset(ctx->q0, 0, static_cast<size_t>(tuples));
  }
  ctx->previous_length = n;

  UsacArithDecoder dec;
  usac_arith_init(&dec, reader);
  EnsureBucketIndex();  // contexts here stay below 2^20: the index serves all of them
  uint32_t c = static_cast<uint32_t>(ctx->q0[0]) << 12;
  int32_t decoded = 0;
  const int32_t coded = lg / 2;
  for (int32_t i = 0; i < coded; ++i) {
    c = usac_arith_get_context(ctx, c, i, n);
    int32_t m = DecodeSymbol(&dec, t::usac_ari_cf_m[BucketPk(c)], 17);
    int32_t escapes = 0;
    while (m == kUsacArithEscape) {
      if (++escapes > kUsacArithMaxEscapes) return DecResult::kArithEscapes;
      const uint32_t esc = static_cast<uint32_t>(escapes < 7 ? escapes : 7);
      m = DecodeSymbol(&dec, t::usac_ari_cf_m[BucketPk(c + (esc << 17))], 17);
    }
    if (m == 0 && escapes > 0) break;  // the stop symbol: the remaining tuples are zero
    int32_t a = m & 3;
    int32_t b = m >> 2;
    for (int32_t l = 0; l < escapes; ++l) {
      const int32_t row = a == 0 ? 1 : (b == 0 ? 0 : 2);
      const int32_t r = DecodeSymbol(&dec, t::usac_ari_cf_r[row], 4);
      a = 2 * a + (r & 1);
      b = 2 * b + ((r >> 1) & 1);
    }
    out[2 * i] = a;
    out[2 * i + 1] = b;
    const int32_t q = a + b + 1;
    ctx->q1[i] = static_cast<uint8_t>(q < 15 ? q : 15);
    decoded = i + 1;
  }
  // The decoder has read 16 bits into its value register, 14 more than the encoder's 2 flush bits.
  if (lg > 0) {
    const uint64_t pos = bitreader_position(reader);
    bitreader_seek(reader, pos >= 14 ? pos - 14 : 0);
  }
  for (int32_t i = decoded; i < tuples; ++i) ctx->q1[i] = 1;
  for (int32_t k = 0; k < lines; ++k) {
    if (out[k] != 0 && ReadBits(reader, 1) == 0) out[k] = -out[k];
  }
  if (tuples_decoded != nullptr) *tuples_decoded = decoded;
  return DecResult::kOk;
}
