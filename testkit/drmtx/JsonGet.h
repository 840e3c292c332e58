#pragma once
// Reading drm-tx's JSON: a bad value is a std::invalid_argument whose text starts "drm-tx: ".
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace drm::testtx::jsonget {

[[noreturn]] inline void Bad(const std::string& what) { throw std::invalid_argument("drm-tx: " + what); }

// The member `key` of `j` as T, `def` when absent; a value of another type is an error.
template <typename T>
T Get(const nlohmann::json& j, const char* key, T def) {
  if (!j.contains(key)) return def;
  try {
    return j.at(key).get<T>();
  } catch (const nlohmann::json::exception&) {
    Bad(std::string("bad value for \"") + key + "\"");
  }
}

}  // namespace drm::testtx::jsonget
