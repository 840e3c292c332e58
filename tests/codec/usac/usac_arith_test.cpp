/*
 * Checks the spectral arithmetic decoder from its parts up to whole frames. The context lookup is
 * compared with a plain search, and single symbols with BitByBitDecoder, a slow model that keeps
 * its own state and bit position. Whole spectra go through RoundTrip: ArithEncoder writes them,
 * usac_arith_decode_spectrum reads them back, and lines, tuple counts and bit positions must
 * agree. Encoder and UsacArithContext both carry state from one frame to the next, so frames must
 * be decoded in the order they were written. Further tests cover refused arguments, the escape
 * limit, random input and a mono frame read field by field.
 */
#include "codec/usac/usac_arith.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/usac/usac_test_data.h"
#include "testkit/codec/usac/usac_writer.h"
#include "usac/usac_ari_hash_m.h"
#include "usac/usac_ari_lookup_m.h"

namespace usac_arith_test {

namespace {

using usac_writer::ArithEncoder;
using usac_writer::BitWriter;

TEST(UsacArithTest, BucketIndexEqualsBinarySearchForEveryContext) {
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    const int32_t fast = usac_arith_get_pk(c);
    const int32_t ref = usac_arith_get_pk_search(c);
    // A plain comparison keeps gtest out of the million-step loop; FAIL ends the test at the first
    // mismatch.
    if (fast != ref) FAIL() << "context " << c << ": " << fast << " vs " << ref;
  }
  // Contexts far above the dense range must still give the same answer from both lookups, up to
  // the largest 32-bit value.
  for (uint32_t c : {0x1000000u, 0xFFFFFF00u, 0xFFFFFFFFu}) EXPECT_EQ(usac_arith_get_pk(c), usac_arith_get_pk_search(c));
}

// Each entry of the hash table packs a context key above its low 8 bits, which hold the model for
// exactly that key. A context strictly between entries i - 1 and i takes its model from lookup[i].
TEST(UsacArithTest, ModelOfKeysBetweenKeysAndBeyond) {
  const auto& h = usac_tables::usac_ari_hash_m;
  const auto& lookup = usac_tables::usac_ari_lookup_m;
  for (int i : {0, 1, 100, 400, 740}) {
    const auto key = static_cast<uint32_t>(h[i] >> 8);
    EXPECT_EQ(usac_arith_get_pk(key), static_cast<int32_t>(h[i] & 0xFF)) << i;
    // key - 1 lies between two keys only if it is not itself the previous key; entry 0 has no
    // previous key to compare with.
    if (i > 0 && (h[i - 1] >> 8) + 1 < key) {
      EXPECT_EQ(usac_arith_get_pk(key - 1), lookup[i]) << i;
    }
  }
  const auto last = static_cast<uint32_t>(h[740] >> 8);
  // 740 is the last key, so contexts above it fall into the gap after it, which is lookup[741].
  EXPECT_EQ(usac_arith_get_pk(last + 1), lookup[741]);
  EXPECT_EQ(usac_arith_get_pk(0xFFFFF), lookup[741]);
}

TEST(UsacArithTest, FirstSymbolLoadsSixteenBits) {
  // A symbol of probability near 1 needs no renormalisation: the reader moves by exactly 16 bits.
  const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  BitReader r;
  bitreader_init(&r, ones, 32);
  UsacArithDecoder d;
  usac_arith_init(&d, &r);
  // Init reads nothing; the 16 bits are loaded with the first symbol.
  EXPECT_EQ(bitreader_position(&r), 0u);
  // Symbol 0 owns 16383 of the 16384 parts. Sixteen one bits give the value 0xFFFF, which scales
  // to 16383; that is not below cf[0] = 1, so symbol 0 is chosen. Its interval becomes 4 to
  // 0xFFFF, still wide enough that no further bit is read.
  const int32_t table[2] = {1, 0};
  EXPECT_EQ(usac_arith_decode_symbol(&d, table, 2), 0);
  EXPECT_EQ(bitreader_position(&r), 16u);
  // Without a reader every bit is 0: the code value sits in the lowest symbol.
  usac_arith_init(&d, nullptr);
  // Value 0 scales to 16383 / 65536 = 0, which is below cf[0] = 1, so the search moves on to
  // symbol 1, at the low end of the interval.
  EXPECT_EQ(usac_arith_decode_symbol(&d, table, 2), 1);
}

// The standard's arith_decode, one renormalisation bit at a time, as the oracle of the decoder's
// faster renormalisation on arbitrary bits.
struct BitByBitDecoder {
  // Not owned: the vector must outlive the decoder.
  const std::vector<uint8_t>* bytes;
  uint64_t pos = 0;
  bool started = false;
  uint32_t low = 0, high = 0, value = 0;
  uint32_t Bit() {
    // The position also advances past the end, where bits read as 0. The tests compare it with
    // bitreader_position, so both must count those bits alike.
    const uint64_t at = pos++;
    return at < bytes->size() * 8 ? ((*bytes)[at >> 3] >> (7 - (at & 7))) & 1u : 0u;
  }
  // Returns the first index whose cumulative frequency is not above the scaled code value. The
  // table must descend: symbol s owns the range from cf[s] up to cf[s - 1], in parts of 16384.
  int Decode(const int32_t* cf, int count) {
    if (!started) {
      for (int k = 0; k < 16; ++k) value = (value << 1) | Bit();
      low = 0;
      high = 0xFFFF;
      started = true;
    }
    const int32_t range = static_cast<int32_t>(high - low) + 1;
    // Scales the value's offset in the interval to 0..16383. The largest numerator, 0xFFFF * 16384
    // + 0x3FFF, is 2^30 - 1 and fits in 32 bits.
    const int32_t cum = (static_cast<int32_t>(value - low) * 16384 + 0x3FFF) / range;
    int p = -1;
    int c = count;
    do {
      const int q = p + (c >> 1);
      // p is the last index known to lie above cum, starting at -1 for none. Taking the upper part
      // raises c by one before it is halved, so that an odd remainder is not lost.
      if (q >= 0 && q < count && static_cast<uint32_t>(cf[q]) > static_cast<uint32_t>(cum)) {
        p = q;
        ++c;
      }
      c >>= 1;
    } while (c > 1);
    const int symbol = std::clamp(p + 1, 0, count - 1);
    const auto ur = static_cast<uint32_t>(range);
    // high must be set before low, because both are computed from the old low. Symbol 0 has no
    // entry before it and keeps the old high.
    if (symbol != 0) high = low + ((ur * static_cast<uint32_t>(cf[symbol - 1])) >> 14) - 1;
    low = low + ((ur * static_cast<uint32_t>(cf[symbol])) >> 14);
    for (;;) {
      // Strips what both ends of the interval share: nothing if it lies in the lower half, 0x8000
      // in the upper half, 0x4000 if it straddles the middle within the two inner quarters.
      // Otherwise the loop ends, with a range of at least 0x4002, so a table step of 1 in 16384
      // still gets a non-empty interval.
      if (high >= 0x8000) {
        if (low >= 0x8000) {
          value -= 0x8000;
          low -= 0x8000;
          high -= 0x8000;
        } else if (low >= 0x4000 && high < 0xC000) {
          value -= 0x4000;
          low -= 0x4000;
          high -= 0x4000;
        } else {
          break;
        }
      }
      low = (2 * low) & 0xFFFF;
      // The new low bit of high is 1 and that of low is 0, so the inclusive interval doubles in
      // width; value takes its new bit from the stream.
      high = (2 * high + 1) & 0xFFFF;
      value = ((2 * value) | Bit()) & 0xFFFF;
    }
    return symbol;
  }
};

TEST(UsacArithTest, SymbolsEqualTheBitByBitDecoderOnRandomBits) {
  std::mt19937 rng(21);
  for (int stream = 0; stream < 200; ++stream) {
    std::vector<uint8_t> bytes(1 + rng() % 64);
    // Every third stream is mostly zero bytes, which gives long runs of 0 bits that uniform random
    // bytes would hardly produce.
    for (auto& b : bytes) b = static_cast<uint8_t>(stream % 3 == 0 ? (rng() % 8 == 0 ? rng() : 0) : rng());
    BitByBitDecoder ref{&bytes};
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    UsacArithDecoder d;
    usac_arith_init(&d, &r);
    // 300 symbols can use up a stream of at most 64 bytes, so the comparison often goes on past
    // the end of the data.
    for (int k = 0; k < 300; ++k) {
      const bool lsb = rng() % 4 == 0;
      // The tables come in two shapes: 3 rows of 4 symbols for the low bits and 64 rows of 17
      // symbols, so count has to follow the choice.
      const int32_t* cf = lsb ? usac_arith_cf_r(static_cast<int32_t>(rng() % 3)) : usac_arith_cf_m(static_cast<int32_t>(rng() % 64));
      const int count = lsb ? 4 : 17;
      ASSERT_EQ(usac_arith_decode_symbol(&d, cf, count), ref.Decode(cf, count)) << stream << " " << k;
      ASSERT_EQ(bitreader_position(&r), ref.pos) << stream << " " << k;
      ASSERT_EQ(d.value, ref.value);
    }
  }
}

// Every code value of a few intervals against every table row: the decoder's symbol and state
// equal the standard's search and renormalisation.
TEST(UsacArithTest, SymbolsEqualTheStandardSearchForEveryCodeValue) {
  const std::vector<uint8_t> zeros(64, 0);
  struct Interval {
    uint32_t low, high;
  };
  // Each interval is one that renormalisation can leave behind. The second has the smallest
  // possible range, 0x8000 - 0x3FFF + 1 = 0x4002. With 67 table rows this makes about ten million
  // decodes.
  for (const Interval iv : {Interval{0, 0xFFFF}, Interval{0x3FFF, 0x8000}, Interval{0x1234, 0x9235}, Interval{0x7000, 0xFFFF}}) {
    // Rows 0 to 63 are the 17-symbol tables, rows 64 to 66 the three 4-symbol ones.
    for (int row = 0; row < 67; ++row) {
      const bool lsb = row >= 64;
      const int32_t* cf = lsb ? usac_arith_cf_r(row - 64) : usac_arith_cf_m(row);
      const int count = lsb ? 4 : 17;
      for (uint32_t v = iv.low; v <= iv.high; ++v) {
        BitByBitDecoder ref{&zeros};
        // Marked as started, so that the 16-bit load does not overwrite the value under test.
        ref.started = true;
        ref.low = iv.low;
        ref.high = iv.high;
        ref.value = v;
        BitReader r;
        bitreader_init(&r, zeros.data(), zeros.size() * 8);
        // Filled in directly instead of through usac_arith_init, to start from the same interval
        // and value as ref. Both positions then count renormalisation bits alone.
        UsacArithDecoder d{&r, 0, iv.low, iv.high, v};
        const int want = ref.Decode(cf, count);
        const int got = usac_arith_decode_symbol(&d, cf, count);
        if (got != want || d.low != ref.low || d.high != ref.high || d.value != ref.value || r.position != ref.pos)
          FAIL() << "row " << row << " value " << v << ": " << got << " vs " << want;
      }
    }
  }
}

// A spectrum of n/2 lines: lg coded lines with the given density and magnitude, zeros above.
std::vector<int64_t> MakeLines(std::mt19937& rng, int n, int lg, double density, int64_t max_mag) {
  std::vector<int64_t> v(static_cast<size_t>(n / 2), 0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<int64_t> mag(1, max_mag);
  for (int k = 0; k < lg; ++k) {
    // Since u is below 1, density 1.0 makes each coded line non-zero and density 0.0 leaves them
    // all zero.
    if (u(rng) < density) v[static_cast<size_t>(k)] = (u(rng) < 0.5 ? -1 : 1) * mag(rng);
  }
  return v;
}

// One spectrum of a round trip. n is the window length, so there are n / 2 lines, of which the
// first lg are coded; lg must not exceed n / 2. reset is passed to both writer and decoder, since
// their contexts have to stay in step.
struct Frame {
  int n;
  int lg;
  bool reset;
  double density;
  int64_t max_mag;
  bool use_stop;
  int64_t first_line = 0;  // when non-zero, line 0 takes this value
};

// Writes the frames back to back between marker fields, decodes them in order with one context
// and checks lines, tuple counts and that each spectrum ends at the bit where the writer ended it.
void RoundTrip(const std::vector<Frame>& frames, uint32_t seed) {
  std::mt19937 rng(seed);
  ArithEncoder enc;
  BitWriter w;
  std::vector<std::vector<int64_t>> spectra;
  std::vector<int> tuples;
  std::vector<int64_t> ends;
  w.Put(0x5, 3);  // not byte aligned on purpose
  for (const Frame& f : frames) {
    spectra.push_back(MakeLines(rng, f.n, f.lg, f.density, f.max_mag));
    if (f.first_line != 0) spectra.back()[0] = f.first_line;
    tuples.push_back(enc.EncodeSpectrum(w, spectra.back(), f.n, f.lg, f.reset, f.use_stop));
    // Taken before the marker is written, so it is the first bit after the spectrum.
    ends.push_back(w.bits());
    w.Put(0x2D, 6);
  }
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  ASSERT_EQ(bitreader_read(&r, 3), 0x5u);
  // Room for the longest case, n = 4096 with 2048 lines, plus the fill value that is checked just
  // behind them.
  std::vector<int32_t> out(2048 + 16, 0x7777);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i << " n " << frames[i].n << " lg " << frames[i].lg);
    std::fill(out.begin(), out.end(), 0x7777);
    int32_t got = -1;
    ASSERT_EQ(usac_arith_decode_spectrum(&ctx, &r, frames[i].n, frames[i].lg, frames[i].reset ? 1 : 0, out.data(),
                                         &got),
              DecResult::kOk);
    ASSERT_EQ(got, tuples[i]);
    // The position must be exact, because in a stream the next field starts at the very next bit.
    ASSERT_EQ(static_cast<int64_t>(bitreader_position(&r)), ends[i]);
    for (int k = 0; k < frames[i].n / 2; ++k) ASSERT_EQ(out[static_cast<size_t>(k)], spectra[i][static_cast<size_t>(k)]) << k;
    EXPECT_EQ(out[static_cast<size_t>(frames[i].n / 2)], 0x7777);  // nothing beyond n/2 lines
    // Besides proving the position, reading the marker moves the reader to the start of the next
    // frame.
    ASSERT_EQ(bitreader_read(&r, 6), 0x2Du);
  }
}

TEST(UsacArithTest, SpectraRoundTripThroughTheWriter) {
  struct Case {
    const char* what;
    std::vector<Frame> frames;
  };
  // Order inside a case matters, as frames without reset use the context of the one before. The
  // length changes have ratios of old to new length of 8, 1/8, 4/3, 8, 3/8 and 1/8, so the mapping
  // is also tried with ratios that are not whole. In the escape case (4 << 24) - 1 is the largest
  // magnitude that 24 escapes can carry.
  const std::vector<Case> cases = {
      {"sparse long window, stop symbol", {{2048, 1024, true, 0.03, 3, true}}},
      {"dense long window with escapes", {{2048, 1024, true, 0.9, 300, true}}},
      {"dense without stop symbol", {{2048, 960, true, 0.5, 12, false}}},
      {"band-limited long window", {{2048, 400, true, 0.5, 40, true}}},
      {"eight short windows, context carried",
       {{256, 128, true, 0.5, 20, true}, {256, 128, false, 0.1, 5, true}, {256, 100, false, 0.7, 70, true},
        {256, 128, false, 0.0, 1, true}, {256, 128, false, 0.3, 9, false}, {256, 64, false, 0.5, 1000, true},
        {256, 128, false, 0.5, 3, true}, {256, 128, false, 0.9, 2, true}}},
      {"long frames with carried context", {{2048, 1024, true, 0.4, 30, true}, {2048, 1024, false, 0.4, 30, true}, {2048, 800, false, 0.6, 8, true}}},
      {"length changes map the context",
       {{2048, 1024, true, 0.5, 20, true}, {256, 128, false, 0.5, 20, true}, {2048, 1024, false, 0.5, 20, true},
        {1536, 768, false, 0.5, 20, true}, {192, 96, false, 0.5, 20, true}, {512, 256, false, 0.5, 20, true},
        {4096, 2048, false, 0.2, 20, true}}},
      {"reset in the middle", {{2048, 1024, true, 0.5, 20, true}, {2048, 1024, true, 0.5, 20, true}}},
      {"escape runs up to 24", {{64, 32, true, 1.0, (int64_t{4} << 24) - 1, true, -((int64_t{4} << 24) - 1)}, {64, 32, false, 0.5, int64_t{1} << 20, true}}},
      {"all zero with and without stop", {{2048, 1024, true, 0.0, 1, true}, {2048, 1024, false, 0.0, 1, false}}},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A seed per case gives each its own lines, and the same ones on every run.
    RoundTrip(c.frames, seed++);
  }
}

TEST(UsacArithTest, LengthChangeFrom2048To256MapsWithRatioEight) {
  std::mt19937 rng(7);
  ArithEncoder enc;
  BitWriter w;
  enc.EncodeSpectrum(w, MakeLines(rng, 2048, 1024, 0.5, 20), 2048, 1024, true);
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  std::vector<int32_t> out(1024);
  ASSERT_EQ(usac_arith_decode_spectrum(&ctx, &r, 2048, 1024, 1, out.data(), nullptr), DecResult::kOk);
  uint8_t previous[1024];
  // Copied now because the next decode writes q1 again.
  std::memcpy(previous, ctx.q1, sizeof(previous));
  const uint8_t none[8] = {};
  bitreader_init(&r, none, 64);
  int32_t got = -1;
  // No coded lines and no reset: the call just maps the old context to the new length and reads no
  // symbols.
  ASSERT_EQ(usac_arith_decode_spectrum(&ctx, &r, 256, 0, 0, out.data(), &got), DecResult::kOk);
  EXPECT_EQ(got, 0);
  // A window of 256 has 256 / 4 = 64 tuples. Tuple k takes the old entry 2048 / 256 * k, so k = 63
  // reads entry 504 of the 512 old ones.
  for (int k = 0; k < 64; ++k) ASSERT_EQ(ctx.q0[k], previous[8 * k]) << k;
  EXPECT_EQ(ctx.previous_length, 256);
}

TEST(UsacArithTest, TwentyFiveEscapesFail) {
  std::vector<int64_t> lines(32, 0);
  lines[0] = int64_t{4} << 24;  // needs 25 escapes
  ArithEncoder enc;
  BitWriter w;
  enc.EncodeSpectrum(w, lines, 64, 32, true);
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  std::vector<int32_t> out(32);
  int32_t got = -1;
  EXPECT_EQ(usac_arith_decode_spectrum(&ctx, &r, 64, 32, 1, out.data(), &got), DecResult::kArithEscapes);
  // got started at -1, so 0 shows that the count is written on failure too; the very first tuple
  // failed.
  EXPECT_EQ(got, 0);
}

TEST(UsacArithTest, ZeroCodedLinesReadNothing) {
  const uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  BitReader r;
  bitreader_init(&r, bytes, 32);
  // Starts at an odd position so that a stray read or a byte alignment would show up as a change
  // from 5.
  bitreader_read(&r, 5);
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  std::vector<int32_t> out(512, 9);
  int32_t got = -1;
  EXPECT_EQ(usac_arith_decode_spectrum(&ctx, &r, 1024, 0, 1, out.data(), &got), DecResult::kOk);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(bitreader_position(&r), 5u);
  for (int32_t v : out) ASSERT_EQ(v, 0);
  // The context is still updated: each of the 1024 / 4 = 256 tuples stores 1, the entry for two
  // zero lines.
  for (int k = 0; k < 256; ++k) ASSERT_EQ(ctx.q1[k], 1);
}

TEST(UsacArithTest, ArgumentCodes) {
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  const uint8_t bytes[8] = {};
  BitReader r;
  bitreader_init(&r, bytes, 64);
  std::vector<int32_t> out(2050);
  struct Case {
    UsacArithContext* ctx;
    BitReader* reader;
    int32_t n, lg;
    int32_t* out;
    DecResult expect;
  };
  // Limits on both sides: n from 1 to 4099 and lg from 0 to n / 2, so 33 is one too many for n =
  // 64. The last row passes the checks with 4099 / 2 = 2049 lines, which out has room for.
  const Case cases[] = {
      {nullptr, &r, 64, 32, out.data(), DecResult::kArgument},
      {&ctx, nullptr, 64, 32, out.data(), DecResult::kArgument},
      {&ctx, &r, 64, 32, nullptr, DecResult::kArgument},
      {&ctx, &r, 0, 0, out.data(), DecResult::kArgument},
      {&ctx, &r, -8, 0, out.data(), DecResult::kArgument},
      {&ctx, &r, 4100, 0, out.data(), DecResult::kArgument},
      {&ctx, &r, 64, -1, out.data(), DecResult::kArgument},
      {&ctx, &r, 64, 33, out.data(), DecResult::kArgument},
      // The largest accepted window (zero bits decode as a run of escapes).
      {&ctx, &r, 4099, 2049, out.data(), DecResult::kArithEscapes},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "n " << k.n << " lg " << k.lg);
    int32_t got = -1;
    EXPECT_EQ(usac_arith_decode_spectrum(k.ctx, k.reader, k.n, k.lg, 1, k.out, &got), k.expect);
    // The count is cleared for refused arguments as well.
    EXPECT_EQ(got, 0);
  }
}

// Hostile bits: every result is a code or a bounded spectrum, and nothing is written beyond the
// n/2 lines or the context arrays (guards around both; ASan checks the reads).
TEST(UsacArithTest, RandomBitsGiveCodesOrBoundedSpectra) {
  struct Guarded {
    uint8_t before[64];
    UsacArithContext ctx;
    uint8_t after[64];
  };
  std::mt19937 rng(99);
  Guarded g;
  std::memset(g.before, 0xAB, sizeof(g.before));
  std::memset(g.after, 0xAB, sizeof(g.after));
  // Reset once, outside the loop, so that later calls may start from the context a failed or
  // differently sized decode left behind.
  usac_arith_reset_context(&g.ctx);
  for (int iter = 0; iter < 3000; ++iter) {
    // May be empty; the reader then has 0 bits from the start.
    std::vector<uint8_t> bytes(static_cast<size_t>(rng() % 300));
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const int n = 1 + static_cast<int>(rng() % 4099);
    // Ranges over 0 to n / 2 inclusive, the whole span the decoder accepts. For n = 1 there are no
    // lines and just the four guard values.
    const int lg = static_cast<int>(rng() % static_cast<uint32_t>(n / 2 + 1));
    std::vector<int32_t> out(static_cast<size_t>(n / 2) + 4, 0x5555);
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    int32_t got = -1;
    const DecResult rc =
        usac_arith_decode_spectrum(&g.ctx, &r, n, lg, static_cast<int32_t>(rng() % 2), out.data(), &got);
    // Lines are coded in pairs, so the tuple count cannot exceed lg / 2.
    ASSERT_TRUE(rc == DecResult::kArithEscapes || (rc == DecResult::kOk && got >= 0 && got <= lg / 2))
        << dec_result_text(rc) << " " << got;
    for (int k = 0; k < 4; ++k) ASSERT_EQ(out[static_cast<size_t>(n / 2 + k)], 0x5555);
    if (rc == DecResult::kOk) {
      // Each escape adds one low bit to a 2-bit magnitude; with at most 24 of them it stays below
      // 4 << 24.
      for (int k = 0; k < n / 2; ++k) ASSERT_LT(std::abs(out[static_cast<size_t>(k)]), int32_t{4} << 24);
    }
  }
  for (uint8_t b : g.before) ASSERT_EQ(b, 0xAB);
  for (uint8_t b : g.after) ASSERT_EQ(b, 0xAB);
}

// The writer's mono frame (what the libfdk-aac cross-check feeds) carries its fields in the order
// of fd_channel_stream: read them back by hand and the spectrum at its place.
TEST(UsacArithTest, WrittenMonoFrameCarriesTheSpectrumAfterItsSideInfo) {
  // Band offsets: with 20 bands the coded lines end at swb[20] = 116, the lg passed to the decoder
  // below.
  const int32_t swb[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 52, 60, 68, 76, 84, 92, 100, 108, 116};
  const std::vector<int64_t> q = usac_test_data::WrittenFrameLines();
  BitWriter w;
  usac_writer::WriteMonoLongFrame(w, 140, 20, swb, q);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  EXPECT_EQ(bitreader_read(&r, 1), 1u);    // usacIndependencyFlag
  EXPECT_EQ(bitreader_read(&r, 2), 0u);    // core_mode, tns_data_present
  EXPECT_EQ(bitreader_read(&r, 8), 140u);  // global_gain
  EXPECT_EQ(bitreader_read(&r, 3), 0u);    // ONLY_LONG, sine
  EXPECT_EQ(bitreader_read(&r, 6), 20u);   // max_sfb
  // 20 bands need 19 differences, as the first takes global_gain; a difference of 0 is a single 0
  // bit. The spectrum thus starts at bit 1 + 2 + 8 + 3 + 6 + 19 = 39.
  EXPECT_EQ(bitreader_read(&r, 19), 0u);   // 19 scale factor differences of 0
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  std::vector<int32_t> out(1024);
  int32_t got = -1;
  EXPECT_EQ(usac_arith_decode_spectrum(&ctx, &r, 2048, 116, 1, out.data(), &got), DecResult::kOk);
  EXPECT_EQ(got, 46);  // stop after tuple 45
  for (size_t k = 0; k < q.size(); ++k) ASSERT_EQ(out[k], q[k]) << k;
  EXPECT_EQ(bitreader_read(&r, 1), 0u);  // fac_data_present
  EXPECT_EQ(static_cast<int64_t>(bitreader_position(&r)), w.bits());
}

}  // namespace

}  // namespace usac_arith_test
