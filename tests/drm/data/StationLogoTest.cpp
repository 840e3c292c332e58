// The station-logo cache file: round trips, a file built byte by byte, damaged and lying files,
// what saving leaves out, and where the file lives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "drm/data/StationLogo.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using drm::StationLogo;
using drm::StationLogoMap;

std::string U32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string Entry(std::uint32_t id, const std::string& mime, const std::string& data) {
  return U32(id) + U32(static_cast<std::uint32_t>(mime.size())) + mime + U32(static_cast<std::uint32_t>(data.size())) +
         data;
}

StationLogo Logo(const std::string& mime, const std::string& data) { return {{data.begin(), data.end()}, mime}; }

StationLogoMap LoadBytes(const std::string& bytes, StationLogoMap logos = {}) {
  std::istringstream in(bytes);
  drm::LoadLogoCache(logos, in);
  return logos;
}

bool Same(const StationLogoMap& a, const StationLogoMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || i->second.data != j->second.data || i->second.mimeType != j->second.mimeType)
      return false;
  return true;
}

TEST(StationLogoTest, FileBuiltByteByByteLoads) {
  const std::string file = U32(2) + Entry(0xE0A001, "image/png", std::string("\x89PNG\0\1", 6)) + Entry(0x123, "", "");
  StationLogoMap before;
  before[0x123] = Logo("image/gif", "old");
  before[0x7] = Logo("image/gif", "kept");
  const StationLogoMap m = LoadBytes(file, before);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(0xE0A001).mimeType, "image/png");
  EXPECT_EQ(m.at(0xE0A001).data, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 1}));
  EXPECT_TRUE(m.at(0x123).data.empty());  // replaced by the file's entry
  EXPECT_EQ(m.at(0x7).mimeType, "image/gif");
}

TEST(StationLogoTest, DamagedAndLyingFiles) {
  const std::string a = Entry(1, "image/png", "AAAA"), b = Entry(2, "image/jpeg", "BB");
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"count cut off", U32(1).substr(0, 3), {}},
      {"count 0", U32(0) + a, {}},
      {"count 1025", U32(1025) + a + b, {}},
      {"count 1024, two entries", U32(1024) + a + b, {1, 2}},
      {"id 0 skipped, later entries load", U32(3) + Entry(0, "image/png", "Z") + a + b, {1, 2}},
      {"mime length 257 ends loading", U32(3) + a + Entry(5, std::string(257, 'm'), "x") + b, {1}},
      {"mime length 256 loads", U32(1) + Entry(5, std::string(256, 'm'), "x"), {5}},
      {"data length above 4 MiB ends loading", U32(2) + a + U32(6) + U32(0) + U32(0x400001), {1}},
      {"data length lies about the bytes left", U32(2) + a + U32(6) + U32(0) + U32(0x400000) + "short", {1}},
      {"mime length lies", U32(2) + a + U32(6) + U32(200) + "image/png", {1}},
      {"more entries announced than present", U32(5) + a + b, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, logo] : LoadBytes(c.bytes)) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
  }
  // Every truncation of a good file keeps the entries before the cut.
  const std::string whole = U32(2) + a + b;
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const std::size_t expected = n >= 4 + a.size() ? 1 : 0;
    ASSERT_EQ(LoadBytes(whole.substr(0, n)).size(), expected) << n;
  }
  // A missing file loads nothing, nor does a folder or a FIFO at the path (whose open must not
  // wait for a writer).
  StationLogoMap m;
  drm::LoadLogoCache(m, "/nonexistent/folder/logos.cache");
  EXPECT_TRUE(m.empty());
  mivo::test::TempDir dir("logos");
  ASSERT_EQ(::mkfifo((dir.path / "fifo.cache").c_str(), 0600), 0);
  drm::LoadLogoCache(m, (dir.path / "fifo.cache").string());
  drm::LoadLogoCache(m, dir.path.string());
  EXPECT_TRUE(m.empty());
}

TEST(StationLogoTest, SavesWhatLoadingAcceptsAndRoundTrips) {
  mivo::test::TempDir dir("logos");
  const std::string path = (dir.path / "logos.cache").string();
  StationLogoMap logos;
  for (std::uint32_t id = 1; id <= 1025; ++id)
    logos[id] = Logo(id % 2 ? "image/png" : "image/jpeg", std::to_string(id * 7919));
  ASSERT_TRUE(drm::SaveLogoCache(logos, path));
  const std::string bytes = mivo::test::ReadAll(path);
  EXPECT_EQ(bytes.substr(0, 4), U32(1024));
  StationLogoMap loaded;
  drm::LoadLogoCache(loaded, path);
  StationLogoMap first1024 = logos;
  first1024.erase(1025);
  EXPECT_TRUE(Same(loaded, first1024));

  // Entries loading would refuse are left out, and do not use up the count.
  StationLogoMap mixed;
  mixed[0] = Logo("image/png", "zero id");
  mixed[3] = Logo(std::string(257, 'm'), "long mime");
  mixed[4] = Logo("image/png", std::string(drm::kLogoCacheMaxImageBytes + 1, 'x'));
  mixed[5] = Logo(std::string(256, 'm'), std::string(drm::kLogoCacheMaxImageBytes, 'y'));
  mixed[6] = Logo("", "");
  ASSERT_TRUE(drm::SaveLogoCache(mixed, path));
  EXPECT_EQ(mivo::test::ReadAll(path).substr(0, 4), U32(2));
  loaded.clear();
  drm::LoadLogoCache(loaded, path);
  StationLogoMap kept;
  kept[5] = mixed[5];
  kept[6] = mixed[6];
  EXPECT_TRUE(Same(loaded, kept));

  // The file is replaced whole, no temporary file stays behind, and a folder that cannot take
  // the file is reported.
  for (const auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "logos.cache");
  EXPECT_FALSE(drm::SaveLogoCache(mixed, (dir.path / "missing" / "logos.cache").string()));
}

// Sets an environment variable for the scope and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StationLogoTest, CachePathUnderTheXdgCacheFolder) {
  mivo::test::TempDir dir("logopath");
  {
    const std::string cache = (dir.path / "a" / "b").string();
    ScopedEnv xdg("XDG_CACHE_HOME", cache.c_str());
    EXPECT_EQ(drm::LogoCachePath(), cache + "/MIVO/logos.cache");
    EXPECT_TRUE(fs::is_directory(cache + "/MIVO"));  // created with its parents
  }
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/cache"}) {
    const std::string home = (dir.path / "home").string();
    ScopedEnv h("HOME", home.c_str());
    ScopedEnv x("XDG_CACHE_HOME", xdg);
    EXPECT_EQ(drm::LogoCachePath(), home + "/.cache/MIVO/logos.cache");
    EXPECT_TRUE(fs::is_directory(home + "/.cache/MIVO"));
  }
  // Saved and loaded through the default path.
  const std::string cache = (dir.path / "c").string();
  ScopedEnv xdg("XDG_CACHE_HOME", cache.c_str());
  StationLogoMap logos;
  logos[0xE0A001] = Logo("image/png", "png bytes");
  ASSERT_TRUE(drm::SaveLogoCache(logos));
  StationLogoMap loaded;
  drm::LoadLogoCache(loaded);
  EXPECT_TRUE(Same(loaded, logos));
}

}  // namespace
