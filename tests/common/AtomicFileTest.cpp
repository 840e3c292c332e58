#include "common/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/XdgDirs.h"
#include "testkit/TempDir.h"

namespace fs = std::filesystem;
using mivo::test::ReadAll;
using mivo::test::TempDir;

TEST(AtomicFileTest, ReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
  TempDir d;
  const fs::path f = d.path / "a.json";
  ASSERT_TRUE(mivo::WriteFileAtomically(f, "old").ok());
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_TRUE(mivo::WriteFileAtomically(f, "new text").ok());
  EXPECT_EQ(ReadAll(f), "new text");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(AtomicFileTest, SymlinkedFileIsReplacedAtItsRealPath) {
  TempDir d;
  fs::create_directory(d.path / "real");
  const fs::path target = d.path / "real" / "s.json";
  const fs::path link = d.path / "s.json";
  fs::create_symlink("real/s.json", link);  // dangling until the first write
  ASSERT_TRUE(mivo::WriteFileAtomically(link, "one").ok());
  ASSERT_TRUE(mivo::WriteFileAtomically(link, "two").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(target), "two");
}

TEST(AtomicFileTest, MissingFolderIsCannotCreate) {
  TempDir d;
  const auto r = mivo::WriteFileAtomically(d.path / "no" / "such" / "f", "x");
  EXPECT_EQ(r.code, mivo::AtomicWriteResult::kCannotCreate);
  EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
}

TEST(AtomicFileTest, XdgFoldersFollowTheEnvironment) {
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = oldConfig ? oldConfig : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(mivo::XdgConfigHome(), "/x/cfg");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);  // only absolute values count
  ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(mivo::XdgConfigHome(), std::string(std::getenv("HOME")) + "/.config");
  if (oldConfig) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");

  const char* oldData = std::getenv("XDG_DATA_HOME");
  const std::string savedData = oldData ? oldData : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(mivo::LocalDataFolder(), "/x/data/MIVO");
  if (oldData) ::setenv("XDG_DATA_HOME", savedData.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");

  TempDir d;
  EXPECT_TRUE(mivo::MakeDirs((d.path / "a" / "b" / "c").string()));
  EXPECT_TRUE(fs::is_directory(d.path / "a" / "b" / "c"));
  EXPECT_FALSE(mivo::MakeDirs("/dev/null/x"));
}
