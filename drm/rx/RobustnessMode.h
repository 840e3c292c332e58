#pragma once
// The physical layer names the robustness modes in its own namespace; they are defined once, below.
#include "common/RobustnessMode.h"

namespace drm::rx {

using mivo::kModeA;
using mivo::kModeB;
using mivo::kModeC;
using mivo::kModeD;
using mivo::kModeE;
using mivo::kModeCount;
using mivo::kNoMode;
using mivo::RobustnessModeLetter;
using mivo::TransmissionFrameMs;
using mivo::TransmissionFrameSeconds;

}  // namespace drm::rx
