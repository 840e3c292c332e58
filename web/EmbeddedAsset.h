#pragma once
// The page's files compiled into the executable and the rule that maps a request of the
// "mivo://app/" scheme onto them. Nothing outside the table is ever read: the path is matched
// byte for byte against the rows, with no decoding, case folding or dot-segment handling.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mivo {

// The scheme and host under which the page is served; used by the request filter, the
// navigation target and the navigation policy.
inline constexpr char kPageScheme[] = "mivo";
inline constexpr char kPageOrigin[] = "mivo://app";
inline constexpr char kPageEntry[] = "mivo://app/index.html";

struct EmbeddedAsset {
  const char* path;  // relative to the site root, "/" separated, no leading "/"
  const unsigned char* data;
  std::uint32_t size;
  const char* mime;  // sent as Content-Type
};

// Longest request URI looked at; longer ones cannot name a row.
inline constexpr std::size_t kMaxAssetUriBytes = 4096;

// The row path a request URI names: the text after "mivo://app", cut at the first "?" or "#",
// leading "/" removed, "index.html" when empty. Empty when the URI is not under the page's
// origin (another scheme, host, a port or user part) or is too long.
std::string AssetPathFromUri(std::string_view uri);

// The first row whose path equals the given one, or null.
const EmbeddedAsset* FindEmbeddedAsset(std::span<const EmbeddedAsset> table, std::string_view path);

// The row for a request URI, or null (404).
const EmbeddedAsset* ResolveAssetRequest(std::span<const EmbeddedAsset> table, std::string_view uri);

}  // namespace mivo
