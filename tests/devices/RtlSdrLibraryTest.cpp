/*
 * Checks how the binding looks for librtlsdr and what it reports when that fails. The tests build
 * a search by hand, from a variable's value, a temporary program folder or both, place a good,
 * damaged or unsuitable file there and call Load. They then compare the status and the error text,
 * which names the places tried and the reason a file was turned down. A binding settles its
 * outcome at the first Load, so each new attempt takes a fresh one.
 */
#include "devices/RtlSdrLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testkit/TempDir.h"

namespace fs = std::filesystem;
using mivo::LibraryStatus;
using mivo::RtlSdrBinding;
using mivo::RtlSdrSearch;

namespace {

std::string Fake(const char* dir) { return std::string(MIVO_BIN_DIR) + "/../lib/fakes/" + dir + "/librtlsdr.so.0"; }

class ProgramFolder : public testing::Test {
 protected:
  // A search of this folder only: no variable, no system library.
  RtlSdrSearch Search() const {
    RtlSdrSearch s;
    s.programFolder = dir_.string() + "/";
    s.programNames = {"librtlsdr.so.0", "librtlsdr.so"};
    return s;
  }
  // The fake with one header byte changed.
  void PlacePatched(std::size_t offset, std::initializer_list<unsigned char> bytes) {
    // Copies the whole fake and overwrites bytes from offset on, so offset plus the bytes given
    // must lie within the file.
    std::ifstream in(Fake("rtlsdr"), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    for (unsigned char b : bytes) data[offset++] = static_cast<char>(b);
    std::ofstream(dir_ / "librtlsdr.so.0", std::ios::binary) << data;
  }
  // Must stay above dir_, which is initialised from it: members are built in the order they are
  // declared.
  mivo::test::TempDir temp_{"mivo_rtllib"};
  fs::path dir_ = temp_.path;
};

TEST_F(ProgramFolder, MissingVariableFileIsListedAndTheSearchGoesOn) {
  RtlSdrSearch s = Search();
  s.envSet = true;
  s.envValue = "/nonexistent/librtlsdr.so.0";
  RtlSdrBinding b;
  EXPECT_FALSE(b.Load(s));
  EXPECT_EQ(b.GetStatus(), LibraryStatus::kNotFound);
  EXPECT_EQ(b.GetLoadError(),
            "librtlsdr not loaded (tried: /nonexistent/librtlsdr.so.0; librtlsdr.so.0 / librtlsdr.so (program folder))");
  // The outcome is fixed: a library placed later is not picked up.
  fs::copy_file(Fake("rtlsdr"), dir_ / "librtlsdr.so.0");
  EXPECT_FALSE(b.Load(Search()));

  // The variable still names a missing file, yet the copy in the program folder is now found: a
  // bad variable does not end the search.
  RtlSdrBinding fresh;
  EXPECT_TRUE(fresh.Load(s));
  EXPECT_EQ(fresh.GetStatus(), LibraryStatus::kLoaded);
  EXPECT_EQ(fresh.GetLoadedFrom(), dir_.string() + "/librtlsdr.so.0");
  EXPECT_NE(fresh.Api(), nullptr);
}

TEST_F(ProgramFolder, FilesThatDoNotLoadAreDiagnosed) {
  struct Case {
    const char* name;
    LibraryStatus status;
    std::string inError;
  };
  const std::vector<Case> cases = {
      {"32-bit ELF", LibraryStatus::kWrongArchitecture, "librtlsdr.so.0 in program folder: "},
      {"other machine", LibraryStatus::kWrongArchitecture, "(wrong architecture: install the "},
      {"text file", LibraryStatus::kBroken, "librtlsdr.so.0 in program folder: "},
      {"folder", LibraryStatus::kBroken, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case may have left a file or a folder under this name, and remove_all takes either,
    // or nothing.
    fs::remove_all(dir_ / "librtlsdr.so.0");
    const std::string name = c.name;
    if (name == "32-bit ELF") PlacePatched(4, {1});            // EI_CLASS: ELFCLASS32
    // The field has 16 bits, low byte first, so 183, 0 reads as 183.
    if (name == "other machine") PlacePatched(18, {183, 0});  // e_machine: AArch64
    if (name == "text file") std::ofstream(dir_ / "librtlsdr.so.0") << "not a library\n";
    if (name == "folder") fs::create_directory(dir_ / "librtlsdr.so.0");
    RtlSdrBinding b;
    EXPECT_FALSE(b.Load(Search()));
    EXPECT_EQ(b.GetStatus(), c.status);
    const std::string e = b.GetLoadError();
    // The names tried come first, then the reason for the file that was found but did not load.
    EXPECT_EQ(e.rfind("librtlsdr not loaded (tried: librtlsdr.so.0 / librtlsdr.so (program folder); librtlsdr.so.0 in program folder: ", 0), 0u) << e;
    EXPECT_NE(e.find(c.inError), std::string::npos) << e;
    EXPECT_EQ(e.back(), ')');
  }
}

TEST_F(ProgramFolder, VariableNamingAFolderOrTextFileIsDiagnosed) {
  std::ofstream(dir_ / "notes.txt") << "librtlsdr\n";
  fs::create_directory(dir_ / "libdir");
  for (const char* bad : {"notes.txt", "libdir"}) {
    SCOPED_TRACE(bad);
    RtlSdrSearch s;
    s.envSet = true;
    s.envValue = (dir_ / bad).string();
    RtlSdrBinding b;
    EXPECT_FALSE(b.Load(s));
    EXPECT_EQ(b.GetStatus(), LibraryStatus::kBroken);
    // The path stands twice: once as the binding's label for the place, once at the start of the
    // loader's own message.
    EXPECT_NE(b.GetLoadError().find("; " + s.envValue + ": " + s.envValue + ": "), std::string::npos) << b.GetLoadError();
  }
}

TEST_F(ProgramFolder, MissingDependencyIsNamed) {
  // The file itself exists and is found, so the status must tell a missing dependency from a
  // missing library.
  fs::copy_file(std::string(MIVO_BIN_DIR) + "/../lib/fakes/needs-missing/libneeds_missing.so", dir_ / "librtlsdr.so.0");
  RtlSdrBinding b;
  EXPECT_FALSE(b.Load(Search()));
  EXPECT_EQ(b.GetStatus(), LibraryStatus::kMissingDependency);
  EXPECT_NE(b.GetLoadError().find("(a library it depends on is missing"), std::string::npos) << b.GetLoadError();
}

TEST_F(ProgramFolder, LibraryWithoutAFunctionIsIncomplete) {
  RtlSdrSearch s;
  s.envSet = true;
  s.envValue = Fake("rtlsdr-noagc");
  RtlSdrBinding b;
  EXPECT_FALSE(b.Load(s));
  EXPECT_EQ(b.GetStatus(), LibraryStatus::kBroken);
  EXPECT_EQ(b.GetLoadError(), "librtlsdr is incomplete (missing: rtlsdr_set_agc_mode )");
  // The library opens, but one absent function is enough to withhold the whole table, so callers
  // do not meet a partly filled one.
  EXPECT_EQ(b.Api(), nullptr);
}

}  // namespace
