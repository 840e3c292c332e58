#pragma once
// Glue between the MDI framing and DRMParameters.
#include <cstdint>
#include <vector>

#include "drm/mdi/MdiFrame.h"
#include "drm/mdi/MdiProcessor.h"
#include "drm/service/DRMParameters.h"

namespace drm {

// Applies the "robm" and "sdci" records of one packet, in order: a known mode becomes the
// robustness mode (a byte that names none is ignored); an "sdci" record stores, under the parameters'
// lock, the lengths of each listed stream that has a length and differs (raising the changed
// flag), then the protection levels, with the hierarchical level 0.
void ApplyMdiControl(DRMParameters& params, const std::vector<MdiControlRecord>& records);

// A control sink for MdiProcessor that applies the records to `params` (not owned).
MdiProcessor::ControlSink MdiControlSink(DRMParameters& params);

// RSCI profile letters "A".."D" and "Q" switch the delay, Doppler and extended statistics on,
// "M" switches them off, others change nothing. Returns the letter in upper case.
char ApplyModeLetter(DRMParameters& params, char letter);

}  // namespace drm
