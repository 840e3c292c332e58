// The typed readers of page messages, the native message text and the default page handler.
#include <gtest/gtest.h>

#include <string>

#include "app/PageMessage.h"

namespace mivo {
namespace {

using nlohmann::json;

TEST(PageMessageTest, NumberAndStringReaders) {
  const json m = json::parse(R"({"i": -3, "u": 18446744073709551615, "f": 2.5, "s": "x", "b": true, "n": null,
                                 "a": [1], "o": {}})");
  double v = 7;
  EXPECT_TRUE(GetMessageNumber(m, "i", v));
  EXPECT_EQ(v, -3.0);
  EXPECT_TRUE(GetMessageNumber(m, "u", v));
  EXPECT_EQ(v, 18446744073709551615.0);
  EXPECT_TRUE(GetMessageNumber(m, "f", v));
  EXPECT_EQ(v, 2.5);
  v = 7;
  for (const char* name : {"s", "b", "n", "a", "o", "missing"}) {
    EXPECT_FALSE(GetMessageNumber(m, name, v)) << name;
    EXPECT_EQ(v, 7.0);
  }
  EXPECT_FALSE(GetMessageNumber(json::array({1}), "0", v));
  EXPECT_FALSE(GetMessageNumber(json(5), "i", v));
  EXPECT_EQ(GetMessageString(m, "s"), "x");
  for (const char* name : {"i", "b", "n", "a", "missing"}) EXPECT_EQ(GetMessageString(m, name), "") << name;
  EXPECT_EQ(GetMessageString(json("s"), "s"), "");
}

TEST(PageMessageTest, NativeTextIsCompactSortedAndValidUtf8) {
  json m;
  m["type"] = "state";
  m["b"] = "\xc3\xa9\xe2\x80\xa8";      // é U+2028: kept as UTF-8
  m["a"] = std::string("x\xff\xc3", 3);  // invalid: U+FFFD each
  m["c"] = {{"z", 1}, {"y", 2}};
  EXPECT_EQ(PageJsonText(m),
            "{\"a\":\"x\xEF\xBF\xBD\xEF\xBF\xBD\",\"b\":\"\xc3\xa9\xe2\x80\xa8\",\"c\":{\"y\":2,\"z\":1},"
            "\"type\":\"state\"}");
}

TEST(PageMessageTest, TheInstalledHandlerGetsTheText) {
  std::string got;
  SetPageMessageHandler([&](const std::string& s) { got = s; });
  HandlePageMessage(R"({"action":"hello"})");
  EXPECT_EQ(got, R"({"action":"hello"})");
  SetPageMessageHandler(nullptr);
  testing::internal::CaptureStderr();
  HandlePageMessage(R"({"action":"start"})");
  HandlePageMessage("{not json");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[JS→C] start\n[JS→C] 消息处理异常: parse error\n");
}

}  // namespace
}  // namespace mivo
