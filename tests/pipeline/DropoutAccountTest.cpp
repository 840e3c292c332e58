#include "pipeline/DropoutAccount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pipeline/SoundCard.h"

namespace mivo::pipeline {
namespace {

constexpr int kRate = 48000;

struct Account {
  Account() {
    account.Attach(&card);
    account.SetFormat(kRate, 2);
  }
  SoundCard card{nullptr};
  DropoutAccount account;
};

// A pull of 512 stereo frames at the listener's time `at` (frames): `take` floats from the ring.
void Pull(Account& a, std::uint64_t at, std::size_t take, bool hostUnderflow) {
  constexpr std::size_t kFloats = 1024;
  const bool shortRing = take < kFloats;
  a.account.CountPull(shortRing, hostUnderflow);
  a.account.NotePulled(at, kFloats, kFloats, take, shortRing, hostUnderflow);
}

TEST(DropoutAccountTest, EachShortPullIsAGapAndNearSilencesAreOneDropout) {
  struct Case {
    const char* what;
    std::uint64_t secondAt;  // frames; 0: one pull only
    std::size_t take;
    bool hostUnderflow;
    std::uint64_t underruns, dropouts;
    double silentS;
  };
  const Case cases[] = {
      {"a half-empty ring: the missing half", 0, 512, false, 1, 1, 256.0 / kRate},
      {"a host underflow with a full ring: about one pull", 0, 1024, true, 1, 1, 512.0 / kRate},
      {"a full pull is no gap", 0, 1024, false, 0, 0, 0.0},
      {"two short pulls 0.2 s apart: one dropout", 48000 + 9600, 0, false, 2, 1, 1024.0 / kRate},
      {"two short pulls 0.5 s apart: two dropouts", 48000 + 24000, 0, false, 2, 2, 1024.0 / kRate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Account a;
    Pull(a, 48000, c.take, c.hostUnderflow);
    if (c.secondAt != 0) Pull(a, c.secondAt, c.take, c.hostUnderflow);
    EXPECT_EQ(a.account.Underruns(), c.hostUnderflow ? 0u : c.underruns);
    EXPECT_EQ(a.account.HostUnderflows(), c.hostUnderflow ? c.underruns : 0u);
    EXPECT_EQ(a.card.Underruns(), c.underruns);
    EXPECT_EQ(a.card.Dropouts(), c.dropouts);
    EXPECT_NEAR(a.card.DropoutSeconds(), c.silentS, 2e-6);
  }
}

TEST(DropoutAccountTest, LostAudioCountsOnlyAfterSoundAndOnlyItsSilentPart) {
  const std::vector<float> loud(2 * 4800, 0.5f), quiet(2 * 4800, 0.0f);
  Account a;
  // Lost and silent before any sound: the output's start, not a dropout.
  a.account.NoteBlock(0, quiet.data(), 4800, true);
  EXPECT_FALSE(a.account.SoundQueued());
  EXPECT_EQ(a.card.Dropouts(), 0u);
  a.account.NoteBlock(4800, loud.data(), 4800, false);
  EXPECT_TRUE(a.account.SoundQueued());
  // Lost audio still heard is concealed; its silent part is one dropout.
  a.account.NoteBlock(9600, loud.data(), 4800, true);
  a.account.NoteBlock(14400, quiet.data(), 4800, true);
  EXPECT_NEAR(a.card.ConcealedSeconds(), 0.1, 1e-6);
  EXPECT_EQ(a.card.Dropouts(), 1u);
  EXPECT_NEAR(a.card.DropoutSeconds(), 0.1, 1e-6);
  // The ring running dry just after it lengthens that dropout.
  Pull(a, 19200, 0, false);
  EXPECT_EQ(a.card.Dropouts(), 1u);
  EXPECT_NEAR(a.card.DropoutSeconds(), 0.1 + 512.0 / kRate, 1e-6);
}

}  // namespace
}  // namespace mivo::pipeline
