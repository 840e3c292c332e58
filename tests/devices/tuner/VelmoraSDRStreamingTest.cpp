#include <gtest/gtest.h>

#include <numbers>
#include <thread>

#include "devices/fakes/FakeSysfs.h"
#include "devices/fakes/FakeTunerFirmware.h"
#include "devices/fakes/FakeUsbBackend.h"
#include "devices/tuner/VelmoraSDR.h"

namespace mivo {
namespace {

using test::FakeUsbBackend;

UsbDeviceEntry Tuner(std::uint16_t pid, const std::string& serial) { return {0x1209, pid, serial}; }

// One listed HXR410 whose port is the fake firmware's terminal, and a driver over a fake USB.
struct Bench {
  explicit Bench(FakeUsbBackend::Config config, Clock& clock = Clock::System()) {
    sys.AddDevice("1-1", "1209", "0001", "SER1", "Velmora", "ttyACM0", firmware.path());
    if (config.devices.empty()) config.devices = {Tuner(0x0001, "SER1")};
    auto backend = std::make_unique<FakeUsbBackend>(std::move(config));
    usb = backend->Share();
    tuner = std::make_unique<VelmoraSDR>(clock, std::move(backend));
    tuner->SetDiscoveryRoots(sys.SysRoot(), sys.DevRoot());
    tuner->SetLogCallback([](const char*) {});
  }
  TunerDeviceInfo Info() const {
    TunerDeviceInfo info;
    info.serial = "SER1";
    return info;
  }
  template <typename Pred>
  static bool WaitFor(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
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

TEST(VelmoraStreamingTest, StreamsEveryBlockAtTheOutputRateAndStops) {
  constexpr int kBlocks = 30;
  Bench b({.toneHz = -3000.0, .blocks = kBlocks});
  ASSERT_TRUE(b.tuner->Open(b.Info())) << b.tuner->GetLastError();
  EXPECT_TRUE(b.tuner->StopStreaming());  // not streaming: true, nothing sent
  std::mutex m;
  std::vector<std::complex<float>> out;
  ASSERT_TRUE(b.tuner->StartStreaming([&](const std::complex<float>* s, std::size_t n, std::uint64_t) {
    std::lock_guard<std::mutex> lock(m);
    out.insert(out.end(), s, s + n);
    return 0;
  })) << b.tuner->GetLastError();
  EXPECT_FALSE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  EXPECT_EQ(b.tuner->GetLastError(), "Device not connected");
  ASSERT_TRUE(Bench::WaitFor([&] { return b.tuner->UsbTimeouts() > 0; }));
  EXPECT_TRUE(b.tuner->StopStreaming());
  EXPECT_EQ(b.tuner->GetState(), 1);

  // The first block went to the start-up flush; the others all came out, at 48000/81250.
  std::lock_guard<std::mutex> lock(m);
  const double expected = (kBlocks - 1) * 8192.0 * 48000.0 / 81250.0 - 4800.0;
  EXPECT_NEAR(static_cast<double>(out.size()), expected, 100.0);
  std::complex<double> acc = 0;
  for (std::size_t i = 1; i < out.size(); ++i) acc += std::complex<double>(out[i]) * std::conj(std::complex<double>(out[i - 1]));
  EXPECT_NEAR(std::arg(acc) * 48000.0 / (2.0 * std::numbers::pi), -3000.0, 2.0);

  std::vector<std::uint8_t> types;
  for (const auto& f : b.firmware.Received()) types.push_back(f.type);
  // TUNE and SET_AGC (not yet confirmed), STREAM_START, STREAM_STOP.
  EXPECT_EQ(types, (std::vector<std::uint8_t>{0x10, 0x35, 0x31, 0x32}));
}

TEST(VelmoraStreamingTest, UnplugSetsTheLostFlagAndAReplugStreamsAgain) {
  Bench b({.blocks = 5, .unplugAfterBlocks = true});
  ASSERT_TRUE(b.tuner->Open(b.Info()));
  ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  ASSERT_TRUE(Bench::WaitFor([&] { return b.tuner->IsLost(); }));
  EXPECT_EQ(b.usb->reads.load(), 6);  // lost on the first read after the last block
  EXPECT_EQ(b.tuner->GetLastError(), "Device disconnected");
  EXPECT_EQ(b.tuner->GetState(), 0);
  EXPECT_TRUE(b.tuner->StopStreaming());

  // The tuner is back: a new driver streams.
  Bench again({.blocks = 10});
  ASSERT_TRUE(again.tuner->Open(again.Info()));
  std::atomic<std::size_t> got{0};
  ASSERT_TRUE(again.tuner->StartStreaming([&](const std::complex<float>*, std::size_t n, std::uint64_t) {
    got += n;
    return 0;
  }));
  ASSERT_TRUE(Bench::WaitFor([&] { return got.load() > 0; }));
  EXPECT_TRUE(again.tuner->StopStreaming());
}

TEST(VelmoraStreamingTest, ReadErrorsAreCountedAndGapsReportedOnce) {
  FakeClock clock;
  // Arrival gaps of exactly 1.5 s (not reported) and 1.6 s (reported, once).
  Bench b({.blocks = 12,
           .failEvery = 4,
           .clock = &clock,
           .advanceBefore = {{4, std::chrono::milliseconds(1500)}, {8, std::chrono::milliseconds(1600)}}},
          clock);
  std::vector<double> gaps;
  b.tuner->SetGapCallback([&gaps](double s) { gaps.push_back(s); });
  ASSERT_TRUE(b.tuner->Open(b.Info()));
  ASSERT_TRUE(b.tuner->StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  ASSERT_TRUE(Bench::WaitFor([&] { return b.tuner->UsbTimeouts() > 0; }));
  EXPECT_TRUE(b.tuner->StopStreaming());
  EXPECT_GE(b.tuner->UsbErrors(), 3u);
  EXPECT_EQ(b.tuner->GapEvents(), 1u);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_NEAR(gaps[0], 1.6, 1e-9);
}

TEST(VelmoraStreamingTest, SystemLibusbWithoutTheTunerListsNone) {
  auto usb = MakeLibusbBackend();
  ASSERT_EQ(usb->Init(), 0) << "libusb_init failed";
  for (const auto& d : usb->List(VelmoraSDR::kVendorId)) EXPECT_NE(d.vendorId, VelmoraSDR::kVendorId);
  EXPECT_EQ(usb->Open(0), -5);  // nothing to open
}

}  // namespace
}  // namespace mivo
