#pragma once
// drm-decode's default mode: the whole Layer-1 front layer (Layer1IQToMDI with its host, rate
// converter and MDI frame assembly) over the file at its own sample rate, with the FAC and SDC
// applied to DRMParameters, and the audio and data services decoded. "--engine" selects the bare
// engine run of main.cpp instead.
#include "tools/drm-decode/Options.h"

namespace drm::tools {

// Runs the front-layer decode; returns the exit status.
int RunFrontLayer(const DecodeOptions& options);

}  // namespace drm::tools
