#include "drm/data/AnnouncementSwitcher.h"

#include <gtest/gtest.h>

#include <cmath>

#include "drm/data/AfsController.h"

namespace drm {
namespace {

constexpr std::uint16_t kWarning = AnnouncementSwitcher::kWarningAlarmBit;

AfAnnouncementEntry Entry(std::uint8_t shortIdFlags, std::uint8_t otherService, std::uint8_t id, std::uint16_t support,
                          std::uint16_t switching) {
  AfAnnouncementEntry e;
  e.shortIdFlags = shortIdFlags;
  e.otherService = otherService;
  e.announcementId = id;
  e.supportFlags = support;
  e.switchingFlags = switching;
  return e;
}

OtherServiceFrequencyEntry Source(std::uint8_t id, std::int32_t kHz, std::int32_t validity, std::uint8_t hasFrequency = 1) {
  OtherServiceFrequencyEntry q;
  q.service.announcementIdFlag = 1;
  q.service.shortOrAnnouncementId = id;
  q.systemName = "DRM";
  q.hasFrequency = hasFrequency;
  q.frequencyKhz = kHz;
  q.frequencyText = std::to_string(kHz) + " kHz";
  q.validity = validity;
  return q;
}

TEST(AnnouncementSwitcherTest, RetunesToTheFirstUsableSourceAndReturnsOnceWhenTheWarningEnds) {
  AnnouncementSwitcher sw;
  AfSnapshot s;
  s.announcements = {Entry(0x1, 1, 5, kWarning, kWarning)};
  // Wrong id, not valid, no frequency, frequency 0: all skipped; validity -1 counts as usable.
  s.announcementSources = {Source(4, 6000, 1), Source(5, 7000, 0), Source(5, 7100, 1, 0), Source(5, 0, 1),
                           Source(5, 9630, -1), Source(5, 11000, 1)};
  AnnouncementAction a = sw.Update(s, 0, 6095);
  EXPECT_EQ(a.kind, AnnouncementAction::kRetune);
  EXPECT_EQ(a.service, -1);
  EXPECT_EQ(a.kHz, 9630);
  AnnouncementStatus st = sw.GetStatus();
  EXPECT_EQ(st.active, 1);
  EXPECT_EQ(st.type, kWarning);
  EXPECT_EQ(st.announcementId, 5);
  EXPECT_EQ(st.targetShortId, -1);
  EXPECT_EQ(st.targetLabel, "DRM 9630 kHz");
  EXPECT_EQ(st.returnService, 0);
  EXPECT_EQ(st.returnKhz, 6095);

  // While the bit stays set nothing more happens, even when the tuned frequency and the
  // selection change (the return point is not refreshed).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sw.Update(s, 0, 9630).kind, AnnouncementAction::kNone);

  s.announcements[0].switchingFlags = 0;
  a = sw.Update(s, 0, 9630);
  EXPECT_EQ(a.kind, AnnouncementAction::kReturn);
  EXPECT_EQ(a.service, 0);
  EXPECT_EQ(a.kHz, 6095);
  EXPECT_EQ(sw.GetStatus().active, 0);
  EXPECT_EQ(sw.GetStatus().type, 0);
  EXPECT_EQ(sw.Update(s, 0, 6095).kind, AnnouncementAction::kNone);
}

TEST(AnnouncementSwitcherTest, NoSourceIsRememberedAndTheNextUpdateTriesAgain) {
  AnnouncementSwitcher sw;
  AfSnapshot s;
  s.announcements = {Entry(0xF, 1, 2, kWarning, kWarning)};
  EXPECT_EQ(sw.Update(s, 1, 1000).kind, AnnouncementAction::kNone);
  EXPECT_EQ(sw.GetStatus().noSource, 1);
  EXPECT_EQ(sw.GetStatus().active, 0);
  EXPECT_EQ(sw.GetStatus().type, 0);
  s.announcementSources = {Source(2, 15110, 1)};
  const AnnouncementAction a = sw.Update(s, 1, 1000);
  EXPECT_EQ(a.kind, AnnouncementAction::kRetune);
  EXPECT_EQ(a.kHz, 15110);
  EXPECT_EQ(sw.GetStatus().noSource, 0);
}

TEST(AnnouncementSwitcherTest, OnlyEntriesOfTheSelectedServiceCount) {
  struct Case {
    const char* what;
    std::vector<AfAnnouncementEntry> entries;
    std::int32_t selected;
    std::int32_t kind;
    std::uint16_t supported, switching;
  };
  const std::vector<Case> cases = {
      {"warning inside the multiplex is the EWF monitor's", {Entry(0xF, 0, 1, kWarning, kWarning)}, 0, 0, kWarning, kWarning},
      {"switching without support", {Entry(0xF, 1, 1, 0x1, kWarning | 0x1)}, 0, 0, 0x1, 0x1},
      {"flags of another service", {Entry(0x2, 1, 1, kWarning, kWarning)}, 0, 0, 0, 0},
      {"no selection: every entry counts", {Entry(0x2, 1, 1, kWarning, kWarning)}, -1, 2, kWarning, kWarning},
      {"index -2 is no selection", {Entry(0x2, 1, 1, kWarning, kWarning)}, -2, 2, kWarning, kWarning},
      {"index 4 matches nothing", {Entry(0xFF, 1, 1, kWarning, kWarning)}, 4, 0, 0, 0},
      {"index 1000 matches nothing", {Entry(0xFF, 1, 1, kWarning, kWarning)}, 1000, 0, 0, 0},
      {"empty snapshot", {}, 0, 0, 0, 0},
      {"first matching entry decides", {Entry(0x1, 0, 1, kWarning, kWarning), Entry(0x1, 1, 1, kWarning, kWarning)}, 0, 0,
       kWarning, kWarning},
  };
  for (const Case& c : cases) {
    AnnouncementSwitcher sw;
    AfSnapshot s;
    s.announcements = c.entries;
    s.announcementSources = {Source(1, 5000, 1)};
    EXPECT_EQ(sw.Update(s, c.selected, 6000).kind, c.kind) << c.what;
    EXPECT_EQ(sw.GetStatus().supported, c.supported) << c.what;
    EXPECT_EQ(sw.GetStatus().switching, c.switching) << c.what;
  }
}

TEST(AnnouncementSwitcherTest, SettingsAreOnlyStored) {
  AnnouncementSwitcher sw;
  sw.SetSettings(true, false, true, false);
  const AnnouncementSwitcher::Settings s = sw.GetSettings();
  EXPECT_EQ(s.traffic, 1);
  EXPECT_EQ(s.news, 0);
  EXPECT_EQ(s.weather, 1);
  EXPECT_EQ(s.fourth, 0);
  // Warnings switch whatever the kinds say.
  sw.SetSettings(false, false, false, false);
  AfSnapshot snap;
  snap.announcements = {Entry(0x1, 1, 3, kWarning, kWarning)};
  snap.announcementSources = {Source(3, 7300, 1)};
  EXPECT_EQ(sw.Update(snap, 0, 6000).kind, AnnouncementAction::kRetune);
}

class CountingTuner : public AfsTunerInterface {
 public:
  std::int32_t CurrentFrequencyKhz() override { return 6095; }
  bool Retune(std::uint32_t) override {
    ++retunes;
    return true;
  }
  int retunes = 0;
};

TEST(AfsControllerTest, DefaultsAndTheRecoveredSnrRule) {
  AfsController c;
  AfsSettings d = c.GetSettings();
  EXPECT_EQ(d.autoSwitch, 0);
  EXPECT_DOUBLE_EQ(d.degradedSnrDb, 8.0);
  EXPECT_DOUBLE_EQ(d.recoveredSnrDb, 12.0);
  EXPECT_EQ(d.badEvaluations, 8);
  EXPECT_EQ(d.verificationAttempts, 20);
  EXPECT_EQ(d.minimumIntervalMs, 15000);
  EXPECT_EQ(d.allowAltProgramme, 0);

  for (const double recovered : {7.0, 8.0, std::nan("")}) {
    AfsSettings s;
    s.recoveredSnrDb = recovered;
    c.SetSettings(s);
    EXPECT_DOUBLE_EQ(c.GetSettings().recoveredSnrDb, 10.0) << recovered;
  }
  AfsSettings s;
  s.recoveredSnrDb = 8.5;
  c.SetSettings(s);
  EXPECT_DOUBLE_EQ(c.GetSettings().recoveredSnrDb, 8.5);
}

TEST(AfsControllerTest, WithoutAutomaticSwitchingNothingIsKeptOrSwitched) {
  AfsController c;
  CountingTuner tuner;
  c.SetTuner(&tuner);
  c.SetSuspended(true);
  EXPECT_TRUE(c.Suspended());
  c.NotifyTransmissionDiscontinued();
  EXPECT_TRUE(c.TransmissionStopMarked());
  AfSnapshot s;
  s.announcements = {Entry(0x1, 1, 3, kWarning, kWarning)};
  c.Update(s, AfsReceptionQuality{}, 0, 1000);
  EXPECT_FALSE(c.TransmissionStopMarked());
  EXPECT_EQ(c.EvaluationState(), 0);
  EXPECT_EQ(c.TakeSwitchedService(), 0u);
  EXPECT_EQ(tuner.retunes, 0);
  EXPECT_FALSE(tuner.CanScanInBackground());
}

}  // namespace
}  // namespace drm
