// drm-tx: writes a DRM test signal from a JSON description (see testkit/drmtx/JsonConfig.h).
//
//   drm-tx signal.json out.wav
//   drm-tx --json '{"mode":"B","seconds":4.8}' out.wav
//
// Exit status 2 for an output that is the description or a file it names; 1 for a wrong command
// line, a description that cannot be read or used, and a write that failed (the file then holds
// the whole samples written, its header saying so).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/Log.h"
#include "common/OutputClaim.h"
#include "common/OutputClash.h"
#include "testkit/drmtx/DrmTx.h"

namespace {

// A description is a short text; more than this is not one (a device, a recording named by
// mistake), and is refused before it fills the memory.
constexpr std::size_t kMaxDescriptionBytes = std::size_t{1} << 20;

int Usage() {
  mivo::Errorf(
               "usage: drm-tx <description.json> <output>\n"
               "       drm-tx --json '<description>' <output>\n"
               "Writes a DRM test signal as IQ: WAV (2 channels, 16-bit or float) or raw int16 with\n"
               "<output>.rate, as the description's \"format\" says (wav16, wavf32, raw16).\n");
  return 1;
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
  if (argc == 3) {
    description = argv[1];
    out = argv[2];
    baseDir = std::filesystem::path(description).parent_path().string();  // MOT files beside the description
  } else if (argc == 4 && std::string(argv[1]) == "--json") {
    text = argv[2];
    out = argv[3];
  } else {
    return Usage();
  }
  if (!description.empty() && !ReadDescription(description.c_str(), text)) return 1;
  // A file-size limit is a failed write to report, not a reason to die.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    auto job = drm::testtx::ParseTxJob(text, baseDir);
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
                 static_cast<double>(n) / job.tx.sampleRate, "ABCDE"[job.tx.mode]);
  } catch (const std::exception& e) {
    mivo::Warnf("drm-tx", "%s", e.what());
    return 1;
  }
  return 0;
}
