#pragma once
// The physical layer names the robustness modes in its own namespace; they are defined once, below.
#include "common/RobustnessMode.h"

namespace drm::rx {

using mivo::IsKnownMode;
using mivo::kRobustnessModeCount;
using mivo::ModeCode;
using mivo::ModeFromCode;
using mivo::ModeFromLetter;
using mivo::ModeIndex;
using mivo::RobustnessMode;
using mivo::RobustnessModeLetter;
using mivo::TransmissionFrameMs;
using mivo::TransmissionFrameSeconds;

}  // namespace drm::rx
