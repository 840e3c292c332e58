// The AAC core on several threads at once: the Huffman trees and dequantisation tables are built
// once per process, every thread has its own scratch, so concurrent decoders give the same PCM as
// one decoder alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "codec/aac/aac_hcr.h"
#include "codec/aac/aac_reconstruct.h"
#include "codec/aac/aac_syntax.h"
#include "codec/aac/aac_tables.h"
#include "testkit/codec/aac/er_aac_writer.h"

namespace aac_core_threads_test {

namespace {

// Decodes one written stereo frame in four threads at once and then once more alone, and requires
// identical PCM. The frame is built once and only read afterwards, while each decoder keeps its
// channel state, noise state and buffers on its own stack. What the decoders share is therefore
// inside the core, and a race there would show up as a different sample or a failed decode.
std::vector<uint8_t> WrittenPair() {
  std::mt19937 rng(4);
  const erw::Bands b = erw::bands_for_rate(24000);
  erw::Ics ics{2, 1, 12, 0b0011010};
  const auto groups = erw::group_lengths(ics);
  erw::Channel ch[2];
  for (int c = 0; c < 2; ++c) {
    ch[c].tns_present = true;
    ch[c].tns[2].n_filt = 1;
    ch[c].tns[2].f[0] = {6, 2, 0, 0, {3, -3}};
    int win = 0, sf = 110, nrg = 20;
    for (size_t g = 0; g < groups.size(); ++g) {
      for (int k = 0; k < ics.max_sfb; ++k) {
        // Band 9 uses noise substitution (codebook 13): it has an energy that rises by one per
        // group, but no spectral lines. Its output depends on the noise state, so that is tested
        // too.
        const int cb = k == 9 ? 13 : 1 + static_cast<int>(rng() % 11);
        ch[c].cb.push_back(cb);
        ch[c].value.push_back(cb == 13 ? (nrg += 1) : (sf += static_cast<int>(rng() % 5) - 2));
        if (cb == 13) continue;
        const int m = cb >= 11 ? 20 : (cb >= 9 ? 12 : (cb >= 7 ? 7 : (cb >= 5 ? 4 : (cb >= 3 ? 2 : 1))));
        for (int j = 0; j < groups[g]; ++j)
          for (int l = b.short_off[k]; l < b.short_off[k + 1]; ++l)
            ch[c].q[static_cast<size_t>(120 * (win + j) + l)] = static_cast<int>(rng() % (2 * m + 1)) - m;
      }
      win += groups[g];
    }
  }
  // One M/S flag per group and band; the 12 must equal max_sfb above.
  const std::vector<int> used(groups.size() * 12, 1);
  return erw::Writer(24000).cpe(ics, 1, used, ch[0], ch[1]).bytes;
}

// Ten frames of one decoder: its left and right PCM, concatenated.
std::vector<double> DecodeFrames(const std::vector<uint8_t>& bytes) {
  AacChannelState st[2];
  std::memset(st, 0, sizeof(st));
  int32_t noise = 0;
  std::vector<double> pcm;
  for (int f = 0; f < 10; ++f) {
    BitReader r;
    bitreader_init(&r, bytes.data(), bytes.size() * 8);
    AacIcsStream s[2];
    int32_t mask = 0;
    uint8_t used[kAacMaxBands];
    // A failed stage returns an empty result, which the size check in the test catches.
    if (aac_parse_cpe(&r, 24000, s, &mask, used) != DecResult::kOk) return {};
    int32_t q[2][960];
    for (int c = 0; c < 2; ++c) {
      bitreader_init(&r, bytes.data(), bytes.size() * 8);
      if (aac_hcr_decode_channel(&r, 24000, &s[c], q[c]) != DecResult::kOk) return {};
    }
    double out[2][960];
    if (aac_reconstruct_cpe(&s[0], q[0], &s[1], q[1], 24000, &st[0], &st[1], mask, used, out[0], out[1], &noise) !=
        DecResult::kOk)
      return {};
    pcm.insert(pcm.end(), out[0], out[0] + 960);
    pcm.insert(pcm.end(), out[1], out[1] + 960);
  }
  return pcm;
}

TEST(AacCoreThreadsTest, ConcurrentDecodersMatchOneDecoderAlone) {
  const std::vector<uint8_t> bytes = WrittenPair();
  // Sized before the threads start: each writes only its own element, so no lock is needed as long
  // as the vector isn't resized.
  std::vector<std::vector<double>> results(4);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] { results[i] = DecodeFrames(bytes); });
    for (auto& t : threads) t.join();
  }
  const std::vector<double> alone = DecodeFrames(bytes);
  // Without this check, failures everywhere would pass, since empty results are equal. Ten rounds
  // of 960 left and 960 right samples make 19200.
  ASSERT_EQ(alone.size(), 10u * 1920);
  for (const auto& r : results) EXPECT_EQ(r, alone);
}

}  // namespace

}  // namespace aac_core_threads_test
