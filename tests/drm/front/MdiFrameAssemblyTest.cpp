#include "drm/front/MdiFrameAssembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "drm/service/DRMParameters.h"

namespace drm {
namespace {

struct Written {
  std::vector<std::uint8_t> fac, sdc;
  std::vector<std::vector<std::uint8_t>> streams;
  std::optional<MultiplexLengths> mux;
  std::uint32_t count = 0;  // the logical frame count
};

// FAC block whose bits carry its frame identity, reconfiguration index and a tag that names it
// (the tag fills bits 20..35 so the test can tell which queued block a frame took).
std::vector<std::uint8_t> Fac(std::int64_t tag, int identity = 0, int reconf = 0) {
  std::vector<std::uint8_t> b(72, 0);
  b[1] = (identity >> 1) & 1;
  b[2] = identity & 1;
  b[15] = (reconf >> 2) & 1;
  b[16] = (reconf >> 1) & 1;
  b[17] = reconf & 1;
  for (int k = 0; k < 16; ++k) b[20 + k] = (tag >> (15 - k)) & 1;
  return b;
}

std::int64_t TagOf(const std::vector<std::uint8_t>& fac) {
  std::int64_t v = 0;
  for (int k = 0; k < 16; ++k) v = (v << 1) | fac[20 + k];
  return v;
}

// Mode E's FAC block of frame `pos` (four frames a superframe: identity 0, 1, 1, 2, told apart by
// the toggle flag, bit 18), tagged as Fac is; `msc` fills the MSC mode field (bits 8 and 9).
std::vector<std::uint8_t> FacE(std::int64_t pos, int reconf = 0, int msc = 0) {
  const int index = static_cast<int>(pos % 4);
  std::vector<std::uint8_t> b = Fac(pos, index == 0 ? 0 : (index == 3 ? 2 : 1), reconf);
  b.resize(116, 0);
  b[3] = 1;  // the robustness-mode flag
  b[8] = (msc >> 1) & 1;
  b[9] = msc & 1;
  b[18] = index & 1;
  return b;
}

std::vector<std::uint8_t> Ramp(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::uint8_t>((k * 7 + k / 3) & 1);
  return v;
}

class MdiFrameAssemblyTest : public ::testing::Test {
 protected:
  MdiFrameAssemblyTest() : mdi_(params_, Capture(), clock_) {
    params_.SetClock(clock_);
    params_.SetRobustnessMode(rx::RobustnessMode::B);
    SetMux(1, 0, {10, 0, 0, 0}, {20, 5, 0, 0});
  }

  MdiFrameWriter Capture() {
    return [this](DRMParameters&, std::uint32_t count, std::span<const std::uint8_t> fac, std::span<const std::uint8_t> sdc,
                  std::span<const std::vector<std::uint8_t>> streams, const MultiplexLengths* mux) {
      if (failWrites_) return false;
      Written w;
      w.fac.assign(fac.begin(), fac.end());
      w.sdc.assign(sdc.begin(), sdc.end());
      w.streams.assign(streams.begin(), streams.end());
      if (mux) w.mux = *mux;
      w.count = count;
      written_.push_back(std::move(w));
      return true;
    };
  }

  void SetMux(int protA, int protB, std::array<int, 4> a, std::array<int, 4> b) {
    drm::ParamsLock lock(params_);
    params_.multiplex = {.protectionA = protA, .protectionB = protB, .lengthA = a, .lengthB = b};
  }

  static void QueueFacTo(MdiFrameAssembly& mdi, std::int64_t pos, std::vector<std::uint8_t> bits, bool ok = true) {
    rx::Layer1Output s;
    s.facReady = true;
    s.facOk = ok;
    s.facPosition = pos;
    s.facBits = std::move(bits);
    ASSERT_EQ(mdi.EmitMdiFrame(s, true), 0);
  }
  void QueueFac(std::int64_t pos, std::vector<std::uint8_t> bits) { QueueFacTo(mdi_, pos, std::move(bits)); }
  void QueueFac(std::int64_t pos) { QueueFac(pos, Fac(pos)); }

  static int MscTo(MdiFrameAssembly& mdi, std::int64_t pos, std::size_t bits = 280, bool tracking = true) {
    rx::Layer1Output s;
    s.mscReady = true;
    s.mscPosition = pos;
    s.mscBits = Ramp(bits);
    return mdi.EmitMdiFrame(s, tracking);
  }
  int Msc(std::int64_t pos, std::size_t bits = 280, bool tracking = true) { return MscTo(mdi_, pos, bits, tracking); }

  mivo::FakeClock clock_;
  DRMParameters params_;
  std::vector<Written> written_;
  bool failWrites_ = false;
  MdiFrameAssembly mdi_;
};

TEST_F(MdiFrameAssemblyTest, PairsMscFrameWithQueuedFacBlock) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> queued;
    std::int64_t takes;
    std::vector<std::int64_t> left;
  };
  const Case cases[] = {
      {"exact", {98, 99, 100, 101}, 100, {101}},
      {"nearest earlier", {98, 99, 101}, 99, {101}},
      {"all far later", {110, 111}, 111, {}},
      {"all a little later", {105, 106}, 105, {105, 106}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdi_.Reset();
    written_.clear();
    for (auto p : c.queued) QueueFac(p);
    ASSERT_EQ(Msc(100), 0);
    ASSERT_EQ(written_.size(), 1u);
    EXPECT_EQ(TagOf(written_[0].fac), c.takes);
    EXPECT_EQ(mdi_.FacQueuePositions(), c.left);
    EXPECT_EQ(mdi_.LastWrittenPosition(), 100);
  }
  // Three frames went out without their own block (the counter outlives Reset).
  EXPECT_EQ(mdi_.WrittenWithoutOwnFac(), 3);
}

// The logical frame count follows the input's time: one per 400 ms frame whatever the jitter of
// the moment a frame comes out, and across a stretch in which frames were lost (also one that
// ended in a new acquisition) the number of frames that fit into it. That number is measured from
// the frames' average timing: after frame 22 (on time, its neighbours a quarter frame late now and
// then), a quarter of a frame put into the input and a frame that comes out a quarter late are
// 8.5 frames from frame 22 but 8 frames of input time, and counted as 8.
TEST_F(MdiFrameAssemblyTest, FramesAreCountedOnTheInputTimeBase) {
  constexpr std::int64_t kFrame = 4800;  // 400 ms at 12 kHz
  struct Step {
    std::int64_t frames;  // frame periods since the first frame
    std::int64_t jitter;  // samples
    bool reacquired;
    std::uint32_t count;
  };
  const Step steps[] = {{0, 0, false, 0},   {1, 1500, false, 1},  {2, -1500, false, 2}, {3, 0, false, 3},
                        {9, 900, false, 9}, {10, -900, false, 10}, {14, 0, true, 14},  {15, 0, false, 15},
                        {16, 0, false, 16}, {17, 0, false, 17}, {18, 1200, false, 18}, {19, 0, false, 19},
                        {20, 0, false, 20}, {21, 1200, false, 21}, {22, 0, false, 22}, {30, 2400, true, 30},
                        {31, 1200, false, 31}};
  std::int64_t pos = 100;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.frames);
    if (st.reacquired) mdi_.Reset();
    mdi_.SetInputPosition(50000 + st.frames * kFrame + st.jitter, 12000);
    QueueFac(pos);
    ASSERT_EQ(Msc(pos), 0);
    ++pos;
    ASSERT_FALSE(written_.empty());
    EXPECT_EQ(written_.back().count, st.count);
    EXPECT_EQ(mdi_.LogicalFrameCount(), st.count);
  }
  EXPECT_EQ(written_.size(), std::size(steps));
}

// The sound is placed on the input's time by the frames' timing (frameInputOffsetS). A fault
// that moved the input by half a frame, with no frame lost (the next frame 1.5 frames on, counted
// as one), moves every frame after it: the offset moves by the shift with the first frame on the
// new timing and holds. Taken up a quarter a frame, it walked 200 ms over 8 s, and the output
// cut a 20 ms hole into the sound where it fell behind. A frame that alone lies off the timing
// (the moment a frame comes out) moves the timing no more than before.
TEST_F(MdiFrameAssemblyTest, InputMovedByAFaultMovesTheSoundsPlaceAtOnce) {
  constexpr std::int64_t kFrame = 4800;  // 400 ms at 12 kHz
  struct Case {
    const char* what;
    std::int64_t shift;  // samples the input moved after frame 5
    bool alone;          // only frame 6 lies off (the frames after it do not)
  } cases[] = {{"a 200 ms burst put in", kFrame / 2, false},
               {"120 ms of samples dropped", -kFrame * 3 / 10, false},
               {"one frame 100 ms late", kFrame / 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DRMParameters params;
    params.SetClock(clock_);
    params.SetRobustnessMode(rx::RobustnessMode::B);
    const MultiplexLengths multiplex = params_.Multiplex();
    {
      drm::ParamsLock lock(params);
      params.multiplex = multiplex;
    }
    MdiFrameAssembly mdi(params, Capture(), clock_);
    std::int64_t pos = 100;
    double before = 0.0;
    for (int k = 0; k < 12; ++k) {
      const std::int64_t off = k < 6 ? 0 : (!c.alone || k == 6 ? c.shift : 0);
      mdi.SetInputPosition(50000 + k * kFrame + off, 12000);
      QueueFacTo(mdi, pos, Fac(pos));
      ASSERT_EQ(MscTo(mdi, pos), 0);
      ++pos;
      EXPECT_EQ(mdi.LogicalFrameCount(), static_cast<std::uint32_t>(k));
      const double offset = params.frameInputOffsetS.load();
      if (k == 5) before = offset;
      if (k >= 6 && !c.alone) {
        EXPECT_NEAR(offset - before, static_cast<double>(c.shift) / 12000, 0.002) << "frame " << k;
      } else if (k >= 7) {
        EXPECT_NEAR(offset - before, 0.0, 0.03) << "frame " << k;
      }
    }
  }
}

TEST_F(MdiFrameAssemblyTest, SamePositionIsWrittenOnce) {
  QueueFac(5);
  QueueFac(6);
  ASSERT_EQ(Msc(5), 0);
  ASSERT_EQ(Msc(5), 0);
  EXPECT_EQ(written_.size(), 1u);
  EXPECT_EQ(mdi_.FacQueuePositions(), std::vector<std::int64_t>{6});
}

TEST_F(MdiFrameAssemblyTest, ModeEDropsUnpairedFramesAndRateLimitsTheLine) {
  params_.SetRobustnessMode(rx::RobustnessMode::E);
  SetMux(0, 0, {0, 0, 0, 0}, {20, 5, 0, 0});
  QueueFac(7);
  for (int k = 1; k <= 60; ++k) ASSERT_EQ(Msc(100 + k), 0);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(mdi_.Mismatches(), 60);
  // Lines for mismatches 1..5, 26 and 51.
  EXPECT_EQ(mdi_.MismatchLines(), 7);
  EXPECT_EQ(mdi_.FacQueueSize(), 1u);
  ASSERT_EQ(Msc(7), 0);
  EXPECT_EQ(written_.size(), 1u);
}

// Mode E with long interleaving: each step brings the FAC block of a frame six frames ahead of
// its MSC frame. A FAC block that never came costs that one frame, counted, where the blocks around
// it do not confirm its place (these all carry frame index 0); every other frame goes out with its
// own block, before the gap and after it.
TEST_F(MdiFrameAssemblyTest, ModeEPairingKeepsEveryFrameItsBlockCameFor) {
  params_.SetRobustnessMode(rx::RobustnessMode::E);
  SetMux(0, 0, {0, 0, 0, 0}, {20, 5, 0, 0});
  for (std::int64_t f = 0; f < 6; ++f) QueueFac(f);
  for (std::int64_t f = 0; f < 30; ++f) {
    if (f + 6 != 17) QueueFac(f + 6);
    ASSERT_EQ(Msc(f), 0);
  }
  ASSERT_EQ(written_.size(), 29u);
  EXPECT_EQ(mdi_.Mismatches(), 1);
  for (std::size_t i = 0; i < written_.size(); ++i) {
    const std::int64_t f = static_cast<std::int64_t>(i) + (i >= 17 ? 1 : 0);
    EXPECT_EQ(written_[i].fac, Fac(f)) << "frame " << f;
  }
  EXPECT_EQ(mdi_.FacQueueSize(), 6u);  // the blocks of the six frames still in the interleaver
}

// Mode E: a frame whose own FAC block failed (delivered with its CRC failed, or not delivered at
// all) goes out where the good blocks before and after it confirm its configuration, with the good
// block received for its own frame index, and is counted; where they do not, it is dropped. The
// engine gives each block out six frames before its MSC frame, as the long interleaving does.
TEST_F(MdiFrameAssemblyTest, ModeEFrameWithoutItsFacBlockIsWrittenWhereItsNeighboursAgree) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> lost;    // blocks never delivered
    std::vector<std::int64_t> failed;  // blocks delivered with their CRC failed
    // Good blocks sent differently: frame -> (reconfiguration index, MSC mode field).
    std::vector<std::pair<std::int64_t, std::pair<int, int>>> other;
    std::vector<std::int64_t> dropped;
    std::int64_t from = 0;  // the first frame of the run
  };
  const Case cases[] = {
      {"one lost", {12}, {}, {}, {}},
      {"one failed", {}, {12}, {}, {}},
      {"three in a row", {12, 14}, {13}, {}, {}},
      {"four in a row: the blocks around them too far apart", {11, 12, 13, 14}, {}, {}, {11, 12, 13, 14}},
      {"the next block says another MSC mode", {12}, {}, {{13, {0, 3}}}, {12}},
      {"a reconfiguration announced", {12}, {}, {{11, {1, 0}}, {13, {1, 0}}}, {12}},
      // Frame 13 carries the frame index of 14: the frames' positions do not follow.
      {"positions do not follow", {12}, {}, {}, {12}, 0},
      {"no good block of its own index received", {12, 16}, {}, {}, {12}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MdiFrameAssembly mdi(params_, Capture(), clock_);
    params_.SetRobustnessMode(rx::RobustnessMode::E);
    SetMux(0, 0, {0, 0, 0, 0}, {20, 5, 0, 0});
    written_.clear();
    const bool shifted = std::string(c.name) == "positions do not follow";
    auto contains = [](const std::vector<std::int64_t>& v, std::int64_t f) {
      return std::find(v.begin(), v.end(), f) != v.end();
    };
    auto queue = [&](std::int64_t f) {
      if (contains(c.lost, f)) return;
      std::vector<std::uint8_t> bits = FacE(shifted && f == 13 ? 14 : f);
      for (const auto& [frame, o] : c.other)
        if (frame == f) bits = FacE(f, o.first, o.second);
      if (contains(c.failed, f)) bits[40] ^= 1;
      QueueFacTo(mdi, f, bits, !contains(c.failed, f));
    };
    const std::int64_t end = c.from + 24;
    for (std::int64_t f = c.from; f < c.from + 6; ++f) queue(f);
    for (std::int64_t f = c.from; f < end; ++f) {
      queue(f + 6);
      ASSERT_EQ(MscTo(mdi, f), 0);
    }
    ASSERT_EQ(written_.size(), static_cast<std::size_t>(end - c.from) - c.dropped.size());
    EXPECT_EQ(mdi.Mismatches(), static_cast<std::int64_t>(c.dropped.size()));
    const std::size_t bridged = c.lost.size() + c.failed.size() - c.dropped.size();
    EXPECT_EQ(mdi.WrittenWithoutOwnFac(), static_cast<std::int32_t>(bridged));
    // Each frame goes out with a good block of its own frame index: its own, or one received for
    // the same index a superframe before or after it.
    std::size_t i = 0;
    for (std::int64_t f = c.from; f < end; ++f) {
      if (contains(c.dropped, f)) continue;
      const std::vector<std::uint8_t>& fac = written_[i++].fac;
      const bool own = !contains(c.lost, f) && !contains(c.failed, f);
      if (own) {
        EXPECT_EQ(TagOf(fac), shifted && f == 13 ? 14 : f) << "frame " << f;
      } else {
        const std::int64_t tag = TagOf(fac);
        EXPECT_TRUE(tag == f - 4 || tag == f + 4) << "frame " << f << " took " << tag;
        EXPECT_EQ(fac, FacE(tag)) << "frame " << f;
      }
    }
  }
}

TEST_F(MdiFrameAssemblyTest, SplitsHigherThenLowerProtectedParts) {
  QueueFac(3);
  ASSERT_EQ(Msc(3, 280), 0);
  ASSERT_EQ(written_.size(), 1u);
  const auto bits = Ramp(280);
  const auto& s = written_[0].streams;
  ASSERT_EQ(s.size(), 4u);
  std::vector<std::uint8_t> s0(bits.begin(), bits.begin() + 80);
  s0.insert(s0.end(), bits.begin() + 80, bits.begin() + 240);
  EXPECT_EQ(s[0], s0);
  EXPECT_EQ(s[1], std::vector<std::uint8_t>(bits.begin() + 240, bits.end()));
  EXPECT_TRUE(s[2].empty());
  EXPECT_TRUE(s[3].empty());
  EXPECT_FALSE(written_[0].mux.has_value());  // the current description was used

  // Too few bits for either stream: nothing to send, the frame is skipped.
  QueueFac(4);
  ASSERT_EQ(Msc(4, 200), 0);
  EXPECT_EQ(written_.size(), 1u);
  EXPECT_EQ(mdi_.SkippedFrames(), 3);  // the two FAC-only steps count too
}

TEST_F(MdiFrameAssemblyTest, NothingIsWrittenWhileAcquiring) {
  QueueFac(3);
  ASSERT_EQ(Msc(3, 280, /*tracking=*/false), 0);
  EXPECT_TRUE(written_.empty());
}

TEST_F(MdiFrameAssemblyTest, SdcBlockIsHeldUntilTheNextFrame) {
  std::vector<std::uint8_t> sdc1(52, 1), sdc2(52, 0);
  rx::Layer1Output s;
  s.sdcReady = true;
  s.sdcBits = sdc1;
  ASSERT_EQ(mdi_.EmitMdiFrame(s, true), 0);
  EXPECT_TRUE(mdi_.SdcHeld());
  s.sdcBits = sdc2;  // arrives while the first is held: ignored
  ASSERT_EQ(mdi_.EmitMdiFrame(s, true), 0);
  QueueFac(9);
  ASSERT_EQ(Msc(9), 0);
  QueueFac(10);
  ASSERT_EQ(Msc(10), 0);
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(written_[0].sdc, sdc1);
  EXPECT_TRUE(written_[1].sdc.empty());
  EXPECT_FALSE(mdi_.SdcHeld());
}

TEST_F(MdiFrameAssemblyTest, BackwardsFacPositionEmptiesQueue) {
  QueueFac(50);
  QueueFac(51);
  QueueFac(2);
  EXPECT_EQ(mdi_.FacQueuePositions(), std::vector<std::int64_t>{2});
}

// After a search the first multiplex frames come without a number (those the long interleaving
// completes before the first frame received after the search is out, frame j - 4 as frame j is
// received), then numbered from 0 on. The unnumbered ones take the block of the frame four before
// the newest and leave the newer blocks queued: every numbered frame gets its own block, where
// taking the newest block and dropping the rest paired frames 0-3 with frame 4's.
TEST_F(MdiFrameAssemblyTest, FramesWithoutANumberLeaveTheNewerBlocksToTheirFrames) {
  QueueFac(49);
  ASSERT_EQ(Msc(49), 0);
  for (std::int64_t j = 0; j < 9; ++j) {
    QueueFac(j);
    ASSERT_EQ(Msc(j < 4 ? -1 : j - 4), 0);
  }
  ASSERT_EQ(written_.size(), 10u);
  for (std::size_t k = 1; k < 5; ++k) EXPECT_EQ(TagOf(written_[k].fac), 0) << "unnumbered frame " << k;
  for (std::size_t k = 5; k < 10; ++k) EXPECT_EQ(TagOf(written_[k].fac), static_cast<std::int64_t>(k) - 5);
  EXPECT_EQ(mdi_.FacQueuePositions(), (std::vector<std::int64_t>{5, 6, 7, 8}));
}

TEST_F(MdiFrameAssemblyTest, WriterFailureReturnsTwoAndKeepsGoing) {
  failWrites_ = true;
  QueueFac(1);
  EXPECT_EQ(Msc(1), 2);
  EXPECT_EQ(mdi_.LastError(), "Failed to write MDI frame");
  failWrites_ = false;
  QueueFac(2);
  EXPECT_EQ(Msc(2), 0);
  EXPECT_EQ(written_.size(), 1u);
}

// FAC blocks at 30 (identity 1) and 31 (identity 2) announce reconfiguration index 2: the new
// multiplex starts with the superframe at frame 35 (ETSI ES 201 980 clause 6.4.6).
TEST_F(MdiFrameAssemblyTest, SplitsAcrossAnnouncedReconfiguration) {
  const MultiplexLengths oldMux = params_.Multiplex();
  MultiplexLengths newMux = oldMux;
  newMux.lengthA = {0, 0, 0, 0};
  newMux.lengthB = {30, 0, 0, 0};
  QueueFac(27);
  {
    drm::ParamsLock lock(params_);
    params_.next.multiplexValid = true;
    params_.next.multiplexTimeMs = 1234;
    params_.next.multiplex = newMux;
  }
  QueueFac(28);
  QueueFac(30, Fac(30, 1, 2));
  EXPECT_EQ(mdi_.SwitchPosition(), -1);  // one announcement is not enough
  QueueFac(31, Fac(31, 2, 2));
  EXPECT_EQ(mdi_.SwitchPosition(), 35);

  // Frame 20 pairs with the oldest queued block (27); 34 carries the count-down index 1.
  for (std::int64_t f : {20, 34}) {
    SCOPED_TRACE(f);
    written_.clear();
    if (f == 34) QueueFac(34, Fac(34, 2, 1));
    ASSERT_EQ(Msc(f, 280), 0);
    ASSERT_EQ(written_.size(), 1u);
    ASSERT_TRUE(written_[0].mux.has_value());
    EXPECT_EQ(*written_[0].mux, oldMux);
  }
  written_.clear();
  QueueFac(35);
  ASSERT_EQ(Msc(35, 280), 0);
  ASSERT_EQ(written_.size(), 1u);
  ASSERT_TRUE(written_[0].mux.has_value());
  EXPECT_EQ(*written_[0].mux, newMux);
  EXPECT_EQ(written_[0].streams[0].size(), 240u);

  // The SDC brought the new description into force: the current one is used, the switch ends.
  SetMux(1, 0, {0, 0, 0, 0}, {30, 0, 0, 0});
  written_.clear();
  QueueFac(36);
  ASSERT_EQ(Msc(36, 280), 0);
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_FALSE(written_[0].mux.has_value());
  EXPECT_EQ(mdi_.SwitchPosition(), -1);
}

TEST_F(MdiFrameAssemblyTest, FrameOutsideSwitchWindowClearsIt) {
  for (std::int64_t f : {65, 19}) {
    SCOPED_TRACE(f);
    mdi_.Reset();
    QueueFac(30, Fac(30, 1, 2));
    QueueFac(31, Fac(31, 2, 2));
    ASSERT_EQ(mdi_.SwitchPosition(), 35);
    QueueFac(f);
    ASSERT_EQ(Msc(f), 0);
    EXPECT_EQ(mdi_.SwitchPosition(), -1);
  }
}

}  // namespace
}  // namespace drm
