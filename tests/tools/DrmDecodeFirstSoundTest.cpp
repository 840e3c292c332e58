// How soon drm-decode hears a station: over the test transmitter's mode A signals (occupancies 2
// and 3, 16- and 64-QAM, long and short interleaving, through the channel simulator; the 9 kHz
// 16-QAM multiplex of medium wave as a 12 kHz recording holds it, with an echo, and off the
// centre; a carrier that settles after the start, also in a 12 kHz recording) and a mode B
// reference, each started at five points spread over a superframe, the time of the first good FAC
// block and of the first audio frame decoded from intact data; and over the Kuwait recording cut
// at ten points. Prints the tables; the ceilings are loose, to catch a regression, not to time
// anything (the times are the signal's, not the machine's). Mode E at 45 Hz of Doppler on the
// COST 207 sets: no FAC block lost after the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
using nlohmann::json;

struct Signal {
  const char* name;
  const char* tx;       // the description's signal members
  const char* channel;  // the channel's members (the seed is added)
  bool modeA;
  bool longInterleaving;
  const char* impair = nullptr;  // drm-impair's options for a recording's rate and place
};

const Signal kSignals[] = {
    {"A SO3 64-QAM long, AWGN 25 dB", R"("mode": "A", "occupancy": 3, "msc_qam": 64, "interleaving": "long")",
     R"("snr_db": 25)", true, true},
    {"A SO3 16-QAM short, echo 1 ms", R"("mode": "A", "occupancy": 3, "msc_qam": 16, "interleaving": "short")",
     R"("snr_db": 18, "paths": [{"delay_ms": 0, "gain": 1}, {"delay_ms": 1, "gain": 0.5, "phase_deg": 40}])", true,
     false},
    {"A SO2 64-QAM short, +37 Hz", R"("mode": "A", "occupancy": 2, "msc_qam": 64, "interleaving": "short")",
     R"("snr_db": 25, "frequency_offset_hz": 37)", true, false},
    {"A SO2 16-QAM long, fading", R"("mode": "A", "occupancy": 2, "msc_qam": 16, "interleaving": "long")",
     R"("snr_db": 20, "sample_rate_offset_ppm": 20, "paths": [{"delay_ms": 0, "gain": 1, "doppler_hz": 0.1}, )"
     R"({"delay_ms": 2, "gain": 0.5, "doppler_hz": 0.1}])",
     true, true},
    // The medium-wave multiplex as a web receiver records it: 12 kHz, a skywave echo 0.6 ms late
    // at -7 dB; and 1200 Hz off the centre of the recording.
    {"A SO2 16-QAM long, 12k, echo 0.6 ms", R"("mode": "A", "occupancy": 2, "msc_qam": 16, "sdc_qam": 4, )"
     R"("interleaving": "long")",
     R"("snr_db": 22, "paths": [{"delay_ms": 0, "gain": 1}, {"delay_ms": 0.6, "gain": 0.45, "phase_deg": 100}])", true,
     true, "--rate 12000"},
    {"A SO2 16-QAM long, 12k, +1200 Hz", R"("mode": "A", "occupancy": 2, "msc_qam": 16, "sdc_qam": 4, )"
     R"("interleaving": "long")",
     R"("snr_db": 25)", true, true, "--rate 12000 --shift 1200"},
    // A front end whose oscillator settles after the start: the carrier 20 Hz high for the first
    // 0.3 s, then where it belongs. The coarse find comes from the early spectra, and the step
    // back is more than the symbols' frequency loop pulls in (+-18.75 Hz in mode A): no FAC block
    // until the symbol limit restarted the search (about 6 s) unless the search goes on until a
    // frame is held. A carrier 1200 Hz off the centre hid it (the rotation's new search starts
    // after the step).
    {"A SO3 64-QAM long, carrier 20 Hz high for 0.3 s", R"("mode": "A", "occupancy": 3, "msc_qam": 64, )"
     R"("interleaving": "long")",
     R"("snr_db": 25)", true, true, "--fault frequency-step --fault-at 0 --fault-len 0.3 --fault-step 20"},
    // The same settling in a 12 kHz recording, 600 Hz off its centre: the converter's image of the
    // signal 12 kHz above it showed the pilots as clearly in the spectra mixed during the step, and
    // the search found nothing for a second (first FAC 2.6 s in the median of these starts, 3.0 at
    // most).
    {"A SO3 64-QAM long, 12k +600 Hz, 20 Hz high 0.3 s", R"("mode": "A", "occupancy": 3, "msc_qam": 64, )"
     R"("interleaving": "long")",
     R"("snr_db": 20)", true, true,
     "--rate 12000 --shift 600 --fault frequency-step --fault-at 0 --fault-len 0.3 --fault-step 20"},
    {"B SO3 64-QAM long, AWGN 25 dB", R"("mode": "B", "occupancy": 3, "msc_qam": 64, "interleaving": "long")",
     R"("snr_db": 25)", false, true},
};
constexpr int kStarts = 5;
constexpr int kSuperframeSamples = 57600;  // 1.2 s at 48 kHz
constexpr double kFrameS = 0.4;
constexpr double kBlockS = 0.1;  // drm-decode dates events to the end of its 100 ms input block

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? -1.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Mode E at 45 Hz of Doppler (485 km/h at 100 MHz, the COST 207 sets at 30 dB, 16-QAM): on this
// seed the carrier is some 10 Hz off for a second after the start, where the interpolation in time
// (pilots every 10 ms) cannot follow the channel, and two FAC blocks after the first good one
// failed on each set until the frequency-first estimate took over: the first SDC at 1.7 s, audio
// at 2.9 s, where the perfect-channel receiver has them at 1.3 and 2.1 s. On hilly terrain with
// seed 3 the first frame's time reference was faded below a data symbol's metric: the frame was
// put five symbols off and ten FAC blocks failed (first FAC 2.2 s, audio 2.9 s); at 35 Hz with
// seed 2 two such symbols moved the right position three symbols off (audio 2.9 s).
TEST(DrmDecodeFirstSoundTest, ModeEAtTheDopplerLimitStartsWithoutLosingFac) {
  const mivo::test::TempDir tmp("drm-decode-first-e");
  const fs::path& dir = tmp.path;
  const std::string bin = MIVO_BIN_DIR;
  struct Case {
    const char* profile;
    int seed;
    double kmh;  // 45 Hz at 100 MHz: 485.66 km/h
  };
  for (const Case c : {Case{"cost207-tu", 4, 485.66}, Case{"cost207-ra", 4, 485.66}, Case{"cost207-ht", 4, 485.66},
                       Case{"cost207-ht", 3, 485.66}, Case{"cost207-ht", 2, 377.74}}) {
    const char* profile = c.profile;
    SCOPED_TRACE(std::string(profile) + " seed " + std::to_string(c.seed) + " at " + std::to_string(c.kmh) + " km/h");
    const fs::path desc = dir / "tx.json", signal = dir / "signal.wav";
    {
      std::ofstream f(desc);
      f << R"({"mode": "E", "occupancy": 0, "msc_qam": 16, "protection_b": 2, "interleaving": "long", "seconds": 6, )"
        << R"("seed": )" << c.seed << R"(, "format": "wavf32", "services": [{"audio": {"content": "tone"}}], )"
        << R"("channel": {"snr_db": 30, "seed": )" << c.seed << R"(, "profile": ")" << profile
        << R"(", "carrier_mhz": 100, "speed_kmh": )" << c.kmh << "}}";
    }
    RunCommand(bin + "/drm-tx " + desc.string() + " " + signal.string() + " 2>&1");
    ASSERT_TRUE(fs::exists(signal));
    const std::string out = RunCommand(bin + "/drm-decode --json " + signal.string() + " 2>/dev/null");
    fs::remove(signal);
    const json j = mivo::test::LastJson(out);
    ASSERT_TRUE(j["first_sdc_s"].is_number()) << out;
    ASSERT_TRUE(j["first_audio_s"].is_number()) << out;
    std::printf("[          ] mode E %.0f km/h %s seed %d: first FAC %.1f s, SDC %.1f s, audio %.1f s, FAC %d of %d\n",
                c.kmh, profile, c.seed, j.value("acquired_after_s", -1.0), j["first_sdc_s"].get<double>(),
                j["first_audio_s"].get<double>(), j.value("fac_ok", -1), j.value("frames", -1));
    EXPECT_LE(j["first_sdc_s"].get<double>(), 1.4);
    EXPECT_LE(j["first_audio_s"].get<double>(), 2.5);
    EXPECT_EQ(j.value("fac_ok", -1), j.value("frames", -2));
  }
}

TEST(DrmDecodeFirstSoundTest, FirstFacAndFirstAudioOverTheTransmittersSignals) {
  const mivo::test::TempDir tmp("drm-decode-first");
  const fs::path& dir = tmp.path;
  const std::string bin = MIVO_BIN_DIR;
  std::vector<double> modeAFac, modeBFac;
  std::printf("[          ] %-32s | first FAC s (median, max) | first SDC s | first audio s (median, max)\n", "signal");
  for (const Signal& s : kSignals) {
    SCOPED_TRACE(s.name);
    std::vector<double> fac, sdc, audio;
    for (int k = 0; k < kStarts; ++k) {
      const int skip = (k * kSuperframeSamples) / kStarts + 1733 * (k + 1);
      const fs::path desc = dir / "tx.json", signal = dir / "signal.wav";
      {
        std::ofstream f(desc);
        f << "{" << s.tx << R"(, "seconds": 9, "skip_samples": )" << skip << R"(, "seed": )" << k + 1
          << R"(, "services": [{"audio": {"content": "tone"}}], "channel": {)" << s.channel << R"(, "seed": )" << k + 1
          << "}}";
      }
      RunCommand(bin + "/drm-tx " + desc.string() + " " + signal.string() + " 2>&1");
      ASSERT_TRUE(fs::exists(signal));
      if (s.impair) {
        const fs::path sent = dir / "sent.wav";
        fs::rename(signal, sent);
        RunCommand(bin + "/drm-impair " + s.impair + " " + sent.string() + " " + signal.string() + " 2>&1");
        fs::remove(sent);
        ASSERT_TRUE(fs::exists(signal));
      }
      const std::string out = RunCommand(bin + "/drm-decode --json " + signal.string() + " 2>/dev/null");
      fs::remove(signal);
      const json j = mivo::test::LastJson(out);
      ASSERT_TRUE(j["acquired_after_s"].is_number()) << out;
      ASSERT_TRUE(j["first_sdc_s"].is_number()) << out;
      ASSERT_TRUE(j["first_audio_s"].is_number()) << out;
      const double f = j["acquired_after_s"], d = j["first_sdc_s"], a = j["first_audio_s"];
      fac.push_back(f);
      sdc.push_back(d);
      audio.push_back(a);
      (s.modeA ? modeAFac : modeBFac).push_back(f);
      // Audio follows the first good SDC block by at most the MSC interleaver's depth (five
      // frames long, one short) and one frame, give or take the block the figures are dated to.
      // An SDC block may pass before the first FAC block does (its coding is the acquisition's
      // guess): the MSC waits for the FAC's channel parameters, so the later of the two counts.
      const double depth = (s.longInterleaving ? 5 : 1) * kFrameS;
      EXPECT_LE(a, std::max(d, f) + depth + kFrameS + kBlockS) << "start " << skip;
      EXPECT_GE(a, f) << "start " << skip;
    }
    std::printf("[          ] %-32s | %5.2f %5.2f | %5.2f | %5.2f %5.2f\n", s.name, Median(fac),
                *std::max_element(fac.begin(), fac.end()), Median(sdc), Median(audio),
                *std::max_element(audio.begin(), audio.end()));
    // Loose: every start acquires within three frames of the 2.4 s aim, and a mode A signal's
    // starts meet the aim in the median (a slow row hides in the median over all of them).
    EXPECT_LE(*std::max_element(fac.begin(), fac.end()), 3.6);
    if (s.modeA) {
      EXPECT_LE(Median(fac), 2.4);
    }
  }
  std::printf("[          ] mode A first FAC median %.2f s over %zu starts, mode B %.2f s\n", Median(modeAFac),
              modeAFac.size(), Median(modeBFac));
  EXPECT_LE(Median(modeAFac), 2.4);
  EXPECT_LE(Median(modeBFac), 2.0);
}

// A real recording, cut at ten places over its first two superframes: among them the two where
// the acquisition once went wrong (mode B taken for mode A at 1.218 s; at 1.410 s a frame decided
// on a data symbol), each of which kept the first FAC block until 5.9 and 6.6 s.
TEST(DrmDecodeFirstSoundTest, FirstFacOverCutsOfTheKuwaitRecording) {
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "recording absent";
  const mivo::test::TempDir tmp("drm-decode-first-kuwait");
  const std::string bin = MIVO_BIN_DIR;
  const double cuts[] = {0.09, 0.362, 0.777, 1.041, 1.218, 1.286, 1.40972, 1.562, 1.903, 2.218};
  std::vector<double> fac, audio;
  for (const double cut : cuts) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut << " s");
    const fs::path signal = tmp.path / "cut.wav";
    // The dropped stretch at the start is the cut.
    RunCommand(bin + "/drm-impair --fault samples-dropped --fault-at 0 --fault-len " + std::to_string(cut) + " " +
               mivo::test::TestDataPath(rel).string() + " " + signal.string() + " 2>&1");
    ASSERT_TRUE(fs::exists(signal));
    const std::string out = RunCommand(bin + "/drm-decode --json --seconds 9 " + signal.string() + " 2>/dev/null");
    fs::remove(signal);
    const json j = mivo::test::LastJson(out);
    ASSERT_TRUE(j["acquired_after_s"].is_number()) << out;
    ASSERT_TRUE(j["first_audio_s"].is_number()) << out;
    fac.push_back(j["acquired_after_s"]);
    audio.push_back(j["first_audio_s"]);
    // Loose: within three frames of the 2.4 s aim.
    EXPECT_LE(fac.back(), 3.6);
  }
  std::printf("[          ] Kuwait cut at %zu places: first FAC s median %.2f max %.2f, first audio s median %.2f\n",
              fac.size(), Median(fac), *std::max_element(fac.begin(), fac.end()), Median(audio));
  EXPECT_LE(Median(fac), 2.4);
}

}  // namespace
