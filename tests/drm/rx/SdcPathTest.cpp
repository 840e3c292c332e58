// The SDC path on its own: SDC blocks encoded by the test transmitter's channel coding, sorted
// into the cell queues at the layout's SDC places, decoded and handed to a scripted host.
#include <gtest/gtest.h>


#include <cmath>
#include <random>
#include <vector>

#include "StageRig.h"
#include "drm/rx/l1/MscPath.h"
#include "drm/rx/l1/SdcPath.h"
#include "testkit/drmtx/Content.h"

namespace drm::rx {
namespace {

using test::Bits;

class SdcPathTest : public ::testing::Test {
 protected:
  void Build(int sdcPoints) {
    ctx_ = std::make_unique<test::StageContext>(Layer1Config{}, &host_, kMode, 3);
    ctx_->sdcPoints = sdcPoints;
    feed_ = std::make_unique<test::CellFeeder>(*ctx_);
    msc_ = std::make_unique<MscPath>(*ctx_);
    sdc_ = std::make_unique<SdcPath>(*ctx_);
    sdc_->configure();
    coding_ = testtx::SdcCoding(kMode, sdcPoints, false, ctx_->layout->sdcCellsPerSuperframe);
  }
  // One superframe whose SDC cells carry a new random block; returns the block.
  Bits Superframe() {
    const Bits b = test::RandomBits(static_cast<std::size_t>(coding_.totalBits()), rng_);
    feed_->addSdc(testtx::EncodeChannel(coding_, b));
    feed_->frames(ctx_->layout->framesPerSuperframe);
    return b;
  }
  // What the host is to see: four 0 bits, then the block cut to whole bytes.
  static Bits Delivered(const Bits& block) {
    // Bit by bit: GCC 12 at -O3 misreads a range insert into the 4-bit vector as out of bounds.
    const std::size_t n = block.size() < 4 ? block.size() : 4 + 8 * ((block.size() - 4) / 8);
    Bits d(4, 0);
    d.reserve(4 + n);
    for (std::size_t i = 0; i < n; ++i) d.push_back(block[i]);
    return d;
  }
  Layer1Output Output() {
    Layer1Output o;
    sdc_->fill(o);
    return o;
  }

  static constexpr int kMode = 1;  // B
  std::mt19937 rng_{22};
  test::ScriptedHost host_;
  testtx::ChannelCoding coding_;
  std::unique_ptr<test::StageContext> ctx_;
  std::unique_ptr<test::CellFeeder> feed_;
  std::unique_ptr<MscPath> msc_;
  std::unique_ptr<SdcPath> sdc_;
};

TEST_F(SdcPathTest, DecodesTheBlockOfEachConstellationAndReportsTheHostsVerdict) {
  for (int points : {16, 4}) {
    SCOPED_TRACE(points);
    Build(points);
    const Bits a = Superframe();
    sdc_->run(*msc_);
    ASSERT_EQ(host_.sdcCalls.size(), 1u);
    EXPECT_EQ(host_.sdcCalls[0], Delivered(a));
    Layer1Output o = Output();
    EXPECT_TRUE(o.sdcReady);
    EXPECT_TRUE(o.sdcOk);
    EXPECT_EQ(o.sdcBits, Delivered(a));
    EXPECT_EQ(ctx_->st.sdcIndicator, 1u);
    EXPECT_FALSE(Output().sdcReady);       // the slot is free again

    host_.sdcAccept = false;
    const Bits b = Superframe();
    sdc_->run(*msc_);
    o = Output();
    EXPECT_TRUE(o.sdcReady);
    EXPECT_FALSE(o.sdcOk);
    EXPECT_EQ(o.sdcBits, Delivered(b));
    EXPECT_EQ(ctx_->st.sdcBlocks, 2u);
    EXPECT_EQ(ctx_->st.sdcBlocksGood, 1u);
    EXPECT_EQ(ctx_->st.sdcIndicator, 3u);
    host_ = test::ScriptedHost{};
  }
}

TEST_F(SdcPathTest, OfSeveralWaitingBlocksOnlyTheNewestIsDelivered) {
  Build(16);
  Superframe();
  const Bits newest = Superframe();
  ASSERT_EQ(ctx_->queues.sdcCount(), 2u * static_cast<std::size_t>(ctx_->layout->sdcCellsPerSuperframe));
  sdc_->run(*msc_);
  ASSERT_EQ(host_.sdcCalls.size(), 1u);
  EXPECT_EQ(host_.sdcCalls[0], Delivered(newest));
  EXPECT_EQ(ctx_->queues.sdcCount(), 0u);
}

TEST_F(SdcPathTest, WithoutADecoderTheCellsAreDrained) {
  Build(16);
  ctx_->sdcPoints = 16;
  ctx_->layout = nullptr;
  sdc_->configure();  // no layout: no decoder
  ctx_->layout = getSuperframeLayout(ModeFromCode(kMode), 3, 48000);
  Superframe();
  sdc_->run(*msc_);
  EXPECT_TRUE(host_.sdcCalls.empty());
  EXPECT_FALSE(Output().sdcReady);
  EXPECT_EQ(ctx_->queues.sdcCount(), 0u);
}

// Mode E, 4-QAM SDC at rate 1/2 with noise at an Es/N0 of 0.5 dB: no block of the same content
// holds its CRC alone, the second does with the first one's cells beside it (3.5 dB together)
// and reaches the host whole; a third block whose content changed is not mixed with them (its
// CRC decides, nothing is combined).
TEST(SdcPathModeETest, AFailedBlockIsDecodedAgainWithTheFailedOneBefore) {
  constexpr int kModeE = 4;
  test::ScriptedHost host;
  test::StageContext ctx(Layer1Config{}, &host, kModeE, 0);
  ctx.sdcPoints = 4;
  test::CellFeeder feed(ctx);
  MscPath msc(ctx);
  SdcPath sdc(ctx);
  sdc.configure();
  const testtx::ChannelCoding coding = testtx::SdcCoding(kModeE, 4, false, ctx.layout->sdcCellsPerSuperframe);
  const int total = coding.totalBits();
  std::mt19937 rng(5);
  auto block = [&](int entityBytes) {
    const Bits body = test::RandomBits(static_cast<std::size_t>(4 + 8 * entityBytes), rng);
    const Bits e = testtx::EntityBits(1, false, body);
    return testtx::BuildSdcBits(0, std::vector<Bits>{e}, total);
  };
  std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(0.5 * std::pow(10.0, -0.05))));
  auto send = [&](const Bits& b) {
    std::vector<testtx::Cell> cells = testtx::EncodeChannel(coding, b);
    for (auto& c : cells) {
      const float re = noise(rng);  // in this order whatever the compiler's order of arguments
      c += testtx::Cell(re, noise(rng));
    }
    feed.addSdc(cells);
    feed.frames(ctx.layout->framesPerSuperframe);
    sdc.run(msc);
  };
  // The host sees four 0 bits, then the block cut to whole bytes.
  auto delivered = [](const Bits& b) {
    Bits d(4, 0);
    for (std::size_t i = 0; i < 4 + 8 * ((b.size() - 4) / 8); ++i) d.push_back(b[i]);
    return d;
  };
  const Bits a = block(40);
  send(a);
  ASSERT_EQ(host.sdcCalls.size(), 1u);
  EXPECT_NE(host.sdcCalls[0], delivered(a));
  send(a);
  ASSERT_EQ(host.sdcCalls.size(), 2u);
  EXPECT_EQ(host.sdcCalls[1], delivered(a));
  EXPECT_EQ(ctx.st.sdcBlocksCombined, 1u);
  const Bits b = block(40);
  send(b);
  send(block(40));
  ASSERT_EQ(host.sdcCalls.size(), 4u);
  EXPECT_NE(host.sdcCalls[2], delivered(b));
  EXPECT_EQ(ctx.st.sdcBlocksCombined, 1u);
}

}  // namespace
}  // namespace drm::rx
