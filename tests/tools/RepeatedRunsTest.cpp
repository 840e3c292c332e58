// A recording fed as fast as the receiver takes it gives the same result at every run: mivo-rx's
// audio file, its frame counts and its first-audio time, and drm-decode's report. The DRM chain's
// threads trail the thread that feeds it; a run whose end or first-audio date was taken before
// they had worked off their input wrote a file short of its last superframes, counted fewer
// frames than it wrote, or dated the first audio a quarter second late, differently from run to
// run. Runs started together on one processor make the chain trail as far as a busy machine does.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/TempDir.h"

namespace {

using nlohmann::json;

const std::string kSample = std::string(MIVO_SOURCE_DIR) + "/samples/drm-sample.wav";  // 3.2 s, HE-AAC
constexpr int kRounds = 2, kTogether = 6;

// Runs the commands at once, every one on the first processor this test may use, and returns
// their standard outputs.
std::vector<std::string> RunTogetherOnOneProcessor(const std::vector<std::string>& commands) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) CPU_SET(0, &mine);
  int first = 0;
  while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &mine)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // The children inherit the narrowed set; the test's own is given back at once.
  sched_setaffinity(0, sizeof one, &one);
  std::vector<std::FILE*> pipes;
  for (const auto& c : commands) pipes.push_back(::popen(c.c_str(), "r"));
  sched_setaffinity(0, sizeof mine, &mine);
  std::vector<std::string> outputs;
  for (std::FILE* p : pipes) {
    std::string out;
    if (p != nullptr) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    outputs.push_back(out);
  }
  return outputs;
}

// Each distinct result and how many runs gave it.
std::map<std::string, int> Tally(const std::vector<std::string>& results) {
  std::map<std::string, int> seen;
  for (const auto& r : results) ++seen[r];
  return seen;
}

std::string Text(const std::map<std::string, int>& tally) {
  std::string text;
  for (const auto& [r, n] : tally) text += std::to_string(n) + " x " + r + "\n";
  return text;
}

TEST(RepeatedRunsTest, MivoRxWritesAndCountsEveryFrameAtEveryRun) {
  const mivo::test::TempDir dir("repeated-rx");
  std::vector<std::string> results;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> commands, wavs;
    for (int i = 0; i < kTogether; ++i) {
      wavs.push_back((dir.path / ("run" + std::to_string(round * kTogether + i) + ".wav")).string());
      commands.push_back(mivo::test_paths::Bin("mivo-rx") + " --speed 0 --json --no-mot --audio " + wavs.back() +
                         " " + kSample + " 2>/dev/null");
    }
    const auto outputs = RunTogetherOnOneProcessor(commands);
    for (int i = 0; i < kTogether; ++i) {
      const json j = json::parse(outputs[static_cast<std::size_t>(i)], nullptr, false);
      ASSERT_TRUE(j.is_object()) << outputs[static_cast<std::size_t>(i)];
      const std::string wav = mivo::test::ReadAll(wavs[static_cast<std::size_t>(i)]);
      ASSERT_GT(wav.size(), 44u);
      const auto decoded = j["audio_frames_decoded"].get<long long>();
      EXPECT_GT(decoded, 0);
      // The file holds every frame counted: 40 ms each (HE-AAC at a 24 kHz core), 48 kHz stereo.
      EXPECT_EQ(static_cast<long long>(wav.size() - 44), decoded * 1920 * 4);
      results.push_back("decoded " + std::to_string(decoded) + ", good " + j["audio_frames_good"].dump() +
                        ", first audio " + j["first_audio_s"].dump() + ", file of " + std::to_string(wav.size()) +
                        " bytes hashed " + std::to_string(std::hash<std::string>{}(wav)));
    }
  }
  const auto tally = Tally(results);
  EXPECT_EQ(tally.size(), 1u) << Text(tally);
}

TEST(RepeatedRunsTest, DrmDecodeReportsTheSameAtEveryRun) {
  std::vector<std::string> reports;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<std::string> commands(kTogether, mivo::test_paths::Bin("drm-decode") + " --json --outages " +
                                                           kSample + " 2>/dev/null");
    for (const auto& out : RunTogetherOnOneProcessor(commands)) {
      const json j = json::parse(out, nullptr, false);
      ASSERT_TRUE(j.is_object()) << out;
      EXPECT_GE(j["first_audio_s"].get<double>(), 0.0);
      reports.push_back(out);
    }
  }
  const auto tally = Tally(reports);
  EXPECT_EQ(tally.size(), 1u) << Text(tally);
}

}  // namespace
