#pragma once
// drm-decode's command line, its log destination, its JSON output helpers and its progress line,
// shared by the front-layer run and the bare engine run.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/DiagnosticSwitches.h"
#include "common/OutputFailures.h"
#include "drm/rx/ChannelTruth.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::tools {

struct DecodeOptions {
  bool engine = false;  // --engine: the bare engine run
  bool json = false;
  // --outages: the JSON lists every stretch without good FAC blocks or good audio frames once
  // locked (the audio decoders are waited for after every input block, which costs time).
  bool outages = false;
  // --readouts: the JSON lists, once a second of input while tracking, [time, SNR, MER, weighted
  // MER] as the page shows them ("readouts"; null: not measured yet).
  bool readouts = false;
  bool verbose = false;    // diagnostic log on stderr
  std::string logPath;     // diagnostic log to this file
  double seconds = 0.0;    // 0: the whole file
  double rate = 0.0;       // 0: the rate the file states
  drm::rx::RobustnessMode forcedMode = drm::rx::RobustnessMode::None;  // --mode
  int frequencyKhz = 0;    // where the recording was tuned; the return point of announcement switches
  std::string outDir;
  std::string audioPath;
  // --true-channel: drm-tx's description of the signal; its channel simulator's truth (loaded by
  // main, TrueChannel.h) goes to the engine as the perfect channel.
  std::string trueChannelPath;
  std::shared_ptr<const drm::rx::ChannelTruth> trueChannel;
  std::string path;
  // The developer's switches, from the environment (main).
  mivo::DiagnosticSwitches diagnostics;
  // Where a failed write of an output (dumps, MOT files, the JSON files of --out) is noted (main);
  // null: nowhere.
  mivo::OutputFailures* failures = nullptr;
};

// Fills `o` from the arguments. Returns -1 to go on, otherwise the exit status (0 after --help,
// 2 after a message on stderr for a wrong command line).
int ParseOptions(int argc, char** argv, DecodeOptions& o);

// Sends the receiver's diagnostic log where the options say: nowhere by default, stderr with
// --verbose, the file of --log. Warnings and errors reach stderr in every case. False (message
// printed) when the log file cannot be written.
bool SetUpLog(const DecodeOptions& o);

// Writes `s` as a JSON string: valid UTF-8 whatever the bytes (drm::SanitizeUtf8).
void JsonString(std::string_view s);
// A measured figure with two decimals, or null when it was never measured.
std::string JsonNumber(bool measured, double value);

// "position / length s, frames N, FAC ok N" on stderr, overwritten in place, for a file longer
// than a few seconds when stderr is a terminal. Gone when the run ends (Clear or destructor).
class ProgressLine {
 public:
  explicit ProgressLine(double totalSeconds);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // At most a few redraws a second, whatever the call rate.
  void Update(double seconds, std::size_t frames, std::size_t facOk);
  void Clear();

 private:
  bool on_ = false;
  double total_ = 0.0;
  long long lastDrawMs_ = -1;
};

}  // namespace drm::tools
