#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/TestData.h"
#include "devices/iqfile/IqFile.h"
#include "testkit/TempDir.h"
#include "testkit/WavFile.h"

namespace {

namespace fs = std::filesystem;
using mivo::iq::IqFileError;
using mivo::iq::IqFileReader;

// The tests' files, named after the test, in a folder of this process's own (removed at exit).
fs::path TempPath(const std::string& name) {
  static const mivo::test::TempDir dir("iqfile");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path p = dir.path / (std::string(info->name()) + "-" + name);
  fs::remove(p);
  fs::remove(p.string() + ".rate");
  return p;
}

void WriteBytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void Put32be(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> Wav(int tag, int bits, int channels, int rate, const std::vector<std::uint8_t>& data) {
  mivo::test::WavLayout w;
  w.tag = static_cast<std::uint16_t>(tag);
  w.bits = static_cast<std::uint16_t>(bits);
  w.channels = static_cast<std::uint16_t>(channels);
  w.rate = static_cast<std::uint32_t>(rate);
  return mivo::test::WavFile(w, data);
}

TEST(IqFileTest, ReadsEveryWavSampleFormatToFullScale) {
  struct Case { int tag, bits; std::vector<std::uint8_t> data; };
  const float half = 0.5f;
  std::vector<std::uint8_t> f32(8);
  const float mhalf = -0.5f;
  std::memcpy(f32.data(), &half, 4);
  std::memcpy(f32.data() + 4, &mhalf, 4);
  const std::vector<Case> cases = {
      {1, 16, {0x00, 0x40, 0x00, 0xC0}},
      {1, 24, {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0}},
      {1, 32, {0, 0, 0, 0x40, 0, 0, 0, 0xC0}},
      {3, 32, f32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto p = TempPath("iq.wav");
    WriteBytes(p, Wav(c.tag, c.bits, 2, 48000, c.data));
    IqFileReader r(p.string());
    EXPECT_EQ(r.sampleRate(), 48000);
    ASSERT_EQ(r.totalSamples(), 1u);
    std::complex<float> s[4];
    ASSERT_EQ(r.read(s), 1u);
    EXPECT_FLOAT_EQ(s[0].real(), 0.5f);
    EXPECT_FLOAT_EQ(s[0].imag(), -0.5f);
    EXPECT_EQ(r.read(s), 0u);
  }
}

TEST(IqFileTest, AuWithOversizedDataFieldReadsWhatIsThere) {
  std::vector<std::uint8_t> b{'.', 's', 'n', 'd'};
  Put32be(b, 28);
  Put32be(b, 1000000);  // claims far more than present
  Put32be(b, 3);
  Put32be(b, 12001);
  Put32be(b, 2);
  Put32be(b, 0);
  for (int i = 0; i < 3; ++i) {  // 3 samples: (0x4000, -0x4000)
    b.insert(b.end(), {0x40, 0x00, 0xC0, 0x00});
  }
  b.push_back(0x12);  // a trailing half sample is ignored
  const auto p = TempPath("iq.au");
  WriteBytes(p, b);
  auto rec = mivo::iq::ReadIqFile(p.string());
  EXPECT_EQ(rec.sampleRate, 12001);
  ASSERT_EQ(rec.samples.size(), 3u);
  EXPECT_FLOAT_EQ(rec.samples[2].real(), 0.5f);
  EXPECT_FLOAT_EQ(rec.samples[2].imag(), -0.5f);
}

// An input that ends before what it promised is noted, whichever way it comes: a file whose
// header promises more (known at the start), a FIFO whose header does (known at its end), a file
// cut while it is read; an input that keeps its promise or states none is not. 1 kHz, so the
// seconds the note gives are the sample counts / 1000.
TEST(IqFileTest, InputsEndingBeforeTheirPromiseAreNotedCutShort) {
  // 12 s; a file is cut beyond what the reader's buffer took ahead.
  const std::vector<std::uint8_t> samples(4 * 12000, 0x10);
  const auto wav = [&](std::uint32_t dataBytes) {
    mivo::test::WavLayout w;
    w.rate = 1000;
    std::vector<std::uint8_t> b = mivo::test::WavHeader(w, dataBytes);
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool fifo, shrinks;
    std::uint64_t promised, held;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"file as promised", wav(4 * 12000), false, false, 0, 12000, ""},
      {"file promising more", wav(4 * 20000), false, false, 20000, 12000,
       "the header promises 20.0 s, the file holds 12.0 s"},
      {"FIFO promising more", wav(4 * 20000), true, false, 20000, 12000,
       "the header promises 20.0 s, the stream held 12.0 s"},
      {"FIFO stating no length", wav(0xFFFFFFFFu), true, false, 0, 12000, ""},
      {"file cut while read", wav(4 * 12000), false, true, 12000, 5000,
       "the header promises 12.0 s, the file holds 5.0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = TempPath(std::string(c.fifo ? "in.fifo" : "in.wav"));
    std::thread writer;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      writer = std::thread([&] { WriteBytes(p, c.bytes); });
    } else {
      WriteBytes(p, c.bytes);
    }
    IqFileReader r(p.string());
    std::vector<std::complex<float>> buf(300);
    std::size_t read = r.read(buf);
    if (c.shrinks) fs::resize_file(p, 44 + 4 * 5000);
    while (const std::size_t n = r.read(buf)) read += n;
    if (writer.joinable()) writer.join();
    EXPECT_EQ(read, c.held);
    EXPECT_EQ(r.promisedSamples(), c.promised);
    EXPECT_EQ(r.totalSamples(), c.held);
    EXPECT_EQ(r.cutShortNote(), c.note);
    fs::remove(p);
  }
}

TEST(IqFileTest, RawInt16UsesRateFileAndFloatNeedsRate) {
  const auto p = TempPath("iq.raw");
  WriteBytes(p, {0x00, 0x40, 0x00, 0xC0});
  EXPECT_THROW(IqFileReader(p.string()), IqFileError);
  std::ofstream(p.string() + ".rate") << "192000\n";
  IqFileReader r(p.string());
  EXPECT_EQ(r.sampleRate(), 192000);
  EXPECT_EQ(r.totalSamples(), 1u);

  const auto pf = TempPath("iq.cf32");
  WriteBytes(pf, std::vector<std::uint8_t>(16, 0));
  EXPECT_THROW(IqFileReader(pf.string()), IqFileError);
  EXPECT_EQ(IqFileReader(pf.string(), 1e6).totalSamples(), 2u);
}

TEST(IqFileTest, RejectsBadFilesWithAMessage) {
  const auto mono = TempPath("mono.wav");
  WriteBytes(mono, Wav(1, 16, 1, 48000, {0, 0}));
  const auto cut = TempPath("cut.wav");
  auto w = Wav(1, 16, 2, 48000, {0, 0, 0, 0});
  w.resize(20);
  WriteBytes(cut, w);
  for (const auto& p : {mono, cut, TempPath("missing.wav")}) {
    SCOPED_TRACE(p.string());
    try {
      IqFileReader r(p.string());
      FAIL() << "no error";
    } catch (const IqFileError& e) {
      EXPECT_NE(std::string(e.what()).find(p.filename().string()), std::string::npos);
    }
  }
}

// What the reader says of a recording emptied, and of a rate given against the one the recording
// states (its header or its ".rate" file): the reason, not a format it cannot guess or a quiet
// override. The same rate given again is no contradiction.
TEST(IqFileTest, EmptyRecordingsAndContradictingRatesAreSaidSo) {
  const auto empty = TempPath("emptied.wav");
  WriteBytes(empty, {});
  const auto wav = TempPath("stated.wav");
  WriteBytes(wav, Wav(1, 16, 2, 48000, {0, 0, 0, 0}));
  const auto raw = TempPath("stated.raw");
  WriteBytes(raw, std::vector<std::uint8_t>(16, 0));
  std::ofstream(raw.string() + ".rate") << "12000\n";
  struct Case {
    std::filesystem::path path;
    double rate;
    const char* said;  // after the file's name; empty: read without a word
  } cases[] = {{empty, 0, "empty file"},
               {empty, 48000, "empty file"},
               {wav, 96000, "the recording states 48000 Hz, not the 96000 Hz given"},
               {wav, 48000, ""},
               {raw, 48000, "the recording states 12000 Hz, not the 48000 Hz given"},
               {raw, 12000, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + " " + std::to_string(c.rate));
    try {
      IqFileReader r(c.path.string(), c.rate);
      EXPECT_STREQ(c.said, "") << "read without a word";
    } catch (const IqFileError& e) {
      ASSERT_STRNE(c.said, "") << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.path.string() + ": " + c.said, 0), 0u) << e.what();
    }
  }
}

TEST(IqFileTest, ResampleKeepsToneFrequencyAndLength) {
  const double inRate = 12001, outRate = 48000, f = 1000;
  std::vector<std::complex<float>> x(12001);
  for (std::size_t n = 0; n < x.size(); ++n)
    x[n] = std::polar(0.5f, static_cast<float>(2 * M_PI * f * static_cast<double>(n) / inRate));
  auto y = mivo::iq::ResampleIq(x, inRate, outRate);
  EXPECT_NEAR(static_cast<double>(y.size()), 48000, 64);
  // Phase advance per output sample in the settled middle gives the frequency.
  std::complex<double> acc = 0;
  for (std::size_t n = 10000; n < 30000; ++n)
    acc += std::complex<double>(y[n + 1]) * std::conj(std::complex<double>(y[n]));
  EXPECT_NEAR(std::arg(acc) * outRate / (2 * M_PI), f, 0.5);
}

TEST(IqFileTest, ReadsKuwaitRecordingHeader) {
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "recording absent";
  IqFileReader r(mivo::test::TestDataPath(rel).string());
  EXPECT_EQ(r.sampleRate(), 12001);
  EXPECT_NEAR(static_cast<double>(r.totalSamples()) / 12001.0, 65.5, 0.1);
}

}  // namespace
