/*
 * Builds the one process-wide shell state on its first use.
 */
#include "app/ShellState.h"

namespace mivo {

ShellState& Shell() {
  static ShellState state;
  return state;
}

}  // namespace mivo
