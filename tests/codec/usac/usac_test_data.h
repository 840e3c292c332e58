#pragma once
// Shared inputs of the USAC tests: the configuration bytes of the real SDC entities, the real
// services' super frames and the quantised lines of the written mono frame.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TestData.h"

namespace usac_test_data {

// The SDC audio information entity (type 9) of the shared recording's services, whole.
inline const char* const kSdcEntities[2] = {"usac/air-news-24x7.sdc9", "usac/air-fm-rainbow.sdc9"};

inline std::vector<uint8_t> ReadEntity(const std::string& name) {
  std::ifstream f(mivo::test::TestDataPath(name), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The records of a ".frames" file (a 4-byte big-endian length, then that many bytes; 0 for a
// frame without data), one MSC stream frame each.
inline std::vector<std::vector<uint8_t>> ReadFrames(const std::string& name) {
  std::ifstream f(mivo::test::TestDataPath(name), std::ios::binary);
  const std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 4 <= all.size();) {
    const size_t n = (size_t{all[at]} << 24) | (size_t{all[at + 1]} << 16) | (size_t{all[at + 2]} << 8) | all[at + 3];
    at += 4;
    if (at + n > all.size()) break;
    frames.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
    at += n;
  }
  return frames;
}

// 1024 lines with a few escaped values of both signs below line 116 (20 bands at 24 kHz).
inline std::vector<int64_t> WrittenFrameLines() {
  std::vector<int64_t> q(1024, 0);
  q[3] = 1;
  q[10] = 40;
  q[11] = -25;
  q[27] = -300;
  q[50] = 7;
  q[51] = -2;
  q[90] = 19;
  return q;
}

}  // namespace usac_test_data
