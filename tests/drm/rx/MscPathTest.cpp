// The MSC path on its own: multiplex frames encoded and cell-interleaved by the test
// transmitter, sorted into the cell queues at the layout's MSC places, de-interleaved and
// decoded with the scripted host's channel coding.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "StageRig.h"
#include "drm/rx/l1/MscPath.h"

namespace drm::rx {
namespace {

using test::Bits;

class MscPathTest : public ::testing::Test {
 protected:
  void Build(bool shortInterleaving) {
    ctx_ = std::make_unique<test::StageContext>(Layer1Config{}, &host_, kMode, 3);
    ctx_->shortInterleaving = shortInterleaving;
    feed_ = std::make_unique<test::CellFeeder>(*ctx_);
    cells_ = ctx_->layout->mscCellsPerFrame;
    coding_ = testtx::MscCoding(kMode, 16, 0, 1, 0, cells_);
    host_.coding = ChannelCodingInfo{16, {0, 1, 0}, -1, 1};
    interleaver_ = std::make_unique<testtx::CellInterleaver>(cells_, testtx::InterleaverDepth(kMode, shortInterleaving));
    msc_ = std::make_unique<MscPath>(*ctx_);
    msc_->newLayout();
    msc_->run(30.0);  // the engine's first step with the layout: nothing queued yet
  }
  // `superframes` superframes of multiplex frames with random content, ready to be sent.
  void Send(int superframes) {
    for (int f = 0; f < superframes * ctx_->layout->framesPerSuperframe; ++f) {
      const Bits b = test::RandomBits(static_cast<std::size_t>(coding_.totalBits()), rng_);
      sent_.push_back(b);
      feed_->addMsc(interleaver_->Push(testtx::EncodeChannel(coding_, b)));
    }
  }
  // Sorts `frames` transmission frames, one at a time, each followed by as many steps as read
  // a multiplex frame (the queue holds only a few); the outputs of the steps that gave one.
  std::vector<Layer1Output> Run(int frames) {
    std::vector<Layer1Output> outs;
    for (int f = 0; f < frames; ++f) {
      feed_->frames(1);
      for (int guard = 0; guard < 10; ++guard) {
        const std::size_t before = ctx_->queues.mscCount();
        msc_->run(30.0);
        Layer1Output o;
        msc_->fill(o);
        if (o.mscReady || o.mscSkipped) outs.push_back(o);
        if (ctx_->queues.mscCount() == before) break;
        ++reads_;
      }
    }
    return outs;
  }

  static constexpr int kMode = 1;  // B
  std::mt19937 rng_{22};
  test::ScriptedHost host_;
  int cells_ = 0;
  testtx::ChannelCoding coding_;
  std::unique_ptr<testtx::CellInterleaver> interleaver_;
  std::vector<Bits> sent_;
  int reads_ = 0;  // multiplex frames the path read from the queue
  std::unique_ptr<test::StageContext> ctx_;
  std::unique_ptr<test::CellFeeder> feed_;
  std::unique_ptr<MscPath> msc_;
};

TEST_F(MscPathTest, DecodesEveryFrameOnceTheDeinterleaverHasFilled) {
  for (bool shortInterleaving : {true, false}) {
    SCOPED_TRACE(shortInterleaving ? "short" : "long");
    sent_.clear();
    Build(shortInterleaving);
    msc_->reenterTracking();  // DRM30: the path runs outside tracking once re-entered
    Send(3);
    const int fill = shortInterleaving ? 0 : 4;
    std::vector<Bits> decoded;
    std::vector<std::int64_t> positions;
    for (const Layer1Output& o : Run(9)) {
      EXPECT_FALSE(o.mscSkipped);
      decoded.push_back(o.mscBits);
      positions.push_back(o.mscPosition);
    }
    ASSERT_EQ(decoded.size(), sent_.size() - static_cast<std::size_t>(fill));
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_EQ(decoded[i], sent_[i]) << "multiplex frame " << i;
      if (i > 0) {
        EXPECT_EQ(positions[i], positions[i - 1] + 1);
      }
    }
    EXPECT_EQ(ctx_->st.mscFrames, decoded.size());
    EXPECT_FALSE(ctx_->st.mscUnsupported);
  }
}

TEST_F(MscPathTest, OutsideTrackingNothingIsReadButTheConstellationIsShown) {
  Build(true);
  Send(1);
  feed_->frames(3);
  const std::size_t queued = ctx_->queues.mscCount();
  EXPECT_FALSE(msc_->frameWaiting());
  msc_->run(30.0);
  Layer1Output o;
  msc_->fill(o);
  EXPECT_FALSE(o.mscReady);
  EXPECT_FALSE(o.mscSkipped);
  EXPECT_EQ(ctx_->queues.mscCount(), queued);
  // The newest cells, as I/Q pairs: 16-QAM points of unit mean power.
  const std::vector<float>& points = msc_->constellation();
  ASSERT_EQ(points.size(), 2 * MscPath::kConstellationPoints);
  for (float v : points) EXPECT_NEAR(std::abs(std::abs(v) * std::sqrt(10.0f) - 2.0f), 1.0f, 1e-4f);
  // Kept once per request: newer cells reach the display only after it asked again.
  const std::vector<float> shown = points;
  Send(1);
  feed_->frames(1);
  msc_->run(30.0);
  EXPECT_EQ(msc_->constellation(), shown);
  msc_->requestConstellation();
  msc_->run(30.0);
  ASSERT_EQ(msc_->constellation().size(), 2 * MscPath::kConstellationPoints);
  EXPECT_NE(msc_->constellation(), shown);
}

TEST_F(MscPathTest, FramesWithoutAUsableCodingAreSkipped) {
  Build(true);
  host_.coding.mscPoints = 0;  // unknown or unsupported
  msc_->reenterTracking();
  Send(1);
  int skipped = 0;
  for (const Layer1Output& o : Run(3)) {
    EXPECT_FALSE(o.mscReady);
    if (o.mscSkipped) {
      EXPECT_GE(o.mscPosition, 0);
      ++skipped;
    }
  }
  EXPECT_EQ(skipped, ctx_->layout->framesPerSuperframe);
  EXPECT_TRUE(ctx_->st.mscUnsupported);
  EXPECT_EQ(ctx_->st.mscFrames, 0u);
}

TEST_F(MscPathTest, FramesReadBeforeTheQueuesStartedOverAreWithheldOnceDeinterleaved) {
  Build(false);
  msc_->reenterTracking();
  Send(3);
  // Frames enter the de-interleaver, then the cell queues start over: the first multiplex frames
  // it completes hold cells of before and are withheld (skipped, not decoded), as many as were read.
  EXPECT_TRUE(Run(2).empty());
  const int before = reads_;
  ASSERT_GE(before, 1);
  msc_->queuesInvalidated();
  const std::vector<Layer1Output> outs = Run(7);
  ASSERT_EQ(outs.size(), 5u);  // 9 frames, 4 to fill
  for (std::size_t i = 0; i < outs.size(); ++i) {
    SCOPED_TRACE(i);
    const bool withheld = static_cast<int>(i) < before;
    EXPECT_EQ(outs[i].mscSkipped, withheld);
    EXPECT_EQ(outs[i].mscReady, !withheld);
    if (!withheld) {
      EXPECT_EQ(outs[i].mscBits, sent_[i]);
    }
  }
}

}  // namespace
}  // namespace drm::rx
