// drm-tx: writes a DRM test signal from a JSON description (see testkit/drmtx/JsonConfig.h).
//
//   drm-tx signal.json out.wav
//   drm-tx --json '{"mode":"B","seconds":4.8}' out.wav
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/Log.h"
#include "testkit/drmtx/DrmTx.h"

namespace {

int Usage() {
  mivo::Errorf(
               "usage: drm-tx <description.json> <output>\n"
               "       drm-tx --json '<description>' <output>\n"
               "Writes a DRM test signal as IQ: WAV (2 channels, 16-bit or float) or raw int16 with\n"
               "<output>.rate, as the description's \"format\" says (wav16, wavf32, raw16).\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text, out, baseDir;
  if (argc == 3) {
    std::ifstream f(argv[1]);
    if (!f) {
      mivo::Warnf("drm-tx", "cannot read %s", argv[1]);
      return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    out = argv[2];
    baseDir = std::filesystem::path(argv[1]).parent_path().string();  // MOT files beside the description
  } else if (argc == 4 && std::string(argv[1]) == "--json") {
    text = argv[2];
    out = argv[3];
  } else {
    return Usage();
  }
  try {
    auto job = drm::testtx::ParseTxJob(text, baseDir);
    const std::size_t n = drm::testtx::WriteTxJob(job, out);
    mivo::Logf("drm-tx", "%s: %zu samples at %d Hz (%.2f s), mode %c", out.c_str(), n, job.tx.sampleRate,
                 static_cast<double>(n) / job.tx.sampleRate, "ABCDE"[job.tx.mode]);
  } catch (const std::exception& e) {
    mivo::Warnf("drm-tx", "%s", e.what());
    return 1;
  }
  return 0;
}
