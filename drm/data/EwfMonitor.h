#pragma once
// Emergency Warning Functionality: after each good SDC block, looks at the announcement entries
// (ETSI ES 201 980 entity 6, bit 3 = Warning/Alarm) and the programme types of the services,
// decides whether a warning is active and which service of this multiplex carries it, and writes
// that into the EWF fields of DRMParameters for the service supervisor. Runs on the SDC decoder
// thread only.
#include <cstdint>
#include <map>

#include "drm/service/DRMParameters.h"

namespace drm {

class EwfMonitor {
 public:
  // verbose: the monitor's decisions as "EWF" lines (mivo::DiagnosticSwitches::ewf).
  explicit EwfMonitor(bool verbose = false) : verbose_(verbose) {}
  ~EwfMonitor();
  EwfMonitor(const EwfMonitor&) = delete;
  EwfMonitor& operator=(const EwfMonitor&) = delete;

  // One evaluation; true when it activated or released the forcing.
  bool Tick(DRMParameters& params);

  bool Forcing() const { return forcing_ != 0; }
  std::int32_t ForcedShortId() const { return forcedShortId_; }
  std::size_t DefinitionCount() const { return definitions_.size(); }

 private:
  std::map<std::uint8_t, AnnouncementEntry> definitions_;
  std::int32_t missCount_ = 0;
  std::uint8_t forcing_ = 0;
  std::int32_t forcedShortId_ = -1;
  std::int32_t updates_ = 0;
  std::int32_t framesWithEntity6_ = 0;
  std::int32_t framesEwfActive_ = 0;
  std::int32_t activations_ = 0;
  std::int32_t deactivations_ = 0;
  std::uint16_t switchingSeen_ = 0;
  bool verbose_ = false;
};

}  // namespace drm
