#pragma once
// Paths of the shared real recordings. Tests read them in place. A test that needs one skips
// only when the shared test data folder is absent altogether: with the folder present, a missing
// recording fails the test instead of hiding it as a skip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestPaths.h"

namespace mivo::test {

inline std::filesystem::path TestDataPath(const std::string& relative) {
  return std::filesystem::path(MIVO_TESTDATA_DIR) / relative;
}

// True when the recording is there; false (the caller skips) when it is not. With the shared
// test data folder present, its absence is also recorded as a failure of the running test.
inline bool HaveTestData(const std::string& relative) {
  if (std::filesystem::exists(TestDataPath(relative))) return true;
  if (std::filesystem::is_directory(MIVO_TESTDATA_DIR))
    ADD_FAILURE() << "test data missing: " << TestDataPath(relative).string()
                  << " (the shared test data folder is present, so this test must run)";
  return false;
}

}  // namespace mivo::test
