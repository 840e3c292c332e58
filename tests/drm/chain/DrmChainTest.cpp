// The running chain owns every thread it starts: a stop returns with every reader blocked on an
// empty stream woken and joined, a finish hands each decoder over once after it read its stream
// to the end, and the chain starts again on the same streams. It is caught up only once every
// thread is done with what it took.
#include "drm/chain/DrmChain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "drm/stream/BitFrame.h"
#include "support/AudioDoubles.h"
#include "support/WaitFor.h"
#include "testkit/drm/audio/AudioSuperframeWriter.h"

namespace drm {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; a chain that fails to wake a reader never returns at all.
constexpr auto kReturnBound = 20s;

class DrmChainTest : public ::testing::Test {
 protected:
  // Every thread of the chain blocked in a read: the MDI processor, the FAC and SDC layers, a
  // data decoder on stream 1; an audio decoder made but not started on stream 0.
  void StartBlocked(DrmChain& chain) {
    chain.OpenStreams();
    chain.Start({&params_, false, true, true, nullptr});
    chain.PutAudioDecoder(0, chain.Builder().MakeAudioDecoder(chain.Msc(0), &params_, 0), false);
    auto data = chain.Builder().MakeDataDecoder(chain.Msc(1), &params_, 1);
    data->StartThread();
    chain.PutDataDecoder(1, std::move(data));
  }

  // Whether the chain's call returned in time. If not, every stream is aborted, so a reader the
  // chain failed to wake ends and the test fails instead of hanging.
  static bool ReturnsInTime(std::future<void>& call, DrmChain& chain) {
    if (call.wait_for(kReturnBound) == std::future_status::ready) return true;
    for (ThreadSafeStream* s : {chain.Mdi(), chain.Fac(), chain.Sdc(), chain.Msc(0), chain.Msc(1), chain.Msc(2), chain.Msc(3)})
      s->Abort();
    return false;
  }

  DRMParameters params_;
};

TEST_F(DrmChainTest, StopWakesAndJoinsEveryBlockedThreadAndTheChainStartsAgain) {
  DrmChain chain{DrmChainBuilder(test::FakeChain())};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    StartBlocked(chain);
    ASSERT_TRUE(chain.Started());
    ASSERT_NE(chain.SdcInfo(), nullptr) << "the chain's own SDC information chain";
    auto stopped = std::async(std::launch::async, [&] { chain.Stop(); });
    ASSERT_TRUE(ReturnsInTime(stopped, chain));
    EXPECT_FALSE(chain.Started());
    EXPECT_EQ(chain.AudioDecoderAt(0), nullptr);
    EXPECT_EQ(chain.DataDecoderAt(1), nullptr);
    EXPECT_EQ(chain.SdcInfo(), nullptr);
  }
}

TEST_F(DrmChainTest, FinishHandsEachDecoderOverOnceAfterItsStreamEnded) {
  ThreadSafeStream mdi;
  DrmChain chain{DrmChainBuilder(test::FakeChain()), {}, &mdi};
  StartBlocked(chain);
  ASSERT_EQ(chain.Mdi(), &mdi) << "the owner's MDI stream";
  std::vector<std::int32_t> audio, data;
  auto finished = std::async(std::launch::async, [&] {
    chain.FinishInput();
    chain.FinishDecoders([&](std::int32_t s, Layer4AudioDecoder* a, Layer4DataDecoder* d) {
      if (a != nullptr) audio.push_back(s);
      if (d != nullptr) {
        data.push_back(s);
        EXPECT_FALSE(d->IsRunning()) << "joined before it is handed over";
      }
    });
  });
  ASSERT_TRUE(ReturnsInTime(finished, chain));
  EXPECT_EQ(audio, std::vector<std::int32_t>{0});
  EXPECT_EQ(data, std::vector<std::int32_t>{1});
  EXPECT_FALSE(chain.Started());
  EXPECT_EQ(chain.DataDecoderAt(1), nullptr);
}

// An output that holds the decoding thread in its first write until the test lets it go.
class HeldPcmSink final : public PcmSink {
 public:
  static inline std::atomic<bool> entered{false}, released{false};
  static inline std::atomic<int> blocks{0};
  static std::unique_ptr<PcmSink> Make(int) { return std::make_unique<HeldPcmSink>(); }
  bool Initialize(int, int, const std::string&) override { return true; }
  bool Write(const std::vector<double>&, const std::vector<double>&) override {
    entered.store(true);
    while (!released.load()) std::this_thread::sleep_for(1ms);
    blocks.fetch_add(1);
    return true;
  }
  void Close() override {}
  void SetVolume(int) override {}
  void SetMuted(bool) override {}
  void SetLevelCallback(LevelCallback, int, void*) override {}
  void SetPCMTap(PcmTap, int, void*) override {}
  void SetStereoTap(StereoTap, void*) override {}
};

// A decoder that has taken the last superframe off its stream is not done with it: the chain is
// caught up only once every frame of it was written, whatever the empty streams suggest.
TEST_F(DrmChainTest, CaughtUpOnlyOnceTheDecoderWroteWhatItTook) {
  test::FourAudioServices(params_);
  HeldPcmSink::entered = false;
  HeldPcmSink::released = false;
  HeldPcmSink::blocks = 0;
  DrmChain chain{DrmChainBuilder(test::FakeChain(&HeldPcmSink::Make))};
  chain.OpenStreams();
  chain.Start({&params_, false, true, true, nullptr});
  auto decoder = chain.Builder().MakeAudioDecoder(chain.Msc(0), &params_, 0);
  ASSERT_EQ(decoder->Initialize(), LayerStatus::kOk);
  chain.PutAudioDecoder(0, std::move(decoder), true);
  EXPECT_TRUE(mivo::test::WaitFor([&] { return chain.CaughtUp(); })) << "every thread waits on an empty stream";

  // One superframe of ten frames (824 bytes) on stream 0.
  std::mt19937 rng(7);
  std::vector<test::Bytes> frames;
  test::Bytes crcs;
  for (int i = 0; i < 10; ++i) {
    const test::AacTestFrame f = test::MakeAacFrame(rng, 80, 24000, true);
    frames.push_back(f.bytes);
    crcs.push_back(f.crc);
  }
  const test::Bytes sf = test::BuildAacSuperframe(frames, 0, crcs);
  ASSERT_TRUE(WriteBitFrame(*chain.Msc(0), static_cast<std::uint32_t>(sf.size() * 8), sf));
  ASSERT_TRUE(mivo::test::WaitFor([] { return HeldPcmSink::entered.load(); }));
  EXPECT_EQ(chain.Msc(0)->Available(), 0u);
  EXPECT_FALSE(chain.CaughtUp()) << "the superframe is still being written";

  HeldPcmSink::released = true;
  EXPECT_TRUE(mivo::test::WaitFor([&] { return chain.CaughtUp(); }));
  EXPECT_EQ(HeldPcmSink::blocks.load(), 10) << "caught up means every frame written";
  EXPECT_EQ(chain.AudioDecoderAt(0)->FramesWritten(), 10u);
  chain.Stop();
}

}  // namespace
}  // namespace drm
