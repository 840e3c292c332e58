#include "app/update/UpdateFeed.h"

#include <expat.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace mivo::update {

namespace {

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Strict Base64 (standard alphabet, padding required) into exactly n bytes.
bool DecodeExactly(std::string_view text, unsigned char* out, std::size_t n) {
  if (!SodiumReady()) return false;
  text = Trim(text);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, n, text.data(), text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return len == n && end == text.data() + text.size();
}

struct FeedReader {
  XML_Parser parser = nullptr;
  bool refused = false;
  std::vector<std::string> path;
  std::string text;
  UpdateFeed feed;
  bool sawChannel = false;
  bool publishedOk = false;
  FeedItem item;
  std::string itemVersion;

  std::string Parent() const { return path.size() >= 2 ? path[path.size() - 2] : std::string(); }
};

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* r = static_cast<FeedReader*>(user);
  r->path.emplace_back(name);
  r->text.clear();
  const std::string& n = r->path.back();
  if (r->path.size() == 1 && n != "rss") r->refused = true;
  if (n == "channel" && r->path.size() == 2) r->sawChannel = true;
  if (n == "item" && r->path.size() == 3) {
    r->item = FeedItem();
    r->itemVersion.clear();
  }
  if (r->refused) XML_StopParser(r->parser, XML_FALSE);
}

void XMLCALL OnEnd(void* user, const XML_Char*) {
  auto* r = static_cast<FeedReader*>(user);
  const std::string name = r->path.back();
  const std::size_t depth = r->path.size();
  const std::string parent = r->Parent();
  if (depth == 3 && parent == "channel") {
    if (name == "mivo:channel") r->feed.channel = std::string(Trim(r->text));
    if (name == "mivo:published") {
      const std::string t(Trim(r->text));
      char* end = nullptr;
      const long long v = t.empty() ? -1 : std::strtoll(t.c_str(), &end, 10);
      r->publishedOk = !t.empty() && end && *end == '\0' && v >= 0;
      if (r->publishedOk) r->feed.published = v;
    }
    if (name == "item") {
      const auto version = ParseVersion(r->itemVersion);
      if (version && r->item.link.rfind("https://", 0) == 0) {
        r->item.version = *version;
        r->item.versionText = r->itemVersion;
        r->feed.items.push_back(r->item);
      }
    }
  }
  if (depth == 4 && parent == "item") {
    if (name == "mivo:version") r->itemVersion = std::string(Trim(r->text));
    if (name == "link") r->item.link = std::string(Trim(r->text));
  }
  r->path.pop_back();
  r->text.clear();
}

void XMLCALL OnText(void* user, const XML_Char* s, int len) {
  auto* r = static_cast<FeedReader*>(user);
  if (r->text.size() + static_cast<std::size_t>(len) <= 4096) r->text.append(s, static_cast<std::size_t>(len));
}

// A DOCTYPE (and with it any entity) is refused outright: the feed has no use for one, and
// entity expansion is the classic way to make a parser blow up.
void XMLCALL OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* r = static_cast<FeedReader*>(user);
  r->refused = true;
  XML_StopParser(r->parser, XML_FALSE);
}

void XMLCALL OnEntity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  auto* r = static_cast<FeedReader*>(user);
  r->refused = true;
  XML_StopParser(r->parser, XML_FALSE);
}

}  // namespace

bool ParsePublicKey(std::string_view base64, unsigned char (&key)[32]) {
  return DecodeExactly(base64, key, 32) && crypto_core_ed25519_is_valid_point(key) == 1;
}

bool VerifyEd25519(std::string_view message, const unsigned char (&signature)[64], const unsigned char (&key)[32]) {
  if (!SodiumReady()) return false;
  return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key) == 0;
}

bool VerifyFeedSignature(std::string_view feed, std::string_view signatureBase64, const unsigned char (&key)[32]) {
  unsigned char signature[64];
  return DecodeExactly(signatureBase64, signature, 64) && VerifyEd25519(feed, signature, key);
}

std::optional<UpdateFeed> ParseUpdateFeed(std::string_view xml) {
  if (xml.size() > kMaxFeedBytes) return std::nullopt;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) return std::nullopt;
  FeedReader r;
  r.parser = p;
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetEntityDeclHandler(p, OnEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status st = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  XML_ParserFree(p);
  if (st != XML_STATUS_OK || r.refused || !r.sawChannel || !r.publishedOk || r.feed.channel.empty())
    return std::nullopt;
  return r.feed;
}

std::optional<std::vector<std::uint32_t>> ParseVersion(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint32_t> parts;
  std::uint64_t v = 0;
  bool digits = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (!digits) return std::nullopt;
      parts.push_back(static_cast<std::uint32_t>(v));
      v = 0;
      digits = false;
      continue;
    }
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
    digits = true;
  }
  return parts;
}

int CompareVersions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace mivo::update
