// A recording played in place of a device: its samples in order, again from the start at its
// end, nothing after the stop; bad files refused when the source is made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "app/IqFileSource.h"
#include "support/WaitFor.h"
#include "testkit/TempDir.h"
#include "devices/iqfile/IqFile.h"
#include "testkit/WavFile.h"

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

// 16-bit stereo WAV of the samples k = (k, -k); the header's sizes say
// "unknown" (0xFFFFFFFF) as a recorder streaming into a pipe writes them.
std::string StreamedWav(int n, std::uint32_t rate) {
  mivo::test::WavLayout w;
  w.rate = rate;
  const std::vector<std::uint8_t> header = mivo::test::WavHeader(w, mivo::test::kWavSizeUnknown);
  std::string s(header.begin(), header.end());
  const auto u16 = [&](std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  };
  for (int k = 0; k < n; ++k) {
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(k)));
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(-k)));
  }
  return s;
}

// Raw int16 I/Q (what an SDR tool pipes out), the same samples.
std::string RawInt16(int n) {
  std::string w = StreamedWav(n, 1);
  return w.substr(44);
}

void WriteFd(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

// Standard input and a FIFO are played once, in order, as the tools read them (one reader for
// all: the header is read as it streams in, never sought), and the source then says it ended.
TEST(IqFileSourceTest, StandardInputAndFifoArePlayedOnce) {
  constexpr int kSamples = 3000;
  struct Case {
    const char* name;
    bool standardInput;
  };
  for (const Case& c : {Case{"fifo, streamed WAV header", false}, Case{"standard input, raw int16", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("iqsource");
    int savedStdin = -1;
    std::string path;
    std::thread writer;
    if (c.standardInput) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      savedStdin = ::dup(0);
      ASSERT_GE(savedStdin, 0);
      ASSERT_EQ(::dup2(fds[0], 0), 0);
      ::close(fds[0]);
      std::clearerr(stdin);
      path = "-";
      writer = std::thread([fd = fds[1]] {
        WriteFd(fd, RawInt16(kSamples));
        ::close(fd);
      });
    } else {
      path = (dir.path / "live.iq.wav").string();
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      writer = std::thread([path] {
        const int fd = ::open(path.c_str(), O_WRONLY);  // waits for the source to open it
        if (fd < 0) return;
        WriteFd(fd, StreamedWav(kSamples, 100000));
        ::close(fd);
      });
    }
    {
      IqFileSource source(path, c.standardInput ? 100000.0 : 0.0);
      EXPECT_EQ(source.SampleRate(), 100000);
      EXPECT_TRUE(source.IsStream());
      std::mutex m;
      std::vector<float> got;
      ASSERT_TRUE(source.StartStreaming([&](const std::complex<float>* s, std::size_t n, std::uint64_t) {
        std::lock_guard<std::mutex> lock(m);
        for (std::size_t i = 0; i < n; ++i) {
          EXPECT_EQ(s[i].imag(), -s[i].real());
          got.push_back(s[i].real());
        }
        return 0;
      }));
      for (int i = 0; i < 1000 && source.GetLastError().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_NE(source.GetLastError().find("ended"), std::string::npos) << source.GetLastError();
      EXPECT_FALSE(source.Failed()) << "a stream's end is no fault";
      source.StopStreaming();
      EXPECT_EQ(source.Loops(), 0u);
      std::lock_guard<std::mutex> lock(m);
      ASSERT_EQ(got.size(), static_cast<std::size_t>(kSamples));
      for (int k = 0; k < kSamples; ++k) ASSERT_EQ(got[static_cast<std::size_t>(k)], static_cast<float>(k) / 32768.0f) << k;
    }
    writer.join();
    if (savedStdin >= 0) {
      ::dup2(savedStdin, 0);
      ::close(savedStdin);
      std::clearerr(stdin);
    }
  }
}

// A stream that falls quiet without ending does not keep a stop waiting for it.
TEST(IqFileSourceTest, StopDoesNotWaitForAQuietStream) {
  test::TempDir dir("iqsource");
  const std::string path = (dir.path / "quiet.iq.wav").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    WriteFd(fd, StreamedWav(1000, 100000));
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
  });
  {
    IqFileSource source(path, 0.0);
    std::atomic<std::size_t> got{0};
    ASSERT_TRUE(source.StartStreaming([&](const std::complex<float>*, std::size_t n, std::uint64_t) {
      got.fetch_add(n);
      return 0;
    }));
    for (int i = 0; i < 1000 && got.load() < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(got.load(), 1000u);
    source.StopStreaming();  // returns with the writer still holding the FIFO open
    EXPECT_TRUE(source.GetLastError().empty());
  }
  done.store(true);
  writer.join();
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

// A recording deleted, replaced, emptied or cut while it plays ends the source with what happened
// within a second of the recording (the open descriptor would read on to the end of the pass, a
// minute later for a long one), and the source says it failed; a start clears it and plays what
// stands under the name again.
TEST(IqFileSourceTest, ARecordingChangedWhilePlayingEndsTheSourceWithinASecond) {
  struct Case {
    const char* what;
    const char* said;
  };
  const Case cases[] = {{"delete", "ramp.cf32: deleted while it played"},
                        {"replace", "ramp.cf32: replaced by another file while it played"},
                        {"empty", "ramp.cf32: emptied while it played"},
                        {"cut", "ramp.cf32: cut short while it played"}};
  constexpr int kRate = 100000;
  constexpr int kSamples = 5 * kRate;  // five seconds
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir("iqsource");
    const auto file = dir.path / "ramp.cf32";
    test::WriteAll(file, Ramp(kSamples));
    IqFileSource source(file.string(), kRate);
    std::atomic<std::size_t> got{0};
    const auto sink = [&](const std::complex<float>*, std::size_t n, std::uint64_t) {
      got.fetch_add(n);
      return 0;
    };
    ASSERT_TRUE(source.StartStreaming(sink));
    ASSERT_TRUE(test::WaitFor([&] { return got.load() > 0; }));
    EXPECT_FALSE(source.Ended());
    const std::string what = c.what;
    if (what == "delete") {
      std::filesystem::remove(file);
    } else if (what == "replace") {
      test::WriteAll(dir.path / "other.cf32", Ramp(kSamples));
      std::filesystem::rename(dir.path / "other.cf32", file);
    } else {
      std::filesystem::resize_file(file, what == "empty" ? 0 : 4 * kRate * 8);  // four seconds left
    }
    const std::size_t at = got.load();
    ASSERT_TRUE(test::WaitFor([&] { return source.Ended(); }));
    EXPECT_EQ(source.GetLastError(), c.said);
    EXPECT_TRUE(source.Failed());
    EXPECT_LE(got.load() - at, static_cast<std::size_t>(kRate)) << "more than a second played on";
    if (what != "delete") continue;
    // Back in place, a start plays it again.
    test::WriteAll(file, Ramp(kSamples));
    ASSERT_TRUE(source.StartStreaming(sink));
    EXPECT_FALSE(source.Ended());
    EXPECT_FALSE(source.Failed());
    EXPECT_EQ(source.GetLastError(), "");
    const std::size_t before = got.load();
    ASSERT_TRUE(test::WaitFor([&] { return got.load() > before; }));
    source.StopStreaming();
  }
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
