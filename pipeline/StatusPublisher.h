#pragma once
// The status and metrics of a DRM run as the page and the log see them: frame and FAC counts,
// tracking losses and recoveries, signal presence, the synchronisation and quality figures,
// the service list, constellation and channel snapshots, the delivery health flags and the
// ten-second diagnostic line.
//
// Worker thread only (the stopping thread once it has joined the worker): the counters are plain
// fields; what others read goes out through the ReceptionState.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string_view>

#include "common/Clock.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/service/DRMParameters.h"
#include "pipeline/ReceptionProcessState.h"
#include "pipeline/ReceptionState.h"

namespace mivo::pipeline {

class StatusPublisher {
 public:
  StatusPublisher(ReceptionState& state, ReceptionProcessState& process, mivo::Clock& clock);

  // A new run: every count from zero, the diagnostic clock from now.
  void StartRun();
  // A retune: the published FAC counts restart, the frame counts too when params exist, and the
  // FAC bases follow params' counters (FAC frames before the retune count for nobody).
  void OnRetune(drm::DRMParameters* params);
  // Clears the status words and the figures that describe a locked signal.
  void ResetCounters();

  // FAC blocks failed in a row after which the signal counts as lost although the timing still
  // tracks (a fade, the loop of a recording): 2 s of transmission frames, 400 ms long in modes
  // A to D and 100 ms in mode E. The first good block brings the lock back.
  static constexpr std::int32_t kFacLossBlocks = 5;
  static constexpr std::int32_t kFacLossBlocksModeE = 20;

  // After every Layer-1 step (syncState: the front layer's, below 4 while synchronised): the
  // frame and FAC counts from params' FAC status (counted while tracking), whether audio can be
  // decoded, and whether the FAC is lost.
  void UpdateFrameCounters(drm::DRMParameters* params, bool tracking, std::int32_t syncState);
  // A tracking change between two Layer-1 steps (was -> now); reporting: the pass's first loop,
  // which logs the change and clears the figures, the other one clears only the status words.
  void OnTrackingStep(bool was, bool now, bool reporting, drm::DRMParameters* params);
  void UpdateSignalPresence(bool present);
  // The synchronisation and quality figures, the once-a-second history point and the service
  // list from params; the lock (facLock) while audio can be decoded and the FAC is not lost.
  void PublishStatus(drm::DRMParameters& params);
  // Constellation, delay profile, channel response and carrier MER, once per new frame but at
  // most every kConstellationEveryMs of the clock, and only while the state's displaysWanted
  // asks for them (kDisplayConstellation): the engine copies the constellation only when read.
  void PublishConstellation(drm::Layer1IQToMDI* layer1, bool amMode);
  static constexpr std::int64_t kConstellationEveryMs = 100;
  // The end of a pass: progress and FAC counts, and the health flags once a second.
  void PublishPass(drm::Layer1IQToMDI* layer1, bool drmMode);
  // Whether the ten-second diagnostic line is due (DRM only: in AM and FM its figures mean
  // nothing).
  bool DiagDue(bool drmMode) const;
  // Logs the diagnostic line; workerPart: the worker's own figures, appended as they are.
  void DiagLine(drm::Layer1IQToMDI* layer1, drm::DRMParameters* params, std::string_view workerPart);

  std::uint64_t TrackingLost() const { return tracking_lost_count_; }
  bool AudioDecodable() const { return audio_decodable_.load(); }
  // Forgets that audio could be decoded (the run's input restarts).
  void ClearAudioDecodable() { audio_decodable_.store(false); }

 private:
  std::int64_t NowMs() const;
  void UpdateHealth(drm::Layer1IQToMDI* layer1, bool drmMode);

  ReceptionState& state_;
  ReceptionProcessState& process_;
  mivo::Clock& clock_;

  std::uint64_t frames_ = 0, fac_ok_ = 0, fac_fail_ = 0;
  std::uint64_t published_frames_ = 0, published_fac_ok_ = 0, published_fac_fail_ = 0;
  std::atomic<bool> audio_decodable_{false};
  std::int32_t fac_fail_run_ = 0;  // FAC blocks failed since the last good one
  bool fac_lost_ = false;
  std::uint64_t tracking_lost_count_ = 0, tracking_recovered_count_ = 0;
  bool has_tracked_ = false;
  std::int32_t fac_count_base_ = 0, fac_good_base_ = 0;
  std::int64_t signal_start_ms_ = -1;
  std::uint64_t layer1_drops_total_ = 0;
  std::int32_t layer1_drops_last_ = 0;
  std::deque<std::uint64_t> health_window_;
  std::int64_t health_last_ms_ = -1;
  std::int64_t diag_last_ms_ = 0, run_start_ms_ = 0;
  std::int64_t constellation_ms_ = -1;  // the last publication; -1: none yet
  double diag_prev_snr_ = 0.0;
  bool diag_prev_tracking_ = true;
  std::uint64_t diag_prev_frames_ = 0, diag_prev_fac_ok_ = 0, diag_prev_fac_fail_ = 0;
};

}  // namespace mivo::pipeline
