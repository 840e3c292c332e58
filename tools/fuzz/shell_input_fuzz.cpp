// The shell's readers of outside text: request URIs of the page's scheme and the start of an
// install id file. Whatever the bytes, a URI maps to a row path without leading "/", "?" or "#"
// and finds only a row with exactly that path; an id is valid or empty.
#include <cstdint>
#include <string>
#include <string_view>

#include "web/EmbeddedAsset.h"
#include "app/InstallId.h"

namespace {

const unsigned char kBytes[] = "x";
const mivo::EmbeddedAsset kTable[] = {
    {"index.html", kBytes, 1, "text/html"},
    {"app.js", kBytes, 1, "text/javascript"},
    {"qsl/qsl.js", kBytes, 1, "text/javascript"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const std::string& uri : {std::string(in), "mivo://app/" + std::string(in)}) {
    const std::string path = mivo::AssetPathFromUri(uri);
    if (!path.empty() && (path[0] == '/' || path.find_first_of("?#") != std::string::npos)) __builtin_trap();
    const mivo::EmbeddedAsset* row = mivo::ResolveAssetRequest(kTable, uri);
    if (row != nullptr && path != row->path) __builtin_trap();
  }
  const std::string id = mivo::InstallIdFromFileStart(in);
  if (!id.empty() && !mivo::IsValidInstallId(id)) __builtin_trap();
  return 0;
}
