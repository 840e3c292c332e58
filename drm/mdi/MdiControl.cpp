/*
 * Carries control data from parsed MDI packets, and profile letters, into DRMParameters.
 * MdiControlSink wraps ApplyMdiControl as a callback, which walks the records in packet order, so
 * a later record overrides an earlier one.
 */
#include "drm/mdi/MdiControl.h"

#include <cctype>
#include <mutex>

#include "drm/rx/RobustnessMode.h"

namespace drm {

void ApplyMdiControl(DRMParameters& params, const std::vector<MdiControlRecord>& records) {
  for (const MdiControlRecord& r : records) {
    if (r.kind == MdiControlRecord::kRobm) {
      if (rx::IsKnownMode(r.robustnessMode)) params.SetRobustnessMode(r.robustnessMode);
      continue;
    }
    ParamsLock lock(params);
    MultiplexLengths& mux = params.multiplex;
    for (int i = 0; i < r.streamCount && i < kNumStreams; ++i) {
      const std::int32_t a = r.lengthA[i];
      const std::int32_t b = r.lengthB[i];
      // A pair of zeros leaves the stored lengths alone, and unchanged lengths raise no
      // notification, so repeating the same "sdci" in each frame stays quiet.
      if ((a != 0 || b != 0) && (a != mux.lengthA[i] || b != mux.lengthB[i])) {
        mux.lengthA[i] = a;
        mux.lengthB[i] = b;
        params.NotifyChanged();
      }
    }
    mux.protectionA = r.protectionA;
    mux.protectionB = r.protectionB;
    mux.protectionHier = 0;
  }
}

MdiProcessor::ControlSink MdiControlSink(DRMParameters& params) {
  // The callback holds a reference, so params must outlive the sink.
  return [&params](const std::vector<MdiControlRecord>& records) { ApplyMdiControl(params, records); };
}

char ApplyModeLetter(DRMParameters& params, char letter) {
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const bool full = (up >= 'A' && up <= 'D') || up == 'Q';
  if (full || up == 'M') {
    // One lock covers the three flags, so a reader holding it sees them switch together.
    ParamsLock lock(params);
    params.rsiRequests.delayStatsEnabled = full;
    params.rsiRequests.dopplerStatsEnabled = full;
    params.rsiRequests.extendedStatsEnabled = full;
  }
  return up;
}

}  // namespace drm
