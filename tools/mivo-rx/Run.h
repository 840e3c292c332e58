#pragma once
// mivo-rx's run: the recording opened, the worker set up as the program's owner sets it up, the
// input fed at the asked speed while the run is watched, and the figures collected at its end.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/Log.h"
#include "common/RobustnessMode.h"
#include "devices/iqfile/IqFile.h"
#include "drm/data/MotExport.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverWorker.h"
#include "tools/mivo-rx/Options.h"
#include "tools/mivo-rx/Text.h"

namespace mivo::rxtool {

using mivo::IsKnownMode;
using mivo::RobustnessMode;
using mivo::RobustnessModeLetter;

using mivo::pipeline::ReceptionState;
using mivo::pipeline::ReceiverWorker;

// The owner's settings as the tool's options give them.
class ToolControl : public mivo::pipeline::ReceiverControl {
 public:
  mivo::pipeline::StartOptions options;
  mivo::pipeline::StartOptions Options() const override { return options; }
};

// --play without a sound output is refused at the start, not run into the discarding output and
// called played: a stream is opened on the device the run would use and closed again. -1 to go
// on, else the exit status.
int CheckSoundOutput(const RxOptions& o, const std::shared_ptr<mivo::pipeline::SoundCard>& soundCard);

// The recording, its rate and the samples to take; a rate DRM reception cannot take is refused
// here, in one line.
struct Input {
  std::unique_ptr<mivo::iq::IqFileReader> reader;
  int rate = 0;
  std::uint64_t total = 0;
  double totalSeconds = 0.0;  // 0 for a stream of no stated length
};

int OpenInput(const RxOptions& o, Input& in);

// The worker set up as the program's owner does, ready to Start.
void ConfigureWorker(ReceiverWorker& worker, const RxOptions& o, ToolControl& control, int inputRate,
                     const std::shared_ptr<mivo::pipeline::SoundCard>& soundCard, ReceptionState& state);

// How far into a recording fed as fast as the receiver takes it the first audio is dated.
constexpr std::uint64_t kDatedAudioSeconds = 60;

// What the run saw while it fed the worker: the figures the summary reports from samples taken on
// the way, and the status line each second.
class RunWatch {
 public:
  RunWatch(const RxOptions& o, const Input& in, ReceptionState& state, ReceiverWorker& worker,
           const mivo::pipeline::SoundCard& soundCard)
      : o_(o), in_(in), state_(state), worker_(worker), soundCard_(soundCard) {}

  std::uint64_t pushed = 0;
  double firstGood = -1.0, firstAudio = -1.0;
  std::int64_t failedAtFirst = 0;
  std::vector<double> snrs, mers;
  std::size_t maxConstellation = 0;
  const std::chrono::steady_clock::time_point wallStart = std::chrono::steady_clock::now();
  const double cpuStart = CpuSeconds();

  double ProcessedSeconds() const {
    const std::uint64_t pending = worker_.PendingCount();
    return static_cast<double>(pushed > pending ? pushed - pending : 0) / in_.rate;
  }

  // checkpoint: the feeder has just waited for the worker and the chain to work off everything
  // pushed (a recording fed as fast as the receiver takes it).
  void Observe(bool checkpoint = false) {
    const double t = ProcessedSeconds();
    NoteSoundOutput(t);
    // The worker dates the first good FAC block by its own input count, as the file decoder does.
    if (firstGood < 0 && state_.counts.firstGoodFacSeconds.load() >= 0) {
      firstGood = state_.counts.firstGoodFacSeconds.load();
      failedAtFirst = state_.counts.facFailedCount.load();
    }
    // The decoders' counts are published every 250 ms: a figure a little late. Where the feeder
    // waits for the chain every quarter second, only those waits date it: the supervisor's own
    // cycles publish at moments of the clock, not of the signal.
    if (firstAudio < 0 && (checkpoint || !DatedAtCheckpoints()) && state_.counts.goodFrames.load() > 0) firstAudio = t;
    if (t >= nextSample_) {
      nextSample_ = t + 0.5;
      if (state_.facLock.load()) {
        snrs.push_back(state_.snrDb.load());
        mers.push_back(state_.merDb.load());
      }
      maxConstellation = std::max(maxConstellation, state_.constellation.Get().i.size());
    }
    const auto now = std::chrono::steady_clock::now();
    if (!progress_ || now < nextLine_) return;
    nextLine_ += std::chrono::seconds(1);
    const double wall = std::chrono::duration<double>(now - wallStart).count();
    const double cpu = 100.0 * (CpuSeconds() - cpuStart) / std::max(wall, 1e-3);
    Status(o_.Am() || o_.Fm() ? AmFmStatusLine(t, cpu) : DrmStatusLine(t, cpu));
  }

  // Whether the feeder dates the first audio at its waits for the chain (FeedInput).
  bool DatedAtCheckpoints() const {
    return o_.speed <= 0 && !o_.Am() && !o_.Fm() && pushed < kDatedAudioSeconds * static_cast<std::uint64_t>(in_.rate);
  }

  // The sound output lost during the run is said in one line when it goes, and again only when it
  // comes back.
  void NoteSoundOutput(double t) {
    if (!o_.play) return;
    const bool lost = soundCard_.OutputLost();
    if (lost == saidLost_) return;
    saidLost_ = lost;
    if (lost)
      mivo::Errorf("mivo-rx: the sound output was lost at %.1f s of input; the sound goes unheard from there "
                   "(--audio FILE.wav writes it to a file)\n", t);
    else
      mivo::Errorf("mivo-rx: the sound output is back at %.1f s of input\n", t);
  }

 private:

  std::string AmFmStatusLine(double t, double cpu) const {
    return Format("t=%6.1f/%.0f s %s level=%6.1f dB CPU=%3.0f%% underruns=%llu overflows=%llu", t, in_.totalSeconds,
                  (o_.Am() ? AmLine(state_.am) : FmLine(state_.fm)).c_str(), state_.level.load(), cpu,
                  static_cast<unsigned long long>(soundCard_.Underruns()),
                  static_cast<unsigned long long>(worker_.InputOverflows().Events()));
  }

  std::string DrmStatusLine(double t, double cpu) const {
    const RobustnessMode rm = state_.channel.robustnessMode.load();
    int services = 0;
    for (const auto& e : state_.services.Get()) services += e.valid ? 1 : 0;
    // Data services: slides and logos held, programme-guide entries, the EWF (active and the
    // warning service) and whether emergency broadcasts were received.
    std::size_t guideEntries = 0;
    for (const auto& [sid, entries] : state_.programmeGuide.Get()) guideEntries += entries.size();
    const mivo::pipeline::EmergencySnapshot warning = state_.emergency.Get();
    return Format("t=%6.1f/%.0f s sync=%c%c%c mode=%c SNR=%5.1f MER=%5.1f services=%d level=%6.1f dB CPU=%3.0f%% "
                  "svc=%d audio=%s q=%d/%d/%d frames=%lld underruns=%llu overflows=%llu silence=%.2f concealed=%.2f clock=%+.3f Hz "
                  "outdelay=%+.0f ms stalls=%.2f devlag=%+.0f ms slides=%zu logos=%zu guide=%zu ewf=%s/%d ebm=%s text=\"%s\"",
                  t, in_.totalSeconds, state_.timeSync.load() ? 'T' : '-', state_.freqSync.load() ? 'F' : '-',
                  state_.facLock.load() ? 'L' : '-', RobustnessModeLetter(rm), state_.snrDb.load(), state_.merDb.load(), services,
                  state_.level.load(), cpu, static_cast<int>(o_.service),
                  state_.drmAudioState.load() == 1 ? "on" : "off", state_.audioQualityLevel.load(),
                  state_.dataQualityLevel.load(), state_.frameStatusLevel.load(),
                  static_cast<long long>(state_.counts.decodedFrames.load()),
                  static_cast<unsigned long long>(soundCard_.Underruns()),
                  static_cast<unsigned long long>(worker_.InputOverflows().Events()),
                  state_.losses.audioDropoutSeconds.load(), state_.losses.audioConcealedSeconds.load(), state_.residualOffset.load(),
                  1000.0 * soundCard_.DelayMovedSeconds(), soundCard_.StallSeconds(),
                  1000.0 * soundCard_.DeviceLagSeconds(), state_.slides.Get().size(),
                  state_.stationLogos.Get().size(), guideEntries, warning.ewfActive ? "on" : "off", warning.ewfShortId,
                  warning.hasData ? "yes" : "no", LastText(state_).c_str());
  }

  // The status line each second: on a terminal for the person watching, else into the diagnostic
  // log when there is one; a pipe or a test harness sees nothing of it.
  void Status(const std::string& line) const {
    if (statusOnTerminal_)
      mivo::TerminalText(line + "\n");
    else
      mivo::LogLine("status", line);
  }

  const RxOptions& o_;
  const Input& in_;
  ReceptionState& state_;
  ReceiverWorker& worker_;
  const mivo::pipeline::SoundCard& soundCard_;
  const bool statusOnTerminal_ = isatty(2) != 0 && !o_.verbose && o_.logPath.empty();
  const bool progress_ = statusOnTerminal_ || o_.verbose || !o_.logPath.empty();
  std::chrono::steady_clock::time_point nextLine_ = wallStart + std::chrono::seconds(1);
  double nextSample_ = 0.5;
  bool saidLost_ = false;
};

// Feeds the recording in 10 ms blocks at the asked speed, until its end or a stop signal.
void FeedInput(const RxOptions& o, Input& in, ReceiverWorker& worker, RunWatch& watch);

// Lets the worker take what is pending and Layer 1 finish its buffered input, then the chain
// work off what Layer 1 gave it and the supervisor publish the decoders' counts (handshakes with
// the worker; a stop signal ends the waits).
void DrainWorker(const RxOptions& o, ReceiverWorker& worker, const ReceptionState& state, RunWatch& watch);

// The run's end as the summary reports it, read before the worker stops (the figures) and after
// (the losses and the audio file's fate, known only once the output is closed).
struct Outcome {
  std::int64_t audioDecoded = 0, audioGood = 0, facOk = 0, facFailed = 0, trackingLost = 0;
  std::vector<std::string> textHistory;
  double wall = 0.0, cpu = 0.0, bandwidth = 0.0, offset = 0.0;
  RobustnessMode robustnessMode = RobustnessMode::None;
  int occupancy = 0;
  std::vector<mivo::pipeline::ServiceEntry> services;
  bool ccdfPublished = false;
  mivo::pipeline::IqSpectrumSnapshot spectrum;
  std::string pathLine, pathJson;
  std::uint64_t audioFrames = 0, underruns = 0, overflows = 0, overflowSamples = 0, dropouts = 0;
  double dropoutSeconds = 0.0, concealedSeconds = 0.0;
  bool fileFailed = false;
  int stopSignal = 0;
  drm::MotExportStore::NameCounts motNames;  // what the MOT export did to the broadcast names
  // --play: the sound the device took, the sound that went nowhere because the output was lost,
  // and whether it was still lost at the end.
  double playedSeconds = 0.0, unheardSeconds = 0.0;
  bool outputLost = false;
};

Outcome StopAndCollect(const RxOptions& o, ReceiverWorker& worker, ReceptionState& state, const RunWatch& watch,
                       const mivo::pipeline::SoundCard& soundCard);

}  // namespace mivo::rxtool
