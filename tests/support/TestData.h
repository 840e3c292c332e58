#pragma once
// Paths of the shared real recordings. Tests read them in place and skip when they are absent.
#include <filesystem>
#include <string>

#include "support/TestPaths.h"

namespace mivo::test {

inline std::filesystem::path TestDataPath(const std::string& relative) {
  return std::filesystem::path(MIVO_TESTDATA_DIR) / relative;
}

inline bool HaveTestData(const std::string& relative) {
  return std::filesystem::exists(TestDataPath(relative));
}

}  // namespace mivo::test
