// The request-to-row rule of the mivo:// scheme, without a view: exact matches only, nothing
// outside the table.
#include <gtest/gtest.h>

#include <string>

#include "web/EmbeddedAsset.h"

namespace mivo {
namespace {

// Checks the lookup in two stages: AssetPathFromUri turns a request URI into a path, or into an
// empty string when it refuses the URI, and FindEmbeddedAsset compares that path with the rows of
// a table. ResolveAssetRequest is tested as the two together. All rows share these bytes, so the
// tests tell rows apart by address, not by content.
const unsigned char kBytes[] = "abc";
const EmbeddedAsset kTable[] = {
    {"index.html", kBytes, 3, "text/html; charset=utf-8"},
    {"app.js", kBytes, 3, "text/javascript; charset=utf-8"},
    {"qsl/qsl.js", kBytes, 3, "text/javascript; charset=utf-8"},
    {"app.js", kBytes, 1, "text/plain"},  // a repeated row is never reached
};

TEST(EmbeddedAssetTest, PathFromUri) {
  struct Case {
    const char* uri;
    const char* path;
  };
  // Slashes right after the host are dropped and an empty path becomes index.html, but inner
  // slashes, case, percent escapes and dot segments stay as written. The path ends at the first ?
  // or #, so a#b?c gives a.
  for (const Case c : {Case{"mivo://app", "index.html"}, Case{"mivo://app/", "index.html"},
                       Case{"mivo://app/index.html?x#y", "index.html"}, Case{"mivo://app/?a=/b", "index.html"},
                       Case{"mivo://app#frag", "index.html"}, Case{"mivo://app///app.js", "app.js"},
                       Case{"mivo://app/qsl//qsl.js", "qsl//qsl.js"}, Case{"mivo://app/APP.JS", "APP.JS"},
                       Case{"mivo://app/%61pp.js", "%61pp.js"}, Case{"mivo://app/qsl/../app.js", "qsl/../app.js"},
                       Case{"mivo://app/a#b?c", "a"}, Case{"mivo://other/app.js", ""},
                       Case{"mivo://app.evil/app.js", ""}, Case{"mivo://app:80/app.js", ""},
                       Case{"mivo://app@x/app.js", ""}, Case{"MIVO://app/app.js", ""},
                       Case{"https://app/app.js", ""}, Case{"file:///app.js", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(AssetPathFromUri(c.uri), c.path);
  }
  // The prefix adds 11 bytes to the limit, so this URI is too long whatever the limit's value.
  EXPECT_EQ(AssetPathFromUri("mivo://app/" + std::string(kMaxAssetUriBytes, 'a')), "");
}

TEST(EmbeddedAssetTest, OnlyExactRowsAreFound) {
  EXPECT_EQ(ResolveAssetRequest(kTable, "mivo://app/"), &kTable[0]);
  // Row 3 has the same path; comparing addresses proves the first match wins.
  EXPECT_EQ(ResolveAssetRequest(kTable, "mivo://app/app.js?v=2"), &kTable[1]);
  EXPECT_EQ(ResolveAssetRequest(kTable, "mivo://app/qsl/qsl.js"), &kTable[2]);
  for (const char* uri : {"mivo://app/qsl//qsl.js", "mivo://app/APP.JS", "mivo://app/app.js/", "mivo://app/app",
                          "mivo://app/qsl", "mivo://app/./app.js", "mivo://app/%61pp.js", "mivo://other/app.js",
                          "mivo://app/app.js%00", "mivo://app/ app.js"})
    EXPECT_EQ(ResolveAssetRequest(kTable, uri), nullptr) << uri;
  EXPECT_EQ(FindEmbeddedAsset({}, "index.html"), nullptr);
  // The empty path of a refused URI must match no row, or a foreign host could be answered.
  EXPECT_EQ(FindEmbeddedAsset(kTable, ""), nullptr);
  // A path with an embedded NUL is not the row it starts with.
  EXPECT_EQ(FindEmbeddedAsset(kTable, std::string_view("app.js\0x", 8)), nullptr);
}

}  // namespace
}  // namespace mivo
