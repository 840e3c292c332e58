// The FAC path on its own: FAC blocks encoded by the test transmitter's channel coding, sorted
// into the cell queues at the layout's FAC places, decoded and handed to a scripted host.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "drm/rx/l1/FacPath.h"
#include "StageRig.h"

namespace drm::rx {
namespace {

using test::Bits;

class FacPathTest : public ::testing::Test {
 protected:
  void Build(const Layer1Config& cfg = {}) {
    ctx_ = std::make_unique<test::StageContext>(cfg, &host_, kMode, 3);
    feed_ = std::make_unique<test::CellFeeder>(*ctx_);
    fac_ = std::make_unique<FacPath>(*ctx_);
    fac_->configure();
  }
  // One transmission frame whose FAC cells carry `bits`, sorted whole.
  void Frame(const Bits& bits) {
    feed_->addFac(testtx::EncodeChannel(testtx::FacCoding(kMode), bits));
    feed_->frames(1);
  }
  // One transmission frame decoded as the engine does it: as soon as its FAC cells are complete.
  void DecodeFrame(const Bits& bits) {
    feed_->addFac(testtx::EncodeChannel(testtx::FacCoding(kMode), bits));
    feed_->untilFacComplete();
    fac_->beginStep();
    fac_->decodeFrame();
    feed_->restOfFrame();
  }
  Bits Block() { return test::RandomBits(static_cast<std::size_t>(testtx::FacCoding(kMode).totalBits()), rng_); }
  static FacBlockResult Verdict(bool ok, int frameIndex) {
    FacBlockResult r;
    r.crcOk = ok;
    r.frameIndex = frameIndex;
    return r;
  }
  Layer1Output Output() {
    Layer1Output o;
    fac_->fill(o);
    return o;
  }

  static constexpr int kMode = 1;  // B
  std::mt19937 rng_{22};
  test::ScriptedHost host_;
  std::unique_ptr<test::StageContext> ctx_;
  std::unique_ptr<test::CellFeeder> feed_;
  std::unique_ptr<FacPath> fac_;
};

TEST_F(FacPathTest, DecodesEachFrameAndDeliversTheHostsVerdict) {
  Build();
  const Bits a = Block(), b = Block();
  host_.facVerdicts = {Verdict(true, 0), Verdict(false, -1)};
  DecodeFrame(a);
  ASSERT_EQ(host_.facCalls.size(), 1u);
  EXPECT_EQ(host_.facCalls[0].bits, a);
  EXPECT_EQ(host_.facCalls[0].path, 1);
  EXPECT_TRUE(fac_->delivered());
  Layer1Output o = Output();
  EXPECT_TRUE(o.facReady);
  EXPECT_TRUE(o.facOk);
  EXPECT_FALSE(o.facRepeated);
  EXPECT_EQ(o.facBits, a);
  EXPECT_EQ(ctx_->frameIndices, std::vector<std::int32_t>{0});
  EXPECT_EQ(ctx_->st.facIndicator, 1u);
  EXPECT_GT(ctx_->commandsDrained, 0u);  // the verdict went to the acquisition controller

  // A failed block is delivered too, marked failed (nothing good of its frame index to stand in).
  DecodeFrame(b);
  o = Output();
  EXPECT_TRUE(o.facReady);
  EXPECT_FALSE(o.facOk);
  EXPECT_FALSE(o.facRepeated);
  EXPECT_EQ(o.facBits, b);
  EXPECT_EQ(ctx_->st.facBlocks, 2u);
  EXPECT_EQ(ctx_->st.facBlocksGood, 1u);
  EXPECT_EQ(ctx_->st.facIndicator, 3u);
  EXPECT_EQ(ctx_->st.facResidueDrops, 0u);
}

TEST_F(FacPathTest, AFailedBlockIsReplacedByTheLastGoodOneOfItsFrameIndex) {
  Build();
  // A whole superframe of good blocks (frame indices 0, 1, 2), then the first frame of the next
  // superframe fails: frame index 0's good block stands in.
  std::vector<Bits> sent;
  for (int f = 0; f < 3; ++f) {
    sent.push_back(Block());
    host_.facVerdicts.push_back(Verdict(true, f));
    DecodeFrame(sent.back());
    EXPECT_EQ(Output().facBits, sent.back());
  }
  host_.facVerdicts.push_back(Verdict(false, -1));
  DecodeFrame(Block());
  const Layer1Output o = Output();
  EXPECT_TRUE(o.facReady);
  EXPECT_FALSE(o.facOk);  // it was not received now
  EXPECT_TRUE(o.facRepeated);
  EXPECT_EQ(o.facBits, sent[0]);
  EXPECT_EQ(ctx_->st.facRepeats, 1u);

  // After a reconfiguration the kept blocks are gone.
  fac_->discard();
  host_.facVerdicts.push_back(Verdict(false, -1));
  const Bits failed = Block();
  DecodeFrame(failed);
  const Layer1Output p = Output();
  EXPECT_FALSE(p.facRepeated);
  EXPECT_EQ(p.facBits, failed);
}

TEST_F(FacPathTest, FailedBlocksAreWithheldWhenTheConfigurationSaysSo) {
  Layer1Config cfg;
  cfg.deliverFailedFac = false;
  Build(cfg);
  host_.facVerdicts = {Verdict(false, -1)};
  DecodeFrame(Block());
  EXPECT_EQ(host_.facCalls.size(), 1u);
  EXPECT_FALSE(fac_->delivered());
  EXPECT_FALSE(Output().facReady);
  EXPECT_EQ(ctx_->st.facBlocks, 1u);
}

TEST_F(FacPathTest, CellsOfAFurtherFrameAreDroppedInlineAndDecodedByTheCatchUp) {
  Build();
  const Bits a = Block(), b = Block(), c = Block();
  // Two frames waiting: the inline decoder takes one block and drops what is left over.
  host_.facVerdicts = {Verdict(true, 0)};
  Frame(a);
  Frame(b);
  fac_->beginStep();
  fac_->decodeFrame();
  EXPECT_EQ(ctx_->st.facResidueDrops, 1u);
  EXPECT_EQ(ctx_->queues.facCount(), 0u);
  EXPECT_EQ(Output().facBits, a);

  // Left in the queue when the symbol loop ended: the catch-up decodes every whole block, hands
  // each to the host (path 0) and delivers the newest.
  host_.facCalls.clear();
  host_.facVerdicts = {Verdict(true, 1), Verdict(false, -1)};
  Frame(b);
  Frame(c);
  fac_->beginStep();
  fac_->catchUp();
  ASSERT_EQ(host_.facCalls.size(), 2u);
  EXPECT_EQ(host_.facCalls[0].bits, b);
  EXPECT_EQ(host_.facCalls[1].bits, c);
  EXPECT_EQ(host_.facCalls[1].path, 0);
  const Layer1Output o = Output();
  EXPECT_TRUE(o.facReady);
  EXPECT_FALSE(o.facOk);
  EXPECT_EQ(o.facBits, c);

  // While the step's FAC slot is taken, the catch-up leaves the queue for the next step.
  host_.facVerdicts = {Verdict(true, 0)};
  DecodeFrame(a);
  Frame(b);
  fac_->catchUp();
  EXPECT_EQ(ctx_->queues.facCount(), static_cast<std::size_t>(ctx_->layout->facCellsPerFrame));
  EXPECT_EQ(Output().facBits, a);
}

}  // namespace
}  // namespace drm::rx
