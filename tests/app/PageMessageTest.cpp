// The native message text: compact, sorted, valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "app/PageMessage.h"

namespace mivo {
namespace {

using nlohmann::json;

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

}  // namespace
}  // namespace mivo
