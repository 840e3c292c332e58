#include "pipeline/LibraryStderr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivo::pipeline {
namespace {

// What the sound library writes when its server goes (its lines, whole or in pieces, as the C
// library hands them over) goes to the log; the program's and everyone else's text passes on
// unchanged and at once, a line that only starts like the library's included.
TEST(LibraryStderrTest, TheSoundLibrarysChecksGoToTheLogAndAllElsePasses) {
  const std::string check =
      "Expression 'alsa_snd_pcm_poll_descriptors_revents( self->pcm, pfds, self->nfds, &revents )' failed in "
      "'src/hostapi/alsa/pa_linux_alsa.c', line: 3665";
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::string> logged;
    std::string passed;
  } cases[] = {
      {"one check", {check + "\n"}, {check}, ""},
      {"a check in pieces", {"Expr", "ession '", check.substr(12) + "\n"}, {check}, ""},
      {"two checks in one write", {check + "\n" + check + "\n"}, {check, check}, ""},
      {"the program's line", {"mivo-rx: the sound output was lost at 5.0 s\n"}, {}, "mivo-rx: the sound output was lost at 5.0 s\n"},
      {"a line between checks", {check + "\nGtk-WARNING: x\n" + check + "\n"}, {check, check}, "Gtk-WARNING: x\n"},
      {"a line that starts like a check", {"Expression 'a' is odd\n"}, {}, "Expression 'a' is odd\n"},
      {"text without a line end", {"progress 5%"}, {}, "progress 5%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> logged;
    std::string passed;
    LibraryLineFilter filter([&](std::string_view l) { logged.emplace_back(l); },
                             [&](std::string_view t) { passed.append(t); });
    for (const std::string& w : c.writes) filter.Write(w);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(passed, c.passed);
  }
}

}  // namespace
}  // namespace mivo::pipeline
