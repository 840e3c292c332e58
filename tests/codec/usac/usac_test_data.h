#pragma once
// Shared inputs of the USAC tests: the configuration bytes of the real SDC entities and the
// quantised lines of the written mono frame.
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
