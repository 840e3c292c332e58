// The feed's pieces: Ed25519 against the test vectors of RFC 8032, the public key's checks, the
// versions, the feed reader's refusals, and the feed and signature URLs.
#include "app/update/UpdateFeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/update/Updater.h"

namespace mivo::update {
namespace {

template <std::size_t N>
void FromHex(const std::string& hex, unsigned char (&out)[N]) {
  ASSERT_EQ(hex.size(), 2 * N);
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
}

std::string BytesFromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, TEST 1 to TEST 3.
TEST(UpdateFeedTest, Rfc8032Vectors) {
  struct Vector {
    const char* key;
    const char* message;
    const char* signature;
  };
  for (const Vector& v :
       {Vector{"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
               "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        Vector{"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
               "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        Vector{"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
               "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"}}) {
    unsigned char key[32], sig[64];
    FromHex(v.key, key);
    FromHex(v.signature, sig);
    const std::string message = BytesFromHex(v.message);
    EXPECT_TRUE(VerifyEd25519(message, sig, key)) << v.key;
    sig[10] ^= 1;
    EXPECT_FALSE(VerifyEd25519(message, sig, key)) << v.key;
  }
}

TEST(UpdateFeedTest, PublicKeyMustBe32BytesOfACurvePoint) {
  unsigned char key[32];
  EXPECT_TRUE(ParsePublicKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", key));  // RFC 8032 TEST 1
  EXPECT_TRUE(ParsePublicKey(" 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n", key));
  for (const char* bad : {"", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA",
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // 32 zero bytes: a point of small order
                          "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=AAAA", "not base64 at all!!"})
    EXPECT_FALSE(ParsePublicKey(bad, key)) << bad;
}

TEST(UpdateFeedTest, VersionsAreDottedNumbersBelow2To32) {
  EXPECT_EQ(ParseVersion("0.3.8"), (std::vector<std::uint32_t>{0, 3, 8}));
  EXPECT_EQ(ParseVersion("4294967295"), (std::vector<std::uint32_t>{4294967295u}));
  for (const char* bad : {"", "1.0.0-beta", "4294967296", "1..2", ".1", "1.", "v1", " 1"}) EXPECT_FALSE(ParseVersion(bad)) << bad;
  const auto v = [](const char* t) { return *ParseVersion(t); };
  EXPECT_EQ(CompareVersions(v("0.3.10"), v("0.3.8")), 1);
  EXPECT_EQ(CompareVersions(v("1.0"), v("1.0.0")), 0);
  EXPECT_EQ(CompareVersions(v("0.3.8"), v("0.4")), -1);
}

std::string Feed(const std::string& channel, const std::string& published, const std::string& items) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:mivo="https://mivo.invalid/update/1">)"
         "<channel><title>Updates</title><mivo:channel>" + channel + "</mivo:channel><mivo:published>" + published +
         "</mivo:published>" + items + "</channel></rss>";
}

std::string Item(const std::string& version, const std::string& link) {
  return "<item><title>" + version + "</title><mivo:version>" + version + "</mivo:version><link>" + link + "</link></item>";
}

TEST(UpdateFeedTest, ReaderKeepsValidItemsAndRefusesTheRest) {
  const auto feed = ParseUpdateFeed(Feed("stable", "1797206400",
                                         Item("0.4.0", "https://example.org/0.4.0") + Item("1.0.0-beta", "https://e/1") +
                                             Item("9.9", "http://example.org/plain") + Item("", "https://e/2") +
                                             Item("0.3.9", " https://example.org/0.3.9 ")));
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->channel, "stable");
  EXPECT_EQ(feed->published, 1797206400);
  ASSERT_EQ(feed->items.size(), 2u);
  EXPECT_EQ(feed->items[0].versionText, "0.4.0");
  EXPECT_EQ(feed->items[1].link, "https://example.org/0.3.9");

  const std::string dtd = R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>)"
                          "<rss><channel><mivo:channel>&b;</mivo:channel><mivo:published>1</mivo:published></channel></rss>";
  for (const std::string& bad : {dtd, std::string("<rss><channel>"), Feed("stable", "", ""), Feed("", "5", ""),
                                 Feed("stable", "-5", ""), Feed("stable", "12x", ""), std::string("<html/>"),
                                 std::string("")})
    EXPECT_FALSE(ParseUpdateFeed(bad)) << bad;
}

TEST(UpdateFeedTest, FeedAndSignatureUrls) {
  EXPECT_EQ(BuildAppcastUrl("https://dl.example.org/mivo", "stable", "0.3.8"),
            "https://dl.example.org/mivo/appcast-stable.xml?v=0.3.8&ch=stable");
  EXPECT_EQ(BuildAppcastUrl("https://dl.example.org/mivo//", "beta", "0.3.8"),
            BuildAppcastUrl("https://dl.example.org/mivo", "beta", "0.3.8"));
  EXPECT_EQ(SignatureUrl("https://h/appcast-beta.xml?v=0.3.8&ch=beta"), "https://h/appcast-beta.xml.sig?v=0.3.8&ch=beta");
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case c : {Case{"de", "de"}, Case{"pt", "pt_br"}, Case{"zh", "zh_cn"}, Case{"", "en"}})
    EXPECT_EQ(UpdaterLanguageCode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mivo::update
