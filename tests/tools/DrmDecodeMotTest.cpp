// drm-decode end to end with a slideshow: drm-tx sends three image files as a MOT carousel in a
// packet-mode data service, drm-decode --out DIR decodes the signal and the receiver's own export
// leaves files equal to the originals in DIR/MOT; without --out nothing is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/JsonOutput.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using mivo::test::RunCommand;

// Image-like bytes: the format's signature, then deterministic filler.
Bytes FakeImage(const Bytes& signature, std::size_t size, std::uint32_t seed) {
  Bytes b = signature;
  while (b.size() < size) {
    seed = seed * 1103515245u + 12345u;
    b.push_back(static_cast<std::uint8_t>(seed >> 23));
  }
  return b;
}

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class DrmDecodeMotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("drm-decode-mot-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DrmDecodeMotTest, SlidesLandInTheMotFolderOnlyWithOut) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0}, png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const std::vector<std::pair<std::string, Bytes>> images = {
      {"first.jpg", FakeImage(jpeg, 3000, 1)}, {"second.png", FakeImage(png, 2500, 2)}, {"third.jpg", FakeImage(jpeg, 1800, 3)}};
  for (const auto& [name, bytes] : images) WriteFile(dir_ / "src" / name, bytes);
  {
    std::ofstream f(dir_ / "src" / "slides.json");
    f << R"({"mode": "B", "interleaving": "short", "seconds": 8,
      "services": [{"id": "0xE0A001", "data": true, "label": "Slides",
        "application": {"packet_id": 1, "packet_length": 200, "user_app_type": 2,
          "mot": {"mode": "header", "segment_size": 1000,
                  "objects": [{"file": "first.jpg", "mime": "image/jpeg"}, {"file": "second.png"},
                              {"file": "third.jpg"}]}}}]})";
  }
  const std::string bin = MIVO_BIN_DIR;
  const fs::path signal = dir_ / "slides.wav", out = dir_ / "out";
  RunCommand(bin + "/drm-tx " + (dir_ / "src" / "slides.json").string() + " " + signal.string() + " 2>&1");
  ASSERT_TRUE(fs::exists(signal));

  const auto j = mivo::test::LastJson(RunCommand(bin + "/drm-decode --json --out " + out.string() + " " + signal.string() + " 2>/dev/null"));
  ASSERT_EQ(j["services"].size(), 1u);
  const auto& objects = j["services"][0]["mot_objects"];
  ASSERT_EQ(objects.size(), 3u) << j.dump();
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    const fs::path written = out / "MOT" / name;
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(RunCommand("cmp " + written.string() + " " + (dir_ / "src" / name).string() + " && echo same"), "same\n");
    bool listed = false;
    for (const auto& o : objects) {
      if (o["name"] != name) continue;
      listed = true;
      EXPECT_EQ(o["packet_id"], 1);
      EXPECT_EQ(o["size"], bytes.size());
      EXPECT_EQ(o["content_type"], 2);
      EXPECT_EQ(o["file"], written.string());
      EXPECT_GE(o["completed"].get<int>(), 1);
      EXPECT_EQ(o["mime_type"], name == "first.jpg" ? "image/jpeg" : "");
    }
    EXPECT_TRUE(listed);
  }

  // Without --out: the same objects are listed, and nothing is written anywhere.
  fs::create_directories(dir_ / "cwd");
  const auto k = mivo::test::LastJson(RunCommand("cd " + (dir_ / "cwd").string() + " && " + bin + "/drm-decode --json " +
                                     signal.string() + " 2>/dev/null"));
  const auto& again = k["services"][0]["mot_objects"];
  ASSERT_EQ(again.size(), 3u);
  for (const auto& o : again) EXPECT_TRUE(o["file"].is_null());
  EXPECT_TRUE(fs::is_empty(dir_ / "cwd"));
}

}  // namespace
