/*
 * Checks the dispersal sequence and the way it is laid over a block of bits. The sequence is first
 * proven against a shift register model and then serves as the reference for apply(), whose two
 * constructor numbers are the block length and the length of its first part, after which the
 * sequence starts again. Applying it twice must give the block back, and bad sizes must throw.
 */
#include "drm/rx/EnergyDispersal.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

namespace drm::rx {
namespace {

// Straight from the generator polynomial: nine stages preset to 1, feedback stage 9 XOR stage 5.
std::vector<std::uint8_t> ShiftRegisterPrbs(std::size_t n) {
  // Ten entries for nine stages: index 0 is unused, so the indices equal the stage numbers.
  std::vector<int> stage(10, 1);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    const int bit = stage[9] ^ stage[5];
    // Works from the last stage down so that each takes its neighbour's old value; going upwards
    // would spread stage 1 through the register.
    for (int s = 9; s > 1; --s) stage[static_cast<std::size_t>(s)] = stage[static_cast<std::size_t>(s - 1)];
    stage[1] = bit;
    out.push_back(static_cast<std::uint8_t>(bit));
  }
  return out;
}

TEST(EnergyDispersalTest, SequenceStartsAsStandardAndHasPeriod511) {
  const std::uint8_t first16[] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0};
  const auto seq = EnergyDispersal::sequence();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(seq[static_cast<std::size_t>(i)], first16[i]) << i;
  const auto reference = ShiftRegisterPrbs(1022);
  // Two full periods are compared, so the register itself is shown to repeat after 511 bits.
  for (std::size_t i = 0; i < 1022; ++i) ASSERT_EQ(seq[i % 511], reference[i]) << i;
  // Maximal length: 256 ones and 255 zeros per period.
  EXPECT_EQ(std::accumulate(seq.begin(), seq.end(), 0), 256);
}

TEST(EnergyDispersalTest, RestartsEveryPeriodAndAtTheVsppBoundary) {
  const auto seq = EnergyDispersal::sequence();
  {
    // On an all-zero block the result is the sequence itself; 1000 bits take it past the wrap at
    // 511.
    std::vector<std::uint8_t> block(1000, 0);
    EnergyDispersal(1000, 0).apply(block);
    for (std::size_t j = 0; j < 1000; ++j) ASSERT_EQ(block[j], seq[j % 511]) << j;
  }
  {
    // The block is ten bits longer than configured, to show that apply() leaves the surplus alone.
    std::vector<std::uint8_t> block(110, 0);
    EnergyDispersal(100, 40).apply(block);
    for (std::size_t j = 0; j < 40; ++j) ASSERT_EQ(block[j], seq[j]) << j;
    for (std::size_t j = 40; j < 100; ++j) ASSERT_EQ(block[j], seq[j - 40]) << j;
    for (std::size_t j = 100; j < 110; ++j) ASSERT_EQ(block[j], 0) << "past the block";
  }
}

TEST(EnergyDispersalTest, ApplyTwiceRestoresTheBlock) {
  std::mt19937 rng(3);
  // Lengths lie on both sides of a byte and of the period; len / 3 also moves the restart point,
  // for example to 170 for 511.
  for (std::size_t len : {0u, 1u, 7u, 8u, 510u, 511u, 512u, 2000u}) {
    std::vector<std::uint8_t> bits(len);
    for (auto& b : bits) b = static_cast<std::uint8_t>(rng() & 1u);
    const auto original = bits;
    const EnergyDispersal ed(len, len / 3);
    ed.apply(bits);
    ed.apply(bits);
    EXPECT_EQ(bits, original) << len;
  }
}

TEST(EnergyDispersalTest, RejectsBadConfigurationAndShortBlocks) {
  try {
    EnergyDispersal(10, 11);
    FAIL() << "vspp_bits > total_bits accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "drm::rx::EnergyDispersal: vspp_bits > total_bits");
  }
  EXPECT_NO_THROW(EnergyDispersal(10, 10));
  std::vector<std::uint8_t> shortBlock(9, 0);
  EXPECT_THROW(EnergyDispersal(10, 0).apply(shortBlock), std::invalid_argument);
  // The throw must come before any bit is changed. A partial write would show, since positions 5
  // to 8 of the sequence are ones.
  EXPECT_EQ(shortBlock, std::vector<std::uint8_t>(9, 0));
}

}  // namespace
}  // namespace drm::rx
