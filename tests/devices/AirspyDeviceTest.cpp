#include "devices/AirspyDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "devices/fakes/FakeControl.h"
#include "testkit/TempDir.h"
#include "support/WaitFor.h"

using mivo::AirspyDevice;
using namespace std::chrono_literals;

namespace {

// The serial the fake reports, as the listing test checks; another number, such as 42 below, makes
// Open fail.
constexpr std::uint64_t kSerial = 0x3B52AB5DADA62A4Full;

// The fake is this binary's libairspyhf.so.1 (its folder leads the run path).
class AirspyWithFake : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so refusals or an unplug set by one test are
  // cleared before the next.
  AirspyWithFake() {
    fake_.Reset();
    fake_.Set("realtime", 0);
  }
  fake::Control fake_{std::string(MIVO_BIN_DIR) + "/../lib/fakes/airspyhf/libairspyhf.so.1", "fake_airspyhf"};
};

TEST(AirspyDeviceTest, FrequencyRanges) {
  struct Case {
    std::uint64_t hz;
    bool valid;
  };
  // Both bands include their ends, so each end is paired with its neighbour 1 Hz outside: 500
  // passes and 499 fails, and the gap between 31 MHz and 60 MHz is refused.
  for (const Case& c : {Case{499, false}, Case{500, true}, Case{31000000, true}, Case{31000001, false},
                        Case{59999999, false}, Case{60000000, true}, Case{260000000, true}, Case{260000001, false}})
    EXPECT_EQ(AirspyDevice::IsFrequencyValid(c.hz), c.valid) << c.hz;
}

TEST_F(AirspyWithFake, ListsSerialsAndBoundsTheLibrarysCount) {
  EXPECT_EQ(AirspyDevice::ListSerials(), std::vector<std::uint64_t>{kSerial});
  fake_.Set("count_override", 1000000);
  EXPECT_EQ(AirspyDevice::ListSerials().size(), 1u);  // it fills what it has, never past our array
  fake_.Set("count_override", -1);
  fake_.Set("unplug", 1);
  EXPECT_TRUE(AirspyDevice::ListSerials().empty());
}

TEST_F(AirspyWithFake, OpenConfiguresAndSettersFollowTheirRules) {
  AirspyDevice d;
  // A failed call returns false and leaves its reason in GetLastError. Later failures replace that
  // text, so it is read straight after the call.
  EXPECT_FALSE(d.SetFrequency(7000000));
  EXPECT_EQ(d.GetLastError(), "Device not open");
  EXPECT_FALSE(d.Open(42));
  EXPECT_EQ(d.GetLastError(), "Failed to open Airspy HF+ device with serial 42");
  ASSERT_TRUE(d.Open(kSerial));
  EXPECT_FALSE(d.Open(kSerial));
  EXPECT_EQ(d.GetLastError(), "Device already open");
  EXPECT_EQ(d.GetState(), 1);  // the first connection stays
  // Open itself chooses a rate; the getter and the library must agree on it.
  EXPECT_EQ(d.GetSampleRate(), 912000u);
  EXPECT_EQ(fake_.Get("rate"), 912000);
  EXPECT_EQ(fake_.Get("lib_dsp"), 1);
  EXPECT_EQ(fake_.Get("agc"), 1);
  EXPECT_EQ(fake_.Get("agc_threshold"), 0);
  EXPECT_EQ(fake_.Get("lna"), 1);

  struct Att {
    float db;
    int step;
  };
  // Steps are 6 dB, rounded to the nearest and held within 0 to 8: 2.9 / 6 = 0.48 gives 0, 3 / 6 =
  // 0.5 gives 1, 50 / 6 = 8.33 gives 8. Infinities land on the end steps.
  for (const Att& a : {Att{-5, 0}, Att{2.9f, 0}, Att{3, 1}, Att{50, 8}, Att{100, 8}, Att{-INFINITY, 0}, Att{INFINITY, 8}}) {
    ASSERT_TRUE(d.SetAttenuation(a.db)) << a.db;
    EXPECT_EQ(fake_.Get("att"), a.step) << a.db;
    EXPECT_EQ(d.GetAttenuation(), 6.0f * static_cast<float>(a.step));
  }
  // NaN has no nearest step, so it is refused and the 48 dB from the last row stays.
  EXPECT_FALSE(d.SetAttenuation(std::nanf("")));
  EXPECT_EQ(d.GetLastError(), "Invalid attenuation: nan");
  EXPECT_EQ(d.GetAttenuation(), 48.0f);

  EXPECT_FALSE(d.SetSampleRate(500000));
  EXPECT_EQ(d.GetLastError(), "Invalid sample rate: 500000");
  EXPECT_TRUE(d.SetSampleRate(192000));
  // Here the rate is acceptable but the library call fails. The message differs from the one for
  // 500000, and the getter keeps 192000, the last rate that took effect.
  fake_.Set("refuse:airspyhf_set_samplerate", -1);
  EXPECT_FALSE(d.SetSampleRate(384000));
  EXPECT_EQ(d.GetLastError(), "Failed to set sample rate");
  EXPECT_EQ(d.GetSampleRate(), 192000u);
  fake_.Set("refuse:airspyhf_set_freq", -1);
  EXPECT_FALSE(d.SetFrequency(7000000));
  EXPECT_EQ(d.GetLastError(), "Failed to set frequency");
  fake_.Set("refuse:airspyhf_set_hf_lna", -1);
  EXPECT_FALSE(d.SetLna(false));
  EXPECT_TRUE(d.GetLna());
  EXPECT_TRUE(d.SetHwAgc(false));
  EXPECT_FALSE(d.GetAgc());
  d.Close();
  EXPECT_EQ(d.GetState(), 0);
  EXPECT_TRUE(d.StopStreaming());  // closed: nothing to do
}

TEST_F(AirspyWithFake, DeviceWithoutRatesUsesTheFallbackList) {
  // Set before Open, so the device finds no rates to list; the fallback list then also decides
  // which rates SetSampleRate accepts.
  fake_.Set("rates", 0);
  AirspyDevice d;
  ASSERT_TRUE(d.Open(kSerial));
  EXPECT_EQ(d.GetSampleRates(), (std::vector<std::uint32_t>{768000, 384000, 256000, 192000}));
  EXPECT_TRUE(d.SetSampleRate(192000));
  EXPECT_FALSE(d.SetSampleRate(500000));
  EXPECT_EQ(d.GetLastError(), "Invalid sample rate: 500000");
}

TEST_F(AirspyWithFake, BlocksReachTheSinkUncopiedAndNoneAfterStop) {
  AirspyDevice d;
  ASSERT_TRUE(d.Open(kSerial));
  ASSERT_TRUE(d.SetSampleRate(192000));
  EXPECT_TRUE(d.StopStreaming());  // open but idle
  std::atomic<long> calls{0}, uncopied{0};
  std::atomic<double> power{0};
  // The sink compares the pointer it gets with the fake's own block address, so a copy on the way
  // would show. The call count rises last, after the block's other results are stored.
  mivo::IqSink sink = [&](const std::complex<float>* p, std::size_t n, std::uint64_t dropped) {
    if (reinterpret_cast<long long>(p) == fake_.Get("last_block") && n == 1024 && dropped == 0) ++uncopied;
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += std::norm(p[i]);
    power = e / static_cast<double>(n);
    ++calls;
    return 0;
  };
  ASSERT_TRUE(d.StartStreaming(sink));
  EXPECT_FALSE(d.StartStreaming(sink));
  EXPECT_EQ(d.GetLastError(), "Already streaming");
  EXPECT_EQ(d.GetState(), 2);
  ASSERT_TRUE(mivo::test::WaitFor([&] { return calls.load() >= 50; }));
  EXPECT_TRUE(d.StopStreaming());
  EXPECT_EQ(d.GetState(), 1);
  // Taken once StopStreaming has returned; the pause below gives a late block time to arrive and
  // change the count.
  const long after = calls.load();
  EXPECT_EQ(uncopied.load(), after);
  EXPECT_NEAR(10 * std::log10(power.load()), -20.0, 0.1);  // the fake's tone level
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), after);
  EXPECT_FALSE(d.IsLost());

  fake_.Set("refuse:airspyhf_start", -1);
  EXPECT_FALSE(d.StartStreaming(sink));
  EXPECT_EQ(d.GetLastError(), "Failed to start streaming");
  EXPECT_EQ(d.GetState(), 1);
}

TEST_F(AirspyWithFake, AnUnpluggedReceiverIsLostWithAReasonInWords) {
  AirspyDevice d;
  ASSERT_TRUE(d.Open(kSerial));
  std::atomic<long> calls{0};
  ASSERT_TRUE(d.StartStreaming([&](const std::complex<float>*, std::size_t, std::uint64_t) {
    ++calls;
    return 0;
  }));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return calls.load() >= 5; }));
  EXPECT_FALSE(d.IsLost());
  fake_.Set("unplug", 1);
  ASSERT_TRUE(mivo::test::WaitFor([&] { return d.IsLost(); }));
  EXPECT_EQ(d.GetLastError(), "Airspy HF+ removed or stopped streaming by itself; check its cable or plug it in again");
  EXPECT_TRUE(d.StopStreaming());
}

TEST_F(AirspyWithFake, RecordingIsDeliveredInOrderBlockByBlock) {
  mivo::test::TempDir dir("mivo_airspy");
  std::vector<float> rec(2 * 5000);
  // Each float differs from the others, so a lost, repeated or swapped sample shows up in the
  // comparison.
  for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<float>(i) * 1e-4f;
  mivo::test::WriteAll(dir.path / "rec.cf32",
                       std::string(reinterpret_cast<const char*>(rec.data()), rec.size() * sizeof(float)));
  fake_.SetText("recording", (dir.path / "rec.cf32").c_str());
  AirspyDevice d;
  ASSERT_TRUE(d.Open(kSerial));
  std::mutex m;
  std::vector<std::complex<float>> got;
  ASSERT_TRUE(d.StartStreaming([&](const std::complex<float>* p, std::size_t n, std::uint64_t) {
    std::lock_guard<std::mutex> lock(m);
    // The size is tested before a whole block is added, so the vector may pass 12000 slightly but
    // then stops growing.
    if (got.size() < 12000) got.insert(got.end(), p, p + n);
    return 0;
  }));
  ASSERT_TRUE(mivo::test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return got.size() >= 12000;
  }));
  // With streaming stopped no more blocks arrive, so the loop below reads without the lock.
  d.StopStreaming();
  for (std::size_t k = 0; k < 12000; ++k) {
    // 12000 samples cross the recording's end twice. For k = 5001, r is 1 and the expected pair is
    // rec[2], rec[3].
    const std::size_t r = k % 5000;  // the recording loops
    ASSERT_EQ(got[k], std::complex<float>(rec[2 * r], rec[2 * r + 1])) << k;
  }
}

TEST_F(AirspyWithFake, UnplugSetsTheLostFlag) {
  AirspyDevice d;
  ASSERT_TRUE(d.Open(kSerial));
  // The fixture sets this to 0, so loss is tested under both values.
  fake_.Set("realtime", 1);
  std::atomic<long> calls{0};
  ASSERT_TRUE(d.StartStreaming([&](const std::complex<float>*, std::size_t, std::uint64_t) {
    ++calls;
    return 0;
  }));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return calls.load() >= 3; }));
  EXPECT_FALSE(d.IsLost());
  fake_.Set("unplug", 1);
  ASSERT_TRUE(mivo::test::WaitFor([&] { return d.IsLost(); }));
  EXPECT_NE(d.GetLastError().find("stopped streaming"), std::string::npos);
  EXPECT_TRUE(d.StopStreaming());
  // Open refuses a device that is already open, so the lost one is closed first. The new stream
  // must start with the lost flag cleared.
  d.Close();
  fake_.Set("replug", 1);
  ASSERT_TRUE(d.Open(kSerial));
  ASSERT_TRUE(d.StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
  EXPECT_FALSE(d.IsLost());
}

TEST_F(AirspyWithFake, BlockAfterTheSinkWasEmptiedIsAnsweredWithZero) {
  airspyhf_complex_float_t block[4] = {};
  AirspyDevice d;
  // The callback is called directly with a device that never started streaming and so has no sink;
  // a null context and a null transfer must give 0 too.
  airspyhf_transfer_t t{};
  t.ctx = &d;
  t.samples = block;
  t.sample_count = 4;
  EXPECT_EQ(AirspyDevice::OnSamples(&t), 0);
  t.ctx = nullptr;
  EXPECT_EQ(AirspyDevice::OnSamples(&t), 0);
  EXPECT_EQ(AirspyDevice::OnSamples(nullptr), 0);
}

}  // namespace
