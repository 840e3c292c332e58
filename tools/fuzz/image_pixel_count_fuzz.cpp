// Fuzz target of the picture-size reader that picks station logos: any bytes give a count of 0
// or more without reading outside them; a buffer that starts neither like a PNG nor like a JPEG
// gives 0. When the first byte is odd, a JPEG start of image is put in front, so random input
// also reaches the marker scan.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pipeline/ImagePixelCount.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  if (size > 0 && (data[0] & 1)) {
    bytes[0] = 0xD8;
    bytes.insert(bytes.begin(), 0xFF);
  }
  // An exact-size copy: the sanitizers see any read past the end.
  auto* exact = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), exact);
  const std::int32_t count = mivo::pipeline::ImagePixelCount(exact, bytes.size());
  std::free(exact);
  if (count < 0) std::abort();
  if (bytes.size() >= 2 && bytes[0] != 0x89 && !(bytes[0] == 0xFF && bytes[1] == 0xD8) && count != 0) std::abort();
  return 0;
}
