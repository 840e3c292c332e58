#include "devices/sdrplay/SdrplayModels.h"

#include <gtest/gtest.h>

#include <vector>

#include "devices/sdrplay/internal/SdrplayDeviceImpl.h"

using namespace mivo;

namespace {
std::vector<std::int32_t> V(SdrplayGainList l) { return {l.begin(), l.end()}; }
}  // namespace

TEST(SdrplayModelsTest, ModelTableFromHardwareVersion) {
  struct Row {
    int hwVer;
    std::int32_t model;
    const char* name;
    bool biasT;
    const char* variant;
    std::vector<std::int32_t> ports;
  };
  for (const Row& r : {Row{1, 1, "RSP1", false, "", {}}, Row{255, 2, "RSP1A", true, "a", {}},
                       Row{6, 3, "RSP1B", true, "a", {}}, Row{2, 4, "RSP2", true, "b", {0, 1, 3}},
                       Row{3, 5, "RSPduo", true, "b", {0, 1, 3}}, Row{4, 6, "RSPdx", true, "b", {0, 1, 2}},
                       Row{7, 7, "RSPdx-R2", true, "b", {0, 1, 2}}, Row{0, 0, "RSP", false, "", {}},
                       Row{5, 0, "RSP", false, "", {}}, Row{254, 0, "RSP", false, "", {}}}) {
    SCOPED_TRACE(r.hwVer);
    EXPECT_EQ(SdrplayModelFromHwVer(r.hwVer), r.model);
    EXPECT_EQ(SdrplayModelName(r.model), r.name);
    EXPECT_EQ(SdrplayHasBiasT(r.model), r.biasT);
    EXPECT_EQ(SdrplayBiasTVariant(r.model), r.variant);
    EXPECT_EQ(SdrplayPortsForModel(r.model), r.ports);
  }
}

TEST(SdrplayModelsTest, PortsParseExactlyAndNameEveryId) {
  EXPECT_EQ(ParseSdrplayPort("a"), 0);
  EXPECT_EQ(ParseSdrplayPort("b"), 1);
  EXPECT_EQ(ParseSdrplayPort("c"), 2);
  EXPECT_EQ(ParseSdrplayPort("hiz"), 3);
  for (const char* bad : {"A", "HIZ", "", "d", "hiz ", "a\n"}) EXPECT_FALSE(ParseSdrplayPort(bad)) << bad;
  EXPECT_EQ(SdrplayPortName(1), "b");
  EXPECT_EQ(SdrplayPortName(2), "c");
  EXPECT_EQ(SdrplayPortName(3), "hiz");
  EXPECT_EQ(SdrplayPortName(0), "a");
  EXPECT_EQ(SdrplayPortName(7), "a");
  EXPECT_EQ(SdrplayPortName(-1), "a");
}

TEST(SdrplayModelsTest, NearestStepPrefersTheLargerValueOnATie) {
  const std::int32_t rsp1[] = {0, 24, 19, 43};
  const std::int32_t def[] = {0, 6, 12, 18, 37, 42, 61};
  const std::int32_t tie[] = {0, 6, 12};
  EXPECT_EQ(NearestGainReductionStep(rsp1, 21), 2);
  EXPECT_EQ(NearestGainReductionStep(def, 6), 1);
  EXPECT_EQ(NearestGainReductionStep(tie, 9), 2);
  EXPECT_EQ(NearestGainReductionStep(tie, -1000), 0);
  EXPECT_EQ(NearestGainReductionStep(tie, 2147483647), 2);
  EXPECT_EQ(NearestGainReductionStep({}, 5), 0);
}

TEST(SdrplayModelsTest, GainListsByGroupAndBandEdges) {
  EXPECT_EQ(SdrplayGainReductionTables().size(), 18u);
  const auto M = [](double mhz) { return static_cast<std::uint64_t>(mhz * 1e6); };
  // Lower edge included, upper excluded.
  EXPECT_EQ(V(SdrplayGainReductions(kSdrplayRsp1, M(419.999999), false)), (std::vector<std::int32_t>{0, 24, 19, 43}));
  EXPECT_EQ(V(SdrplayGainReductions(kSdrplayRsp1, M(420), false)), (std::vector<std::int32_t>{0, 7, 19, 26}));
  EXPECT_EQ(V(SdrplayGainReductions(kSdrplayRsp2, M(1000), false)), (std::vector<std::int32_t>{0, 5, 21, 15, 15, 34}));
  EXPECT_EQ(V(SdrplayGainReductions(kSdrplayRsp2, M(10), true)), (std::vector<std::int32_t>{0, 6, 12, 18, 37}));
  EXPECT_EQ(V(SdrplayGainReductions(kSdrplayRspDuo, M(10), true)), (std::vector<std::int32_t>{0, 6, 12, 18, 37}));
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRspDx, M(11.9), false).size(), 19u);
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRspDx, M(12), false).size(), 20u);
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRspDxR2, M(50), false).size(), 25u);
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRspDx, M(60), false).size(), 27u);
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRspDx, M(250), false).size(), 28u);
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRspDx, M(420), false).size(), 21u);
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRspDx, M(1000), false).size(), 19u);
  EXPECT_EQ(V(SdrplayGainReductions(kSdrplayRsp1a, M(59.9), false)), (std::vector<std::int32_t>{0, 6, 12, 18, 37, 42, 61}));
  EXPECT_EQ(SdrplayGainReductions(kSdrplayUnknown, M(60), false).size(), 10u);
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRsp1b, M(420), false).back(), 64);
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRsp1a, M(1000), false).size(), 9u);
  // The AM port is a Hi-Z input of the RSP2 and RSPduo only.
  EXPECT_EQ(SdrplayGainReductions(kSdrplayRspDx, M(10), true).size(), 19u);
}

// Where the LO goes and what serves each wish: one row per case.
TEST(SdrplayModelsTest, WantedParametersTable) {
  struct Row {
    const char* what;
    std::int32_t model;
    std::uint64_t hz;
    std::int32_t port, atten;
    bool biasT, notch;
    std::uint64_t lo;
    std::int32_t side, effPort;
    bool amPort;
    std::int32_t tuner, lna;
    bool biasTOut, notchOut;
  };
  const Row rows[] = {
      {"0.5 MHz", 2, 500000, 0, -1, false, false, 1076000, 1, 0, false, 1, 3, false, false},
      {"1.424 MHz: LO+576k meets the 2 MHz edge", 2, 1424000, 0, -1, false, false, 848000, -1, 0, false, 1, 3, false, false},
      {"1.5 MHz", 2, 1500000, 0, -1, false, false, 924000, -1, 0, false, 1, 3, false, false},
      {"2 MHz", 2, 2000000, 0, -1, false, false, 2576000, 1, 0, false, 1, 1, false, false},
      {"29.5 MHz", 2, 29500000, 0, -1, false, false, 28924000, -1, 0, false, 1, 1, false, false},
      {"RSP1A automatic at 9.63 MHz", 2, 9630000, 0, -1, false, false, 10206000, 1, 0, false, 1, 1, false, false},
      {"RSP2 hiz at 9.63 MHz", 4, 9630000, 3, 12, false, false, 10206000, 1, 3, true, 1, 2, false, false},
      {"RSP2 hiz at 98 MHz", 4, 98000000, 3, 10, false, false, 98576000, 1, 0, false, 1, 1, false, false},
      {"RSP2 port b", 4, 98000000, 1, -1, true, false, 98576000, 1, 1, false, 1, 3, true, false},
      {"RSPdx c below 200 MHz", 6, 199000000, 2, 0, false, false, 199576000, 1, 2, false, 1, 0, false, false},
      {"RSPdx c from 200 MHz (LO)", 6, 199500000, 2, 0, false, false, 200076000, 1, 0, false, 1, 0, false, false},
      {"RSPdx-R2 c", 7, 7000000, 2, 0, true, true, 7576000, 1, 2, false, 1, 0, true, true},
      {"RSPduo b: tuner B, bias-T", 5, 7000000, 1, 0, true, true, 7576000, 1, 1, false, 2, 0, true, true},
      {"RSPduo a: tuner A, no bias-T", 5, 7000000, 0, 0, true, false, 7576000, 1, 0, false, 1, 0, false, false},
      {"RSPduo hiz: AM port on tuner A", 5, 7000000, 3, 0, true, false, 7576000, 1, 3, true, 1, 0, false, false},
      {"RSP1 has no port c", 1, 7000000, 2, 21, true, true, 7576000, 1, 0, false, 1, 2, false, false},
      {"notch off at 98 MHz", 6, 98000000, 0, 0, false, true, 98576000, 1, 0, false, 1, 0, false, false},
      {"notch below 2 MHz off", 6, 1999999, 0, 0, false, true, 1423999, -1, 0, false, 1, 0, false, false},
      {"notch at 59.999999 MHz", 2, 59999999, 0, 0, false, true, 59423999, -1, 0, false, 1, 0, false, true},
      {"port 9", 6, 7000000, 9, 0, false, false, 7576000, 1, 0, false, 1, 0, false, false},
      {"RSP1 attenuation 21", 1, 98000000, 0, 21, false, false, 98576000, 1, 0, false, 1, 2, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SdrplayWishes w;
    w.frequency = r.hz;
    w.port = r.port;
    w.attenuation = r.atten;
    w.biasT = r.biasT;
    w.notch = r.notch;
    const auto p = ComputeSdrplayWantedParams(w, r.model, 1, false, SdrplayApplied{}, 0);
    EXPECT_EQ(p.lo, r.lo);
    EXPECT_EQ(p.side, r.side);
    EXPECT_EQ(p.effectivePort, r.effPort);
    EXPECT_EQ(p.amPort, r.amPort);
    EXPECT_EQ(p.tuner, r.tuner);
    EXPECT_EQ(p.lnaState, r.lna);
    EXPECT_EQ(p.biasT, r.biasTOut);
    EXPECT_EQ(p.notch, r.notchOut);
  }
}

TEST(SdrplayModelsTest, AutomaticStateKeptWhileListAndTargetHold) {
  SdrplayWishes w;
  w.frequency = 9630000;
  auto first = ComputeSdrplayWantedParams(w, kSdrplayRsp1a, 1, false, SdrplayApplied{}, 0);
  ASSERT_EQ(first.lnaState, 1);
  SdrplayApplied a;
  a.params.list = first.list;
  a.params.autoTarget = first.autoTarget;
  a.wishes.attenuation = -1;
  w.frequency = 11000000;  // same list, same 6 dB target
  EXPECT_EQ(ComputeSdrplayWantedParams(w, kSdrplayRsp1a, 1, false, a, 4).lnaState, 4);
  EXPECT_EQ(ComputeSdrplayWantedParams(w, kSdrplayRsp1a, 1, false, a, 40).lnaState, 6);  // limited to the list
  w.frequency = 1000000;  // target 18 dB: chosen afresh
  EXPECT_EQ(ComputeSdrplayWantedParams(w, kSdrplayRsp1a, 1, false, a, 4).lnaState, 3);
  a.wishes.attenuation = 20;  // the last applied wish was manual
  w.frequency = 11000000;
  EXPECT_EQ(ComputeSdrplayWantedParams(w, kSdrplayRsp1a, 1, false, a, 4).lnaState, 1);
}

TEST(SdrplayModelsTest, PinnedTunerServesThePortOnTheActiveOne) {
  SdrplayWishes w;
  w.frequency = 7000000;
  w.port = 1;  // wants tuner B
  auto p = ComputeSdrplayWantedParams(w, kSdrplayRspDuo, 1, true, SdrplayApplied{}, 0);
  EXPECT_EQ(p.tuner, 1);
  EXPECT_EQ(p.effectivePort, 0);
  w.port = 3;  // wants A with the AM port, B is pinned
  p = ComputeSdrplayWantedParams(w, kSdrplayRspDuo, 2, true, SdrplayApplied{}, 0);
  EXPECT_EQ(p.tuner, 2);
  EXPECT_EQ(p.effectivePort, 1);
}
