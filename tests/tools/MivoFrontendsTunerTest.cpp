// mivo-frontends streaming from the maker's tuner on a machine without one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Whether sysfs shows the tuner (vendor 1209, product 0001 or 0420) on this machine.
bool TunerAttached() {
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
    std::string vendor, product;
    std::ifstream(d.path() / "idVendor") >> vendor;
    std::ifstream(d.path() / "idProduct") >> product;
    if (vendor == "1209" && (product == "0001" || product == "0420")) return true;
  }
  return false;
}

TEST(MivoFrontendsTunerTest, StreamNeedsTheDevice) {
  if (TunerAttached()) GTEST_SKIP() << "a tuner is attached to this machine";
  std::FILE* p = ::popen((std::string(MIVO_BIN_DIR) + "/mivo-frontends stream hxr410 --seconds 1 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 2) << out;
  EXPECT_NE(out.find("hxr410: no device"), std::string::npos) << out;
}

}  // namespace
