#pragma once
// The acquisition controller driven by hand in tests: a host stand-in answering its queries,
// configurations for the front layer and mode E, and the Ctrl fixture that feeds it FAC events and
// inspects the commands it queues. Each test file that includes it gets its own copy (anonymous
// namespace); a fixture's tests stay in one file.
#include "drm/rx/l1/AcquisitionController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

namespace drm::rx {
namespace {

// Host stand-in: answers the two control queries from fields.
struct FakeQueries : ControlQueries {
  bool haveCorrelations = false;
  double correlations[4] = {0, 0, 0, 0};
  bool haveMode = false;
  RobustnessMode mode = RobustnessMode::A;
  std::int32_t occupancy = 3;
  int modeQueries = 0;
  bool GetModeCorrelations(double* v) override {
    if (!haveCorrelations) return false;
    std::copy(correlations, correlations + 4, v);
    return true;
  }
  bool GetModeAndOccupancy(RobustnessMode& m, std::int32_t& o) override {
    ++modeQueries;
    if (!haveMode) return false;
    m = mode;
    o = occupancy;
    return true;
  }
  ChannelCodingInfo GetChannelCoding() override { return {}; }
};

// The settings the front layer uses; tests switch single options back.
inline Layer1Config FrontConfig() {
  Layer1Config c;
  c.stallCheckByQuality = true;
  c.fixedSymbolLimit = true;
  c.skipModeCorrelation = true;
  c.keepJumpCorrection = true;
  return c;
}

// Mode E forced on a 192 kHz front end.
inline Layer1Config ModeEConfig() {
  Layer1Config c = FrontConfig();
  c.inputSampleRate = 192000;
  c.forcedMode = RobustnessMode::E;
  return c;
}

constexpr std::int64_t kFrame = 19200;  // one mode A transmission frame at 48 kHz: 15 symbols of 1280

class Ctrl : public ::testing::Test {
 protected:
  void Build(const Layer1Config& c) {
    cfg = c;
    host = FakeQueries{};
    ctrl.emplace(cfg, &host);
    q.clear();
  }
  void SetUp() override {
    q.reserve(64);
    Build(FrontConfig());
  }

  // A FAC event that agrees with what the controller last told the engine.
  FacEvent Fac(bool ok, bool settled = true) const {
    FacEvent e;
    e.path = 1;
    e.verdict.crcOk = ok;
    e.verdict.frameIndex = 0;
    e.verdict.settled = settled;
    e.verdict.equalsCommitted = true;
    e.verdict.occupancy = ctrl->occupancyHint();
    e.verdict.mscPoints = ctrl->mscPoints();
    e.verdict.sdcPoints = ctrl->sdcPoints();
    e.verdict.sdcRateFlag = ctrl->sdcRateFlag();
    e.verdict.shortInterleaving = ctrl->shortInterleaving();
    e.framesPerSuperframe = ctrl->mode() == RobustnessMode::E ? 4 : 3;
    e.symbolSamples = 1280;
    e.merDb = 20.0;
    e.verdict.inputLevel = 8000.0;
    e.inputPosition = position;
    e.nowMs = now;
    return e;
  }
  std::vector<std::uint8_t> Kinds() const {
    std::vector<std::uint8_t> k;
    for (const auto& c : q) k.push_back(c.kind);
    return k;
  }
  const Layer1Command* Find(std::uint8_t kind) const {
    for (const auto& c : q)
      if (c.kind == kind) return &c;
    return nullptr;
  }
  // Reason word of the single restart queued since the last clear; -1 when none.
  int RestartWord() const {
    int n = 0, word = -1;
    for (const auto& c : q)
      if (c.kind == kCmdReconfigure) {
        ++n;
        word = c.reason;
      }
    EXPECT_LE(n, 1);
    return word;
  }
  void Feed(const FacEvent& e) {
    position += kFrame;
    FacEvent f = e;
    f.inputPosition = position;
    f.nowMs = now;
    ctrl->onFacInfo(f, q);
  }
  void Step(std::int64_t ms) {
    now += ms;
    ctrl->setTime(now, q);
  }
  // Start, then two good blocks: tracking, first settled block locks.
  void Lock() {
    ctrl->restartNow(now, q);
    ctrl->commitMode(q);
    Feed(Fac(true));
    Feed(Fac(true));
    ASSERT_TRUE(ctrl->tracking());
    q.clear();
  }

  Layer1Config cfg;
  FakeQueries host;
  std::optional<AcquisitionController> ctrl;
  std::vector<Layer1Command> q;
  std::int64_t now = 1000;
  std::int64_t position = 0;
};

}  // namespace
}  // namespace drm::rx
