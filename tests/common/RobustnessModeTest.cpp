#include "common/RobustnessMode.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using mivo::RobustnessMode;

// Numbers and letters from outside: a record's byte, an option, a log. Anything out of range is
// "not known", never a mode.
TEST(RobustnessModeTest, NumbersAndLettersFromOutsideNameAModeOrNone) {
  const struct {
    long long code;
    RobustnessMode mode;
  } codes[] = {{0, RobustnessMode::A},    {1, RobustnessMode::B},    {2, RobustnessMode::C},
               {3, RobustnessMode::D},    {4, RobustnessMode::E},    {5, RobustnessMode::None},
               {6, RobustnessMode::None}, {-1, RobustnessMode::None}, {255, RobustnessMode::None},
               {LLONG_MIN, RobustnessMode::None}, {LLONG_MAX, RobustnessMode::None}};
  for (const auto& c : codes) EXPECT_EQ(mivo::ModeFromCode(c.code), c.mode) << c.code;

  const struct {
    char letter;
    RobustnessMode mode;
  } letters[] = {{'A', RobustnessMode::A}, {'e', RobustnessMode::E}, {'c', RobustnessMode::C},
                 {'E', RobustnessMode::E}, {'F', RobustnessMode::None}, {'@', RobustnessMode::None},
                 {'?', RobustnessMode::None}, {'\0', RobustnessMode::None}, {'0', RobustnessMode::None}};
  for (const auto& l : letters) EXPECT_EQ(mivo::ModeFromLetter(l.letter), l.mode) << static_cast<int>(l.letter);
}

// What each mode says of itself: its letter, its number on the wire, its row in a table per
// mode and its transmission frame; a mode not known has a letter and a number of its own and
// the DRM30 frame.
TEST(RobustnessModeTest, EachModeHasItsLetterNumberRowAndFrame) {
  const struct {
    RobustnessMode mode;
    char letter;
    int code;
    long long frameMs;
    double frameSeconds;
  } modes[] = {{RobustnessMode::A, 'A', 0, 400, 0.4}, {RobustnessMode::B, 'B', 1, 400, 0.4},
               {RobustnessMode::C, 'C', 2, 400, 0.4}, {RobustnessMode::D, 'D', 3, 400, 0.4},
               {RobustnessMode::E, 'E', 4, 100, 0.1}, {RobustnessMode::None, '?', 5, 400, 0.4}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.letter);
    EXPECT_EQ(mivo::RobustnessModeLetter(m.mode), m.letter);
    EXPECT_EQ(mivo::ModeCode(m.mode), m.code);
    EXPECT_EQ(mivo::TransmissionFrameMs(m.mode), m.frameMs);
    EXPECT_DOUBLE_EQ(mivo::TransmissionFrameSeconds(m.mode), m.frameSeconds);
    EXPECT_EQ(mivo::IsKnownMode(m.mode), m.mode != RobustnessMode::None);
    if (!mivo::IsKnownMode(m.mode)) continue;
    EXPECT_LT(mivo::ModeIndex(m.mode), mivo::kRobustnessModeCount);
    EXPECT_EQ(mivo::ModeIndex(m.mode), static_cast<std::size_t>(m.code));
    // What is written is read back as the same mode.
    EXPECT_EQ(mivo::ModeFromCode(mivo::ModeCode(m.mode)), m.mode);
    EXPECT_EQ(mivo::ModeFromLetter(mivo::RobustnessModeLetter(m.mode)), m.mode);
  }
}

}  // namespace
