// The ACELP decoder and the LPD filters keep their work buffers per thread and the ACELP memory
// per channel: channels decoded on several threads at once must give the same bits as one thread
// (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "codec/usac/lpd_acelp.h"
#include "codec/usac/lpd_filters.h"
#include "codec/usac/lpd_lpc.h"

namespace lpd_acelp_threads_test {

namespace {

// Three superframes of one channel: four ACELP frames each, then a FAC synthesis and a
// zero-input response from the final ACELP memory.
std::vector<int32_t> DecodeChannel(uint32_t seed) {
  auto st = std::make_unique<LpdChannelStream>();
  std::memset(st.get(), 0, sizeof(LpdChannelStream));
  uint32_t s = seed;
  auto next = [&s] { return s = s * 1664525u + 1013904223u; };
  st->acelp_core_mode = static_cast<int32_t>(next() >> 29);
  st->acelp_block_count = 4;
  int32_t lsf[5][16];
  for (int k = 0; k < 5; ++k)
    for (int i = 0; i < 16; ++i) lsf[k][i] = 1400 * (i + 1) + static_cast<int32_t>(next() >> 24);
  AcelpState state{};
  int32_t valid = 0;
  std::vector<int32_t> out;
  int32_t frame[256];
  for (int super = 0; super < 3; ++super) {
    for (int b = 1; b <= 4; ++b) {
      st->acelp_mean_energy[b] = static_cast<int32_t>(next() >> 31);
      for (auto& sub : st->acelp[b]) {
        sub.t0 = 20 + static_cast<int32_t>(next() % 300);
        sub.fraction = static_cast<int32_t>(next() % 4);
        sub.ltp_filtering_flag = static_cast<int32_t>(next() % 2);
        sub.gains = static_cast<int32_t>(next() % 64);
        for (auto& i : sub.icb_index) i = static_cast<int32_t>(next() >> 16);
      }
    }
    LpdFrameRecord rec{};
    rec.stream = st.get();
    rec.lsf = lsf;
    rec.state = &state;
    rec.state_valid = &valid;
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(acelp_decode_frame(&rec, t, frame), DecResult::kOk);
      out.insert(out.end(), frame, frame + 256);
    }
  }
  int16_t lsp[16], lpc[16];
  int32_t e = 0;
  lpd_lsf_to_lsp(lsf[4], lsp);
  lpd_lsp_to_lpc(lsp, lpc, &e);
  int32_t fac[256], fac_out[512], zir[128];
  for (int i = 0; i < 256; ++i) fac[i] = static_cast<int32_t>(next()) >> 8;
  lpd_fac_synthesis(fac, 96, 12, 0, 0, 0, nullptr, lpc, e, fac_out);
  int32_t deemph = state.deemph_memory;
  lpd_zir_deemph(lpc, e, 128, state.synth_memory, &deemph, zir);
  out.insert(out.end(), fac_out, fac_out + 192);
  out.insert(out.end(), zir, zir + 128);
  return out;
}

TEST(LpdAcelpThreadsTest, ChannelsOnManyThreadsMatchOneThread) {
  constexpr int kThreads = 6;
  std::vector<std::vector<int32_t>> want(kThreads), got(kThreads);
  for (int t = 0; t < kThreads; ++t) want[t] = DecodeChannel(100u + t);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      got[t] = DecodeChannel(100u + t);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want[t]) << "thread " << t;
}

}  // namespace

}  // namespace lpd_acelp_threads_test
