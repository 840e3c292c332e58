// The decoder tool end to end on the Radio Kuwait off-air recording (12001 Hz .au read directly):
// front layer, service layers, HE-AAC v2 audio. Figures of an established receiver: first good
// FAC at about 2.0 s and none lost after it, label "DRM_radio_kuwait", HE-AAC v2, about 163
// frames of which an AAC decoder accepted about 94 % of the audio frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codec/aac/drm_aac_dec.h"
#include "codec/aac/faad_oracle.h"
#include "drm/audio/AudioFrameSplitter.h"
#include "support/Command.h"
#include "support/TestData.h"
#include "testkit/TempDir.h"

namespace {

using mivo::test::RunCommand;

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Seconds of silence a listener of a 16-bit PCM WAV file hears from `from` seconds on: 10 ms
// blocks whose power over all channels lies below -52 dBFS. -1 when the file is no such WAV.
double HeardSilence(const std::filesystem::path& p, double from) {
  const std::string b = ReadText(p);
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return -1.0;
  std::uint32_t rate = 0, channels = 0, bits = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt " && size >= 16 && at + 24 <= b.size()) {
      channels = u16(at + 10);
      rate = u32(at + 12);
      bits = u16(at + 22);
    } else if (id == "data") {
      if (bits != 16 || channels == 0 || rate < 100) return -1.0;
      const std::size_t block = rate / 100 * channels;
      const std::size_t n = std::min(size, b.size() - at - 8) / 2;
      const auto sample = [&](std::size_t i) {
        return static_cast<double>(static_cast<std::int16_t>(u16(at + 8 + 2 * i))) / 32768.0;
      };
      double silent = 0.0;
      for (std::size_t k = static_cast<std::size_t>(from * 100.0) * block; k + block <= n; k += block) {
        double power = 0.0;
        for (std::size_t i = k; i < k + block; ++i) power += sample(i) * sample(i);
        if (power / static_cast<double>(block) < std::pow(10.0, -5.2)) silent += 0.01;
      }
      return silent;
    }
    at += 8 + size + (size & 1);
  }
  return -1.0;
}

TEST(DrmDecodeKuwaitTest, DecodesLabelAudioAndFrames) {
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "recording absent";
  const mivo::test::TempDir tmp("kuwait");
  const auto& dir = tmp.path;
  const auto wav = dir / "audio.wav";
  const auto err = dir / "stderr.txt";
  const std::string out = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --json --audio " + wav.string() +
                                     " --out " + dir.string() + " " + mivo::test::TestDataPath(rel).string() +
                                     " 2>" + err.string());
  // Without --verbose: the summary on stdout, nothing on stderr (no warning, no diagnostic log).
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(std::filesystem::file_size(err), 0u) << ReadText(err);
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["mode"], "B");
  EXPECT_EQ(j["label"], "DRM_radio_kuwait");
  EXPECT_LE(j["acquired_after_s"].get<double>(), 3.0);
  EXPECT_LE(j["fac_fail_after_first"].get<int>(), 3);
  EXPECT_GE(j["sdc_ok"].get<int>(), 40);
  // The station signals no alternatives and no announcements.
  EXPECT_EQ(j["service_following"], nlohmann::json::parse(R"({"frequencies": [], "other_services": [],
      "announcement_sources": [], "announcements": [], "actions": [],
      "ewf": {"active": false, "forced_short_id": -1, "short_id_mask": 0}})"));
  ASSERT_EQ(j["services"].size(), 1u);
  const auto& s = j["services"][0];
  EXPECT_EQ(s["audio"]["codec"], "AAC");
  EXPECT_TRUE(s["audio"]["sbr"].get<bool>());
  EXPECT_TRUE(s["audio"]["ps"].get<bool>());
  EXPECT_EQ(s["audio"]["sample_rate"], 24000);
  EXPECT_GE(s["audio_frames"]["crc_ok"].get<int>(), 1400);
  EXPECT_GE(s["decoded_frames"].get<int>(), 1400);
  // An audio-only broadcast: no MOT object is listed and no MOT folder appears under --out.
  EXPECT_FALSE(s.contains("mot_objects"));
  EXPECT_FALSE(std::filesystem::exists(dir / "MOT"));
  // About a minute of stereo 48 kHz audio.
  EXPECT_GT(std::filesystem::file_size(wav), 48000u * 4 * 55);

  // The superframes written with --out: the frame splitter's CRC verdict is our decoder's, frame
  // by frame, and they decode in an independent decoder (Debian's DRM build of libfaad2, HE-AAC
  // v2: SBR and parametric stereo at 24 kHz).
  std::ifstream f(dir / "stream0.msc", std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::uint8_t>> frames;
  drm::AacSplitter splitter(10, 0, 873, true, 24000, false);
  struct Verdicts {
    DrmAacDecoder* dec = nullptr;
    std::vector<bool> ok;
    static int Cb(void* user, const std::int16_t*, std::uint32_t) {
      auto* self = static_cast<Verdicts*>(user);
      self->ok.push_back(drm_aac_dec_frame_ok(self->dec) != 0);
      return 0;
    }
  } decoder;
  const std::uint8_t heAacV2[2] = {0x2B, 0};  // AAC, SBR, parametric stereo, 24 kHz core
  decoder.dec = drm_aac_dec_open(heAacV2, 2, 873, mivo::RobustnessMode::B, &Verdicts::Cb, &decoder);
  ASSERT_NE(decoder.dec, nullptr);
  std::size_t crcOk = 0, disagree = 0;
  for (std::size_t pos = 0; pos + 4 <= bytes.size();) {
    const std::uint32_t bits = (std::uint32_t{bytes[pos]} << 24) | (std::uint32_t{bytes[pos + 1]} << 16) |
                               (std::uint32_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
    const std::size_t n = (bits + 7) / 8;
    if (pos + 4 + n > bytes.size()) break;
    const std::vector<std::uint8_t> sf(bytes.begin() + static_cast<long>(pos + 4), bytes.begin() + static_cast<long>(pos + 4 + n));
    pos += 4 + n;
    if (!splitter.split(sf, bits)) continue;
    decoder.ok.clear();
    drm_aac_dec_put_input(decoder.dec, sf.data(), static_cast<int>(sf.size()));
    for (std::size_t i = 0; i < splitter.frameCount(); ++i) {
      std::vector<std::uint8_t> fr{splitter.frameCrc(i)};
      const auto& body = splitter.frame(i);
      fr.insert(fr.end(), body.begin(), body.end());
      frames.push_back(fr);
      crcOk += splitter.frameCrcOk(i) ? 1 : 0;
      disagree += i < decoder.ok.size() && decoder.ok[i] != splitter.frameCrcOk(i) ? 1 : 0;
    }
  }
  drm_aac_dec_close(decoder.dec);
  EXPECT_GE(frames.size(), 1520u);
  EXPECT_GE(crcOk, 1400u);
  EXPECT_EQ(disagree, 0u);
  faad_oracle::Faad faad;
  if (faad.ok()) {
    constexpr int kSbrPsStereo = 5;  // the library's DRM channel code for SBR with parametric stereo
    const auto pcm = faad.Decode(frames, 24000, kSbrPsStereo);
    std::size_t decoded = 0;
    for (const auto& p : pcm) decoded += p.empty() ? 0 : 1;
    EXPECT_GE(decoded, 1400u) << "of " << frames.size();
  }
}

TEST(DrmDecodeKuwaitTest, TextRunPrintsResultLinesAndLogsToTheFileOfLog) {
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "recording absent";
  const mivo::test::TempDir tmp("kuwait-text");
  const auto& dir = tmp.path;
  const auto err = dir / "stderr.txt", log = dir / "decode.log";
  const std::string out = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --seconds 12 --log " + log.string() + " " +
                                     mivo::test::TestDataPath(rel).string() + " 2>" + err.string());
  EXPECT_EQ(std::filesystem::file_size(err), 0u) << ReadText(err);
  // The summary line, the service line and its audio line; no bracketed log tags. The file's
  // header claims more bytes than it holds (the recording was cut), which the last line says.
  EXPECT_EQ(out.rfind("input 12001 Hz, mode B, occupancy 3,", 0), 0u) << out;
  EXPECT_NE(out.find("\nservice 0: id 0x001001 \"DRM_radio_kuwait\" audio stream 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ninput cut short: the header promises 157.9 s, the file holds 65.5 s\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_EQ(out.find('['), std::string::npos) << out;
  // The receiver's own diagnostic log, tags and texts as the receiver writes them.
  EXPECT_NE(ReadText(log).find("[Layer1] Processing at 48000 Hz (input 12001 Hz, resampled)"), std::string::npos);
}

// A 200 ms burst in place of the signal (drm-impair), shorter than a frame as a lightning crash or
// a deep fade, is ridden through on the frame timing and carrier held: the sound comes back
// within 1.2 s of the burst's end, most often with no outage at all. The bursts at 12 and
// 27.25 s restarted the search (the burst too short to count as the pilots lost, the frame after
// it failing too), the sound back 3.0 and 3.4 s after the burst's end.
TEST(DrmDecodeKuwaitTest, SoundComesBackSoonAfterAShortBurstInPlace) {
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "recording absent";
  const mivo::test::TempDir tmp("kuwait-burst");
  for (const double at : {12.0, 20.13, 27.25, 33.3}) {
    SCOPED_TRACE("burst at " + std::to_string(at));
    const auto faulted = tmp.path / "burst.wav";
    const std::string impair = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-impair --seconds 40 --fault burst-replacing " +
                                          "--fault-at " + std::to_string(at) + " --fault-len 0.2 " +
                                          mivo::test::TestDataPath(rel).string() + " " + faulted.string() +
                                          " >/dev/null && echo ok");
    ASSERT_EQ(impair, "ok\n");
    const std::string out =
        RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --json --outages " + faulted.string() + " 2>/dev/null");
    const auto j = nlohmann::json::parse(out);
    const double end = at + 0.2;
    double worst = 0.0;
    for (const auto& o : j["audio_outages"]) {
      const double lastGood = o[0].get<double>(), nextGood = o[1].get<double>();
      if (nextGood > at && lastGood < end + 2.5) worst = std::max(worst, nextGood - end);
    }
    std::printf("[          ] burst at %5.2f s: sound back %.1f s after its end, outages %s\n", at, worst,
                j["audio_outages"].dump().c_str());
    EXPECT_LE(worst, 1.2);
    EXPECT_FALSE(j["first_audio_s"].is_null());
  }
}

// Samples put in or lost upstream move the signal's timing under a tracking that holds a frame:
// its FAC blocks fail and a search that keeps mode, occupancy and carrier starts. That search goes
// back over the input since the failure instead of waiting for the next frame after its verdict,
// and a frame position the frame synchroniser sees moved starts it without waiting for more failed
// blocks. The MSC de-interleaver keeps the frames received before the fault, and the first frame
// after it completes the multiplex frames that were waiting for it: where the search finds the
// frame after the one the fault cut into, the sound comes back with that frame instead of four
// frames later. Seconds from the fault's end to the next good audio, at 12 / 27.25 s: 1.5 s of
// zeros put in 2.30 / 2.35 before the frames were kept, 1.50 / 1.45 after; 1 s of noise put in
// 2.40 / 2.35, then 1.50 / 0 (no outage); a 0.2 s burst put in 2.7 / 2.75-2.95 either way (the search
// finds the second frame after the cut: two frames missing, too many erasures before a fresh
// start's first frame). 0.5 s dropped loses transmission frames the input cannot show, and the
// FAC's frame index places the kept frames three frames off: their cells count as erased from the
// frame a fresh start would give on, and it costs no more than without them (2.70 / 2.75).
TEST(DrmDecodeKuwaitTest, SoundComesBackSoonAfterTheTimingMoved) {
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "recording absent";
  const mivo::test::TempDir tmp("kuwait-moved");
  struct Fault {
    const char* kind;
    double length;
    double back;                   // s, the next good audio after the fault's end at most
    std::array<double, 2> silent;  // s, the silence heard at most, the fault at 12 and 27.25 s
  };
  // The bounds leave a margin for the clang builds and the decoders' threads, which date the
  // audio a block or so apart from run to run (sound back after zeros 1.45-1.5 s in the GCC
  // build, 1.7-1.75 s in the clang one with the sanitizers; silence heard after noise 1.3 and
  // 1.5 s at 12 s; after a burst or samples dropped at 27.25 s 2.55-2.95 s back in the GCC build,
  // 2.85-3.05 s in the clang one). Samples dropped at 12 s: 1.55 s silent in both builds with the
  // frames before them kept 4 frames back, 1.69 s with nothing kept.
  for (const Fault f :
       {Fault{"zeros-inserted", 1.5, 2.0, {2.2, 2.2}}, Fault{"noise-inserted", 1.0, 2.0, {1.7, 1.7}},
        Fault{"burst-inserted", 0.2, 3.3, {2.35, 2.35}}, Fault{"samples-dropped", 0.5, 3.3, {1.62, 2.35}}}) {
    for (const std::size_t place : {0U, 1U}) {
      const double at = place == 0 ? 12.0 : 27.25;
      SCOPED_TRACE(std::string(f.kind) + " at " + std::to_string(at));
      const auto faulted = tmp.path / "fault.wav";
      const std::string impair = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-impair --seconds 40 --fault " + f.kind +
                                            " --fault-at " + std::to_string(at) + " --fault-len " +
                                            std::to_string(f.length) + " " + mivo::test::TestDataPath(rel).string() +
                                            " " + faulted.string() + " >/dev/null && echo ok");
      ASSERT_EQ(impair, "ok\n");
      const auto heard = tmp.path / "heard.wav";
      const auto log = tmp.path / "log.txt";
      const std::string out = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --json --outages --log " + log.string() +
                                         " --audio " + heard.string() + " " + faulted.string() + " 2>/dev/null");
      const auto j = nlohmann::json::parse(out);
      // The frames kept before the fault take their place among those after it by the count the
      // receiver's log gives, with where the two frames lay in the faulted input: the
      // transmission moved on by that input less what was put in, plus what was dropped.
      {
        const std::string text = ReadText(log);
        const auto p = text.find("MSC after the gap: ");
        ASSERT_NE(p, std::string::npos) << "the frames before the fault were not kept";
        int count = -1;
        double from = 0.0, to = 0.0;
        const auto q = text.find("input ", p);
        ASSERT_NE(q, std::string::npos);
        ASSERT_EQ(std::sscanf(text.c_str() + p, "MSC after the gap: %d", &count), 1);
        ASSERT_EQ(std::sscanf(text.c_str() + q, "input %lf -> %lf", &from, &to), 2);
        const bool dropped = std::string(f.kind) == "samples-dropped";
        const double moved = (to - from + (dropped ? f.length : -f.length)) / 0.4;
        EXPECT_EQ(count, static_cast<int>(std::lround(moved))) << text.substr(p, 200);
      }
      // Dropped samples end where they began in the faulted input.
      const double end = std::string(f.kind) == "samples-dropped" ? at : at + f.length;
      double worst = 0.0;
      int outages = 0;
      for (const auto& o : j["audio_outages"]) {
        const double lastGood = o[0].get<double>(), nextGood = o[1].get<double>();
        if (nextGood > at && lastGood < end + 3.0) {
          worst = std::max(worst, nextGood - end);
          ++outages;
        }
      }
      // The written sound starts with the first audio, 3.5 s into the input: from 5 s on it holds
      // the fault's silence only (the recording itself is never silent there).
      const double silent = HeardSilence(heard, 5.0);
      std::printf("[          ] %s at %5.2f s: sound back %.2f s after its end, outages %s, %.2f s silent\n", f.kind,
                  at, worst, j["audio_outages"].dump().c_str(), silent);
      EXPECT_LE(outages, 1) << "the fault costs sound once at most";
      // What the listener hears, the dips after the sound came back counted in: the first
      // multiplex frame after the search may come with a fifth of its cells erased and cost a few
      // concealed audio frames 0.3 s later.
      EXPECT_GE(silent, 0.0);
      EXPECT_LE(silent, f.silent[place]);
      EXPECT_LE(worst, f.back);
      EXPECT_FALSE(j["first_audio_s"].is_null());
    }
  }
}

// drm-decode's readouts [time, SNR, MER, WMER] of the Kuwait recording with the faults put in one
// after the other (drm-impair's --fault arguments each, times in the input as the faults before
// left it; none: the recording itself).
nlohmann::json KuwaitReadouts(const mivo::test::TempDir& tmp, const std::vector<std::string>& faults) {
  std::filesystem::path in = mivo::test::TestDataPath("drm/kuwait-15110khz-12k.iq.au");
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const auto wav = tmp.path / ("faulted" + std::to_string(i) + ".wav");
    const std::string impair = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-impair " + faults[i] + " " + in.string() +
                                          " " + wav.string() + " >/dev/null && echo ok");
    EXPECT_EQ(impair, "ok\n") << faults[i];
    in = wav;
  }
  const std::string out =
      RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --json --readouts " + in.string() + " 2>/dev/null");
  return nlohmann::json::parse(out)["readouts"];
}

// Column `col` of readouts at time t, linear between them (NaN outside them).
double ReadoutAt(const nlohmann::json& r, double t, int col) {
  for (std::size_t i = 1; i < r.size(); ++i) {
    const double t0 = r[i - 1][0].get<double>(), t1 = r[i][0].get<double>();
    if (t < t0 || t > t1 || r[i - 1][col].is_null() || r[i][col].is_null()) continue;
    const double v0 = r[i - 1][col].get<double>(), v1 = r[i][col].get<double>();
    return t1 > t0 ? v0 + (v1 - v0) * (t - t0) / (t1 - t0) : v0;
  }
  return std::nan("");
}

// The readouts let go of a fault's frames: 3, 5 and 8 s after the fault's end the SNR and the
// weighted MER (smoothed as the page shows them) read within 0.5 dB of the recording without the
// fault at the same time of the recording, at three places (the signal fades and rises there).
// Carried over the re-acquisition from a fixed 3 s before the restart and with the estimator's
// SNR and Doppler pulled by a burst in place, they read 0.3 to 1.3 dB low.
TEST(DrmDecodeKuwaitTest, ReadoutsAfterAFaultReadAsWithoutIt) {
  if (!mivo::test::HaveTestData("drm/kuwait-15110khz-12k.iq.au")) GTEST_SKIP() << "recording absent";
  const mivo::test::TempDir tmp("kuwait-readouts");
  const auto clean = KuwaitReadouts(tmp, {});
  const struct {
    const char* kind;
    double length;
    double shift;  // s, where the recording's time lies after the fault less where it lay before
  } faults[] = {{"zeros-inserted", 1.5, -1.5}, {"noise-inserted", 1.0, -1.0}, {"noise-replacing", 1.0, 0.0},
                {"burst-inserted", 0.2, -0.2}, {"burst-replacing", 0.2, 0.0}, {"samples-dropped", 0.5, 0.5}};
  for (const auto& f : faults)
    for (const double place : {12.0, 25.0, 40.0}) {
      char args[160];
      std::snprintf(args, sizeof args, "--fault %s --fault-at %g --fault-len %g", f.kind, place, f.length);
      const auto r = KuwaitReadouts(tmp, {args});
      const double end = f.shift > 0.0 ? place : place + f.length;
      for (const double after : {3.0, 5.0, 8.0}) {
        const double t = end + after;
        const double snr = ReadoutAt(r, t, 1) - ReadoutAt(clean, t + f.shift, 1);
        const double wmer = ReadoutAt(r, t, 3) - ReadoutAt(clean, t + f.shift, 3);
        std::printf("[          ] %-16s at %2.0f s, %.0f s after: SNR %+.2f WMER %+.2f dB\n", f.kind, place, after, snr,
                    wmer);
        SCOPED_TRACE(std::string(args) + ", " + std::to_string(after) + " s after");
        EXPECT_LE(std::fabs(snr), 0.5);
        EXPECT_LE(std::fabs(wmer), 0.5);
      }
    }
}

// Faults 12 s apart, as a listener meets them in a bad hour: each one's readouts let go of it
// although the last had not quite faded from the average. Their average spans time: the seconds
// of a fault and the search after it, which it did not see, count as the frames after them, as
// they did in the run without the fault. Taken as one frame's worth, the readout kept the value
// from before the fault for ten seconds: 1.5 s of zeros where the signal rose read 0.35 dB low
// 3 s after, and 1 s of noise put in 12 s later 0.52 dB low (now 0.18 and 0.10).
// Samples dropped and carrier steps of 1 kHz held 6 s, one after the other: the frames next to a
// fault's (the frame under way when samples were lost, those while the estimate follows a step)
// read 1 to 2 dB low and were averaged in, and the seconds a fault lost were made up by the frames
// after it alone; every fault left the readouts 0.1 to 0.25 dB low, and in a 40-minute soak with
// faults 12 s apart they read 0.3 dB low before each fault (0.46 and 0.51 dB here, now 0.37).
// Checked 3, 5 and 8 s after each fault's end (a step's: also 3 s after it began) while no other
// came, within 0.45 dB: the soak's 0.5 less room for its faults adding up.
TEST(DrmDecodeKuwaitTest, ReadoutsLetGoOfFaultsInARow) {
  if (!mivo::test::HaveTestData("drm/kuwait-15110khz-12k.iq.au")) GTEST_SKIP() << "recording absent";
  const mivo::test::TempDir tmp("kuwait-readouts-row");
  const auto clean = KuwaitReadouts(tmp, {});
  struct Fault {
    const char* args;
    double start, end;  // s in the faulted input
    double shift;       // s, the recording's time there less the faulted input's, from the end on
    double before;      // the same before the fault
  };
  const std::vector<std::vector<Fault>> rows = {
      {{"--fault zeros-inserted --fault-at 24 --fault-len 1.5", 24, 25.5, -1.5, 0},
       {"--fault noise-inserted --fault-at 37.5 --fault-len 1", 37.5, 38.5, -2.5, -1.5},
       {"--fault burst-inserted --fault-at 50 --fault-len 0.2", 50, 50.2, -2.7, -2.5}},
      {{"--fault frequency-step --fault-step -1000 --fault-at 12 --fault-len 6", 12, 18, 0, 0},
       {"--fault samples-dropped --fault-at 24 --fault-len 0.5", 24, 24, 0.5, 0},
       {"--fault frequency-step --fault-step 1000 --fault-at 36 --fault-len 6", 36, 42, 0.5, 0.5},
       {"--fault samples-dropped --fault-at 48 --fault-len 0.5", 48, 48, 1.0, 0.5}},
      {{"--fault samples-dropped --fault-at 20.13 --fault-len 0.5", 20.13, 20.13, 0.5, 0},
       {"--fault frequency-step --fault-step -1000 --fault-at 27.25 --fault-len 6", 27.25, 33.25, 0.5, 0.5},
       {"--fault samples-dropped --fault-at 40 --fault-len 0.5", 40, 40, 1.0, 0.5},
       {"--fault frequency-step --fault-step 1000 --fault-at 48 --fault-len 6", 48, 54, 1.0, 1.0}}};
  for (const auto& faults : rows) {
    std::vector<std::string> args;
    for (const auto& f : faults) args.push_back(f.args);
    const auto r = KuwaitReadouts(tmp, args);
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const Fault& f = faults[i];
      const double next = i + 1 < faults.size() ? faults[i + 1].start : 1e9;
      struct Point {
        double t, shift;
      };
      std::vector<Point> points;
      if (f.end - f.start > 3.0) points.push_back({f.start + 3.0, f.before});
      for (const double after : {3.0, 5.0, 8.0}) points.push_back({f.end + after, f.shift});
      for (const Point p : points) {
        if (p.t >= next) continue;
        const double snr = ReadoutAt(r, p.t, 1) - ReadoutAt(clean, p.t + p.shift, 1);
        const double wmer = ReadoutAt(r, p.t, 3) - ReadoutAt(clean, p.t + p.shift, 3);
        std::printf("[          ] %s, at %4.1f s: SNR %+.2f WMER %+.2f dB\n", f.args, p.t, snr, wmer);
        SCOPED_TRACE(std::string(f.args) + ", at " + std::to_string(p.t) + " s");
        EXPECT_LE(std::fabs(snr), 0.45);
        EXPECT_LE(std::fabs(wmer), 0.45);
      }
    }
  }
}

}  // namespace
