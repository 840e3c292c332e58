#pragma once
// The signed update feed: what the checker fetches, how its signature is checked and how it is
// read. The feed is RSS 2.0 with a few elements of our own (prefix "mivo", written literally):
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <rss version="2.0" xmlns:mivo="https://mivo.invalid/update/1">
//     <channel>
//       <title>Updates</title>
//       <mivo:channel>stable</mivo:channel>        <!-- the update channel it is meant for -->
//       <mivo:published>1797206400</mivo:published> <!-- Unix seconds, UTC -->
//       <item>
//         <title>0.4.0</title>
//         <mivo:version>0.4.0</mivo:version>        <!-- dotted decimal, each part < 2^32 -->
//         <link>https://example.org/download/0.4.0</link>
//       </item>
//     </channel>
//   </rss>
//
// Beside it, at the same path with ".sig" before the query, lies the Ed25519 signature of the
// feed's exact bytes, as Base64 text (64 bytes; surrounding white space is ignored). The feed
// is read only after its signature holds; a DOCTYPE or an entity declaration refuses it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::update {

inline constexpr std::size_t kMaxFeedBytes = 1u << 20;
inline constexpr std::size_t kMaxSignatureBytes = 1024;

struct FeedItem {
  std::vector<std::uint32_t> version;
  std::string versionText;
  std::string link;
};

struct UpdateFeed {
  std::string channel;
  std::int64_t published = -1;
  std::vector<FeedItem> items;  // valid items only: a parsable version and an https link
};

// Base64 text of a 32-byte Ed25519 public key that is a valid curve point.
bool ParsePublicKey(std::string_view base64, unsigned char (&key)[32]);
// The detached signature (Base64 text) over the exact feed bytes.
bool VerifyFeedSignature(std::string_view feed, std::string_view signatureBase64, const unsigned char (&key)[32]);
// Raw-signature form of the check, for the standard's test vectors.
bool VerifyEd25519(std::string_view message, const unsigned char (&signature)[64], const unsigned char (&key)[32]);

// Reads a feed; nothing on malformed XML, a DTD, or a missing channel or publication time.
std::optional<UpdateFeed> ParseUpdateFeed(std::string_view xml);

// "1.2.3" → {1, 2, 3}; nothing for an empty text, other characters, empty parts or a part of
// 2^32 or more.
std::optional<std::vector<std::uint32_t>> ParseVersion(std::string_view text);
// Compares part by part, missing parts counting as 0: -1, 0 or 1.
int CompareVersions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

}  // namespace mivo::update
