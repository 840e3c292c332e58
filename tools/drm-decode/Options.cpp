#include "tools/drm-decode/Options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/service/Utf8.h"

namespace drm::tools {

namespace {

void Usage() {
  mivo::Errorf(
               "usage: drm-decode [--json [--outages] [--readouts]] [--seconds N] [--rate HZ] [--mode A|B|C|D|E] [--audio OUT.wav]\n"
               "                  [--out DIR] [--frequency KHZ] [--verbose] [--log FILE] [--engine] FILE\n"
               "  default: the receiver's front layer at the file's own rate (DRM30, or a DRM30/mode E race\n"
               "  for inputs of 192 kHz and more); --engine: the bare engine run\n"
               "  --out DIR: per-stream dumps of MSC frames and data units, and every finished MOT object\n"
               "  (slides, SPI files) under its sanitised name in DIR/MOT, and the Journaline pages in\n"
               "  DIR/journaline.json, the emergency-broadcast state in DIR/emergency.json\n"
               "  --frequency KHZ: where the recording was tuned, the return point of announcement switches\n"
               "  --verbose: the receiver's diagnostic log on stderr; --log FILE: the same log to FILE\n"
               "  --outages: the JSON lists each loss of FAC and of audio once locked, as [last good, next\n"
               "  good] in seconds of input (\"fac_outages\", \"audio_outages\"; slower: waits for the decoders)\n"
               "  --readouts: the JSON lists once a second of input, while tracking, [time, SNR, MER, weighted\n"
               "  MER] in dB as the page shows them, then in mode E the Doppler (Hz) and the delay spread (us)\n"
               "  and whether the channel moves faster than the pilots sample it (true: the Doppler is then\n"
               "  null, beyond their limit) (\"readouts\"; null: not measured yet)\n"
               "  FILE may be a FIFO, or - for standard input (raw int16 I/Q then needs --rate); after --\n"
               "  it may start with -; the sample rate must lie between 4500 Hz and 20 MHz\n"
               "  --true-channel TX.json (builds with tests): FILE is drm-tx's signal from TX.json; the receiver\n"
               "  equalises with the channel simulator's true channel and noise: the perfect-channel receiver\n"
               "  the channel estimator is measured against\n");
}

// A finite number above zero, or a message and false.
bool PositiveNumber(const std::string& name, const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0.0) {
    mivo::Errorf("drm-decode: %s takes a number greater than 0, not \"%s\"\n", name.c_str(), text);
    return false;
  }
  out = v;
  return true;
}

}  // namespace

int ParseOptions(int argc, char** argv, DecodeOptions& o) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const mivo::ArgumentKind kind = mivo::ClassifyArgument(a, optionsEnded);
    if (kind == mivo::ArgumentKind::kEndOfOptions) continue;
    if (kind == mivo::ArgumentKind::kOperand) {
      if (!o.path.empty())
        return mivo::RefuseCommandLine("drm-decode", "one input file only, not " + o.path + " and " + a);
      o.path = a;
      continue;
    }
    const char* v = nullptr;
    if (a == "--seconds" || a == "--rate" || a == "--mode" || a == "--out" || a == "--audio" || a == "--log" ||
        a == "--frequency" || a == "--true-channel") {
      if (i + 1 >= argc) return mivo::RefuseCommandLine("drm-decode", a + " needs a value");
      v = argv[++i];
    }
    if (a == "--json") {
      o.json = true;
    } else if (a == "--outages") {
      o.outages = true;
    } else if (a == "--readouts") {
      o.readouts = true;
    } else if (a == "--engine") {
      o.engine = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--log") {
      o.logPath = v;
    } else if (a == "--seconds") {
      if (!PositiveNumber(a, v, o.seconds)) return 2;
    } else if (a == "--rate") {
      if (!PositiveNumber(a, v, o.rate)) return 2;
    } else if (a == "--mode") {
      if (v[0] < 'A' || v[0] > 'E' || v[1] != '\0') {
        mivo::Errorf("drm-decode: --mode takes A, B, C, D or E\n");
        return 2;
      }
      o.forcedMode = rx::ModeFromLetter(v[0]);
    } else if (a == "--out") {
      o.outDir = v;
    } else if (a == "--frequency") {
      char* end = nullptr;
      const long khz = std::strtol(v, &end, 10);
      if (end == v || *end != '\0' || khz < 0 || khz > 1000000) {
        mivo::Errorf("drm-decode: --frequency takes a whole number of kHz from 0 to 1000000\n");
        return 2;
      }
      o.frequencyKhz = static_cast<int>(khz);
    } else if (a == "--audio") {
      o.audioPath = v;
    } else if (a == "--true-channel") {
      o.trueChannelPath = v;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      return mivo::RefuseCommandLine("drm-decode", "unknown option " + a);
    }
  }
  if (o.path.empty()) return mivo::RefuseCommandLine("drm-decode", "no input file");
  if (o.engine && (rx::IsKnownMode(o.forcedMode) || !o.audioPath.empty())) {
    mivo::Errorf("drm-decode: --mode and --audio work with the front layer, not with --engine\n");
    return 2;
  }
  return -1;
}

bool SetUpLog(const DecodeOptions& o) { return mivo::SetUpDiagnostics("drm-decode", o.verbose, o.logPath); }

void JsonString(std::string_view s) {
  std::putchar('"');
  std::fputs(drm::SanitizeUtf8(s, drm::Utf8Escape::kJson).c_str(), stdout);
  std::putchar('"');
}

std::string JsonNumber(bool measured, double value) {
  if (!measured || !std::isfinite(value)) return "null";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

ProgressLine::ProgressLine(double totalSeconds) : total_(totalSeconds) {
  // Short files end before a progress line would help.
  on_ = totalSeconds > 5.0 && ::isatty(STDERR_FILENO) != 0;
  if (on_) mivo::SetClearLineOnStderr(true);
}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(double seconds, std::size_t frames, std::size_t facOk) {
  if (!on_) return;
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
  if (lastDrawMs_ >= 0 && now - lastDrawMs_ < 200) return;
  lastDrawMs_ = now;
  char line[160];
  const int n = std::snprintf(line, sizeof line, "\r%.1f / %.1f s, frames %zu, FAC ok %zu\x1b[K", seconds, total_, frames, facOk);
  if (n > 0) mivo::TerminalText(std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
}

void ProgressLine::Clear() {
  if (!on_) return;
  mivo::TerminalText("\r\x1b[K");
  mivo::SetClearLineOnStderr(false);
  on_ = false;
}

}  // namespace drm::tools
