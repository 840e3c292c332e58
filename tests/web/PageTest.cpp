// The real page in the program's own engine (WebKitGTK under xvfb-run), served from the real
// asset table through the real scheme and bridge: frequency rules, band memory, presets, the
// hold window, mode leftovers, every control's action, the stable service grid, broadcast text
// as text, and the 14 interface languages. State messages are scripted; the page's clock is
// replaced, so hold windows need no sleeping.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testkit/TempDir.h"
#include "support/webview/WebViewHarness.h"
#include "web/PageAssets.h"

namespace mivo::test {
namespace {

using nlohmann::json;

#define REQUIRE_DISPLAY() \
  if (!WebViewHarness::InitDisplay()) GTEST_SKIP() << "no display: these tests run under xvfb-run"

// A full state message of a DRM30 reception with two services.
json State() {
  return json::parse(R"({"type":"state","tick":4,"running":true,"install_id":"HXR-0123-4567-89AB","version":"0.3.8",
    "upd":{"configured":true,"channel":"stable","auto":true,"status":"idle","last_check":-1},
    "stats":{"configured":true,"on":true},"device":"RTL-SDR","mf_spacing":9,"fm_stereo":0,
    "frontends":[{"id":"hxr410","name":"Velmora SDR","present":false,"state":"absent"},
                 {"id":"rtlsdr","name":"RTL-SDR","present":true,"state":"ok"}],
    "frontend":"rtlsdr","frontend_switching":false,"tuner_connected":true,
    "rtl":{"gain":-1,"steps":[0,90,140,270,370,450],"ppm":0,"tuner":"R820T"},
    "caps":{"modes":{"drm30":true,"drm+":true,"am":true,"fm":true},
            "bands":{"drm30":[[500,28800]],"drm+":[[87500,108000]],"am":[[500,28800]],"fm":[[87500,108000]]}},
    "sig":{"lock":true,"fac_lock":true,"time_sync":true,"freq_sync":true,"rob":"B","snr":21.5,"mer":18.2,
           "freq_khz":9630,"mode":"drm30","tx_stop":0,"tx_stop_in_s":-1},
    "rf":{"level":-40,"unit":"dBFS"},"audio":{"on":true,"volume":70,"muted":false,"playing":true},
    "services":[{"idx":0,"sid":14680065,"label":"Radio One","codec":"AAC","is_audio":true,"has_text":true,
                 "has_slide":false,"audio_ca":false,"data_ca":false,"has_epg":false,"abr":24.1,"dbr":0,"amode":1,
                 "dtype":"","lang":"eng","lang_fac":1,"ptype":1,"selected":true},
                {"idx":2,"sid":14680066,"label":"Radio Two","codec":"xHE-AAC","is_audio":true,"has_text":false,
                 "has_slide":false,"audio_ca":false,"data_ca":false,"has_epg":false,"abr":16,"dbr":0,"amode":0,
                 "dtype":"","lang":"deu","lang_fac":2,"ptype":10,"selected":false}],
    "selected":0,"qsl_ready":false,"text":["Hello"]})");
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    if (!WebViewHarness::InitDisplay()) GTEST_SKIP() << "no display: these tests run under xvfb-run";
    h_ = std::make_unique<WebViewHarness>(PageAssets(), dir_.path.string());
    ASSERT_TRUE(h_->WaitForLoad());
    ASSERT_EQ(Eval("window.mivoNow = () => window.__t; window.__t = 1e12; 1"), "1");
  }
  std::string Eval(const std::string& s) { return h_->Eval(s); }
  void Send(const json& m) { ASSERT_NE(Eval("window.mivoOnState(" + m.dump() + "); 1"), "undefined"); }
  // As the native side sends it: through the bridge to every listener (the QSL part too).
  void Deliver(const json& m) { ASSERT_EQ(Eval("window.__mivoDeliver(" + json(m.dump()).dump() + "); 1"), "1"); }
  void Advance(int ms) { Eval("window.__t += " + std::to_string(ms) + "; 1"); }
  // The actions the page posted since the last call.
  std::vector<json> Posted() {
    std::vector<json> out;
    const auto& all = h_->Messages();
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(json::parse(all[i], nullptr, false));
    seen_ = all.size();
    return out;
  }
  json Last() {
    const auto p = Posted();
    return p.empty() ? json() : p.back();
  }
  void Click(const std::string& selector) { Eval("document.querySelector(" + json(selector).dump() + ").click(); 1"); }
  void Type(const std::string& text, bool enter = false) {
    Eval("(() => { const i = document.getElementById('freqInput'); i.focus(); i.value = " + json(text).dump() + ";"
         + (enter ? "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));"
                  : "i.dispatchEvent(new Event('change'));") + " i.blur(); return 1; })()");
  }
  std::string Text(const std::string& id) { return json::parse(Eval("document.getElementById('" + id + "').textContent")).get<std::string>(); }

  TempDir dir_{"page-test"};
  std::unique_ptr<WebViewHarness> h_;
  std::size_t seen_ = 0;
};

TEST_F(PageTest, SaysHelloWithItsLanguage) {
  const auto p = Posted();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), json::parse(R"({"action":"hello","lang":"zh"})"));
}

// With nothing stored the page shows the language the program decided for this start (the one its
// starting text is in), given as the engine's language; what the listener chose on the page
// (its own storage) stays.
TEST(PageLanguageTest, ThePageShowsTheLanguageTheProgramDecided) {
  REQUIRE_DISPLAY();
  for (const char* lang : {"de", "en", "zh"}) {
    SCOPED_TRACE(lang);
    TempDir dir("page-lang");
    WebViewHarness h(WebViewHarness::Options{PageAssets(), dir.path.string(), kPageEntry, kPageContentSecurityPolicy, lang});
    ASSERT_TRUE(h.WaitForLoad());
    ASSERT_TRUE(h.WaitUntil([&] { return !h.Messages().empty(); }));
    EXPECT_EQ(json::parse(h.Messages().front()), json({{"action", "hello"}, {"lang", lang}}));
    EXPECT_EQ(h.Eval("document.documentElement.lang"), json(lang).dump());
    if (std::string(lang) != "de") continue;
    // Chosen on the page: kept over the program's language at the next start.
    ASSERT_EQ(h.Eval("window.i18n.set('fr') ? 1 : 0"), "1");
    h.Host().Load(kPageEntry);
    ASSERT_TRUE(h.WaitForLoad());
    EXPECT_EQ(h.Eval("window.i18n.lang"), json("fr").dump());
  }
}

// The window and the view paint kPageBackground before the page's first frame: it must be what
// the page itself paints, or the start shows a second colour.
TEST_F(PageTest, ThePagePaintsTheBackgroundTheWindowShowsFirst) {
  unsigned r = 0, g = 0, b = 0;
  ASSERT_EQ(std::sscanf(kPageBackground, "#%2x%2x%2x", &r, &g, &b), 3);
  const std::string rgb = "rgb(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ")";
  for (const char* el : {"document.documentElement", "document.body"})
    EXPECT_EQ(json::parse(Eval(std::string("getComputedStyle(") + el + ").backgroundColor")).get<std::string>(), rgb)
        << el;
}

TEST_F(PageTest, FrequencyInputStepsAndBandMemory) {
  json fm = State();
  fm["sig"]["mode"] = "fm";
  fm["sig"]["freq_khz"] = 98000;
  Send(fm);
  Posted();
  struct Case {
    const char* typed;
    json expected;  // the posted action, or null for none
  };
  for (const Case& c : {Case{"1017", json::parse(R"({"action":"freq","khz":101700})")},
                        Case{"101,7", json::parse(R"({"action":"freq","khz":101700})")},
                        Case{"894", json::parse(R"({"action":"freq","khz":89400})")},
                        Case{"junk", json()}}) {
    Advance(1000);
    Type(c.typed);
    EXPECT_EQ(Last(), c.expected) << c.typed;
  }
  struct Step {
    const char* mode;
    int from, spacing, dir, expected;
  };
  for (const Step s : {Step{"am", 1710, 9, 1, 1719}, Step{"am", 1711, 9, 1, 1716}, Step{"fm", 98050, 9, 1, 98100},
                       Step{"fm", 98050, 9, -1, 98000}, Step{"am", 999, 10, -1, 989}}) {
    Advance(1000);
    json m = State();
    m["sig"]["mode"] = s.mode;
    m["sig"]["freq_khz"] = s.from;
    m["mf_spacing"] = s.spacing;
    Send(m);
    Posted();
    Click(s.dir > 0 ? "#stepUp" : "#stepDown");
    EXPECT_EQ(Last()["khz"], s.expected) << s.mode << " " << s.from;
  }
  // FM at 101700 to DRM30 and back.
  Advance(1000);
  fm["sig"]["freq_khz"] = 101700;
  Send(fm);
  Click(".band[data-mode='drm30']");
  Posted();
  Advance(1000);
  json drm = State();
  drm["sig"]["freq_khz"] = 9630;
  Send(drm);
  Click(".band[data-mode='fm']");
  EXPECT_EQ(Last(), json::parse(R"({"action":"band","mode":"fm","khz":101700})"));
  // DRM30: kHz as typed.
  Advance(1000);
  Send(drm);
  Type("9630");
  EXPECT_EQ(Last(), json::parse(R"({"action":"freq","khz":9630})"));
}

TEST_F(PageTest, HoldWindowModesAndLeftovers) {
  Send(State());
  Click(".band[data-mode='am']");
  Posted();
  Advance(300);
  Send(State());  // still says DRM30: the page keeps its own band for 700 ms
  EXPECT_EQ(Text("heroMode"), "AM");
  EXPECT_EQ(Text("progText"), "Hello") << "the element keeps its last text, but it is hidden";
  EXPECT_EQ(Eval("document.getElementById('progText').classList.contains('hidden')"), "true");
  EXPECT_EQ(Eval("document.getElementById('serviceGrid').classList.contains('hidden')"), "true");
  Advance(1000);
  json e = State();
  e["sig"]["rob"] = "E";
  Send(e);
  EXPECT_EQ(Text("heroMode"), "DRM+") << "robustness E shows DRM+ whatever the configured mode";
  EXPECT_EQ(Text("rtlGainText"), "自动");
  EXPECT_EQ(Eval("document.getElementById('rtlGain').disabled"), "true");
}

TEST_F(PageTest, PresetsAreKeyedByServiceAndFrequency) {
  Send(State());
  Click("#heroStar");
  // A second later, the star on another mode and frequency.
  auto starAt = [&](const char* mode, int khz) {
    json m = State();
    m["sig"]["mode"] = mode;
    m["sig"]["freq_khz"] = khz;
    Advance(1000);
    Send(m);
    Click("#heroStar");
  };
  starAt("drm30", 11810);
  starAt("am", 999);
  starAt("fm", 99900);
  const json presets = json::parse(json::parse(Eval("localStorage.getItem('hxr_presets')")).get<std::string>());
  std::vector<std::string> keys;
  for (const auto& p : presets) keys.push_back(p["mode"].get<std::string>() + ":" + std::to_string(p["sid"].get<int>()) + ":" + std::to_string(p["freq"].get<int>()));
  EXPECT_EQ(keys, (std::vector<std::string>{"drm30:14680065:9630", "drm30:14680065:11810", "am:0:999", "fm:0:99900"}));
  Posted();
  Click("#presetSort");
  Eval("document.getElementById('presetSort').value = 'freq'; document.getElementById('presetSort').dispatchEvent(new Event('change')); 1");
  Click("#presetList .preset");
  EXPECT_EQ(Last(), json::parse(R"({"action":"tune","khz":999,"mode":"am"})"));
}

TEST_F(PageTest, EveryControlPostsItsAction) {
  Send(State());
  Eval("location.hash = '#settings'; 1");
  Posted();
  struct Case {
    const char* click;
    json expected;
  };
  for (const Case& c : std::vector<Case>{
           {"#btnPlay", json::parse(R"({"action":"stop"})")},
           {"#btnNext", json::parse(R"({"action":"select","idx":2})")},
           {"#btnPrev", json::parse(R"({"action":"select","idx":2})")},
           {"#btnMute", json::parse(R"({"action":"mute","on":true})")},
           {"#btnSpectrum", json::parse(R"({"action":"spectrum","on":true})")},
           {".band[data-mode='drm+']", json::parse(R"({"action":"band","mode":"drm+","khz":98000})")},
           {"#btnTune", json::parse(R"({"action":"tune","khz":9630,"mode":"drm30"})")},
           {"#rtlManual", json::parse(R"({"action":"rtl_gain","v":270})")},
           {"#rtlAuto", json::parse(R"({"action":"rtl_gain","v":-1})")},
           {"#ppmUp", json::parse(R"({"action":"rtl_ppm","v":1})")},
           {"[data-mf='10']", json::parse(R"({"action":"mf_spacing","v":10})")},
           {"[data-fmst='2']", json::parse(R"({"action":"fm_stereo","v":2})")},
           {"[data-ch='beta']", json::parse(R"({"action":"upd_channel","v":"beta"})")},
           {"#updAuto", json::parse(R"({"action":"upd_auto","v":0})")},
           {"#statsOn", json::parse(R"({"action":"stats_on","v":0})")},
           {"#updCheck", json::parse(R"({"action":"upd_check"})")},
           {"#openPro", json::parse(R"({"action":"open_pro","lang":"zh"})")},
           {"#openLicense", json::parse(R"({"action":"open_license","lang":"zh"})")},
           {"#serviceGrid .card[data-idx='2']", json::parse(R"({"action":"select","idx":2})")},
       }) {
    Advance(2000);
    Send(State());
    Posted();
    Click(c.click);
    EXPECT_EQ(Last(), c.expected) << c.click;
  }
  // A click between two identical state messages is not lost: the grid is not rebuilt.
  Eval("window.__card = document.querySelector('#serviceGrid .card[data-idx=\"2\"]'); 1");
  Send(State());
  EXPECT_EQ(Eval("window.__card === document.querySelector('#serviceGrid .card[data-idx=\"2\"]')"), "true");
}

TEST_F(PageTest, BroadcastTextStaysTextAndOnlyDataImagesAreShown) {
  json m = State();
  m["services"][0]["label"] = "<img src=x onerror=alert(1)>";
  m["services"][0]["logo"] = "javascript:alert(1)";
  m["text"] = json::array({"<b>bold</b> \u202Eabc"});
  Send(m);
  EXPECT_EQ(Text("heroLabel"), "<img src=x onerror=alert(1)>");
  EXPECT_EQ(Eval("document.querySelectorAll('img[src=\"x\"]').length"), "0");
  EXPECT_EQ(Eval("document.querySelector('#heroLogo img')"), "null");
  EXPECT_EQ(Text("progText"), "<b>bold</b> \\u202Eabc");
  // Missing members and wrong types leave the page standing.
  Send(json::parse(R"({"type":"state","sig":5,"services":"x","audio":null,"frontends":{}})"));
  EXPECT_EQ(Eval("typeof window.mivoOnState"), "\"function\"");
}

// A control character in a label, a text or a file's name is drawn by the fonts as an empty box,
// and a bidirectional override or a line separator reorders or breaks what follows it: each is
// shown as its escape, where the label, the station line, the service cards, the text and the
// recording's name stand; the joiners a script needs stay as they are.
TEST_F(PageTest, ControlCharactersInOutsideTextShowAsEscapes) {
  struct Case {
    std::string raw, shown;
  };
  const Case cases[] = {
      {"BBC\x1B[2J\x07", "BBC\\x1B[2J\\x07"},
      {"Tab\tNew\nline\x7F", "Tab\\x09New\\x0Aline\\x7F"},
      {"C1\u0085\u009B", "C1\\u0085\\u009B"},
      {"\u202Elive 9630", "\\u202Elive 9630"},
      {"a\u2028b\u2066c\u2069", "a\\u2028b\\u2066c\\u2069"},
      {"\u0995\u09CD\u200C\u09B7 \u0928\u094D\u200D", "\u0995\u09CD\u200C\u09B7 \u0928\u094D\u200D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    json m = State();
    m["services"][0]["label"] = c.raw;
    m["services"][1]["label"] = c.raw;
    m["text"] = json::array({c.raw});
    m["device"] = c.raw;
    m["input"] = {{"kind", "file"}, {"name", c.raw}, {"khz", 9630}};
    m["tick"] = m["tick"].get<int>() + 1;
    Send(m);
    EXPECT_EQ(Text("heroLabel"), c.shown);
    EXPECT_EQ(Text("progText"), c.shown);
    EXPECT_EQ(Text("asideDevice"), c.shown);
    EXPECT_EQ(Text("tunerState"), "正在播放录音 · \u2068" + c.shown + "\u2069");
    EXPECT_EQ(Text("asideStation").rfind(c.shown + " · ", 0), 0u) << Text("asideStation");
    EXPECT_EQ(json::parse(Eval("document.querySelector('#serviceGrid .card[data-idx=\"2\"] .name').textContent")), c.shown);
  }
}

// Icons are the page's own shapes: no text of the page is an emoji or symbol character (a system
// without an emoji font draws nothing for those), and every icon shown draws with a size.
TEST_F(PageTest, IconsAreDrawnFromThePagesOwnShapes) {
  json m = State();
  m["audio"]["muted"] = true;
  Send(m);
  Click("#heroStar");  // a preset row, with its remove button
  const char* kCheck = R"JS((() => {
    const symbol = /[\u2190-\u21FF\u2200-\u2211\u2213-\u22FF\u2300-\u23FF\u2460-\u24FF\u25A0-\u27BF\u2900-\u2BFF\uFE0F]|[\u{1F000}-\u{1FAFF}]/u;
    const out = { texts: [], icons: [] };
    const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    let n;
    while ((n = w.nextNode())) if (symbol.test(n.nodeValue)) out.texts.push(n.nodeValue);
    for (const u of document.querySelectorAll('svg.ico use')) {
      const svg = u.ownerSVGElement;
      if (!svg.getClientRects().length) continue;
      const href = u.getAttribute('href');
      const target = document.querySelector(href);
      const box = u.getBBox(), r = svg.getBoundingClientRect();
      const drawn = !!target && target.tagName === 'symbol' && box.width > 0 && box.height > 0 && r.width > 0 && r.height > 0;
      out.icons.push(href + (drawn ? '' : ' (not drawn)'));
    }
    return out;
  })())JS";
  std::vector<std::string> icons;
  for (const char* view : {"main", "svc", "settings"}) {
    Eval(std::string("location.hash = '#") + view + "'; 1");
    const json r = json::parse(Eval(kCheck));
    EXPECT_EQ(r["texts"], json::array()) << view;
    for (const auto& i : r["icons"]) icons.push_back(i);
  }
  std::sort(icons.begin(), icons.end());
  icons.erase(std::unique(icons.begin(), icons.end()), icons.end());
  // Running, muted, playing, a preset of the station shown; the guide button waits for a guide.
  EXPECT_EQ(icons, (std::vector<std::string>{"#i-close", "#i-gear", "#i-list", "#i-muted", "#i-next", "#i-note",
                                             "#i-play", "#i-prev", "#i-star-on", "#i-stop", "#i-wave"}));
}

TEST_F(PageTest, FourteenLanguages) {
  Send(State());
  for (const char* lang : {"zh", "en", "hi", "ru", "de", "ko", "id", "pt", "fr", "es", "bn", "ja", "ur", "ar"}) {
    Eval(std::string("localStorage.setItem('mivo.lang', '") + lang + "'); location.reload(); 1");
    ASSERT_TRUE(h_->WaitForLoad()) << lang;
    Eval("window.mivoNow = () => 1e12; 1");
    Send(State());
    for (const char* view : {"main", "svc", "settings"}) Eval(std::string("location.hash = '#") + view + "'; 1");
    EXPECT_EQ(json::parse(Eval("document.documentElement.lang")).get<std::string>(), lang);
    const std::string dir = json::parse(Eval("document.documentElement.dir")).get<std::string>();
    EXPECT_EQ(dir, std::string(lang) == "ur" || std::string(lang) == "ar" ? "rtl" : "ltr") << lang;
    if (std::string(lang) == "zh" || std::string(lang) == "ja") continue;
    const std::string han = json::parse(Eval(
        "(() => { const out = []; const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
        " let n; while ((n = w.nextNode())) { if (n.parentNode.closest('#langSelect')) continue;"
        " if (/[\\u4e00-\\u9fff]/.test(n.nodeValue)) out.push(n.nodeValue.trim()); }"
        " for (const e of document.querySelectorAll('[title]')) if (/[\\u4e00-\\u9fff]/.test(e.title)) out.push(e.title);"
        " return out.join(' | '); })()")).get<std::string>();
    EXPECT_EQ(han, "") << lang;
  }
}

// The mute button's tooltip names what a click does: "Unmute" while muted, in every language.
TEST_F(PageTest, MuteTooltipSaysWhatAClickDoes) {
  for (const char* lang : {"en", "zh", "de"}) {
    SCOPED_TRACE(lang);
    Eval(std::string("localStorage.setItem('mivo.lang', '") + lang + "'); location.hash = ''; location.reload(); 1");
    ASSERT_TRUE(h_->WaitForLoad());
    Eval("window.mivoNow = () => 1e12; 1");
    const std::string mute = json::parse(Eval("window.tr('静音')")).get<std::string>();
    const std::string unmute = json::parse(Eval("window.tr('取消静音')")).get<std::string>();
    EXPECT_NE(mute, unmute);
    json m = State();
    for (bool muted : {true, false, true}) {
      m["audio"]["muted"] = muted;
      Send(m);
      EXPECT_EQ(json::parse(Eval("document.getElementById('btnMute').title")).get<std::string>(), muted ? unmute : mute)
          << muted;
    }
  }
  EXPECT_EQ(json::parse(Eval("window.i18n.trIn('取消静音', 'en')")).get<std::string>(), "Unmute");
}

// Long labels (German, Bengali) wrap instead of shrinking or pushing: the navigation labels keep
// 11 px, and in the settings view every control of a row stays inside the row's column.
TEST_F(PageTest, LongLabelsWrapAndControlsStayInTheirColumn) {
  for (const char* lang : {"en", "de", "bn", "ru", "ar"}) {
    SCOPED_TRACE(lang);
    Eval(std::string("localStorage.setItem('mivo.lang', '") + lang + "'); location.hash = ''; location.reload(); 1");
    ASSERT_TRUE(h_->WaitForLoad());
    Eval("window.mivoNow = () => 1e12; 1");
    Deliver(State());
    Eval("location.hash = '#settings'; 1");
    h_->Pump(0.5);
    const json sizes = json::parse(Eval(
        "Array.from(document.querySelectorAll('#rail .nav .lbl')).map((e) => parseFloat(getComputedStyle(e).fontSize))"));
    ASSERT_FALSE(sizes.empty());
    for (const auto& v : sizes) EXPECT_GE(v.get<double>(), 11.0) << sizes.dump();
    EXPECT_EQ(Eval("Array.from(document.querySelectorAll('#rail .nav .lbl')).filter((e) => e.scrollWidth > e.parentNode.clientWidth)"
                   ".map((e) => e.textContent).join(' | ')"), "\"\"");
    // Where each row's first control starts (its edge towards the label) and what leaves the column.
    const json rows = json::parse(Eval(
        "(() => { const rtl = document.documentElement.dir === 'rtl'; const starts = []; const out = [];"
        " for (const row of document.querySelectorAll('#view-settings .row')) {"
        "  if (!row.offsetParent) continue; const c = row.parentNode.getBoundingClientRect();"
        "  const label = row.firstElementChild.getBoundingClientRect(); const first = row.children[1];"
        "  if (first && first.offsetParent) { const r = first.getBoundingClientRect();"
        "   const w = row.getBoundingClientRect(); if (r.top < label.bottom) starts.push(Math.round((rtl ? w.right - r.right : r.left - w.left) * 2) / 2); }"
        "  for (const e of row.children) { if (!e.offsetParent) continue; const r = e.getBoundingClientRect();"
        "   if (r.right > c.right + 0.5 || r.left < c.left - 0.5) out.push(e.id || e.textContent.trim().slice(0, 20)); } }"
        " return {starts: Array.from(new Set(starts)), out: out}; })()"));
    EXPECT_EQ(rows["starts"].size(), 1u) << rows.dump();
    EXPECT_TRUE(rows["out"].empty()) << rows.dump();
  }
}

TEST_F(PageTest, GuideGroupsDaysInLocalTimeAndMonogramsFollowTheHash) {
  // The page's clock: 2025-03-03 09:30 UTC (the web process runs in UTC here).
  Eval("window.__t = Date.UTC(2025, 2, 3, 9, 30, 0); 1");
  json m = State();
  const auto at = [](int day, int hour) { return 1740960000 + (day - 3) * 86400 + hour * 3600; };  // 2025-03-03 00:00 UTC
  m["epg"] = {{"E00001", json::array({{{"start", at(3, 9)}, {"dur", 3600}, {"name", "Morning"}, {"on_air", true}},
                                      {{"start", at(3, 23)}, {"dur", 1800}, {"name", "Late"}, {"on_air", false}},
                                      {{"start", at(4, 8)}, {"dur", 1800}, {"name", "Tomorrow"}, {"on_air", false}},
                                      {{"start", at(6, 8)}, {"dur", 1800}, {"name", "Later"}, {"on_air", false}}})}};
  Send(m);
  EXPECT_EQ(Eval("document.getElementById('navGuide').classList.contains('hidden')"), "false");
  Eval("location.hash = '#guide'; 1");
  EXPECT_EQ(json::parse(Eval("[...document.querySelectorAll('#guideDays button')].map((b) => b.textContent)")),
            json::parse(R"(["今天","明天","03/06"])"));
  EXPECT_EQ(json::parse(Eval("[...document.querySelectorAll('#guideList .prog')].map((r) => r.children[1].textContent + (r.classList.contains('now') ? '*' : ''))")),
            json::parse(R"(["Morning*","Late"])"));
  // The next messages carry no guide (it goes out when it changes): tabs, rows and the station
  // logo stay the same elements, so a click between two messages is not lost. A programme that
  // ends changes the list.
  json steady = m;
  steady.erase("epg");
  steady["services"][0]["logo"] = "data:image/png;base64,iVBORw0KGgo=";
  Send(steady);
  Eval("window.__keep = [document.querySelector('#guideDays button'), document.querySelector('#guideList .prog'),"
       " document.querySelector('#heroLogo img')]; 1");
  Send(steady);
  EXPECT_EQ(Eval("window.__keep[0] === document.querySelector('#guideDays button') &&"
                 " window.__keep[1] === document.querySelector('#guideList .prog') &&"
                 " window.__keep[2] === document.querySelector('#heroLogo img') && window.__keep[2] !== null"),
            "true");
  Advance(3600 * 1000);
  Send(steady);
  EXPECT_EQ(json::parse(Eval("[...document.querySelectorAll('#guideList .prog')].map((r) => r.className)")),
            json::parse(R"(["prog past","prog"])"));
  // Without a guide the button goes and the open guide returns to the now-playing view.
  m.erase("epg");
  m["epg"] = json::object();
  Send(m);
  EXPECT_EQ(Eval("document.getElementById('navGuide').classList.contains('hidden')"), "true");
  EXPECT_EQ(Eval("document.getElementById('view-main').classList.contains('active')"), "true");

  // Monograms: h = h * 31 + code unit over the label (unsigned 32 bits), hue = h mod 360.
  struct Case {
    const char* label;
    const char* text;
  };
  for (const Case c : {Case{"Radio Kuwait", "RAD"}, Case{"中国之声", "中国"}, Case{"-- !!", "--"}, Case{"", "·"}}) {
    std::uint32_t h = 0;
    const json r = json::parse(Eval(std::string("[window.mivoMonogram.text(") + json(c.label).dump() + "), window.mivoMonogram.colours(" +
                                    json(c.label).dump() + ")]"));
    EXPECT_EQ(r[0], c.text) << c.label;
    // The hue from the same rule, computed here over the label's UTF-16 code units.
    const json units = json::parse(Eval(std::string("[...Array(") + json(c.label).dump() + ".length).keys()].map((i) => " +
                                        json(c.label).dump() + ".charCodeAt(i))"));
    for (const auto& u : units) h = h * 31u + u.get<std::uint32_t>();
    const unsigned hue = h % 360u;
    EXPECT_EQ(r[1], "linear-gradient(135deg, hsl(" + std::to_string(hue) + ", 48%, 38%), hsl(" + std::to_string(hue + 24) +
                        ", 52%, 24%))")
        << c.label;
  }
}

// A loss of the signal as the native side reports it (no lock, figures unmeasured, no audio):
// the page says it is searching, shows no playing note and no figure, grey; with the lock back it
// is live again, green. Under the lock, the heard sound gone is an interruption (figures still
// shown), and a lock whose audio and figures are not there yet shows dashes, grey, never a green
// 0.0.
TEST_F(PageTest, SignalLossShowsSearchingWithoutFiguresOrPlaying) {
  struct Case {
    bool lock, playing, interrupted, measured;
    const char* status;
    const char* snr;
    const char* snrClass;
  };
  const Case cases[] = {{true, true, false, true, "正在直播", "21.5", "num green"},
                        {true, false, true, true, "信号中断", "21.5", "num green"},
                        {false, false, false, false, "正在搜索…", "–", "num grey"},
                        {true, false, false, false, "无可解码音频", "–", "num grey"},
                        {true, true, false, true, "正在直播", "21.5", "num green"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    json m = State();
    m["sig"]["lock"] = c.lock;
    m["audio"]["playing"] = c.playing;
    m["audio"]["interrupted"] = c.interrupted;
    if (!c.measured) m["sig"]["snr"] = m["sig"]["mer"] = nullptr;
    Send(m);
    EXPECT_EQ(Text("status"), c.status);
    EXPECT_EQ(Text("figSnr"), c.snr);
    EXPECT_EQ(Text("figMer"), c.measured ? "18.2" : "–");
    EXPECT_EQ(json::parse(Eval("document.getElementById('figSnr').className")), c.snrClass);
    EXPECT_EQ(Eval("document.getElementById('playing').classList.contains('hidden')"), c.playing ? "false" : "true");
    EXPECT_EQ(Eval("document.getElementById('barSnr').style.width"), c.measured ? "\"71.666667%\"" : "\"0%\"");
  }
}

// A data service chosen (Journaline) while the audio heard before plays on: its label is shown,
// and the status names the service whose sound is heard, with the playing note while it plays;
// its interruption is said as one; with no audio heard it says data, with no note.
TEST_F(PageTest, AChosenDataServiceNamesTheAudioHeard) {
  json m = State();
  m["services"][0]["selected"] = false;
  m["services"].push_back(json::parse(R"({"idx":3,"sid":14680067,"label":"Journal","codec":"","is_audio":false,
      "has_text":false,"has_slide":false,"audio_ca":false,"data_ca":false,"has_epg":false,"abr":0,"dbr":0.3,"amode":0,
      "dtype":"Journaline","lang":"","lang_fac":0,"ptype":0,"selected":true})"));
  m["selected"] = 3;
  struct Case {
    int heard;  // heard_idx
    bool playing, interrupted;
    const char* status;
  };
  const Case cases[] = {{-1, false, false, "数据"},
                        {0, true, false, "数据服务 · 正在收听：\u2068Radio One\u2069"},
                        {0, false, true, "信号中断"},
                        {2, true, false, "数据服务 · 正在收听：\u2068Radio Two\u2069"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    m["audio"]["heard_idx"] = c.heard;
    m["audio"]["playing"] = c.playing;
    m["audio"]["interrupted"] = c.interrupted;
    m["tick"] = m["tick"].get<int>() + 1;
    Send(m);
    EXPECT_EQ(Text("heroLabel"), "Journal");
    EXPECT_EQ(Text("status"), c.status);
    EXPECT_EQ(Eval("document.getElementById('playing').classList.contains('hidden')"), c.playing ? "false" : "true");
  }
  if (const char* dir = std::getenv("MIVO_SHOT_DIR"); dir != nullptr) {
    m["audio"]["heard_idx"] = 0;
    m["audio"]["playing"] = true;
    m["audio"]["interrupted"] = false;
    Eval("localStorage.setItem('mivo.lang', 'en'); location.reload(); 1");
    ASSERT_TRUE(h_->WaitForLoad());
    Deliver(m);
    h_->Pump(0.5);
    if (GdkPixbuf* shot = h_->Snapshot(); shot != nullptr) {
      gdk_pixbuf_save(shot, (std::string(dir) + "/page-data-service-heard.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
  }
}

// What the run lost is said under the lock line, and only when it lost something.
TEST_F(PageTest, LossesAreSaidOnlyWhenTheRunLostSomething) {
  struct Case {
    json losses;  // null: a message without the member
    const char* said;  // empty: the line is hidden
  };
  const Case cases[] = {
      {nullptr, ""},
      {{{"underruns", 0}, {"overflows", 0}, {"dropped_s", 0.0}, {"file_failed", false}}, ""},
      {{{"underruns", 3}, {"overflows", 0}, {"dropped_s", 0.0}, {"file_failed", false}}, "声卡欠载 3 次"},
      {{{"underruns", 3}, {"overflows", 1}, {"dropped_s", 4.1}, {"file_failed", true}},
       "声卡欠载 3 次 · 输入溢出 1 次 · 输入丢弃 4.10 秒 · 音频文件写入失败"},
      // Silences heard with their length; input Layer 1 dropped without any overflow of the worker.
      {{{"dropouts", 2}, {"dropout_s", 2.94}, {"underruns", 152}, {"overflows", 0}, {"dropped_s", 0.0},
        {"file_failed", false}},
       "音频中断 2 次（共 2.9 秒） · 声卡欠载 152 次"},
      // The decoder's stand-ins still heard, apart from the silence.
      {{{"dropouts", 1}, {"dropout_s", 2.47}, {"concealed_s", 0.33}, {"underruns", 0}, {"overflows", 0},
        {"dropped_s", 0.0}, {"file_failed", false}},
       "音频中断 1 次（共 2.5 秒） · 掩蔽音频 0.3 秒"},
      {{{"dropouts", 0}, {"dropout_s", 0.0}, {"underruns", 0}, {"overflows", 0}, {"dropped_s", 0.25},
        {"file_failed", false}},
       "输入丢弃 0.25 秒"},
      {{{"underruns", 0}, {"overflows", 0}, {"dropped_s", 0.0}, {"file_failed", false}}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    json m = State();
    if (!c.losses.is_null()) m["losses"] = c.losses;
    Send(m);
    const bool hidden = std::string(c.said).empty();
    EXPECT_EQ(Eval("document.getElementById('asideLosses').classList.contains('hidden')"), hidden ? "true" : "false");
    if (!hidden) {
      EXPECT_EQ(Text("asideLosses"), c.said);
    }
  }
}

// A recording in place of a front end: its name where the device and the front ends are, no
// tuner and nothing to tune; its frequency when known, "——" and no QSL card when not.
TEST_F(PageTest, ARecordingIsShownAsTheInput) {
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known);
    json m = State();
    m["device"] = "kuwait.iq.au";
    m["input"] = {{"kind", "file"}, {"name", "kuwait.iq.au"}, {"khz", known ? json(15110) : json(nullptr)}};
    m["sig"]["freq_khz"] = known ? json(15110) : json(nullptr);
    m["frontends"] = json::array();
    m["frontend"] = "iqfile";
    m["tuner_connected"] = false;
    m.erase("rtl");
    Deliver(m);
    EXPECT_EQ(Text("heroFreq"), known ? "15110" : "——");
    EXPECT_EQ(Text("asideDevice"), "kuwait.iq.au");
    EXPECT_EQ(Text("tunerState"), "正在播放录音 · \u2068kuwait.iq.au\u2069");
    EXPECT_EQ(Text("frontends").rfind("kuwait.iq.au录音文件", 0), 0u) << Text("frontends");
    for (const char* id : {"freqInput", "stepUp", "stepDown", "btnTune"})
      EXPECT_EQ(Eval(std::string("document.getElementById('") + id + "').disabled"), "true") << id;
    EXPECT_EQ(Eval("document.getElementById('tunerState').textContent.includes('Tuner')"), "false");
    const std::string qslTitle = json::parse(Eval("document.getElementById('m-qsl').title")).get<std::string>();
    if (!known) {
      EXPECT_EQ(qslTitle, "录音的频率未知：请用 --frequency 指明后再生成 QSL 卡");
    }
  }
  // Back on a front end: tuning again.
  Send(State());
  EXPECT_EQ(Eval("document.getElementById('freqInput').disabled"), "false");
  EXPECT_EQ(Text("tunerState"), "Tuner 已连接");
}

// Native toasts are keys of the dictionaries; an argument (the folder) fills its place isolated.
TEST_F(PageTest, NativeToastsAreTranslatedWithTheirArgument) {
  Eval("localStorage.setItem('mivo.lang', 'de'); location.reload(); 1");
  ASSERT_TRUE(h_->WaitForLoad());
  Eval("window.__mivoDeliver(JSON.stringify({type: 'toast', msg: '已保存到 %s', arg: '/home/a/Bilder/MIVO$&'})); 1");
  EXPECT_EQ(Text("toast"), "Gespeichert in \u2068/home/a/Bilder/MIVO$&\u2069");
  Eval("window.__mivoDeliver(JSON.stringify({type: 'toast', msg: '设备正被其他程序使用，请先关闭该程序'})); 1");
  EXPECT_EQ(Text("toast"), "Das Gerät wird von einem anderen Programm benutzt: dieses Programm zuerst schließen");
}

// A reason that ended reception (a recording that cannot be played on) stays until the listener
// acts, past the time other toasts go (1.8 s); their next click or key takes it away. Another
// toast goes as it always did.
TEST_F(PageTest, AReasonThatEndsReceptionStaysUntilTheListenerActs) {
  Eval("localStorage.setItem('mivo.lang', 'en'); location.reload(); 1");
  ASSERT_TRUE(h_->WaitForLoad());
  json stopped = State();
  stopped["running"] = false;
  stopped["losses"] = {{"dropouts", 1}, {"dropout_s", 2.47}, {"concealed_s", 0.37}, {"underruns", 15},
                       {"overflows", 0}, {"dropped_s", 0.0}, {"file_failed", false}};
  Deliver(stopped);
  const std::string hidden = "document.getElementById('toast').classList.contains('hidden')";
  Eval("window.__mivoDeliver(JSON.stringify({type: 'toast', msg: '录音无法播放，接收已停止：%s', "
       "arg: 'the recording was deleted'})); 1");
  h_->Pump(2.5);
  EXPECT_EQ(Eval(hidden), "false");
  EXPECT_NE(Text("toast").find("the recording was deleted"), std::string::npos) << Text("toast");
  // MIVO_SHOT_DIR: the page as the listener sees it then, for a look.
  if (const char* dir = std::getenv("MIVO_SHOT_DIR"); dir != nullptr) {
    if (GdkPixbuf* shot = h_->Snapshot(); shot != nullptr) {
      gdk_pixbuf_save(shot, (std::string(dir) + "/page-reason-held.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
  }
  Eval("document.body.dispatchEvent(new KeyboardEvent('keydown', {bubbles: true, key: 'Shift'})); 1");
  EXPECT_EQ(Eval(hidden), "true");
  Eval("window.__mivoDeliver(JSON.stringify({type: 'toast', msg: '已保存到 %s', arg: '/tmp'})); 1");
  EXPECT_EQ(Eval(hidden), "false");
  h_->Pump(2.5);
  EXPECT_EQ(Eval(hidden), "true");
}

// Why a recording cannot be played is said in the page's words (the native side sends their key
// and the file's name beside the English), in every language; one the page has no words for is
// shown in English. A retry that fails is told again and shown again, after the listener's act
// took the last one away.
TEST_F(PageTest, ARecordingsReasonIsSaidInThePagesLanguage) {
  const json dicts[] = {json::parse(ReadAll(std::string(MIVO_SOURCE_DIR) + "/web/i18n/de.json")),
                        json::parse(ReadAll(std::string(MIVO_SOURCE_DIR) + "/web/i18n/ar.json"))};
  const std::string hidden = "document.getElementById('toast').classList.contains('hidden')";
  const json deleted = {{"type", "toast"},
                        {"msg", "录音无法播放，接收已停止：%s"},
                        {"arg", "kuwait\x1B.wav: deleted while it played"},
                        {"reason", "%s 在播放中被删除"},
                        {"reason_arg", "kuwait\x1B.wav"}};
  for (const char* lang : {"de", "ar"}) {
    SCOPED_TRACE(lang);
    const json& dict = dicts[std::string(lang) == "de" ? 0 : 1];
    Eval(std::string("localStorage.setItem('mivo.lang', '") + lang + "'); location.reload(); 1");
    ASSERT_TRUE(h_->WaitForLoad());
    Deliver(deleted);
    const std::string reason = dict["%s 在播放中被删除"].get<std::string>();
    const std::string said = dict["录音无法播放，接收已停止：%s"].get<std::string>();
    const std::string inner = reason.substr(0, reason.find("%s")) + "\u2068kuwait\\x1B.wav\u2069" +
                              reason.substr(reason.find("%s") + 2);
    const std::string expected = said.substr(0, said.find("%s")) + "\u2068" + inner + "\u2069" +
                                 said.substr(said.find("%s") + 2);
    EXPECT_EQ(Text("toast"), expected);
    // The listener acts (the play button), the retry fails the same way: said again.
    Eval("document.body.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true})); 1");
    EXPECT_EQ(Eval(hidden), "true");
    Deliver(deleted);
    h_->Pump(2.5);
    EXPECT_EQ(Eval(hidden), "false");
    EXPECT_EQ(Text("toast"), expected);
    if (const char* dir = std::getenv("MIVO_SHOT_DIR"); dir != nullptr) {
      Deliver(State());
      Deliver(deleted);
      h_->Pump(0.5);
      if (GdkPixbuf* shot = h_->Snapshot(); shot != nullptr) {
        gdk_pixbuf_save(shot, (std::string(dir) + "/page-reason-" + lang + ".png").c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
      }
    }
  }
  // No words for it: the English as it came.
  Deliver(json{{"type", "toast"}, {"msg", "录音无法播放，接收已停止：%s"}, {"arg", "something new"}});
  EXPECT_NE(Text("toast").find("\u2068something new\u2069"), std::string::npos) << Text("toast");
}

// Until the first state message the page shows the window's starting text, in its language, and
// none of its controls' markup defaults (a stopped receiver, "not receiving", the markup's
// volume): those are not the receiver's state, and a start with reception running showed them
// for a moment. The first state message shows the controls with the state.
TEST_F(PageTest, TheFirstPaintIsTheReceiversState) {
  for (const char* lang : {"de", "zh"}) {
    SCOPED_TRACE(lang);
    Eval(std::string("localStorage.setItem('mivo.lang', '") + lang + "'); location.reload(); 1");
    ASSERT_TRUE(h_->WaitForLoad());
    h_->Pump(0.3);
    const auto visible = [&](const char* selector) {
      return Eval(std::string("getComputedStyle(document.querySelector('") + selector + "')).visibility");
    };
    EXPECT_EQ(visible("#rail"), "\"hidden\"");
    EXPECT_EQ(visible("#btnPlay"), "\"hidden\"");
    EXPECT_EQ(visible("#status"), "\"hidden\"");
    EXPECT_EQ(Eval("document.getElementById('starting').getBoundingClientRect().height > 0"), "true");
    EXPECT_EQ(Text("starting"), std::string(lang) == "de" ? "Wird gestartet…" : "正在启动…");
    json m = State();
    m["audio"]["volume"] = 87;
    Deliver(m);
    EXPECT_EQ(visible("#rail"), "\"visible\"");
    EXPECT_EQ(visible("#btnPlay"), "\"visible\"");
    EXPECT_EQ(Eval("document.getElementById('starting').getBoundingClientRect().height"), "0");
    EXPECT_EQ(Eval("document.getElementById('volume').value"), "\"87\"");
    EXPECT_EQ(Eval("document.querySelector('#btnPlay use').getAttribute('href')"), "\"#i-stop\"");
  }
}

// In a build that reports usage, the switch stands with a note saying what is sent, when, and
// that off ends it, in the interface language; the switch names the note as its description. A
// build without a report address shows neither.
TEST_F(PageTest, UsageReportSwitchSaysWhatItSends) {
  const json zh = json::parse(ReadAll(std::string(MIVO_SOURCE_DIR) + "/web/i18n/zh.json"));
  const json de = json::parse(ReadAll(std::string(MIVO_SOURCE_DIR) + "/web/i18n/de.json"));
  std::string key;
  for (const auto& [k, v] : zh.items())
    if (k.find("HTTPS") != std::string::npos && k.find("UTC") != std::string::npos) key = k;
  ASSERT_FALSE(key.empty()) << "the note's text is a key of the dictionaries";
  Eval("localStorage.setItem('mivo.lang', 'de'); location.reload(); 1");
  ASSERT_TRUE(h_->WaitForLoad());
  Eval("window.mivoNow = () => 1e12; 1");
  Deliver(State());
  Eval("location.hash = '#settings'; 1");
  h_->Pump(0.3);
  EXPECT_EQ(Text("statsNote"), de[key].get<std::string>());
  EXPECT_NE(Text("statsNote").find("Installations-ID"), std::string::npos);
  EXPECT_EQ(Eval("document.getElementById('statsOn').getAttribute('aria-describedby')"), "\"statsNote\"");
  EXPECT_EQ(Eval("document.getElementById('statsNote').getBoundingClientRect().height > 0"), "true");
  json off = State();
  off["stats"] = {{"configured", false}, {"on", false}};
  off["tick"] = 5;
  Deliver(off);
  h_->Pump(0.1);
  EXPECT_EQ(Eval("document.getElementById('statsNote').getBoundingClientRect().height"), "0");
}

// Right to left (Arabic): numbers with their units and ranges stay in their own order (isolated
// or in a left-to-right span), the QSL button sits clear of the logo, and every drop-down is
// drawn by the page in its theme (not the system's white control).
TEST_F(PageTest, RightToLeftKeepsNumbersInOrderAndControlsReadable) {
  Eval("localStorage.setItem('mivo.lang', 'ar'); location.reload(); 1");
  ASSERT_TRUE(h_->WaitForLoad());
  Eval("window.mivoNow = () => 1e12; 1");
  Deliver(State());
  ASSERT_EQ(json::parse(Eval("document.documentElement.dir")), "rtl");
  EXPECT_EQ(Eval("document.querySelector('.freq > span').dir"), "\"ltr\"");
  EXPECT_EQ(Text("ranges"), "\u2066500–28800 kHz\u2069");
  EXPECT_EQ(Eval("document.querySelector(\".band[data-mode='drm+']\").dir"), "\"ltr\"");
  EXPECT_EQ(Eval("document.getElementById('freqInput').dir"), "\"ltr\"");
  // The QSL button (shown in DRM) and the logo do not overlap.
  const json r = json::parse(Eval(
      "(() => { const q = document.getElementById('m-qsl').getBoundingClientRect();"
      " const l = document.getElementById('heroLogo').getBoundingClientRect();"
      " return {w: q.width, overlap: !(q.right <= l.left || q.left >= l.right || q.bottom <= l.top || q.top >= l.bottom)}; })()"));
  EXPECT_GT(r["w"].get<double>(), 0);
  EXPECT_FALSE(r["overlap"].get<bool>());
  for (const char* id : {"langSelect", "audioDev", "presetSort", "qsl-style", "qsl-lang"}) {
    SCOPED_TRACE(id);
    const json st = json::parse(Eval(std::string("(() => { const s = getComputedStyle(document.getElementById('") + id +
                                     "')); return [s.webkitAppearance || s.appearance, s.backgroundColor, s.color]; })()"));
    EXPECT_EQ(st[0], "none");
    EXPECT_EQ(st[1], "rgb(27, 36, 32)");   // --s2
    EXPECT_EQ(st[2], "rgb(243, 246, 243)");  // --text
  }
}

// The scripts of the 14 languages are drawn with real glyphs (the system has their typefaces):
// the letters of a script take different widths, where a missing typeface draws every one as
// the same empty box; a Chinese character is not drawn as that box either.
TEST_F(PageTest, EveryScriptIsDrawnWithGlyphsNotBoxes) {
  const json widths = json::parse(Eval(
      "(() => { const c = document.createElement('canvas').getContext('2d');"
      " c.font = '20px ' + getComputedStyle(document.body).fontFamily;"
      " const w = (s) => Array.from(s).map((ch) => Math.round(c.measureText(ch).width * 100) / 100);"
      " return { hi: w('कखगघचजटडपमय'), bn: w('কখগঘচজটডপময'), ar: w('ابتجدرسصطعلم'), ur: w('ابپٹجچڈرڑسش'),"
      "   zh: w('中'), box: w('\\u0378\\u05ff\\u07bf') }; })()"));
  const double box = widths["box"][0].get<double>();
  for (const char* script : {"hi", "bn", "ar", "ur"}) {
    std::set<double> distinct;
    for (const auto& v : widths[script]) distinct.insert(v.get<double>());
    EXPECT_GE(distinct.size(), 3u) << script << ": " << widths[script].dump() << " (box " << box << ")";
  }
  EXPECT_NE(widths["zh"][0].get<double>(), box) << widths.dump();
  EXPECT_EQ(widths["box"][0], widths["box"][1]) << "the unassigned code points share one box: " << widths.dump();
}

// What the listener sees of the settings view in five languages (two of them right to left, two
// in Indic scripts), kept as PNG files beside the test for a look; each drop-down as drawn is
// mostly dark (the theme), never the system's white control, so its light text can be read.
TEST_F(PageTest, SettingsViewScreenshotsShowThemedDropDowns) {
  for (const char* lang : {"zh", "de", "ar", "hi", "bn"}) {
    SCOPED_TRACE(lang);
    Eval(std::string("localStorage.setItem('mivo.lang', '") + lang + "'); location.hash = ''; location.reload(); 1");
    ASSERT_TRUE(h_->WaitForLoad());
    Eval("window.mivoNow = () => 1e12; 1");
    Deliver(State());
    Eval("window.__mivoDeliver(JSON.stringify({type: 'audio_devs', list: ['HDA Intel PCH', 'USB Audio'], def: 'HDA Intel PCH', sel: ''})); 1");
    Eval("location.hash = '#settings'; 1");
    h_->Pump(0.8);
    const json boxes = json::parse(Eval(
        "(() => ['langSelect', 'audioDev', 'qsl-style', 'qsl-lang'].map((id) => { const e = document.getElementById(id);"
        " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect(); return [id, r.left, r.top, r.width, r.height]; }))()"));
    for (const auto& b : boxes) {
      const std::string id = b[0];
      Eval("document.getElementById('" + id + "').scrollIntoView({block: 'center'}); 1");
      h_->Pump(0.3);
      const json r = json::parse(Eval("(() => { const r = document.getElementById('" + id +
                                      "').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()"));
      GdkWindow* win = gtk_widget_get_window(h_->Host().Window());
      ASSERT_NE(win, nullptr);
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(win, 0, 0, gdk_window_get_width(win), gdk_window_get_height(win));
      ASSERT_NE(shot, nullptr);
      const std::string png = std::string("page-settings-") + lang + "-" + id + ".png";
      EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
      const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
      const guchar* px = gdk_pixbuf_get_pixels(shot);
      const int x0 = static_cast<int>(r[0].get<double>()) + 2, y0 = static_cast<int>(r[1].get<double>()) + 2;
      const int x1 = std::min(x0 + static_cast<int>(r[2].get<double>()) - 4, gdk_pixbuf_get_width(shot));
      const int y1 = std::min(y0 + static_cast<int>(r[3].get<double>()) - 4, gdk_pixbuf_get_height(shot));
      long light = 0, all = 0;
      for (int y = std::max(y0, 0); y < y1; ++y)
        for (int x = std::max(x0, 0); x < x1; ++x, ++all) {
          const guchar* p = px + y * stride + x * n;
          if (p[0] + p[1] + p[2] > 3 * 180) ++light;
        }
      g_object_unref(shot);
      ASSERT_GT(all, 200) << id << " " << r.dump();
      EXPECT_LT(static_cast<double>(light) / static_cast<double>(all), 0.3) << id << " in " << png;
    }
  }
}

// ---------------------------------------------------------------- reference screenshots

// The page as the engine draws it, compared with stored pictures of it: the main view and the settings view's
// start and end in a left-to-right Latin language, right-to-left Arabic, Chinese and Hindi
// (Devanagari), whose layouts differ. A picture is the view's content scaled to half each way
// (box filter), so a glyph's exact anti-aliasing or a pixel's shift does not count; a
// pixel differs when one of its channels is off by more than kShotChannelSlack, and a view fails
// when more than kShotTolerance of its pixels differ: a mirrored or reflowed layout, empty boxes
// for a script's letters, a system-drawn white control or a missing panel all do.
//
// The references are tests/web/reference/page-<lang>-<view>.png. To make them again after a
// change of the page's look (and then look at them before committing):
//   MIVO_UPDATE_REFERENCE_SHOTS=1 xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir build-release
//     -R ViewsMatchTheirReferenceScreenshots      (one line)
// Every run also leaves its pictures as page-shot-<lang>-<view>.png in the test's folder.
constexpr int kShotScale = 2;
constexpr int kShotChannelSlack = 40;
constexpr double kShotTolerance = 0.01;

// A view as listed: its hash and where it is scrolled to.
struct Shot {
  const char* name;
  const char* hash;
  const char* scroll;
};
constexpr Shot kShots[] = {
    {"main", "main", "window.scrollTo(0, 0)"},
    {"settings", "settings", "window.scrollTo(0, 0)"},
    // The end of the settings: the update rows, the usage report's switch with its note, the
    // language, the install id.
    {"settings-end", "settings", "document.getElementById('installId').scrollIntoView({block: 'end'})"},
};

struct Pixels {
  int w = 0, h = 0;
  std::vector<guchar> rgb;  // w * h * 3
};

Pixels ToPixels(GdkPixbuf* p) {
  Pixels out;
  out.w = gdk_pixbuf_get_width(p);
  out.h = gdk_pixbuf_get_height(p);
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* px = gdk_pixbuf_get_pixels(p);
  out.rgb.reserve(static_cast<std::size_t>(out.w) * out.h * 3);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int c = 0; c < 3; ++c) out.rgb.push_back(px[y * stride + x * n + c]);
  return out;
}

// The share of pixels that differ; 1 when the sizes differ.
double DifferingShare(const Pixels& a, const Pixels& b) {
  if (a.w != b.w || a.h != b.h || a.rgb.empty()) return 1.0;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < a.rgb.size(); i += 3) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int{a.rgb[i + c]} - int{b.rgb[i + c]}));
    if (worst > kShotChannelSlack) ++differ;
  }
  return static_cast<double>(differ) / static_cast<double>(a.rgb.size() / 3);
}

TEST_F(PageTest, ViewsMatchTheirReferenceScreenshots) {
  const bool update = ::getenv("MIVO_UPDATE_REFERENCE_SHOTS") != nullptr;
  const std::string folder = std::string(MIVO_SOURCE_DIR) + "/tests/web/reference/";
  // The view's scaled content once the web process has settled: two pictures in a row that
  // agree (it lays out and paints on its own time). The engine draws them, so the windows of
  // tests that run beside this one on the same display do not get into them.
  const auto settled = [&]() -> GdkPixbuf* {
    GdkPixbuf* last = nullptr;
    for (int attempt = 0; attempt < 20; ++attempt) {
      h_->Pump(0.25);
      GdkPixbuf* full = h_->Snapshot();
      if (full == nullptr) continue;
      GdkPixbuf* small = gdk_pixbuf_scale_simple(full, gdk_pixbuf_get_width(full) / kShotScale,
                                                 gdk_pixbuf_get_height(full) / kShotScale, GDK_INTERP_TILES);
      g_object_unref(full);
      const bool same = last != nullptr && DifferingShare(ToPixels(last), ToPixels(small)) == 0.0;
      if (last != nullptr) g_object_unref(last);
      last = small;
      if (same) break;
    }
    return last;
  };
  std::map<std::string, Pixels> taken;
  for (const char* lang : {"en", "de", "ar", "zh", "hi", "bn"}) {
    Eval(std::string("localStorage.setItem('mivo.lang', '") + lang + "'); location.hash = ''; location.reload(); 1");
    ASSERT_TRUE(h_->WaitForLoad());
    Eval("window.mivoNow = () => 1e12; 1");
    Deliver(State());
    Eval("window.__mivoDeliver(JSON.stringify({type: 'audio_devs', list: ['HDA Intel PCH', 'USB Audio'], def: 'HDA Intel PCH', sel: ''})); 1");
    for (const Shot& view : kShots) {
      SCOPED_TRACE(std::string(lang) + " " + view.name);
      Eval(std::string("location.hash = '#") + view.hash + "'; document.activeElement && document.activeElement.blur(); " +
           view.scroll + "; 1");
      GdkPixbuf* shot = settled();
      ASSERT_NE(shot, nullptr);
      const std::string key = std::string(lang) + "-" + view.name;
      const std::string name = "page-" + key + ".png";
      EXPECT_TRUE(gdk_pixbuf_save(shot, ("page-shot-" + key + ".png").c_str(), "png", nullptr, nullptr));
      if (update) {
        EXPECT_TRUE(gdk_pixbuf_save(shot, (folder + name).c_str(), "png", nullptr, nullptr)) << folder + name;
      }
      taken[key] = ToPixels(shot);
      g_object_unref(shot);
      GdkPixbuf* reference = gdk_pixbuf_new_from_file((folder + name).c_str(), nullptr);
      ASSERT_NE(reference, nullptr) << folder + name << " is missing: make it with MIVO_UPDATE_REFERENCE_SHOTS=1";
      const double share = DifferingShare(taken[key], ToPixels(reference));
      g_object_unref(reference);
      EXPECT_LE(share, kShotTolerance) << name << ": " << share * 100
                                       << " % of the pixels differ (this run's picture: page-shot-" << key << ".png)";
      std::printf("%s: %.2f %% of the pixels differ from the reference\n", name.c_str(), share * 100);
    }
  }
  // The comparison can tell what it is there to catch: each view differs from the same view in
  // the other scripts by more than the tolerance, and so does the Hindi view (the last one
  // taken) with its letters drawn as the empty boxes of a missing typeface.
  for (const Shot& view : kShots) {
    for (const char* other : {"ar", "zh", "hi"}) {
      const double share = DifferingShare(taken[std::string("en-") + view.name], taken[std::string(other) + "-" + view.name]);
      EXPECT_GT(share, kShotTolerance) << "en and " << other << "-" << view.name << ": " << share * 100 << " %";
    }
  }
  Eval("(() => { const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT); let n;"
       " while ((n = w.nextNode())) n.nodeValue = n.nodeValue.replace(/[\\u0900-\\u097f]/g, '\\u0378'); return 1; })()");
  GdkPixbuf* boxes = settled();
  ASSERT_NE(boxes, nullptr);
  const double share = DifferingShare(ToPixels(boxes), taken[std::string("hi-") + kShots[std::size(kShots) - 1].name]);
  g_object_unref(boxes);
  EXPECT_GT(share, kShotTolerance) << "boxes for Devanagari: " << share * 100 << " %";
}

TEST_F(PageTest, RequestsNothingOutsideTheAssetTable) {
  Send(State());
  for (const char* view : {"svc", "guide", "settings", "main"}) Eval(std::string("location.hash = '#") + view + "'; 1");
  Click("#btnSpectrum");
  h_->Pump(0.5);
  // Whatever the page asked for and the table did not answer is a row of the table whose file is
  // not written yet: the page asks for nothing outside the table.
  std::vector<std::string> rows;
  for (const auto& r : json::parse(ReadAll(std::string(MIVO_SOURCE_DIR) + "/web/assets.json"))) rows.push_back(r["path"]);
  EXPECT_GT(h_->Host().RequestsAnswered(), 5u);
  for (const std::string& uri : h_->Host().NotFoundUris()) {
    const std::string prefix = "mivo://app/";
    ASSERT_EQ(uri.rfind(prefix, 0), 0u) << uri;
    const std::string path = uri.substr(prefix.size(), uri.find_first_of("?#") == std::string::npos
                                                           ? std::string::npos
                                                           : uri.find_first_of("?#") - prefix.size());
    EXPECT_NE(std::find(rows.begin(), rows.end(), path), rows.end()) << uri;
  }
}

}  // namespace
}  // namespace mivo::test
