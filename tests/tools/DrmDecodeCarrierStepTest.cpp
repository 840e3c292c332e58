// A carrier that steps while received, as a front end's synthesiser relocking or a listener
// nudging the tuning moves it: drm-impair steps the carrier of the own transmitter's signal
// (30 dB, no fading) 8 s in and back 6 s later, drm-decode --json decodes it. Each step there and
// back costs at most 2.4 s of audio against the same signal without the step: in DRM+ (mode E)
// of 6 or 12 kHz either way or of 24 kHz across the tuned frequency, in DRM30 (modes A-D, 48 kHz
// input) of 1.5, 3 and 5 kHz either way. A step of whole carriers once went unseen by the DRM+
// tracking (the guard interval's phase does not show it) and the search after it kept the old
// carrier: 10-20 s of audio lost. The DRM30 tracking once looked for steps within 1.2 kHz only,
// and a step down far enough to fold the band below 0 Hz of the real signal it makes was not
// followed either: 4-11 s lost while a search found the carrier again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/JsonOutput.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mivo::test::RunCommand;

// Audio frames of the first service drm-decode decodes from `signal`.
long DecodedFrames(const fs::path& signal) {
  const std::string out = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --json " + signal.string() + " 2>/dev/null");
  const nlohmann::json j = mivo::test::LastJson(out);
  if (j["services"].empty() || !j["services"][0]["decoded_frames"].is_number()) return 0;
  return j["services"][0]["decoded_frames"].get<long>();
}

struct StepCase {
  int carrierHz;  // where the carrier sits before the step
  int stepHz;
};

// The audio lost to each step of `cases` there and back in the own transmitter's signal that
// `description` (its mode and layout, the rest added here) describes.
void ExpectStepsCostAtMostTwoAndAHalfSeconds(const std::string& description, const std::vector<StepCase>& cases) {
  const mivo::test::TempDir tmp("drm-decode-step");
  const std::string bin = MIVO_BIN_DIR;
  const fs::path clean = tmp.path / "clean.wav", desc = tmp.path / "tx.json";
  {
    std::ofstream f(desc);
    f << "{" << description << R"(, "interleaving": "long", "seconds": 20,)"
      << R"( "format": "wavf32", "services": [{"audio": {"content": "tone"}}]})";
  }
  RunCommand(bin + "/drm-tx " + desc.string() + " " + clean.string() + " 2>&1");
  ASSERT_TRUE(fs::exists(clean));
  constexpr double kFrameS = 0.04;  // the tone service's audio frames (DRM30 and DRM+ alike)
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << description << ": " << c.carrierHz << " Hz, step " << c.stepHz << " Hz");
    const fs::path plain = tmp.path / "plain.wav", stepped = tmp.path / "stepped.wav";
    const std::string impair = bin + "/drm-impair --snr 30 --seed 1 --shift " + std::to_string(c.carrierHz);
    RunCommand(impair + " " + clean.string() + " " + plain.string() + " 2>&1");
    RunCommand(impair + " --fault frequency-step --fault-at 8 --fault-len 6 --fault-step " + std::to_string(c.stepHz) +
               " " + clean.string() + " " + stepped.string() + " 2>&1");
    const long reference = DecodedFrames(plain), decoded = DecodedFrames(stepped);
    std::printf("[          ] carrier %+6d Hz, step %+6d Hz and back: %ld of %ld audio frames, %.2f s lost\n",
                c.carrierHz, c.stepHz, decoded, reference, (reference - decoded) * kFrameS);
    ASSERT_GT(reference, 400);
    EXPECT_LE((reference - decoded) * kFrameS, 2.4 + 1e-9);
  }
}

TEST(DrmDecodeCarrierStepTest, ModeEStepsThereAndBackCostAtMostTwoAndAHalfSeconds) {
  ExpectStepsCostAtMostTwoAndAHalfSeconds(R"("mode": "E", "occupancy": 0, "msc_qam": 16, "protection_b": 2)",
                                          {{0, 6000}, {0, -6000}, {0, 12000}, {0, -12000}, {12000, -24000}});
}

TEST(DrmDecodeCarrierStepTest, Drm30StepsOfKilohertzThereAndBackCostAtMostTwoAndAHalfSeconds) {
  const std::vector<StepCase> steps = {{0, 1500}, {0, -1500}, {0, 3000}, {0, -3000}, {0, 5000}, {0, -5000}};
  for (const std::string mode : {"A", "B", "C", "D"})
    ExpectStepsCostAtMostTwoAndAHalfSeconds(R"("mode": ")" + mode + R"(", "sample_rate": 48000, "occupancy": 3)", steps);
}

}  // namespace
