// drm-decode's engine host reads the SDC through the receiver's parser: the current multiplex
// description sets the channel coding, an announced next one (version flag 1) does not.
#include <gtest/gtest.h>

#include "drm/service/SdcTestEncoder.h"
#include "tools/drm-decode/DecodeHost.h"

namespace {

using namespace drm::test;

TEST(DecodeHostTest, OnlyTheCurrentMultiplexSetsTheCoding) {
  drm::tools::DecodeHost host;
  host.fac.valid = true;
  host.fac.mscMode = 3;  // 16-QAM
  const auto current = SdcBlock(0, {MultiplexEntity(0, 0, 1, {{0, 728}}), LabelEntity(0, "H12 B")});
  auto r = host.OnSdcBlock(current.data(), current.size());
  EXPECT_TRUE(r.accepted);
  EXPECT_FALSE(r.protectionChanged);
  EXPECT_EQ(host.label, "H12 B");
  auto k = host.GetChannelCoding();
  EXPECT_EQ(k.stream0Bytes, 728);
  EXPECT_EQ(k.protection.protectionB, 1);
  EXPECT_EQ(k.protection.partABytes, 0);

  // The next configuration announced beside the current one leaves the coding alone.
  const auto announced =
      SdcBlock(1, {MultiplexEntity(0, 0, 1, {{0, 728}}), MultiplexEntity(1, 1, 2, {{100, 500}, {0, 60}})});
  r = host.OnSdcBlock(announced.data(), announced.size());
  EXPECT_TRUE(r.accepted);
  EXPECT_FALSE(r.protectionChanged);
  k = host.GetChannelCoding();
  EXPECT_EQ(k.stream0Bytes, 728);
  EXPECT_EQ(k.protection.protectionA, 0);
  EXPECT_EQ(k.protection.protectionB, 1);

  // When it becomes current, the coding follows.
  const auto switched = SdcBlock(0, {MultiplexEntity(0, 1, 2, {{100, 500}, {0, 60}})});
  r = host.OnSdcBlock(switched.data(), switched.size());
  EXPECT_TRUE(r.protectionChanged);
  k = host.GetChannelCoding();
  EXPECT_EQ(k.stream0Bytes, 600);
  EXPECT_EQ(k.protection.partABytes, 100);
  EXPECT_EQ(k.protection.protectionA, 1);

  // A damaged block is refused.
  auto bad = switched;
  bad[20] ^= 1;
  EXPECT_FALSE(host.OnSdcBlock(bad.data(), bad.size()).accepted);
}

}  // namespace
