#pragma once
// The messages between the page and the native side: the size bound of page text and the compact
// JSON text of a native message. Reading page messages is the page bridge's (app/page).
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace mivo {

// Page text above this is dropped before parsing (the largest real message, a QSL card's
// settings, is far below it).
inline constexpr std::size_t kMaxPageMessageBytes = 16u << 20;

// A native-to-page message as posted: compact, non-ASCII as UTF-8, invalid UTF-8 in strings
// replaced by U+FFFD, members in ascending order of their names.
std::string PageJsonText(const nlohmann::json& value);

}  // namespace mivo
