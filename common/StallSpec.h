#pragma once
// The test switches that stall a stream thread now and then ("HXR_TEST_USB_STALL",
// "HXR_TEST_WORKER_STALL", read into mivo::DiagnosticSwitches): "stall_ms,period_s", two whole
// decimal numbers of at least 1.
// Anything else ("abc", "0,5", "-1,2", "5", "5,1x") leaves the stall off.
#include <string_view>

namespace mivo {

struct StallSpec {
  int stallMs = 0;
  int periodS = 0;
  bool On() const { return stallMs > 0 && periodS > 0; }
};

inline StallSpec ParseStallSpec(const char* text) {
  if (text == nullptr) return {};
  auto positive = [](std::string_view digits, int& out) {
    if (digits.empty() || digits.size() > 9) return false;
    int v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return v > 0;
  };
  const std::string_view all(text);
  const std::size_t comma = all.find(',');
  StallSpec s;
  if (comma == std::string_view::npos || !positive(all.substr(0, comma), s.stallMs) ||
      !positive(all.substr(comma + 1), s.periodS)) {
    return {};
  }
  return s;
}

}  // namespace mivo
