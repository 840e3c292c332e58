#pragma once
// The command line of the program and the start-up rule for the last mode and frequency.
#include <functional>
#include <string>
#include <string_view>

#include "app/ShellState.h"

namespace mivo {

class Settings;

// The usage text: every option the parser takes, one line each (two share one), each line ended.
// This one is the interface's own language's (Chinese), as the program always printed it.
extern const char kUsageText[];

// The usage text in an interface language (one of the 14 codes: the page's); kUsageText for
// "zh" and for a code that is none of them. Options, values and paths stay as they are typed.
std::string UsageText(std::string_view language);

// Reads the arguments from argv[1] on into shell.launch, shell.FrontendGivenOnCommandLine and
// shell.iq_file. Each argument is compared whole and case-sensitively; a later option overwrites
// an earlier one. Returns false when the program is to end: after "--help"/"-h" (the usage text on
// stdout, in the language `helpLanguage` names, asked only then: the page's, which the program
// knows only from its settings; none: kUsageText; *helpShown set; later arguments are not
// examined) with exit code 0, else with 2 for an unknown argument, an option without its value, a
// front end this build does not drive or a bad "--iq-rate" (one line on stderr, its reason first).
// A "--mode" text that names none of the four modes is taken as DRM30, with a warning.
bool ParseCommandLine(int argc, const char* const* argv, ShellState& shell,
                      const std::function<std::string()>& helpLanguage = {}, bool* helpShown = nullptr);

// "--frequency": the C conversion's leading number, 0 for text that is none; a non-finite
// value ("inf", "nan", an overflow) also reads as 0.
double ParseFrequencyKhz(const char* text);

// The stored "mivo.last_mode" and "mivo.last_khz" become the mode and frequency when the command
// line gave neither, the mode is one of "drm30", "drm+", "am", "fm" and the frequency is above 0.
void ApplyLastModeAndFrequency(LaunchOptions& options, const Settings& settings);

}  // namespace mivo
