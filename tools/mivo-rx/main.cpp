// mivo-rx: runs a reception from an IQ recording through the receiver's worker, as a front end
// would feed it: 10 ms blocks into PushIQ at a chosen speed, a status line every second and a
// summary at the end. DRM, AM or FM; the audio of the heard service plays on the sound card or
// goes to one WAV file for the whole run. SIGINT, SIGTERM, SIGHUP and SIGPIPE stop the run
// cleanly: the summary is printed, the file finalised, and the exit status is 128 + the signal. A
// failed write of any output (the audio file, a MOT object, the summary) is said in one line
// naming the file and ends in status 1; so is a sound output lost during the run (the summary
// gives the seconds that went unheard), and --play without a sound output ends at the start.
#include <algorithm>
#include <memory>
#include <string>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "common/OutputClaim.h"
#include "common/OutputFailures.h"
#include "common/StopSignals.h"
#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/data/MotExport.h"
#include "drm/mdi/FlightRecorder.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/StreamHealth.h"
#include "tools/mivo-rx/Options.h"
#include "tools/mivo-rx/Run.h"
#include "tools/mivo-rx/Summary.h"

using namespace mivo::rxtool;

int main(int argc, char** argv) {
  RxOptions o;
  if (const int r = ParseArguments(argc, argv, o); r >= 0) return r;
  if (const int r = CheckSameFiles(o); r != 0) return r;
  if (const int r = CheckOptions(o); r >= 0) return r;
  mivo::OutputClaims claims;
  if (const int r = ClaimOutputs(o, claims); r != 0) return r;
  if (!mivo::SetUpDiagnostics("mivo-rx", o.verbose, o.logPath)) return 2;
  mivo::CatchStopSignals();
  mivo::OutputFailures failures("mivo-rx");
  mivo::StandardOutput summary;
  // The program's sound card: the device asked for by name, and the gaps its outputs counted.
  const auto soundCard = std::make_shared<mivo::pipeline::SoundCard>();
  if (!o.device.empty() && !std::all_of(o.device.begin(), o.device.end(), [](char c) { return c >= '0' && c <= '9'; }))
    soundCard->SetPreferredDevice(o.device);
  Input in;
  if (const int r = OpenInput(o, in); r >= 0) return r;
  if (const int r = CheckSoundOutput(o, soundCard); r >= 0) return r;

  ReceptionState state;
  mivo::pipeline::ReceptionProcessState process;
  std::shared_ptr<drm::MotExportStore> motExport;
  drm::DrmChainOptions chain =
      drm::WithDiagnostics(mivo::pipeline::PlayingChainOptions(soundCard), mivo::DiagnosticSwitches::FromEnvironment());
  chain.flightRecorder = std::make_shared<drm::FlightRecorder>();  // as in the program: memory only
  // The program's bounds apply to any folder, so a long run never fills the disk; in a folder the
  // user named they count, replace and remove only this run's own files.
  if (!o.motFolder.empty()) {
    chain.motExport = std::make_shared<drm::MotExportStore>(
        o.motFolder, drm::kReceiverMotExportBytes, drm::kReceiverMotExportFiles,
        o.motFolderGiven ? drm::MotExportStore::FolderKind::kUser : drm::MotExportStore::FolderKind::kStore);
    chain.motExport->SetFailureHandler(
        [&failures](const std::string& path, const std::string& reason) { failures.Note(path, reason); });
    motExport = chain.motExport;
  }
  ToolControl control;
  control.options = o.start;
  ReceiverWorker worker(state, control, process, std::move(chain));
  try {
    ConfigureWorker(worker, o, control, in.rate, soundCard, state);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  worker.Start();
  if (!worker.Running()) return Fail("receiver did not start: " + state.statusText.Get());

  RunWatch watch(o, in, state, worker, *soundCard);
  Outcome r;
  {
    // A run fed as fast as the receiver takes it waits on the worker: a stop signal ends the waits.
    mivo::StopWatcher stopWatcher([&worker] { worker.ReleaseWaits(); });
    FeedInput(o, in, worker, watch);
    DrainWorker(o, worker, state, watch);
    r = StopAndCollect(o, worker, state, watch, *soundCard);
    watch.NoteSoundOutput(static_cast<double>(watch.pushed) / in.rate);  // lost while the run drained
  }
  // A stream that brought nothing (an empty FIFO, /dev/null) is refused as an empty file is.
  if (watch.pushed == 0 && r.stopSignal == 0) return Fail(o.path + ": no samples");
  if (motExport) r.motNames = motExport->Names();
  if (o.Am() || o.Fm())
    PrintAmFmSummary(o, in, watch, r);
  else if (o.json)
    PrintDrmJson(o, in, watch, r);
  else
    PrintDrmText(o, in, watch, r);
  summary.Finish(failures);
  if (const int e = mivo::DiagnosticFileError(); e != 0) failures.NoteErrno(o.logPath, e);
  if (r.stopSignal != 0) return 128 + r.stopSignal;
  return r.fileFailed || r.outputLost || failures.Count() > 0 ? 1 : 0;
}
