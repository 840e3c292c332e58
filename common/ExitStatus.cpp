#include "common/ExitStatus.h"

#include "common/Log.h"

namespace mivo {

int RefuseCommandLine(const char* program, const std::string& reason) {
  Errorf("%s: %s (see %s --help)\n", program, reason.c_str(), program);
  return kExitRefused;
}

}  // namespace mivo
