#include "pipeline/DeviceClockWatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "pipeline/DropoutAccount.h"
#include "pipeline/SoundCard.h"

namespace mivo::pipeline {
namespace {

constexpr int kWatchRate = 48000;
constexpr std::uint64_t kWatchFrames = 512;
constexpr double kWatchPeriodS = static_cast<double>(kWatchFrames) / kWatchRate;

// A device pulling 512 frames a period; the listener's time as the output keeps it.
struct Device {
  explicit Device(std::int64_t bufferMs) {
    watch.Attach(&card);
    watch.Reset(kWatchRate, bufferMs);
    dropouts.Attach(&card);
    dropouts.SetFormat(kWatchRate, 2);
  }
  // One pull at `t` seconds.
  void Pull(double t, bool underflow = false) {
    watch.Track(static_cast<std::int64_t>(std::llround(t * 1e9)), kWatchFrames, heard, underflow, 0, dropouts);
    heard += kWatchFrames;
    asked += kWatchFrames;
  }
  // The silence taken into the listener's time so far.
  double TakenS() const { return static_cast<double>(heard - asked) / kWatchRate; }
  // Pulls on the device's pace from `t` for `seconds`; returns the time after.
  double Run(double t, double seconds) {
    for (; seconds > 0.0; seconds -= kWatchPeriodS, t += kWatchPeriodS) Pull(t);
    return t;
  }
  SoundCard card{nullptr};
  DropoutAccount dropouts;
  DeviceClockWatch watch;
  std::uint64_t heard = 0, asked = 0;
};

TEST(DeviceClockWatchTest, AnUnreportedPauseBeyondTheDeviceBufferIsASuspension) {
  struct Case {
    double pauseS;  // between two pulls, beyond their period
    bool suspension;
  };
  // The device's buffer (100 ms) and the pull before cover the pause up to kSuspendToleranceS.
  const Case cases[] = {{0.05, false}, {0.19, false}, {0.3, true}, {3.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pauseS);
    Device d(100);
    const double t = d.Run(0.0, 0.5);
    d.Pull(t + c.pauseS);
    const double silent = c.suspension ? c.pauseS - 0.1 : 0.0;  // the pause less the buffer
    EXPECT_NEAR(d.TakenS(), silent, 1e-4);
    EXPECT_NEAR(d.card.StallSeconds(), silent, 1e-4);
    EXPECT_EQ(d.card.Dropouts(), c.suspension ? 1u : 0u);
  }
}

TEST(DeviceClockWatchTest, AStallAroundAnUnderflowMovesTheListenersTimeOnByIt) {
  Device d(0);
  const double t = d.Run(0.0, 3.0);
  // The host flags an underflow, then the device plays 1.5 s of silence it never asked for.
  d.Pull(t, true);
  d.Run(t + kWatchPeriodS + 1.5, 4.0);
  EXPECT_NEAR(d.TakenS(), 1.5, 0.02);
  EXPECT_NEAR(d.card.StallSeconds(), d.TakenS(), 1e-4);
  EXPECT_EQ(d.card.Dropouts(), 1u);
  // The device's clock is back on the wall clock's: no lag is left after the stall.
  EXPECT_NEAR(d.card.DeviceLagSeconds(), 0.0, 0.02);
}

TEST(DeviceClockWatchTest, ADeviceTakingMoreThanItsBufferAtTheStartPlaysTheExcessAsLeadIn) {
  struct Case {
    const char* what;
    double takenS;  // what the device takes in its first pull, beyond its 0.5 s buffer
    bool beforeLeadInEnd;
    double excessS;
  };
  const Case cases[] = {
      {"within the tolerance", 0.015, true, 0.0},
      {"a quarter second more", 0.25, true, 0.25 - DeviceClockWatch::kLeadInExcessToleranceS},
      {"no more than the limit", 3.0, true, DeviceClockWatch::kLeadInExcessLimitS},
      {"the lead-in played already", 0.25, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceClockWatch watch;
    watch.Reset(kWatchRate, 500);
    watch.MarkLeadInEnd(2 * kWatchRate);
    const auto frames = static_cast<std::uint64_t>(std::llround((0.5 + c.takenS) * kWatchRate));
    const std::uint64_t excess = watch.LeadInExcess(c.beforeLeadInEnd ? 0 : 2 * kWatchRate, 0, 0, frames);
    EXPECT_NEAR(static_cast<double>(excess) / kWatchRate, c.excessS, 1.0 / kWatchRate);
    EXPECT_EQ(watch.ExtraLeadIn(), excess);
  }
}

}  // namespace
}  // namespace mivo::pipeline
