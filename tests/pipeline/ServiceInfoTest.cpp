/*
 * Checks how a service slot and the multiplex lengths in the DRM parameters become a codec name,
 * bit rates and a list of data applications. Each test fills one parameter set under its lock,
 * then changes it through a reference to a slot and builds again, so later checks depend on values
 * left by earlier ones.
 */
#include "pipeline/ServiceInfo.h"

#include <gtest/gtest.h>

namespace mivo::pipeline {
namespace {

drm::DataComponent Component(int stream, int packetId, int app, int packetMode = 1) {
  drm::DataComponent c;
  c.streamId = stream;
  c.packetId = packetId;
  c.userApplicationType = app;
  c.packetMode = packetMode;
  return c;
}

TEST(ServiceInfoTest, AudioServiceCodecModeAndBitRate) {
  drm::DRMParameters p;
  drm::ParamsLock lock(p);
  p.robustnessMode = drm::rx::RobustnessMode::B;  // mode B: 2.5 frames a second
  p.multiplex.lengthA[0] = 0;
  // The rate counts both parts of the stream: (0 + 873) bytes * 8 * 2.5 frames = 17460 bit/s, the
  // 17.46 expected below.
  p.multiplex.lengthB[0] = 873;
  drm::ServiceSlot& s = p.services[0];
  s.serviceId = 4097;
  s.label = "DRM_radio_kuwait";
  s.audio.streamId = 0;
  s.audio.audioCoding = 0;
  s.audio.sbr = 1;
  s.audio.audioMode = 1;
  s.audio.textFlag = 1;
  const ServiceEntry e = MakeServiceEntry(0, p);
  EXPECT_TRUE(e.valid);
  EXPECT_TRUE(e.info.isAudio);
  EXPECT_EQ(e.info.codec, "HE-AAC");
  EXPECT_EQ(e.audioMode, 1);
  EXPECT_NEAR(e.info.audioBitrateKbps, 17.46, 1e-9);
  EXPECT_EQ(e.hasText, 1);
  EXPECT_EQ(e.hasSlideshow, -1);
  EXPECT_EQ(e.info.dataApplications, "");

  struct Case {
    int coding, sbr;
    const char* codec;
    int mode;
  };
  // An unknown coding must also hide the audio mode: the slot still holds 1, yet -1 is expected.
  for (const Case& c : {Case{0, 0, "AAC", 1}, Case{1, 0, "Opus", 1}, Case{3, 0, "USAC", 1}, Case{2, 0, "Unknown", -1},
                        Case{4, 1, "Unknown", -1}}) {
    s.audio.audioCoding = c.coding;
    s.audio.sbr = c.sbr;
    const ServiceEntry x = MakeServiceEntry(0, p);
    EXPECT_EQ(x.info.codec, c.codec) << c.coding;
    EXPECT_EQ(x.audioMode, c.mode) << c.coding;
  }
  // Mode E carries 10 frames a second.
  p.robustnessMode = drm::RobustnessMode::E;
  EXPECT_NEAR(BuildServiceInfo(0, p).audioBitrateKbps, 873 * 8 * 10 / 1000.0, 1e-9);
  // No stream: no bit rate.
  s.audio.streamId = 5;
  // The rate falls to 0, but the stream number is still reported as the slot gives it.
  EXPECT_EQ(BuildServiceInfo(0, p).audioBitrateKbps, 0.0);
  EXPECT_EQ(BuildServiceInfo(0, p).audioStream, 5);
}

TEST(ServiceInfoTest, DataComponentsNameApplicationsOnceAndCountStreamsOnce) {
  drm::DRMParameters p;
  drm::ParamsLock lock(p);
  p.robustnessMode = drm::rx::RobustnessMode::C;
  // Stream 1 has 10 + 90 = 100 bytes, stream 2 has 50. Stream 0 also has 100, but no component
  // names it, so it must not count.
  p.multiplex.lengthA = {0, 10, 0, 0};
  p.multiplex.lengthB = {100, 90, 50, 0};
  drm::ServiceSlot& s = p.services[1];
  s.serviceId = 0xE00003;
  s.isDataService = 1;
  s.dataComponents[{1, 0}] = Component(1, 0, 2);
  s.dataComponents[{1, 1}] = Component(1, 1, 1098);
  s.dataComponents[{2, 0}] = Component(2, 0, 2);
  s.dataComponents[{2, 1}] = Component(2, 1, 77);
  // Application 2 again, but with packet mode 0 it is listed as plain "Data", not as a slide show.
  s.dataComponents[{3, 0}] = Component(3, 0, 2, 0);
  const ServiceInfo info = BuildServiceInfo(1, p);
  EXPECT_FALSE(info.isAudio);
  EXPECT_EQ(info.codec, "--");
  EXPECT_EQ(info.dataApplications, "MOT Slide, Journaline, Data(77), Data");
  EXPECT_EQ(info.firstDataStream, 1);
  // Streams 1, 2 and 3 once each (3 has no bytes).
  EXPECT_NEAR(info.dataBitrateKbps, (100 + 50) * 8 * 2.5 / 1000.0, 1e-9);
  const ServiceEntry e = MakeServiceEntry(1, p);
  EXPECT_EQ(e.hasJournaline, 1);
  EXPECT_EQ(e.hasSlideshow, 1);
  EXPECT_EQ(e.hasText, 0);
  EXPECT_EQ(e.audioMode, -1);

  drm::ServiceSlot& bare = p.services[2];
  bare.serviceId = 5;
  bare.isDataService = 1;
  // A data service without components still gets a generic name.
  EXPECT_EQ(BuildServiceInfo(2, p).dataApplications, "Data");
  // An index far beyond the slots filled here gives service id 0.
  EXPECT_EQ(BuildServiceInfo(9, p).serviceId, 0u);
}

}  // namespace
}  // namespace mivo::pipeline
