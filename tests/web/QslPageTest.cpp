// The QSL card page in the program's own engine (WebKitGTK under xvfb-run): the slot texts and
// their edge cases, the QR drawing and its refusals, fitting, right-to-left labels, listener text
// as text only, the profile rows; and end to end with the real QSL module behind the bridge:
// every style rasterised and saved through a stand-in dialog, the saved card's QR read back with
// zbarimg, and the raster compared with a snapshot of the live card.
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web/EmbeddedAsset.h"
#include "app/qsl/QslModule.h"
#include "app/qsl/QslTracking.h"
#include "control/Settings.h"
#include "support/Command.h"
#include "testkit/TempDir.h"
#include "support/webview/WebViewHarness.h"
#include "web/PageAssets.h"

namespace mivo::test {
namespace {

using nlohmann::json;

// Packs three bytes into 24 bits and emits four 6-bit symbols, the last group padded with "=". One
// byte 0x4D gives v = 0x4D0000, so the indexes are 19 and 16 and the result is "TQ==". An empty
// input gives an empty string.
std::string Base64(const unsigned char* p, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Bytes past the end count as zero, so the bounds checks keep the last group from reading
    // beyond p[n - 1] and leave its unused low bits clear.
    const unsigned v = (p[i] << 16) | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < n ? a[(v >> 6) & 63] : '=';
    out += i + 2 < n ? a[v & 63] : '=';
  }
  return out;
}

// The inverse of Base64, working as a bit queue: each symbol pushes 6 bits and a byte is taken as
// soon as 8 are there. For "TQ==", 19 and 16 make 1232 with 12 bits held; shifting out the spare 4
// gives 77, the byte 0x4D, and the 4 left over are dropped.
std::string Unbase64(const std::string& in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (const char c : in) {
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // strchr also matches the terminating NUL of the alphabet, which would give index 64, so a NUL
    // character is ruled out first. Characters outside the alphabet, "=" and line breaks among
    // them, are skipped without an error.
    const char* at = c != 0 ? std::strchr(a, c) : nullptr;
    if (at == nullptr) continue;
    // v is not masked: older bits run off the top of the unsigned value, which is harmless because
    // at most 12 low bits are still waiting when a byte is taken.
    v = (v << 6) | static_cast<unsigned>(at - a);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// A stand-in for the sixteen font bundles: the page's own interface font under every family name,
// in the bundle format (one face; the two CJK bundles sliced, face 0 without a range).
std::string TestFontBundles() {
  const EmbeddedAsset* sora = FindEmbeddedAsset(PageAssets(), "fonts/Sora.ttf");
  // Without the interface font the script is empty, and the callers' comparison with "1" is what
  // reports it.
  if (sora == nullptr) return "";
  const std::string b64 = Base64(sora->data, sora->size);
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"sora", "Sora"}, {"spacemono", "Space Mono"}, {"cormorant", "Cormorant Garamond"},
      {"courierprime", "Courier Prime"}, {"spacegrotesk", "Space Grotesk"}, {"zcoolxiaowei", "ZCOOL XiaoWei"},
      {"mashanzheng", "Ma Shan Zheng"}, {"russoone", "Russo One"}, {"qingke", "ZCOOL QingKe HuangYou"},
      {"ibmplexmono", "IBM Plex Mono"}, {"rajdhani", "Rajdhani"}, {"orbitron", "Orbitron"},
      {"pressstart", "Press Start 2P"}, {"archivoblack", "Archivo Black"}, {"cjksans", "QSL Sans SC"},
      {"cjkserif", "QSL Serif SC"}};
  // The font text stands once in the script as d and is shared by the faces of the sixteen
  // entries. Base64 has no quote or backslash, so it fits a quoted literal unescaped. The script
  // adds to window.QSL_FONTDATA and does not create it, so the page must have done that before.
  std::string js = "(() => { const d = '" + b64 + "'; const F = window.QSL_FONTDATA;";
  for (const auto& [id, family] : ids) {
    const bool sliced = id == "cjksans" || id == "cjkserif";
    js += "F['" + id + "'] = {family: '" + family + "', sliced: " + (sliced ? "true" : "false") +
          ", faces: [{weight: '100 900', style: 'normal', format: 'ttf', data: d}" +
          (sliced ? ", {weight: '100 900', style: 'normal', range: 'U+4E00-9FFF', data: d}" : "") + "]};";
  }
  // The final 1 is what the callers compare with: a script that throws halfway does not reach it.
  return js + " return 1; })()";
}

// One bundle is looked up and stands for the whole set: a build is taken to embed either the real
// bundles or none.
bool RealFontBundles() { return FindEmbeddedAsset(PageAssets(), "qsl/fonts/sora.js") != nullptr; }

// A ready "qsl_card" message as the native side sends it.
json Card() {
  // The times are 2025-03-01 14:12 and 15:03 UTC, 3060 seconds or 51 minutes apart; many expected
  // texts below rest on them. "qr" is null here, so a test that wants a code puts one in.
  return json::parse(R"({"type":"qsl_card","ready":true,"mode":"drm30","khz":9630,"label":"Radio One","codec":"xHE-AAC",
    "abr":24.1,"amode":2,"rob":1,"so":3,"qam":2,"mode_text":"DRM30 B 10kHz 64QAM","utc_start":1740838320,
    "utc_end":1740841380,"audio_secs":3000,"decode":97.25,"mer":21.4,"snr":23.04,"no":7,
    "profile":{"type":"qsl_profile","fields":{"call":"DL1ABC","name":"Anna","qth":"Berlin","ant":"Dipole","rx":"R75"},
      "limits":{"call":16,"name":16,"qth":20,"ant":20,"rx":20},"qr":true,"style":"night",
      "styles":["night","airmail","certificate","spectrum","minimal","guofeng","cosmos","receipt","cyber","pixel","dopamine"],
      "lang":"","card_lang":"zh"},"qr":null})");
}

// A valid 21-module matrix (any 0/1 pattern draws; only the form is checked).
json Qr(int n = 21) {
  // Each row is a string of n characters; the first one starts "10010", from x * 7 mod 5 = 0, 2,
  // 4, 1, 3. The version follows from the size, 21 giving 1 and 77 giving 15; sizes such as 20,
  // which no version has, can be built for the refusal test.
  json rows = json::array();
  for (int y = 0; y < n; ++y) {
    std::string r;
    for (int x = 0; x < n; ++x) r += ((x * 7 + y * 3) % 5 < 2) ? '1' : '0';
    rows.push_back(r);
  }
  return {{"size", n}, {"version", (n - 17) / 4}, {"ecc", "M"}, {"rows", rows}};
}

// Each test gets its own web view on a fresh page. Js evaluates an expression, Async runs a
// function body that may await, Slots asks for the card's texts without drawing, and Show draws
// the card in the preview, after which tests query qslPage.state.cardRoot.
class QslPageTest : public ::testing::Test {
 protected:
  // The time zone is set before the display and the web view start, because the local-time texts
  // expected below are those of UTC.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    // GTEST_SKIP returns from SetUp and the test body is then not run, so h_ may stay null without
    // being used.
    if (!WebViewHarness::InitDisplay()) GTEST_SKIP() << "no display: these tests run under xvfb-run";
    h_ = std::make_unique<WebViewHarness>(PageAssets(), dir_.path.string());
    ASSERT_TRUE(h_->WaitForLoad());
    // Eval hands back the value as JSON text, so a JavaScript string arrives with its quotes. The
    // same holds for the "\"\"" comparisons further down, which mean an empty string.
    ASSERT_EQ(h_->Eval("typeof window.qslPage"), "\"object\"");
  }
  // Parsing without exceptions turns unreadable text into a discarded value, so a failed script
  // shows up as a failed comparison and not as an exception out of the test.
  json Js(const std::string& s) { return json::parse(h_->Eval(s), nullptr, false); }
  json Async(const std::string& body) { return json::parse(h_->CallAsync(body, 60.0), nullptr, false); }
  json Slots(const json& card, const std::string& lang = "zh") {
    return Js("qslCards.slotData(" + card.dump() + ", '" + lang + "')");
  }
  // Shows the card in the preview (style given) with the stand-in fonts; the card root's id.
  std::string Show(const json& card, const std::string& style) {
    EXPECT_EQ(h_->Eval(TestFontBundles()), "1");
    // The style is set before the message, since the message draws the card in the current style.
    // Awaiting onMessage means the card root is complete on return. The result is the text of the
    // page's message line, so "\"\"" says that the page reported nothing.
    const std::string r = h_->CallAsync(
        "document.getElementById('qsl-ov').classList.remove('hidden'); qslPage.state.curStyle = '" + style +
        "'; await qslPage.onMessage({data: " + card.dump() + "}); return document.getElementById('qsl-msg').textContent;");
    return r;
  }
  // Declared before h_ so that it is destroyed after it: the web view is gone before its directory
  // is removed.
  TempDir dir_{"qsl-page-test"};
  std::unique_ptr<WebViewHarness> h_;
};

// Calls the page's slotData directly, without fonts or layout, so a failure here points at how a
// text is made and not at how it is drawn.
TEST_F(QslPageTest, SlotTextsAndTheirEdgeCases) {
  struct Case {
    const char* what;
    // A merge patch: nested objects are merged, so a change of "qth" leaves the other fields
    // alone, and a null removes the key. The "no decode" case therefore sends a card without
    // "decode" and "mer", not one with nulls in them.
    json change;      // merged into the card
    const char* lang;
    // Only the slots named here are compared; the rest of the result is free to change.
    json expected;    // slot -> text
  };
  // Times are traced from the card's start at 14:12: 1740873480 is 35160 seconds later, 23:58, and
  // 300 seconds more give 00:03 with "(+1)" for the next day. The pair 99.96 and 99.94 stands on
  // either side of the rounding to "100%". 1706918400 and 1707004800 are midnight UTC on 3 and 4
  // February 2024, between which the traditional year's name changes.
  const std::vector<Case> cases = {
      {"card number 7", {{"no", 7}}, "zh", {{"no", "No. 0007"}, {"no2", "No.0007"}, {"nonum", "0007"}}},
      {"card number 12345", {{"no", 12345}}, "zh", {{"no", "No. 12345"}}},
      // A label's control characters as the page shows them: escapes, not empty boxes.
      {"control characters in the label", {{"label", "Radio\x1B[31m\u202E"}}, "en",
       {{"label", "Radio\\x1B[31m\\u202E"}, {"labelx", "Radio\\x1B[31m\\u202E!"}}},
      {"31 m band", {{"khz", 9630}}, "en",
       {{"freq", "9630"}, {"freqhi", "9"}, {"freqlo", "630"}, {"band", "31 m band"}, {"bandm", "31 m"}, {"bandcy", "31 m BAND"},
        {"gfband", "三十一米波段"}}},
      {"31 m band in Chinese", {{"khz", 9630}}, "zh", {{"band", "31 米波段"}, {"freqlabel", "收听频率 · 31 米波段"}}},
      {"five digits", {{"khz", 15140}}, "zh", {{"freq", "15 140"}, {"freqc", "15140"}, {"freqhi", "15"}, {"freqlo", "140"}}},
      {"below 1000 kHz", {{"khz", 702}}, "en", {{"freqhi", ""}, {"freqlo", "702"}, {"bandm", "Medium wave"}}},
      {"medium wave", {{"khz", 1440}}, "en", {{"band", "Medium wave"}, {"bandm", "Medium wave"}, {"bandcy", "Medium wave"}}},
      {"DRM+", {{"mode", "drm+"}, {"khz", 98000}}, "zh",
       {{"freq", "98.00"}, {"unit", "MHz"}, {"freqhi", "98"}, {"freqlo", ".00"}, {"band", ""}, {"bandm", ""},
        {"modeline", "DRM+ · 鲁棒模式 B · 100 kHz · 64-QAM"}}},
      {"past midnight", {{"utc_start", 1740873480}, {"utc_end", 1740873780}}, "en",
       {{"time", "23:58 – 00:03 (+1)"}, {"timec", "23:58–00:03 (+1)"}, {"timeutc", "23:58-00:03 UTC (+1)"},
        {"duration", "5 min"}, {"localtime", "23:58 – 00:03 (+1)"}, {"date", "2025-03-01"}, {"postday", "01 MAR"}}},
      {"within one minute", {{"utc_start", 1740838320}, {"utc_end", 1740838350}}, "zh", {{"duration", "1 分钟"}, {"gfdur", "一分钟"}}},
      {"decode 99.96", {{"decode", 99.96}}, "zh", {{"decode", "100%"}}},
      {"decode 99.94", {{"decode", 99.94}}, "zh", {{"decode", "99.9%"}}},
      {"no decode", {{"decode", nullptr}, {"mer", nullptr}}, "zh",
       {{"decode", "—"}, {"ring", {{"decode", 0}}}, {"mer", "—"}, {"signalline", "MER — · SNR 23.0 dB"}}},
      {"3 Feb 2024: before the spring term", {{"utc_start", 1706918400}, {"utc_end", 1706922000}, {"no", 1010}}, "zh",
       {{"gfline", "癸卯年 · 大寒 · 第一千零一十号"}}},
      {"4 Feb 2024: the spring term", {{"utc_start", 1707004800}, {"utc_end", 1707008400}, {"no", 105}}, "zh",
       {{"gfline", "甲辰年 · 立春 · 第一百零五号"}, {"gflocal", "当地时"}, {"locallabel", "本地时间（UTC+0）"}}},
      {"audio texts", {{"abr", 24.02}, {"amode", 0}}, "en",
       {{"bitrate", "24.0 kbit/s"}, {"audiosp", "\u2068xHE-AAC\u2069 \u2068Mono\u2069 \u206824 kbit/s\u2069"}, {"codecline", "\u2068xHE-AAC\u2069 · \u2068Mono\u2069"}}},
      {"ASCII qth on the ring", {{"profile", {{"fields", {{"call", ""}, {"name", ""}, {"qth", "Berlin"}}}}}}, "zh",
       {{"postring", "VELMORA RECEIVER FREE ★ DRM ★ BERLIN ★"}, {"who1", ""}, {"listener", true}}},
      {"other qth on the ring", {{"profile", {{"fields", {{"qth", "Zürich"}}}, {"card_lang", "zh"}}}}, "zh",
       {{"postring", "VELMORA RECEIVER FREE ★ DRM ★ QSL ★"}}},
      {"dollar signs stay literal",
       {{"profile", {{"fields", {{"qth", "$& $1 $$"}, {"rx", "R$'"}, {"ant", "A"}}}, {"card_lang", "en"}}}}, "en",
       {{"cert1", "on 2025-03-01, 14:12 – 15:03 UTC, at $& $1 $$"}, {"certpre", "using R$' and A, received"}}},
      {"Chinese certificate date", json::object(), "zh", {{"cert1", "时间：2025 年 3 月 1 日 14:12 – 15:03（UTC）· 地点：Berlin"}}},
  };
  // Each case starts from a fresh Card, so changes do not add up. The language goes to slotData as
  // an argument and wins over the profile's "card_lang", which Card sets to "zh".
  for (const Case& c : cases) {
    json card = Card();
    card.merge_patch(c.change);
    const json d = Slots(card, c.lang);
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(d[k], v) << c.what << ": " << k;
  }
  // The maker's web address is the build's setting, after the company name (whose text is the
  // card language's).
  for (const char* lang : {"zh", "en"}) {
    const json d = Slots(Card(), lang);
    const std::string company = d["company"].get<std::string>();
    EXPECT_EQ(d["companyweb"], company + " · " + MIVO_MAKER_WEB) << lang;
    EXPECT_EQ(d["footer"], "Velmora Receiver Free · " + company + " · " + MIVO_MAKER_WEB) << lang;
  }
  // The values cover the irregular spots of Chinese numerals: 10 and 15 begin without a "one", 105
  // and 1010 need a zero in the gap, and 10000 is past the range and falls back to digits.
  const json cn = Js("[0, 7, 10, 15, 20, 105, 1010, 9999, 10000].map(qslCards.cnNum)");
  EXPECT_EQ(cn, json::parse(R"(["零","七","十","十五","二十","一百零五","一千零一十","九千九百九十九","10000"])"));
  // One label for each way to form a monogram: blank gives a dot, Chinese the first two
  // characters, several words their initials up to three, a single word its first three letters in
  // capitals, and punctuation stays as it is.
  EXPECT_EQ(Js("[qslCards.monogram('  '), qslCards.monogram('中国国际广播'), qslCards.monogram('Radio New Zealand Intl'),"
               " qslCards.monogram('kuwait'), qslCards.monogram('!?')]"),
            json::parse(R"(["·","中国","RNZ","KUW","!?"])"));
}

TEST_F(QslPageTest, QrDrawingAndItsRefusals) {
  struct Case {
    const char* what;
    json qr;
  };
  // Each bad matrix starts from a valid one and is changed in one place, so that the other
  // properties still hold.
  json shortRow = Qr(), badChar = Qr();
  // Row 5 is now 20 characters long while the other rows keep 21.
  shortRow["rows"][5] = shortRow["rows"][5].get<std::string>().substr(1);
  std::string r = badChar["rows"][3];
  r[4] = '2';
  badChar["rows"][3] = r;
  json wrongCount = Qr();
  wrongCount["rows"].erase(0);
  json big = Qr(21);
  // 177 modules is the largest QR symbol, so 178 is the first size above the range.
  big["size"] = 178;
  for (const Case& c : {Case{"20 modules", Qr(20)}, Case{"a short row", shortRow}, Case{"a character 2", badChar},
                        Case{"20 rows for 21", wrongCount}, Case{"size 178", big}, Case{"no rows", {{"size", 21}}},
                        Case{"rows as text", {{"size", 21}, {"rows", "0101"}}}}) {
    // Each matrix is tried twice: given straight to qrSvg, which must return null, and inside a
    // card, which must still draw without a message.
    EXPECT_EQ(Js("qslPage.qrSvg(" + c.qr.dump() + ", QSL_STYLES.night.qr) === null"), true) << c.what;
    json card = Card();
    card["qr"] = c.qr;
    EXPECT_EQ(Show(card, "night"), "\"\"") << c.what;
    EXPECT_EQ(Js("(() => { const r = qslPage.state.cardRoot; return [r.querySelectorAll('[data-qr], svg path').length,"
                 " r.querySelector('[data-s=label]').textContent, !!r.querySelector('[data-opt=listener]')]; })()"),
              json::parse(R"([0, "Radio One", true])"))
        << c.what << ": the QR block goes, the rest stays";
  }
  // Valid: module size 11 for 21 modules, 3 from 77 up; three finders; one path per colour class.
  EXPECT_EQ(Js("(() => { const s = qslPage.qrSvg(" + Qr(21).dump() + ", QSL_STYLES.dopamine.qr);"
               " return [s.getAttribute('width'), s.querySelectorAll('rect').length, s.querySelectorAll('path').length,"
               " s.getAttribute('aria-hidden')]; })()"),
            json::parse(R"(["231", 6, 4, "true"])"));
  // 77 x 3 = 231 and 81 x 3 = 243: the width is the module count times the module size, with no
  // margin added. At 81 the drawing grows past 231 instead of using modules smaller than 3.
  EXPECT_EQ(Js("qslPage.qrSvg(" + Qr(77).dump() + ", {}).getAttribute('width')"), "231");
  EXPECT_EQ(Js("qslPage.qrSvg(" + Qr(81).dump() + ", {}).getAttribute('width')"), "243");
  json card = Card();
  card["qr"] = Qr(21);
  // The counterpart of the refusals: with a valid matrix the same card keeps its QR block, holding
  // one drawing. Without this check a page that dropped the block each time would pass the cases
  // above.
  EXPECT_EQ(Show(card, "night"), "\"\"");
  EXPECT_EQ(Js("qslPage.state.cardRoot.querySelectorAll('[data-qr] svg').length"), 1);
}

TEST_F(QslPageTest, LongLabelShrinksThenEndsInAnEllipsis) {
  json card = Card();
  card["label"] = "The Very Long Name Of A Broadcaster That Never Ends Anywhere On This Card";
  EXPECT_EQ(Show(card, "night"), "\"\"");
  // 44px is where the shrinking stops in this style. The comparison of scrollWidth and clientWidth
  // proves that the text still overflows at that size, so the ellipsis is really in use and not
  // just set in the style sheet.
  EXPECT_EQ(Js("(() => { const e = qslPage.state.cardRoot.querySelector('[data-s=label]'); const s = getComputedStyle(e);"
               " return [s.fontSize, s.textOverflow, e.scrollWidth > e.clientWidth]; })()"),
            json::parse(R"(["44px","ellipsis",true])"));
  // The second card is drawn in the same page, so 96px also shows that the shrunken size of the
  // first does not carry over.
  card["label"] = "Short";
  EXPECT_EQ(Show(card, "night"), "\"\"");
  EXPECT_EQ(Js("getComputedStyle(qslPage.state.cardRoot.querySelector('[data-s=label]')).fontSize"), "96px");
}

TEST_F(QslPageTest, ArabicLabelKeepsTheNumbersAroundItInPlace) {
  json card = Card();
  card["label"] = "إذاعة الكويت";
  card["khz"] = 15110;
  EXPECT_EQ(Show(card, "minimal"), "\"\"");
  // The summary line reads frequency · label · time, left to right.
  const std::string order =
      "(() => { const l = qslPage.state.cardRoot.querySelector('[data-line=summary]');"
      " const x = (s) => { const r = document.createRange(); r.selectNodeContents(l.querySelector('[data-s=' + s + ']'));"
      " const b = r.getClientRects(); return [b[0].left, b[b.length - 1].right]; };"
      " const f = x('freqc'), a = x('label'), t = x('timec'); return f[1] <= a[0] + 0.5 && a[1] <= t[0] + 0.5; })()";
  // Compares screen positions, not the text: the frequency must end before the label starts, and
  // the label before the time starts. Half a pixel is allowed for rounding in the layout.
  EXPECT_EQ(Js(order), true);
  // The page wraps the label in U+2068 and U+2069, an isolate whose direction comes from its own
  // first strong letter, so the Arabic cannot affect the digits beside it.
  EXPECT_EQ(Js("qslPage.state.cardRoot.querySelector('[data-s=label]').textContent"), "\u2068إذاعة الكويت\u2069");
  EXPECT_EQ(Js("qslPage.state.cardRoot.getAttribute('dir')"), "ltr");
  // The same line without the isolates lets the time jump to the left of the label.
  Js("(() => { const e = qslPage.state.cardRoot.querySelector('[data-line=summary] [data-s=label]');"
     " e.textContent = e.textContent.replace(/[\\u2068\\u2069]/g, ''); return 1; })()");
  // In the bidirectional algorithm digits that follow Arabic letters join the right-to-left run,
  // which moves the time to the other side. This proves that the position check can fail.
  EXPECT_EQ(Js(order), false) << "the check sees a reordering when there is one";
}

TEST_F(QslPageTest, CardLanguageDecidesFixedTextsFontsAndDirection) {
  struct Case {
    const char* lang;
    const char* style;
    // An expression, not a statement: it is placed after "return" in a function where r is the
    // card root.
    const char* query;  // returns a value from the card root r
    json expected;
  };
  // The data-t attributes hold the Chinese source text in each language, so an element is found by
  // it and its content is then compared with the translation. Changing a source text in a style
  // means changing the selector here as well.
  const std::vector<Case> cases = {
      {"zh", "cosmos", "[r.getAttribute('lang'), r.style.fontFamily.includes('ZCOOL QingKe HuangYou'), r.style.fontVariantEastAsian]",
       {"zh-CN", true, ""}},
      {"en", "cosmos", "[r.getAttribute('lang'), r.style.fontFamily.includes('ZCOOL QingKe HuangYou'), r.style.fontVariantEastAsian]",
       {"en", false, "proportional-width"}},
      {"ja", "cosmos", "[r.getAttribute('lang'), r.style.fontVariantEastAsian, r.querySelector('[data-t=数字广播]').textContent]",
       {"ja", "", "デジタル放送"}},
      {"en", "cosmos", "r.querySelector('[data-t=数字广播]').textContent", "Digital radio"},
      {"zh", "airmail", "r.querySelector('[data-zh]').textContent", "航空"},
      {"en", "airmail", "r.querySelector('[data-zh]').textContent", "Par Avion"},
      {"en", "certificate", "getComputedStyle(r.querySelector('[data-title]')).fontSize", "72px"},
      {"ko", "certificate", "getComputedStyle(r.querySelector('[data-title]')).fontSize", "92px"},
      {"ar", "airmail", "[r.getAttribute('dir'), r.querySelector('[data-t=致]').textContent]", {"ltr", "\u2068إلى\u2069"}},
      {"de", "certificate", "[r.querySelector('[data-s=certpre]').textContent, r.querySelector('[data-s=certpost]').textContent]",
       {"mit R75 und Dipole den Sender", "empfangen hat"}},
  };
  for (const Case& c : cases) {
    json card = Card();
    // Show takes no language: the card's own profile decides it, unlike in Slots, where it is an
    // argument.
    card["profile"]["card_lang"] = c.lang;
    EXPECT_EQ(Show(card, c.style), "\"\"") << c.lang << " " << c.style;
    EXPECT_EQ(Js(std::string("(() => { const r = qslPage.state.cardRoot; return ") + c.query + "; })()"), c.expected)
        << c.lang << " " << c.style << ": " << c.query;
  }
}

TEST_F(QslPageTest, ListenerAndBroadcastTextGoInAsTextOnly) {
  json card = Card();
  // Were this parsed as HTML, the image would fail to load and its handler would set window.__hit,
  // and the b element would show up in the count. The name below does the same with a script
  // element.
  card["label"] = "<img src=x onerror=\"window.__hit=1\"><b>One</b>";
  card["codec"] = "<i>AAC</i>";
  card["profile"]["fields"]["name"] = "<script>window.__hit=2</script>";
  // "$&" and "$'" are replacement patterns of JavaScript's String.replace, so filling a template
  // with a plain replacement string would alter them.
  card["profile"]["fields"]["qth"] = "$& $' <u>x</u>";
  for (const char* style : {"night", "certificate", "receipt", "guofeng"}) {
    EXPECT_EQ(Show(card, style), "\"\"") << style;
    // The count must be 0 for the whole card, so the templates of these four styles may not use b,
    // i, u or script elements themselves. Likewise their own images must have velmora-mark.png as
    // the source.
    EXPECT_EQ(Js("(() => { const r = qslPage.state.cardRoot; return [r.querySelectorAll('b, i, u, script').length,"
                 " Array.from(r.querySelectorAll('img')).every((i) => i.getAttribute('src') === 'velmora-mark.png'),"
                 " r.querySelector('[data-s=label]').textContent, window.__hit === undefined]; })()"),
              json::parse(R"([0, true, "<img src=x onerror=\"window.__hit=1\"><b>One</b>", true])"))
        << style;
  }
  // Reads the card left by the last round of the loop, the guofeng style; putting another style
  // last would remove the gfwho slot this looks for.
  EXPECT_EQ(Js("qslPage.state.cardRoot.querySelector('[data-s=gfwho]').textContent"),
            "\u2068DL1ABC\u2069 · \u2068记于$& $' <u>x</u>\u2069");
}

TEST_F(QslPageTest, ProfileRowsFollowTheNativeProfile) {
  // The trailing 1 gives Eval a plain number as its result instead of whatever onMessage returns.
  auto send = [&](const json& m) { return h_->Eval("qslPage.onMessage({data: " + m.dump() + "}); 1"); };
  json p = Card()["profile"];
  // "nosuch" is a style the page does not have: it must be left out of the list, while the order
  // of the others stays.
  p["styles"] = {"night", "nosuch", "guofeng"};
  p["style"] = "guofeng";
  p["fields"]["name"] = "张三李四王五赵六孙七周八吴九郑十冯";  // 17 characters: over, not cut
  // Off at the start, so the single click on the switch further down must post "on":true.
  p["qr"] = false;
  send(p);
  EXPECT_EQ(Js("Array.from(document.getElementById('qsl-style').options).map((o) => o.value)"),
            json::parse(R"(["night","guofeng"])"));
  EXPECT_EQ(Js("document.getElementById('qsl-style').value"), "guofeng");
  EXPECT_EQ(Js("document.getElementById('qsl-lang').options.length"), 15);
  EXPECT_EQ(Js("[document.getElementById('qsl-name-cnt').textContent, document.getElementById('qsl-name-cnt').classList.contains('over')]"),
            json::parse(R"(["17/16", true])"));
  // Messages from the page's start-up are already in the list; only those after this point belong
  // to the actions below.
  const std::size_t before = h_->Messages().size();
  // Setting a value from script fires no event, so the change event is sent by hand, as the
  // browser does after real input.
  h_->Eval("(() => { const i = document.getElementById('qsl-call'); i.value = 'dl1 abc'; i.dispatchEvent(new Event('change'));"
           " document.getElementById('qsl-qr').click(); const s = document.getElementById('qsl-lang'); s.value = 'en';"
           " s.dispatchEvent(new Event('change')); return 1; })()");
  // Comparing the whole list checks the order and that nothing extra was posted. The call goes out
  // as typed, in lower case with its space: bringing it into form is left to the native side.
  std::vector<json> posted;
  for (std::size_t i = before; i < h_->Messages().size(); ++i) posted.push_back(json::parse(h_->Messages()[i]));
  EXPECT_EQ(posted, (std::vector<json>{json::parse(R"({"action":"qsl_field","field":"call","value":"dl1 abc"})"),
                                       json::parse(R"({"action":"qsl_qr","on":true})"),
                                       json::parse(R"({"action":"qsl_lang","id":"en"})")}));
  // Refused: the error shows and what the listener typed survives the next profile message.
  send(json::parse(R"({"type":"qsl_field","field":"call","ok":false,"err":"bad_char","value":""})"));
  // This profile still carries "DL1ABC", so a page that simply copied the fields would overwrite
  // the refused "dl1 abc" and its error here.
  send(p);
  EXPECT_EQ(Js("[document.getElementById('qsl-call').value, document.getElementById('qsl-call-err').textContent]"),
            json::parse(R"(["dl1 abc","呼号只能使用英文字母、数字和 / - _ . ,，未保存"])"));
  // An accepted field ends that protection: the error is cleared and the native side's form of the
  // value replaces what was typed.
  send(json::parse(R"({"type":"qsl_field","field":"call","ok":true,"err":"","value":"DL1ABC"})"));
  EXPECT_EQ(Js("[document.getElementById('qsl-call').value, document.getElementById('qsl-call-err').textContent]"),
            json::parse(R"(["DL1ABC",""])"));
  // The QSL button: only in DRM, enabled only when ready.
  const std::string button = "(() => { const b = document.getElementById('m-qsl'); return [b.classList.contains('hidden'), b.disabled]; })()";
  // The mode decides whether the button is seen and qsl_ready whether it is enabled,
  // independently: in AM it is hidden although not disabled, in DRM+ it is visible but disabled.
  send(json::parse(R"({"type":"state","qsl_ready":true,"sig":{"mode":"am"}})"));
  EXPECT_EQ(Js(button), json::parse("[true, false]"));
  send(json::parse(R"({"type":"state","qsl_ready":false,"sig":{"mode":"drm+"}})"));
  EXPECT_EQ(Js(button), json::parse("[false, true]"));
  // A card that is not ready shows the waiting text and no card.
  h_->Eval("document.getElementById('qsl-ov').classList.remove('hidden'); 1");
  send(json::parse(R"({"type":"qsl_card","ready":false})"));
  EXPECT_EQ(Js("[document.getElementById('qsl-msg').textContent, qslPage.state.cardRoot === null]"),
            json::parse(R"(["收听同一电台满 1 分钟后才能生成 QSL 卡", true])"));
}

// ---------- end to end ----------

class Dialog final : public qsl::QslSaveDialog {
 public:
  explicit Dialog(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Answers at once as if the user had picked a file: the suggested name is only recorded, and the
  // path is made from "next", which the test sets before each save so that the styles do not
  // overwrite each other's file.
  qsl::QslDialogResult Run(const std::string& defaultName, const std::string&) override {
    names.push_back(defaultName);
    return {qsl::QslDialogResult::kChosen, (dir_ / next).string()};
  }
  std::string next = "card.png";
  std::vector<std::string> names;

 private:
  std::filesystem::path dir_;
};

// Carries the result from the snapshot callback to the waiting loop; done is separate from surface
// because a failed snapshot also finishes, with a null surface.
struct Snapshot {
  bool done = false;
  cairo_surface_t* surface = nullptr;
};

// The live page as the engine draws it (full document), as an ARGB image surface.
cairo_surface_t* TakeSnapshot(WebViewHarness& h) {
  // On the heap because the callback can run after this function has given up waiting; a local
  // would be gone by then.
  auto* s = new Snapshot;
  webkit_web_view_get_snapshot(
      h.Host().View(), WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer d) {
        auto* p = static_cast<Snapshot*>(d);
        // The error is not collected: a failure gives a null surface, which the caller sees as a
        // null result.
        p->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), r, nullptr);
        p->done = true;
      },
      s);
  if (!h.WaitUntil([&] { return s->done; })) return nullptr;  // the callback may still come; s leaks then
  // Ownership of the surface passes to the caller, who must destroy it; only the carrier is
  // deleted here.
  cairo_surface_t* out = s->surface;
  delete s;
  return out;
}

// A PNG data URL as an image surface.
cairo_surface_t* FromDataUrl(const std::string& url) {
  // The bytes after the comma of the data URL with a read position. When there is no comma, npos +
  // 1 wraps to 0 and the whole text is decoded, which then fails as a PNG.
  struct Reader {
    std::string bytes;
    std::size_t at = 0;
  } r{Unbase64(url.substr(std::min(url.size(), url.find(',') + 1))), 0};
  // cairo reads the stream to its end before returning, so the reader can be a local. The result
  // is a surface even on failure, with the error in its status, which the caller has to check.
  return cairo_image_surface_create_from_png_stream(
      [](void* d, unsigned char* out, unsigned int n) {
        auto* rd = static_cast<Reader*>(d);
        // cairo asks for exact amounts, so fewer bytes than requested means a cut-off image. The
        // test is written as a subtraction, and at is at most the size, so it cannot wrap.
        if (rd->bytes.size() - rd->at < n) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, rd->bytes.data() + rd->at, n);
        rd->at += n;
        return CAIRO_STATUS_SUCCESS;
      },
      &r);
}

// Mean absolute difference per channel (0 to 255) of the top-left 1080 x 1920 pixels.
double MeanDifference(cairo_surface_t* a, cairo_surface_t* b) {
  // Pending drawing must reach the memory before the pixels are read directly.
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const unsigned char *pa = cairo_image_surface_get_data(a), *pb = cairo_image_surface_get_data(b);
  // Each surface has its own row length: the live snapshot may be wider than 1080 pixels, so one
  // stride cannot serve for both.
  const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  double sum = 0;
  // There is no bounds check: both surfaces must be at least 1080 x 1920 with four bytes per
  // pixel, which the test asserts first. The fourth byte, alpha on a little-endian machine, is
  // left out.
  for (int y = 0; y < 1920; ++y)
    for (int x = 0; x < 1080; ++x)
      for (int c = 0; c < 3; ++c) sum += std::abs(pa[y * sa + x * 4 + c] - pb[y * sb + x * 4 + c]);
  return sum / (1080.0 * 1920.0 * 3.0);
}

// Reception samples make the module ready, the page asks it for the card, and then each style goes
// through the same round: select, save, read the file back, compare it with the live card, restore
// the preview.
TEST_F(QslPageTest, EveryStyleRasterisedSavedAndReadBack) {
  TempDir home("qsl-e2e");
  Settings settings((home.path / "settings.json").string());
  settings.SetString("mivo.qsl.call", "DL1ABC");
  settings.SetString("mivo.qsl.name", "Anna");
  settings.SetString("mivo.qsl.qth", "Berlin");
  settings.SetString("mivo.qsl.ant", "Dipole 20 m");
  settings.SetString("mivo.qsl.rx", "R75");
  settings.SetString("mivo.qsl.lang", "zh");
  // Work the module wants to run later, such as the dialog. It is queued here and run by pump,
  // outside the handler that asked for it.
  std::deque<std::function<void()>> deferred;
  auto dialogOwned = std::make_unique<Dialog>(home.path);
  // The module takes ownership below; this pointer stays valid as long as the module lives and is
  // used to choose file names and to read the suggested ones.
  Dialog* dialog = dialogOwned.get();
  qsl::QslModule module(
      settings, [&](const json& j) { h_->Host().PostJson(j); },
      [&](std::function<void()> f) {
        // Returning true tells the module that the task was accepted.
        deferred.push_back(std::move(f));
        return true;
      },
      std::move(dialogOwned), (home.path / "Pictures").string());
  // A second tracker gets the same samples, so the expected QR text is worked out apart from the
  // module's own state and from the page.
  qsl::QslTracker expectedTracker;
  // One sample per second, 75 in all and 74 seconds from first to last, which is past the full
  // minute a card requires.
  for (int i = 0; i < 75; ++i) {
    qsl::QslReceptionSample s;
    s.reception.running = s.reception.signal = s.playing = true;
    s.reception.frontend = "RTL-SDR";
    s.tx.mode = pipeline::ReceptionMode::kDrm30;
    s.tx.khz = 9630;
    s.serviceId = 0xE0A001;
    s.reception.label = "Radio Kuwait";
    s.reception.codec = "xHE-AAC";
    s.bitRate = 24.1;
    s.audioMode = 2;
    s.tx.robustness = mivo::RobustnessMode::B;
    s.tx.occupancy = 3;
    s.tx.constellation = 2;
    s.reception.snr = 23.0;
    s.reception.mer = 21.4;
    s.time = 1740838320 + i;
    module.UpdateQslTracking(s);
    qsl::TrackQslReception(expectedTracker, s);
  }
  ASSERT_TRUE(module.IsQslReady());
  // Worked out once and expected in each saved card, although the card number rises from save to
  // save: the code's text must not depend on the number or the style.
  const std::string payload = qsl::BuildQslQrPayload(qsl::EvaluateQslReadiness(expectedTracker), module.Profile());

  // The bridge: page actions to the module, its deferred dialog run from the loop.
  std::size_t seen = 0;
  std::vector<json> actions;
  // seen lives outside the lambda, so each message is handled once over many calls. The size is
  // read again in each round, which picks up messages that arrive while earlier ones are handled.
  auto pump = [&] {
    const auto& all = h_->Messages();
    for (; seen < all.size(); ++seen) {
      const json m = json::parse(all[seen], nullptr, false);
      if (!m.is_object() || !m.contains("action") || !m["action"].is_string()) continue;
      actions.push_back(m);
      module.HandleQslAction(m["action"].get<std::string>(), m);
    }
    while (!deferred.empty()) {
      // The task is moved out and removed before it runs, so it may add new tasks to the queue;
      // the loop runs those as well.
      auto f = std::move(deferred.front());
      deferred.pop_front();
      f();
    }
  };
  // Pumps before each look at the condition. The page waits for the module's answers, so a plain
  // wait without pump would run into the time limit.
  auto until = [&](const std::string& cond, double seconds) {
    return h_->WaitUntil([&] { pump(); return h_->Eval(cond) == "true"; }, seconds);
  };
  // Must come before the card is opened, since drawing it needs the font entries.
  if (!RealFontBundles()) {
    std::printf("[ NOTE     ] the font bundles are not in the asset table: stand-in fonts are used\n");
    ASSERT_EQ(h_->Eval(TestFontBundles()), "1");
  }
  pump();  // the page's "qsl_profile" at start-up
  // No receiver is running here to send the state, so it is given by hand; without it the button
  // would stay disabled and the click below would do nothing.
  h_->Eval("qslPage.onMessage({data: {type: 'state', qsl_ready: true, sig: {mode: 'drm30'}}}); 1");
  h_->Eval("document.getElementById('m-qsl').click(); 1");
  const std::string shown = "qslPage.state.card !== null && !document.getElementById('qsl-save').disabled";
  ASSERT_TRUE(until(shown, 120)) << h_->Eval("document.getElementById('qsl-msg').textContent");
  // The styles come from the buttons of the page itself, so the loop follows the page; the count
  // of 11 catches a style that was lost on the way.
  const json styles = json::parse(h_->Eval("Array.from(document.querySelectorAll('#qsl-styles button')).map((b) => b.dataset.style)"));
  ASSERT_EQ(styles.size(), 11u);

  int saved = 0;
  for (const auto& st : styles) {
    const std::string style = st.get<std::string>();
    h_->Eval("document.querySelector('#qsl-styles button[data-style=" + style + "]').click(); 1");
    // Both parts are needed: the style alone can already be set while the card is still being
    // prepared, and the button alone may still be enabled for the style before.
    ASSERT_TRUE(until("qslPage.state.curStyle === '" + style + "' && !document.getElementById('qsl-save').disabled", 120))
        << style << ": " << h_->Eval("document.getElementById('qsl-msg').textContent");
    dialog->next = style + ".png";
    // Save twice and close while the first is under way: one save, the preview stays.
    const std::size_t before = actions.size();
    // The three clicks run in one script, so the page cannot receive an answer between them and
    // the second and third meet a save that is still going on.
    h_->Eval("['qsl-save', 'qsl-save', 'qsl-close'].forEach((id) => document.getElementById(id).click()); 1");
    ASSERT_TRUE(until("document.getElementById('qsl-msg').textContent === '已保存'", 60))
        << style << ": " << h_->Eval("document.getElementById('qsl-msg').textContent");
    // Counts the save requests posted since the clicks; a comparison adds 0 or 1.
    int saves = 0;
    for (std::size_t i = before; i < actions.size(); ++i) saves += actions[i]["action"] == "qsl_save";
    EXPECT_EQ(saves, 1) << style;
    EXPECT_EQ(h_->Eval("document.getElementById('qsl-ov').classList.contains('hidden')"), "false") << style;
    const std::filesystem::path file = home.path / (style + ".png");
    ASSERT_TRUE(std::filesystem::exists(file)) << style;
    ++saved;
    cairo_surface_t* raster = cairo_image_surface_create_from_png(file.c_str());
    ASSERT_EQ(cairo_surface_status(raster), CAIRO_STATUS_SUCCESS) << style;
    EXPECT_EQ(cairo_image_surface_get_width(raster), 1080);
    EXPECT_EQ(cairo_image_surface_get_height(raster), 1920);
    std::string decoded = RunCommand("zbarimg --raw -q -Sbinary " + file.string() + " 2>/dev/null");
    // zbarimg ends its output with a line break that is not part of the code. One at most is
    // removed, so a payload with a line break of its own would still be compared correctly.
    if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, payload) << style << ": the card's QR code";

    // The live card at full size, drawn by the engine, against the raster.
    h_->Eval("(() => { const ov = document.getElementById('qsl-ov'); ov.style.cssText = 'position:absolute;left:0;top:0;"
             "width:1080px;height:1920px;inset:auto;display:block;background:#000';"
             " ov.querySelector('.qsl-bar').style.display = 'none';"
             " document.getElementById('qsl-stage').style.cssText = 'display:block;width:1080px;height:1920px';"
             " document.getElementById('qsl-frame').style.cssText = 'width:1080px;height:1920px;box-shadow:none';"
             " document.getElementById('qsl-host').style.transform = 'none'; window.scrollTo(0, 0); return 1; })()");
    // Gives the engine time to lay out and paint the card at its new size before the snapshot is
    // taken.
    h_->Pump(0.3);
    cairo_surface_t* live = TakeSnapshot(*h_);
    ASSERT_NE(live, nullptr);
    // MeanDifference reads a fixed area, so a smaller snapshot has to stop the test here.
    ASSERT_GE(cairo_image_surface_get_width(live), 1080);
    ASSERT_GE(cairo_image_surface_get_height(live), 1920);
    const double diff = MeanDifference(raster, live);
    std::printf("[ FIGURE   ] %s: mean difference raster vs live %.2f of 255\n", style.c_str(), diff);
    // For scale, a mean of 3 is reached when one channel value in 85 differs by the full 255, so
    // small differences at the edges of letters pass and a missing block does not.
    EXPECT_LT(diff, 3.0) << style;
    if (saved == 1) {
      // The same raster without the fonts' rules differs clearly: the measure sees missing fonts.
      const json url = Async("const F = window.QSL_FONTDATA; window.QSL_FONTDATA = {};"
                             " try { return await qslPage.rasterize(qslPage.state.cardRoot, QSL_STYLES['" + style + "']); }"
                             " finally { window.QSL_FONTDATA = F; }");
      // A rejected or failed rasterize does not give a string, and get would then throw.
      ASSERT_TRUE(url.is_string());
      cairo_surface_t* bare = FromDataUrl(url.get<std::string>());
      ASSERT_EQ(cairo_surface_status(bare), CAIRO_STATUS_SUCCESS);
      const double control = MeanDifference(bare, live);
      std::printf("[ FIGURE   ] %s without the fonts' rules: mean difference %.2f of 255\n", style.c_str(), control);
      // The floor of 0.1 keeps the limit above zero when the two drawings are identical: a diff of
      // 0 asks for more than 0.4, a diff of 0.5 for more than 2.
      EXPECT_GT(control, 4 * std::max(diff, 0.1));
      cairo_surface_destroy(bare);
    }
    cairo_surface_destroy(live);
    cairo_surface_destroy(raster);
    // Takes back the inline styles set for the snapshot, and the resize event makes the page work
    // out its preview scale again, so the next style starts from the normal layout.
    h_->Eval("(() => { for (const id of ['qsl-ov', 'qsl-stage', 'qsl-frame']) document.getElementById(id).style.cssText = '';"
             " document.querySelector('.qsl-bar').style.display = ''; document.getElementById('qsl-host').style.transform = '';"
             " window.dispatchEvent(new Event('resize')); return 1; })()");
  }
  EXPECT_EQ(saved, 11);
  // The stored number is the last one given out: eleven saves, eleven numbers, and the ignored
  // second clicks used none.
  EXPECT_EQ(settings.GetInt("mivo.qsl.card_no", 0), 11);
  // The preview already shows the number of the next card, so the page was told of the new one
  // after the last save.
  EXPECT_EQ(h_->Eval("qslPage.state.cardRoot.querySelector('[data-s=no]').textContent"), "\"No. 0012\"");
  // The suggested name is built from the start of reception in UTC, 14:12 on 2025-03-01, and the
  // frequency; the dialog stores under another name, so only this check covers it.
  EXPECT_EQ(dialog->names.front(), "Velmora-QSL-20250301-1412-9630kHz.png");
}

}  // namespace
}  // namespace mivo::test
