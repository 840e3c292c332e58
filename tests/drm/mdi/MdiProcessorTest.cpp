#include "drm/mdi/MdiProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

#include "drm/mdi/CStreamOutput.h"
#include "drm/stream/BitFrame.h"
#include "support/WaitFor.h"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes RandomBits(std::size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() & 1);
  return b;
}

Bytes Packed(const Bytes& bits) {
  Bytes out;
  PackBits(bits, out);
  return out;
}

struct Chain {
  explicit Chain(std::uint64_t cap = 1 << 20) {
    mdi = std::make_unique<ThreadSafeStream>(cap);
    fac = std::make_unique<ThreadSafeStream>(cap);
    sdc = std::make_unique<ThreadSafeStream>(cap);
    for (auto& m : msc) m = std::make_unique<ThreadSafeStream>(cap);
  }
  std::array<ThreadSafeStream*, 4> Msc() { return {msc[0].get(), msc[1].get(), msc[2].get(), msc[3].get()}; }
  std::unique_ptr<ThreadSafeStream> mdi, fac, sdc;
  std::array<std::unique_ptr<ThreadSafeStream>, 4> msc;
};

// One frame as the front layer produces it.
struct Frame {
  Bytes fac, sdc;
  std::vector<Bytes> streams{4};
};

Frame MakeFrame(int i, std::mt19937& rng) {
  Frame f;
  f.fac = RandomBits(i % 3 == 0 ? 116 : 72, rng);
  if (i % 5 == 0) f.sdc = RandomBits(100 + i % 900, rng);
  f.streams[0] = RandomBits(1 + (i * 131) % 5000, rng);   // odd lengths
  if (i % 2 == 0) f.streams[2] = RandomBits(3 + 8 * i, rng);
  return f;
}

Bytes Af(const Frame& f, AfPacketWriter& w) {
  MdiFrameInput in;
  in.facBits = f.fac;
  in.sdcBits = f.sdc;
  for (int k = 0; k < 4; ++k) in.streamBits[k] = f.streams[k];
  Bytes p;
  BuildMdiPacketDcp(w, in, p);
  return p;
}

void ExpectFrame(ThreadSafeStream& s, const Bytes& bits, std::uint32_t wantCount) {
  std::uint32_t count = 0;
  Bytes packed;
  ASSERT_EQ(ReadBitFrame(s, kMaxFramedBits, count, packed), BitFrameStatus::kOk);
  EXPECT_EQ(count, wantCount);
  EXPECT_EQ(packed, Packed(bits));
}

TEST(MdiProcessorThreadTest, FramesWrittenOnOneThreadArriveIdenticallyOnAnother) {
  Chain c;
  MdiProcessor proc(c.mdi.get(), c.fac.get(), c.sdc.get(), c.Msc());
  constexpr int kFrames = 300;
  std::mt19937 rng(7);
  std::vector<Frame> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(MakeFrame(i, rng));

  std::thread producer([&] {
    CStreamOutput out;
    out.AttachStream(c.mdi.get());
    MultiplexLengths mux;
    mux.lengthA[0] = 10;
    for (int i = 0; i < kFrames; ++i) {
      const auto& f = frames[i];
      // The MDI stream is big enough here; a failed write would show up as a missing frame.
      while (!out.WriteMdiFrame(rx::ModeFromCode(i % 5), i, f.fac, f.sdc, f.streams, mux)) {
        std::this_thread::yield();
      }
    }
    c.mdi->Finish();
  });
  std::thread layer2([&] { proc.Run(); });

  // The FAC reader runs while the processor writes.
  for (int i = 0; i < kFrames; ++i) {
    const Bytes& fac = frames[i].fac;
    ExpectFrame(*c.fac, fac, fac.size() == 116 ? 120 : 72);
  }
  producer.join();
  layer2.join();
  for (int i = 0; i < kFrames; ++i) {
    const auto& f = frames[i];
    if (!f.sdc.empty()) ExpectFrame(*c.sdc, f.sdc, static_cast<std::uint32_t>(f.sdc.size()));
    ExpectFrame(*c.msc[0], f.streams[0], static_cast<std::uint32_t>(f.streams[0].size()));
    if (!f.streams[2].empty()) ExpectFrame(*c.msc[2], f.streams[2], static_cast<std::uint32_t>(f.streams[2].size()));
  }
  for (auto* s : {c.fac.get(), c.sdc.get(), c.msc[0].get(), c.msc[1].get(), c.msc[2].get(), c.msc[3].get()}) {
    EXPECT_TRUE(s->IsFinished());
  }
  EXPECT_EQ(proc.FrameCount(), static_cast<std::uint32_t>(kFrames));
  EXPECT_EQ(proc.GetCounters().parseErrors, 0u);
}

TEST(MdiProcessorTest, SurvivesGarbageFalseSyncCrcErrorAndBadLengths) {
  Chain c;
  MdiProcessor proc(c.mdi.get(), c.fac.get(), c.sdc.get(), c.Msc());
  std::mt19937 rng(3);
  AfPacketWriter w;
  std::vector<Frame> good;
  auto push = [&](const Bytes& b) { ASSERT_TRUE(c.mdi->WriteAll(b.data(), b.size())); };
  auto pushGood = [&](int i) {
    good.push_back(MakeFrame(i, rng));
    push(Af(good.back(), w));
  };

  push({0x00, 'A', 0x13, 'F', 'A'});              // garbage, ends on a lone "A"
  pushGood(0);
  Frame withAf;                                    // "AF" inside the payload
  withAf.fac = Bytes(72, 0);
  withAf.streams[1] = {0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0};  // 0x41 0x46
  good.push_back(withAf);
  push(Af(withAf, w));
  Bytes bad = Af(MakeFrame(2, rng), w);
  bad[bad.size() / 2] ^= 0x01;                     // CRC error
  push(bad);
  pushGood(3);
  push({'A', 'F', 0, 0, 0, 0});                    // LEN 0
  push({'A', 'F', 0x00, 0x01, 0x86, 0xA1});        // LEN 100001
  pushGood(4);
  // A false sync whose plausible length would swallow the next packet.
  push({'A', 'F', 0x00, 0x00, 0x00, 0x40, 1, 2, 3});
  pushGood(5);
  c.mdi->Finish();

  proc.Run();
  for (const Frame& f : good) {
    ExpectFrame(*c.fac, f.fac, f.fac.size() == 116 ? 120u : 72u);
    if (!f.streams[0].empty()) ExpectFrame(*c.msc[0], f.streams[0], static_cast<std::uint32_t>(f.streams[0].size()));
  }
  ExpectFrame(*c.msc[1], withAf.streams[1], 16);
  EXPECT_TRUE(c.fac->IsFinished());
  EXPECT_EQ(proc.FrameCount(), good.size());
  EXPECT_GE(proc.GetCounters().parseErrors, 2u);  // the CRC error and the false sync
  EXPECT_GE(proc.GetCounters().badLengths, 2u);
}

// Frames the receiver lost show as a jump of the logical frame count: each stream the packet
// before the jump carried gets one empty frame per lost frame; a jump backwards or past the
// limit is a restart of the count, and the count wraps.
TEST(MdiProcessorTest, LostFramesBecomeEmptyFramesOfTheStreamsThatRan) {
  Chain c;
  MdiProcessor proc(c.mdi.get(), c.fac.get(), c.sdc.get(), c.Msc());
  std::mt19937 rng(5);
  AfPacketWriter w;
  struct Sent {
    std::uint32_t dlfc;
    bool stream2;
  };
  const std::vector<Sent> sent = {{7, false}, {8, true}, {11, false}, {12, false}, {200, false},
                                  {201, false}, {3, false}, {0xFFFFFFFFu, false}, {1, false}};
  std::vector<Bytes> s0, s2;
  for (const Sent& f : sent) {
    MdiFrameInput in;
    in.dlfc = f.dlfc;
    const Bytes fac = RandomBits(72, rng);
    in.facBits = fac;
    s0.push_back(RandomBits(200, rng));
    in.streamBits[0] = s0.back();
    Bytes two;
    if (f.stream2) {
      two = RandomBits(64, rng);
      s2.push_back(two);
    }
    in.streamBits[2] = two;
    Bytes p;
    BuildMdiPacketDcp(w, in, p);
    ASSERT_TRUE(c.mdi->WriteAll(p.data(), p.size()));
  }
  c.mdi->Finish();
  proc.Run();

  const auto expectLost = [](ThreadSafeStream& s) {
    std::uint32_t count = 99;
    Bytes packed;
    ASSERT_EQ(ReadBitFrame(s, kMaxFramedBits, count, packed), BitFrameStatus::kOk);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(packed.empty());
  };
  // 8 -> 11 loses two frames; 12 -> 200 and 201 -> 3 restart the count; 0xFFFFFFFF -> 1 wraps
  // past one lost frame.
  const std::vector<int> order = {0, 1, -1, -1, 2, 3, 4, 5, 6, 7, -1, 8};
  for (int k : order) {
    if (k < 0)
      expectLost(*c.msc[0]);
    else
      ExpectFrame(*c.msc[0], s0[static_cast<std::size_t>(k)], 200);
  }
  ExpectFrame(*c.msc[2], s2[0], 64);
  expectLost(*c.msc[2]);
  expectLost(*c.msc[2]);
  EXPECT_EQ(c.msc[0]->Available(), 0u);
  EXPECT_EQ(c.msc[2]->Available(), 0u);
  EXPECT_EQ(c.msc[1]->Available(), 0u);  // never carried: nothing to fill
  EXPECT_EQ(proc.GetCounters().lostFrames, 3u);
}

TEST(MdiProcessorTest, WholeMscFramesOnlyWhenTheyFit) {
  for (std::uint64_t free : {379u, 378u}) {
    SCOPED_TRACE(free);
    Chain c;
    auto small = std::make_unique<ThreadSafeStream>(free);
    std::array<ThreadSafeStream*, 4> msc = c.Msc();
    msc[2] = small.get();
    MdiProcessor proc(c.mdi.get(), c.fac.get(), c.sdc.get(), msc);
    std::mt19937 rng(1);
    Frame f;
    f.streams[2] = RandomBits(3000, rng);  // 4 + 375 bytes
    AfPacketWriter w;
    const Bytes p = Af(f, w);
    c.mdi->WriteAll(p.data(), p.size());
    c.mdi->Finish();
    proc.Run();
    EXPECT_EQ(small->Available(), free == 379 ? 379u : 0u);
    EXPECT_EQ(proc.GetCounters().droppedBlocks, free == 379 ? 0u : 1u);
    EXPECT_EQ(c.sdc->Available(), 0u);  // no "sdc_": nothing written
    EXPECT_EQ(proc.FrameCount(), 1u);
  }
}

TEST(MdiProcessorTest, ControlRecordsReachSinkOnlyWhenApplied) {
  for (bool apply : {false, true}) {
    Chain c;
    std::vector<MdiControlRecord> seen;
    MdiProcessor proc(c.mdi.get(), nullptr, nullptr, {}, [&](const std::vector<MdiControlRecord>& r) { seen = r; });
    proc.SetApplyControl(apply);
    MdiFrameInput in;
    in.robustnessMode = rx::RobustnessMode::C;
    in.sdci = {{100, 20}};
    AfPacketWriter w;
    Bytes p;
    BuildMdiPacketDcp(w, in, p);
    c.mdi->WriteAll(p.data(), p.size());
    c.mdi->Finish();
    proc.Run();
    EXPECT_EQ(proc.FrameCount(), 1u);  // only "*ptr", "robm", "dlfc", "sdci": nothing written
    ASSERT_EQ(seen.size(), apply ? 2u : 0u);
    if (apply) {
      EXPECT_EQ(seen[0].robustnessMode, rx::RobustnessMode::C);
      EXPECT_EQ(seen[1].lengthA[0], 100);
      EXPECT_EQ(seen[1].lengthB[0], 20);
    }
  }
}

TEST(MdiProcessorThreadTest, StopAndAbortEndBlockedRun) {
  Chain c;
  MdiProcessor proc(c.mdi.get(), c.fac.get(), c.sdc.get(), c.Msc());
  std::thread layer2([&] { proc.Run(); });
  std::mt19937 rng(2);
  AfPacketWriter w;
  const Bytes p = Af(MakeFrame(0, rng), w);
  c.mdi->WriteAll(p.data(), p.size());
  // The frame is through once its FAC block is out; the run then blocks waiting for the next.
  ASSERT_TRUE(mivo::test::WaitFor([&] { return c.fac->Available() > 0; }));
  proc.RequestStop();
  c.mdi->Abort();
  layer2.join();
  Bytes fac;
  std::uint32_t n = 0;
  ASSERT_EQ(ReadBitFrame(*c.fac, kMaxFramedBits, n, fac), BitFrameStatus::kOk);  // drained
  EXPECT_TRUE(c.fac->IsFinished());
  for (auto& m : c.msc) {
    while (m->Available() > 0) ReadBitFrame(*m, kMaxFramedBits, n, fac);
    EXPECT_TRUE(m->IsFinished());
  }
}

}  // namespace
}  // namespace drm
