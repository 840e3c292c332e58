// MSC cell de-interleaver against frames written by hand from ETSI ES 201 980 clause 7.6.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "drm/rx/l1/CellDeinterleaver.h"

namespace drm::rx {
namespace {

// Received frame `frame`: cell i carries 100 * frame + i, so every output cell names its origin.
std::vector<MlcCell> Frame(int frame, int cells) {
  std::vector<MlcCell> f(static_cast<std::size_t>(cells));
  for (int i = 0; i < cells; ++i) f[static_cast<std::size_t>(i)] = MlcCell{100.0 * frame + i, -1.0 * i, 1.0};
  return f;
}

// Block permutation of 6 cells with t = 5: s = 8, q = 1, PI(i) = (5 PI(i-1) + 1) mod 8 with the
// values 6 and 7 skipped: 0, 1, 4, 5, 2, 3.
constexpr std::array<int, 6> kPerm6 = {0, 1, 4, 5, 2, 3};

TEST(CellDeinterleaverTest, ShortInterleavingOnlyPermutes) {
  CellDeinterleaver d;
  d.configure(6, 1);
  std::vector<MlcCell> out(6);
  std::int64_t tag = -1;
  const auto in = Frame(7, 6);
  ASSERT_TRUE(d.push(in.data(), 42, out.data(), tag));
  EXPECT_EQ(tag, 42);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(out[static_cast<std::size_t>(kPerm6[static_cast<std::size_t>(i)])].re, 700.0 + i) << "cell " << i;
    EXPECT_EQ(out[static_cast<std::size_t>(kPerm6[static_cast<std::size_t>(i)])].im, -1.0 * i);
  }
}

TEST(CellDeinterleaverTest, CellIOfFrameRBelongsToMultiplexFrameRMinusIModD) {
  CellDeinterleaver d;
  d.configure(6, 3);
  EXPECT_EQ(d.cells(), 6);
  EXPECT_EQ(d.depth(), 3);
  std::vector<MlcCell> out(6);
  std::int64_t tag = -1;
  // Tags 10, 11, 12, ... for received frames 0, 1, 2, ...: the first D - 1 frames only fill.
  for (int r = 0; r < 2; ++r) {
    const auto in = Frame(r, 6);
    EXPECT_FALSE(d.push(in.data(), 10 + r, out.data(), tag));
  }
  for (int r = 2; r < 6; ++r) {
    const auto in = Frame(r, 6);
    ASSERT_TRUE(d.push(in.data(), 10 + r, out.data(), tag));
    const int m = r - 2;  // the multiplex frame completed by received frame r
    EXPECT_EQ(tag, 10 + m);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(out[static_cast<std::size_t>(kPerm6[static_cast<std::size_t>(i)])].re, 100.0 * (m + i % 3) + i)
          << "frame " << r << " cell " << i;
  }
  // After a reset the next D - 1 frames fill again, and no old cell leaks into the output.
  d.reset();
  for (int r = 6; r < 8; ++r) {
    const auto in = Frame(r, 6);
    EXPECT_FALSE(d.push(in.data(), 10 + r, out.data(), tag));
  }
  const auto in = Frame(8, 6);
  ASSERT_TRUE(d.push(in.data(), 18, out.data(), tag));
  EXPECT_EQ(tag, 16);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(out[static_cast<std::size_t>(kPerm6[static_cast<std::size_t>(i)])].re, 100.0 * (6 + i % 3) + i);
}

// Allowed the early first frame, a fresh de-interleaver gives multiplex frame -1 with D - 1
// received frames: its cells from the frame before the first are erasures (weight 0), the others
// in place, its tag the one before the first; then it goes on as ever. After a reset (old cells
// in the slots) it waits for D frames again, and so does one that is not allowed.
TEST(CellDeinterleaverTest, AnEarlyFirstFrameHasTheMissingFramesCellsErased) {
  CellDeinterleaver d;
  d.configure(6, 3);
  d.allowEarlyFirstFrame(true);
  std::vector<MlcCell> out(6);
  std::int64_t tag = -1;
  auto in = Frame(0, 6);
  EXPECT_FALSE(d.push(in.data(), 10, out.data(), tag));
  in = Frame(1, 6);
  ASSERT_TRUE(d.push(in.data(), 11, out.data(), tag));
  EXPECT_EQ(tag, 9);
  for (int i = 0; i < 6; ++i) {
    const MlcCell& c = out[static_cast<std::size_t>(kPerm6[static_cast<std::size_t>(i)])];
    if (i % 3 == 0) {
      EXPECT_EQ(c.weight, 0.0) << "cell " << i;
    } else {
      EXPECT_EQ(c.re, 100.0 * (i % 3 - 1) + i) << "cell " << i;
    }
  }
  in = Frame(2, 6);
  ASSERT_TRUE(d.push(in.data(), 12, out.data(), tag));
  EXPECT_EQ(tag, 10);
  EXPECT_EQ(out[static_cast<std::size_t>(kPerm6[0])].re, 0.0);

  d.reset();
  for (int r = 3; r < 5; ++r) {
    in = Frame(r, 6);
    EXPECT_FALSE(d.push(in.data(), 10 + r, out.data(), tag)) << r;
  }
  CellDeinterleaver plain;
  plain.configure(6, 3);
  for (int r = 0; r < 2; ++r) {
    in = Frame(r, 6);
    EXPECT_FALSE(plain.push(in.data(), 10 + r, out.data(), tag)) << r;
  }
}

// Long interleaving (depth 5) across a fault: frames 0..6 received well, 7 and 8 taken inside the
// fault and forgotten (their slots erased), then `missing` transmission frames not received at
// all. Every output cell comes from the frame it names, or is an erasure where that frame was
// forgotten or not received; the kept frames take part in the first depth - 2 outputs only, and
// from the push at which a fresh de-interleaver gives its early first frame the output is a fresh
// start's. Tags count on from the first frame after the gap (-1 before it).
TEST(CellDeinterleaverTest, FramesKeptAcrossAGapCompleteTheFramesAfterIt) {
  constexpr int kCells = 10, kDepth = 5, kLastKept = 6;
  for (const int missing : {0, 1, 2, 3}) {
    SCOPED_TRACE("missing " + std::to_string(missing));
    CellDeinterleaver d;
    d.configure(kCells, kDepth);
    d.allowEarlyFirstFrame(true);
    std::vector<MlcCell> out(kCells);
    std::int64_t tag = -1;
    for (int r = 0; r <= kLastKept + 2; ++r) {
      const auto in = Frame(r, kCells);
      d.push(in.data(), 50 + r, out.data(), tag);
    }
    ASSERT_TRUE(d.dropNewest(2));
    EXPECT_EQ(d.held(), kDepth - 2);
    ASSERT_TRUE(d.keepAcrossGap(missing));
    const int first = kLastKept + 1 + missing;  // the first transmission frame received after the gap
    for (int k = 0; k < kDepth + 1; ++k) {
      const auto in = Frame(first + k, kCells);
      ASSERT_TRUE(d.push(in.data(), k, out.data(), tag)) << "push " << k;
      const int m = first + k - (kDepth - 1);  // the multiplex frame given
      EXPECT_EQ(tag, std::max(-1, k - (kDepth - 1)));
      for (int i = 0; i < kCells; ++i) {
        const int from = m + i % kDepth;
        const bool kept = from <= kLastKept && from > kLastKept - (kDepth - 2) && k < kDepth - 2;
        const bool erased = from <= kLastKept ? !kept : from < first;
        // Where the cell lies after the permutation is the de-interleaver's own business; the
        // value names the received frame and the cell, so find it.
        bool found = false;
        for (const MlcCell& o : out)
          if (o.weight > 0.0 && o.re == 100.0 * from + i) found = true;
        EXPECT_EQ(found, !erased) << "push " << k << " cell " << i << " from frame " << from;
      }
    }
  }
  // Nothing that would take part: no frame kept, the next pushes fill as a fresh start's.
  CellDeinterleaver d;
  d.configure(kCells, kDepth);
  std::vector<MlcCell> out(kCells);
  std::int64_t tag = -1;
  for (int r = 0; r < 3; ++r) {
    const auto in = Frame(r, kCells);
    d.push(in.data(), r, out.data(), tag);
  }
  EXPECT_FALSE(d.keepAcrossGap(kDepth - 1));
  EXPECT_EQ(d.held(), 0);
  for (int r = 0; r < 3; ++r) {
    const auto in = Frame(r, kCells);
    d.push(in.data(), r, out.data(), tag);
  }
  EXPECT_FALSE(d.dropNewest(3));
  EXPECT_EQ(d.held(), 0);
  const auto in = Frame(9, kCells);
  EXPECT_FALSE(d.push(in.data(), 9, out.data(), tag));
}

// The count of transmission frames across a gap, from the input between the frames, the part of
// it without the signal (both in frames) and the FAC frame index's step. Faults as the Kuwait
// recording showed them: the count is what the fault did, known from how it was made.
TEST(CellDeinterleaverTest, FramesAcrossAGapFollowWhatTheFaultPutInOrDropped) {
  struct Case {
    const char* what;
    double frames, withoutSignal;
    int facStep, count;
  };
  for (const Case c : {
           Case{"1.5 s of zeros put in (3.75 frames): 2 frames on", 5.748, 3.80, -1, 2},
           Case{"the same, the zeros measured 1.2 frames short", 5.748, 2.55, -1, 2},
           Case{"1 s of noise put in", 5.498, 2.67, 0, 3},
           Case{"a 0.2 s burst put in", 3.497, 0.53, 0, 3},
           Case{"0.5 s dropped (1.25 frames): nothing without the signal, 4 on", 2.749, 0.0, -2, 4},
           Case{"the grid did not move (noise in place of the signal): the whole frames", 4.01, 2.5, 1, 4},
           Case{"the grid did not move but the FAC index disagrees", 4.01, 0.0, 0, 0},
           Case{"halfway between 1 and 4 frames", 2.5, 0.0, 1, 0},
           Case{"within a tenth of a frame of halfway", 2.55, 0.0, 1, 0},
           Case{"no input between", 0.0, 0.0, 1, 0},
           Case{"not a number", std::nan(""), 0.0, 1, 0},
       }) {
    EXPECT_EQ(FramesAcrossGap(c.frames, c.withoutSignal, c.facStep), c.count) << c.what;
  }
}

TEST(CellDeinterleaverTest, RejectsEmptyConfiguration) {
  CellDeinterleaver d;
  EXPECT_THROW(d.configure(0, 5), std::invalid_argument);
  EXPECT_THROW(d.configure(6, 0), std::invalid_argument);
}

}  // namespace
}  // namespace drm::rx
