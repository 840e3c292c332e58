#include "drm/data/MotExport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "drm/data/MotDecoder.h"
#include "testkit/drmtx/MotWriter.h"

namespace drm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary directory, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "mot-export-XXXXXX").string();
    path_ = ::mkdtemp(t.data()) != nullptr ? fs::path(t) : fs::path();
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::size_t EntriesIn(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(MotExportTest, FileNamesAreSafe) {
  const std::string a115(115, 'a'), a130(130, 'a');
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"slides/img01.jpg", "img01.jpg"},
      {"C:\\x\\y.png", "y.png"},
      {"a:b?c\td.png", "a_b_c_d.png"},
      {"q\"*<>|\x7F\x01.txt", "q_______.txt"},
      {std::string("nul\0x.png", 9), "nul_x.png"},
      {"nul.txt", "_nul.txt"},
      {"COM1", "_COM1"},
      {"com9.log", "_com9.log"},
      {"COM0", "COM0"},
      {"LPT\xC2\xB2", "_LPT\xC2\xB2"},
      {"con.txt", "_con.txt"},
      {"Con  .png", "_Con  .png"},
      {"CONOUT$.x", "_CONOUT$.x"},
      {"CONSOLE", "CONSOLE"},
      {".", ""},
      {"..", ""},
      {"...", ""},
      {"a/..", ""},
      {"name. ", "name"},
      {"dir/", ""},
      {"caf\xC3\xA9.jpg", "caf\xC3\xA9.jpg"},
      {a130.substr(0, 125) + ".jpeg", a115 + ".jpeg"},
      {a130.substr(0, 117) + ".abcdefghijkl", a130.substr(0, 117) + ".ab"},
      // The cut would split the two-byte e acute at byte 114/115: it moves back before it.
      {a130.substr(0, 114) + "\xC3\xA9" + std::string(9, 'b') + ".jpeg", a130.substr(0, 114) + ".jpeg"},
      // Shortened to a reserved name: prefixed, then shortened once more.
      {"CON" + std::string(200, ' ') + "x", "_CON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeFileName(c.in, kMotExportNameLimit), c.out);
  }
  EXPECT_EQ(SanitizeFileName(a130, 3), a130.substr(0, 8));  // the limit is at least 8
}

TEST(MotExportTest, SameFileContentComparesSizeAndBytes) {
  TempFolder dir;
  const fs::path p = dir.path() / "f.bin";
  Bytes data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  EXPECT_FALSE(SameFileContent(p, data));  // missing
  WriteFile(p, data);
  EXPECT_TRUE(SameFileContent(p, data));
  Bytes other = data;
  other[35000] ^= 1;  // in the third 16 KiB chunk
  EXPECT_FALSE(SameFileContent(p, other));
  other.pop_back();
  EXPECT_FALSE(SameFileContent(p, other));
  EXPECT_FALSE(SameFileContent(dir.path(), data));  // a folder
}

TEST(MotExportTest, ReplacementIsAtomicAndNeverWritesThroughALink) {
  TempFolder dir;
  const Bytes body = {1, 2, 3, 4};
  // A symbolic link at the target is replaced, not written through.
  const fs::path outside = dir.path() / "outside.txt";
  WriteFile(outside, {9, 9});
  fs::create_symlink(outside, dir.path() / "slide.jpg");
  ASSERT_EQ(ExportMotObject(dir.path().string(), "slide.jpg", body), MotExportResult::kWritten);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "slide.jpg"));
  EXPECT_EQ(ReadFile(dir.path() / "slide.jpg"), body);
  EXPECT_EQ(ReadFile(outside), (Bytes{9, 9}));
  // A target that cannot be replaced (a non-empty folder): no temporary file stays behind.
  fs::create_directories(dir.path() / "busy" / "inner");
  EXPECT_EQ(ExportMotObject(dir.path().string(), "busy", body), MotExportResult::kFailed);
  EXPECT_EQ(EntriesIn(dir.path()), 3u);
}

TEST(MotExportTest, ExportWritesOnlyWhatIsNewAndNamedSafely) {
  TempFolder dir;
  const std::string folder = (dir.path() / "MOT").string();
  const Bytes body(1000, 0x5A);
  EXPECT_EQ(ExportMotObject(folder, "slides/img01.jpg", body), MotExportResult::kWritten);
  const fs::path file = fs::path(folder) / "img01.jpg";
  EXPECT_EQ(ReadFile(file), body);
  const ino_t first = Inode(file);
  EXPECT_EQ(ExportMotObject(folder, "img01.jpg", body), MotExportResult::kUnchanged);
  EXPECT_EQ(Inode(file), first);  // not rewritten
  const Bytes newer(1000, 0x5B);
  EXPECT_EQ(ExportMotObject(folder, "img01.jpg", newer), MotExportResult::kWritten);
  EXPECT_EQ(ReadFile(file), newer);

  EXPECT_EQ(ExportMotObject(folder, "..", body), MotExportResult::kSkipped);
  EXPECT_EQ(ExportMotObject(folder, "empty.bin", {}), MotExportResult::kSkipped);
  EXPECT_EQ(ExportMotObject(folder, "bad\xFF.jpg", body), MotExportResult::kSkipped);  // not UTF-8
  EXPECT_EQ(ExportMotObject("", "x.jpg", body), MotExportResult::kSkipped);
  EXPECT_EQ(EntriesIn(folder), 1u);

  Bytes big(kMotExportMaxBody, 1);
  EXPECT_EQ(ExportMotObject(folder, "big.bin", big), MotExportResult::kWritten);
  big.push_back(1);
  EXPECT_EQ(ExportMotObject(folder, "bigger.bin", big), MotExportResult::kSkipped);
  EXPECT_FALSE(fs::exists(fs::path(folder) / "bigger.bin"));
}

// An export that cannot write (the folder path runs through a file) changes nothing else.
TEST(MotExportTest, FailedExportLeavesTheDecoderWorking) {
  TempFolder dir;
  WriteFile(dir.path() / "plain", {1});
  MotDecoder d((dir.path() / "plain" / "MOT").string());
  testtx::MotWriterObject o;
  o.name = "a.jpg";
  o.body.assign(100, 7);
  for (const auto& u : testtx::MotCarouselUnits({o}, {})) d.AddDataGroup(u.data(), u.size());
  MotObject got;
  ASSERT_TRUE(d.TakeNextObject(got));
  EXPECT_EQ(got.body, o.body);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

// The decoder's own export: a directory received twice completes its objects twice, and the
// unchanged file is written once.
TEST(MotExportTest, DecoderWritesEachObjectOnceWhileItsBytesStayTheSame) {
  TempFolder dir;
  const std::string folder = (dir.path() / "MOT").string();
  testtx::MotWriterObject o;
  o.transportId = 4;
  o.name = "slides/img01.jpg";
  o.body.assign(5000, 0x33);
  MotDecoder d(folder);
  testtx::MotWriterConfig cfg;
  cfg.mode = testtx::MotWriterMode::Directory;
  const auto units = testtx::MotCarouselUnits({o}, cfg);
  for (const auto& u : units) d.AddDataGroup(u.data(), u.size());
  const fs::path file = fs::path(folder) / "img01.jpg";
  ASSERT_EQ(ReadFile(file), o.body);
  const ino_t first = Inode(file);
  for (const auto& u : units) d.AddDataGroup(u.data(), u.size());
  EXPECT_EQ(d.QueueSize(), 2u);
  EXPECT_EQ(Inode(file), first);
}

}  // namespace
}  // namespace drm
