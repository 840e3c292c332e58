// Every program and tool run as a careless user would, with an output that names an input or
// another output: by the same path, through a hard link, through a symbolic link, or standard
// output appended to the input; with an output folder that holds the user's own file under a name
// the run gives its files, an output that is a FIFO nobody reads, an output folder that is a file.
// Each is refused before anything is opened for writing: exit 2, one line naming the file, every
// input and every file of the user's byte for byte as it was, no output made. Two runs on one
// output: the second is refused and the first writes it whole. A run killed while it writes a WAV
// leaves one whose header holds all it wrote but at most the last second. The test tools on a failing output (/dev/full, a full disk: a
// file-size limit in the child stands for it): one "write failed" line, exit 1, and what was
// written a WAV whose header states exactly the samples that follow. drm-tx given a device
// without end as its description: refused after a bounded read. Careless command lines (a
// mistyped option, a file too many, a rate against the recording's own, an emptied recording, a
// file name that would drive the terminal, a length no tool makes, an input that is not there)
// are refused by every program the same way: exit 2, one line with its reason first, the name
// escaped, nothing written; "--" ends the options; figures never measured are said so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/MivoProcess.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mivo::test::ChildProcess;
using mivo::test::NonEmptyLines;
using mivo::test::ReadAll;
using mivo::test::RunCommand;

using mivo::test_paths::Bin;

std::uint32_t Le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t Le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// A WAV read chunk by chunk: the RIFF size is the file's, the data chunk runs to the end of the
// file and holds whole sample frames, and a fact chunk counts exactly those frames.
void ExpectHeaderMatchesFile(const fs::path& path) {
  const std::string b = ReadAll(path);
  ASSERT_GE(b.size(), 12u) << path;
  ASSERT_EQ(b.compare(0, 4, "RIFF"), 0);
  ASSERT_EQ(b.compare(8, 4, "WAVE"), 0);
  EXPECT_EQ(Le32(b, 4), b.size() - 8);
  std::uint16_t blockAlign = 0;
  std::int64_t factFrames = -1;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const std::uint32_t size = Le32(b, at + 4);
    if (id == "fmt ") blockAlign = Le16(b, at + 8 + 12);
    if (id == "fact") factFrames = Le32(b, at + 8);
    if (id == "data") {
      ASSERT_GT(blockAlign, 0u);
      EXPECT_EQ(size, b.size() - at - 8) << "the data length is not what the file holds";
      EXPECT_EQ(size % blockAlign, 0u) << "a sample frame cut in two";
      if (factFrames >= 0) {
        EXPECT_EQ(static_cast<std::uint64_t>(factFrames), size / blockAlign);
      }
      return;
    }
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << path << ": no data chunk";
}

const std::string kClaimSample = std::string(MIVO_SOURCE_DIR) + "/samples/drm-sample.wav";  // 48 kHz, 3.2 s

// The writing end of a FIFO, opened once a program has opened it to read (-1 when none did within
// the bound). Writes then wait for the reader.
int OpenFifoOnceRead(const fs::path& fifo, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Writes the bytes into the FIFO; false when the reader went. SIGPIPE is held off this thread
// meanwhile (a reader gone is a failed write here, not the end of the test).
bool WriteToFifo(int fd, const std::string& bytes) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  const timespec none{0, 0};
  while (sigtimedwait(&pipe, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return at == bytes.size();
}

class OutputClashTest : public ::testing::Test {
 protected:
  // The inputs: an AM recording, a drm-tx description that names an image file, and links to
  // both; their bytes as they were before any case ran.
  void SetUp() override {
    const fs::path d = dir_.path;
    ChildProcess am({Bin("amfm-tx"), "--mode", "am", "--seconds", "0.5", "--out", (d / "in.wav").string()},
                    d / "am.out", d / "am.err");
    ASSERT_EQ(am.Wait(), 0) << ReadAll(d / "am.err");
    mivo::test::WriteAll(d / "slide.jpg", std::string("\xFF\xD8\xFF\xE0 a slide", 13));
    mivo::test::WriteAll(d / "d.json", R"({"mode": "B", "frames": 3, "services": [{"id": "0xE0A001", "data": true,
      "application": {"packet_id": 1, "packet_length": 200, "user_app_type": 2,
        "mot": {"objects": [{"file": "slide.jpg", "mime": "image/jpeg"}]}}}]})");
    mivo::test::WriteAll(d / "raw.json", R"({"mode": "B", "frames": 3, "format": "raw16"})");
    fs::create_hard_link(d / "in.wav", d / "hard.wav");
    fs::create_symlink(d / "in.wav", d / "sym.wav");
    fs::create_hard_link(d / "d.json", d / "hard.json");
    fs::create_symlink("d.json", d / "sym.json");
    // A dangling link: written through, it makes the file it points to.
    fs::create_symlink("r.iq", d / "r.iq.rate");
    fs::create_directories(d / "MOT");
    fs::create_hard_link(d / "in.wav", d / "MOT" / "rec.wav");
    // Output folders holding a file of the user's under a name a run gives its own.
    for (const char* f : {"dump/stream0.msc", "units/stream2.units", "json/spi.json", "engine/msc.txt"}) {
      fs::create_directories((d / f).parent_path());
      mivo::test::WriteAll(d / f, std::string("the user's own ") + f);
    }
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    for (const char* f : {"in.wav", "slide.jpg", "d.json", "raw.json", "dump/stream0.msc", "units/stream2.units",
                          "json/spi.json", "engine/msc.txt"})
      before_[f] = ReadAll(d / f);
  }

  std::string At(std::string s) const {
    for (std::size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, dir_.path.string());
    return s;
  }

  void ExpectInputsIntact() const {
    for (const auto& [name, bytes] : before_) EXPECT_EQ(ReadAll(dir_.path / name), bytes) << name << " changed";
  }

  mivo::test::TempDir dir_{"output-clash"};
  std::map<std::string, std::string> before_;
};

TEST_F(OutputClashTest, AnOutputThatIsAnInputOrAnotherOutputIsRefusedAndNothingIsTouched) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the inputs' folder; args[0] is the program
    std::vector<std::string> named;  // what the one line must name
    const char* absent;              // an output that must not have been made (or nullptr)
    const char* appendOut = nullptr;  // standard output appended to this file, as ">>" does
  };
  const Case cases[] = {
      {"drm-decode --audio = input", {"drm-decode", "--audio", "@/in.wav", "@/in.wav"}, {"@/in.wav"}, nullptr},
      {"drm-decode --audio through a hard link", {"drm-decode", "--audio", "@/hard.wav", "@/in.wav"},
       {"@/hard.wav", "@/in.wav"}, nullptr},
      {"drm-decode --log through a symbolic link", {"drm-decode", "--log", "@/sym.wav", "@/in.wav"},
       {"@/sym.wav", "@/in.wav"}, nullptr},
      {"drm-decode --audio and --log one file", {"drm-decode", "--audio", "@/o.wav", "--log", "@/./o.wav", "@/in.wav"},
       {"@/o.wav", "@/./o.wav"}, "@/o.wav"},
      {"drm-decode input in the --out MOT folder", {"drm-decode", "--out", "@", "@/MOT/rec.wav"},
       {"@/MOT/rec.wav", "@"}, nullptr},
      {"mivo-rx --audio = input", {"mivo-rx", "--no-mot", "--audio", "@/in.wav", "@/in.wav"}, {"@/in.wav"}, nullptr},
      {"mivo-rx --audio through a hard link", {"mivo-rx", "--no-mot", "--audio", "@/hard.wav", "@/in.wav"},
       {"@/hard.wav", "@/in.wav"}, nullptr},
      {"mivo-rx --log through a symbolic link", {"mivo-rx", "--no-mot", "--log", "@/sym.wav", "@/in.wav"},
       {"@/sym.wav", "@/in.wav"}, nullptr},
      {"mivo-rx --audio and --log one file", {"mivo-rx", "--no-mot", "--audio", "@/o.wav", "--log", "@/o.wav", "@/in.wav"},
       {"@/o.wav"}, "@/o.wav"},
      {"mivo-rx input in the --out folder", {"mivo-rx", "--out", "@/MOT", "@/MOT/rec.wav"}, {"@/MOT/rec.wav", "@/MOT"},
       nullptr},
      {"drm-impair output = input", {"drm-impair", "--snr", "10", "@/in.wav", "@/in.wav"}, {"@/in.wav"}, nullptr},
      {"drm-impair output through a hard link", {"drm-impair", "@/in.wav", "@/hard.wav"}, {"@/hard.wav", "@/in.wav"},
       nullptr},
      {"drm-impair output through a symbolic link", {"drm-impair", "@/in.wav", "@/sym.wav"}, {"@/sym.wav", "@/in.wav"},
       nullptr},
      {"drm-tx output = description", {"drm-tx", "@/d.json", "@/d.json"}, {"@/d.json"}, nullptr},
      {"drm-tx output through a hard link", {"drm-tx", "@/d.json", "@/hard.json"}, {"@/hard.json", "@/d.json"},
       nullptr},
      {"drm-tx output through a symbolic link", {"drm-tx", "@/sym.json", "@/d.json"}, {"@/sym.json", "@/d.json"},
       nullptr},
      {"drm-tx output = a file the description names", {"drm-tx", "@/d.json", "@/slide.jpg"}, {"@/slide.jpg"},
       nullptr},
      {"drm-tx output and its rate file one file", {"drm-tx", "@/raw.json", "@/r.iq"}, {"@/r.iq.rate", "@/r.iq"},
       "@/r.iq"},
      {"drm-decode's summary appended to its input", {"drm-decode", "--json", "@/in.wav"}, {"standard output", "@/in.wav"},
       nullptr, "@/in.wav"},
      {"drm-decode's summary appended to its input through a link", {"drm-decode", "@/sym.wav"},
       {"standard output", "@/sym.wav"}, nullptr, "@/in.wav"},
      {"mivo-rx's summary appended to its input", {"mivo-rx", "--no-mot", "--json", "@/in.wav"},
       {"standard output", "@/in.wav"}, nullptr, "@/in.wav"},
      {"drm-decode --out over the user's stream dump", {"drm-decode", "--out", "@/dump", "@/in.wav"},
       {"@/dump/stream0.msc"}, "@/dump/stream1.msc"},
      {"drm-decode --out over the user's data units", {"drm-decode", "--out", "@/units", "@/in.wav"},
       {"@/units/stream2.units"}, "@/units/stream0.msc"},
      {"drm-decode --out over the user's spi.json", {"drm-decode", "--out", "@/json", "@/in.wav"},
       {"@/json/spi.json"}, "@/json/stream0.msc"},
      {"drm-decode --engine --out over the user's dump", {"drm-decode", "--engine", "--out", "@/engine", "@/in.wav"},
       {"@/engine/msc.txt"}, "@/engine/fac.txt"},
      {"drm-decode --out a file", {"drm-decode", "--out", "@/slide.jpg", "@/in.wav"}, {"@/slide.jpg"}, nullptr},
      {"mivo-rx --out a file", {"mivo-rx", "--out", "@/slide.jpg", "@/in.wav"}, {"@/slide.jpg"}, nullptr},
      {"drm-decode --audio a FIFO nobody reads", {"drm-decode", "--audio", "@/fifo", "@/in.wav"}, {"@/fifo"}, nullptr},
      {"mivo-rx --audio a FIFO nobody reads", {"mivo-rx", "--no-mot", "--audio", "@/fifo", "@/in.wav"}, {"@/fifo"},
       nullptr},
      {"drm-decode --log a FIFO nobody reads", {"drm-decode", "--log", "@/fifo", "@/in.wav"}, {"@/fifo"}, nullptr},
      {"drm-tx output a FIFO nobody reads", {"drm-tx", "@/d.json", "@/fifo"}, {"@/fifo"}, nullptr},
      {"drm-impair output a FIFO nobody reads", {"drm-impair", "@/in.wav", "@/fifo"}, {"@/fifo"}, nullptr},
      {"amfm-tx output a FIFO nobody reads", {"amfm-tx", "--mode", "am", "--out", "@/fifo"}, {"@/fifo"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{Bin(c.args[0])};
    for (std::size_t i = 1; i < c.args.size(); ++i) args.push_back(At(c.args[i]));
    const fs::path out = c.appendOut != nullptr ? fs::path(At(c.appendOut)) : dir_.path / "case.out";
    // A bound well below a wait without end: a FIFO nobody reads is refused, not waited on.
    ChildProcess child(args, out, dir_.path / "case.err", RLIM_INFINITY, c.appendOut != nullptr);
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 2);
    const auto lines = NonEmptyLines(ReadAll(dir_.path / "case.err"));
    ASSERT_EQ(lines.size(), 1u) << ReadAll(dir_.path / "case.err");
    EXPECT_EQ(lines[0].rfind(c.args[0] + ": ", 0), 0u) << lines[0];
    for (const std::string& n : c.named) EXPECT_NE(lines[0].find(At(n)), std::string::npos) << lines[0];
    if (c.appendOut == nullptr) {
      EXPECT_EQ(ReadAll(dir_.path / "case.out"), "");
    }
    if (c.absent != nullptr) {
      EXPECT_FALSE(fs::exists(At(c.absent)));
    }
    ExpectInputsIntact();
  }
}

TEST_F(OutputClashTest, OfTwoRunsOnOneOutputTheSecondIsRefusedAndTheFirstWritesItWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // without the input; "@" stands for the inputs' folder
    const char* output;             // what the second run's line names
    const char* usersFile;          // a file of the user's there before (or nullptr)
  };
  const Case cases[] = {
      {"drm-decode --audio", {"drm-decode", "--audio", "@/shared.wav"}, "@/shared.wav", "@/shared.wav"},
      {"mivo-rx --audio", {"mivo-rx", "--speed", "0", "--no-mot", "--audio", "@/shared.wav"}, "@/shared.wav",
       "@/shared.wav"},
      {"drm-decode --out", {"drm-decode", "--out", "@/shared"}, "@/shared/stream0.msc", nullptr},
  };
  const std::string usersBytes = "the user's earlier recording";
  const std::string sample = ReadAll(kClaimSample);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path feed = dir_.path / "feed";
    fs::remove(feed);
    ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
    if (c.usersFile != nullptr) mivo::test::WriteAll(At(c.usersFile), usersBytes);
    std::vector<std::string> args{Bin(c.args[0])};
    for (std::size_t i = 1; i < c.args.size(); ++i) args.push_back(At(c.args[i]));
    // The first run takes its outputs, then waits for its input: once it reads the FIFO it holds them.
    std::vector<std::string> first = args, second = args;
    first.push_back(feed.string());
    second.push_back(At("@/in.wav"));
    ChildProcess one(first, dir_.path / "one.out", dir_.path / "one.err");
    const int fd = OpenFifoOnceRead(feed, std::chrono::seconds(60));
    ASSERT_GE(fd, 0) << ReadAll(dir_.path / "one.err");

    ChildProcess two(second, dir_.path / "two.out", dir_.path / "two.err");
    EXPECT_EQ(two.Wait(std::chrono::seconds(60)), 2);
    const auto lines = NonEmptyLines(ReadAll(dir_.path / "two.err"));
    ASSERT_EQ(lines.size(), 1u) << ReadAll(dir_.path / "two.err");
    EXPECT_NE(lines[0].find(At(c.output)), std::string::npos) << lines[0];
    if (c.usersFile != nullptr) {
      EXPECT_EQ(ReadAll(At(c.usersFile)), usersBytes) << "the refused run touched the file";
    }

    const bool fed = WriteToFifo(fd, sample);
    ::close(fd);
    EXPECT_TRUE(fed);
    EXPECT_EQ(one.Wait(), 0) << ReadAll(dir_.path / "one.err");
    if (c.usersFile != nullptr) {
      ExpectHeaderMatchesFile(At(c.output));
      EXPECT_GT(fs::file_size(At(c.output)), 44u + 48000u) << "the first run's audio is missing";
    } else {
      EXPECT_GT(fs::file_size(At(c.output)), 0u) << "the first run's dump is missing";
    }
    ExpectInputsIntact();
  }
}

// SIGKILL after more than a second of sound: the WAV's header holds all but at most the last
// second of what reached the file, and a reader that trusts the header (Python's wave) takes it.
TEST_F(OutputClashTest, ARunKilledWhileWritingAWavLeavesOneItsHeaderDescribes) {
  const fs::path am = dir_.path / "long-am.wav";
  ChildProcess make({Bin("amfm-tx"), "--mode", "am", "--seconds", "8", "--out", am.string()}, dir_.path / "make.out",
                    dir_.path / "make.err");
  ASSERT_EQ(make.Wait(), 0) << ReadAll(dir_.path / "make.err");
  struct Case {
    const char* what;
    std::vector<std::string> args;  // the WAV written is @/killed.wav
    bool fedThroughFifo;            // the DRM sample through @/feed as a stream, the FIFO then kept open
  };
  const Case cases[] = {
      {"mivo-rx in real time", {"mivo-rx", "--mode", "am", "--no-mot", "--audio", "@/killed.wav", am.string()}, false},
      {"drm-decode from a pipe that stalls", {"drm-decode", "--audio", "@/killed.wav", "@/feed"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path wav = dir_.path / "killed.wav", feed = dir_.path / "feed";
    fs::remove(wav);
    fs::remove(feed);
    if (c.fedThroughFifo) {
      ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
    }
    std::vector<std::string> args{Bin(c.args[0])};
    for (std::size_t i = 1; i < c.args.size(); ++i) args.push_back(At(c.args[i]));
    ChildProcess run(args, dir_.path / "run.out", dir_.path / "run.err");
    int fd = -1;
    if (c.fedThroughFifo) {
      fd = OpenFifoOnceRead(feed, std::chrono::seconds(60));
      ASSERT_GE(fd, 0) << ReadAll(dir_.path / "run.err");
      // The sample's signal twice, as a stream of no stated length (a streaming writer's
      // all-ones data length): the program waits for more when it is through.
      std::string stream = ReadAll(kClaimSample);
      const std::size_t data = stream.find("data", 12);
      ASSERT_NE(data, std::string::npos);
      stream.replace(data + 4, 4, "\xFF\xFF\xFF\xFF");
      stream += stream.substr(data + 8);
      ASSERT_TRUE(WriteToFifo(fd, stream));
    }
    // More than a second of sound in the file (the header says its rate), then the kill.
    const auto soundBytes = [&wav]() -> std::uint64_t {
      const std::string b = fs::exists(wav) ? ReadAll(wav) : std::string();
      if (b.size() < 44) return 0;
      const std::uint64_t perSecond = static_cast<std::uint64_t>(Le32(b, 24)) * Le16(b, 32);
      return perSecond > 0 && b.size() - 44 > perSecond * 6 / 5 ? b.size() - 44 : 0;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (soundBytes() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(soundBytes(), 0u) << "no second of sound was written";
    ASSERT_EQ(::kill(run.Pid(), SIGKILL), 0);
    EXPECT_EQ(run.Wait(), 128 + SIGKILL);
    if (fd >= 0) ::close(fd);

    const std::string b = ReadAll(wav);
    ASSERT_GE(b.size(), 44u);
    ASSERT_EQ(b.compare(36, 4, "data"), 0);
    const std::uint64_t rate = Le32(b, 24), align = Le16(b, 32), stated = Le32(b, 40), held = b.size() - 44;
    EXPECT_EQ(Le32(b, 4), 36 + stated);
    EXPECT_EQ(stated % align, 0u);
    EXPECT_LE(stated, held);
    EXPECT_LE(held - stated, rate * align) << "more than a second of sound is missing from the header";
    const std::string read =
        RunCommand("python3 -c 'import sys, wave; print(wave.open(sys.argv[1]).getnframes())' " + wav.string());
    EXPECT_EQ(read, std::to_string(stated / align) + "\n");
  }
}

// The desktop program, refused before its window: the recording as the log, through a link, and
// as the log of the previous run it keeps.
TEST_F(OutputClashTest, MivoRefusesALogThatIsItsRecording) {
  const mivo::test::TempDir home("output-clash-home");
  const std::string keptLog = (home.path / "state" / "MIVO" / "mivo.log.1").string();
  fs::create_directories(home.path / "state" / "MIVO");
  fs::create_hard_link(dir_.path / "in.wav", keptLog);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"--log = --iq-file", {"--iq-file", At("@/in.wav"), "--log", At("@/in.wav")}, {At("@/in.wav")}},
      {"--log through a hard link", {"--iq-file", At("@/in.wav"), "--log", At("@/hard.wav")},
       {At("@/hard.wav"), At("@/in.wav")}},
      {"--log through a symbolic link", {"--iq-file", At("@/in.wav"), "--log", At("@/sym.wav")},
       {At("@/sym.wav"), At("@/in.wav")}},
      {"the kept log", {"--iq-file", keptLog}, {keptLog}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mivo::test::MivoProcess mivo(c.args, home.path, false);
    ASSERT_TRUE(mivo.Started());
    EXPECT_EQ(mivo.Wait(60), 2);
    const auto lines = NonEmptyLines(mivo.Err());
    ASSERT_EQ(lines.size(), 1u) << mivo.Err();
    EXPECT_EQ(lines[0].rfind("mivo: ", 0), 0u) << lines[0];
    for (const std::string& n : c.named) EXPECT_NE(lines[0].find(n), std::string::npos) << lines[0];
    ExpectInputsIntact();
  }
  EXPECT_EQ(ReadAll(keptLog), before_["in.wav"]);
}

TEST_F(OutputClashTest, TheTestToolsOnAFailingOutputSayItAndLeaveAFileTheirHeaderDescribes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* output;  // "@/..." checked afterwards; /dev/full not
    rlim_t fileLimit;
  };
  const Case cases[] = {
      {"drm-tx to /dev/full", {"drm-tx", "@/d.json", "/dev/full"}, nullptr, RLIM_INFINITY},
      {"drm-impair to /dev/full", {"drm-impair", "@/in.wav", "/dev/full"}, nullptr, RLIM_INFINITY},
      {"amfm-tx to /dev/full", {"amfm-tx", "--mode", "am", "--out", "/dev/full"}, nullptr, RLIM_INFINITY},
      // 65530: not a whole number of sample frames after either header.
      {"drm-tx 16-bit on a full disk", {"drm-tx", "@/d.json", "@/full.wav"}, "@/full.wav", 65530},
      {"drm-impair float on a full disk", {"drm-impair", "@/in.wav", "@/full.wav"}, "@/full.wav", 65530},
      {"amfm-tx float on a full disk", {"amfm-tx", "--mode", "fm", "--out", "@/full.wav"}, "@/full.wav", 65530},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{Bin(c.args[0])};
    for (std::size_t i = 1; i < c.args.size(); ++i) args.push_back(At(c.args[i]));
    // Standard output and error are opened before the limit, and stay far below it.
    ChildProcess child(args, dir_.path / "case.out", dir_.path / "case.err", c.fileLimit);
    EXPECT_EQ(child.Wait(), 1);
    const auto lines = NonEmptyLines(ReadAll(dir_.path / "case.err"));
    ASSERT_EQ(lines.size(), 1u) << ReadAll(dir_.path / "case.err");
    EXPECT_NE(lines[0].find("write failed"), std::string::npos) << lines[0];
    if (c.output != nullptr) {
      ExpectHeaderMatchesFile(At(c.output));
      EXPECT_GT(fs::file_size(At(c.output)), 60000u) << "the file was cut further back than to whole frames";
      fs::remove(At(c.output));
    }
    ExpectInputsIntact();
  }
}

TEST_F(OutputClashTest, DrmTxReadsAtMostAMegabyteOfDescription) {
  for (const char* endless : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(endless);
    ChildProcess child({Bin("drm-tx"), endless, At("@/out.wav")}, dir_.path / "case.out", dir_.path / "case.err");
    // A guard against a read without end, not a timing.
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 2);
    const auto lines = NonEmptyLines(ReadAll(dir_.path / "case.err"));
    ASSERT_EQ(lines.size(), 1u) << ReadAll(dir_.path / "case.err");
    EXPECT_NE(lines[0].find(endless), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(At("@/out.wav")));
  }
}

// Bytes that would drive a terminal: ESC, the C1 controls (CSI here, U+009B) and the
// right-to-left override (U+202E), as UTF-8.
bool HasTerminalControl(const std::string& s) {
  return s.find('\x1b') != std::string::npos || s.find("\xC2\x9B") != std::string::npos ||
         s.find("\xE2\x80\xAE") != std::string::npos;
}

TEST_F(OutputClashTest, CarelessCommandLinesAreRefusedInOneLineWithTheirReasonFirst) {
  mivo::test::WriteAll(dir_.path / "empty.wav", "");  // a recording emptied (a copy that failed, "> file")
  const std::string hostile = "@/a\x1b[2Jb\xC2\x9B\xE2\x80\xAE.wav";  // not there
  const std::string shown = "@/a\\x1B[2Jb\\u009B\\u202E.wav";           // as the line shows it
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the inputs' folder; args[0] is the program
    std::string reason;             // what the line says right after "program: "
    bool usage;                     // a wrong command line: the line names where the usage is
  };
  const Case cases[] = {
      {"drm-decode mistyped option", {"drm-decode", "--sped", "@/in.wav"}, "unknown option --sped", true},
      {"mivo-rx mistyped option", {"mivo-rx", "--sped", "1", "@/in.wav"}, "unknown option --sped", true},
      {"drm-tx mistyped option", {"drm-tx", "--sped", "@/d.json", "@/o.wav"}, "unknown option --sped", true},
      {"drm-impair mistyped option", {"drm-impair", "--sped", "1", "@/in.wav", "@/o.wav"}, "unknown option --sped",
       true},
      {"amfm-tx mistyped option", {"amfm-tx", "--sped", "1", "--out", "@/o.wav"}, "unknown option --sped", true},
      {"mivo-frontends mistyped option", {"mivo-frontends", "list", "--sped"}, "list: unknown option", true},
      {"drm-decode a file too many", {"drm-decode", "@/in.wav", "@/hard.wav"}, "one input file only", true},
      {"mivo-rx a file too many", {"mivo-rx", "--no-mot", "@/in.wav", "@/hard.wav"}, "one input file only", true},
      {"drm-impair a file too many", {"drm-impair", "@/in.wav", "@/o.wav", "@/p.wav"}, "one input and one output only",
       true},
      {"drm-tx a file too many", {"drm-tx", "@/d.json", "@/o.wav", "@/p.wav"}, "needs a description and an output",
       true},
      {"mivo-rx --rate against the recording's own", {"mivo-rx", "--no-mot", "--rate", "96000", "@/in.wav"},
       "@/in.wav: the recording states 48000 Hz, not the 96000 Hz given", false},
      {"drm-decode --rate against the recording's own", {"drm-decode", "--rate", "96000", "@/in.wav"},
       "@/in.wav: the recording states 48000 Hz, not the 96000 Hz given", false},
      {"drm-decode an emptied recording", {"drm-decode", "@/empty.wav"}, "@/empty.wav: empty file", false},
      {"mivo-rx an emptied recording", {"mivo-rx", "--no-mot", "@/empty.wav"}, "@/empty.wav: empty file", false},
      {"drm-impair an emptied recording", {"drm-impair", "@/empty.wav", "@/o.wav"}, "@/empty.wav: empty file", false},
      {"drm-decode a hostile name", {"drm-decode", hostile}, "cannot open " + shown, false},
      {"mivo-rx a hostile name", {"mivo-rx", "--no-mot", hostile}, "cannot open " + shown, false},
      {"drm-impair a hostile name", {"drm-impair", hostile, "@/o.wav"}, "cannot open " + shown, false},
      {"drm-tx a hostile name", {"drm-tx", hostile, "@/o.wav"}, "cannot read " + shown, false},
      {"mivo-rx a hostile output", {"mivo-rx", "--no-mot", "--audio", hostile + "/o.wav", "@/in.wav"},
       "cannot write " + shown + "/o.wav", false},
      {"drm-decode a hostile log", {"drm-decode", "--log", hostile + "/o.log", "@/in.wav"},
       "cannot write the log " + shown + "/o.log", false},
      {"amfm-tx a length it cannot make", {"amfm-tx", "--mode", "am", "--seconds", "1e9", "--out", "@/o.wav"},
       "--seconds 1e+09 is longer than", true},
      {"drm-tx a description not there", {"drm-tx", "@/none.json", "@/o.wav"}, "cannot read @/none.json", false},
      {"drm-impair an input not there", {"drm-impair", "@/none.wav", "@/o.wav"}, "cannot open @/none.wav", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{Bin(c.args[0])};
    for (std::size_t i = 1; i < c.args.size(); ++i) args.push_back(At(c.args[i]));
    ChildProcess child(args, dir_.path / "case.out", dir_.path / "case.err");
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 2);
    const std::string err = ReadAll(dir_.path / "case.err");
    const auto lines = NonEmptyLines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(lines[0].rfind(c.args[0] + ": " + At(c.reason), 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("(see " + c.args[0] + " --help)") != std::string::npos, c.usage) << lines[0];
    EXPECT_FALSE(HasTerminalControl(err)) << err;
    EXPECT_EQ(ReadAll(dir_.path / "case.out"), "");
    EXPECT_FALSE(fs::exists(dir_.path / "o.wav"));
    EXPECT_FALSE(fs::exists(dir_.path / "p.wav"));
    ExpectInputsIntact();
  }
}

// "--" ends the options: a file whose name starts with "-" is read (and written) as a file after
// it, and refused as an unknown option without it.
TEST_F(OutputClashTest, DoubleDashEndsTheOptionsOfEveryProgram) {
  fs::copy_file(dir_.path / "in.wav", dir_.path / "-x.wav");
  struct Case {
    std::string program, withDashes, without;
  };
  const Case cases[] = {
      {"drm-decode", "-- -x.wav", "-x.wav"},
      {"mivo-rx", "--speed 0 --no-mot -- -x.wav", "--speed 0 --no-mot -x.wav"},
      {"drm-impair", "-- -x.wav -y.wav", "-x.wav -y.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string cd = "cd " + dir_.path.string() + " && ";
    EXPECT_EQ(mivo::test::RunCommand(cd + Bin(c.program) + " " + c.withDashes + " >/dev/null 2>case.err; echo $?"), "0\n")
        << ReadAll(dir_.path / "case.err");
    EXPECT_EQ(mivo::test::RunCommand(cd + Bin(c.program) + " " + c.without + " >/dev/null 2>&1; echo $?"), "2\n");
  }
  EXPECT_TRUE(fs::exists(dir_.path / "-y.wav"));
  ExpectInputsIntact();
}

// A recording without a DRM signal: mivo-rx prints no mode, no first good FAC, no SNR or MER, no
// first audio as if they were measured ("at -1.00 s", "0.0 dB", "mode ?"); its JSON has null
// for each, as drm-decode's does.
TEST_F(OutputClashTest, FiguresNeverMeasuredAreSaidSo) {
  ChildProcess text({Bin("mivo-rx"), "--speed", "0", "--no-mot", At("@/in.wav")}, dir_.path / "text.out",
                    dir_.path / "text.err");
  ASSERT_EQ(text.Wait(std::chrono::seconds(60)), 0) << ReadAll(dir_.path / "text.err");
  const std::string summary = ReadAll(dir_.path / "text.out");
  for (const char* said : {"no mode found", "no good FAC", "SNR and MER not measured", "none heard"})
    EXPECT_NE(summary.find(said), std::string::npos) << said << "\n" << summary;
  for (const char* unmeasured : {"-1.00", "mode ?", "SNR 0.0 dB", "MER 0.0 dB", "in band 0.0 dB"})
    EXPECT_EQ(summary.find(unmeasured), std::string::npos) << unmeasured << "\n" << summary;
  ChildProcess json({Bin("mivo-rx"), "--json", "--speed", "0", "--no-mot", At("@/in.wav")}, dir_.path / "json.out",
                    dir_.path / "json.err");
  ASSERT_EQ(json.Wait(std::chrono::seconds(60)), 0) << ReadAll(dir_.path / "json.err");
  const std::string j = ReadAll(dir_.path / "json.out");
  for (const char* null : {"\"mode\": null", "\"first_good_fac_s\": null", "\"first_audio_s\": null",
                           "\"snr_db\": null", "\"mer_db\": null"})
    EXPECT_NE(j.find(null), std::string::npos) << null << "\n" << j;
}

// A data-only service is listed as one: no "stream -1", no codec "--" or "audio mode -1".
TEST_F(OutputClashTest, ADataOnlyServiceIsListedAsOne) {
  mivo::test::WriteAll(dir_.path / "data.json", R"({"mode": "B", "frames": 30, "services": [{"id": "0xE0A001",
    "label": "Data only", "data": true, "application": {"packet_id": 1, "packet_length": 200, "user_app_type": 2,
    "mot": {"objects": [{"file": "slide.jpg", "mime": "image/jpeg"}]}}}]})");
  ChildProcess tx({Bin("drm-tx"), At("@/data.json"), At("@/data.wav")}, dir_.path / "tx.out", dir_.path / "tx.err");
  ASSERT_EQ(tx.Wait(), 0) << ReadAll(dir_.path / "tx.err");
  struct Case {
    std::vector<std::string> args;
    std::string listed;
  } cases[] = {{{"drm-decode", "@/data.wav"}, "service 0: id 0xE0A001 \"Data only\" data stream 0\n"},
               {{"mivo-rx", "--speed", "0", "--no-mot", "@/data.wav"},
                "service 0: sid 0xE0A001 \"Data only\" data, 17.46 kbit/s, data: MOT Slide\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{Bin(c.args[0])};
    for (std::size_t i = 1; i < c.args.size(); ++i) args.push_back(At(c.args[i]));
    ChildProcess child(args, dir_.path / "case.out", dir_.path / "case.err");
    ASSERT_EQ(child.Wait(), 0) << ReadAll(dir_.path / "case.err");
    const std::string out = ReadAll(dir_.path / "case.out");
    EXPECT_NE(out.find(c.listed), std::string::npos) << out;
  }
}

}  // namespace
