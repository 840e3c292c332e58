#pragma once
// The own transmitter's signal with its carrier off the tuned frequency (a front end whose
// crystal is off), at a C/N of 30 dB without fading, through drm-decode --json as a listener runs
// it: the mode found, when the first audio came and the audio frames decoded.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/Command.h"
#include "support/JsonOutput.h"

namespace mivo::test {

struct OffsetDecode {
  std::string mode;         // "" when nothing was found
  double firstAudioS = -1;  // seconds of signal before the first audio frame, -1 for none
  long decoded = 0;         // audio frames of the first service decoded
  long total = 0;           // and those it met from the lock on
};

// Mode "E" at 192 kHz (16-QAM, protection 2, long interleaving) or a DRM30 mode at 48 kHz, its
// carrier `offsetHz` off; the files go to `dir`.
inline OffsetDecode DecodeAtCarrierOffset(const std::filesystem::path& dir, const std::string& mode, int offsetHz,
                                          int seconds) {
  const std::string tag = mode + std::to_string(offsetHz);
  const std::filesystem::path desc = dir / (tag + ".json"), signal = dir / (tag + ".wav");
  {
    std::ofstream f(desc);
    f << R"({"mode": ")" << mode << R"(", "sample_rate": )" << (mode == "E" ? 192000 : 48000)
      << (mode == "E" ? R"(, "occupancy": 0, "msc_qam": 16, "protection_b": 2)" : "")
      << R"(, "interleaving": "long", "seconds": )" << seconds
      << R"(, "services": [{"audio": {"content": "tone"}}], "channel": {"snr_db": 30, "frequency_offset_hz": )"
      << offsetHz << "}}";
  }
  const std::string bin = MIVO_BIN_DIR;
  RunCommand(bin + "/drm-tx " + desc.string() + " " + signal.string() + " 2>&1");
  const std::string out = RunCommand(bin + "/drm-decode --json " + signal.string() + " 2>/dev/null");
  std::filesystem::remove(desc);
  std::filesystem::remove(signal);
  OffsetDecode r;
  const nlohmann::json j = LastJson(out);
  if (j["mode"].is_string()) r.mode = j["mode"].get<std::string>();
  if (j["first_audio_s"].is_number()) r.firstAudioS = j["first_audio_s"].get<double>();
  if (j["services"].empty()) return r;
  const nlohmann::json& s = j["services"][0];
  if (s["decoded_frames"].is_number()) r.decoded = s["decoded_frames"].get<long>();
  if (s["audio_frames"]["total"].is_number()) r.total = s["audio_frames"]["total"].get<long>();
  return r;
}

}  // namespace mivo::test
