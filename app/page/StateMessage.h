#pragma once
// The state message: four times a second everything the page shows, in one JSON object
// {"type":"state",...} built from the control object's snapshots, the front-end manager and the
// shell's values. The same build feeds the usage report and the QSL tracker once a second.
//
//   ++shell.UiTick;
//   page::BuildAndPostStateMessage(ctx);
//
// UI thread only. Each snapshot's lock is held just for copying or reducing (the spectrum to its
// 256 values, a logo to its data URI) and never together with another.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/page/PageContext.h"

namespace mivo::page {

// The message for the current tick. Advances the change memory of the context (the AM/FM audio
// counter, the slide signature, the guide revision) and, on ticks that are a multiple of 4,
// hands the per-second samples to the services. Needs a backend; empty object without one.
nlohmann::json BuildStateMessage(PageContext& ctx);
// Builds and posts; does nothing before the page's first navigation completed, or while there
// is no web view or no backend.
void BuildAndPostStateMessage(PageContext& ctx);

// The page's words for why a recording cannot be played (a key of its dictionaries, with %s for
// the file's name), from the English reason the file reader or the receiver gave; null for a
// reason it has no words for (the page then shows the English).
const char* RecordingReasonKey(std::string_view reason);

// "data:<type>;base64,<Base64 of bytes>". The type is used when it is "image/" and a token of
// RFC 7230 characters (a stored type may come from the logo cache on disk); otherwise, and when
// empty, `fallback`.
std::string ImageToDataUri(std::span<const std::uint8_t> bytes, std::string_view mime,
                           std::string_view fallback = "image/png");

// The front end as the usage report names it, for example "RTL-SDR R820T".
std::string CurrentFrontendLabel(PageContext& ctx);

// The IQ spectrum reduced for the page: 256 values 0..255 over the window around the tuned
// frequency (+-24 kHz, +-96 kHz when wide), and the width they cover in kHz.
struct PageSpectrum {
  std::array<std::uint8_t, 256> values{};
  std::int32_t span_khz = 0;
};
// False when there are fewer than 64 bins or no sample rate. NaN bins are ignored.
bool ReducePageSpectrum(std::span<const float> bins, double sample_rate_hz, bool wide, PageSpectrum& out);

}  // namespace mivo::page
