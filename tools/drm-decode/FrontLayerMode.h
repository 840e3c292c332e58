#pragma once
// drm-decode's default mode: the whole Layer-1 front layer (Layer1IQToMDI with its host, rate
// converter and MDI frame assembly) over the file at its own sample rate, with the FAC and SDC
// applied to DRMParameters. "--engine" selects the bare engine run of main.cpp instead.
namespace drm::tools {

// Runs the front-layer decode unless argv holds "--engine" (then removes it from argv and
// returns -1 so main goes on). Returns the exit status otherwise.
int MaybeRunFrontLayer(int& argc, char** argv);

}  // namespace drm::tools
