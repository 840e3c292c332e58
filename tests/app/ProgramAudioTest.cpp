// The whole program plays what it receives. Under xvfb-run, with a private sound server whose only
// device is a null sink (the ALSA default routed to it by the private home's .asoundrc),
// `mivo --iq-file F --audio --autostart` plays the first service of a recording; the sink's
// monitor is recorded and compared with drm-decode's audio of the same file: it must be loud
// enough over 15 s, and its 50 ms log-energy envelope must follow the decoder tool's. The
// services: the Kuwait HE-AAC recording, and a signal of the test transmitter carrying the real
// xHE-AAC super frames of an off-air news service.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Command.h"
#include "support/MivoProcess.h"
#include "testkit/TempDir.h"
#include "support/TestData.h"

extern char** environ;

namespace mivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment a child of the private home gets: the test's own without its home, runtime
// and sound-server settings, then the home's folders as MivoProcess gives them to the program.
std::vector<std::string> HomeEnvironment(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("XDG_", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("PULSE_", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  return env;
}

// A child process with its output in files; killed and reaped at the end of the scope.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out,
        const fs::path& err)
      : pid_(SpawnWithOutputFiles(args, env, out, err, true)) {}
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return pid_ > 0; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  // SIGTERM, a second to end, then SIGKILL.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A sound server of the private home: one null sink "rec", the native protocol on the home's
// runtime folder, no other module (no hardware, no idle suspend, no exit on idle).
class SoundServer {
 public:
  explicit SoundServer(const fs::path& home)
      : server_({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "--disallow-module-loading", "-L", "module-null-sink sink_name=rec rate=48000 channels=2",
                 "-L", "module-native-protocol-unix auth-anonymous=1", "--log-target=stderr"},
                HomeEnvironment(home), home / "pulse.out", home / "pulse.err"),
        socket_(home / "run" / "pulse" / "native") {
    for (int i = 0; i < 500 && server_.Running() && !fs::exists(socket_); ++i) std::this_thread::sleep_for(20ms);
  }
  bool Ready() { return server_.Running() && fs::exists(socket_); }

 private:
  Child server_;
  fs::path socket_;
};

struct Audio {
  int rate = 0;
  std::vector<double> mono;  // the channels' mean, full scale 1
};

// 16-bit PCM from a WAV file (drm-decode's output).
Audio ReadWav(const fs::path& path) {
  const std::string b = ReadAll(path);
  Audio a;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return a;
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
  };
  int channels = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt " && at + 24 <= b.size()) {
      channels = static_cast<unsigned char>(b[at + 10]);
      a.rate = static_cast<int>(u32(at + 12));
    } else if (id == "data" && channels > 0) {
      const std::size_t n = std::min(size, b.size() - at - 8) / (2 * static_cast<std::size_t>(channels));
      a.mono.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) {
          std::int16_t v;
          std::memcpy(&v, b.data() + at + 8 + (i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * 2, 2);
          sum += v / 32768.0;
        }
        a.mono[i] = sum / channels;
      }
      return a;
    }
    at += 8 + size + (size & 1);
  }
  return a;
}

// Raw 16-bit stereo at 48 kHz (the recorder's output).
Audio ReadRawStereo48k(const fs::path& path) {
  const std::string b = ReadAll(path);
  Audio a;
  a.rate = 48000;
  a.mono.resize(b.size() / 4);
  for (std::size_t i = 0; i < a.mono.size(); ++i) {
    std::int16_t l, r;
    std::memcpy(&l, b.data() + 4 * i, 2);
    std::memcpy(&r, b.data() + 4 * i + 2, 2);
    a.mono[i] = (l + r) / 65536.0;
  }
  return a;
}

constexpr double kBlockSeconds = 0.05;

// Log energy (dB) of every whole 50 ms block.
std::vector<double> Envelope(const Audio& a) {
  const auto block = static_cast<std::size_t>(std::lround(a.rate * kBlockSeconds));
  std::vector<double> env;
  for (std::size_t at = 0; block > 0 && at + block <= a.mono.size(); at += block) {
    double e = 0;
    for (std::size_t i = at; i < at + block; ++i) e += a.mono[i] * a.mono[i];
    env.push_back(10.0 * std::log10(e / static_cast<double>(block) + 1e-12));
  }
  return env;
}

double Correlation(const double* x, const double* y, std::size_t n) {
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0.0;
}

// Below this a 50 ms block of the recording is silence: the broadcasts never fall that low.
constexpr double kSilentDb = -70.0;

// Correlation of the pairs whose first value is audible.
double AudibleCorrelation(const double* x, const double* y, std::size_t n) {
  std::vector<double> a, b;
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] > kSilentDb) {
      a.push_back(x[i]);
      b.push_back(y[i]);
    }
  return a.size() * 2 > n ? Correlation(a.data(), b.data(), a.size()) : -1.0;
}

struct Figures {
  double rmsDb = -200;        // the recording over the compared 15 s
  double correlation = -1;    // envelope correlation with the reference at the best single lag
  double piecewise = -1;      // the same with every 2.5 s piece at its own lag near that one
  double audioStart = -1;     // seconds into the recording where the program's audio starts
  double dropouts = 0;        // seconds of the window the server played silence for
  double offset = 0;          // reference time of the compared window's start
};

// The program's recording against the reference: a 15 s window from 1 s after the recording's
// first audible block, slid over the whole reference (the two start at unrelated times). A sound
// server whose client misses a deadline on a loaded machine plays a gap of silence (up to 2 s
// here) and then goes on, so the window is also compared piece by piece, each 2.5 s piece at its
// own lag within 2 s of where the piece before it ended, the silent blocks of the gap left out
// and counted.
Figures Compare(const Audio& played, const Audio& reference) {
  Figures f;
  const std::vector<double> p = Envelope(played), r = Envelope(reference);
  const auto blocks = [](double seconds) { return static_cast<std::size_t>(std::lround(seconds / kBlockSeconds)); };
  const std::size_t window = blocks(15.0), piece = blocks(2.5), slack = blocks(2.0);
  const auto first = std::find_if(p.begin(), p.end(), [](double e) { return e > kSilentDb; });
  if (first == p.end()) return f;
  const std::size_t start = static_cast<std::size_t>(first - p.begin()) + blocks(1.0);
  f.audioStart = static_cast<double>(first - p.begin()) * kBlockSeconds;
  if (start + window > p.size() || r.size() < window) return f;
  const auto block = static_cast<std::size_t>(std::lround(played.rate * kBlockSeconds));
  double e = 0;
  for (std::size_t i = start * block; i < (start + window) * block; ++i) e += played.mono[i] * played.mono[i];
  f.rmsDb = 10.0 * std::log10(e / static_cast<double>(window * block) + 1e-20);
  std::size_t lag = 0;
  for (std::size_t o = 0; o + window <= r.size(); ++o) {
    const double c = Correlation(p.data() + start, r.data() + o, window);
    if (c > f.correlation) {
      f.correlation = c;
      lag = o;
    }
  }
  f.offset = static_cast<double>(lag) * kBlockSeconds;
  f.dropouts = static_cast<double>(std::count_if(p.begin() + static_cast<std::ptrdiff_t>(start),
                                                 p.begin() + static_cast<std::ptrdiff_t>(start + window),
                                                 [](double e) { return e <= kSilentDb; })) *
               kBlockSeconds;
  // Piece by piece from every candidate lag of the first piece (a gap early in the window can
  // mislead the single lag): each piece at its best lag within the slack of where the one before
  // it ended, as every gap delays what follows; the pieces' pairs correlated as one.
  std::vector<double> x, y;
  for (std::size_t firstLag = 0; firstLag + window <= r.size(); ++firstLag) {
    x.clear();
    y.clear();
    std::size_t next = firstLag;
    for (std::size_t at = 0; at + piece <= window; at += piece) {
      const std::size_t centre = next;
      double best = -2;
      std::size_t bestO = centre;
      for (std::size_t o = centre > slack ? centre - slack : 0; o <= centre + slack && o + piece <= r.size(); ++o) {
        const double c = AudibleCorrelation(p.data() + start + at, r.data() + o, piece);
        if (c > best) {
          best = c;
          bestO = o;
        }
      }
      for (std::size_t i = 0; i < piece; ++i)
        if (p[start + at + i] > kSilentDb) {
          x.push_back(p[start + at + i]);
          y.push_back(r[bestO + i]);
        }
      next = bestO + piece;
    }
    f.piecewise = std::max(f.piecewise, Correlation(x.data(), y.data(), x.size()));
  }
  return f;
}

class ProgramAudioTest : public ::testing::Test {
 protected:
  // Plays `iq` in the program for `seconds` into the private sound server and compares the
  // recording with drm-decode's audio of the same file.
  Figures PlayAndCompare(const fs::path& iq, double seconds) {
    const fs::path reference = home_.path / "reference.wav";
    RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --seconds " + std::to_string(seconds + 10) + " --audio " +
               reference.string() + " " + iq.string() + " >/dev/null 2>&1");
    const Audio ref = ReadWav(reference);
    EXPECT_GT(ref.rate, 0) << "drm-decode wrote no audio";

    for (const char* d : {"data", "cache", "config", "run"}) fs::create_directories(home_.path / d);
    fs::permissions(home_.path / "run", fs::perms::owner_all);
    WriteAll(home_.path / ".asoundrc", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    SoundServer server(home_.path);
    EXPECT_TRUE(server.Ready()) << ReadAll(home_.path / "pulse.err");
    const fs::path raw = home_.path / "played.raw";
    Child recorder({"parec", "-d", "rec.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=2"},
                   HomeEnvironment(home_.path), raw, home_.path / "parec.err");
    EXPECT_TRUE(recorder.Started());
    {
      MivoProcess rx({"--iq-file", iq.string(), "--audio", "--autostart"}, home_.path, true);
      EXPECT_TRUE(rx.Started());
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end && recorder.Running()) std::this_thread::sleep_for(100ms);
      rx.Signal(SIGTERM);
      EXPECT_EQ(rx.Wait(20), 0) << rx.Err();
      err_ = rx.Err();
    }
    recorder.Stop();
    const Audio played = ReadRawStereo48k(raw);
    std::printf("recorded %.1f s from the sound server, reference %.1f s at %d Hz\n",
                static_cast<double>(played.mono.size()) / 48000.0,
                ref.rate > 0 ? static_cast<double>(ref.mono.size()) / ref.rate : 0.0, ref.rate);
    const Figures f = Compare(played, ref);
    std::printf("program audio from %.2f s: RMS %.1f dBFS over 15 s, envelope correlation %.3f (reference at %.2f s), "
                "%.3f piece by piece, %.2f s of dropouts\n",
                f.audioStart, f.rmsDb, f.correlation, f.offset, f.piecewise, f.dropouts);
    return f;
  }

  TempDir home_{"mivo-audio"};
  std::string err_;
};

// Through a short fault the page's status follows the sound: 1.5 s of zeros put into the Kuwait
// recording 20 s in (shorter than the FAC loss, so the lock holds) silence the program's sound;
// the status the page is given ("audio: signal interrupted" in the log) must come within 0.5 s of the
// recorded sound stopping, and "audio: live" within 0.5 s of it coming back. The log lines are
// timed as they appear (polled every 20 ms); the recording is timed from its end, the moment the
// recorder is stopped (its stream starts about 2 s after the recorder does).
TEST_F(ProgramAudioTest, StatusFollowsTheSoundThroughAShortFault) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: this test runs under xvfb-run";
  const std::string kuwait = "drm/kuwait-15110khz-12k.iq.au";
  if (!HaveTestData(kuwait)) GTEST_SKIP() << "shared test data absent: " << kuwait;
  const fs::path impaired = home_.path / "kuwait-zeros.wav";
  RunCommand(std::string(MIVO_BIN_DIR) + "/drm-impair --fault zeros-inserted --fault-at 20 --fault-len 1.5 '" +
             TestDataPath(kuwait).string() + "' '" + impaired.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(impaired));

  for (const char* d : {"data", "cache", "config", "run"}) fs::create_directories(home_.path / d);
  fs::permissions(home_.path / "run", fs::perms::owner_all);
  WriteAll(home_.path / ".asoundrc", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
  SoundServer server(home_.path);
  ASSERT_TRUE(server.Ready()) << ReadAll(home_.path / "pulse.err");
  const fs::path raw = home_.path / "played.raw";
  const auto recordStart = std::chrono::steady_clock::now();
  // Delivered every 20 ms: the recording ends when the recorder is stopped, which times it.
  Child recorder({"parec", "-d", "rec.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                  "--latency-msec=20"},
                 HomeEnvironment(home_.path), raw, home_.path / "parec.err");
  ASSERT_TRUE(recorder.Started());
  struct Event {
    double at;  // seconds from the recorder's start
    std::string line;
  };
  std::vector<Event> events;
  {
    MivoProcess rx({"--iq-file", impaired.string(), "--audio", "--autostart"}, home_.path, true);
    ASSERT_TRUE(rx.Started());
    std::size_t seen = 0;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < end && recorder.Running()) {
      const std::string log = rx.Log();
      for (std::size_t nl; (nl = log.find('\n', seen)) != std::string::npos; seen = nl + 1) {
        const std::string line = log.substr(seen, nl - seen);
        if (line.find("[page] ") != std::string::npos || line.find("[WebView] page shown") != std::string::npos ||
            line.find("[PortAudio] sound starts") != std::string::npos)
          events.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - recordStart).count(), line});
      }
      std::this_thread::sleep_for(20ms);
    }
    rx.Signal(SIGTERM);
    EXPECT_EQ(rx.Wait(20), 0) << rx.Err();
  }
  const double stopAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - recordStart).count();
  recorder.Stop();
  const Audio played = ReadRawStereo48k(raw);
  // The recorder's stream starts some time after it is started: the recording is timed from its
  // end, the moment it was stopped.
  const double recordedFrom = stopAt - static_cast<double>(played.mono.size()) / 48000.0;
  std::printf("recording from %.2f s after the recorder's start\n", recordedFrom);
  for (Event& e : events) e.at -= recordedFrom;
  const std::vector<double> env = Envelope(played);
  for (const Event& e : events) std::printf("%7.2f s  %s\n", e.at, e.line.c_str());
  // The sound's first audible block, and the longest silence after it.
  const auto first = std::find_if(env.begin(), env.end(), [](double e) { return e > kSilentDb; });
  ASSERT_NE(first, env.end()) << "no sound recorded";
  std::size_t gapStart = 0, gapLen = 0;
  for (std::size_t i = static_cast<std::size_t>(first - env.begin()); i < env.size();) {
    if (env[i] > kSilentDb) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < env.size() && env[j] <= kSilentDb) ++j;
    if (j < env.size() && j - i > gapLen) {  // a silence the sound came back from
      gapStart = i;
      gapLen = j - i;
    }
    i = j;
  }
  const double soundFrom = static_cast<double>(first - env.begin()) * kBlockSeconds;
  const double stopped = static_cast<double>(gapStart) * kBlockSeconds;
  const double resumed = static_cast<double>(gapStart + gapLen) * kBlockSeconds;
  std::printf("sound from %.2f s, silent from %.2f s to %.2f s (%.2f s)\n", soundFrom, stopped, resumed,
              resumed - stopped);
  ASSERT_GT(resumed - stopped, 1.0) << "the fault's silence was not recorded";
  // Nothing is heard before the window shows the page: the program's sound starts after the page
  // host said the page showed (the log's order), and the first sound recorded comes after that
  // line was seen (polled every 20 ms; the sound starts behind its lead-in of silence).
  {
    const auto at = [&](const std::string& what) -> std::optional<double> {
      for (const Event& e : events)
        if (e.line.find(what) != std::string::npos) return e.at;
      return std::nullopt;
    };
    const std::optional<double> shownAt = at("[WebView] page shown"), startAt = at("[PortAudio] sound starts");
    ASSERT_TRUE(shownAt.has_value()) << "the page never showed";
    ASSERT_TRUE(startAt.has_value()) << "the sound never started";
    const double pageShown = *shownAt;
    std::printf("page shown at %.2f s, sound started at %.2f s, first sound recorded at %.2f s\n", pageShown,
                *startAt, soundFrom);
    EXPECT_LE(pageShown, *startAt);
    EXPECT_GT(soundFrom, pageShown - 0.05) << "sound before the window showed the page";
  }
  const auto firstAfter = [&](const std::string& what, double from) {
    for (const Event& e : events)
      if (e.at >= from && e.line.find(what) != std::string::npos) return e.at;
    return -1.0;
  };
  const double shownInterrupted = firstAfter("audio: signal interrupted", stopped - 1.0);
  ASSERT_GE(shownInterrupted, 0.0) << "the page never said the signal was interrupted";
  const double shownLive = firstAfter("audio: live", shownInterrupted);
  ASSERT_GE(shownLive, 0.0) << "the page never said live again";
  std::printf("interrupted shown %+.2f s from the sound stopping, live %+.2f s from its return\n",
              shownInterrupted - stopped, shownLive - resumed);
  EXPECT_LE(std::fabs(shownInterrupted - stopped), 0.5);
  EXPECT_LE(std::fabs(shownLive - resumed), 0.5);
  for (const Event& e : events)
    EXPECT_TRUE(e.at < stopped - 1.0 || e.at > resumed + 1.0 || e.line.find("信号: 未锁定") == std::string::npos)
        << "the lock holds through the fault: " << e.line;
}

TEST_F(ProgramAudioTest, PlaysTheHeAacServiceOfTheKuwaitRecording) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: this test runs under xvfb-run";
  const std::string kuwait = "drm/kuwait-15110khz-12k.iq.au";
  if (!HaveTestData(kuwait)) GTEST_SKIP() << "shared test data absent: " << kuwait;
  const Figures f = PlayAndCompare(TestDataPath(kuwait), 35);
  EXPECT_GT(f.rmsDb, -45.0) << err_;
  EXPECT_GE(f.piecewise, 0.8) << err_;
  EXPECT_LE(f.dropouts, 5.0) << "the program's audio keeps breaking off";
}

TEST_F(ProgramAudioTest, PlaysARealXheAacServiceOfTheTestTransmitter) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: this test runs under xvfb-run";
  const std::string news = "usac/air-news-24x7.frames";
  if (!HaveTestData(news)) GTEST_SKIP() << "shared test data absent: " << news;
  // The real service's super frames (400 bytes a frame, records from 10 on intact) in a mode A
  // signal as the broadcast sent them.
  const fs::path description = home_.path / "signal.json", iq = home_.path / "signal.wav";
  WriteAll(description, R"({
      "mode": "A", "occupancy": 2, "msc_qam": 16, "sdc_qam": 4, "protection_b": 1, "seconds": 40,
      "streams": [ { "part_a_bytes": 0, "part_b_bytes": 400 } ],
      "services": [ { "id": "0xF25001", "label": "News", "stream": 0,
                      "audio": { "coding": 3, "sbr": false, "audio_mode": 0, "sample_rate_code": 6,
                                 "config_hex": "e322ea0000", "content": "superframes", "superframes_first": 10,
                                 "superframes_file": ")" + TestDataPath(news).string() + R"(" } } ] })");
  RunCommand(std::string(MIVO_BIN_DIR) + "/drm-tx " + description.string() + " " + iq.string() + " 2>/dev/null");
  ASSERT_TRUE(fs::exists(iq));
  const Figures f = PlayAndCompare(iq, 35);
  EXPECT_GT(f.rmsDb, -45.0) << err_;
  EXPECT_GE(f.piecewise, 0.8) << err_;
  EXPECT_LE(f.dropouts, 5.0) << "the program's audio keeps breaking off";
}

}  // namespace
}  // namespace mivo::test
