// The install id file and the move of the legacy data folder, on a temporary XDG data home.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/InstallId.h"
#include "testkit/TempDir.h"

namespace mivo {
namespace {

namespace fs = std::filesystem;

class InstallIdFileTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("XDG_DATA_HOME", dir_.path.c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      setenv("XDG_DATA_HOME", old_.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  fs::path IdFile() const { return dir_.path / "MIVO" / "install_id.txt"; }

  test::TempDir dir_{"installid"};
  bool had_ = false;
  std::string old_;
};

TEST(InstallIdTest, ValidIds) {
  EXPECT_TRUE(IsValidInstallId("HXR-0000-FFFF-09AF"));
  for (const char* bad : {"HXR-0000-FFFF-09af", "HXR-0000-FFFF-09A", "HXR-0000-FFFF-09AF0", "hxr-0000-FFFF-09AF",
                          "HXR-0000FFFF-09AF-", "HXR_0000-FFFF-09AF", "HXR-00G0-FFFF-09AF", "HXR-0000-FFFF-09A\n",
                          ""})
    EXPECT_FALSE(IsValidInstallId(bad)) << bad;
}

TEST(InstallIdTest, FileStart) {
  struct Case {
    std::string bytes;
    const char* id;
  };
  const std::string id = "HXR-1234-ABCD-0F0F";
  const Case cases[] = {
      {id, "HXR-1234-ABCD-0F0F"},
      {id + " \t\r \r", "HXR-1234-ABCD-0F0F"},
      {id + "\r\nHXR-0000-0000-0000", "HXR-1234-ABCD-0F0F"},
      {id + std::string(kInstallIdReadBytes - id.size(), ' '), ""},  // no line end within the bound
      {id + std::string(kInstallIdReadBytes - id.size() - 1, ' ') + "\n", "HXR-1234-ABCD-0F0F"},
      {"\n" + id, ""},
      {id + "\v", ""},
      {std::string("HXR-1234-ABCD-0F0F\0", 19), ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallIdFromFileStart(c.bytes), c.id) << c.bytes.size();
}

TEST_F(InstallIdFileTest, AValidFileIsKeptAsItStands) {
  for (const char* body : {"HXR-1234-ABCD-0F0F", "HXR-1234-ABCD-0F0F \t\r", "HXR-1234-ABCD-0F0F\r\nrest",
                                 "HXR-1234-ABCD-0F0F\n"}) {
    fs::create_directories(IdFile().parent_path());
    test::WriteAll(IdFile(), body);
    EXPECT_EQ(LoadOrCreateInstallId(), "HXR-1234-ABCD-0F0F");
    EXPECT_EQ(test::ReadAll(IdFile()), body);  // not rewritten
  }
}

TEST_F(InstallIdFileTest, ABadFileGetsANewIdWrittenWithoutLineEnd) {
  const std::string huge = "HXR-1234-ABCD-0F0F" + std::string(1 << 20, ' ') + "X";
  for (const std::string& body : {std::string(), std::string("hxr-1234-abcd-0f0f"), std::string("HXR-1234ABCD-0F0F"),
                                 std::string("HXR-1234-ABCD-0F0FX"), std::string("\0\xff\x01garbage", 11),
                                 std::string(" HXR-1234-ABCD-0F0F"), huge}) {
    fs::create_directories(IdFile().parent_path());
    test::WriteAll(IdFile(), body);
    const std::string id = LoadOrCreateInstallId();
    EXPECT_TRUE(IsValidInstallId(id)) << id;
    EXPECT_TRUE(test::ReadAll(IdFile()) == id) << "case of " << body.size() << " bytes";
    EXPECT_EQ(LoadOrCreateInstallId(), id);  // and kept from then on
  }
}

TEST_F(InstallIdFileTest, NoFolderIsMadeAndAnUnwritableFileStillGivesAnId) {
  const std::string first = LoadOrCreateInstallId();
  EXPECT_TRUE(IsValidInstallId(first));
  EXPECT_EQ(test::ReadAll(IdFile()), first);
  // A folder in place of the file: neither readable nor writable as a file.
  fs::remove(IdFile());
  fs::create_directory(IdFile());
  const std::string a = LoadOrCreateInstallId();
  EXPECT_TRUE(IsValidInstallId(a));
}

// A FIFO at the id's name is not read (opening it would wait for a writer); the new id replaces
// it whole through a temporary file, and nothing else is left in the folder.
TEST_F(InstallIdFileTest, AFifoIsNotReadAndTheNewIdReplacesItWhole) {
  fs::create_directories(IdFile().parent_path());
  ASSERT_EQ(::mkfifo(IdFile().c_str(), 0600), 0);
  const std::string id = LoadOrCreateInstallId();
  EXPECT_TRUE(IsValidInstallId(id)) << id;
  EXPECT_TRUE(fs::is_regular_file(IdFile()));
  EXPECT_EQ(test::ReadAll(IdFile()), id);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(IdFile().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(InstallIdFileTest, TheLegacyFolderMovesOnlyWhenTheNewOneIsMissing) {
  const fs::path legacy = dir_.path / "HXR400Free", current = dir_.path / "MIVO";
  fs::create_directories(legacy);
  test::WriteAll(legacy / "frontend.txt", "airspy");
  MigrateDataFolder();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(test::ReadAll(current / "frontend.txt"), "airspy");

  // Both exist: nothing moves.
  fs::create_directories(legacy);
  test::WriteAll(legacy / "frontend.txt", "rtlsdr");
  MigrateDataFolder();
  EXPECT_EQ(test::ReadAll(legacy / "frontend.txt"), "rtlsdr");
  EXPECT_EQ(test::ReadAll(current / "frontend.txt"), "airspy");

  // Neither: nothing is made.
  fs::remove_all(legacy);
  fs::remove_all(current);
  MigrateDataFolder();
  EXPECT_FALSE(fs::exists(current));
}

}  // namespace
}  // namespace mivo
