// The reception worker end to end through mivo-rx on real recordings: Radio Kuwait (mode B,
// 12001 Hz, HE-AAC v2; the established receiver's first good FAC at about 2 s and none lost after
// it, median MER about 17 dB) and an independent transmitter's mode C signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <unistd.h>

#include "support/Command.h"
#include "support/TestData.h"
#include "testkit/TempDir.h"

namespace {

// The silence in a 16-bit stereo WAV file between its first and last sound: 10 ms blocks whose
// level (RMS of both channels) is below -52 dBFS.
double SilentSeconds(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44) return -1.0;
  std::uint32_t rate = 0;
  std::memcpy(&rate, bytes.data() + 24, 4);
  const std::size_t frames = (bytes.size() - 44) / 4, block = rate / 100;
  if (block == 0) return -1.0;
  std::vector<bool> silent;
  for (std::size_t at = 0; at + block <= frames; at += block) {
    double sum = 0.0;
    for (std::size_t i = 0; i < 2 * block; ++i) {
      std::int16_t v = 0;
      std::memcpy(&v, bytes.data() + 44 + 2 * (2 * at + i), 2);
      sum += static_cast<double>(v) * v;
    }
    silent.push_back(10.0 * std::log10(sum / (2.0 * block) / (32768.0 * 32768.0) + 1e-30) < -52.0);
  }
  const auto first = std::find(silent.begin(), silent.end(), false);
  const auto last = std::find(silent.rbegin(), silent.rend(), false).base();
  if (first >= last) return 0.0;
  return static_cast<double>(std::count(first, last, true)) * 0.01;
}

nlohmann::json RunRx(const std::string& args, const std::string& rel) {
  const std::string cmd = std::string(MIVO_BIN_DIR) + "/mivo-rx --json " + args + " " +
                          mivo::test::TestDataPath(rel).string() + " 2>/dev/null";
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return nlohmann::json::parse(out, nullptr, false);
}

// Rate, channels and seconds of a 16-bit PCM WAV file as its header states them.
struct WavShape {
  std::uint32_t rate = 0, channels = 0;
  double seconds = 0.0;
};
WavShape ReadWavShape(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char h[44] = {};
  f.read(reinterpret_cast<char*>(h), sizeof h);
  auto u16 = [&](int at) { return static_cast<std::uint32_t>(h[at] | h[at + 1] << 8); };
  auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
  WavShape w;
  if (!f || std::string(reinterpret_cast<char*>(h), 4) != "RIFF") return w;
  w.channels = u16(22);
  w.rate = u32(24);
  if (w.rate > 0 && w.channels > 0) w.seconds = static_cast<double>(u32(40)) / (2.0 * w.channels * w.rate);
  return w;
}

void ExpectKuwait(const nlohmann::json& j) {
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["mode"], "B");
  EXPECT_EQ(j["occupancy"], 3);
  EXPECT_GE(j["first_good_fac_s"].get<double>(), 0.0);
  EXPECT_LE(j["first_good_fac_s"].get<double>(), 3.0);
  EXPECT_EQ(j["fac_failed_after_first"], 0);
  EXPECT_GE(j["fac_ok"].get<int>(), 155);
  EXPECT_NEAR(j["snr_db"].get<double>(), 20.0, 2.0);
  EXPECT_NEAR(j["mer_db"].get<double>(), 17.5, 2.0);
  ASSERT_EQ(j["services"].size(), 1u);
  const auto& s = j["services"][0];
  EXPECT_EQ(s["slot"], 0);
  EXPECT_EQ(s["label"], "DRM_radio_kuwait");
  EXPECT_EQ(s["sid"], 4097);
  EXPECT_EQ(s["codec"], "HE-AAC");
  EXPECT_EQ(s["audio_mode"], 1);
  EXPECT_NEAR(s["audio_kbps"].get<double>(), 17.46, 0.005);
  // No SDC language entry: null, with the FAC's number (0, none given) in its own field.
  EXPECT_TRUE(s["language"].is_null());
  EXPECT_EQ(s["fac_language"], 0);
  EXPECT_TRUE(j["ccdf_published"].get<bool>());
  EXPECT_TRUE(j["iq_spectrum"]["valid"].get<bool>());
  EXPECT_GE(j["iq_spectrum"]["in_band_db"].get<double>() - j["iq_spectrum"]["out_band_db"].get<double>(), 20.0);
  EXPECT_GT(j["constellation_points"].get<int>(), 0);
  // Every frame decoded whole: the listener heard no silence.
  EXPECT_EQ(j["dropouts"], 0);
  EXPECT_EQ(j["input_dropped_samples"], 0);
}

TEST(MivoRxTest, KuwaitAsFastAsTheWorkerTakesIt) {
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "shared recordings absent";
  ASSERT_TRUE(mivo::test::HaveTestData(rel)) << "recording " << rel << " absent";
  const mivo::test::TempDir dir("kuwait-rx");
  const std::string wav = (dir.path / "audio.wav").string();
  const auto j = RunRx("--mode drm30 --speed 0 --audio " + wav, rel);
  ExpectKuwait(j);
  // The heard service to one 48 kHz stereo file: every frame, as the decoder tool (1530), of
  // 40 ms each (HE-AAC at 24 kHz core), about 61 s.
  EXPECT_GE(j["audio_frames_decoded"].get<int>(), 1500);
  const WavShape w = ReadWavShape(wav);
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_EQ(w.channels, 2u);
  EXPECT_NEAR(w.seconds, j["audio_frames_decoded"].get<int>() * 0.04, 0.5);
}

TEST(MivoRxTest, KuwaitInRealTime) {
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "shared recordings absent";
  ASSERT_TRUE(mivo::test::HaveTestData(rel)) << "recording " << rel << " absent";
  ExpectKuwait(RunRx("--mode drm30 --speed 1", rel));
}

TEST(MivoRxTest, ModeCFromAnIndependentTransmitter) {
  const std::string rel = "drm/modeC-so3-16qam-independent-tx.iq.wav";
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "shared recordings absent";
  ASSERT_TRUE(mivo::test::HaveTestData(rel)) << "recording " << rel << " absent";
  const mivo::test::TempDir dir("modec-rx");
  const std::string wav = (dir.path / "audio.wav").string();
  const auto j = RunRx("--speed 0 --audio " + wav, rel);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["mode"], "C");
  // 12 kHz AAC (80 ms frames) converted into the 48 kHz file; the decoder tool: 451 of 455.
  EXPECT_GE(j["audio_frames_decoded"].get<int>(), 440);
  EXPECT_EQ(j["text_history"], nlohmann::json::array({"H12 test 3: mode C, SO 3, 16-QAM MSC, 4-QAM SDC"}));
  const WavShape w = ReadWavShape(wav);
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_NEAR(w.seconds, j["audio_frames_decoded"].get<int>() * 0.08, 0.5);
  EXPECT_EQ(j["fac_failed_after_first"], 0);
  ASSERT_EQ(j["services"].size(), 1u);
  const auto& s = j["services"][0];
  EXPECT_EQ(s["label"], "H12 C SO3");
  EXPECT_EQ(s["sid"], 0xE00003);
  EXPECT_EQ(s["codec"], "AAC");
  EXPECT_EQ(s["audio_mode"], 0);
  EXPECT_NEAR(s["audio_kbps"].get<double>(), 459 * 8 * 2.5 / 1000.0, 0.005);
}

// Every silence the listener hears is one dropout with its length: a signal of the own
// transmitter with faults the channel simulator puts in at known times, through mivo-rx (the
// output that writes nowhere counts as a file does: PortAudioOutputTest). Lower bound: the
// fault's own length; upper: that plus the time the receiver takes to bring the sound back
// (measured 0.4 to 1.1 s: 2.64 s heard for 1.5 s of zeros, 1.2 s for 0.5 s of samples dropped,
// 0.6 s for 0.2 s of noise in place of the signal, 4.8 s for two times 1.5 s of zeros). The count
// is checked against the silence in the sound written, measured on its own.
TEST(MivoRxTest, EverySilenceHeardIsOneDropoutWithItsLength) {
  namespace fs = std::filesystem;
  const mivo::test::TempDir dir("dropouts");
  const std::string bin = std::string(MIVO_BIN_DIR) + "/";
  // One service, and two (the second decoded too, as the programs decode every audio service,
  // but not heard: its silences are nobody's).
  const fs::path clean = dir.path / "clean.wav", cleanTwo = dir.path / "clean2.wav";
  std::ofstream(dir.path / "tx.json")
      << R"({"mode": "B", "occupancy": 3, "msc_qam": 16, "interleaving": "short", "seconds": 24,
             "services": [{"audio": {"content": "tone"}}]})";
  std::ofstream(dir.path / "tx2.json")
      << R"({"mode": "B", "occupancy": 3, "msc_qam": 16, "interleaving": "short", "seconds": 24,
             "streams": [{"part_b_bytes": 291}, {"part_b_bytes": -1}],
             "services": [{"id": "0xE00001", "audio": {"content": "tone"}},
                          {"id": "0xE00002", "stream": 1, "audio": {"content": "tone"}}]})";
  mivo::test::RunCommand(bin + "drm-tx " + (dir.path / "tx.json").string() + " " + clean.string() + " 2>&1");
  mivo::test::RunCommand(bin + "drm-tx " + (dir.path / "tx2.json").string() + " " + cleanTwo.string() + " 2>&1");
  ASSERT_TRUE(fs::exists(clean));
  ASSERT_TRUE(fs::exists(cleanTwo));
  struct Case {
    const char* what;
    std::vector<std::string> faults;  // drm-impair's options, one run each, in turn
    int dropouts;
    double faultSeconds;  // the faults' own length, all together
    bool twoServices = false;
  } cases[] = {
      {"clean", {}, 0, 0.0},
      {"1.5 s of zeros put in", {"--fault zeros-inserted --fault-at 10 --fault-len 1.5"}, 1, 1.5},
      {"0.5 s of samples dropped", {"--fault samples-dropped --fault-at 10 --fault-len 0.5"}, 1, 0.5},
      {"0.2 s of noise in place of the signal", {"--fault noise-replacing --fault-at 10 --fault-len 0.2"}, 1, 0.2},
      {"two faults 10 s apart",
       {"--fault zeros-inserted --fault-at 6 --fault-len 1.5", "--fault zeros-inserted --fault-at 16 --fault-len 1.5"},
       2, 3.0},
      {"1.5 s of zeros put in, two services", {"--fault zeros-inserted --fault-at 10 --fault-len 1.5"}, 1, 1.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path signal = c.twoServices ? cleanTwo : clean;
    for (std::size_t k = 0; k < c.faults.size(); ++k) {
      const fs::path next = dir.path / ("impaired" + std::to_string(k) + ".wav");
      mivo::test::RunCommand(bin + "drm-impair " + c.faults[k] + " " + signal.string() + " " + next.string() + " 2>&1");
      signal = next;
    }
    const fs::path audio = dir.path / "heard.wav";
    const std::string out = mivo::test::RunCommand(bin + "mivo-rx --json --speed 0 --audio " + audio.string() + " " +
                                                   signal.string() + " 2>/dev/null");
    const auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out;
    EXPECT_GE(j["audio_frames_good"].get<int>(), 450);
    EXPECT_EQ(j["dropouts"], c.dropouts);
    const double counted = j["dropout_seconds"].get<double>();
    EXPECT_GE(counted, c.faultSeconds);
    EXPECT_LE(counted, c.faultSeconds + c.dropouts * 1.5);
    // The count is the silence the written sound holds, measured as a listener's meter would:
    // within 5 % or 0.1 s. What the decoder stood in with that is still heard is apart.
    const double silent = SilentSeconds(audio.string());
    EXPECT_NEAR(counted, silent, std::max(0.1, 0.05 * silent));
    EXPECT_GE(j["concealed_seconds"].get<double>(), 0.0);
  }
}

// Finished MOT objects go to MIVO/MOT in the user's data folder, to --out DIR, or with --no-mot
// nowhere; never to the folder mivo-rx runs in.
TEST(MivoRxTest, SlidesGoToTheDataFolderOrWhereToldNeverToTheWorkingFolder) {
  namespace fs = std::filesystem;
  mivo::test::TempDir dir("mivo-rx-mot");
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  for (int i = 0; jpeg.size() < 1500; ++i) jpeg += static_cast<char>(i * 37 + 11);
  mivo::test::WriteAll(dir.path / "slide.jpg", jpeg);
  mivo::test::WriteAll(dir.path / "slides.json", R"({"mode": "B", "interleaving": "short", "seconds": 8,
      "services": [{"id": "0xE0A001", "data": true, "label": "Slides",
        "application": {"packet_id": 1, "packet_length": 200, "user_app_type": 2,
          "mot": {"mode": "header", "segment_size": 1000, "objects": [{"file": "slide.jpg"}]}}}]})");
  const std::string bin = MIVO_BIN_DIR;
  const fs::path signal = dir.path / "slides.wav";
  mivo::test::RunCommand(bin + "/drm-tx " + (dir.path / "slides.json").string() + " " + signal.string() + " 2>&1");
  ASSERT_TRUE(fs::exists(signal));
  struct Case {
    const char* name;
    std::string options;
    fs::path expected;  // empty: nothing is written
  };
  const std::vector<Case> cases = {
      {"default", "", dir.path / "data1" / "MIVO" / "MOT" / "slide.jpg"},
      {"--out", "--out " + (dir.path / "chosen").string(), dir.path / "chosen" / "slide.jpg"},
      {"--no-mot", "--no-mot", fs::path()},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cwd = dir.path / ("cwd" + std::to_string(++run)), data = dir.path / ("data" + std::to_string(run));
    fs::create_directories(cwd);
    mivo::test::RunCommand("cd " + cwd.string() + " && XDG_DATA_HOME=" + data.string() + " " + bin +
                           "/mivo-rx --speed 0 " + c.options + " " + signal.string() + " >/dev/null 2>&1");
    EXPECT_TRUE(fs::is_empty(cwd));
    if (c.expected.empty()) {
      EXPECT_FALSE(fs::exists(data / "MIVO" / "MOT"));
    } else {
      EXPECT_EQ(mivo::test::ReadAll(c.expected), jpeg);
    }
  }
  // The data folder is the user's own.
  EXPECT_EQ(fs::status(dir.path / "data1" / "MIVO" / "MOT").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
