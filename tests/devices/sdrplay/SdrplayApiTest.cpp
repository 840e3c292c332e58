#include "devices/sdrplay/SdrplayApi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "devices/sdrplay/SdrplayFake.h"
#include "devices/sdrplay/SdrplayModels.h"
#include "testkit/TempDir.h"

namespace fs = std::filesystem;
using namespace mivo;

namespace {

class SdrplayApiTest : public testing::Test {
 protected:
  fake::Sdrplay fake_;
  test::TempDir temp_{"mivo_sdrplay"};
  fs::path dir_ = temp_.path;
};

TEST_F(SdrplayApiTest, FirstCachedListIsEmptyThenTheEnumeration) {
  fake_.SetText("device:1", "2407000123,3,2");  // an RSPduo in dual-tuner mode only
  fake_.SetText("device:2", "1700000009,9,0");  // a hardware version nobody knows
  SdrplayApi api(fake::SdrplayOnly(fake::SdrplayPath()));
  const auto first = api.ListDevices();
  EXPECT_EQ(first.status, SdrplayListStatus::kNoResultYet);
  EXPECT_TRUE(first.entries.empty());
  SdrplayDeviceList later;
  ASSERT_TRUE(fake::WaitFor([&] { return (later = api.ListDevices()).status != SdrplayListStatus::kNoResultYet; }));
  EXPECT_EQ(later.status, SdrplayListStatus::kValid) << later.text;
  EXPECT_FLOAT_EQ(later.apiVersion, 3.15f);
  EXPECT_EQ(later.text, "");
  ASSERT_EQ(later.entries.size(), 3u);
  EXPECT_EQ(later.entries[0].serial, "2305000001");
  EXPECT_EQ(later.entries[0].model, kSdrplayRspDx);
  EXPECT_TRUE(later.entries[0].usable);
  EXPECT_EQ(later.entries[1].model, kSdrplayRspDuo);
  EXPECT_FALSE(later.entries[1].usable);
  EXPECT_EQ(later.entries[2].model, kSdrplayUnknown);
  EXPECT_EQ(later.entries[2].hwVer, 9);
  api.Shutdown();
  EXPECT_EQ(fake_.Get("api_open"), 0);
  EXPECT_EQ(api.ListDevices().status, SdrplayListStatus::kValid);  // the cache stays; no thread again
}

TEST_F(SdrplayApiTest, VersionCheckOnTheRoundedHundredfold) {
  struct Case {
    const char* version;
    SdrplayListStatus status;
    const char* text;
  };
  constexpr SdrplayListStatus kOld = SdrplayListStatus::kApiTooOld, kValid = SdrplayListStatus::kValid;
  for (const Case& c : {Case{"3.14", kOld, "SDRplay API 3.140000 older than 3.15"}, Case{"3.15", kValid, ""},
                        Case{"3.1499999", kValid, ""}, Case{"3.16", kValid, ""},
                        Case{"nan", kOld, "SDRplay API nan older than 3.15"},
                        Case{"-3.15", kOld, "SDRplay API -3.150000 older than 3.15"},
                        Case{"inf", kOld, "SDRplay API inf older than 3.15"}, Case{"1e30", kValid, ""}}) {
    SCOPED_TRACE(c.version);
    fake_.SetText("version", c.version);
    SdrplayApi api(fake::SdrplayOnly(fake::SdrplayPath()));
    const auto list = api.QueryDevices();
    EXPECT_EQ(list.status, c.status) << SdrplayListStatusText(list.status);
    EXPECT_EQ(list.text, c.text);
    EXPECT_EQ(api.IsApiOpen(), c.status == kValid);
    EXPECT_EQ(fake_.Get("api_open"), c.status == kValid ? 1 : 0);
  }
}

TEST_F(SdrplayApiTest, OpenAndListingFailuresAreClassedAndRetried) {
  SdrplayApi api(fake::SdrplayOnly(fake::SdrplayPath()));
  fake_.Set("open_error", 24);
  auto list = api.QueryDevices();
  EXPECT_EQ(list.status, SdrplayListStatus::kLibraryUnusable);
  EXPECT_EQ(list.text, "sdrplay_api_Open: 24 sdrplay_api_InvalidServiceVersion");
  fake_.Set("open_error", 14);  // the service is not running
  list = api.QueryDevices();
  EXPECT_EQ(list.status, SdrplayListStatus::kServiceUnreachable);
  EXPECT_EQ(list.text, "sdrplay_api_Open: 14 sdrplay_api_ServiceNotResponding");
  fake_.Set("error_string_null", 1);
  EXPECT_EQ(api.QueryDevices().text, "sdrplay_api_Open: 14");
  fake_.Set("error_string_null", 0);
  fake_.Set("open_error", 0);
  fake_.Set("lock_error", 1);
  list = api.QueryDevices();
  EXPECT_EQ(list.status, SdrplayListStatus::kServiceUnreachable);
  EXPECT_EQ(list.text, "sdrplay_api_GetDevices: 1 sdrplay_api_Fail");
  EXPECT_FALSE(api.IsApiOpen());
  fake_.Set("lock_error", 0);
  fake_.Set("get_devices_error", 14);
  EXPECT_EQ(api.QueryDevices().text, "sdrplay_api_GetDevices: 14 sdrplay_api_ServiceNotResponding");
  fake_.Set("get_devices_error", 0);
  // The service comes back: the next listing loads and opens afresh.
  list = api.QueryDevices();
  EXPECT_EQ(list.status, SdrplayListStatus::kValid);
  EXPECT_EQ(list.entries.size(), 1u);
}

TEST_F(SdrplayApiTest, RecordsOutOfContractAreBounded) {
  SdrplayApi api(fake::SdrplayOnly(fake::SdrplayPath()));
  fake_.Set("serial_no_nul", 1);
  fake_.Set("count_override", -1);  // 4294967295 read as unsigned
  auto list = api.QueryDevices();
  ASSERT_EQ(list.entries.size(), 16u);
  EXPECT_EQ(list.entries[0].serial, std::string(64, 'S'));
  EXPECT_EQ(list.entries[15].model, kSdrplayUnknown);  // zeroed records beyond the fake's one
  fake_.Set("count_override", 0);
  list = api.QueryDevices();
  EXPECT_EQ(list.status, SdrplayListStatus::kValid);
  EXPECT_TRUE(list.entries.empty());
}

TEST_F(SdrplayApiTest, LibrarySearchReportsEveryCandidateAndWhyItFailed) {
  SdrplaySearch s = fake::SdrplayOnly("/nonexistent/libsdrplay_api.so.3");
  s.envSet = false;
  s.folders = {dir_.string() + "/", dir_.string() + "/"};  // a duplicate is tried once
  {
    SdrplayApi api(s);
    const auto list = api.QueryDevices();
    EXPECT_EQ(list.status, SdrplayListStatus::kLibraryNotFound);
    const std::string f = dir_.string() + "/";
    EXPECT_EQ(list.text, "sdrplay_api not loaded (tried: " + f + "libsdrplay_api.so.3; " + f + "libsdrplay_api.so; )");
  }
  // Only the 2.x library: why nothing works, naming its folder.
  std::ofstream(dir_ / "libmirsdrapi-rsp.so") << "x";
  {
    SdrplayApi api(s);
    const auto list = api.QueryDevices();
    EXPECT_EQ(list.status, SdrplayListStatus::kApiTooOld);
    EXPECT_NE(list.text.find("(found libmirsdrapi-rsp.so in " + dir_.string() +
                             "/: SDRplay API 2.x, needs 3.15 or later) )"),
              std::string::npos)
        << list.text;
  }
  // A variable naming a folder, a text file or a 32-bit build: the file exists, so status 3.
  std::ifstream in(fake::SdrplayPath(), std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), {});
  elf[4] = 1;  // ELFCLASS32
  std::ofstream(dir_ / "lib32.so", std::ios::binary) << elf;
  std::ofstream(dir_ / "text.so") << "not a library\n";
  struct Case {
    std::string file;
    const char* note;
  };
  for (const Case& c : {Case{(dir_ / "lib32.so").string(), ", wrong architecture) "}, Case{(dir_ / "text.so").string(), ") "},
                        Case{dir_.string(), ") "}}) {
    SCOPED_TRACE(c.file);
    SdrplaySearch v = s;
    v.envSet = true;
    v.envValue = c.file;
    SdrplayApi api(v);
    const auto list = api.QueryDevices();
    EXPECT_EQ(list.status, SdrplayListStatus::kLibraryUnusable);
    EXPECT_EQ(list.text.rfind("sdrplay_api not loaded (tried: " + c.file + "; (load error: ", 0), 0u) << list.text;
    const auto at = list.text.find("(load error");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(list.text.find(c.note, at), std::string::npos) << list.text;
  }
}

TEST_F(SdrplayApiTest, MandatoryFunctionMissingButSwapOptional) {
  // Held for the process, as the fakes' state must outlive every binding that unloads them.
  static const fake::Control keepNoUpdate(fake::SdrplayPath("sdrplay-noupdate"), "fake_sdrplay");
  static const fake::Control keepNoSwap(fake::SdrplayPath("sdrplay-noswap"), "fake_sdrplay");
  SdrplayApi incomplete(fake::SdrplayOnly(fake::SdrplayPath("sdrplay-noupdate")));
  auto list = incomplete.QueryDevices();
  EXPECT_EQ(list.status, SdrplayListStatus::kLibraryUnusable);
  EXPECT_EQ(list.text, "sdrplay_api is incomplete (missing: sdrplay_api_Update )");
  SdrplayApi noSwap(fake::SdrplayOnly(fake::SdrplayPath("sdrplay-noswap")));
  list = noSwap.QueryDevices();
  EXPECT_EQ(list.status, SdrplayListStatus::kValid) << list.text;
  noSwap.Shutdown();
}

TEST_F(SdrplayApiTest, RelativeVariableIsMadeAbsolute) {
  const fs::path cwd = fs::current_path();
  fs::current_path(fs::path(fake::SdrplayPath()).parent_path());
  SdrplayApi api(fake::SdrplayOnly("libsdrplay_api.so.3"));
  const auto list = api.QueryDevices();
  fs::current_path(cwd);
  EXPECT_EQ(list.status, SdrplayListStatus::kValid) << list.text;
}

}  // namespace
