// What drm-decode and mivo-rx take as input: a sample rate outside 1 kHz..100 MHz is refused
// with one line; a FIFO and standard input ("-") work, a WAV header streamed with unknown sizes
// included; drm-decode reads block by block, so its peak memory does not grow with the length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/Command.h"
#include "testkit/WavFile.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;

const std::string kIqSample = std::string(MIVO_SOURCE_DIR) + "/samples/drm-sample.wav";

using mivo::test_paths::Bin;

// A 16-bit stereo PCM WAV header; `dataBytes` all ones is what a writer that streams its output
// puts there.
std::vector<std::uint8_t> WavHeader(std::uint32_t rate, std::uint32_t dataBytes) {
  mivo::test::WavLayout w;
  w.rate = rate;
  return mivo::test::WavHeader(w, dataBytes);
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Child {
  int status = -1;
  long maxRssKb = 0;
  std::string out, err;
};

// Runs argv with `feed` written to its standard input (through a pipe, as from an SDR tool) and
// returns its exit status, outputs and peak resident size. `feed` is called with a write
// function until it returns false.
template <typename Feed>
Child RunFed(const std::vector<std::string>& argv, const fs::path& dir, Feed&& feed) {
  const fs::path outFile = dir / "out.txt", errFile = dir / "err.txt";
  int in[2];
  if (::pipe(in) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    const int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The address sanitizer keeps freed memory in quarantine, which grows with the run; a small
    // one leaves the resident size to what the program holds.
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::signal(SIGPIPE, SIG_IGN);
  const auto write = [&](const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t w = ::write(in[1], c, n);
      if (w <= 0) return false;
      c += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  feed(write);
  ::close(in[1]);
  Child r;
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.maxRssKb = ru.ru_maxrss;
  const auto text = [](const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  r.out = text(outFile);
  r.err = text(errFile);
  return r;
}

class IqInputTest : public ::testing::Test {
 protected:
  mivo::test::TempDir tmp_{"iq-input"};
  const fs::path dir_ = tmp_.path;
};

// A header claiming 1 Hz once made the receiver size its buffers for 1.5 GB; every rate outside
// 1 kHz..100 MHz, from the header or from --rate, is refused with one line and nothing decoded.
TEST_F(IqInputTest, RefusesTinyAndHugeRates) {
  std::vector<std::uint8_t> samples(4 * 4000, 0);
  for (std::uint32_t rate : {1u, 5u, 999u, 100000001u}) {
    SCOPED_TRACE(rate);
    std::vector<std::uint8_t> wav = WavHeader(rate, static_cast<std::uint32_t>(samples.size()));
    wav.insert(wav.end(), samples.begin(), samples.end());
    const fs::path file = dir_ / "rate.wav";
    WriteAll(file, wav);
    for (const char* tool : {"drm-decode --json", "mivo-rx --json --speed 0"}) {
      SCOPED_TRACE(tool);
      const std::string out =
          mivo::test::RunCommand(Bin("") + tool + " " + file.string() + " 2>&1; echo \"exit $?\"");
      EXPECT_NE(out.find("outside what a recording may state (1 kHz to 100 MHz)"), std::string::npos) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // the line and the exit status
      EXPECT_EQ(out.find("exit 0"), std::string::npos) << out;
    }
  }
  // A rate the reader would take but DRM reception cannot: refused at open in one line.
  const std::string out = mivo::test::RunCommand(Bin("drm-decode") + " --rate 200e6 " + kIqSample + " 2>&1");
  EXPECT_NE(out.find("input sample rate 200000000 Hz is outside what DRM reception takes"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// A folder is no recording: refused in one line saying so. A "<file>.rate" that is a FIFO is not
// read (it would block): the raw file without a readable rate is refused as one without.
TEST_F(IqInputTest, FolderAndFifoRateFileAreRefusedWithoutWaiting) {
  const fs::path folder = dir_ / "recordings";
  fs::create_directory(folder);
  const fs::path raw = dir_ / "capture.raw", rate = dir_ / "capture.raw.rate";
  WriteAll(raw, std::vector<std::uint8_t>(4 * 4800, 0));
  ASSERT_EQ(::mkfifo(rate.c_str(), 0600), 0);
  for (const char* tool : {"drm-decode", "mivo-rx --speed 0"}) {
    SCOPED_TRACE(tool);
    for (const std::string& rateArg : {std::string(), std::string(" --rate 48000")}) {
      const std::string out = mivo::test::RunCommand("timeout 20 " + Bin("") + tool + rateArg + " " + folder.string() +
                                                     " 2>&1; echo \"exit $?\"");
      EXPECT_NE(out.find(folder.string() + ": a folder, not a recording\nexit 2"), std::string::npos) << out;
    }
    const std::string out =
        mivo::test::RunCommand("timeout 20 " + Bin("") + tool + " " + raw.string() + " 2>&1; echo \"exit $?\"");
    EXPECT_NE(out.find("unknown file format (no WAV/.au header and no " + raw.string() + ".rate)\nexit 2"),
              std::string::npos)
        << out;
  }
}

// A recording cut short (its header promises more than the file holds) is said in the summary of
// both programs; the whole file says nothing of the kind.
TEST_F(IqInputTest, ACutRecordingIsSaidInTheSummary) {
  const std::vector<std::uint8_t> file = ReadBytes(kIqSample);
  ASSERT_GT(file.size(), 44u + 4 * 48000 * 3);
  const fs::path cut = dir_ / "cut.wav";
  WriteAll(cut, std::vector<std::uint8_t>(file.begin(), file.begin() + 44 + 4 * 48000 * 2));
  const double promised = static_cast<double>(file.size() - 44) / (4 * 48000);
  char line[96];
  std::snprintf(line, sizeof line, "input cut short: the header promises %.1f s, the file holds 2.0 s\n", promised);
  EXPECT_NE(mivo::test::RunCommand(Bin("drm-decode") + " " + cut.string() + " 2>/dev/null").find(line), std::string::npos);
  EXPECT_NE(mivo::test::RunCommand(Bin("mivo-rx") + " --speed 0 " + cut.string() + " 2>/dev/null").find(line),
            std::string::npos);
  for (const char* tool : {"drm-decode --json ", "mivo-rx --json --speed 0 "}) {
    SCOPED_TRACE(tool);
    const auto json = [&](const std::string& path) {
      return nlohmann::json::parse(mivo::test::RunCommand(Bin(tool) + path + " 2>/dev/null"), nullptr, false);
    };
    const auto j = json(cut.string());
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["input_cut_short"], true);
    EXPECT_NEAR(j["promised_seconds"].get<double>(), promised, 0.01);
    EXPECT_NEAR(j["held_seconds"].get<double>(), 2.0, 0.01);
    const auto whole = json(kIqSample);
    ASSERT_FALSE(whole.is_discarded());
    EXPECT_EQ(whole["input_cut_short"], false);
  }
  EXPECT_EQ(mivo::test::RunCommand(Bin("drm-decode") + " " + kIqSample + " 2>/dev/null").find("cut short"),
            std::string::npos);
}

// The bundled sample through standard input, as a FIFO and as a streamed WAV (sizes unknown)
// decodes as from the file; raw I/Q from standard input takes its rate from --rate.
TEST_F(IqInputTest, FifoAndStandardInputDecodeAsTheFile) {
  const auto figures = [](const std::string& json) {
    const auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.contains("fac_ok")) return std::string("no JSON: ") + json;
    return j["mode"].dump() + " " + j["fac_ok"].dump() + " " + j["sdc_ok"].dump() + " " + j["mdi_frames"].dump() + " " +
           j["label"].dump();
  };
  const std::string want = figures(mivo::test::RunCommand(Bin("drm-decode") + " --json " + kIqSample + " 2>/dev/null"));
  ASSERT_EQ(want.find("no JSON"), std::string::npos) << want;

  EXPECT_EQ(figures(mivo::test::RunCommand("cat " + kIqSample + " | " + Bin("drm-decode") + " --json - 2>/dev/null")),
            want);

  const fs::path fifo = dir_ / "iq.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(figures(mivo::test::RunCommand("(cat " + kIqSample + " > " + fifo.string() + " &) ; " + Bin("drm-decode") +
                                           " --json " + fifo.string() + " 2>/dev/null")),
            want);

  const std::vector<std::uint8_t> file = ReadBytes(kIqSample);
  ASSERT_GT(file.size(), 44u);
  std::vector<std::uint8_t> streamed = WavHeader(48000, 0xFFFFFFFFu);
  streamed.insert(streamed.end(), file.begin() + 44, file.end());
  const Child s = RunFed({Bin("drm-decode"), "--json", "-"}, dir_, [&](auto write) {
    write(streamed.data(), streamed.size());
  });
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(figures(s.out), want);

  const Child raw = RunFed({Bin("drm-decode"), "--json", "--rate", "48000", "-"}, dir_, [&](auto write) {
    write(file.data() + 44, file.size() - 44);
  });
  EXPECT_EQ(figures(raw.out), want);
  const Child noRate = RunFed({Bin("drm-decode"), "--json", "-"}, dir_, [&](auto write) {
    write(file.data() + 44, file.size() - 44);
  });
  EXPECT_EQ(noRate.status, 2);
  EXPECT_NE(noRate.err.find("standard input: raw int16 I/Q from a stream needs the sample rate (--rate; in mivo --iq-rate)"),
            std::string::npos)
      << noRate.err;

  // mivo-rx: the same stream reaches the receiver and locks.
  const std::string rx =
      mivo::test::RunCommand("cat " + kIqSample + " | " + Bin("mivo-rx") + " --json --speed 0 - 2>/dev/null");
  const auto j = nlohmann::json::parse(rx, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << rx;
  const auto file_j =
      nlohmann::json::parse(mivo::test::RunCommand(Bin("mivo-rx") + " --json --speed 0 " + kIqSample + " 2>/dev/null"),
                            nullptr, false);
  ASSERT_FALSE(file_j.is_discarded());
  for (const char* key : {"mode", "label"})
    if (file_j.contains(key)) {
      EXPECT_EQ(j[key], file_j[key]) << key;
    }
}

// Ten seconds and five minutes of a streamed 12 kHz input: drm-decode's peak resident size is the
// same (reading the whole recording first would add 8 bytes per sample, 29 MB here).
TEST_F(IqInputTest, DrmDecodePeakMemoryDoesNotGrowWithTheLength) {
  const auto run = [&](int seconds) {
    return RunFed({Bin("drm-decode"), "--json", "-"}, dir_, [&](auto write) {
      const std::vector<std::uint8_t> header = WavHeader(12000, 0xFFFFFFFFu);
      if (!write(header.data(), header.size())) return;
      std::mt19937 rng(3);
      std::uniform_int_distribution<int> noise(-300, 300);
      std::vector<std::int16_t> block(2 * 12000);
      for (int s = 0; s < seconds; ++s) {
        for (auto& v : block) v = static_cast<std::int16_t>(noise(rng));
        if (!write(block.data(), block.size() * sizeof(std::int16_t))) return;
      }
    });
  };
  const Child shortRun = run(10), longRun = run(300);
  ASSERT_EQ(shortRun.status, 0) << shortRun.err;
  ASSERT_EQ(longRun.status, 0) << longRun.err;
  std::printf("[          ] peak resident size: 10 s %ld kB, 300 s %ld kB\n", shortRun.maxRssKb, longRun.maxRssKb);
  EXPECT_LT(longRun.maxRssKb - shortRun.maxRssKb, 8 * 1024);
}

}  // namespace
