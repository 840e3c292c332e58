#include "common/RegularFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mivo::OverLimit;
using mivo::ReadRegularFile;
using mivo::RegularFileRead;
using mivo::test::TempDir;
using mivo::test::WriteAll;

// What sits at the path, and what a read bounded to 8 bytes gives in either mode. A FIFO with no
// writer would hold a blocking open for ever: the test finishing is part of the check.
TEST(RegularFileTest, OnlyARegularFileIsReadAndNeverPastTheBound) {
  TempDir d("regular-file");
  WriteAll(d.path / "short", "abc");
  WriteAll(d.path / "exact", "12345678");
  WriteAll(d.path / "long", "123456789");
  WriteAll(d.path / "empty", "");
  fs::create_directory(d.path / "folder");
  ASSERT_EQ(::mkfifo((d.path / "fifo").c_str(), 0600), 0);
  fs::create_symlink("short", d.path / "link-to-file");
  fs::create_symlink("fifo", d.path / "link-to-fifo");
  fs::create_symlink("nothing", d.path / "dangling");

  struct Case {
    std::string path;
    OverLimit over;
    RegularFileRead::Code code;
    const char* bytes;
  };
  const std::string p = d.path.string() + "/";
  const Case cases[] = {
      {p + "short", OverLimit::kRefuse, RegularFileRead::kOk, "abc"},
      {p + "exact", OverLimit::kRefuse, RegularFileRead::kOk, "12345678"},
      {p + "long", OverLimit::kRefuse, RegularFileRead::kTooLarge, ""},
      {p + "long", OverLimit::kReadHead, RegularFileRead::kOk, "12345678"},
      {p + "empty", OverLimit::kRefuse, RegularFileRead::kOk, ""},
      {p + "link-to-file", OverLimit::kRefuse, RegularFileRead::kOk, "abc"},
      {p + "missing", OverLimit::kRefuse, RegularFileRead::kMissing, ""},
      {p + "dangling", OverLimit::kReadHead, RegularFileRead::kMissing, ""},
      {p + "folder", OverLimit::kReadHead, RegularFileRead::kFolder, ""},
      {p + "fifo", OverLimit::kReadHead, RegularFileRead::kNotRegular, ""},
      {p + "link-to-fifo", OverLimit::kRefuse, RegularFileRead::kNotRegular, ""},
      {"/dev/zero", OverLimit::kReadHead, RegularFileRead::kNotRegular, ""},
      {p + "short/below-a-file", OverLimit::kRefuse, RegularFileRead::kFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.over == OverLimit::kRefuse ? " (refuse)" : " (head)"));
    const RegularFileRead r = ReadRegularFile(c.path, 8, c.over);
    EXPECT_EQ(r.code, c.code) << r.error;
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.ok(), r.error.empty()) << r.error;
  }
}

// A file much larger than its bound costs no more than the bound: the head is read, the whole
// is refused before a byte is read.
TEST(RegularFileTest, ALargeFileIsBoundedNotReadWhole) {
  TempDir d("regular-file");
  const fs::path big = d.path / "big";
  WriteAll(big, std::string(1 << 20, 'x') + "tail");
  const RegularFileRead head = ReadRegularFile(big, 4096, OverLimit::kReadHead);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.bytes, std::string(4096, 'x'));
  const RegularFileRead refused = ReadRegularFile(big, 4096);
  EXPECT_EQ(refused.code, RegularFileRead::kTooLarge);
  EXPECT_NE(refused.error.find("4096"), std::string::npos) << refused.error;
  const RegularFileRead whole = ReadRegularFile(big, (1 << 20) + 4);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.bytes.size(), (1u << 20) + 4);
  EXPECT_EQ(whole.bytes.substr(whole.bytes.size() - 4), "tail");
}

}  // namespace
