#pragma once
// mivo-rx's command line: what it asks for, and the checks made before anything runs.
#include <string>

#include "common/OutputClaim.h"
#include "drm/data/MotExport.h"
#include "pipeline/ReceiverWorker.h"

namespace mivo::rxtool {

// What the command line asks for.
struct RxOptions {
  // DRM with its variant open: the receiver searches for both on input faster than 48 kHz.
  mivo::pipeline::ReceptionMode mode = mivo::pipeline::ReceptionMode::kDrm;
  std::string path, audioPath, device, logPath, motFolder = drm::ReceiverMotExportFolder();
  bool motFolderGiven = false;  // --out, else the receiver's own folder
  double rate = 0.0, seconds = 0.0, speed = 1.0, volume = 100.0, service = 0.0;
  bool json = false, play = false, mute = false, verbose = false;
  mivo::pipeline::StartOptions start;
  bool Am() const { return mode == mivo::pipeline::ReceptionMode::kAm; }
  bool Fm() const { return mode == mivo::pipeline::ReceptionMode::kFm; }
};

void Usage();
// An input or a combination refused before the run, in one line.
int Fail(const std::string& what);
// A command line that cannot be read, in one line with where the usage is.
int Refuse(const std::string& what);
// Fills `o` from the arguments: -1 to go on, else the exit status (after a message for a wrong
// command line).
int ParseArguments(int argc, char** argv, RxOptions& o);
// The device index --device gives as a number, -1 for the default or a device named.
int DeviceIndex(const RxOptions& o);
// The device text the receiver's sound-card outputs are initialised with: "index:latency".
std::string DeviceText(const RxOptions& o);
// The combinations the options exclude, refused before anything runs: -1 to go on, else the exit
// status.
int CheckOptions(const RxOptions& o);
// The files the command line names: no output may be the input or another output, and none of
// them may lie in the MOT folder, whose files are named from the air and thinned out oldest first.
int CheckSameFiles(const RxOptions& o);
// The run's claims on what it writes, taken before anything runs (OutputClaim.h): the audio file
// and the log are this run's alone (the audio file is made afresh only when the run starts, so a
// run refused before leaves the listener's earlier file as it was), and the folder --out names
// takes files (made private to the user, as the receiver's own MOT folder).
int ClaimOutputs(const RxOptions& o, mivo::OutputClaims& claims);

}  // namespace mivo::rxtool
