// The SDC path on its own: SDC blocks encoded by the test transmitter's channel coding, sorted
// into the cell queues at the layout's SDC places, decoded and handed to a scripted host.
#include <gtest/gtest.h>


#include <random>
#include <vector>

#include "StageRig.h"
#include "drm/rx/l1/MscPath.h"
#include "drm/rx/l1/SdcPath.h"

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
  ctx_->layout = getSuperframeLayout(kMode, 3, 48000);
  Superframe();
  sdc_->run(*msc_);
  EXPECT_TRUE(host_.sdcCalls.empty());
  EXPECT_FALSE(Output().sdcReady);
  EXPECT_EQ(ctx_->queues.sdcCount(), 0u);
}

}  // namespace
}  // namespace drm::rx
