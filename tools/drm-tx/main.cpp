// drm-tx: writes a DRM test signal from a JSON description (see testkit/drmtx/JsonConfig.h).
//
//   drm-tx signal.json out.wav
//   drm-tx --json '{"mode":"B","seconds":4.8}' out.wav
//
// Exit status 2 for a wrong command line, a description that cannot be read or used, and an
// output that is the description or a file it names; 1 for a write that failed (the file then
// holds the whole samples written, its header saying so).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "common/OutputClaim.h"
#include "common/OutputClash.h"
#include "drm/rx/RobustnessMode.h"
#include "testkit/drmtx/DrmTx.h"

namespace {

// A description is a short text; more than this is not one (a device, a recording named by
// mistake), and is refused before it fills the memory.
constexpr std::size_t kMaxDescriptionBytes = std::size_t{1} << 20;

void Usage() {
  mivo::Errorf(
               "usage: drm-tx <description.json> <output>\n"
               "       drm-tx --json '<description>' <output>\n"
               "Writes a DRM test signal as IQ: WAV (2 channels, 16-bit or float) or raw int16 with\n"
               "<output>.rate, as the description's \"format\" says (wav16, wavf32, raw16).\n"
               "-- before the files lets their names start with -.\n");
}

// The description at `path`, at most kMaxDescriptionBytes of it (a FIFO and standard input's
// device are read as files are). False after one line.
bool ReadDescription(const char* path, std::string& text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    mivo::Errorf("drm-tx: cannot read %s: %s\n", path, std::strerror(errno));
    return false;
  }
  text.resize(kMaxDescriptionBytes + 1);
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (f.bad()) {
    mivo::Errorf("drm-tx: cannot read %s\n", path);
    return false;
  }
  text.resize(static_cast<std::size_t>(f.gcount()));
  if (text.size() > kMaxDescriptionBytes) {
    mivo::Errorf("drm-tx: %s: more than %zu bytes, not a description\n", path, kMaxDescriptionBytes);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text, out, baseDir, description;
  bool inline_ = false, optionsEnded = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const mivo::ArgumentKind kind = mivo::ClassifyArgument(a, optionsEnded);
    if (kind == mivo::ArgumentKind::kEndOfOptions) continue;
    if (kind == mivo::ArgumentKind::kOperand) {
      files.push_back(a);
    } else if (a == "-h" || a == "--help") {
      Usage();
      return mivo::kExitOk;
    } else if (a == "--json") {
      if (i + 1 >= argc) return mivo::RefuseCommandLine("drm-tx", "--json needs a description");
      text = argv[++i];
      inline_ = true;
    } else {
      return mivo::RefuseCommandLine("drm-tx", "unknown option " + a);
    }
  }
  if (files.size() != (inline_ ? 1u : 2u))
    return mivo::RefuseCommandLine("drm-tx", inline_ ? "--json takes one output file" : "needs a description and an output file");
  out = files.back();
  if (!inline_) {
    description = files.front();
    baseDir = std::filesystem::path(description).parent_path().string();  // MOT files beside the description
  }
  if (!description.empty() && !ReadDescription(description.c_str(), text)) return mivo::kExitRefused;
  // A file-size limit is a failed write to report, not a reason to die.
  std::signal(SIGXFSZ, SIG_IGN);
  drm::testtx::TxJob job;
  try {
    job = drm::testtx::ParseTxJob(text, baseDir);
  } catch (const std::exception& e) {
    // The description's messages mostly name the program already.
    const std::string what = e.what();
    mivo::Errorf("%s%s\n", what.rfind("drm-tx: ", 0) == 0 ? "" : "drm-tx: ", what.c_str());
    return mivo::kExitRefused;
  }
  try {
    // Nothing is written before the description and the files it names are read; the output must
    // be none of them.
    mivo::OutputClash files;
    files.Input("the description", description);
    for (const std::string& f : job.inputFiles) files.Input("the description's file", f);
    files.Output("the output", out);
    if (job.format == "raw16") files.Output("the rate file", out + ".rate");
    if (const int r = files.Refuse("drm-tx"); r != 0) return r;
    mivo::OutputClaims claims;
    claims.Named("the output", out);
    if (job.format == "raw16") claims.Named("the rate file", out + ".rate");
    if (const int r = claims.Refuse("drm-tx"); r != 0) return r;
    const std::size_t n = drm::testtx::WriteTxJob(job, out);
    mivo::Logf("drm-tx", "%s: %zu samples at %d Hz (%.2f s), mode %c", out.c_str(), n, job.tx.sampleRate,
                 static_cast<double>(n) / job.tx.sampleRate, drm::rx::RobustnessModeLetter(drm::rx::ModeFromCode(job.tx.mode)));
  } catch (const std::exception& e) {
    mivo::Warnf("drm-tx", "%s", e.what());
    return mivo::kExitFailed;
  }
  return mivo::kExitOk;
}
