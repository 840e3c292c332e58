#include "web/EmbeddedAsset.h"

#include <cstring>

namespace mivo {

std::string AssetPathFromUri(std::string_view uri) {
  if (uri.size() > kMaxAssetUriBytes) return {};
  const std::string_view origin = kPageOrigin;
  if (uri.substr(0, origin.size()) != origin) return {};
  std::string_view rest = uri.substr(origin.size());
  // Only the origin itself: "mivo://app.evil", "mivo://app:1", "mivo://app@x" are other hosts.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return {};
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return "index.html";
  return std::string(rest);
}

const EmbeddedAsset* FindEmbeddedAsset(std::span<const EmbeddedAsset> table, std::string_view path) {
  if (path.empty()) return nullptr;
  for (const EmbeddedAsset& row : table)
    if (path == row.path) return &row;
  return nullptr;
}

const EmbeddedAsset* ResolveAssetRequest(std::span<const EmbeddedAsset> table, std::string_view uri) {
  return FindEmbeddedAsset(table, AssetPathFromUri(uri));
}

}  // namespace mivo
