// mivo-rx: runs a reception from an IQ recording through the receiver's worker, as a front end
// would feed it: 10 ms blocks into PushIQ at a chosen speed, a status line every second and a
// summary at the end. DRM, AM or FM; the audio of the heard service plays on the sound card or
// goes to one WAV file for the whole run. SIGINT, SIGTERM, SIGHUP and SIGPIPE stop the run
// cleanly: the summary is printed, the file finalised, and the exit status is 128 + the signal. A
// failed write of any output (the audio file, a MOT object, the summary) is said in one line
// naming the file and ends in status 1; so is a sound output lost during the run (the summary
// gives the seconds that went unheard), and --play without a sound output ends at the start.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "common/OutputClaim.h"
#include "common/OutputClash.h"
#include "common/OutputFailures.h"
#include "common/StopSignals.h"
#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/data/MotExport.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/mdi/FlightRecorder.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/service/Utf8.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/StreamHealth.h"
#include "devices/iqfile/IqFile.h"

namespace {

using drm::rx::kModeA;
using drm::rx::kNoMode;
using drm::rx::RobustnessModeLetter;

using mivo::pipeline::ReceptionState;
using mivo::pipeline::ReceiverWorker;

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

// The owner's settings as the tool's options give them.
class ToolControl : public mivo::pipeline::ReceiverControl {
 public:
  mivo::pipeline::StartOptions options;
  mivo::pipeline::StartOptions Options() const override { return options; }
};

// An input or a combination refused before the run, in one line.
int Fail(const std::string& what) {
  mivo::Errorf("mivo-rx: %s\n", what.c_str());
  return mivo::kExitRefused;
}

// A command line that cannot be read, in one line with where the usage is.
int Refuse(const std::string& what) { return mivo::RefuseCommandLine("mivo-rx", what); }

bool ParseNumber(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end != s && *end == '\0' && std::isfinite(out);
}

// Broadcast labels are bytes: the service layers' sanitiser makes them valid JSON string content.
void JsonString(const std::string& s) {
  std::putchar('"');
  std::fputs(drm::SanitizeUtf8(s, drm::Utf8Escape::kJson).c_str(), stdout);
  std::putchar('"');
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

double F(float v) { return static_cast<double>(v); }

// The AM status as the status line and the summary show it.
std::string AmLine(const mivo::pipeline::AmStatus& a) {
  const mivo::dsp::AmDiagnostics d = a.diagnostics.Get();
  return Format("lock=%d SNR=%5.1f dB offset=%+7.1f Hz depth=%3.0f%% THD=%4.1f%% bw=%5.0f Hz fading=%4.1f dB",
                d.locked ? 1 : 0, F(d.snrDb), F(d.carrierOffsetHz), F(d.modulationDepth), F(d.thd),
                F(d.audioBandwidthHz), F(d.fadingDepthDb));
}

std::string AmJson(const mivo::pipeline::AmStatus& a) {
  const mivo::dsp::AmDiagnostics d = a.diagnostics.Get();
  return Format("\"am\": {\"locked\": %s, \"snr_db\": %.2f, \"offset_hz\": %.2f, \"depth_pct\": %.2f, "
                "\"thd_pct\": %.3f, \"audio_bandwidth_hz\": %.1f, \"fading_db\": %.2f}",
                d.locked ? "true" : "false", F(d.snrDb), F(d.carrierOffsetHz), F(d.modulationDepth), F(d.thd),
                F(d.audioBandwidthHz), F(d.fadingDepthDb));
}

// The FM status likewise; levels in dB re 75 kHz deviation.
std::string FmLine(const mivo::pipeline::FmStatus& f) {
  const mivo::dsp::FmDiagnostics d = f.diagnostics.Get();
  return Format("pilot=%d SNR=%5.1f dB blend=%.2f pilot level=%6.1f dB MPX=%6.1f dB pilot offset=%+5.1f Hz",
                d.pilotLocked != 0 ? 1 : 0, F(d.snrDb), F(d.blend), F(d.pilotLevelDb), F(d.mpxLevelDb),
                F(d.pilotOffsetHz));
}

std::string FmJson(const mivo::pipeline::FmStatus& f) {
  const mivo::dsp::FmDiagnostics d = f.diagnostics.Get();
  return Format("\"fm\": {\"valid\": %s, \"pilot\": %s, \"snr_db\": %.2f, \"blend\": %.3f, \"pilot_level_db\": %.2f, "
                "\"mpx_level_db\": %.2f, \"pilot_offset_hz\": %.2f}",
                f.valid.load() ? "true" : "false", d.pilotLocked != 0 ? "true" : "false", F(d.snrDb), F(d.blend),
                F(d.pilotLevelDb), F(d.mpxLevelDb), F(d.pilotOffsetHz));
}

// Levels of the IQ spectrum inside the occupied band around the signal's centre and outside it.
struct BandLevels {
  double inside = 0.0, outside = 0.0;
  bool valid = false;
};

BandLevels MeasureBand(const mivo::pipeline::IqSpectrumSnapshot& s, double centreHz, double widthHz) {
  BandLevels b;
  if (!s.valid || s.smoothed.size() != 4096 || s.sampleRate <= 0 || widthHz <= 0) return b;
  std::vector<double> in, out;
  for (int k = 0; k < 4096; ++k) {
    const double f = (k - 2048) * static_cast<double>(s.sampleRate) / 4096.0;
    const double d = std::abs(f - centreHz);
    if (d < 0.4 * widthHz)
      in.push_back(s.smoothed[static_cast<std::size_t>(k)]);
    else if (d > 0.5 * widthHz + 300.0)
      out.push_back(s.smoothed[static_cast<std::size_t>(k)]);
  }
  if (in.empty() || out.empty()) return b;
  b.inside = Median(in);
  b.outside = Median(out);
  b.valid = true;
  return b;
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

// The last text of the heard service, shortened for the status line.
std::string LastText(const ReceptionState& state) {
  const auto history = state.textHistory.Get();
  if (history.empty()) return "";
  std::string t = drm::PrintableText(history.back());
  if (t.size() > 40) {
    std::size_t keep = 37;  // never inside a UTF-8 sequence
    while (keep > 0 && (static_cast<unsigned char>(t[keep]) & 0xC0) == 0x80) --keep;
    t = t.substr(0, keep) + "...";
  }
  return t;
}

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

// Fills `o` from the arguments: -1 to go on, else the exit status (after a message for a wrong
// command line).
int ParseArguments(int argc, char** argv, RxOptions& o) {
  bool optionsEnded = false;  // after "--" every argument is the input, however it starts
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || a.size() < 2 || a[0] != '-') {  // "-" alone: standard input
      if (!o.path.empty()) return Refuse("one input file only, not " + o.path + " and " + a);
      o.path = a;
      continue;
    }
    auto value = [&](double& out) {
      if (i + 1 >= argc) return false;
      return ParseNumber(argv[++i], out);
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--log") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Refuse("--log needs a file name");
      o.logPath = argv[++i];
    } else if (a == "--out") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Refuse("--out needs a folder");
      o.motFolder = argv[++i];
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
      return ListDevices();
    } else if (a == "--device") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Refuse("--device needs a name or an index");
      o.device = argv[++i];
    } else if (a == "--volume") {
      if (!value(o.volume) || o.volume < 0 || o.volume > 100) return Refuse("--volume needs a number 0..100");
    } else if (a == "--service") {
      if (!value(o.service) || o.service != std::floor(o.service) || o.service < 0 || o.service > 3)
        return Refuse("--service needs a whole number 0..3");
    } else if (a == "--rate") {
      if (!value(o.rate) || o.rate <= 0) return Refuse("--rate needs a positive number");
    } else if (a == "--seconds") {
      if (!value(o.seconds) || o.seconds <= 0) return Refuse("--seconds needs a positive number");
    } else if (a == "--speed") {
      if (!value(o.speed) || o.speed < 0) return Refuse("--speed needs a number >= 0");
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      return Refuse("unknown option " + a);
    }
  }
  if (o.path.empty()) return Refuse("no input file");
  return -1;
}

// The device index --device gives as a number, -1 for the default or a device named.
int DeviceIndex(const RxOptions& o) {
  if (!o.device.empty() && std::all_of(o.device.begin(), o.device.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::atoi(o.device.c_str());
  return -1;
}

// The device text the receiver's sound-card outputs are initialised with: "index:latency".
std::string DeviceText(const RxOptions& o) {
  return DeviceIndex(o) >= 0 ? std::to_string(DeviceIndex(o)) + ":1" : std::string(":1");
}

// The combinations the options exclude, refused before anything runs: -1 to go on, else the exit
// status.
int CheckOptions(const RxOptions& o) {
  if (o.play && !o.audioPath.empty()) return Fail("--play and --audio exclude each other");
  if (!o.device.empty() && !o.play) return Fail("--device is for --play");
  if (!o.device.empty() && std::all_of(o.device.begin(), o.device.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      o.device.size() > 6)
    return Fail("--device index out of range");
  return -1;
}

// The files the command line names: no output may be the input or another output, and none of
// them may lie in the MOT folder, whose files are named from the air and thinned out oldest first.
int CheckSameFiles(const RxOptions& o) {
  mivo::OutputClash files;
  files.Input("the input", o.path);
  files.Output("--audio", o.audioPath);
  files.Output("--log", o.logPath);
  files.OutputFolder(o.motFolderGiven ? "--out" : "the MOT objects", o.motFolder);
  files.StandardOutput();
  return files.Refuse("mivo-rx");
}

// The run's claims on what it writes, taken before anything runs (OutputClaim.h): the audio file
// and the log are this run's alone (the audio file is made afresh only when the run starts, so a
// run refused before leaves the listener's earlier file as it was), and the folder --out names
// takes files (made private to the user, as the receiver's own MOT folder).
int ClaimOutputs(const RxOptions& o, mivo::OutputClaims& claims) {
  claims.Named("the log", o.logPath, mivo::OutputClaims::IfEmpty::kStay);
  claims.Named("--audio", o.audioPath);
  if (o.motFolderGiven) claims.Folder(o.motFolder, 0700);
  return claims.Refuse("mivo-rx");
}

// --play without a sound output is refused at the start, not run into the discarding output and
// called played: a stream is opened on the device the run would use and closed again. -1 to go
// on, else the exit status.
int CheckSoundOutput(const RxOptions& o, const std::shared_ptr<mivo::pipeline::SoundCard>& soundCard) {
  if (!o.play) return -1;
  // A device asked for by a name the sound card does not have is refused, not played on another.
  if (!o.device.empty() && DeviceIndex(o) < 0) {
    const auto devices = mivo::pipeline::ListOutputDevices();
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.name == o.device; }))
      return Fail("--device " + o.device + ": no output device of that name (--list-devices lists them)");
  }
  // A card of its own: the probe's open is no loss of the run's output.
  const auto probeCard = std::make_shared<mivo::pipeline::SoundCard>(soundCard->Host());
  probeCard->SetPreferredDevice(soundCard->PreferredDevice());
  mivo::pipeline::PortAudioOutput probe(probeCard);
  if (!probe.Initialize(48000, 2, DeviceText(o))) {
    mivo::Errorf("mivo-rx: --play: no sound output could be opened%s; --audio FILE.wav writes the sound to a file "
                 "instead\n",
                 o.device.empty() ? "" : (" on " + o.device).c_str());
    return 2;
  }
  probe.Close();
  return -1;
}

// The recording, its rate and the samples to take; a rate DRM reception cannot take is refused
// here, in one line.
struct Input {
  std::unique_ptr<mivo::iq::IqFileReader> reader;
  int rate = 0;
  std::uint64_t total = 0;
  double totalSeconds = 0.0;  // 0 for a stream of no stated length
};

int OpenInput(const RxOptions& o, Input& in) {
  try {
    in.reader = std::make_unique<mivo::iq::IqFileReader>(o.path, o.rate);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  in.rate = static_cast<int>(std::lround(in.reader->sampleRate()));
  if (in.rate <= 0) return Fail("no sample rate");
  if (!o.Am() && !o.Fm())
    if (const std::string why = drm::Layer1IQToMDI::InputRateProblem(in.rate); !why.empty()) return Fail(why);
  in.total = in.reader->totalSamples();
  if (o.seconds > 0) in.total = std::min<std::uint64_t>(in.total, static_cast<std::uint64_t>(o.seconds * in.rate));
  if (in.total == 0) return Fail(o.path + ": no samples");
  in.totalSeconds = in.total == mivo::iq::IqFileReader::kUnknownLength ? 0.0 : static_cast<double>(in.total) / in.rate;
  return -1;
}

// The worker set up as the program's owner does, ready to Start.
void ConfigureWorker(ReceiverWorker& worker, const RxOptions& o, ToolControl& control, int inputRate,
                     const std::shared_ptr<mivo::pipeline::SoundCard>& soundCard, ReceptionState& state) {
  // The owner's start order.
  worker.SetParameters(std::make_shared<drm::DRMParameters>());
  mivo::pipeline::ReceiverWorkerSettings run;  // strict FAC check, every alert, as in the program
  run.drmVariant = o.mode;
  run.soundCard = soundCard;
  run.loadLogoCache = true;  // the stored station logos, as in the program
  // As fast as the worker takes it: the recording's samples all come, however long the machine
  // keeps the feeder or the worker waiting.
  run.inputPausesAreGaps = o.speed > 0;
  worker.Configure(run);
  worker.SetDcCorrectionMode(0);
  worker.SetIqImbalanceMode(0);
  worker.SetOccupancyHint(-1);
  worker.ConfigureIqAdapter({false, false, inputRate, inputRate, true});
  worker.SetInputFormat(inputRate, 1);
  worker.SetAudioOutputMode(o.play            ? drm::PcmSink::kSoundCard
                            : o.audioPath.empty() ? drm::PcmSink::kNull
                                                  : drm::PcmSink::kWavFile);
  worker.SetAudioOutputPath(o.audioPath);
  worker.SetAudioDeviceIndex(DeviceIndex(o));
  control.options.soundCard = o.play;
  worker.SetVolume(static_cast<int>(std::lround(o.volume)));
  worker.SetMuted(o.mute);
  worker.SetPlayingService(static_cast<int>(o.service));
  worker.SetDcCorrectionMode(0);
  worker.SetIqImbalanceMode(0);
  if (o.Am() || o.Fm()) worker.SetReceiveMode(o.mode);
  // The DRM report names the CCDF, the IQ spectrum and the constellation; the AM and FM reports
  // name none of the display work, and no report the audio spectrum: the run leaves them unmade.
  if (!o.Am() && !o.Fm())
    state.displaysWanted.store(mivo::pipeline::kDisplayIqSpectrum | mivo::pipeline::kDisplayCcdf |
                               mivo::pipeline::kDisplayConstellation);
}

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
    const int rm = std::clamp(state_.channel.robustnessMode.load(), kModeA, kNoMode);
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

// The furthest a block's time at a slow speed is put: far beyond any run, within the clock's range.
constexpr double kLongestWaitSeconds = 100.0 * 365 * 86400;

// Feeds the recording in 10 ms blocks at the asked speed, until its end or a stop signal.
void FeedInput(const RxOptions& o, Input& in, ReceiverWorker& worker, RunWatch& watch) {
  const std::size_t block = static_cast<std::size_t>(std::max(in.rate / 100, 1));
  std::vector<std::complex<float>> buf(block);
  const std::uint64_t quarter = static_cast<std::uint64_t>(std::max(in.rate / 4, 1));
  std::uint64_t nextCycle = quarter;
  // How often the feeder wakes at real-time pace: 50 ms in AM and FM, whose passes write the
  // sound; in DRM two of the worker's shares of input (a tenth of a second each), which it works
  // off in one pass: the front end's and the worker's wakeups, not their work, are what a
  // real-time run costs beyond a batch run.
  const std::chrono::steady_clock::duration wakePeriod =
      o.Am() || o.Fm() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(200);
  while (watch.pushed < in.total && mivo::StopSignal() == 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, in.total - watch.pushed));
    const std::size_t got = in.reader->read(std::span(buf.data(), want));
    if (got == 0) break;
    if (o.speed > 0) {
      // Bounded (a century) so that a speed near 0 makes no time beyond the clock's range.
      const auto due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
          std::min(static_cast<double>(watch.pushed) / in.rate / o.speed, kLongestWaitSeconds)));
      // The blocks due within one wake period are handed over together at its end, as a front
      // end hands over its buffers: the worker takes them in one pass anyway, and on the
      // development machine a thread's wakeup costs 0.1 to 0.4 ms of CPU, so one wake a block
      // (100 a second) cost the feeder more than the whole DRM chain.
      // At a slow speed a block is due minutes or years on: the wait ends at a stop signal.
      if (watch.wallStart + due > std::chrono::steady_clock::now() &&
          mivo::SleepUntilStopped(watch.wallStart + (due + wakePeriod - std::chrono::nanoseconds(1)) / wakePeriod * wakePeriod))
        break;
      worker.PushIQ(buf.data(), static_cast<std::int32_t>(got));
      watch.pushed += got;
    } else {
      // As fast as the worker takes it: the push waits for room and drops nothing. The service
      // supervisor keeps its cadence in signal time, as at real-time pace: decoders start, texts
      // and counts are taken at the same points of the recording.
      watch.pushed += worker.PushIQWaiting(buf.data(), static_cast<std::int32_t>(got));
      if (watch.pushed >= nextCycle && mivo::StopSignal() == 0) {
        nextCycle += quarter;
        if (watch.firstAudio < 0 && !o.Am() && !o.Fm() && watch.pushed < kDatedAudioSeconds * in.rate) {
          // Until the first audio the chain is waited for every quarter second, so the quarter
          // that completes the first good audio frame dates it, as the decoder tool dates it:
          // the decoders' threads would otherwise trail the worker by seconds of signal. A
          // recording without audio in its first minute is not waited for to its end.
          worker.WaitInputWorked(std::chrono::seconds(5));
          worker.WaitChainCaughtUp(std::chrono::seconds(5));
          watch.Observe(true);
          continue;
        }
        worker.CycleSupervisorNow(std::chrono::seconds(5));
      }
    }
    watch.Observe();
  }
}

// Lets the worker take what is pending and Layer 1 finish its buffered input, then the chain
// work off what Layer 1 gave it and the supervisor publish the decoders' counts (handshakes with
// the worker; a stop signal ends the waits).
void DrainWorker(const RxOptions& o, ReceiverWorker& worker, const ReceptionState& state, RunWatch& watch) {
  if (mivo::StopSignal() == 0) worker.WaitInputWorked(std::chrono::seconds(60));
  watch.Observe();
  if (o.Am() || o.Fm() || mivo::StopSignal() != 0) return;
  // On a busy machine the decoders trail the worker by seconds of signal (six runs sharing one
  // processor: two seconds of waiting here). An audio file gets every frame they give, so they
  // are waited for as long as they go on counting frames; the sound card takes its sound at its
  // own pace, and a run that plays stops waiting at the limit.
  for (std::int64_t counted = -1; !worker.WaitChainCaughtUp(std::chrono::seconds(12)) && !o.play &&
                                  mivo::StopSignal() == 0 && state.counts.decodedFrames.load() != counted;)
    counted = state.counts.decodedFrames.load();
  watch.Observe(true);
}

// The run's end as the summary reports it, read before the worker stops (the figures) and after
// (the losses and the audio file's fate, known only once the output is closed).
struct Outcome {
  std::int64_t audioDecoded = 0, audioGood = 0, facOk = 0, facFailed = 0, trackingLost = 0;
  std::vector<std::string> textHistory;
  double wall = 0.0, cpu = 0.0, bandwidth = 0.0, offset = 0.0;
  int robustnessMode = kNoMode, occupancy = 0;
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
                       const mivo::pipeline::SoundCard& soundCard) {
  Outcome r;
  r.audioDecoded = state.counts.decodedFrames.load();
  r.audioGood = state.counts.goodFrames.load();
  r.textHistory = state.textHistory.Get();
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - watch.wallStart).count();
  r.cpu = CpuSeconds() - watch.cpuStart;
  r.facOk = state.counts.facGoodCount.load();
  r.facFailed = state.counts.facFailedCount.load();
  r.robustnessMode = std::clamp(state.channel.robustnessMode.load(), 0, 5);
  r.occupancy = state.channel.spectrumOccupancy.load();
  r.bandwidth = state.channel.occupiedBandwidthHz.load();
  r.offset = state.frequencyOffsetHz.load();
  r.services = state.services.Get();
  r.ccdfPublished = !state.ccdf.Get().y.empty();
  r.spectrum = state.iqSpectrum.Get();
  r.trackingLost = state.counts.trackingLostCount.load();
  r.pathLine = o.Am() ? AmLine(state.am) : o.Fm() ? FmLine(state.fm) : std::string();
  r.pathJson = o.Am() ? AmJson(state.am) : o.Fm() ? FmJson(state.fm) : std::string();
  r.audioFrames = state.amFmSampleCount.load();
  // Stopping plays out the sound card's ring and finalises the audio file: only then are the
  // gaps and the file's fate known.
  worker.Stop();
  r.underruns = soundCard.Underruns();
  r.dropouts = soundCard.Dropouts();
  r.dropoutSeconds = soundCard.DropoutSeconds();
  r.concealedSeconds = soundCard.ConcealedSeconds();
  r.overflows = worker.InputOverflows().Events();
  // Every input sample lost: those the worker threw away and those Layer 1 could not take.
  r.overflowSamples = worker.InputOverflows().Samples() + state.losses.layer1DroppedSamples.load();
  r.fileFailed = mivo::pipeline::AudioFileFailures() > 0;
  r.stopSignal = mivo::StopSignal();
  r.playedSeconds = soundCard.PlayedSeconds();
  r.unheardSeconds = soundCard.UnheardSeconds();
  r.outputLost = soundCard.OutputLost();
  return r;
}

// Where the heard audio went, as the summary says it: "played" only for the sound the device
// took; what a lost output never played is said with its length.
std::string SoundFate(const RxOptions& o, const Outcome& r) {
  if (!o.play) return "";
  if (r.unheardSeconds <= 0 && !r.outputLost) return "played";
  return Format("played %.1f s, %.1f s unheard (the sound output was lost%s)", r.playedSeconds, r.unheardSeconds,
                r.outputLost ? "" : " and came back");
}

// The CPU time per second of input; none when no input was read (a figure divided by nothing).
std::string CpuText(double cpu, double inputSeconds) {
  return inputSeconds > 0 ? Format("CPU %.1f ms per s of input", 1000.0 * cpu / inputSeconds) : "CPU not measured";
}

std::string CpuJson(double cpu, double inputSeconds) {
  return inputSeconds > 0 ? Format("%.2f", 1000.0 * cpu / inputSeconds) : "null";
}

std::string LossesLine(const Outcome& r, int inputRate) {
  return Format(", dropouts %llu (%.2f s of silence), %.2f s concealed, sound-card underruns %llu, input overflows "
                "%llu (%.2f s dropped)%s",
                static_cast<unsigned long long>(r.dropouts), r.dropoutSeconds, r.concealedSeconds,
                static_cast<unsigned long long>(r.underruns), static_cast<unsigned long long>(r.overflows),
                static_cast<double>(r.overflowSamples) / inputRate, r.stopSignal != 0 ? ", stopped by a signal" : "");
}

// A recording that holds less than its header promised, a stream that ended before it, a file
// cut while it was read: said in the summary, not taken quietly.
std::string CutShortLine(const Input& in) {
  const std::string note = in.reader->cutShortNote();
  return note.empty() ? "" : "input cut short: " + note + "\n";
}

std::string CutShortJson(const Input& in) {
  if (in.reader->promisedSamples() == 0) return "\"input_cut_short\": false";
  return Format("\"input_cut_short\": true, \"promised_seconds\": %.2f, \"held_seconds\": %.2f",
                static_cast<double>(in.reader->promisedSamples()) / in.rate,
                static_cast<double>(in.reader->totalSamples()) / in.rate);
}

std::string LossesJson(const Outcome& r) {
  return Format("\"dropouts\": %llu, \"dropout_seconds\": %.3f, \"concealed_seconds\": %.3f, \"underruns\": %llu, "
                "\"input_overflows\": %llu, \"input_dropped_samples\": %llu, \"audio_file_failed\": %s, \"signal\": %d, "
                "\"played_seconds\": %.2f, \"unheard_seconds\": %.2f, \"sound_output_lost\": %s",
                static_cast<unsigned long long>(r.dropouts), r.dropoutSeconds, r.concealedSeconds,
                static_cast<unsigned long long>(r.underruns), static_cast<unsigned long long>(r.overflows),
                static_cast<unsigned long long>(r.overflowSamples), r.fileFailed ? "true" : "false", r.stopSignal,
                r.playedSeconds, r.unheardSeconds, r.outputLost ? "true" : "false");
}

void PrintAmFmSummary(const RxOptions& o, const Input& in, const RunWatch& watch, const Outcome& r) {
  const double s = static_cast<double>(watch.pushed) / in.rate;
  if (!o.json) {
    const std::string audioTarget =
        o.play ? " " + SoundFate(o, r)
               : o.audioPath.empty() ? "" : (r.fileFailed ? " cut short in " : " to ") + drm::PrintableText(o.audioPath);
    std::printf("input %d Hz, %.1f s in %.1f s, %s, audio %.1f s%s, %s%s\n", in.rate, s, r.wall, r.pathLine.c_str(),
                static_cast<double>(r.audioFrames) / 48000.0, audioTarget.c_str(), CpuText(r.cpu, s).c_str(),
                LossesLine(r, in.rate).c_str());
    std::fputs(CutShortLine(in).c_str(), stdout);
    return;
  }
  std::printf("{\"input_rate\": %d, \"seconds\": %.2f, \"wall_s\": %.2f, \"cpu_ms_per_s\": %s, \"mode\": \"%s\", "
              "\"audio_frames\": %llu, %s, %s, %s}\n",
              in.rate, s, r.wall, CpuJson(r.cpu, s).c_str(), std::string(mivo::pipeline::ReceptionModeText(o.mode)).c_str(),
              static_cast<unsigned long long>(r.audioFrames), r.pathJson.c_str(), LossesJson(r).c_str(),
              CutShortJson(in).c_str());
}

// A figure never measured is never printed as one (a noise recording has no first good FAC at
// -1 s, no SNR of 0 dB): the text says so, the JSON has null, as drm-decode writes it.
std::string JsonMeasured(bool measured, double value) { return measured ? Format("%.2f", value) : "null"; }

std::string ModeText(int robustnessMode) {
  return robustnessMode >= kModeA && robustnessMode < kNoMode ? Format("mode %c", RobustnessModeLetter(robustnessMode)) : "no mode found";
}

void PrintDrmText(const RxOptions& o, const Input& in, const RunWatch& watch, const Outcome& r) {
  const double seconds = static_cast<double>(watch.pushed) / in.rate;
  // The signal's centre lies at the measured frequency offset from 0 Hz.
  const BandLevels band = MeasureBand(r.spectrum, r.offset, r.bandwidth);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const bool found = r.robustnessMode < kNoMode;
  const std::string fac =
      watch.firstGood < 0
          ? std::string("no good FAC")
          : Format("first good FAC at %.2f s, FAC lost after it %lld", watch.firstGood,
                   static_cast<long long>(r.facFailed - watch.failedAtFirst));
  const std::string quality = watch.snrs.empty() ? std::string("SNR and MER not measured")
                                                 : Format("SNR %.1f dB, MER %.1f dB", Median(watch.snrs), Median(watch.mers));
  std::printf("input %d Hz, %.1f s in %.1f s, %s, %s, FAC ok %lld, %s, %s, %s\n", in.rate, seconds, r.wall,
              ModeText(r.robustnessMode).c_str(), found ? Format("occupancy %d", r.occupancy).c_str() : "occupancy unknown",
              static_cast<long long>(r.facOk), fac.c_str(), quality.c_str(), CpuText(r.cpu, seconds).c_str());
  std::fputs(CutShortLine(in).c_str(), stdout);
  const std::string fate =
      o.play ? SoundFate(o, r)
             : o.audioPath.empty() ? "discarded"
                                   : (r.fileFailed ? "cut short in " : "written to ") + drm::PrintableText(o.audioPath);
  std::printf("audio: service %d, %lld frames decoded, %lld good, %s, %s%s\n", static_cast<int>(o.service),
              static_cast<long long>(r.audioDecoded), static_cast<long long>(r.audioGood),
              watch.firstAudio >= 0 ? Format("first at %.2f s", watch.firstAudio).c_str() : "none heard", fate.c_str(),
              LossesLine(r, in.rate).c_str());
  for (const auto& t : r.textHistory) std::printf("text: %s\n", drm::PrintableText(t).c_str());
  for (std::size_t i = 0; i < r.services.size(); ++i) {
    const auto& e = r.services[i];
    if (!e.valid) continue;
    // A data service has no codec and no audio mode to print.
    const std::string kind = e.info.isAudio ? Format("audio %s, audio mode %d", drm::PrintableText(e.info.codec).c_str(),
                                                     e.audioMode)
                                            : std::string("data");
    std::printf("service %zu: sid 0x%06X \"%s\" %s, %.2f kbit/s%s%s\n", i, e.info.serviceId,
                drm::PrintableText(e.info.label).c_str(), kind.c_str(),
                e.info.isAudio ? e.info.audioBitrateKbps : e.info.dataBitrateKbps,
                e.info.dataApplications.empty() ? "" : ", data: ", drm::PrintableText(e.info.dataApplications).c_str());
  }
  std::printf("CCDF %s, IQ spectrum %s, constellation %zu points, max RSS %ld MB\n",
              r.ccdfPublished ? "published" : "not published",
              !r.spectrum.valid ? "absent"
              : band.valid      ? Format("valid (in band %.1f dB, outside %.1f dB)", band.inside, band.outside).c_str()
                                : "valid (band levels not measured)",
              watch.maxConstellation, ru.ru_maxrss / 1024);
  if (r.motNames.made + r.motNames.changed > 0)
    std::printf("MOT file names: %llu made for objects without a usable name, %llu changed from the broadcast "
                "name (%llu characters replaced)\n",
                static_cast<unsigned long long>(r.motNames.made), static_cast<unsigned long long>(r.motNames.changed),
                static_cast<unsigned long long>(r.motNames.replacedCharacters));
}

void PrintDrmJson(const RxOptions& o, const Input& in, const RunWatch& watch, const Outcome& r) {
  const bool found = r.robustnessMode < kNoMode;
  const double seconds = static_cast<double>(watch.pushed) / in.rate;
  const BandLevels band = MeasureBand(r.spectrum, r.offset, r.bandwidth);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"input_rate\": %d, \"seconds\": %.2f, \"wall_s\": %.2f, \"cpu_ms_per_s\": %s, \"max_rss_mb\": %ld, "
              "\"mode\": %s, \"occupancy\": %s, \"bandwidth_hz\": %.0f, \"fac_ok\": %lld, \"fac_failed\": %lld, "
              "\"first_good_fac_s\": %s, \"first_audio_s\": %s, \"fac_failed_after_first\": %lld, "
              "\"tracking_lost\": %lld, "
              "\"snr_db\": %s, \"mer_db\": %s, \"ccdf_published\": %s, \"iq_spectrum\": {\"valid\": %s, "
              "\"in_band_db\": %s, \"out_band_db\": %s}, \"constellation_points\": %zu, \"audio_service\": %d, "
              "\"audio_frames_decoded\": %lld, \"audio_frames_good\": %lld, %s, %s, \"text_history\": [",
              in.rate, seconds, r.wall, CpuJson(r.cpu, seconds).c_str(), ru.ru_maxrss / 1024,
              found ? Format("\"%c\"", RobustnessModeLetter(r.robustnessMode)).c_str() : "null",
              found ? std::to_string(r.occupancy).c_str() : "null", r.bandwidth, static_cast<long long>(r.facOk),
              static_cast<long long>(r.facFailed), JsonMeasured(watch.firstGood >= 0, watch.firstGood).c_str(),
              JsonMeasured(watch.firstAudio >= 0, watch.firstAudio).c_str(),
              static_cast<long long>(watch.firstGood < 0 ? 0 : r.facFailed - watch.failedAtFirst),
              static_cast<long long>(r.trackingLost), JsonMeasured(!watch.snrs.empty(), Median(watch.snrs)).c_str(),
              JsonMeasured(!watch.mers.empty(), Median(watch.mers)).c_str(), r.ccdfPublished ? "true" : "false",
              r.spectrum.valid ? "true" : "false", JsonMeasured(band.valid, band.inside).c_str(),
              JsonMeasured(band.valid, band.outside).c_str(),
              watch.maxConstellation, static_cast<int>(o.service), static_cast<long long>(r.audioDecoded),
              static_cast<long long>(r.audioGood), LossesJson(r).c_str(), CutShortJson(in).c_str());
  for (std::size_t i = 0; i < r.textHistory.size(); ++i) {
    if (i > 0) std::printf(", ");
    JsonString(r.textHistory[i]);
  }
  std::printf("], \"services\": [");
  bool first = true;
  for (std::size_t i = 0; i < r.services.size(); ++i) {
    const auto& e = r.services[i];
    if (!e.valid) continue;
    std::printf("%s{\"slot\": %zu, \"label\": ", first ? "" : ", ", i);
    first = false;
    JsonString(e.info.label);
    std::printf(", \"sid\": %u, \"audio\": %s, \"codec\": ", e.info.serviceId, e.info.isAudio ? "true" : "false");
    JsonString(e.info.codec);
    std::printf(", \"audio_mode\": %d, \"audio_kbps\": %.2f, \"data_kbps\": %.2f, \"data\": ", e.audioMode,
                e.info.audioBitrateKbps, e.info.dataBitrateKbps);
    JsonString(e.info.dataApplications);
    // As drm-decode: the SDC's code or null, the FAC's number in its own field.
    std::printf(", \"language\": ");
    if (e.info.languageText.empty())
      std::printf("null");
    else
      JsonString(e.info.languageText);
    std::printf(", \"fac_language\": %d}", e.info.facLanguage);
  }
  std::printf("], \"mot_file_names\": {\"made\": %llu, \"changed\": %llu, \"replaced_characters\": %llu}}\n",
              static_cast<unsigned long long>(r.motNames.made), static_cast<unsigned long long>(r.motNames.changed),
              static_cast<unsigned long long>(r.motNames.replacedCharacters));
}

}  // namespace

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
