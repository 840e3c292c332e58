/*
 * Checks the LPD channel record and the per-thread working state that records are swapped through.
 * The first tests cover the start values and the arithmetic of the overlap buffer: reset sets the
 * hop, adds accumulate at a position, read copies one hop out and advance shifts by it. The later
 * ones load a record, change the working state and store it back, first with byte patterns and
 * then with whole TCX frames, to show that interleaved channels do not affect each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/codec/usac/lpd_tcx_frames.h"

namespace lpd_state_test {

namespace {

using Record = std::unique_ptr<LpdChannelState>;

Record Fresh() {
  Record r(new LpdChannelState);
  lpd_state_init(r.get());
  return r;
}

TEST(LpdStateTest, InitClearsAndSetsTheStartFlags) {
  Record r(new LpdChannelState);
  // The non-zero fill means the zeros and flags checked below must have been written by the init
  // itself.
  std::memset(r.get(), 0x5A, sizeof(LpdChannelState));
  lpd_state_init(r.get());
  EXPECT_EQ(r->ola_range_start, -1);
  EXPECT_EQ(r->last_tcx_end, -1);
  EXPECT_EQ(r->ola_range_end, 0);
  EXPECT_EQ(r->last_block_acelp, 1);  // a first LPD frame after ACELP-coded start finds it set
  EXPECT_EQ(r->acelp_valid, 0);
  EXPECT_EQ(r->prev_frame_incomplete, 0);
  EXPECT_EQ(r->ola_initialised, 0);
  for (int32_t v : r->ola) ASSERT_EQ(v, 0);
  for (int32_t v : r->output_history) ASSERT_EQ(v, 0);
  lpd_state_init(nullptr);
}

TEST(LpdStateTest, OverlapBufferOperations) {
  Record r = Fresh();
  struct Hop {
    int32_t in, hop, half;
  };
  // Hops from 1 to 2048 are kept and the others become 0; the half hop rounds down, so 2047 gives
  // 1023.
  for (const Hop& h : {Hop{1024, 1024, 512}, Hop{4096, 0, 0}, Hop{2048, 2048, 1024}, Hop{2047, 2047, 1023},
                       Hop{2049, 0, 0}, Hop{0, 0, 0}, Hop{-8, 0, 0}, Hop{768, 768, 384}}) {
    r->ola[7] = 3;
    lpd_ola_reset(r.get(), h.in);
    EXPECT_EQ(r->ola_hop, h.hop) << h.in;
    EXPECT_EQ(r->ola_half_hop, h.half) << h.in;
    EXPECT_EQ(r->ola[7], 0);
  }
  lpd_ola_reset(r.get(), 1024);
  // With a half hop of 512, 2 * 256 + 512 = 1024; the centred position lies half a block, 128,
  // earlier.
  EXPECT_EQ(lpd_ola_pos(r.get(), 2, 256), 1024);
  EXPECT_EQ(lpd_ola_pos_centered(r.get(), 2, 256), 896);
  EXPECT_EQ(lpd_ola_pos(nullptr, 2, 256), kLpdNoPosition);
  EXPECT_EQ(lpd_ola_pos_centered(r.get(), 2, 0), kLpdNoPosition);

  std::vector<int32_t> x(100);
  for (int32_t i = 0; i < 100; ++i) x[i] = i - 50;
  // Only x[0] to x[45] fit, so the last slot receives x[45] = -5.
  lpd_ola_add(r.get(), 4050, x.data(), 100);  // stops at 4096
  EXPECT_EQ(r->ola[4095], 45 - 50);
  lpd_ola_add(r.get(), -1, x.data(), 100);  // ignored
  lpd_ola_add(r.get(), 4096, x.data(), 100);
  EXPECT_EQ(r->ola[0], 0);
  lpd_ola_add_gain(r.get(), 10, x.data(), 3, 16384);  // floor(x / 2)
  EXPECT_EQ(r->ola[10], -25);
  EXPECT_EQ(r->ola[11], -25);  // floor(-49 / 2)
  lpd_ola_add_gain(r.get(), 20, x.data(), 2, 32768);  // unscaled
  EXPECT_EQ(r->ola[20], -50);
  // A negative start drops the whole call: clipping it instead would put x[33] = -17, halved to
  // -9, at index 30.
  lpd_ola_add_gain(r.get(), -3, x.data(), 100, 16384);
  lpd_ola_add_gain(r.get(), 30, x.data(), 0, 16384);
  EXPECT_EQ(r->ola[30], 0);
  const int32_t big = INT32_MAX;
  lpd_ola_add(r.get(), 40, &big, 1);
  lpd_ola_add(r.get(), 40, &big, 1);
  EXPECT_EQ(r->ola[40], INT32_MAX);  // saturates

  std::vector<int32_t> out(1024, 9);
  // Indices 1023 and 1024 straddle the hop: the last sample read now and the first one after the
  // advance.
  r->ola[1023] = 77;
  r->ola[1024] = 88;
  lpd_ola_read(r.get(), out.data());
  EXPECT_EQ(out[10], -25);
  EXPECT_EQ(out[1023], 77);
  lpd_ola_advance(r.get());
  EXPECT_EQ(r->ola[0], 88);
  EXPECT_EQ(r->ola[4050 - 1024], -50);
  // The vacated tail must be zero because later blocks are added onto it.
  for (int32_t i = 4096 - 1024; i < 4096; ++i) ASSERT_EQ(r->ola[i], 0) << i;
}

// Fills every byte of a record with a pattern through the working state.
void Scribble(uint8_t pattern) {
  std::memset(lpd_working_state()->s, pattern, sizeof(LpdChannelState));
}

TEST(LpdStateTest, StoreThenLoadRestoresEveryFieldAndNothingCrosses) {
  Record a = Fresh(), b = Fresh();
  lpd_state_load(a.get());
  Scribble(0xA1);
  lpd_state_store(a.get());
  lpd_state_load(b.get());
  Scribble(0xB2);
  lpd_state_store(a.get());  // not the loaded record: left as it is
  lpd_state_store(b.get());
  Scribble(0xCC);  // between a store and the next load the working state reaches no channel

  std::vector<uint8_t> expect_a(sizeof(LpdChannelState), 0xA1), expect_b(sizeof(LpdChannelState), 0xB2);
  EXPECT_EQ(std::memcmp(a.get(), expect_a.data(), expect_a.size()), 0);
  EXPECT_EQ(std::memcmp(b.get(), expect_b.data(), expect_b.size()), 0);
  lpd_state_load(a.get());
  EXPECT_EQ(std::memcmp(lpd_working_state()->s, expect_a.data(), expect_a.size()), 0);
  lpd_state_store(a.get());
  lpd_state_load(nullptr);
  lpd_state_store(nullptr);
  EXPECT_NE(lpd_working_state()->s, nullptr);
}

TEST(LpdStateTest, StereoPairDecodesAlikeInEitherOrder) {
  constexpr int32_t kFrames = 4;
  const int32_t mods[3][4] = {{3, 3, 3, 3}, {1, 1, 2, 2}, {2, 2, 1, 1}};
  for (int32_t ccfl : {1024, 768}) {
    SCOPED_TRACE(ccfl);
    // out[order][channel]: order 0 decodes left then right per frame, order 1 right then left, order
    // 2 the left channel alone.
    std::vector<int32_t> out[3][2];
    for (int32_t order = 0; order < 3; ++order) {
      Record rec[2] = {Fresh(), Fresh()};
      uint32_t seed[2] = {0x3039u, 0x10932u};
      for (int32_t f = 0; f < kFrames; ++f) {
        for (int32_t step = 0; step < 2; ++step) {
          const int32_t c = order == 1 ? 1 - step : step;
          if (order == 2 && c == 1) continue;
          // Content depends on frame and channel but not on order, so the three runs decode
          // identical input.
          auto s = lpd_test::TcxFrame(mods[(f + c) % 3], ccfl, 17u * f + 5u * c + 1u);
          std::vector<int32_t> frame(ccfl);
          lpd_test::DecodeTcxFrame(rec[c].get(), s.get(), ccfl, &seed[c], frame.data());
          out[order][c].insert(out[order][c].end(), frame.begin(), frame.end());
        }
      }
    }
    EXPECT_EQ(out[0][0], out[1][0]);
    EXPECT_EQ(out[0][1], out[1][1]);
    // Matching the left channel decoded alone shows that the right one leaves nothing behind in
    // the working state.
    EXPECT_EQ(out[0][0], out[2][0]);
    EXPECT_NE(out[0][0], out[0][1]);
    int64_t energy = 0;
    // The division is per sample, so only magnitudes of 32 or more count; a positive sum rules out
    // equality through silence.
    for (int32_t v : out[0][0]) energy += static_cast<int64_t>(v) * v / 1024;
    EXPECT_GT(energy, 0);
  }
}

}  // namespace

}  // namespace lpd_state_test
