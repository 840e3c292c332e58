// drm-decode's record of the MOT objects checks the files once the run is over: an entry keeps
// its file only while that file holds exactly the entry's last bytes.
#include "tools/drm-decode/MotObjectLog.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/TempDir.h"

namespace drm::tools {
namespace {

MotObject Object(std::int32_t tid, const std::string& file, const std::string& bytes) {
  MotObject o;
  o.transportId = tid;
  o.valid = true;
  o.contentName = "x.jpg";
  o.body.assign(bytes.begin(), bytes.end());
  o.file = file;
  return o;
}

TEST(MotObjectLogTest, FilesAreCheckedAtTheEndOfTheRun) {
  mivo::test::TempDir dir("mot-log");
  const std::string kept = (dir.path / "kept.jpg").string(), replaced = (dir.path / "replaced.jpg").string(),
                    gone = (dir.path / "gone.jpg").string(), grown = (dir.path / "grown.jpg").string(),
                    updated = (dir.path / "updated.jpg").string();
  struct Case {
    std::int32_t tid;
    std::string file, logged, onDiskAtEnd;  // onDiskAtEnd empty: the file is removed
    bool stays;
  };
  const std::vector<Case> cases = {
      {1, kept, "abcdef", "abcdef", true},
      {2, replaced, "abcdef", "abcdeF", false},  // same size, other bytes
      {3, gone, "abcdef", "", false},
      {4, grown, "abcdef", "abcdefg", false},
      {5, "", "abcdef", "", false},  // never exported
  };
  MotObjectLog log;
  for (const Case& c : cases) {
    if (!c.file.empty()) mivo::test::WriteAll(c.file, c.logged);  // as the export left it
    log.Add(0, 0, Object(c.tid, c.file, c.logged));
  }
  // An object completed again with new bytes: the record follows the last ones.
  mivo::test::WriteAll(updated, "old");
  log.Add(0, 1, Object(6, updated, "old"));
  log.Add(0, 1, Object(6, updated, "newer"));
  mivo::test::WriteAll(updated, "newer");
  for (const Case& c : cases) {
    if (c.file.empty()) continue;
    if (c.onDiskAtEnd.empty())
      std::filesystem::remove(c.file);
    else
      mivo::test::WriteAll(c.file, c.onDiskAtEnd);
  }
  log.Verify();
  ASSERT_EQ(log.Records().size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tid);
    EXPECT_EQ(log.Records()[i].file, cases[i].stays ? cases[i].file : "");
  }
  EXPECT_EQ(log.Records().back().file, updated);
  EXPECT_EQ(log.Records().back().completed, 2);
  EXPECT_EQ(log.Records().back().size, 5u);
}

}  // namespace
}  // namespace drm::tools
