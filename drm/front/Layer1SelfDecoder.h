#pragma once
// Diagnostic alternative decoder of the FAC and SDC levels of the multilevel decoder, switched
// on by the developer's switches (mivo::DiagnosticSwitches, from "HXR_FAC_DUMP": path, self-decode
// the FAC and dump each block; "HXR_SDC_DUMP": the same for the SDC; "HXR_L1_SELF_DECODE": on,
// self-decode both). The hook
// finds the level's coding itself, de-interleaves the soft values, runs its own Viterbi decoder
// and hands the bits back in place of the engine's decoding. Dumps go to the private diagnostics
// folder (the file name of the given path), as records of soft pairs:
//   int32 m, then m pairs of float (cost of 0, cost of 1); plain file: received order plus
//   int32 bit count and the bits packed MSB first; ".deint" file: de-interleaved order.
#include <memory>
#include <optional>
#include <string>

#include "common/DiagnosticSwitches.h"
#include "drm/rx/MlcDecoder.h"

namespace drm {

class Layer1Engine;

// Installs the hooks the switches ask for; returns "FAC=self SDC=self(dump)" style text, empty
// when nothing was installed (also when the engine takes no hooks).
std::string InstallSelfDecodeHooks(Layer1Engine& engine, const mivo::DiagnosticSwitches& switches);

// The hook itself, for tests: kind 0 FAC, 1 SDC; dumpPath empty for no dump.
rx::MlcLevelHook MakeSelfDecodeHook(int kind, const std::string& dumpPath);

}  // namespace drm
