// Fuzz target of the QSL checks on outside input: the card image's data URL and PNG checks
// (the page's), the profile text rules (the listener's, or a tampered settings file) and the
// broadcast-text clean-up. Every result is one of the documented codes; accepted texts obey
// their limits and accepted images start with the PNG signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/qsl/QslPng.h"
#include "app/qsl/QslText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint8_t> bytes(data, data + size), out;
  const int d = mivo::qsl::DecodePngDataUrl("data:image/png;base64," + raw, out, 4096);
  if (d < 0 || d > 2 || (d == 0 && out.empty())) std::abort();
  const int v = mivo::qsl::ValidateCardPng(bytes, out, 1080, 1920, 1 << 20);
  if (v < 0 || v > 8 || v == 1 || (v == 0 && (out.size() < 8 || out[0] != 0x89))) std::abort();
  std::string clean;
  const int t = mivo::qsl::DecodeUtf8Limited(raw, 20, 60, clean);
  if (t < 0 || t > 3 || (t == 0 && clean.size() > 60)) std::abort();
  const int c = mivo::qsl::ValidateCallSign(raw, clean);
  if (c < 0 || c > 3 || (c == 0 && clean.size() > 16)) std::abort();
  if (mivo::qsl::SanitizeBroadcastText(raw, 64).size() > 64) std::abort();
  return 0;
}
