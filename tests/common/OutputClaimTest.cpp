// The claims' own cases the programs' table does not reach: what a claim leaves behind when it
// lets go (a file it made and the run left empty, kept or taken away; a file of the user's never;
// a file put in its place meanwhile never), and a file claimed twice in one process (two
// descriptors lock against each other as two runs do).
#include "common/OutputClaim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mivo::OutputClaims;

TEST(OutputClaimTest, LettingGoTakesAwayOnlyTheEmptyFilesTheClaimsMade) {
  const mivo::test::TempDir dir("claim");
  const fs::path d = dir.path;
  mivo::test::WriteAll(d / "users.wav", "");  // the user's, empty: never taken away
  {
    OutputClaims claims;
    claims.Named("--audio", (d / "users.wav").string());
    claims.Named("--audio", (d / "unwritten.wav").string());
    claims.Named("--audio", (d / "written.wav").string());
    claims.Named("--log", (d / "quiet.log").string(), OutputClaims::IfEmpty::kStay);
    claims.Fresh("--out", (d / "empty.msc").string());
    claims.Fresh("--out", (d / "replaced.msc").string());
    ASSERT_EQ(claims.Refuse("test"), 0) << claims.Problem();
    mivo::test::WriteAll(d / "written.wav", "RIFF");
    fs::remove(d / "replaced.msc");
    mivo::test::WriteAll(d / "replaced.msc", "");  // another's now, though empty
    claims.Keep();
  }
  EXPECT_TRUE(fs::exists(d / "users.wav"));
  EXPECT_FALSE(fs::exists(d / "unwritten.wav")) << "a WAV of no bytes was left";
  EXPECT_EQ(mivo::test::ReadAll(d / "written.wav"), "RIFF");
  EXPECT_TRUE(fs::exists(d / "quiet.log"));
  EXPECT_TRUE(fs::exists(d / "empty.msc")) << "the run went ahead: its empty dump stays";
  EXPECT_TRUE(fs::exists(d / "replaced.msc"));
}

TEST(OutputClaimTest, ARefusalTakesBackWhatTheClaimsMadeAndASecondClaimOnAFileIsRefused) {
  const mivo::test::TempDir dir("claim-refused");
  const fs::path d = dir.path;
  mivo::test::WriteAll(d / "taken.msc", "the user's");
  OutputClaims first;
  first.Named("--audio", (d / "a.wav").string());
  ASSERT_EQ(first.Refuse("test"), 0);
  {
    OutputClaims second;
    second.Named("--log", (d / "b.log").string(), OutputClaims::IfEmpty::kStay);
    second.Folder((d / "out").string());
    second.Fresh("--out", (d / "out" / "stream0.msc").string());
    second.Named("--audio", (d / "a.wav").string());
    second.Fresh("--out", (d / "taken.msc").string());  // after the first refusal: nothing more is tried
    EXPECT_NE(second.Problem().find("another run"), std::string::npos) << second.Problem();
    EXPECT_EQ(second.Refuse("test"), 2);
  }
  EXPECT_FALSE(fs::exists(d / "b.log"));
  EXPECT_FALSE(fs::exists(d / "out" / "stream0.msc"));
  EXPECT_TRUE(fs::exists(d / "a.wav")) << "the first run's file went with the second's refusal";
  EXPECT_EQ(mivo::test::ReadAll(d / "taken.msc"), "the user's");

  OutputClaims third;
  third.Fresh("--out", (d / "taken.msc").string());
  EXPECT_NE(third.Problem().find("exists already"), std::string::npos) << third.Problem();
  OutputClaims fourth;
  fourth.Folder((d / "taken.msc").string());
  EXPECT_NE(fourth.Problem().find("cannot write to"), std::string::npos) << fourth.Problem();
}

}  // namespace
