// The whole program under xvfb-run: a recording played in place of a front end reaches the
// worker, whose service label comes out; the window shows the page; a second instance runs beside
// the first and an abort ends it with exit code 3; SIGTERM ends the first with the normal teardown
// (settings written) and exit code 0.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Command.h"
#include "support/MivoProcess.h"
#include "support/TestData.h"
#include "testkit/WavFile.h"

namespace mivo::test {
namespace {

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(ProgramDisplayTest, RecordingReachesTheWorkerAndSigtermEndsCleanly) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: this test runs under xvfb-run";
  const std::string kuwait = "drm/kuwait-15110khz-12k.iq.au";
  if (!HaveTestData(kuwait)) GTEST_SKIP() << "shared test data absent: " << kuwait;
  TempDir home("mivo-display");
  const auto settings = home.path / "config" / "MIVO" / "imgui_settings.json";

  const auto start = std::chrono::steady_clock::now();
  MivoProcess rx({"--iq-file", TestDataPath(kuwait).string()}, home.path, true);
  ASSERT_TRUE(rx.Started());
  // The page's "hello" configures the updater, which in a build without a feed says so.
  ASSERT_TRUE(rx.WaitForLog("[update] not checking for updates: ", 30)) << rx.Log();
  const double hello = Since(start);
  EXPECT_TRUE(rx.WaitForLog("[WebView] navigation finished\n", 10)) << rx.Log();
  // The page is painted in software: by the time it is loaded the program itself has loaded no GL
  // driver (GTK's start and the web engine's launch each did, a tenth of a second or more). Nor
  // the HTTP library: a build without endpoints makes no transfer, and loading it with the
  // program cost every start 15 to 20 ms.
  {
    const std::string maps = ReadAll("/proc/" + std::to_string(rx.Pid()) + "/maps");
    for (const char* library : {"/dri/", "_mesa.so", "libLLVM", "libcurl"})
      EXPECT_EQ(maps.find(library), std::string::npos) << library << " mapped";
  }
  // The recording's first good FAC comes about 2 s into it, the label with the SDC after that.
  ASSERT_TRUE(rx.WaitForLog("[VelmoraReceiverApp] service: DRM_radio_kuwait\n", 30)) << rx.Log();
  const double label = Since(start);
  std::printf("page hello after %.2f s, label after %.2f s from process start\n", hello, label);

  // The window shows the page: a snapshot of the screen (the test shares the program's display)
  // is kept as a PNG and mostly holds the page's dark background. The web process paints on its
  // own time, so a loaded machine gets a few seconds for the first paint.
  {
    GdkWindow* root = gdk_get_default_root_window();
    const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    const std::string png = std::filesystem::current_path() / "mivo-window.png";
    long dark = 0;
    for (int attempt = 0; attempt < 40 && dark <= 300000; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
      ASSERT_NE(shot, nullptr);
      const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
      const guchar* px = gdk_pixbuf_get_pixels(shot);
      dark = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const guchar* p = px + y * stride + x * n;
          if (p[0] > 5 && p[0] < 40 && p[1] > 10 && p[1] < 50 && p[2] > 5 && p[2] < 50) ++dark;  // near #0D1210
        }
      EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
      g_object_unref(shot);
    }
    // The window is 1180 x 760 at most; the page fills most of it.
    EXPECT_GT(dark, 300000) << "snapshot " << png << " of " << w << "x" << h;
    std::printf("snapshot %s (%dx%d), %ld page background pixels\n", png.c_str(), w, h, dark);
  }

  // A second instance on the same folders starts and runs normally.
  MivoProcess second({}, home.path, true);
  // Until the second instance sets the first one's log aside as mivo.log.1, mivo.log is still the
  // first one's and already holds the line waited for below.
  const auto setAside = home.path / "state" / "MIVO" / "mivo.log.1";
  for (int i = 0; i < 3000 && !std::filesystem::exists(setAside); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(setAside));
  ASSERT_TRUE(second.WaitForLog("[WebView] navigation finished\n", 30)) << second.Log();
  // An abort ends at once with exit code 3 (no clean-up).
  second.Signal(SIGABRT);
  EXPECT_EQ(second.Wait(20), 3) << second.Log();

  // SIGTERM: teardown in order, the settings written again, exit code 0.
  std::filesystem::remove(settings);
  const auto term = std::chrono::steady_clock::now();
  rx.Signal(SIGTERM);
  // The second instance began a fresh mivo.log: the first one's log is mivo.log.1 now.
  const auto firstLog = [&] { return ReadAll(setAside); };
  EXPECT_EQ(rx.Wait(20), 0) << firstLog();
  std::printf("exit %.2f s after SIGTERM\n", Since(term));
  EXPECT_TRUE(std::filesystem::exists(settings));
  EXPECT_NE(firstLog().find("[Stop] done"), std::string::npos) << firstLog();
  // Where the machine cannot make namespaces the program says once that the page runs without
  // its sandbox: a true warning, the only line allowed there.
  const std::string noSandbox = "the page's web process runs without its sandbox";
  std::string err;
  std::istringstream lines(rx.Err());
  for (std::string line; std::getline(lines, line);)
    if (line.find(noSandbox) == std::string::npos) err += line + "\n";
  EXPECT_EQ(err, "") << "stderr carries warnings and errors only";
}

// A snapshot of the whole screen (the test shares the program's display, whose window sits at
// its top left): pixels of the page's dark background, and light ones (text) in the window's
// middle and in its left edge, where the page's rail is.
struct ScreenLook {
  long dark = 0, lightMiddle = 0, lightRail = 0;
};
ScreenLook LookAtScreen(const std::string& png) {
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  ScreenLook look;
  if (shot == nullptr) return look;
  const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * n;
      if (p[0] > 5 && p[0] < 40 && p[1] > 10 && p[1] < 50 && p[2] > 5 && p[2] < 50) ++look.dark;  // near #0D1210
      if (p[0] > 110 && p[1] > 110 && p[2] > 110) {
        if (x < 90) ++look.lightRail;
        if (x > 390 && x < 790 && y > 280 && y < 480) ++look.lightMiddle;
      }
    }
  if (!png.empty()) gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return look;
}

// The window says it is starting from its first frame, before the web process has brought the
// page up (seconds on a busy machine, during which the window was an empty dark area), and the
// page's showing is logged: the sound waits for it (the audio test sees the order).
TEST(ProgramDisplayTest, TheWindowSaysItIsStartingUntilThePageShows) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: this test runs under xvfb-run";
  const std::string kuwait = "drm/kuwait-15110khz-12k.iq.au";
  if (!HaveTestData(kuwait)) GTEST_SKIP() << "shared test data absent: " << kuwait;
  TempDir home("mivo-starting");
  const auto start = std::chrono::steady_clock::now();
  MivoProcess rx({"--iq-file", TestDataPath(kuwait).string()}, home.path, true);
  ASSERT_TRUE(rx.Started());
  const std::string shown = "[WebView] page shown\n";
  const std::string png = std::filesystem::current_path() / "mivo-starting.png";
  // The snapshots that show the window before the page's own markup (its rail) is painted or the
  // page host says the page shows: each of them carries the starting text in the middle.
  int windowShots = 0, startingShots = 0;
  double firstWindow = -1, pageAt = -1;
  while (Since(start) < 60) {
    const bool pageShown = rx.Log().find(shown) != std::string::npos;
    const ScreenLook look = LookAtScreen(windowShots == 0 ? png : std::string());
    if (look.dark >= 300000) {
      if (firstWindow < 0) firstWindow = Since(start);
      if (pageShown || look.lightRail > 0) {
        pageAt = Since(start);
        break;
      }
      ++windowShots;
      // The toolkit paints the window's background and its text in one frame; the X server may
      // show the background alone for a moment before it.
      if (windowShots > 1 || look.lightMiddle > 0) {
        EXPECT_GT(look.lightMiddle, 100) << "blank window at " << Since(start) << " s; snapshot " << png;
        if (look.lightMiddle > 100) ++startingShots;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(rx.WaitForLog(shown, 60)) << rx.Log();
  std::printf("window on the screen after %.2f s, the page after %.2f s; %d snapshots between, %d with the starting text\n",
              firstWindow, pageAt, windowShots, startingShots);
  EXPECT_GE(firstWindow, 0.0);
  rx.Signal(SIGTERM);
  EXPECT_EQ(rx.Wait(20), 0) << rx.Log();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Twelve seconds of noise in place of the signal, 25 s into the recording (the receiver now
// comes back from the recording's own loop within a second, too short to show): the page is told
// "locked" once the signal is found, "not locked" through the loss (it then says it is searching,
// without figures), and "locked" again after it.
TEST(ProgramDisplayTest, ALoopedRecordingsLossIsShownAsALoss) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: this test runs under xvfb-run";
  const std::string kuwait = "drm/kuwait-15110khz-12k.iq.au";
  if (!HaveTestData(kuwait)) GTEST_SKIP() << "shared test data absent: " << kuwait;
  TempDir home("mivo-loss");
  const std::string impaired = (home.path / "kuwait-15110khz-noise.wav").string();
  RunCommand(std::string(MIVO_BIN_DIR) + "/drm-impair --fault noise-replacing --fault-at 25 --fault-len 12 '" +
             TestDataPath(kuwait).string() + "' '" + impaired + "' 2>&1");
  ASSERT_TRUE(std::filesystem::exists(impaired));
  MivoProcess rx({"--iq-file", impaired}, home.path, true);
  ASSERT_TRUE(rx.Started());
  const std::string locked = "[page] signal: locked\n", lost = "[page] signal: not locked\n";
  ASSERT_TRUE(rx.WaitForLog(locked, 40)) << rx.Log();
  const auto found = std::chrono::steady_clock::now();
  // The page starts "not locked": the loss is the first "not locked" after the lock.
  const auto lostAfterLock = [&] {
    const std::string log = rx.Log();
    const auto at = log.find(locked);
    return at != std::string::npos && log.find(lost, at) != std::string::npos;
  };
  const auto lossWait = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!lostAfterLock() && std::chrono::steady_clock::now() < lossWait)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(lostAfterLock()) << rx.Log();
  const double lossAfter = Since(found);
  // Back after the loss: a second "locked".
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (Count(rx.Log(), locked) < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Count(rx.Log(), locked), 2u) << rx.Log();
  std::printf("lock lost %.1f s after it was found, back %.1f s later\n", lossAfter, Since(found) - lossAfter);
  // The loss comes with the noise, not before: it starts 25 s into the file, whose first good FAC
  // comes at about 2 s.
  EXPECT_GT(lossAfter, 15.0);
  rx.Signal(SIGTERM);
  EXPECT_EQ(rx.Wait(20), 0);
}

// A file that is not a recording: the window opens all the same, with the reason (the page is
// told it as the recording's problem, NoticeRecordingProblem), nothing plays, and the program ends
// in status 2, not 0, when the listener closes it.
TEST(ProgramDisplayTest, AFileThatIsNoRecordingOpensTheWindowWithItsReason) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: this test runs under xvfb-run";
  TempDir home("mivo-not-a-recording");
  const std::string notes = (home.path / "notes.txt").string();
  { std::ofstream(notes) << "not a recording\n"; }
  MivoProcess rx({"--iq-file", notes}, home.path, true);
  ASSERT_TRUE(rx.Started());
  ASSERT_TRUE(rx.WaitForLog("[WebView] navigation finished\n", 60)) << rx.Log();
  EXPECT_NE(rx.Log().find("Front end iqfile: " + notes + ": unknown file format"), std::string::npos) << rx.Log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(rx.Log().find("[page] audio: live"), std::string::npos) << rx.Log();
  rx.Signal(SIGTERM);
  EXPECT_EQ(rx.Wait(20), 2) << rx.Log();
  EXPECT_NE(rx.Err().find("[iq-file] " + notes + ": unknown file format"), std::string::npos) << rx.Err();
}

// A recording deleted while it plays: reception stops with the reason at once, not at the end of
// the recording (half a minute here; the open file reads on to its end), the page is told, and
// the program ends in status 2 when the listener closes it, as for a file it could not open.
TEST(ProgramDisplayTest, ARecordingDeletedWhileItPlaysIsSaidAtOnceAndEndsInStatusTwo) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: this test runs under xvfb-run";
  TempDir home("mivo-deleted");
  const std::filesystem::path rec = home.path / "short.wav";
  {
    // Thirty seconds of silence.
    constexpr std::uint32_t kBytes = 30 * 48000 * 4;
    WavLayout w;
    w.rate = 48000;
    const std::vector<std::uint8_t> header = WavHeader(w, kBytes);
    std::ofstream f(rec, std::ios::binary);
    f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    const std::vector<char> zeros(kBytes, 0);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  MivoProcess rx({"--iq-file", rec.string()}, home.path, true);
  ASSERT_TRUE(rx.Started());
  ASSERT_TRUE(rx.WaitForLog("[WebView] navigation finished\n", 60)) << rx.Log();
  std::filesystem::remove(rec);
  const auto removed = std::chrono::steady_clock::now();
  const std::string stopped = "[iq-file] short.wav: deleted while it played; reception stopped\n";
  ASSERT_TRUE(rx.WaitForLog(stopped, 20)) << rx.Log();
  const double after = Since(removed);
  std::printf("reception stopped %.2f s after the recording was deleted\n", after);
  EXPECT_NE(rx.Err().find("[iq-file] short.wav: deleted while it played\n"), std::string::npos) << rx.Err();
  rx.Signal(SIGTERM);
  EXPECT_EQ(rx.Wait(20), 2) << rx.Log();
}

}  // namespace
}  // namespace mivo::test
