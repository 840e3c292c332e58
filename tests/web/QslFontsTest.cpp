// The QSL card font bundles in the program's own engine (WebKitGTK under xvfb-run), served from
// the real asset table into the real page: every bundle's script runs under the page's content
// policy and adds its entry, every face loads from its data URL (TrueType and WOFF2), and the
// faces draw: a sliced bundle's face 0, merged from several slices, still varies with weight.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "testkit/TempDir.h"
#include "support/webview/WebViewHarness.h"
#include "web/PageAssets.h"

namespace mivo::test {
namespace {

using nlohmann::json;

class QslFontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebViewHarness::InitDisplay()) GTEST_SKIP() << "no display: these tests run under xvfb-run";
    h_ = std::make_unique<WebViewHarness>(PageAssets(), dir_.path.string());
    ASSERT_TRUE(h_->WaitForLoad());
  }
  // Runs the body of an async function and parses its result.
  json Call(const std::string& body) {
    const std::string r = h_->CallAsync(body, 180.0);
    json j = json::parse(r, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r;
    return j;
  }

  TempDir dir_{"qsl-fonts-test"};
  std::unique_ptr<WebViewHarness> h_;
};

// Loads the bundle's script once, as the page does; the helper stays on window for later calls.
const char kHelpers[] = R"JS(
  window.__qslLoad = window.__qslLoad || (id => new Promise((ok, fail) => {
    if (window.QSL_FONTDATA && window.QSL_FONTDATA[id]) return ok(window.QSL_FONTDATA[id]);
    const s = document.createElement('script');
    s.src = 'qsl/fonts/' + id + '.js';
    s.onload = () => ok(window.QSL_FONTDATA && window.QSL_FONTDATA[id]);
    s.onerror = () => fail(new Error('script ' + id));
    document.head.appendChild(s);
  }));
  window.__qslFace = window.__qslFace || ((name, f) => {
    const fmt = f.format || 'ttf';
    const src = 'url(data:font/' + fmt + ';base64,' + f.data + ') format("' + (fmt === 'woff2' ? 'woff2' : 'truetype') + '")';
    const d = {weight: f.weight, style: f.style};
    if (f.range) d.unicodeRange = f.range;
    return new FontFace(name, src, d);
  });
)JS";

TEST_F(QslFontsTest, EveryFaceOfEveryBundleLoadsFromItsDataUrl) {
  const json r = Call(std::string(kHelpers) + R"JS(
    const ids = ['sora', 'spacemono', 'cormorant', 'courierprime', 'spacegrotesk', 'zcoolxiaowei', 'mashanzheng',
                 'russoone', 'qingke', 'ibmplexmono', 'rajdhani', 'orbitron', 'pressstart', 'archivoblack',
                 'cjksans', 'cjkserif'];
    const out = {};
    for (const id of ids) {
      const e = await window.__qslLoad(id);
      if (!e) { out[id] = 'no entry'; continue; }
      let loaded = 0, failed = [];
      for (let i = 0; i < e.faces.length; i++) {
        const face = window.__qslFace('qsl-t-' + id, e.faces[i]);
        try { await face.load(); loaded += face.status === 'loaded' ? 1 : 0; } catch (err) { failed.push(i); }
      }
      out[id] = {family: e.family, faces: e.faces.length, loaded, failed};
    }
    return out;
  )JS");
  ASSERT_TRUE(r.is_object()) << r;
  ASSERT_EQ(r.size(), 16u);
  for (const auto& [id, v] : r.items()) {
    ASSERT_TRUE(v.is_object()) << id << ": " << v;
    EXPECT_GE(v["faces"].get<int>(), 1) << id;
    EXPECT_EQ(v["loaded"], v["faces"]) << id << " failed faces " << v["failed"];
  }
}

// Ink of a text drawn in a family at a weight: a face that did not apply would draw in the
// fallback font, which has no 100 to 900 range.
const char kInk[] = R"JS(
  window.__qslInk = (family, weight, text) => {
    const c = document.createElement('canvas');
    c.width = 900; c.height = 160;
    const g = c.getContext('2d');
    g.font = weight + ' 96px "' + family + '"';
    g.fillText(text, 10, 120);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let ink = 0;
    for (let i = 3; i < px.length; i += 4) ink += px[i];
    return ink;
  };
)JS";

TEST_F(QslFontsTest, MergedFirstFaceDrawsAcrossItsWeights) {
  // The first face of each CJK bundle holds Latin, kana and the fixed texts, taken from several
  // slices; drawn at its lightest and heaviest weight it must differ as the family does.
  for (const char* id : {"cjksans", "cjkserif"}) {
    const json r = Call(std::string(kHelpers) + kInk + "const id = '" + id + R"JS(';
      const e = await window.__qslLoad(id);
      const face = window.__qslFace('qsl-w-' + id, e.faces[0]);
      document.fonts.add(await face.load());
      const [lo, hi] = e.faces[0].weight.split(' ');
      const text = '收听报告 QSL あ';
      return {thin: window.__qslInk('qsl-w-' + id, lo, text), black: window.__qslInk('qsl-w-' + id, hi, text),
              ready: document.fonts.check('400 20px "qsl-w-' + id + '"', text)};
    )JS");
    ASSERT_TRUE(r.is_object()) << id << ": " << r;
    EXPECT_TRUE(r["ready"].get<bool>()) << id;
    EXPECT_GT(r["thin"].get<double>(), 0) << id;
    EXPECT_GT(r["black"].get<double>(), 2.0 * r["thin"].get<double>()) << id << ": " << r;
  }
}

TEST_F(QslFontsTest, LatinFaceReplacesTheFallback) {
  // Press Start 2P is a square pixel font: "iiii" is as wide as "WWWW", as in no fallback.
  const json r = Call(std::string(kHelpers) + R"JS(
    const e = await window.__qslLoad('pressstart');
    document.fonts.add(await window.__qslFace('qsl-p', e.faces[0]).load());
    const g = document.createElement('canvas').getContext('2d');
    g.font = '40px "qsl-p", serif';
    const withFace = [g.measureText('iiii').width, g.measureText('WWWW').width];
    g.font = '40px serif';
    return {withFace, fallback: [g.measureText('iiii').width, g.measureText('WWWW').width]};
  )JS");
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_DOUBLE_EQ(r["withFace"][0].get<double>(), r["withFace"][1].get<double>()) << r;
  EXPECT_LT(r["fallback"][0].get<double>(), r["fallback"][1].get<double>()) << r;
}

}  // namespace
}  // namespace mivo::test
