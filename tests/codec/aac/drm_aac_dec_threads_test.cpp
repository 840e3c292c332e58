// HE-AAC decoders on several threads at once (per-thread scratch, process-wide tables built on
// first use by whichever thread comes first) give exactly what one decoder gives alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec/aac/drm_aac_dec.h"
#include "testkit/codec/aac/drm_aac_stream_writer.h"

namespace drm_aac_dec_threads_test {

namespace {

int Collect(void* user, const int16_t* s, uint32_t n) {
  auto* v = static_cast<std::vector<int16_t>*>(user);
  // n counts bytes, so n / 2 is the number of int16_t values: 7680 bytes append 3840 values.
  v->insert(v->end(), s, s + n / 2);
  return 0;
}

std::vector<int16_t> DecodeAll(const drmaacw::Stream& s, const std::vector<drmaacw::Bytes>& sfs) {
  std::vector<int16_t> pcm;
  // The first superframe sets the length for all, so sfs must not be empty and its entries must be
  // equally long.
  const int len = static_cast<int>(sfs[0].size());
  DrmAacDecoder* d = drm_aac_dec_open(s.config.data(), 2, len, mivo::RobustnessMode::B, &Collect, &pcm);
  // A failed open returns an empty vector, which the size check in the test catches.
  if (d == nullptr) return pcm;
  for (const auto& sf : sfs) drm_aac_dec_put_input(d, sf.data(), len);
  drm_aac_dec_close(d);
  return pcm;
}

TEST(DrmAacDecThreadsTest, ConcurrentDecodersMatchOneDecoderAlone) {
  drmaacw::SbrSpec sbr;
  sbr.present = true;
  sbr.ps = true;
  const drmaacw::Stream v2 = drmaacw::WrittenStream(20, 3, 1, sbr);
  sbr.ps = false;
  const drmaacw::Stream stereo = drmaacw::WrittenStream(20, 3, 2, sbr);
  const drmaacw::Stream* streams[] = {&v2, &stereo};
  std::vector<drmaacw::Bytes> sfs[2];
  std::vector<int16_t> alone[2];
  for (int k = 0; k < 2; ++k) sfs[k] = drmaacw::Superframes(*streams[k], 10);
  std::vector<int16_t> results[4];
  std::vector<std::thread> threads;
  // Threads 0 and 2 decode v2, 1 and 3 stereo; each writes only its own results slot, so no lock
  // is needed.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { results[t] = DecodeAll(*streams[t % 2], sfs[t % 2]); });
  for (auto& th : threads) th.join();
  // The baseline runs after the join: decoding here first would build the process-wide tables
  // before the threads could race for them.
  for (int k = 0; k < 2; ++k) alone[k] = DecodeAll(*streams[k], sfs[k]);
  for (int t = 0; t < 4; ++t) {
    // 20 frames of 1920 stereo pairs make 76800 values; without this check, two empty outputs
    // would compare equal.
    ASSERT_EQ(results[t].size(), 20u * 1920 * 2);
    EXPECT_EQ(results[t], alone[t % 2]) << t;
  }
}

}  // namespace

}  // namespace drm_aac_dec_threads_test
