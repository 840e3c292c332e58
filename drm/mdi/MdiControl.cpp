#include "drm/mdi/MdiControl.h"

#include <cctype>
#include <mutex>

namespace drm {

void ApplyMdiControl(DRMParameters& params, const std::vector<MdiControlRecord>& records) {
  for (const MdiControlRecord& r : records) {
    if (r.kind == MdiControlRecord::kRobm) {
      if (r.robustnessMode <= 4) params.SetRobustnessMode(r.robustnessMode);
      continue;
    }
    ParamsLock lock(params);
    for (int i = 0; i < r.streamCount && i < kNumStreams; ++i) {
      const std::int32_t a = r.lengthA[i];
      const std::int32_t b = r.lengthB[i];
      if ((a != 0 || b != 0) && (a != params.lengthA[i] || b != params.lengthB[i])) {
        params.lengthA[i] = a;
        params.lengthB[i] = b;
        params.NotifyChanged();
      }
    }
    params.protectionA = r.protectionA;
    params.protectionB = r.protectionB;
    params.protectionHier = 0;
  }
}

MdiProcessor::ControlSink MdiControlSink(DRMParameters& params) {
  return [&params](const std::vector<MdiControlRecord>& records) { ApplyMdiControl(params, records); };
}

MultiplexLengths CurrentMultiplex(DRMParameters& params) {
  ParamsLock lock(params);
  MultiplexLengths m;
  m.protectionA = params.protectionA;
  m.protectionB = params.protectionB;
  m.protectionHier = params.protectionHier;
  m.lengthA = params.lengthA;
  m.lengthB = params.lengthB;
  return m;
}

char ApplyModeLetter(DRMParameters& params, char letter) {
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const bool full = (up >= 'A' && up <= 'D') || up == 'Q';
  if (full || up == 'M') {
    ParamsLock lock(params);
    params.delayStatsEnabled = full;
    params.dopplerStatsEnabled = full;
    params.extendedStatsEnabled = full;
  }
  return up;
}

}  // namespace drm
