// The decoder tool end to end under reception errors, on real audio: the xHE-AAC news service's
// recorded super frames sent by drm-tx, and the Radio Kuwait HE-AAC recording.
// - A dropout (IQ zeroed, or a stretch of zeros inserted) costs the receiver frames while it
//   finds the signal again; the audio stays as long as the signal, the lost time concealed.
// - With noise that fails about half the access units' CRCs, every unit whose CRC holds in the
//   stream the receiver delivered is decoded. The CRC-good units are counted here, from the
//   MSC frames drm-decode dumps (--out), by a reading of the super frame syntax of this test's
//   own: border directory, reservoir, CRC-16 per unit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/JsonOutput.h"
#include "support/TestData.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mivo::test::RunCommand;

// CRC-16 x^16 + x^12 + x^5 + 1, register preset to ones, result inverted, bits MSB first.
std::uint16_t Crc16(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) {
      const std::uint32_t in = (p[i] >> b) & 1u;
      const std::uint32_t top = (c >> 15) & 1u;
      c = (c << 1) & 0xFFFF;
      if ((top ^ in) != 0) c ^= 0x1021;
    }
  return static_cast<std::uint16_t>(c ^ 0xFFFF);
}

struct UnitCount {
  int units = 0, crcGood = 0, lostFrames = 0;
};

// The access units of an xHE-AAC stream as drm-decode dumps it (per MSC frame a 32-bit
// big-endian bit count, then the bytes; a count of 0 for a frame the receiver lost). A super
// frame of N bytes: byte 0's high nibble n borders, byte 1 the header CRC, N - 2n - 2 payload
// bytes, then n 16-bit descriptors, the first in the last two bytes, each a 12-bit border (bytes
// into the payload; 4095 and 4094: 1 and 2 bytes before it). A unit runs from one border to the
// next, across super frames, and ends in its CRC-16. A lost frame breaks the run.
UnitCount CountUnits(const fs::path& dump) {
  std::ifstream f(dump, std::ios::binary);
  const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  UnitCount c;
  std::vector<std::uint8_t> stream;  // payload bytes since the last break
  long long last = -1;               // position of the last border in `stream`
  for (std::size_t at = 0; at + 4 <= all.size();) {
    const std::uint32_t bits = (std::uint32_t{all[at]} << 24) | (std::uint32_t{all[at + 1]} << 16) |
                               (std::uint32_t{all[at + 2]} << 8) | all[at + 3];
    at += 4;
    const std::size_t len = (bits + 7) / 8;
    if (at + len > all.size()) break;
    const std::uint8_t* sf = all.data() + at;
    at += len;
    if (len == 0) {
      ++c.lostFrames;
      stream.clear();
      last = -1;
      continue;
    }
    const int n = sf[0] >> 4;
    if (2 * static_cast<std::size_t>(n) + 2 > len) continue;
    const long long payload = static_cast<long long>(len) - 2 * n - 2;
    const long long d = static_cast<long long>(stream.size());
    stream.insert(stream.end(), sf + 2, sf + 2 + payload);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* desc = sf + len - 2 - 2 * i;
      const int e = (desc[0] << 4) | (desc[1] >> 4);
      const long long border = e == 4095 ? d - 1 : e == 4094 ? d - 2 : e <= payload ? d + e : -1;
      if (border < 0) continue;
      if (last >= 0 && border > last) {
        ++c.units;
        const std::uint8_t* u = stream.data() + last;
        const std::size_t ulen = static_cast<std::size_t>(border - last);
        if (ulen >= 3 && Crc16(u, ulen - 2) == ((u[ulen - 2] << 8) | u[ulen - 1])) ++c.crcGood;
      }
      last = border;
    }
  }
  return c;
}

// The recorded news service in the recording's own multiplex (mode A, 9 kHz, 16-QAM, 400 bytes),
// `seconds` long, through `channel` (JSON, or empty).
std::string NewsSignal(double seconds, const std::string& channel) {
  const std::string frames = mivo::test::TestDataPath("usac/air-news-24x7.frames").string();
  return R"({
      "mode": "A", "occupancy": 2, "msc_qam": 16, "sdc_qam": 4, "protection_b": 1, "seconds": )" +
         std::to_string(seconds) + R"(,
      "streams": [ { "part_a_bytes": 0, "part_b_bytes": 400 } ],
      "services": [ { "id": "0xF25001", "label": "News", "stream": 0,
                      "audio": { "coding": 3, "sbr": false, "audio_mode": 0, "sample_rate_code": 6,
                                 "config_hex": "e322ea0000", "content": "superframes", "superframes_first": 10,
                                 "superframes_file": ")" + frames + R"(" } } ])" +
         (channel.empty() ? "" : ", \"channel\": " + channel) + " }";
}

class DrmDecodeReceptionErrorsTest : public ::testing::Test {
 protected:

  fs::path Transmit(const std::string& description, const std::string& name) {
    const fs::path desc = dir_ / (name + ".json"), iq = dir_ / (name + ".wav");
    std::ofstream(desc) << description;
    RunCommand(std::string(MIVO_BIN_DIR) + "/drm-tx " + desc.string() + " " + iq.string() + " 2>/dev/null");
    return iq;
  }
  // drm-decode's JSON summary; the audio goes to <name>.audio.wav, the dumps to <name>.out/ (an
  // earlier case's dumps taken away first: a run replaces no file it did not make).
  nlohmann::json Decode(const fs::path& iq, const std::string& name) {
    fs::remove_all(dir_ / (name + ".out"));
    const std::string out = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --json --audio " +
                                       (dir_ / (name + ".audio.wav")).string() + " --out " +
                                       (dir_ / (name + ".out")).string() + " " + iq.string() + " 2>/dev/null");
    return mivo::test::LastJson(out);
  }
  double AudioSeconds(const std::string& name) {
    return std::stod(RunCommand("soxi -D " + (dir_ / (name + ".audio.wav")).string()));
  }
  mivo::test::TempDir tmp_{"drm-decode-errors"};
  const fs::path dir_ = tmp_.path;
};

TEST_F(DrmDecodeReceptionErrorsTest, AfterADropoutTheAudioIsAsLongAsTheSignal) {
  if (!mivo::test::HaveTestData("usac") || !mivo::test::HaveTestData("drm"))
    GTEST_SKIP() << "no test data (../shared/testdata/usac, drm)";
  const std::string bin = MIVO_BIN_DIR;
  const fs::path news = Transmit(NewsSignal(40, ""), "news");
  // 0.5 s of the signal zeroed at 20 s: the receiver loses it for several frames.
  const fs::path zeroed = Transmit(NewsSignal(40, R"({"snr_db": 60, "events": [
      {"position": 960000, "kind": "zero", "count": 24000}]})"),
                                   "news-zeroed");
  const fs::path kuwait = mivo::test::TestDataPath("drm/kuwait-15110khz-12k.iq.au");
  // 0.5 s of zeros inserted at 30 s (the signal's time goes on, so the audio gains it).
  const auto insert = [&](const fs::path& in, const std::string& name) {
    const fs::path out = dir_ / (name + ".wav");
    RunCommand(bin + "/drm-impair --gap-at 30 --gap 0.5 " + in.string() + " " + out.string() + " 2>/dev/null");
    return out;
  };
  struct Case {
    const char* name;
    fs::path clean, damaged;
    double added;  // seconds of signal the damage added
  };
  const std::vector<Case> cases = {
      {"xHE-AAC, 0.5 s zeroed", news, zeroed, 0.0},
      {"xHE-AAC, 0.5 s inserted", news, insert(news, "news-gap"), 0.5},
      {"HE-AAC, 0.5 s inserted", kuwait, insert(kuwait, "kuwait-gap"), 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clean = Decode(c.clean, "clean");
    const auto damaged = Decode(c.damaged, "damaged");
    ASSERT_EQ(damaged["services"].size(), 1u);
    const auto& s = damaged["services"][0];
    // The receiver did lose frames (the test is about them), and their time was concealed.
    EXPECT_LT(damaged["mdi_frames"].get<int>(), clean["mdi_frames"].get<int>());
    EXPECT_GT(s["concealed_frames"].get<int>(), 0);
    const double lengthClean = AudioSeconds("clean"), lengthDamaged = AudioSeconds("damaged");
    EXPECT_GT(lengthClean, 30.0);
    EXPECT_NEAR(lengthDamaged - lengthClean, c.added, 0.3);
    RecordProperty(std::string(c.name) + ": audio seconds clean / damaged",
                   std::to_string(lengthClean) + " / " + std::to_string(lengthDamaged));
  }
}

// --outages: each loss of FAC and of audio once locked, as [last good, next good] seconds of
// input. The Radio Kuwait recording loses none; with half a second of samples dropped at 30 s
// (drm-impair's fault) each list holds one stretch around the fault, ended by the recovery.
TEST_F(DrmDecodeReceptionErrorsTest, OutagesListEachLossAroundAFault) {
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "no test data (../shared/testdata/drm)";
  const std::string bin = MIVO_BIN_DIR;
  const fs::path kuwait = mivo::test::TestDataPath("drm/kuwait-15110khz-12k.iq.au");
  const fs::path clean = dir_ / "clean.wav", dropped = dir_ / "dropped.wav";
  RunCommand(bin + "/drm-impair --rate 48000 " + kuwait.string() + " " + clean.string() + " 2>/dev/null");
  RunCommand(bin + "/drm-impair --rate 48000 --fault samples-dropped --fault-at 30 --fault-len 0.5 " + kuwait.string() +
             " " + dropped.string() + " 2>/dev/null");
  const auto decode = [&](const fs::path& iq) {
    return mivo::test::LastJson(RunCommand(bin + "/drm-decode --json --outages " + iq.string() + " 2>/dev/null"));
  };
  const auto c = decode(clean);
  EXPECT_TRUE(c["fac_outages"].empty()) << c["fac_outages"].dump();
  EXPECT_TRUE(c["audio_outages"].empty()) << c["audio_outages"].dump();
  const auto d = decode(dropped);
  for (const char* key : {"fac_outages", "audio_outages"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(d[key].size(), 1u) << d[key].dump();
    const double from = d[key][0][0].get<double>(), to = d[key][0][1].get<double>();
    EXPECT_LE(from, 30.5);  // the last good one came with the frame or superframe before the fault
    EXPECT_GT(to, 30.0);
    // Back within what the recovery reaches today (the fault-recovery test's bounds).
    EXPECT_LE(to - 30.0, std::string(key) == "fac_outages" ? 1.9 : 3.8);
  }
}

// --readouts: once a second of input while tracking, [time, SNR, MER, weighted MER, Doppler, delay
// spread, Doppler beyond the pilots' limit] (the last two mode E's, null here) as smoothed for display. The test transmitter's 64-QAM signal at C/N 25 dB steps down by 10 dB at 12 s
// under the same noise (data cells 0.77 dB below the C/N in mode B): the readouts hold 25 dB
// before and 15 dB from the second reading after the step on (the first new one came 1.9 s
// after it: three frames, the engine's pipeline and the once-a-second sampling), each a number
// or null, a second apart.
TEST_F(DrmDecodeReceptionErrorsTest, ReadoutsFollowTheSignalOnceASecond) {
  const std::string bin = MIVO_BIN_DIR;
  const fs::path iq = dir_ / "step.wav";
  RunCommand(bin + R"(/drm-tx --json '{"mode": "B", "msc_qam": 64, "seconds": 20, "channel": {"snr_db": 25,)" +
             R"( "seed": 5, "gain_steps": [{"position": 576000, "gain_db": -10}]}}' )" + iq.string() + " 2>/dev/null");
  const auto j = mivo::test::LastJson(RunCommand(bin + "/drm-decode --json --readouts " + iq.string() + " 2>/dev/null"));
  const auto& r = j["readouts"];
  ASSERT_GE(r.size(), 15u) << r.dump();
  int before = 0, after = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    ASSERT_EQ(r[i].size(), 7u);
    // A still channel's Doppler (read from the pilots in every mode) stays small; the delay
    // spread and the check against the pilots' limit are mode E's: none in mode B.
    EXPECT_TRUE(r[i][4].is_null() || (r[i][4].is_number() && r[i][4].get<double>() < 1.5)) << r[i].dump();
    EXPECT_TRUE(r[i][5].is_null() && r[i][6].is_null()) << r[i].dump();
    if (i > 0) {
      EXPECT_NEAR(r[i][0].get<double>() - r[i - 1][0].get<double>(), 1.0, 1e-6);
    }
    for (int k = 1; k < 4; ++k) {
      ASSERT_TRUE(r[i][k].is_null() || r[i][k].is_number()) << r[i].dump();
    }
    const double t = r[i][0].get<double>();
    if (r[i][1].is_null() || r[i][3].is_null()) continue;
    const double snr = r[i][1].get<double>(), wmer = r[i][3].get<double>();
    if (t > 5.0 && t < 12.0) {
      ++before;
      EXPECT_NEAR(snr, 25.0, 1.0) << "at " << t;
      EXPECT_NEAR(wmer, 24.23, 1.0) << "at " << t;
    } else if (t > 14.5) {
      ++after;
      EXPECT_NEAR(snr, 15.0, 1.5) << "at " << t;
      EXPECT_NEAR(wmer, 14.23, 1.5) << "at " << t;
    }
  }
  EXPECT_GE(before, 5);
  EXPECT_GE(after, 4);
}

TEST_F(DrmDecodeReceptionErrorsTest, NoisySignalDecodesEveryCrcGoodUnit) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "no test data (../shared/testdata/usac)";
  struct Case {
    const char* name;
    const char* channel;
    bool dropout = false;
  };
  const std::vector<Case> cases = {
      // White noise that fails about half the units.
      {"noise", R"({"snr_db": 10, "seed": 3})", false},
      // Two paths fading at 1 Hz: bursts of failing units and super frame headers (the C/N over the
      // faded signal's mean power).
      {"fading", R"({"snr_db": 14, "seed": 5, "paths": [{"delay_ms": 0, "gain": 1, "doppler_hz": 1},
                                                       {"delay_ms": 2, "gain": 0.7, "doppler_hz": 1}]})", false},
      // The noise and a 0.5 s dropout: frames the receiver loses.
      {"noise and dropout", R"({"snr_db": 10, "seed": 3, "events": [
          {"position": 960000, "kind": "zero", "count": 24000}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto j = Decode(Transmit(NewsSignal(40, c.channel), "noisy"), "noisy");
    ASSERT_EQ(j["services"].size(), 1u);
    const UnitCount u = CountUnits(dir_ / "noisy.out" / "stream0.msc");
    EXPECT_EQ(u.lostFrames > 0, c.dropout);
    ASSERT_GT(u.units, 200);
    EXPECT_GT(u.crcGood, u.units / 5);
    EXPECT_LT(u.crcGood, u.units * 4 / 5);
    // Every CRC-good unit decoded, less at most one per frame the receiver lost (a unit that
    // runs into a lost frame cannot be cut out by the decoder, and its end alone is counted here
    // only when the next border came).
    const auto& s = j["services"][0];
    EXPECT_GE(s["decoded_frames"].get<int>(), u.crcGood - u.lostFrames);
    RecordProperty(std::string(c.name) + ": units, CRC-good, decoded, lost frames",
                   std::to_string(u.units) + ", " + std::to_string(u.crcGood) + ", " +
                       std::to_string(s["decoded_frames"].get<int>()) + ", " + std::to_string(u.lostFrames));
  }
}

}  // namespace
