#pragma once
// Reading the JSON the tools write: the summary a tool prints last on standard output, and JSON
// files they write.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace mivo::test {

// The last line of `out` that starts a JSON object, parsed (the tools print their summary last).
inline nlohmann::json LastJson(const std::string& out) {
  const auto brace = out.rfind("\n{");
  return nlohmann::json::parse(out.substr(brace == std::string::npos ? 0 : brace + 1));
}

inline nlohmann::json ReadJsonFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  return nlohmann::json::parse(f);
}

}  // namespace mivo::test
