// Fuzz target of the USAC frequency-domain core: the first byte chooses a single channel or a
// channel pair, the core length (768 or 1024), noise filling and the rate; the rest is one access
// unit. The test-side chaining driver parses it and runs dequantisation, TNS, M/S or prediction
// and synthesis. Each input gets a driver of its own that decodes the unit twice, so that
// contexts, prediction state and overlap carry over as in a hostile stream while a saved input
// replays alone exactly as it ran. Checks that results are codes and that every delivered sample
// is finite.
#include <cmath>
#include <string_view>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "testkit/codec/usac/usac_fd_driver.h"

namespace {

constexpr int32_t kRates[4] = {48000, 16000, 96000, 8000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  static std::vector<std::vector<double>> pcm;
  const int key = data[0] & 31;
  const int32_t channels = (key & 1) != 0 ? 2 : 1;
  const int32_t length = (key & 2) != 0 ? 768 : 1024;
  const int32_t noise = (key >> 2) & 1;
  const int32_t rate = kRates[(key >> 3) & 3];
  usac_fd_driver::FdDriver driver(rate, length, channels, noise);
  for (int pass = 0; pass < 2; ++pass) {
    const DecResult rc = driver.Decode(data + 1, (size - 1) * 8, pcm);
    if (std::string_view(dec_result_text(rc)) == "unknown result") std::abort();
    if (rc != DecResult::kOk) return 0;
    for (const auto& c : pcm) {
      for (double v : c) {
        if (!std::isfinite(v)) std::abort();
      }
    }
  }
  return 0;
}
