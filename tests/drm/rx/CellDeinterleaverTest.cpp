// MSC cell de-interleaver against frames written by hand from ETSI ES 201 980 clause 7.6.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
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

TEST(CellDeinterleaverTest, RejectsEmptyConfiguration) {
  CellDeinterleaver d;
  EXPECT_THROW(d.configure(0, 5), std::invalid_argument);
  EXPECT_THROW(d.configure(6, 0), std::invalid_argument);
}

}  // namespace
}  // namespace drm::rx
