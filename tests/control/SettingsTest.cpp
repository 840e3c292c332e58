#include "control/Settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <variant>

#include "testkit/TempDir.h"

namespace fs = std::filesystem;
using mivo::Settings;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using mivo::test::ReadAll;
using mivo::test::WriteAll;

class SettingsFile : public testing::Test {
 protected:
  mivo::test::TempDir temp_{"mivo_settings"};
  fs::path dir_ = temp_.path;
  fs::path file_ = dir_ / "imgui_settings.json";
};

std::string Hex(const std::string& s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

std::string RunPython(const std::string& program, const fs::path& scratch) {
  const fs::path script = scratch / "oracle.py";
  WriteAll(script, program);
  std::FILE* p = ::popen(("python3 " + script.string()).c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << "python3 failed";
  return out;
}

TEST_F(SettingsFile, WrittenFormEqualsPythonJsonDumps) {
  // Python's json.dumps(indent=2, sort_keys=True, ensure_ascii=False) is an independent writer
  // of the same form; the values are handed to it as exact literals, not through our file.
  using Value = std::variant<bool, std::int32_t, double, std::string>;
  const std::vector<std::pair<std::string, Value>> table = {
      {"mivo.last_khz", 9630.0},        {"mivo.a_tiny", 1e-5},
      {"mivo.b_big", 1e16},             {"mivo.c_edge", 1e15},
      {"mivo.d_third", 1.0 / 3},        {"mivo.e_neg_zero", -0.0},
      {"mivo.f_max", std::numeric_limits<double>::max()},
      {"mivo.g_denorm", 5e-324},        {"mivo.h_edge", 1e-4},
      {"mivo.i_frac", 123456789012.5},  {"mivo.j_big_frac", 9999999999999998.0},
      {"mivo.qsl.card_no", std::int32_t{123456}},
      {"rtlsdr.gain", std::int32_t{-1}}, {"rtlsdr.ppm", std::numeric_limits<std::int32_t>::min()},
      {"mivo.stats_off", true},         {"sdrplay.notch", false},
      {"mivo.qsl.name", std::string("Zoë 北京 \xF0\x9F\x93\xBB")},
      {"mivo.qsl.qth", std::string("quote\" back\\ tab\t nl\n ctl\x01 del\x7f")},
      {"mivo.\xE2\x80\xA8sep", std::string("\xE2\x80\xA8\xE2\x80\xA9")},
      {"mivo.", std::string("")},
  };
  Settings s(file_.string());
  std::string py = "import json, sys\nd = {}\n";
  for (const auto& [key, v] : table) {
    std::string lit;
    if (auto* b = std::get_if<bool>(&v)) {
      s.SetBool(key, *b);
      lit = *b ? "True" : "False";
    } else if (auto* i = std::get_if<std::int32_t>(&v)) {
      s.SetInt(key, *i);
      lit = std::to_string(*i);
    } else if (auto* d = std::get_if<double>(&v)) {
      s.SetDouble(key, *d);
      char b[64];
      std::snprintf(b, sizeof b, "float.fromhex('%a')", *d);
      lit = b;
    } else {
      const auto& str = std::get<std::string>(v);
      s.SetString(key, str);
      lit = "bytes.fromhex('" + Hex(str) + "').decode('utf-8')";
    }
    py += "d[bytes.fromhex('" + Hex(key) + "').decode('utf-8')] = " + lit + "\n";
  }
  py += "sys.stdout.buffer.write(json.dumps(d, indent=2, sort_keys=True, ensure_ascii=False).encode('utf-8'))\n";
  s.Save();
  const std::string expected = RunPython(py, dir_);
  EXPECT_EQ(ReadAll(file_), expected);
  // And the file reads back to the same values.
  Settings again(file_.string());
  EXPECT_EQ(again.ToText(), expected);
  EXPECT_EQ(again.GetDouble("mivo.last_khz", 0), 9630.0);
}

TEST_F(SettingsFile, WhitelistAppliesOnLoadAndOnSet) {
  WriteAll(file_, R"({"io.drm_mode": 2, "permissive": true, "mivo.fm_stereo": 1, "mivo.nobody_reads": [1, {"x": "y"}]})");
  Settings s(file_.string());
  EXPECT_EQ(s.GetInt("io.drm_mode", 0), 0);
  EXPECT_FALSE(s.GetBool("permissive", false));
  EXPECT_EQ(s.GetInt("mivo.fm_stereo", 0), 1);
  s.SetInt("io.reception_mode", 3);
  EXPECT_EQ(s.GetInt("io.reception_mode", 0), 0);
  s.SetInt("mivo.qsl.card_no", 42);
  s.SetDouble("mivo.last_khz", 9630);
  s.Save();
  EXPECT_EQ(ReadAll(file_),
            "{\n  \"mivo.fm_stereo\": 1,\n  \"mivo.last_khz\": 9630.0,\n  \"mivo.nobody_reads\": [\n    1,\n"
            "    {\n      \"x\": \"y\"\n    }\n  ],\n  \"mivo.qsl.card_no\": 42\n}");

  struct Key {
    const char* key;
    bool persistent;
  };
  for (const Key& k : {Key{"mivo.", true}, Key{"MIVO.x", false}, Key{"mivo", false}, Key{"rtlsdr.gain", true},
                       Key{"rtlsdr.gainx", false}, Key{"am.sub_mode", false}, Key{"am.bandwidth", true},
                       Key{"", false}}) {
    EXPECT_EQ(Settings::IsPersistentKey(k.key), k.persistent) << k.key;
  }
}

TEST_F(SettingsFile, GettersConvertOnlyWhereTheTypeAllows) {
  WriteAll(file_, "\xEF\xBB\xBF"  // a byte-order mark is skipped
                  R"({"mivo.f": 2.9, "mivo.n": -2.9, "mivo.t": true, "mivo.one": 1, "mivo.five": 5,
                      "mivo.big": 3000000000, "mivo.neg_big": -3000000000, "mivo.huge": 1e300,
                      "mivo.max": 2147483647, "mivo.u64": 18446744073709551615, "mivo.s": "text",
                      "mivo.null": null})");
  Settings s(file_.string());
  EXPECT_EQ(s.GetInt("mivo.f", 7), 2);
  EXPECT_EQ(s.GetInt("mivo.n", 7), -2);
  EXPECT_EQ(s.GetInt("mivo.t", 7), 1);
  EXPECT_EQ(s.GetInt("mivo.max", 7), 2147483647);
  for (const char* k : {"mivo.big", "mivo.neg_big", "mivo.huge", "mivo.u64", "mivo.s", "mivo.null", "mivo.none"})
    EXPECT_EQ(s.GetInt(k, 7), 7) << k;
  EXPECT_EQ(s.GetDouble("mivo.t", 0.5), 0.5);
  EXPECT_EQ(s.GetDouble("mivo.big", 0.5), 3e9);
  EXPECT_TRUE(s.GetBool("mivo.t", false));
  EXPECT_FALSE(s.GetBool("mivo.one", false));
  EXPECT_EQ(s.GetString("mivo.five", "d"), "d");
  EXPECT_EQ(s.GetString("mivo.s", "d"), "text");
  // A value of the wrong type stays as it was until a setter replaces it, whatever its type.
  s.SetString("mivo.t", "now text");
  EXPECT_EQ(s.GetString("mivo.t", ""), "now text");
  s.SetDouble("mivo.f", std::nan(""));  // no JSON form: ignored
  EXPECT_EQ(s.GetDouble("mivo.f", 0), 2.9);
}

TEST_F(SettingsFile, UnparsableFileIsKeptAsideAndNamedWithLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    const char* expectInLine;  // empty: no message at all
  };
  const std::vector<Case> cases = {
      {"comment", "{\n  \"mivo.a\": 1 // note\n}", "line 2"},
      {"trailing", "{\"mivo.a\": 1} x", "line 1, column 15"},
      // A typo at the end of line 3: the parser has read the newline when it sees the error.
      {"typo at a line's end", "{\n  \"mivo.a\": 1,\n  \"mivo.b\": tru\n}", "at line 3, column 16: "},
      // Inside a line: the comma where "false" was due.
      {"typo inside a line", "{\n  \"mivo.a\": 1,\n  \"mivo.b\": fals, \"mivo.c\": 2\n}", "at line 3, column 17: "},
      {"empty", "", "unexpected end of input"},
      {"binary", std::string("\x00\x01\xFF\xFE", 4), "parse error"},
      {"not utf-8", "{\"mivo.a\": \"\xC3\x28\"}", "UTF-8"},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), "nested deeper than 64"},
      // Valid JSON that holds no settings object is as broken as a typo.
      {"array", "[1, 2, 3]", "not a JSON object"},
      {"number", "42", "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::path(file_.string() + ".bad"));
    WriteAll(file_, c.text);
    CaptureStderr();
    Settings s(file_.string());
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(s.ToText(), "{}");
    EXPECT_EQ(err.rfind("[Settings] Load error: " + file_.string() + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.expectInLine), std::string::npos) << err;
    EXPECT_NE(err.find("using defaults; the file is kept as " + file_.string() + ".bad"), std::string::npos) << err;
    EXPECT_EQ(ReadAll(file_.string() + ".bad"), c.text);
    EXPECT_FALSE(fs::exists(file_));
  }
}

// Broken files one run after another: each is kept beside the copies before it, never over
// one, and the store says where (for the page's notice); a good file after them says nothing.
TEST_F(SettingsFile, EveryBrokenFileIsKeptBesideTheEarlierCopies) {
  const std::vector<std::string> texts = {"{\"mivo.a\": tru}", "[1, 2, 3]", "{\"mivo.a\": 1} x"};
  const std::vector<std::string> copies = {file_.string() + ".bad", file_.string() + ".bad.2", file_.string() + ".bad.3"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    WriteAll(file_, texts[i]);
    CaptureStderr();
    Settings s(file_.string());
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("the file is kept as " + copies[i]), std::string::npos) << err;
    EXPECT_EQ(s.BrokenCopy(), copies[i]);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(ReadAll(copies[i]), texts[i]);
  WriteAll(file_, "{\"am.bandwidth\": 2}");
  Settings good(file_.string());
  EXPECT_EQ(good.BrokenCopy(), "");
  EXPECT_EQ(good.GetInt("am.bandwidth", 0), 2);
  EXPECT_EQ(ReadAll(copies[0]), texts[0]);
}

TEST_F(SettingsFile, OversizedFileIsNotRead) {
  std::string text = "{\"mivo.a\": \"";
  text += std::string(Settings::kMaxFileBytes, 'x');
  text += "\"}";
  WriteAll(file_, text);
  CaptureStderr();
  Settings s(file_.string());
  EXPECT_NE(GetCapturedStderr().find("larger than 16 MiB"), std::string::npos);
  EXPECT_EQ(s.GetString("mivo.a", "d"), "d");
}

TEST_F(SettingsFile, InvalidUtf8FromASetterIsStoredReplacedSoSavesSucceed) {
  Settings s(file_.string());
  s.SetString("mivo.qsl.call", "ok\xC3(\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82");
  EXPECT_EQ(s.GetString("mivo.qsl.call", ""),
            // one replacement per maximal invalid subpart: C3 | ED | A0 | 80 | F4 | 90 | 80 | 80 | E2 82
            "ok\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "\xEF\xBF\xBD\xEF\xBF\xBD");
  s.SetBool("mivo.\xFF", true);
  EXPECT_TRUE(s.GetBool("mivo.\xEF\xBF\xBD", false));
  CaptureStderr();
  s.Save();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(Settings(file_.string()).GetString("mivo.qsl.call", ""), s.GetString("mivo.qsl.call", ""));
}

// The program saves every few seconds while the listener tunes: a folder that cannot be written
// is warned once, and again only once a save succeeded in between.
TEST_F(SettingsFile, UnwritableFolderSaysCannotWriteOnceUntilASaveSucceeds) {
  const fs::path folder = dir_ / "missing";
  const fs::path path = folder / "imgui_settings.json";
  Settings s(path.string());
  s.SetInt("am.bandwidth", 2);
  const auto warnings = [](const std::string& err) {
    std::size_t n = 0;
    for (std::size_t at = err.find("Cannot write"); at != std::string::npos; at = err.find("Cannot write", at + 1)) ++n;
    return n;
  };
  CaptureStderr();
  for (int i = 0; i < 6; ++i) s.Save();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("[Settings] Cannot write to " + path.string(), 0), 0u) << err;
  EXPECT_EQ(warnings(err), 1u) << err;
  EXPECT_EQ(s.GetInt("am.bandwidth", 0), 2);
  EXPECT_EQ(s.SaveFailures(), 6u);  // the page tells of it

  fs::create_directory(folder);
  CaptureStderr();
  s.Save();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(Settings(path.string()).GetInt("am.bandwidth", 0), 2);

  fs::remove_all(folder);
  CaptureStderr();
  s.Save();
  s.Save();
  err = GetCapturedStderr();
  EXPECT_EQ(warnings(err), 1u) << "failing again after a save that worked: " << err;
  EXPECT_EQ(s.SaveFailures(), 8u);
}

TEST_F(SettingsFile, ReadOnlyFolderSaysCannotWriteAndKeepsTheFile) {
  WriteAll(file_, "{\"am.bandwidth\": 1}");
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  // Root writes anywhere: the save then runs in a child that gives up root first.
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipeFd[1], STDERR_FILENO);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    Settings s(file_.string());
    s.SetInt("am.bandwidth", 3);
    s.Save();
    ::_exit(s.GetInt("am.bandwidth", 0) == 3 ? 0 : 1);
  }
  ::close(pipeFd[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "values kept in memory";
  EXPECT_EQ(err.rfind("[Settings] Cannot write to " + file_.string(), 0), 0u) << err;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(file_), "{\"am.bandwidth\": 1}");
}

TEST_F(SettingsFile, DefaultPathLivesUnderXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(Settings::DefaultPath(), (dir_ / "MIVO" / "imgui_settings.json").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "MIVO"));
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SettingsFile, KillDuringSaveLeavesOldOrNewFileWhole) {
  // Two large stores so that a kill often lands inside a write.
  const std::string a(300000, 'a'), b(200000, 'b');
  Settings seed(file_.string());
  seed.SetString("mivo.blob", a);
  seed.Save();
  std::mt19937 rng(50);
  for (int round = 0; round < 25; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Settings s(file_.string());
      for (int i = 0;; ++i) {
        s.SetString("mivo.blob", (i & 1) ? a : b);
        s.Save();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    CaptureStderr();
    Settings after(file_.string());
    EXPECT_EQ(GetCapturedStderr(), "") << "round " << round;
    const std::string v = after.GetString("mivo.blob", "");
    ASSERT_TRUE(v == a || v == b) << "round " << round << ": " << v.size() << " bytes";
  }
}

TEST_F(SettingsFile, ConcurrentReadersWritersAndSavesAreSafe) {
  Settings s(file_.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        s.SetInt("mivo.n" + std::to_string(t), i);
        s.SetString("mivo.s", std::to_string(i));
        (void)s.GetInt("mivo.n0", 0);
        (void)s.GetString("mivo.s", "");
        if (i % 50 == 0) s.Save();
      }
    });
  }
  for (auto& th : threads) th.join();
  s.Save();
  Settings back(file_.string());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(back.GetInt("mivo.n" + std::to_string(t), -1), 199);
}

// One settings-file case: what is at the path before the program starts.
struct FileCase {
  const char* name;
  void (*make)(const fs::path& file);
  bool readable;      // the store loads the file's value
  bool reported;      // one "Cannot read" warning
};

// What is at the path, in a form that shows any change: type, permission bits, content or link.
std::string Describe(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(p).string();
  if (S_ISDIR(st.st_mode)) return std::string("folder ") + mode;
  if (S_ISFIFO(st.st_mode)) return std::string("fifo ") + mode;
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string("file ") + mode + " " + ss.str();
}

// Every case runs in a child process that, when the test runs as root, first becomes "nobody":
// root reads a file of mode 000 anyway, so only an unprivileged process shows that case. The
// folder is open to everyone (mode 0777, no sticky bit), so a save that should not happen would
// succeed if it were tried; the missing and valid rows show that saves do go through there.
// A symbolic link that points at itself fails to open for root too (ELOOP), so one unreadable
// row runs in every environment. A FIFO must not hang the load: the child has 10 s.
TEST_F(SettingsFile, FileAtThePathThatCannotBeReadIsLeftUntouchedAndReportedOnce) {
  const FileCase cases[] = {
      {"missing", [](const fs::path&) {}, false, false},
      {"valid", [](const fs::path& f) { WriteAll(f, "{\"am.bandwidth\": 7}"); }, true, false},
      {"mode 000",
       [](const fs::path& f) {
         WriteAll(f, "{\"am.bandwidth\": 7}");
         ::chmod(f.c_str(), 0);
       },
       false, true},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, false, true},
      {"fifo", [](const fs::path& f) { ::mkfifo(f.c_str(), 0644); }, false, true},
      {"link loop", [](const fs::path& f) { fs::create_symlink(f.filename(), f); }, false, true},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const bool root = ::geteuid() == 0;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    c.make(file_);
    const std::string before = Describe(file_);
    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(pipeFd[1], STDERR_FILENO);
      ::close(pipeFd[0]);
      ::alarm(10);
      if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(20);
      Settings s(file_.string());
      const int loaded = s.GetInt("am.bandwidth", 0);
      const bool problem = !s.LoadProblem().empty();
      s.SetInt("am.bandwidth", 9);
      s.Save();
      s.Save();  // a second save reports nothing more
      ::_exit(loaded + (problem ? 10 : 0));
    }
    ::close(pipeFd[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the load hung or crashed, signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    ASSERT_NE(code, 20) << "could not drop root";
    EXPECT_EQ(code % 10, c.readable ? 7 : 0) << "value in memory after the load";
    EXPECT_EQ(code / 10 == 1, c.reported);
    std::size_t warnings = 0;
    for (std::size_t at = err.find("Cannot read"); at != std::string::npos; at = err.find("Cannot read", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, c.reported ? 1u : 0u) << err;
    if (c.reported) {
      EXPECT_EQ(err.find("[Settings] Cannot read " + file_.string() + " ("), 0u) << err;
      EXPECT_EQ(Describe(file_), before) << "the file was changed";
      EXPECT_FALSE(fs::exists(dir_ / "imgui_settings.json.bad"));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(Describe(file_).substr(0, 5), "file ");
      EXPECT_EQ(Settings(file_.string()).GetInt("am.bandwidth", 0), 9) << "saves go through in this folder";
    }
    // Nothing else was left in the folder (no temporary file, nothing set aside).
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
    ::chmod(file_.c_str(), 0600);
    fs::remove_all(file_);
  }
  ::chmod(dir_.c_str(), 0700);
}

}  // namespace
