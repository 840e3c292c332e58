// Mode E waterfall: the own transmitter's DRM+ signal (occupancy 0, long interleaving, tone audio;
// 4-QAM MSC at protection level 1, 16-QAM at level 2) through white noise and through each of the
// standard's named channels (testkit/drmtx/ChannelProfiles.h), drm-decode --json on each, in
// 0.5 dB steps of C/N: the audio frames decoded against those of the same signal without noise.
// Prints every point and, per curve, the lowest C/N from which every point above decodes at least
// 99.5 % of the frames, beside the standard's figure where one is at hand; with each point the
// receiver's SNR readout (drm-decode's median), to set against the true C/N. The floors are loose:
// they catch a receiver that stops decoding, not a dB.
//
// The quick form (the test suite's) runs 4 s per point and stops a curve three points above its
// threshold. The long form, for figures to quote, by environment:
//   MIVO_WATERFALL_SECONDS=60   seconds of signal per point (4)
//   MIVO_WATERFALL_SEEDS=5      noise and fading seeds per point, frames added up (1)
//   MIVO_WATERFALL_FULL=1       every point of each curve's range, no early stop
//   MIVO_WATERFALL_CURVES=16-QAM/urban,4-QAM/awgn   only these curves
//   MIVO_WATERFALL_JOBS=3       points decoded at once (2)
// e.g. MIVO_WATERFALL_SECONDS=60 MIVO_WATERFALL_SEEDS=5 build-release/bin/tools_slow_t1800_tests
//        --gtest_filter='DrmDecodeWaterfallTest.*'
//
// DRM30 through fading up to the Doppler its pilots can follow (Drm30AgainstDopplerBesideTheTrueChannel):
// the own transmitter's signal (occupancy 3, 16-QAM protection 1, long interleaving, tone audio)
// at 20 dB through two equal Rayleigh paths, in each of modes A-D at every 1 Hz up to 80 % of the
// pilots' limit (3.75, 6.25, 12.5, 10 Hz; C and D every 2 Hz), 2 ms apart and in C and D 4 ms
// too, the classical spectrum; the Gaussian one of the HF convention (2 sigma the spread) at 80 %.
// Each point decoded by drm-decode and by the same chain given the true channel (--true-channel),
// both printed as a table. The floor is loose (where the true channel decodes 90 % the own
// receiver decodes at least half as much: a receiver that loses the channel); the table marks the
// points off the aim (95 % where the true channel gets 99 %, within 10 points where it gets 90 %).
// Its own environment: MIVO_DOPPLER_SECONDS (40: over 10 s acquisition and the long interleaver
// leave too few frames to judge), MIVO_DOPPLER_SEEDS (1), MIVO_WATERFALL_JOBS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Command.h"
#include "support/JsonOutput.h"

namespace {

namespace fs = std::filesystem;
using mivo::test::RunCommand;
using nlohmann::json;

struct Curve {
  const char* qamName;
  int qam;
  int protection;
  const char* profile;
  double fromDb, toDb;  // the range swept
  // Loose floor: at the top of the range at least this share of the frames decodes.
  double floorAtTop;
};

// Ranges from the code's margin (4-QAM protection 1 carries to about 2 dB in white noise, 16-QAM
// protection 2 to about 8.5 dB) up to where Rayleigh fading at these speeds should be long done.
// Floors, loose: at the top of each range every curve decoded all its frames on 2026-12-16 once
// the time interpolation followed the Doppler (20 s per point, one seed: >= 99.5 % from 12.0 and
// 15.0 dB on the urban channel, 14.5 and 14.5 dB on the rural one, 8.5 and 12.5 dB in hilly
// terrain, 4-QAM and 16-QAM); before, 16-QAM at 150 km/h never got there (MSC WMER 9.6 dB at a
// true 30 dB). A floor of 90 % catches a receiver that stops decoding, not a dB.
const Curve kCurves[] = {
    {"4-QAM", 4, 1, "awgn", 0.0, 12.0, 0.9},          {"16-QAM", 16, 2, "awgn", 6.0, 20.0, 0.9},
    {"4-QAM", 4, 1, "urban", 2.0, 20.0, 0.9},         {"16-QAM", 16, 2, "urban", 8.0, 30.0, 0.9},
    {"4-QAM", 4, 1, "rural", 2.0, 20.0, 0.9},         {"16-QAM", 16, 2, "rural", 8.0, 30.0, 0.9},
    {"4-QAM", 4, 1, "hilly-terrain", 2.0, 20.0, 0.9}, {"16-QAM", 16, 2, "hilly-terrain", 8.0, 30.0, 0.9},
};

// The standard's required C/N for these settings and channels. None is given here: its tables
// (ETSI ES 201 980, annex A, robustness mode E) were not at hand; fill in with the table and
// clause when they are.
std::optional<double> StandardCnDb(const Curve&) { return std::nullopt; }

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

std::string CurveName(const Curve& c) { return std::string(c.qamName) + "/" + c.profile; }

struct Point {
  double cnDb;
  long decoded = 0, reference = 0;
  double snrSum = 0;  // drm-decode's SNR readout (median of the run), summed over the seeds
  int snrCount = 0;
  double Share() const { return reference > 0 ? static_cast<double>(decoded) / static_cast<double>(reference) : 0.0; }
};

class Waterfall {
 public:
  Waterfall() : dir_(fs::path(::testing::TempDir()) / ("drm-waterfall-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Waterfall() { fs::remove_all(dir_); }

  struct Result {
    long decoded = 0;
    std::optional<double> snrDb;
  };

  // Audio frames drm-decode decodes from the signal (channel members as JSON text, empty: none)
  // and its SNR readout.
  Result Decode(const Curve& c, const std::string& channel, int seconds, int seed) {
    // The number as a named string: "s" + std::to_string(id) makes GCC 12 at -O3 warn of an
    // overlapping copy inside the string's insert that cannot happen.
    const std::string id = std::to_string(next_++);
    const fs::path desc = dir_ / ("tx" + id + ".json"), sig = dir_ / ("s" + id + ".wav");
    {
      std::ofstream f(desc);
      f << R"({"mode": "E", "occupancy": 0, "msc_qam": )" << c.qam << R"(, "protection_b": )" << c.protection
        << R"(, "interleaving": "long", "seconds": )" << seconds << R"(, "seed": )" << seed
        << R"(, "format": "wavf32", "services": [{"audio": {"content": "tone"}}])";
      if (!channel.empty()) f << R"(, "channel": {)" << channel << R"(, "seed": )" << seed << "}";
      f << "}";
    }
    const std::string bin = MIVO_BIN_DIR;
    RunCommand(bin + "/drm-tx " + desc.string() + " " + sig.string() + " 2>&1");
    const std::string out = RunCommand(bin + "/drm-decode --json " + sig.string() + " 2>/dev/null");
    fs::remove(desc);
    fs::remove(sig);
    Result r;
    try {
      const json j = mivo::test::LastJson(out);
      if (j.contains("snr_db_median") && j["snr_db_median"].is_number()) r.snrDb = j["snr_db_median"].get<double>();
      if (!j.contains("services") || j["services"].empty()) return r;
      const auto& s = j["services"][0];
      if (s.contains("decoded_frames") && s["decoded_frames"].is_number()) r.decoded = s["decoded_frames"].get<long>();
    } catch (const std::exception&) {
      // no summary: nothing decoded
    }
    return r;
  }

 private:
  fs::path dir_;
  std::atomic<int> next_{0};
};

TEST(DrmDecodeWaterfallTest, ModeEFramesDecodedAgainstCnInNoiseAndTheStandardsChannels) {
  const int seconds = EnvInt("MIVO_WATERFALL_SECONDS", 4);
  const int seeds = EnvInt("MIVO_WATERFALL_SEEDS", 1);
  const int jobs = EnvInt("MIVO_WATERFALL_JOBS", 2);
  const bool full = std::getenv("MIVO_WATERFALL_FULL") != nullptr;
  const char* only = std::getenv("MIVO_WATERFALL_CURVES");
  Waterfall w;

  // The reference: every audio frame of the same signal without a channel, per constellation
  // and seed (the tone and the frame timing follow the seed).
  std::vector<long> ref4(static_cast<std::size_t>(seeds)), ref16(static_cast<std::size_t>(seeds));
  for (int s = 0; s < seeds; ++s) {
    ref4[static_cast<std::size_t>(s)] = w.Decode(kCurves[0], "", seconds, s + 1).decoded;
    ref16[static_cast<std::size_t>(s)] = w.Decode(kCurves[1], "", seconds, s + 1).decoded;
    ASSERT_GT(ref4[static_cast<std::size_t>(s)], 0) << "4-QAM without noise decodes nothing";
    ASSERT_GT(ref16[static_cast<std::size_t>(s)], 0) << "16-QAM without noise decodes nothing";
  }
  std::printf("[          ] mode E, %d s per point, %d seed(s); reference frames 4-QAM %ld, 16-QAM %ld\n", seconds,
              seeds, ref4[0], ref16[0]);

  struct Summary {
    std::string name;
    std::optional<double> first, threshold, standard;
    double best;
  };
  std::vector<Summary> summary;
  for (const Curve& c : kCurves) {
    const std::string name = CurveName(c);
    if (only && std::string(only).find(name) == std::string::npos) continue;
    SCOPED_TRACE(name);
    const auto& ref = c.qam == 4 ? ref4 : ref16;
    std::vector<Point> points;
    for (double cn = c.fromDb; cn <= c.toDb + 1e-9; cn += 0.5) points.push_back({cn});
    // Batches of `jobs` points in order; a curve stops three points after its last miss once the
    // three are all full, unless the full form is asked for.
    std::size_t done = 0;
    int fullRun = 0;
    while (done < points.size()) {
      const std::size_t end = std::min(points.size(), done + static_cast<std::size_t>(jobs));
      std::vector<std::thread> threads;
      for (std::size_t i = done; i < end; ++i) {
        threads.emplace_back([&, i] {
          Point& p = points[i];
          char channel[96];
          std::snprintf(channel, sizeof channel, R"("snr_db": %.1f, "profile": "%s")", p.cnDb, c.profile);
          for (int s = 0; s < seeds; ++s) {
            const auto r = w.Decode(c, channel, seconds, s + 1);
            p.decoded += r.decoded;
            p.reference += ref[static_cast<std::size_t>(s)];
            if (r.snrDb) {
              p.snrSum += *r.snrDb;
              ++p.snrCount;
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      for (std::size_t i = done; i < end; ++i) {
        const Point& p = points[i];
        char snr[32] = "-";
        if (p.snrCount > 0) std::snprintf(snr, sizeof snr, "%.1f dB", p.snrSum / p.snrCount);
        std::printf("[          ] %-20s C/N %5.1f dB: %5ld of %5ld audio frames (%5.1f %%), SNR read %s\n", name.c_str(),
                    p.cnDb, p.decoded, p.reference, 100.0 * p.Share(), snr);
        fullRun = p.Share() >= 0.995 ? fullRun + 1 : 0;
      }
      done = end;
      if (!full && fullRun >= 3) break;
    }
    points.resize(done);
    // The threshold: the lowest C/N from which every point measured above decodes >= 99.5 %.
    // Also the first point that does, and the best share: today's receiver loses whole stretches
    // far above its threshold, which the first figure alone would hide.
    std::optional<double> threshold, first;
    for (auto it = points.rbegin(); it != points.rend() && it->Share() >= 0.995; ++it) threshold = it->cnDb;
    double best = 0;
    for (const Point& p : points) {
      if (!first && p.Share() >= 0.995) first = p.cnDb;
      best = std::max(best, p.Share());
    }
    summary.push_back({name, first, threshold, StandardCnDb(c), best});
    // Loose floor: near the top of what was swept the receiver decodes.
    EXPECT_GE(points.back().Share(), c.floorAtTop) << "at " << points.back().cnDb << " dB";
  }

  std::printf("[          ] %-20s | >= 99.5 %% from (all above) | first >= 99.5 %% | best   | standard's figure\n",
              "curve");
  for (const auto& s : summary) {
    char ours[32] = "not reached", first[32] = "not reached", theirs[32] = "not at hand";
    if (s.threshold) std::snprintf(ours, sizeof ours, "%.1f dB", *s.threshold);
    if (s.first) std::snprintf(first, sizeof first, "%.1f dB", *s.first);
    if (s.standard) std::snprintf(theirs, sizeof theirs, "%.1f dB", *s.standard);
    std::printf("[          ] %-20s | %-27s | %-16s | %5.1f %% | %s\n", s.name.c_str(), ours, first, 100.0 * s.best,
                theirs);
  }
}


// The DRM30 Doppler sweep (see the file's head).
TEST(DrmDecodeWaterfallTest, Drm30AgainstDopplerBesideTheTrueChannel) {
  const int seconds = EnvInt("MIVO_DOPPLER_SECONDS", 40);
  const int seeds = EnvInt("MIVO_DOPPLER_SEEDS", 1);
  const int jobs = EnvInt("MIVO_WATERFALL_JOBS", 2);
  const fs::path dir = fs::path(::testing::TempDir()) / ("drm-doppler-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Point {
    char mode;
    int delayMs;
    double hz;
    bool gaussian;
    long own = 0, truth = 0;
  };
  std::vector<Point> points;
  const struct {
    char mode;
    double step, top;
  } modes[] = {{'A', 1.0, 3.0}, {'B', 1.0, 5.0}, {'C', 2.0, 10.0}, {'D', 2.0, 8.0}};
  for (const auto& m : modes) {
    for (int delay : {2, 4}) {
      if (delay == 4 && (m.mode == 'A' || m.mode == 'B')) continue;
      for (double hz = m.step; hz <= m.top + 1e-9; hz += m.step) points.push_back({m.mode, delay, hz, false});
      points.push_back({m.mode, delay, m.top, true});
    }
  }
  std::atomic<int> next{0};
  // Audio frames of one decode: the last JSON line's first service.
  auto frames = [](const std::string& out) -> long {
    try {
      const json j = mivo::test::LastJson(out);
      if (!j.contains("services") || j["services"].empty()) return 0;
      const auto& s = j["services"][0];
      return s.contains("decoded_frames") && s["decoded_frames"].is_number() ? s["decoded_frames"].get<long>() : 0;
    } catch (const std::exception&) {
      return 0;
    }
  };
  // One signal (no paths: without a channel) and the frames the own receiver and, with paths, the
  // receiver given the true channel decode from it.
  auto decode = [&](char mode, int seed, const Point* p, long& own, long& truth) {
    const std::string id = std::to_string(next++);
    const fs::path desc = dir / ("tx" + id + ".json"), sig = dir / ("s" + id + ".wav");
    {
      std::ofstream f(desc);
      f << R"({"mode": ")" << mode << R"(", "occupancy": 3, "msc_qam": 16, "protection_b": 1, "interleaving": "long", )"
        << R"("seconds": )" << seconds << R"(, "seed": )" << seed << R"(, "format": "wavf32", "services": [{"audio": {"content": "tone"}}])";
      if (p) {
        const char* spectrum = p->gaussian ? "gaussian" : "classical";
        f << R"(, "channel": {"snr_db": 20, "seed": )" << seed << R"(, "paths": [{"delay_ms": 0, "gain": 1, "doppler_hz": )"
          << p->hz << R"(, "spectrum": ")" << spectrum << R"("}, {"delay_ms": )" << p->delayMs
          << R"(, "gain": 1, "doppler_hz": )" << p->hz << R"(, "spectrum": ")" << spectrum << R"("}]})";
      }
      f << "}";
    }
    const std::string bin = MIVO_BIN_DIR;
    RunCommand(bin + "/drm-tx " + desc.string() + " " + sig.string() + " 2>&1");
    own += frames(RunCommand(bin + "/drm-decode --json " + sig.string() + " 2>/dev/null"));
    if (p) truth += frames(RunCommand(bin + "/drm-decode --json --true-channel " + desc.string() + " " + sig.string() + " 2>/dev/null"));
    fs::remove(desc);
    fs::remove(sig);
  };
  // The reference: every audio frame of the same signals without a channel, per mode.
  long reference[4] = {};
  for (int m = 0; m < 4; ++m) {
    long unused = 0;
    for (int seed = 1; seed <= seeds; ++seed) decode("ABCD"[m], seed, nullptr, reference[m], unused);
    ASSERT_GT(reference[m], 0) << "mode " << "ABCD"[m] << " without a channel decodes nothing";
  }
  auto run = [&](Point& p) {
    for (int seed = 1; seed <= seeds; ++seed) decode(p.mode, seed, &p, p.own, p.truth);
  };
  for (std::size_t done = 0; done < points.size();) {
    const std::size_t end = std::min(points.size(), done + static_cast<std::size_t>(jobs));
    std::vector<std::thread> threads;
    for (std::size_t i = done; i < end; ++i) threads.emplace_back([&, i] { run(points[i]); });
    for (auto& t : threads) t.join();
    done = end;
  }
  fs::remove_all(dir);
  std::printf("[          ] DRM30, 16-QAM p1 at 20 dB, two equal paths, %d s per point, %d seed(s): audio frames\n", seconds,
              seeds);
  std::printf("[          ] mode | paths | Doppler | spectrum  | own receiver | true channel | aim\n");
  for (const Point& p : points) {
    const double ref = static_cast<double>(reference[p.mode - 'A']);
    const double own = static_cast<double>(p.own) / ref, truth = static_cast<double>(p.truth) / ref;
    // The aim: 95 % where the true channel gets 99 %, within 10 points of it where it gets 90 %.
    const char* aim = truth >= 0.99 ? (own >= 0.95 ? "met" : "off") : truth >= 0.9 ? (own >= truth - 0.1 ? "met" : "off") : "-";
    std::printf("[          ] %c    | %d ms  | %4.1f Hz | %-9s | %5.1f %% %4ld | %5.1f %% %4ld | %s\n", p.mode, p.delayMs, p.hz,
                p.gaussian ? "Gaussian" : "classical", 100.0 * own, p.own, 100.0 * truth, p.truth, aim);
    SCOPED_TRACE(testing::Message() << "mode " << p.mode << ", " << p.delayMs << " ms, " << p.hz << " Hz"
                                    << (p.gaussian ? ", Gaussian" : ""));
    // Loose: a receiver that loses the channel where the true one holds it.
    if (truth >= 0.9) {
      EXPECT_GE(own, 0.5 * truth);
    }
  }
}

}  // namespace
