#pragma once
// The usage report, the updater and the QSL module as the start-up and teardown call them.
// Stand-ins that do nothing until those modules exist; their names are the modules' own.
#include <string>

#include <nlohmann/json.hpp>

namespace mivo {

inline void InitUsageStats(const std::string& /*endpoint*/, const std::string& /*installId*/,
                           const std::string& /*version*/) {}
inline void SetUsageStatsLanguage(const std::string& /*language*/) {}
inline void SetUsageStatsEnabled(bool /*on*/) {}
inline void SendUsageReport() {}
// Waits for the final report until at most 4.5 s after it started.
inline void FlushUsageStatsOnExit() {}
// The session ends: waits for the final report until at most 3 s after it started.
inline void FlushUsageStatsOnEndSession() {}
inline void StopUpdater() {}
using PostToPage = void (*)(const nlohmann::json&);
inline void InitQslModule(PostToPage /*post*/, void* /*mainWindow*/) {}

}  // namespace mivo
