#pragma once
// The messages between the page and the native side: typed readers of a page message's members,
// the compact JSON text of a native message, and the receiving end that hands page text to the
// page bridge.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mivo {

// Page text above this is dropped before parsing (the largest real message, a QSL card's
// settings, is far below it).
inline constexpr std::size_t kMaxPageMessageBytes = 16u << 20;

// True and the member's value when the message is an object whose member is a number
// (integer, unsigned or floating); otherwise false and out unchanged.
bool GetMessageNumber(const nlohmann::json& message, const char* name, double& out);
// The member's text when it is a JSON string, else empty.
std::string GetMessageString(const nlohmann::json& message, const char* name);

// A native-to-page message as posted: compact, non-ASCII as UTF-8, invalid UTF-8 in strings
// replaced by U+FFFD, members in ascending order of their names.
std::string PageJsonText(const nlohmann::json& value);

// The page bridge: takes one page message's JSON text. The program installs its handler once;
// until then (and in tests that install none) messages go to HandlePageMessage's default body,
// which only logs the action.
using PageMessageHandler = std::function<void(const std::string& json)>;
void SetPageMessageHandler(PageMessageHandler handler);
void HandlePageMessage(const std::string& json);

}  // namespace mivo
