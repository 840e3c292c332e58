#pragma once
// The exit statuses every program ends with (README lists them):
//   0        the run did what it was asked
//   1        a failure during the run: an output that could not be written, the sound output lost
//   2        refused before the run: a wrong command line, an input that cannot be read or used
//            (none there, empty, not a recording, a rate refused), an output that is an input
//   128 + n  ended by the stop signal n (common/StopSignals.h)
#include <string>

namespace mivo {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRefused = 2;

// A command line that cannot be run, said in one line with its reason first and where the usage
// is: "program: reason (see program --help)". Returns kExitRefused. Every program that takes
// files as arguments takes "--" as the end of its options, so a file named "-x.wav" needs no "./".
int RefuseCommandLine(const char* program, const std::string& reason);

// What one command-line argument is: the first "--" ends the options (and is nothing itself);
// after it every argument is an operand however it starts, and "-" alone is one (standard input).
enum class ArgumentKind { kEndOfOptions, kOperand, kOption };
ArgumentKind ClassifyArgument(const std::string& argument, bool& optionsEnded);

}  // namespace mivo
