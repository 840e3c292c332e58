/*
 * Turns the command line into an RxOptions and refuses what cannot run before a receiver exists.
 * ParseArguments fills the options in one pass over the words, CheckOptions then judges them
 * together, and CheckSameFiles and ClaimOutputs hand the named paths to the shared clash and claim
 * helpers. ParseArguments and CheckOptions return -1 to go on and otherwise an exit status, which
 * may be 0. In DeviceIndex, -1 means instead that no number was given.
 */
#include "tools/mivo-rx/Options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "common/OutputClash.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/PortAudioOutput.h"

namespace mivo::rxtool {
namespace {

// Takes a word only if strtod consumes all of it: "5x" stops at the x, and an empty word leaves
// end at s. The isfinite test refuses "inf", "nan" and overflow such as 1e999. `out` is written
// even on failure, so callers must test the result first.
bool ParseNumber(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end != s && *end == '\0' && std::isfinite(out);
}

int ListDevices() {
  const auto devices = mivo::pipeline::ListOutputDevices();
  if (devices.empty()) {
    std::printf("no output devices\n");
    return 1;
  }
  for (const auto& d : devices)
    std::printf("%c %3d  %-8s %2d ch %6.0f Hz  %s\n", d.isDefault ? '*' : ' ', d.index, d.hostApi.c_str(), d.channels,
                d.defaultRate, d.name.c_str());
  return 0;
}

}  // namespace

void Usage() {
  mivo::Errorf(
               "usage: mivo-rx [--mode drm|drm30|drm+|am|fm] [--rate HZ] [--seconds N] [--speed X] [--json]\n"
               "               [--verbose] [--log FILE] [--out DIR | --no-mot] FILE\n"
               "  FILE may be a FIFO, or - for standard input (raw int16 I/Q then needs --rate); after --\n"
               "  it may start with -\n"
               "  --speed X: X times real time (default 1); 0: as fast as the receiver takes the samples\n"
               "  am: [--am-bandwidth 0..3] (3, 4.5, 6, 9 kHz; default 1) [--am-nr 0..3] (default 2)\n"
               "  fm: [--fm-stereo 0..2] (0 automatic, 1 stereo with pilot, 2 mono)\n"
               "  --audio FILE.wav: the heard audio to one WAV file (48 kHz, 16-bit stereo)\n"
               "  --play: the heard audio to the sound card [--device NAME|INDEX] [--volume 0..100] [--mute]\n"
               "  --list-devices: the sound card's output devices\n"
               "  drm: [--service 0..3] the service to hear (default 0)\n"
               "  --out DIR: finished MOT objects (slides, SPI files) to DIR instead of MIVO/MOT in the\n"
               "  user's data folder ($XDG_DATA_HOME, else ~/.local/share); --no-mot: nowhere\n"
               "  --verbose: the receiver's diagnostic log and a status line each second on stderr;\n"
               "  --log FILE: the same to FILE. Without them stderr carries warnings and errors only\n"
               "  (and the status line when stderr is a terminal).\n");
}

int Fail(const std::string& what) {
  // The text goes in as an argument, not as the format, so a % in a file name prints as it stands.
  mivo::Errorf("mivo-rx: %s\n", what.c_str());
  return mivo::kExitRefused;
}

int Refuse(const std::string& what) { return mivo::RefuseCommandLine("mivo-rx", what); }

// A repeated option overwrites its earlier value. On a refusal `o` keeps what was read so far, so
// it is complete only when -1 comes back.
int ParseArguments(int argc, char** argv, RxOptions& o) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const mivo::ArgumentKind kind = mivo::ClassifyArgument(a, optionsEnded);
    if (kind == mivo::ArgumentKind::kEndOfOptions) continue;
    if (kind == mivo::ArgumentKind::kOperand) {
      if (!o.path.empty()) return Refuse("one input file only, not " + o.path + " and " + a);
      o.path = a;
      continue;
    }
    // Steps `i` past the value, so the loop does not read it again as an option. The next word is
    // taken whatever it starts with: "--volume -5" gets as far as the range check and is refused
    // there.
    auto value = [&](double& out) {
      if (i + 1 >= argc) return false;
      return ParseNumber(argv[++i], out);
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--log") {
      // An empty logPath means no log elsewhere, so an empty name cannot be accepted as a file.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Refuse("--log needs a file name");
      o.logPath = argv[++i];
    } else if (a == "--out") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Refuse("--out needs a folder");
      o.motFolder = argv[++i];
      // motFolder has a default, so its content cannot tell whether the user chose it; this flag
      // can.
      o.motFolderGiven = true;
    } else if (a == "--no-mot") {
      o.motFolder.clear();
    } else if (a == "--mode") {
      if (i + 1 >= argc) return Refuse("--mode needs drm, drm30, drm+, am or fm");
      const std::optional<mivo::pipeline::ReceptionMode> mode = mivo::pipeline::ReceptionModeFromText(argv[++i]);
      if (!mode) return Refuse("--mode takes drm, drm30, drm+, am or fm");
      o.mode = *mode;
    } else if (a == "--am-bandwidth" || a == "--am-nr" || a == "--fm-stereo") {
      double v = 0.0;
      const double top = a == "--fm-stereo" ? 2.0 : 3.0;
      // value() must run first, as it fills v for the tests after it. The floor test refuses 1.5,
      // and "--fm-stereo 3" fails against 2 while "--am-nr 3" passes.
      if (!value(v) || v != std::floor(v) || v < 0 || v > top) return Refuse(a + " needs a whole number 0.." + std::to_string(static_cast<int>(top)));
      if (a == "--am-bandwidth") o.start.amBandwidth = static_cast<int>(v);
      if (a == "--am-nr") o.start.amNoiseReduction = static_cast<int>(v);
      if (a == "--fm-stereo") o.start.fmStereoMode = static_cast<int>(v);
    } else if (a == "--audio") {
      if (i + 1 >= argc) return Refuse("--audio needs a file name");
      o.audioPath = argv[++i];
    } else if (a == "--play") {
      o.play = true;
    } else if (a == "--mute") {
      o.mute = true;
    } else if (a == "--list-devices") {
      // Ends the parse here: later words go unread and no input file is needed.
      return ListDevices();
    } else if (a == "--device") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Refuse("--device needs a name or an index");
      o.device = argv[++i];
    } else if (a == "--volume") {
      // Fractions pass; ConfigureWorker rounds them, so 49.6 plays at 50.
      if (!value(o.volume) || o.volume < 0 || o.volume > 100) return Refuse("--volume needs a number 0..100");
    } else if (a == "--service") {
      if (!value(o.service) || o.service != std::floor(o.service) || o.service < 0 || o.service > 3)
        return Refuse("--service needs a whole number 0..3");
    } else if (a == "--rate") {
      if (!value(o.rate) || o.rate <= 0) return Refuse("--rate needs a positive number");
    } else if (a == "--seconds") {
      // Zero is the default and means the whole recording, so it cannot be asked for as a length.
      if (!value(o.seconds) || o.seconds <= 0) return Refuse("--seconds needs a positive number");
    } else if (a == "--speed") {
      // Zero is allowed here: FeedInput paces by the clock, dividing by the speed, only above 0.
      if (!value(o.speed) || o.speed < 0) return Refuse("--speed needs a number >= 0");
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      return Refuse("unknown option " + a);
    }
  }
  // Tested after the loop because the file may stand before, between or after the options.
  if (o.path.empty()) return Refuse("no input file");
  return -1;
}

// Only a word made wholly of digits is an index; "3 USB" or "-1" counts as a name. CheckOptions
// must have passed first: its limit of six digits keeps atoi within int.
int DeviceIndex(const RxOptions& o) {
  if (!o.device.empty() && std::all_of(o.device.begin(), o.device.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::atoi(o.device.c_str());
  return -1;
}

// Index 3 gives "3:1"; a name or no device gives ":1", so a name does not travel in this text.
std::string DeviceText(const RxOptions& o) {
  return DeviceIndex(o) >= 0 ? std::to_string(DeviceIndex(o)) + ":1" : std::string(":1");
}

int CheckOptions(const RxOptions& o) {
  if (o.play && !o.audioPath.empty()) return Fail("--play and --audio exclude each other");
  if (!o.device.empty() && !o.play) return Fail("--device is for --play");
  // The empty test comes first because all_of is true for an empty string. Length is judged, not
  // value: "999999" passes, while "0000003" is refused.
  if (!o.device.empty() && std::all_of(o.device.begin(), o.device.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      o.device.size() > 6)
    return Fail("--device index out of range");
  return -1;
}

int CheckSameFiles(const RxOptions& o) {
  mivo::OutputClash files;
  files.Input("the input", o.path);
  files.Output("--audio", o.audioPath);
  files.Output("--log", o.logPath);
  // The folder is entered even when it is the default; the label then avoids naming an option the
  // user never typed.
  files.OutputFolder(o.motFolderGiven ? "--out" : "the MOT objects", o.motFolder);
  files.StandardOutput();
  return files.Refuse("mivo-rx");
}

// The claims go into the caller's object, not a local one, so they can outlast this call.
int ClaimOutputs(const RxOptions& o, mivo::OutputClaims& claims) {
  claims.Named("the log", o.logPath, mivo::OutputClaims::IfEmpty::kStay);
  claims.Named("--audio", o.audioPath);
  // Only a folder given with --out is claimed here; mode 0700 gives access to the owner alone.
  if (o.motFolderGiven) claims.Folder(o.motFolder, 0700);
  return claims.Refuse("mivo-rx");
}

}  // namespace mivo::rxtool
