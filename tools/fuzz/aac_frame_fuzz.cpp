// Fuzz target of the AAC core of a DRM frame: element syntax, Huffman codeword reordering,
// reconstruction and filter bank on arbitrary bytes. The first byte picks the element and the core
// rate; channel states persist across inputs like a decoder's. Any output must be finite.
// With bit 3 of the first byte set, the rest of the input instead damages one of four valid
// elements (written by the test-side ER AAC writer) as pairs of (bit position, flip), which
// reaches the reordering and reconstruction paths that random bytes rarely parse into.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/aac/aac_hcr.h"
#include "codec/aac/aac_reconstruct.h"
#include "codec/aac/aac_syntax.h"
#include "codec/aac/aac_tables.h"
#include "codec/aac/bitreader.h"
#include "testkit/codec/aac/er_aac_writer.h"

namespace {

AacChannelState g_state[2];
int32_t g_noise = 0;

// Valid elements: long and eight-short single channel, long and eight-short pairs (24 kHz).
const std::vector<uint8_t>& Seed(int which) {
  static std::vector<uint8_t> seeds[4];
  static bool built = false;
  if (!built) {
    built = true;
    const erw::Bands b = erw::bands_for_rate(24000);
    for (int k = 0; k < 4; ++k) {
      const bool shortw = k & 1;
      erw::Ics ics{shortw ? 2 : 0, k >> 1, shortw ? 12 : 40, shortw ? 0b0101101 : 0};
      const auto groups = erw::group_lengths(ics);
      erw::Channel ch[2];
      for (int c = 0; c < 2; ++c) {
        ch[c].tns_present = (k + c) & 1;
        ch[c].tns[0].n_filt = 1;
        ch[c].tns[0].f[0] = {shortw ? 8 : 20, 3, c, 0, {1, -2, 3}};
        int sf = 100, win = 0;
        for (size_t g = 0; g < groups.size(); ++g) {
          for (int band = 0; band < ics.max_sfb; ++band) {
            // Books 0..11, noise, and the virtual books 16, 20, 25 and 31 of book 11.
            static const int kBooks[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 16, 20, 25, 31};
            const int use = kBooks[(band * 5 + g + c) % 17];
            ch[c].cb.push_back(use);
            ch[c].value.push_back(use == 13 ? 5 : (use == 0 ? 0 : (sf += 1)));
            if (use >= 1 && use != 13) {
              const int lo = shortw ? b.short_off[band] : b.long_off[band];
              const int hi = shortw ? b.short_off[band + 1] : b.long_off[band + 1];
              for (int j = 0; j < (shortw ? groups[g] : 1); ++j)
                for (int l = lo; l < hi; ++l) ch[c].q[static_cast<size_t>(120 * (win + j) + l)] = (l * 7 + c) % 3 - 1;
            }
          }
          win += groups[g];
        }
      }
      erw::Writer w(24000);
      const std::vector<int> used(groups.size() * static_cast<size_t>(ics.max_sfb), 1);
      seeds[k] = (k >> 1) ? w.cpe(ics, 1, used, ch[0], ch[1]).bytes : w.sce(ics, ch[0]).bytes;
    }
  }
  return seeds[which & 3];
}

void CheckFinite(const double* x) {
  for (int i = 0; i < 960; ++i)
    if (!std::isfinite(x[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t kRates[4] = {12000, 24000, 48000, 44100};
  bool pair = data[0] & 1;
  int32_t rate = kRates[(data[0] >> 1) & 3];
  static std::vector<uint8_t> damaged;
  if (data[0] & 8) {
    const int which = (data[0] >> 4) & 3;
    damaged = Seed(which);
    pair = which >> 1;
    rate = 24000;
    for (size_t i = 1; i + 1 < size; i += 2) {
      const size_t bit = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % (damaged.size() * 8);
      damaged[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    data = damaged.data();
    size = damaged.size();
  } else {
    ++data;
    --size;
  }
  BitReader r;
  bitreader_init(&r, data, static_cast<uint64_t>(size) * 8);
  AacIcsStream s[2];
  int32_t mask = 0;
  uint8_t used[kAacMaxBands];
  const DecResult rc = pair ? aac_parse_cpe(&r, rate, s, &mask, used) : aac_parse_sce(&r, rate, &s[0]);
  if (rc != DecResult::kOk) return 0;
  static int32_t q[2][960];
  double out[2][960];
  for (int c = 0; c < (pair ? 2 : 1); ++c) {
    BitReader whole;
    bitreader_init(&whole, data, static_cast<uint64_t>(size) * 8);
    const DecResult hr = aac_hcr_decode_channel(&whole, rate, &s[c], q[c]);
    if (hr != DecResult::kOk && hr != DecResult::kAacTables && hr != DecResult::kAacMaxSfb &&
        hr != DecResult::kAacHcrSegments && hr != DecResult::kAacHcrCodebook && hr != DecResult::kAacHcr)
      std::abort();
    for (int32_t v : q[c])
      if (v > 8191 || v < -8191) std::abort();
  }
  if (pair) {
    if (aac_reconstruct_cpe(&s[0], q[0], &s[1], q[1], rate, &g_state[0], &g_state[1], mask, used, out[0], out[1],
                            &g_noise) == DecResult::kOk) {
      CheckFinite(out[0]);
      CheckFinite(out[1]);
    }
  } else if (aac_reconstruct_sce(&s[0], q[0], rate, &g_state[0], out[0], &g_noise) == DecResult::kOk) {
    CheckFinite(out[0]);
  }
  CheckFinite(g_state[0].overlap);
  CheckFinite(g_state[1].overlap);
  return 0;
}
