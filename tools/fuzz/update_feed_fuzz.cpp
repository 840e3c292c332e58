// Fuzz target of the update feed's readers: any bytes as a feed, a version text and a key or
// signature text end in a result or a refusal. When the first byte is odd the input is put
// inside a well-formed feed's item, so random bytes also reach the element handlers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/update/UpdateFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::string xml = raw;
  if (size > 0 && (data[0] & 1))
    xml = "<rss><channel><mivo:channel>stable</mivo:channel><mivo:published>1</mivo:published><item>"
          "<mivo:version>" + raw + "</mivo:version><link>https://x/" + raw + "</link></item></channel></rss>";
  if (const auto feed = mivo::update::ParseUpdateFeed(xml)) {
    if (feed->published < 0 || feed->channel.empty()) std::abort();
    for (const auto& item : feed->items)
      if (item.version.empty() || item.link.rfind("https://", 0) != 0) std::abort();
  }
  if (const auto v = mivo::update::ParseVersion(raw))
    if (v->empty()) std::abort();
  unsigned char key[32];
  if (mivo::update::ParsePublicKey(raw, key)) mivo::update::VerifyFeedSignature(raw, raw, key);
  return 0;
}
