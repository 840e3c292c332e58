#include "common/BackgroundFileWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "testkit/TempDir.h"

namespace fs = std::filesystem;
using mivo::BackgroundFileWriter;
using mivo::test::ReadAll;
using mivo::test::TempDir;

namespace {

std::size_t FilesIn(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// Nothing handed in is lost: Flush, Stop and the destructor each leave every file with the
// content handed in last, and the thread comes back after a Stop.
TEST(BackgroundFileWriterTest, FlushStopAndDestructionLeaveTheLastContentOnDisk) {
  TempDir d;
  const fs::path a = d.path / "a.cache", b = d.path / "b.cache";
  {
    BackgroundFileWriter w("Test", "not written");
    w.Write(a, "one");
    w.Flush();
    EXPECT_EQ(ReadAll(a), "one");
    w.Write(a, "two");
    w.Stop();
    EXPECT_EQ(ReadAll(a), "two");
    w.Write(a, "three");
    w.Write(b, "bee");
  }
  EXPECT_EQ(ReadAll(a), "three");
  EXPECT_EQ(ReadAll(b), "bee");
  EXPECT_EQ(FilesIn(d.path), 2u) << "no temporary file left behind";
}

// Content that arrives while older content of the same file waits or is being written never ends
// up under the older one, also while another thread waits for the writes.
TEST(BackgroundFileWriterTest, TheNewestOfManyQuickWritesWins) {
  TempDir d;
  const fs::path f = d.path / "f.cache";
  // Lengths differ, so a newer file written over an older one's leftovers would show.
  const auto version = [](int i) { return std::string(static_cast<std::size_t>(i % 7) + 1, 'x') + std::to_string(i); };
  BackgroundFileWriter w("Test", "not written");
  w.Start();
  std::thread flusher([&] {
    for (int i = 0; i < 20; ++i) w.Flush();
  });
  for (int i = 0; i <= 200; ++i) w.Write(f, version(i));
  flusher.join();
  w.Flush();
  EXPECT_EQ(ReadAll(f), version(200));
  EXPECT_EQ(w.Failures(), 0u);
}

// A write that fails is counted (and logged) and leaves the writer working for the next one.
TEST(BackgroundFileWriterTest, AFailedWriteIsCountedAndLaterWritesGoOn) {
  TempDir d;
  BackgroundFileWriter w("Test", "not written");
  w.Write(d.path / "missing" / "f.cache", "lost");
  w.Write(d.path / "f.cache", "kept");
  w.Flush();
  EXPECT_EQ(w.Failures(), 1u);
  EXPECT_EQ(ReadAll(d.path / "f.cache"), "kept");
  EXPECT_FALSE(fs::exists(d.path / "missing"));
}
