#include "pipeline/ReceptionChoice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mivo::pipeline {
namespace {

// Each of the five texts names its mode and is that mode's text; any other text names none (case,
// spaces and the older names count).
TEST(ReceptionChoiceTest, TextsRoundTripAndOthersAreRefused) {
  const struct {
    const char* text;
    ReceptionMode mode;
  } cases[] = {
      {"drm", ReceptionMode::kDrm}, {"drm30", ReceptionMode::kDrm30}, {"drm+", ReceptionMode::kDrmPlus},
      {"am", ReceptionMode::kAm},   {"fm", ReceptionMode::kFm},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReceptionModeFromText(c.text), c.mode) << c.text;
    EXPECT_EQ(ReceptionModeText(c.mode), c.text);
  }
  for (const char* other : {"", "DRM", "Am", "drm30 ", " fm", "drmplus", "drm 30", "cdr", "auto", "0", "drm\n"})
    EXPECT_FALSE(ReceptionModeFromText(other)) << other;
  EXPECT_FALSE(ReceptionModeFromText(std::string("am\0", 3))) << "a text with a NUL after a mode's name";
}

// The DRM variant: the listener's DRM30 or DRM+ whatever the frequency; DRM left open (and AM and
// FM) DRM+ from 64 MHz, DRM30 below.
TEST(ReceptionChoiceTest, DrmVariantRule) {
  const struct {
    ReceptionMode mode;
    double khz;
    ReceptionMode variant;
  } cases[] = {
      {ReceptionMode::kDrm, 63999.999, ReceptionMode::kDrm30}, {ReceptionMode::kDrm, 64000.0, ReceptionMode::kDrmPlus},
      {ReceptionMode::kDrm, 0.0, ReceptionMode::kDrm30},       {ReceptionMode::kDrm30, 98000.0, ReceptionMode::kDrm30},
      {ReceptionMode::kDrmPlus, 6095.0, ReceptionMode::kDrmPlus}, {ReceptionMode::kAm, 98000.0, ReceptionMode::kDrmPlus},
      {ReceptionMode::kFm, 1440.0, ReceptionMode::kDrm30},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DrmVariantFor(c.mode, c.khz), c.variant) << ReceptionModeText(c.mode) << " " << c.khz;
}

// The wide rate for FM, for DRM+ chosen, or for the variant taken from 64 MHz and above (in any
// mode); the narrow one otherwise, including DRM30 held on VHF.
TEST(ReceptionChoiceTest, InputRateRule) {
  const struct {
    ReceptionMode mode;
    double khz;
    std::int32_t rate;
  } cases[] = {
      {ReceptionMode::kDrm, 63999.999, 48000},
      {ReceptionMode::kDrm, 64000.0, 192000},
      {ReceptionMode::kAm, 98000.0, 192000},
      {ReceptionMode::kDrm30, 98000.0, 48000},
      {ReceptionMode::kDrmPlus, 6095.0, 192000},
      {ReceptionMode::kFm, 6095.0, 192000},
      {ReceptionMode::kFm, 0.0, 192000},
      {ReceptionMode::kAm, 1440.0, 48000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InputRateFor(c.mode, c.khz), c.rate) << ReceptionModeText(c.mode) << " " << c.khz;
  EXPECT_FALSE(IsDrmPlusFrequency(63999.999));
  EXPECT_TRUE(IsDrmPlusFrequency(64000.0));
}

}  // namespace
}  // namespace mivo::pipeline
