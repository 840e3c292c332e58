#include <gtest/gtest.h>

#include <cstdlib>
#include <numbers>
#include <optional>
#include <thread>

#include "devices/fakes/FakeSysfs.h"
#include "devices/fakes/FakeTunerFirmware.h"
#include "devices/fakes/FakeUsbBackend.h"
#include "devices/tuner/VelmoraSDR.h"
#include "support/WaitFor.h"

namespace mivo {
namespace {

using test::FakeUsbBackend;
using Event = FakeUsbBackend::Event;

// The driver's switches with the blocking reader on or off (the pool otherwise).
DiagnosticSwitches Reader(bool blocking) {
  DiagnosticSwitches d;
  d.tunerBlockingReader = blocking;
  return d;
}

// The driver's formatted lines, collected from whichever thread writes them.
struct Lines {
  std::mutex m;
  std::vector<std::string> all;
  VelmoraSDR::LogCallback Callback() {
    return [this](const char* line) {
      std::lock_guard<std::mutex> lock(m);
      all.emplace_back(line);
    };
  }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

// A sink that counts its calls and samples and can be held inside a call.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::size_t samples = 0;
  bool hold = false, inside = false;
  IqSink Make() {
    return [this](const std::complex<float>*, std::size_t n, std::uint64_t) {
      std::unique_lock<std::mutex> lock(m);
      ++calls;
      samples += n;
      inside = true;
      cv.notify_all();
      cv.wait(lock, [this] { return !hold; });
      inside = false;
      return 0;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
};

UsbDeviceEntry Tuner(std::uint16_t pid, const std::string& serial) { return {0x1209, pid, serial}; }

// One listed HXR410 whose port is the fake firmware's terminal, and a driver over a fake USB.
struct Bench {
  explicit Bench(FakeUsbBackend::Config config, Clock& clock = Clock::System(),
                 std::shared_ptr<FakeUsbBackend::Counters> device = nullptr, const DiagnosticSwitches& switches = {}) {
    sys.AddDevice("1-1", "1209", "0001", "SER1", "Velmora", "ttyACM0", firmware.path());
    if (config.devices.empty()) config.devices = {Tuner(0x0001, "SER1")};
    auto backend = std::make_unique<FakeUsbBackend>(std::move(config), std::move(device));
    usb = backend->Share();
    tuner = std::make_unique<VelmoraSDR>(clock, std::move(backend));
    tuner->SetDiscoveryRoots(sys.SysRoot(), sys.DevRoot());
    tuner->SetLogCallback(lines.Callback());
    tuner->SetDiagnostics(switches);
  }
  TunerDeviceInfo Info() const {
    TunerDeviceInfo info;
    info.serial = "SER1";
    return info;
  }
  Lines lines;
  test::FakeTunerFirmware firmware;
  test::FakeSysfs sys;
  std::shared_ptr<FakeUsbBackend::Counters> usb;
  std::unique_ptr<VelmoraSDR> tuner;
};

TEST(VelmoraStreamingTest, OpenFailures) {
  {
    Bench b({.initResult = -99});
    EXPECT_EQ(b.tuner->GetLastError(), "Failed to initialize libusb");
    EXPECT_FALSE(b.tuner->Open(b.Info()));
    EXPECT_EQ(b.tuner->GetLastError(), "libusb not initialized");
  }
  {
    Bench b({});
    TunerDeviceInfo other;
    other.serial = "GONE";
    EXPECT_FALSE(b.tuner->Open(other));
    EXPECT_EQ(b.tuner->GetLastError(), "Device with serial 'GONE' not found");
  }
  {
    Bench b({.devices = {{0x0bda, 0x2838, "x"}}});
    EXPECT_FALSE(b.tuner->Open(b.Info()));
    EXPECT_EQ(b.tuner->GetLastError(), "Failed to open USB device: LIBUSB_ERROR_NOT_FOUND");
  }
  {
    Bench b({.claimResult = -6});
    EXPECT_FALSE(b.tuner->Open(b.Info()));
    EXPECT_EQ(b.tuner->GetLastError(), "Failed to claim interface: LIBUSB_ERROR_BUSY");
  }
  {
    // Two tuners: the serial string picks the second; the HXR420 sets the model.
    Bench b({.devices = {Tuner(0x0001, "OTHER"), {0x0bda, 0x2838, ""}, Tuner(0x0420, "SER1")}});
    ASSERT_TRUE(b.tuner->Open(b.Info())) << b.tuner->GetLastError();
    EXPECT_EQ(b.usb->opened.load(), 2);
    EXPECT_EQ(b.tuner->GetModel(), TunerModel::kHxr420);
    EXPECT_TRUE(b.tuner->Open(b.Info()));  // again: closes the first opening
    b.tuner->Close();
    EXPECT_TRUE(b.usb->released.load());
  }
}

// The transfer pool and, with the blocking reader asked for, the synchronous reader.
class VelmoraModeTest : public testing::TestWithParam<bool> {
 protected:
  bool Sync() const { return GetParam(); }
  DiagnosticSwitches Switches() const { return Reader(Sync()); }
};
INSTANTIATE_TEST_SUITE_P(Modes, VelmoraModeTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Sync" : "Async"; });

TEST_P(VelmoraModeTest, StreamsEveryBlockAtTheOutputRateAndStops) {
  constexpr int kBlocks = 30;
  // Paced slowly enough for the processing thread under the sanitizers, so the ring never fills.
  Bench b({.toneHz = -3000.0, .blocks = kBlocks, .blockInterval = std::chrono::milliseconds(40)}, Clock::System(),
          nullptr, Switches());
  ASSERT_TRUE(b.tuner->Open(b.Info())) << b.tuner->GetLastError();
  EXPECT_TRUE(b.tuner->StopStreaming());  // not streaming: true, nothing sent
  std::mutex m;
  std::vector<std::complex<float>> out;
  ASSERT_TRUE(b.tuner->StartStreaming([&](const std::complex<float>* s, std::size_t n, std::uint64_t) {
    std::lock_guard<std::mutex> lock(m);
    out.insert(out.end(), s, s + n);
    return 0;
  })) << b.tuner->GetLastError();
  EXPECT_EQ(b.tuner->IsAsync(), !Sync());
  // A second start fails and leaves the running stream alone.
  EXPECT_FALSE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  EXPECT_EQ(b.tuner->GetLastError(), "Device not connected");
  ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->served.load() == kBlocks; }));
  if (Sync()) {
    ASSERT_TRUE(mivo::test::WaitFor([&] { return b.tuner->UsbTimeouts() > 0; }));
  }
  EXPECT_TRUE(b.tuner->StopStreaming());  // slots still in the ring are processed first
  EXPECT_EQ(b.tuner->GetState(), 1);
  EXPECT_FALSE(b.tuner->IsAsync());
  // Every block comes out, or is counted as dropped with a gap reported: a machine loaded beyond
  // its cores can hold the processing thread for longer than the ring lasts (8 blocks, 0.32 s
  // here; one block went so in a CI run beside the sanitizer build).
  const TunerStreamStats stats = b.tuner->StreamStats();
  EXPECT_LE(stats.rxDropped, 2u);
  EXPECT_EQ(stats.gapEvents > 0, stats.rxDropped > 0);
  EXPECT_LE(stats.gapEvents, stats.rxDropped);
  EXPECT_EQ(stats.blockPairsMax, 8192u);
  EXPECT_GT(stats.intervalMaxUs, 0u);
  EXPECT_LE(stats.intervalMinUs, stats.intervalMaxUs);

  // Every block kept came out at 48000/81250 (the synchronous reader's start-up flush takes one).
  std::lock_guard<std::mutex> lock(m);
  const int processed = (Sync() ? kBlocks - 1 : kBlocks) - static_cast<int>(stats.rxDropped);
  const double expected = processed * 8192.0 * 48000.0 / 81250.0 - 4800.0;
  EXPECT_NEAR(static_cast<double>(out.size()), expected, 100.0);
  std::complex<double> acc = 0;
  for (std::size_t i = 1; i < out.size(); ++i) acc += std::complex<double>(out[i]) * std::conj(std::complex<double>(out[i - 1]));
  EXPECT_NEAR(std::arg(acc) * 48000.0 / (2.0 * std::numbers::pi), -3000.0, 2.0);

  std::vector<std::uint8_t> types;
  for (const auto& f : b.firmware.Received()) types.push_back(f.type);
  // TUNE and SET_AGC (not yet confirmed), STREAM_START, STREAM_STOP.
  EXPECT_EQ(types, (std::vector<std::uint8_t>{0x10, 0x35, 0x31, 0x32}));
}

TEST_P(VelmoraModeTest, UnplugSetsTheLostFlagAndAReplugStreamsAgain) {
  Bench b({.blocks = 5, .unplugAfterBlocks = true}, Clock::System(), nullptr, Switches());
  ASSERT_TRUE(b.tuner->Open(b.Info()));
  ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return b.tuner->IsLost(); }));
  // Lost on the first read or completion after the last block.
  if (Sync()) {
    EXPECT_EQ(b.usb->reads.load(), 6);
  }
  EXPECT_EQ(b.tuner->GetLastError(), "HXR410 tuner removed or stopped answering on USB; check its cable or plug it in again");
  EXPECT_EQ(b.tuner->GetState(), 0);
  EXPECT_TRUE(b.tuner->StopStreaming());
  // The pool's first 8 submissions and one per block; none after "no device".
  if (!Sync()) {
    EXPECT_EQ(b.usb->submits.load(), VelmoraSDR::kTransfers + 5);
  }
  EXPECT_FALSE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));

  // While it is away a new driver cannot open it; once back, a new driver streams.
  Bench away({}, Clock::System(), b.usb, Switches());
  EXPECT_FALSE(away.tuner->Open(away.Info()));
  b.usb->Replug();
  Bench again({}, Clock::System(), b.usb, Switches());
  ASSERT_TRUE(again.tuner->Open(again.Info())) << again.tuner->GetLastError();
  std::atomic<std::size_t> got{0};
  ASSERT_TRUE(again.tuner->StartStreaming([&](const std::complex<float>*, std::size_t n, std::uint64_t) {
    got += n;
    return 0;
  }));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return got.load() > 0; }));
  EXPECT_TRUE(again.tuner->StopStreaming());
  EXPECT_FALSE(again.tuner->IsLost());
}

TEST(VelmoraAsyncTest, UnplugMidStreamStopsResubmitting) {
  Bench b({.manual = true});
  Sink sink;
  ASSERT_TRUE(b.tuner->Open(b.Info()));
  ASSERT_TRUE(b.tuner->StartStreaming(sink.Make()));
  b.usb->Deliver(3);
  ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->served.load() == 3; }));
  const int submits = b.usb->submits.load();
  b.usb->Unplug();
  ASSERT_TRUE(mivo::test::WaitFor([&] { return b.tuner->IsLost(); }));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->completions.load() == 3 + VelmoraSDR::kTransfers; }));
  EXPECT_EQ(b.usb->submits.load(), submits);  // nothing resubmitted after "no device"
  EXPECT_TRUE(b.tuner->StopStreaming());
  EXPECT_EQ(b.tuner->GetLastError(), "HXR410 tuner removed or stopped answering on USB; check its cable or plug it in again");
}

TEST(VelmoraAsyncTest, FailedTransfersAreCountedAndOnlyLongGapsReported) {
  FakeClock clock;
  // Completion 2 times out, 5 fails, 7 stalls, 9 comes empty, 11 brings 6 bytes (one pair and
  // a rest); data arrives 1.5 s (not reported) and 1.6 s (reported once) after the one before.
  Bench b({.blocks = 12,
           .clock = &clock,
           .advanceBefore = {{4, std::chrono::milliseconds(1500)}, {8, std::chrono::milliseconds(1600)}},
           .blockInterval = std::chrono::milliseconds(20),  // no ring overflow to report
           .script = {{2, {Event::kTimeout}},
                      {5, {Event::kFail}},
                      {7, {Event::kStall}},
                      {9, {Event::kEmpty}},
                      {11, {Event::kShort, 6}}}},
          clock);
  std::vector<double> gaps;
  b.tuner->SetGapCallback([&gaps](double s) { gaps.push_back(s); });
  ASSERT_TRUE(b.tuner->Open(b.Info()));
  ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->served.load() == 12; }));
  EXPECT_TRUE(b.tuner->StopStreaming());
  const TunerStreamStats stats = b.tuner->StreamStats();
  EXPECT_EQ(stats.usbTimeouts, 1u);
  EXPECT_EQ(stats.usbErrors, 3u);
  EXPECT_EQ(stats.blockPairsMin, 1u);
  EXPECT_GE(stats.intervalMaxUs, 1600000u);
  EXPECT_EQ(stats.gapEvents, 1u);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_NEAR(gaps[0], 1.6, 1e-6);
  EXPECT_EQ(b.lines.Count("USB data interrupted for 1.6 s"), 1);
}

TEST(VelmoraAsyncTest, RingOverflowOfOneTransferReportsItsLostTime) {
  Bench b({.manual = true});
  std::vector<double> gaps;
  b.tuner->SetGapCallback([&gaps](double s) { gaps.push_back(s); });
  Sink sink;
  sink.hold = true;
  ASSERT_TRUE(b.tuner->Open(b.Info()));
  ASSERT_TRUE(b.tuner->StartStreaming(sink.Make()));
  // The first pass (after two blocks) holds the processing thread in the sink.
  b.usb->Deliver(2);
  {
    std::unique_lock<std::mutex> lock(sink.m);
    ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(10), [&] { return sink.inside; }));
  }
  // Eight fill the ring; the ninth has nowhere to go.
  b.usb->Deliver(9);
  ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->served.load() == 11; }));
  TunerStreamStats stats = b.tuner->StreamStats();
  EXPECT_EQ(stats.rxDropped, 1u);
  EXPECT_EQ(stats.ringPeak, 8u);
  sink.Release();
  ASSERT_TRUE(mivo::test::WaitFor([&] { return sink.Calls() == 9; }));
  EXPECT_EQ(b.tuner->StreamStats().gapEvents, 0u);
  b.usb->Deliver(1);  // the next filled slot carries the loss
  ASSERT_TRUE(mivo::test::WaitFor([&] { return sink.Calls() == 10; }));
  EXPECT_TRUE(b.tuner->StopStreaming());
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_NEAR(gaps[0], 8192.0 / 81250.0, 1e-6);
  EXPECT_EQ(b.lines.Count("[GAP-RESYNC] HXR410 receive buffer full, dropped 101 ms of data"), 1);
  stats = b.tuner->StreamStats();
  EXPECT_EQ(stats.gapEvents, 1u);
  b.tuner->ResetWindowedStats();
  stats = b.tuner->StreamStats();
  EXPECT_EQ(stats.ringPeak, 0u);
  EXPECT_EQ(stats.intervalMaxUs, 0u);
  EXPECT_EQ(stats.rxDropped, 1u);  // not windowed
}

TEST(VelmoraAsyncTest, ATransferThatNeverCompletesDoesNotHoldTheStop) {
  Bench b({.blocks = 4, .script = {{2, {Event::kHold}}}});
  ASSERT_TRUE(b.tuner->Open(b.Info()));
  ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->served.load() == 4; }));
  EXPECT_EQ(b.usb->held.load(), 1);
  EXPECT_TRUE(b.tuner->StopStreaming());  // the residual transfer is left with the backend
  EXPECT_EQ(b.tuner->StreamStats().liveMin, 1);  // the one left in flight
  // The next stream starts a fresh pool beside it.
  ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  EXPECT_TRUE(b.tuner->IsAsync());
  EXPECT_TRUE(b.tuner->StopStreaming());
}

TEST(VelmoraAsyncTest, APoolThatCannotStartFallsBackToTheReader) {
  const FakeUsbBackend::Config cases[] = {{.blocks = 3, .allocFailAfter = 5}, {.blocks = 3, .submitResult = -1}};
  for (const auto& config : cases) {
    Bench b(config);
    ASSERT_TRUE(b.tuner->Open(b.Info()));
    ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
    EXPECT_FALSE(b.tuner->IsAsync());
    ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->served.load() == 3 && b.tuner->UsbTimeouts() > 0; }));
    EXPECT_TRUE(b.tuner->StopStreaming());
  }
}

TEST(VelmoraAsyncTest, StallSwitch) {
  // A malformed switch leaves the processing thread alone.
  for (const char* bad : {"abc", "0,5", "-1,2"}) {
    DiagnosticSwitches d;
    d.tunerStall = ParseStallSpec(bad);
    Bench b({.manual = true}, Clock::System(), nullptr, d);
    Sink sink;
    ASSERT_TRUE(b.tuner->Open(b.Info()));
    ASSERT_TRUE(b.tuner->StartStreaming(sink.Make()));
    b.usb->Deliver(2);
    ASSERT_TRUE(mivo::test::WaitFor([&] { return sink.Calls() == 1; }));
    EXPECT_TRUE(b.tuner->StopStreaming());
    EXPECT_EQ(b.lines.Count("[TEST]"), 0) << bad;
  }

  // The first stall is due a period after the start, then a period after each stall.
  DiagnosticSwitches d;
  d.tunerStall = ParseStallSpec("50,1");
  FakeClock clock;
  Bench b({.manual = true}, clock, nullptr, d);
  Sink sink;
  ASSERT_TRUE(b.tuner->Open(b.Info()));
  ASSERT_TRUE(b.tuner->StartStreaming(sink.Make()));
  b.usb->Deliver(2);
  ASSERT_TRUE(mivo::test::WaitFor([&] { return sink.Calls() == 1; }));
  EXPECT_EQ(b.lines.Count("[TEST] HXR_TEST_USB_STALL: USB thread stalls every 1 s for 50 ms"), 1);
  EXPECT_EQ(b.lines.Count("[TEST] USB thread stalled"), 0);
  clock.Advance(std::chrono::seconds(1));
  b.usb->Deliver(1);
  ASSERT_TRUE(mivo::test::WaitFor([&] { return sink.Calls() == 2; }));
  EXPECT_EQ(b.lines.Count("[TEST] USB thread stalled for 50 ms"), 1);
  b.usb->Deliver(1);
  ASSERT_TRUE(mivo::test::WaitFor([&] { return sink.Calls() == 3; }));
  EXPECT_EQ(b.lines.Count("[TEST] USB thread stalled"), 1);
  EXPECT_TRUE(b.tuner->StopStreaming());
}

TEST(VelmoraAsyncTest, IfCompensationSwitch) {
  for (const bool off : {false, true}) {
    DiagnosticSwitches d;
    d.tunerNoIfCompensation = off;
    Bench b({}, Clock::System(), nullptr, d);
    EXPECT_EQ(b.tuner->IfCompensation(), !off);
  }
}

TEST(VelmoraStreamingTest, ReadErrorsAreCountedAndGapsReportedOnce) {
  FakeClock clock;
  // Arrival gaps of exactly 1.5 s (not reported) and 1.6 s (reported, once).
  Bench b({.blocks = 12,
           .failEvery = 4,
           .clock = &clock,
           .advanceBefore = {{4, std::chrono::milliseconds(1500)}, {8, std::chrono::milliseconds(1600)}}},
          clock, nullptr, Reader(true));
  std::vector<double> gaps;
  b.tuner->SetGapCallback([&gaps](double s) { gaps.push_back(s); });
  ASSERT_TRUE(b.tuner->Open(b.Info()));
  ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return b.tuner->UsbTimeouts() > 0; }));
  EXPECT_TRUE(b.tuner->StopStreaming());
  EXPECT_GE(b.tuner->UsbErrors(), 3u);
  EXPECT_EQ(b.tuner->StreamStats().droppedPairs, 8192u * b.tuner->UsbErrors());
  EXPECT_EQ(b.tuner->GapEvents(), 1u);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_NEAR(gaps[0], 1.6, 1e-9);
}

// A halted IQ endpoint: cleared once and the stream goes on; when it will not clear, the stream
// ends as lost with the reason, within two seconds of the first stall, and nothing more is
// submitted.
TEST(VelmoraAsyncTest, AStalledEndpointIsClearedAndAPersistentStallReported) {
  {
    Bench b({.blocks = 20, .haltAt = 3, .clearsToRecover = 1});
    ASSERT_TRUE(b.tuner->Open(b.Info()));
    ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
    ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->served.load() == 20; }));
    EXPECT_TRUE(b.tuner->StopStreaming());
    EXPECT_FALSE(b.tuner->IsLost());
    EXPECT_EQ(b.usb->clears.load(), 1);
    const TunerStreamStats stats = b.tuner->StreamStats();
    EXPECT_EQ(stats.usbStalls, 1u);
    EXPECT_EQ(stats.haltClears, 1u);
  }
  {
    Bench b({.blocks = 1000, .haltAt = 3, .clearsToRecover = 1000});
    ASSERT_TRUE(b.tuner->Open(b.Info()));
    ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
    ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->completions.load() > 3; }));
    const auto firstStall = std::chrono::steady_clock::now();
    ASSERT_TRUE(mivo::test::WaitFor([&] { return b.tuner->IsLost(); }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStall).count();
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(b.usb->clears.load(), VelmoraSDR::kStallClears);
    EXPECT_EQ(b.tuner->GetLastError(),
              "HXR410 tuner stopped streaming: its data endpoint kept stalling after 5 USB halt clears; unplug it and "
              "plug it in again");
    EXPECT_EQ(b.tuner->GetState(), 0);
    const int submits = b.usb->submits.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(b.usb->submits.load(), submits);
    EXPECT_EQ(b.usb->clears.load(), VelmoraSDR::kStallClears);
    EXPECT_TRUE(b.tuner->StopStreaming());
    std::printf("[ stall ] persistent stall reported %.3f s after the first\n", seconds);
  }
  {
    // Stopped while transfers wait for a clear: the next stream's pool starts clean (the parked
    // ones were freed with the old pool and must never be resubmitted).
    Bench b({.blocks = 1000, .haltAt = 3, .clearsToRecover = 1000});
    ASSERT_TRUE(b.tuner->Open(b.Info()));
    for (int run = 0; run < 2; ++run) {
      const int clears = b.usb->clears.load();
      ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
      ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->clears.load() > clears; }));
      EXPECT_TRUE(b.tuner->StopStreaming());
    }
  }
}

// The blocking reader: a stalled read clears the halt; reads that keep failing are retried after
// a growing pause (10 ms doubling to 320 ms) and then end the stream with the reason.
TEST(VelmoraStreamingTest, TheReaderClearsStallsAndBacksOffBeforeGivingUp) {
  {
    Bench b({.blocks = 12, .haltAt = 4, .clearsToRecover = 1}, Clock::System(), nullptr, Reader(true));
    ASSERT_TRUE(b.tuner->Open(b.Info()));
    ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
    ASSERT_TRUE(mivo::test::WaitFor([&] { return b.usb->served.load() == 12; }));
    EXPECT_TRUE(b.tuner->StopStreaming());
    EXPECT_FALSE(b.tuner->IsLost());
    EXPECT_EQ(b.usb->clears.load(), 1);
    EXPECT_EQ(b.tuner->StreamStats().usbStalls, 1u);
  }
  for (const bool stall : {true, false}) {
    SCOPED_TRACE(stall ? "stall" : "I/O error");
    FakeClock clock;
    Bench b(stall ? FakeUsbBackend::Config{.haltAt = 2, .clearsToRecover = 1000}
                  : FakeUsbBackend::Config{.blocks = 3, .failEvery = 1},
            clock, nullptr, Reader(true));
    ASSERT_TRUE(b.tuner->Open(b.Info()));
    const Clock::TimePoint start = clock.Now();
    ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
    ASSERT_TRUE(mivo::test::WaitFor([&] { return b.tuner->IsLost(); }));
    // Seven pauses before the eighth failure: 10 + 20 + 40 + 80 + 160 + 320 + 320 ms.
    EXPECT_GE(clock.Now() - start, std::chrono::milliseconds(950));
    EXPECT_EQ(b.tuner->GetLastError(), std::string("HXR410 tuner stopped streaming: 8 USB reads in a row failed (") +
                                           (stall ? "LIBUSB_ERROR_PIPE" : "LIBUSB_ERROR_IO") +
                                           "); unplug it and plug it in again");
    EXPECT_EQ(b.usb->clears.load(), stall ? 8 : 0);
    EXPECT_TRUE(b.tuner->StopStreaming());
  }
}

TEST(VelmoraStreamingTest, SystemLibusbWithoutTheTunerListsNone) {
  auto usb = MakeLibusbBackend();
  ASSERT_EQ(usb->Init(), 0) << "libusb_init failed";
  for (const auto& d : usb->List(VelmoraSDR::kVendorId)) EXPECT_NE(d.vendorId, VelmoraSDR::kVendorId);
  EXPECT_EQ(usb->Open(0), -5);  // nothing to open
}

}  // namespace
}  // namespace mivo
