// The page bridge and the state message against a real page in the program's engine (WebKitGTK
// under xvfb-run): an action the page posts reaches the control object, and a state message with
// a station logo arrives parsed, its logo decoding to an image.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "web/EmbeddedAsset.h"
#include "app/page/PageActions.h"
#include "testkit/app/page/PageFakes.h"
#include "app/page/StateMessage.h"
#include "support/webview/WebViewHarness.h"

namespace mivo {
std::span<const EmbeddedAsset> TestPageAssets();
}

namespace mivo::page::test {
namespace {

// A 1 x 1 PNG (RGBA), as a broadcast logo would arrive.
const std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                             0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                             0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                             0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
                             0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

TEST(PageBridgeWebTest, ActionsReachTheBackendAndLogosDecode) {
  if (!mivo::test::WebViewHarness::InitDisplay()) GTEST_SKIP() << "no display: these tests run under xvfb-run";
  Harness h;
  mivo::test::WebViewHarness web(TestPageAssets());
  ASSERT_TRUE(web.WaitForLoad());

  web.Eval("window.chrome.webview.postMessage({action: 'volume', v: 33}); 1");
  ASSERT_TRUE(web.WaitUntil([&] { return web.Messages().size() >= 2; }));
  for (const std::string& m : web.Messages()) HandlePageMessage(h.ctx, m);
  EXPECT_EQ(h.backend->Listening().GetVolume(), 33);

  pipeline::ServiceEntry radio;
  radio.valid = true;
  radio.info.serviceId = 0xE0A001;
  radio.info.label = "Radio";
  h.backend->State().services.Set({radio});
  h.backend->State().stationLogos.Set({{0xE0A001, {std::vector<std::uint8_t>(std::begin(kPng), std::end(kPng)), "image/png"}}});
  web.Host().PostJsonText(SerializeForPage(BuildStateMessage(h.ctx)));
  ASSERT_TRUE(web.WaitUntil([&] { return web.Eval("window.received.some((r) => r && r.type === 'state')") == "true"; }));
  EXPECT_EQ(web.CallAsync("const s = window.received.find((r) => r && r.type === 'state');"
                          "const img = new Image(); img.src = s.services[0].logo; await img.decode();"
                          "return [s.services[0].label, img.naturalWidth];"),
            "[\"Radio\",1]");
}

}  // namespace
}  // namespace mivo::page::test
