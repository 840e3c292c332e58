/*
 * Drives the receiver class against a fake librtlsdr whose behaviour is set by named values and
 * read back through counters. A test prepares the fake, opens the device, streams into a collector
 * and then looks at what the library was told and what the sink received. Samples arrive on
 * another thread, so the tests wait on counters before they stop the stream and compare. Covered
 * are device listing, stored settings, failed opens, the signal path, unplugging, and a read loop
 * that reacts late or not at all to being cancelled.
 */
#include "devices/RtlSdrDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "devices/RtlSdrSamplePath.h"
#include "devices/fakes/FakeControl.h"
#include "testkit/TempDir.h"
#include "support/WaitFor.h"

using mivo::RtlSdrDevice;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string FakePath() { return std::string(MIVO_BIN_DIR) + "/../lib/fakes/rtlsdr/librtlsdr.so.0"; }

// A binding of the test's own finds the fake through the variable the receiver honours.
class RtlSdrWithFake : public testing::Test {
 protected:
  // The variable is set before a test first uses the binding, and it names the same file that
  // fake_ controls. Reset clears what an earlier test left in the fake. With realtime at 0 the
  // buffers are not paced; tests that need a stream still in progress when something happens set
  // it to 1.
  RtlSdrWithFake() {
    ::setenv("HXR_RTLSDR_LIB", FakePath().c_str(), 1);
    fake_.Reset();
    fake_.Set("realtime", 0);
  }
  fake::Control fake_{FakePath(), "fake_rtlsdr"};
  mivo::RtlSdrBinding binding_;
};

// Collects what reaches the sink.
struct Collector {
  std::mutex m;
  std::vector<std::complex<float>> samples;
  std::atomic<long> calls{0};
  // The returned sink keeps a pointer to this collector, so the stream must have ended before the
  // collector goes out of scope. The lock guards samples, while calls is atomic so that a test can
  // poll it without the lock.
  mivo::IqSink Sink() {
    return [this](const std::complex<float>* p, std::size_t n, std::uint64_t dropped) {
      std::lock_guard<std::mutex> lock(m);
      samples.insert(samples.end(), p, p + n);
      EXPECT_EQ(dropped, 0u);
      ++calls;
      return 0;
    };
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return samples.size();
  }
};

// Correlates x with a tone at hz from index from onwards and returns the squared amplitude: 1 for
// full scale, 0.25 or about -6 dB for half. Taking the mean makes the result independent of the
// length; x must be longer than from.
double PowerAt(const std::vector<std::complex<float>>& x, std::size_t from, double hz, double rate) {
  std::complex<double> acc;
  for (std::size_t n = from; n < x.size(); ++n)
    acc += std::complex<double>(x[n]) * std::polar(1.0, -2 * M_PI * hz / rate * static_cast<double>(n));
  return std::norm(acc / static_cast<double>(x.size() - from));
}

TEST_F(RtlSdrWithFake, ListsDongleTextsBoundedAndSetsTheHfFlag) {
  auto list = RtlSdrDevice::ListDevices(binding_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Generic RTL2832U OEM");
  EXPECT_EQ(list[0].manufacturer, "Realtek");
  EXPECT_EQ(list[0].serial, "00000001");
  EXPECT_TRUE(list[0].usbStringsReadable);
  EXPECT_FALSE(binding_.HfCapable());
  EXPECT_EQ(binding_.GetStatus(), mivo::LibraryStatus::kLoaded);

  struct Case {
    const char* manufacturer;
    const char* product;
    bool hf;
  };
  for (const Case& c : {Case{"RTLSDRBlog", "Blog V4", true}, Case{"RTLSDRBlog", "RTL2838 Blog V4", true},
                        Case{"RTLSDRBlogX", "Blog V4", false}, Case{"RTLSDRBlog", "Blog V3", false},
                        Case{"rtlsdrblog", "Blog V4", false}}) {
    fake_.SetText("manufacturer", c.manufacturer);
    fake_.SetText("product", c.product);
    // The list is ignored here: the call matters because it reads the USB texts again and updates
    // HfCapable. The cases show that the manufacturer must match exactly, case included, while the
    // product may have text in front of "Blog V4".
    RtlSdrDevice::ListDevices(binding_);
    EXPECT_EQ(binding_.HfCapable(), c.hf) << c.manufacturer << " / " << c.product;
    EXPECT_EQ(RtlSdrDevice::IsFrequencyValid(29999999, binding_.HfCapable()), c.hf);
  }
  EXPECT_TRUE(RtlSdrDevice::IsFrequencyValid(30000000, binding_.HfCapable()));
  EXPECT_TRUE(RtlSdrDevice::IsFrequencyValid(1766000000, binding_.HfCapable()));
  EXPECT_FALSE(RtlSdrDevice::IsFrequencyValid(1766000001, binding_.HfCapable()));

  // Answers out of contract: null names, texts without terminator, an absurd count, refused strings.
  fake_.Set("name_null", 1);
  fake_.Set("usb_no_nul", 1);
  // The count still fits an unsigned 32-bit number, so it reaches the caller as it is and has to
  // be cut to kMaxDevices. A text without terminator ends at 256 characters, the size of its
  // buffer.
  fake_.Set("count_override", 4000000000);
  list = RtlSdrDevice::ListDevices(binding_);
  ASSERT_EQ(list.size(), RtlSdrDevice::kMaxDevices);
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[0].manufacturer, std::string(256, 'X'));
  EXPECT_FALSE(list[1].usbStringsReadable);  // the fake knows one dongle only
  fake_.Set("count_override", -1);
  fake_.Set("refuse:rtlsdr_get_device_usb_strings", -1);
  list = RtlSdrDevice::ListDevices(binding_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].usbStringsReadable);
  EXPECT_FALSE(binding_.HfCapable());

  fake_.Set("unplug", 1);
  EXPECT_TRUE(RtlSdrDevice::ListDevices(binding_).empty());
}

TEST_F(RtlSdrWithFake, OpenAppliesStoredSettings) {
  fake_.SetText("gains", "0,9,14,27,37");
  RtlSdrDevice d(binding_);
  EXPECT_TRUE(d.SetGain(32));           // closed: stored only
  EXPECT_TRUE(d.SetPpmCorrection(500));  // clamped
  EXPECT_EQ(d.GetPpm(), 200);
  EXPECT_TRUE(d.SetFrequency(100000000));
  // Before Open the settings are held in the object and the library has heard nothing.
  EXPECT_EQ(fake_.Get("centre"), 0);
  ASSERT_TRUE(d.Open(0)) << d.GetLastError();
  EXPECT_EQ(fake_.Get("rate"), 1920000);
  EXPECT_EQ(fake_.Get("agc"), 0);
  EXPECT_EQ(fake_.Get("ppm"), 200);
  EXPECT_EQ(d.GetGain(), 27);  // 27 and 37 are both 5 away: the first listed wins
  EXPECT_EQ(fake_.Get("gain_mode"), 1);
  EXPECT_EQ(fake_.Get("gain"), 27);
  // The tuner is set 480000 Hz above the wanted frequency, a quarter of the 1920000 Hz sample
  // rate, while GetFrequency goes on reporting the wanted one. This keeps the dongle's centre spur
  // away from the signal.
  EXPECT_EQ(fake_.Get("centre"), 100480000);
  EXPECT_EQ(d.GetTunerType(), "R820T");
  EXPECT_EQ(d.GetGainSteps(), (std::vector<std::int32_t>{0, 9, 14, 27, 37}));

  EXPECT_TRUE(d.SetFrequency(200000000));
  EXPECT_EQ(fake_.Get("centre"), 200480000);
  // A refused frequency leaves the last valid one in place.
  EXPECT_FALSE(d.SetFrequency(29999999));
  EXPECT_EQ(d.GetFrequency(), 200000000u);
  // A negative gain is stored as -1 and switches the tuner to automatic gain, mode 0.
  EXPECT_TRUE(d.SetGain(-7));
  EXPECT_EQ(d.GetGain(), -1);
  EXPECT_EQ(fake_.Get("gain_mode"), 0);
  EXPECT_TRUE(d.SetPpmCorrection(200));  // unchanged: the library's -2 counts as success
  fake_.Set("refuse:rtlsdr_set_tuner_gain_mode", -1);
  EXPECT_FALSE(d.SetGain(100));
  fake_.Set("refuse:rtlsdr_set_center_freq", -1);
  EXPECT_FALSE(d.SetFrequency(100000000));
}

TEST_F(RtlSdrWithFake, OpenFailuresNameTheCauseAndLeaveTheDeviceClosed) {
  RtlSdrDevice d(binding_);
  fake_.Set("refuse:rtlsdr_open", -3);
  EXPECT_FALSE(d.Open(0));
  EXPECT_EQ(d.GetLastError().rfind("rtlsdr_open(0) failed (-3): no permission on the USB device", 0), 0u);
  EXPECT_NE(d.GetLastError().find("dvb_usb_rtl28xxu"), std::string::npos);
  EXPECT_NE(d.GetLastError().find("in use"), std::string::npos);
  fake_.Set("refuse:rtlsdr_open", 0);
  fake_.Set("refuse:rtlsdr_set_sample_rate", -1);
  EXPECT_FALSE(d.Open(0));
  EXPECT_EQ(d.GetLastError(), "rtlsdr_set_sample_rate(1920000) failed");
  EXPECT_FALSE(d.IsOpen());
  // The first attempt got no handle, so the one close belongs to the second: a failure after
  // rtlsdr_open must give the handle back.
  EXPECT_EQ(fake_.Get("closes"), 1);
  EXPECT_FALSE(d.StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  EXPECT_TRUE(d.StopStreaming());
}

TEST_F(RtlSdrWithFake, ToneTenKilohertzAboveComesOutThereAtTheOutputRate) {
  RtlSdrDevice d(binding_);
  ASSERT_TRUE(d.SetFrequency(100000000));
  ASSERT_TRUE(d.Open(0));
  // One second of capture in 30 buffers of 64000 pairs, a tone at +10 kHz and a DC offset that
  // stands for the dongle's own centre spur.
  fake_.Set("buffer_bytes", 128000);
  fake_.Set("buffers_then_idle", 30);
  // The fake takes the tone as an absolute frequency. With the tuner at 100480000 Hz it sits at
  // -470 kHz in the capture, and the sample path moves it to +10 kHz; the DC offset moves to +480
  // kHz, where the filters remove it.
  fake_.Set("tone_hz", 100010000);
  fake_.Set("dc_lsb", 3);
  Collector c;
  ASSERT_TRUE(d.StartStreaming(c.Sink()));
  EXPECT_FALSE(d.StartStreaming(c.Sink()));  // one stream at a time
  ASSERT_TRUE(mivo::test::WaitFor([&] { return fake_.Get("buffers") >= 30; }, 20000ms));
  ASSERT_TRUE(d.StopStreaming());
  EXPECT_FALSE(d.IsLost());
  // 30 * 64000 = 1920000 pairs, divided by 10 on the way to 192000 Hz.
  ASSERT_EQ(c.samples.size(), 192000u);
  // The first 1000 samples, about 5 ms, are skipped so that the filters' ramp-up does not count.
  const double tone = PowerAt(c.samples, 1000, 10000, 192000);
  EXPECT_NEAR(10 * std::log10(tone), -6.0, 0.5);  // the fake plays at -6 dBFS
  // A mirror image of the tone would show at -10 kHz, and what is left of the centre spur at 0 Hz.
  EXPECT_LE(10 * std::log10(PowerAt(c.samples, 1000, -10000, 192000) / tone), -50.0);
  EXPECT_LE(10 * std::log10(PowerAt(c.samples, 1000, 0, 192000) / tone), -50.0);
}

TEST_F(RtlSdrWithFake, RecordingReachesTheSinkWhole) {
  // Bytes played from a file arrive in order and complete: the sink sees what the sample path
  // makes of the same bytes in one piece.
  mivo::test::TempDir dir("mivo_rtl");
  std::string rec(10 * 131072, '\0');
  std::mt19937 rng(3);
  for (auto& b : rec) b = static_cast<char>(rng());
  mivo::test::WriteAll(dir.path / "rec.cu8", rec);
  fake_.SetText("recording", (dir.path / "rec.cu8").c_str());
  fake_.Set("buffers_then_idle", 10);
  RtlSdrDevice d(binding_);
  ASSERT_TRUE(d.Open(0));
  Collector c;
  ASSERT_TRUE(d.StartStreaming(c.Sink()));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return fake_.Get("buffers") >= 10; }, 10000ms));
  // Close ends the stream too, after which samples can be read without the lock.
  d.Close();
  mivo::RtlSdrSamplePath path;
  // One call over the whole recording must equal ten calls over its buffers bit for bit, so the
  // path has to carry its state across buffer edges.
  const auto ref = path.Process(reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size());
  ASSERT_EQ(c.samples.size(), ref.size());
  for (std::size_t k = 0; k < ref.size(); ++k) ASSERT_EQ(c.samples[k], ref[k]) << k;
}

TEST_F(RtlSdrWithFake, UnplugSetsTheLostFlagAndStopJoinsAtOnce) {
  RtlSdrDevice d(binding_);
  ASSERT_TRUE(d.Open(0));
  fake_.Set("realtime", 1);
  Collector c;
  ASSERT_TRUE(d.StartStreaming(c.Sink()));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return c.calls.load() >= 2; }));
  EXPECT_FALSE(d.IsLost());
  // The read loop ends by itself here, so the later StopStreaming has just a finished thread to
  // join.
  fake_.Set("unplug", 1);
  ASSERT_TRUE(mivo::test::WaitFor([&] { return d.IsLost(); }));
  EXPECT_EQ(d.GetLastError(), "RTL-SDR removed or stopped streaming (USB error -5); check its cable or plug it in again");
  const auto t0 = Clock::now();
  EXPECT_TRUE(d.StopStreaming());
  EXPECT_LT(Clock::now() - t0, 2500ms);  // not the five seconds a deaf loop is given
  // Replugged: the same object opens and streams again, the flag cleared.
  fake_.Set("replug", 1);
  ASSERT_TRUE(d.Open(0));
  ASSERT_TRUE(d.StartStreaming(c.Sink()));
  EXPECT_FALSE(d.IsLost());
  const long before = c.calls.load();
  ASSERT_TRUE(mivo::test::WaitFor([&] { return c.calls.load() > before; }));
  d.Close();
  EXPECT_FALSE(d.IsLost());
}

TEST_F(RtlSdrWithFake, CancelIsRepeatedUntilTheLoopReacts) {
  RtlSdrDevice d(binding_);
  ASSERT_TRUE(d.Open(0));
  fake_.Set("realtime", 1);
  // Three cancels have no effect and the fourth one works, hence at least 4 in the count below. A
  // single cancel would leave the loop running.
  fake_.Set("ignore_cancels", 3);
  Collector c;
  ASSERT_TRUE(d.StartStreaming(c.Sink()));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return c.calls.load() >= 1; }));
  const auto t0 = Clock::now();
  EXPECT_TRUE(d.StopStreaming());
  EXPECT_LT(Clock::now() - t0, 2500ms);  // not the five seconds a deaf loop is given
  EXPECT_GE(fake_.Get("cancels"), 4);
  EXPECT_EQ(fake_.Get("loop_running"), 0);
  const long after = c.calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.calls.load(), after);
}

TEST_F(RtlSdrWithFake, DeafReadLoopIsAbandonedAfterFiveSeconds) {
  // Held by pointer so that the device can be destroyed while the fake's loop is still running.
  auto d = std::make_unique<RtlSdrDevice>(binding_);
  ASSERT_TRUE(d->Open(0));
  fake_.Set("realtime", 1);
  fake_.Set("ignore_cancels", -1);
  Collector c;
  ASSERT_TRUE(d->StartStreaming(c.Sink()));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return c.calls.load() >= 1; }));
  const auto t0 = Clock::now();
  EXPECT_TRUE(d->StopStreaming());
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 5000ms);
  EXPECT_LT(took, 9000ms);
  // Five seconds at 20 ms would be 250 cancels; 150 leaves room for a slow machine.
  EXPECT_GE(fake_.Get("cancels"), 150);  // every 20 ms
  EXPECT_NE(d->GetLastError().find("abandoned"), std::string::npos);
  EXPECT_EQ(fake_.Get("loop_running"), 1);
  // The loop still runs but the sink hears nothing more, even once the device is gone.
  const long after = c.calls.load();
  d.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.calls.load(), after);
  EXPECT_EQ(fake_.Get("closes"), 0);  // the handle under the running loop stays open
  // Lets the abandoned loop return, so that it does not run on into the next test.
  fake_.Set("end_loop", 1);
  EXPECT_TRUE(mivo::test::WaitFor([&] { return fake_.Get("loop_running") == 0; }));
  std::this_thread::sleep_for(20ms);  // the abandoned thread finishes and frees its state
}

TEST_F(RtlSdrWithFake, OddAndEmptyBuffersAreSafe) {
  for (long long bytes : {0LL, 1LL, 131071LL}) {
    SCOPED_TRACE(bytes);
    fake_.Set("buffer_bytes", bytes);
    fake_.Set("buffers_then_idle", 20);
    RtlSdrDevice d(binding_);
    ASSERT_TRUE(d.Open(0));
    Collector c;
    // The fake's buffer counter runs on over the three rounds, so each round waits for 20 more
    // than it found.
    const long long start = fake_.Get("buffers");
    ASSERT_TRUE(d.StartStreaming(c.Sink()));
    ASSERT_TRUE(mivo::test::WaitFor([&] { return fake_.Get("buffers") >= start + 20; }, 10000ms));
    d.Close();
    // Less than two bytes hold no I/Q pair. 131071 bytes hold 65535 pairs and one spare byte,
    // which is dropped; 20 such buffers give 1310700 / 10 = 131070 samples.
    if (bytes < 2) EXPECT_EQ(c.Count(), 0u);
    else EXPECT_EQ(c.Count(), 20u * 65535 / 10);  // every pair counted, none invented
  }
}

}  // namespace
