#include "common/ExitStatus.h"

#include "common/Log.h"

namespace mivo {

int RefuseCommandLine(const char* program, const std::string& reason) {
  Errorf("%s: %s (see %s --help)\n", program, reason.c_str(), program);
  return kExitRefused;
}

ArgumentKind ClassifyArgument(const std::string& argument, bool& optionsEnded) {
  if (optionsEnded || argument.size() < 2 || argument[0] != '-') return ArgumentKind::kOperand;
  if (argument == "--") {
    optionsEnded = true;
    return ArgumentKind::kEndOfOptions;
  }
  return ArgumentKind::kOption;
}

}  // namespace mivo
