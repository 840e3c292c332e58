// A recording played in place of a device: its samples in order, again from the start at its
// end, nothing after the stop; bad files refused when the source is made.
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <mutex>
#include <thread>
#include <vector>

#include "app/IqFileSource.h"
#include "testkit/TempDir.h"
#include "devices/iqfile/IqFile.h"

namespace mivo {
namespace {

// Raw complex float32, sample k = (k, -k).
std::string Ramp(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) {
    const float v[2] = {static_cast<float>(k), static_cast<float>(-k)};
    s.append(reinterpret_cast<const char*>(v), sizeof v);
  }
  return s;
}

TEST(IqFileSourceTest, PlaysInOrderAndLoops) {
  test::TempDir dir("iqsource");
  const auto file = dir.path / "ramp.cf32";
  constexpr int kSamples = 1500;  // 15 ms at 100 kHz
  test::WriteAll(file, Ramp(kSamples));
  IqFileSource source(file.string(), 100000.0);
  EXPECT_EQ(source.SampleRate(), 100000);
  EXPECT_EQ(source.DisplayName(), "ramp.cf32");

  std::mutex m;
  std::vector<float> got;
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  ASSERT_TRUE(source.StartStreaming([&](const std::complex<float>* s, std::size_t n, std::uint64_t dropped) {
    if (stopped.load()) after_stop.fetch_add(1);
    EXPECT_EQ(dropped, 0u);
    std::lock_guard<std::mutex> lock(m);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(s[i].imag(), -s[i].real());
      got.push_back(s[i].real());
    }
    return 0;
  }));
  const auto enough = [&] {
    std::lock_guard<std::mutex> lock(m);
    return got.size() >= 3 * kSamples;
  };
  for (int i = 0; i < 500 && !enough(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  source.StopStreaming();
  stopped.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(after_stop.load(), 0);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(got.size(), 3u * kSamples);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<float>(i % kSamples)) << i;
  EXPECT_GE(source.Loops(), 2u);
  source.StopStreaming();  // idempotent
}

TEST(IqFileSourceTest, BadFilesAreRefusedAtOnce) {
  test::TempDir dir("iqsource");
  const auto empty = dir.path / "empty.cf32";
  test::WriteAll(empty, "");
  EXPECT_THROW(IqFileSource(empty.string(), 48000.0), iq::IqFileError);
  EXPECT_THROW(IqFileSource((dir.path / "missing.wav").string(), 0.0), iq::IqFileError);
  const auto text = dir.path / "notes.wav";
  test::WriteAll(text, "not a wave file at all");
  EXPECT_THROW(IqFileSource(text.string(), 0.0), iq::IqFileError);
}

// Names as recorders and people write them; only a number with its unit is a frequency.
TEST(IqFileSourceTest, FrequencyFromTheFileName) {
  struct Case {
    const char* name;
    double khz;
  };
  for (const Case& c : {Case{"kuwait-15110khz-12k.iq.au", 15110}, Case{"Delhi_828kHz.wav", 828},
                        Case{"fm_98.5MHz.wav", 98500}, Case{"band2-87.6mhz", 87600}, Case{"0828KHZ.raw", 828},
                        Case{"rx-6095kHz-then-7325kHz.wav", 7325},                   // the last one
                        Case{"modeC-so3-16qam-independent-tx.iq.wav", 0},           // numbers without a unit
                        Case{"recording_48khz.wav", 0},                             // below long wave: a rate
                        Case{"sdr_2400MHz.wav", 0},                                 // above band II
                        Case{"v15110khzz.wav", 0}, Case{"x15110khz.wav", 0},         // glued to letters
                        Case{"1.5.7khz", 0}, Case{"khz", 0}, Case{"", 0}, Case{"99999999999999999999khz", 0}}) {
    EXPECT_DOUBLE_EQ(FrequencyFromFileName(c.name), c.khz) << c.name;
  }
}

}  // namespace
}  // namespace mivo
