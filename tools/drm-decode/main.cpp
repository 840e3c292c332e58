// drm-decode [options] FILE: decodes a DRM IQ recording. By default with the receiver's front layer
// and service layers (FrontLayerMode.cpp); with --engine by the bare Layer-1 engine here: one line
// per transmission frame, then a summary (text, or one JSON object with --json). Exit status 2 for
// a wrong command line, a bad or unreadable file or an output that cannot be made; 1 when a write
// of an output (the summary, the audio, a dump, a MOT file) failed during the run, said in one line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/OutputClaim.h"
#include "common/OutputClash.h"
#include "common/OutputFailures.h"
#include "common/StopSignals.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/front/SampleRateConverter.h"
#include "drm/rx/Layer1Receiver.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/service/Utf8.h"
#include "tools/drm-decode/DecodeHost.h"
#include "tools/drm-decode/FrontLayerMode.h"
#include "tools/drm-decode/Median.h"
#include "tools/drm-decode/Options.h"
#include "tools/drm-decode/TrueChannel.h"
#include "devices/iqfile/IqFile.h"
#include "pipeline/StreamHealth.h"

namespace {

using drm::rx::RobustnessMode;
using drm::rx::RobustnessModeLetter;
using drm::rx::TransmissionFrameSeconds;
using drm::tools::Median;

const char* kReasonNames[drm::rx::kRestartReasonCount] = {
    "start", "host request", "input flush", "alignment drop", "acquisition time-out", "FAC starvation",
    "symbol limit after FAC", "symbol limit without FAC", "symbol limit", "arbitration re-acquisition",
    "occupancy change", "host mode differs", "mode correlation", "probation failed", "FAC failures",
    "timing jump out of range", "timing jump", "realignment failed", "stall", "occupancy hint", "other"};

// The engine's converter interface over the receiver's rate converter.
class EngineConverter : public drm::rx::IqRateConverter {
 public:
  explicit EngineConverter(const char* name) : src_(name) {}
  std::size_t Process(const float* in, std::size_t n, double ratio, float* out, std::size_t cap) override {
    return static_cast<std::size_t>(src_.Process(in, n, ratio, out, cap));
  }

 private:
  drm::SampleRateConverter src_;
};


void WriteBits(std::FILE* f, const std::vector<std::uint8_t>& bits) {
  if (!f) return;
  for (std::uint8_t b : bits) std::fputc(b ? '1' : '0', f);
  std::fputc('\n', f);
}

// Closes a dump of the engine run; a write that failed on the way, or the close, is noted.
void CloseDump(std::FILE* f, const std::string& path, mivo::OutputFailures& failures) {
  if (f == nullptr) return;
  const bool failed = std::ferror(f) != 0;
  errno = 0;
  if (std::fclose(f) != 0 || failed) failures.NoteErrno(path, errno);
}

// The names the run writes under --out: the engine's dumps, or the front layer's stream dumps
// (made at the start) and the files made when their content comes (data units, JSON files).
std::vector<std::string> OutNames(const drm::tools::DecodeOptions& o, bool atStart) {
  if (o.engine) return {"fac.txt", "sdc.txt", "msc.txt"};
  std::vector<std::string> names;
  for (int s = 0; s < 4; ++s) names.push_back("stream" + std::to_string(s) + ".msc");
  if (atStart) return names;
  for (int s = 0; s < 4; ++s) names.push_back("stream" + std::to_string(s) + ".units");
  for (const char* n : {"journaline.json", "emergency.json", "spi.json"}) names.push_back(n);
  return names;
}

// The files the command line names: no output may be the input or another output, standard
// output included. The --out folder's files are named here as the runs make them
// (ServiceChain.cpp, the engine's dumps); its MOT folder takes names from the air.
int CheckSameFiles(const drm::tools::DecodeOptions& o) {
  mivo::OutputClash files;
  files.Input("the input", o.path);
  files.Input("--true-channel", o.trueChannelPath);
  files.Output("--audio", o.audioPath);
  files.Output("--log", o.logPath);
  if (!o.outDir.empty()) {
    for (const std::string& n : OutNames(o, false)) files.Output("--out", o.outDir + "/" + n);
    files.OutputFolder("--out", o.outDir + "/MOT");
  }
  files.StandardOutput();
  return files.Refuse("drm-decode");
}

// The run's claims on what it writes, taken before anything runs (OutputClaim.h): the audio file
// and the log are this run's alone (an existing audio file stays as it is until audio comes), the
// --out folder takes files, and none of the names the run gives its files there is taken: a file
// of the user's is never replaced.
int ClaimOutputs(const drm::tools::DecodeOptions& o, mivo::OutputClaims& claims) {
  claims.Named("the log", o.logPath, mivo::OutputClaims::IfEmpty::kStay);
  claims.Named("--audio", o.audioPath);
  if (!o.outDir.empty()) {
    claims.Folder(o.outDir);
    for (const std::string& n : OutNames(o, false)) claims.Absent("--out", o.outDir + "/" + n);
    for (const std::string& n : OutNames(o, true)) claims.Fresh("--out", o.outDir + "/" + n);
  }
  return claims.Refuse("drm-decode");
}

int RunEngine(const drm::tools::DecodeOptions& options);

// A rate DRM reception does not take is refused before the run, in one line: the one --rate gives,
// else a regular file's own (a stream's header is read once, by the run).
int CheckRate(const drm::tools::DecodeOptions& o) {
  double rate = o.rate;
  struct stat st {};
  if (!(rate > 0) && o.path != "-" && ::stat(o.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      rate = mivo::iq::IqFileReader(o.path).sampleRate();
    } catch (const std::exception&) {
      return 0;  // the run says what is wrong with the file
    }
  }
  if (!(rate > 0)) return 0;
  const std::string why = drm::Layer1IQToMDI::InputRateProblem(static_cast<std::int32_t>(std::lround(rate)));
  if (why.empty()) return 0;
  mivo::Errorf("drm-decode: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  drm::tools::DecodeOptions options;
  if (const int r = drm::tools::ParseOptions(argc, argv, options); r >= 0) return r;
  if (const int r = CheckSameFiles(options); r != 0) return r;
  mivo::OutputClaims claims;
  if (const int r = ClaimOutputs(options, claims); r != 0) return r;
  if (!drm::tools::SetUpLog(options)) return 2;
  options.diagnostics = mivo::DiagnosticSwitches::FromEnvironment();
  if (const int r = CheckRate(options); r != 0) return r;
  if (!options.trueChannelPath.empty() && !(options.trueChannel = drm::tools::LoadTrueChannel(options.trueChannelPath)))
    return 2;
  // SIGINT, SIGTERM, SIGHUP and SIGPIPE end the input where it is: the outputs are finished, the
  // summary says so, and the exit status is 128 + the signal.
  mivo::CatchStopSignals();
  mivo::OutputFailures failures("drm-decode");
  options.failures = &failures;
  mivo::StandardOutput summary;
  int r = options.engine ? RunEngine(options) : drm::tools::RunFrontLayer(options);
  // A run refused at its input (2) leaves no dump behind; one that ran keeps its empty ones.
  if (r != 2) claims.Keep();
  summary.Finish(failures);
  if (const int e = mivo::DiagnosticFileError(); e != 0) failures.NoteErrno(options.logPath, e);
  if (r == 0 && mivo::StopSignal() != 0) return 128 + mivo::StopSignal();
  if (r == 0 && (failures.Count() > 0 || mivo::pipeline::AudioFileFailures() > 0)) r = 1;
  return r;
}

namespace {

// The engine run's dumps under --out: the FAC, SDC and MSC blocks, one line of bits each.
struct EngineDumps {
  std::FILE* fac = nullptr;
  std::FILE* sdc = nullptr;
  std::FILE* msc = nullptr;
};

// What the engine run counts, for the frame lines and the summary.
struct EngineTally {
  std::size_t mscBytes = 0;
  const char* sdcVerdict = "-  ";
  std::size_t frames = 0, facOk = 0, sdcBlocks = 0, sdcOk = 0;
  double acquiredAfter = -1.0, lockedAfter = -1.0, lastGoodT = -1.0;
  int longestLoss = 0;
  std::vector<double> mers, wmers, snrs;
};

// Opens the dumps when --out names a folder. False after one line when one cannot be made.
bool OpenEngineDumps(const std::string& outDir, EngineDumps& dumps) {
  if (!outDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    dumps.fac = std::fopen((outDir + "/fac.txt").c_str(), "w");
    dumps.sdc = std::fopen((outDir + "/sdc.txt").c_str(), "w");
    dumps.msc = std::fopen((outDir + "/msc.txt").c_str(), "w");
    if (!dumps.fac || !dumps.sdc || !dumps.msc) {
      mivo::Errorf("drm-decode: cannot write to %s\n", outDir.c_str());
      return false;
    }
  }
  return true;
}

// One step's output of the engine at input time t: counted, its frame line printed (plain
// output) and its blocks dumped.
void TallyEngineStep(const drm::rx::Layer1Output& out, const drm::rx::Layer1Status& st, double t, bool json,
                     EngineTally& tally, const EngineDumps& dumps) {
  if (out.mscReady) tally.mscBytes += out.mscBits.size() / 8;
  // The SDC block of a superframe may come in another step than the FAC block it goes with:
  // its verdict is printed with the next frame line.
  if (out.sdcReady) {
    ++tally.sdcBlocks;
    if (out.sdcOk) ++tally.sdcOk;
    tally.sdcVerdict = out.sdcOk ? "ok " : "bad";
  }
  if (out.facReady) {
    ++tally.frames;
    if (out.facReady && out.facOk && !out.facRepeated) {
      ++tally.facOk;
      if (tally.acquiredAfter < 0) tally.acquiredAfter = t;
      // Frames without a good FAC block since the previous good one, once locked: failed
      // blocks and those never delivered while the engine searched again alike.
      if (tally.lockedAfter >= 0 && tally.lastGoodT >= 0)
        tally.longestLoss = std::max(tally.longestLoss,
                                     static_cast<int>(std::lround((t - tally.lastGoodT) / TransmissionFrameSeconds(st.mode))) - 1);
      tally.lastGoodT = t;
    }
    if (st.state == 1) {
      if (tally.lockedAfter < 0) tally.lockedAfter = t;
      tally.mers.push_back(st.merDb);
      tally.wmers.push_back(st.wmerMscDb);
      tally.snrs.push_back(st.snrDb);
    }
    if (!json)
      std::printf("%7.2f %s mode %c occ %d SNR %5.1f MER %5.1f FAC %s SDC %s MSC %zu\n", t,
                  st.state ? "TRK" : "ACQ", RobustnessModeLetter(st.mode), st.occupancy, st.snrDb, st.merDb,
                  out.facReady ? (out.facOk ? "ok " : "bad") : "-  ", tally.sdcVerdict, tally.mscBytes);
    tally.mscBytes = 0;
    tally.sdcVerdict = "-  ";
  }
  if (out.facReady) WriteBits(dumps.fac, out.facBits);
  if (out.sdcReady) WriteBits(dumps.sdc, out.sdcBits);
  if (out.mscReady) WriteBits(dumps.msc, out.mscBits);
}

// The summary after the run: one JSON object, or the plain lines.
void PrintEngineSummary(const drm::rx::Layer1Status& st, const EngineTally& tally, const drm::tools::DecodeHost& host,
                        bool json) {
  std::map<std::string, std::uint64_t> restarts;
  for (int r = 1; r < drm::rx::kRestartReasonCount; ++r)
    if (const std::uint64_t n = st.acquisition.restartsByReason[static_cast<std::size_t>(r)])
      restarts[kReasonNames[r]] = n;
  // Mode and occupancy are the engine's own until a lock (two agreeing good FAC blocks)
  // confirmed them: a lone good block may be a CRC false positive.
  const bool acquired = tally.acquiredAfter >= 0;
  const bool locked = tally.lockedAfter >= 0;
  if (json) {
    using drm::tools::JsonNumber;
    std::printf("{\"frames\": %zu, \"fac_ok\": %zu, \"sdc_blocks\": %zu, \"sdc_ok\": %zu, \"mode\": ", tally.frames,
                tally.facOk, tally.sdcBlocks, tally.sdcOk);
    if (locked)
      std::printf("\"%c\", \"occupancy\": %d", RobustnessModeLetter(st.mode), st.occupancy);
    else
      std::printf("null, \"occupancy\": null");
    std::printf(", \"mer_db_median\": %s, \"wmer_msc_db_median\": %s, \"snr_db_median\": %s, "
                "\"acquired_after_s\": %s, \"locked_after_s\": %s, \"longest_fac_loss_frames\": %s, \"label\": ",
                JsonNumber(!tally.mers.empty(), Median(tally.mers)).c_str(),
                JsonNumber(!tally.wmers.empty(), Median(tally.wmers)).c_str(),
                JsonNumber(!tally.snrs.empty(), Median(tally.snrs)).c_str(),
                JsonNumber(acquired, tally.acquiredAfter).c_str(),
                JsonNumber(tally.lockedAfter >= 0, tally.lockedAfter).c_str(),
                tally.lockedAfter >= 0 ? std::to_string(tally.longestLoss).c_str() : "null");
    drm::tools::JsonString(host.label);
    std::printf(", \"restarts\": {");
    bool first = true;
    for (const auto& [k, v] : restarts) {
      std::printf("%s\"%s\": %llu", first ? "" : ", ", k.c_str(), static_cast<unsigned long long>(v));
      first = false;
    }
    std::printf("}, \"signal\": %d}\n", mivo::StopSignal());
  } else {
    if (acquired)
      std::printf("frames %zu, FAC ok %zu, SDC ok %zu of %zu, mode %c, occupancy %d, MER median %.1f dB, "
                  "first good FAC at %.2f s, label \"%s\"\n",
                  tally.frames, tally.facOk, tally.sdcOk, tally.sdcBlocks, RobustnessModeLetter(st.mode),
                  st.occupancy, Median(tally.mers), tally.acquiredAfter, drm::PrintableText(host.label).c_str());
    else
      std::printf("frames %zu, FAC ok 0, SDC ok %zu of %zu: no DRM signal found\n", tally.frames, tally.sdcOk,
                  tally.sdcBlocks);
    for (const auto& [k, v] : restarts) std::printf("restarts (%s): %llu\n", k.c_str(), static_cast<unsigned long long>(v));
  }
}

int RunEngine(const drm::tools::DecodeOptions& options) {
  const bool json = options.json;
  const double seconds = options.seconds, rate = options.rate;
  const std::string& outDir = options.outDir;
  const std::string& path = options.path;

  // Read block by block: memory does not grow with the recording's length.
  std::unique_ptr<mivo::iq::IqFileReader> reader;
  try {
    reader = std::make_unique<mivo::iq::IqFileReader>(path, rate);
  } catch (const std::exception& e) {
    mivo::Errorf("drm-decode: %s\n", e.what());
    return 2;
  }
  const double inRate = reader->sampleRate();
  // Any rate: the engine converts through its decimator and mode E converter.
  const int engineRate = static_cast<int>(std::lround(inRate));
  std::uint64_t total = reader->totalSamples();
  if (seconds > 0) total = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(seconds * inRate));
  if (total == 0) {
    mivo::Errorf("drm-decode: %s: no samples\n", path.c_str());
    return 2;
  }

  EngineDumps dumps;
  if (!OpenEngineDumps(outDir, dumps)) return 2;

  drm::tools::DecodeHost host;
  drm::rx::Layer1Config cfg;
  cfg.inputSampleRate = engineRate;
  // Mode E needs a wide input; a narrower one is received as DRM30 only.
  if (engineRate < 120000) cfg.forcedMode = RobustnessMode::A;
  EngineConverter decimator("decimator"), modeEConverter("Mode E");
  cfg.deliverFailedFac = true;
  cfg.stallCheckByQuality = true;  // as the receiver's front layer runs it
  if (options.trueChannel) cfg.perfect = {options.trueChannel, true, true};
  drm::rx::Layer1Receiver rx(cfg, &host, &decimator, &modeEConverter);
  rx.start(0);
  drm::rx::Layer1Output out;
  drm::tools::ProgressLine progress(total == mivo::iq::IqFileReader::kUnknownLength ? 0.0 : static_cast<double>(total) / engineRate);

  EngineTally tally;
  std::vector<double> buf;
  const std::size_t chunk = static_cast<std::size_t>(engineRate / 10);
  std::vector<std::complex<float>> in(chunk);
  std::uint64_t pos = 0;
  while (pos < total && mivo::StopSignal() == 0) {
    const std::size_t n = reader->read(std::span(in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - pos))));
    if (n == 0) break;
    buf.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      buf[2 * i] = in[i].real() * 32768.0;
      buf[2 * i + 1] = in[i].imag() * 32768.0;
    }
    rx.pushIq(buf.data(), n);
    pos += n;
    const double t = static_cast<double>(pos) / engineRate;
    const auto ms = static_cast<std::int64_t>(t * 1000.0);
    while (true) {
      const bool more = rx.process(ms, out);
      TallyEngineStep(out, rx.status(), t, json, tally, dumps);
      if (!more) break;
    }
    progress.Update(t, tally.frames, tally.facOk);
  }
  progress.Clear();
  CloseDump(dumps.fac, outDir + "/fac.txt", *options.failures);
  CloseDump(dumps.sdc, outDir + "/sdc.txt", *options.failures);
  CloseDump(dumps.msc, outDir + "/msc.txt", *options.failures);

  if (pos == 0 && mivo::StopSignal() == 0) {
    mivo::Errorf("drm-decode: %s: no samples\n", path.c_str());
    return 2;
  }
  PrintEngineSummary(rx.status(), tally, host, json);
  if (!json) {
    if (const std::string cut = reader->cutShortNote(); !cut.empty()) std::printf("input cut short: %s\n", cut.c_str());
    if (mivo::StopSignal() != 0) std::printf("stopped by a signal after %.1f s of input\n", static_cast<double>(pos) / inRate);
  }
  return 0;
}

}  // namespace
