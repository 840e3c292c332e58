#pragma once
// mivo-rx's summary at the end of a run: one line for AM and FM, text or JSON for DRM.
#include "tools/mivo-rx/Options.h"
#include "tools/mivo-rx/Run.h"

namespace mivo::rxtool {

void PrintAmFmSummary(const RxOptions& o, const Input& in, const RunWatch& watch, const Outcome& r);
void PrintDrmText(const RxOptions& o, const Input& in, const RunWatch& watch, const Outcome& r);
void PrintDrmJson(const RxOptions& o, const Input& in, const RunWatch& watch, const Outcome& r);

}  // namespace mivo::rxtool
