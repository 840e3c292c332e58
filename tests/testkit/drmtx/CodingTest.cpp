// Checks of the test transmitter's channel coding against values of ETSI ES 201 980.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "drm/rx/Crc.h"
#include "testkit/drmtx/Coding.h"
#include "testkit/drmtx/Content.h"

namespace drm::testtx {
namespace {

std::uint32_t Field(const Bits& b, int pos, int len) {
  std::uint32_t v = 0;
  for (int i = 0; i < len; ++i) v = (v << 1) | b.at(static_cast<std::size_t>(pos + i));
  return v;
}

TEST(DrmTxCodingTest, DispersalSequenceStartsAsTheStandardPrintsAndHasPeriod511) {
  Bits s = DispersalSequence(1100);
  const Bits first = {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0};
  EXPECT_TRUE(std::equal(first.begin(), first.end(), s.begin()));
  for (int i = 0; i + 511 < 1100; ++i) ASSERT_EQ(s[i], s[i + 511]) << i;
  // A maximal-length sequence of degree 9 has 256 ones per period.
  EXPECT_EQ(std::count(s.begin(), s.begin() + 511, 1), 256);
}

TEST(DrmTxCodingTest, BlockPermutationMatchesWorkedValuesAndIsAPermutation) {
  EXPECT_EQ(BlockPermutation(8, 5), (std::vector<int>{0, 1, 6, 7, 4, 5, 2, 3}));
  EXPECT_EQ(BlockPermutation(5, 5), (std::vector<int>{0, 1, 4, 2, 3}));
  EXPECT_EQ(BlockPermutation(4, 13), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_THROW(BlockPermutation(-1, 5), std::invalid_argument);
  for (int n : {130, 644, 1259, 2337, 4674, 7460, 14920}) {
    for (int t : {5, 13, 21}) {
      auto p = BlockPermutation(n, t);
      std::sort(p.begin(), p.end());
      std::vector<int> id(static_cast<std::size_t>(n));
      std::iota(id.begin(), id.end(), 0);
      EXPECT_EQ(p, id) << n << " " << t;
    }
  }
}

TEST(DrmTxCodingTest, MotherCodeImpulseResponseIsTheGeneratorPolynomials) {
  // One 1 followed by zeros at rate 1/6: step i of output j is tap D^i of generator j.
  LevelCoding lv;
  lv.rateB = {1, 6};
  lv.bitsB = 1;
  lv.tailContinues = true;
  Bits info = {1};
  Bits out = ConvolutionalEncode(info, PuncturingMasks(lv));
  ASSERT_EQ(out.size(), 42u);
  const char* taps[3] = {"1011011", "1111001", "1100101"};  // 133, 171, 145 octal, D^0 first
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(out[6 * i + j], taps[j % 3][i] - '0') << "step " << i << " output " << j;
}

TEST(DrmTxCodingTest, LevelSizesMatchTheStandardsWorkedValues) {
  struct Case {
    const char* name;
    ChannelCoding c;
    int cellsA;
    std::vector<int> bitsA, bitsB, tail;
  };
  const Case cases[] = {
      {"MSC B SO3 64-QAM EEP 1", MscCoding(1, 64, 0, 1, 0, 2337), 0, {0, 0, 0}, {1554, 3108, 3728}, {0, 0, 2}},
      {"MSC B SO3 64-QAM UEP 100 bytes",
       MscCoding(1, 64, 0, 1, 100, 2337),
       268,
       {134, 268, 402},
       {1375, 2750, 3300},
       {1, 1, 1}},
      {"MSC E 16-QAM 0", MscCoding(4, 16, 0, 0, 0, 7460), 0, {0, 0}, {2484, 7454}, {4, 0}},
      {"SDC 16-QAM", SdcCoding(1, 16, false, 322), 0, {0, 0}, {210, 420}, {2, 2}},
      {"SDC 4-QAM", SdcCoding(1, 4, false, 322), 0, {0}, {316}, {0}},
      {"SDC E half", SdcCoding(4, 4, false, 936), 0, {0}, {930}, {0}},
      {"SDC E quarter", SdcCoding(4, 4, true, 936), 0, {0}, {465}, {0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.c.cellsA, k.cellsA);
    ASSERT_EQ(k.c.levels, static_cast<int>(k.bitsB.size()));
    for (int p = 0; p < k.c.levels; ++p) {
      EXPECT_EQ(k.c.level[p].bitsA, k.bitsA[p]);
      EXPECT_EQ(k.c.level[p].bitsB, k.bitsB[p]);
      EXPECT_EQ(k.c.level[p].tailIndex, k.tail[p]);
      // Every level fills exactly two code bits per cell.
      auto masks = PuncturingMasks(k.c.level[p]);
      int sent = 0;
      for (auto m : masks) sent += __builtin_popcount(m);
      EXPECT_EQ(sent, 2 * k.c.cells());
    }
  }
  // FAC: 72 bits on 65 cells at rate 3/5 with the tail continuing the pattern; mode E 116 on 244.
  for (int mode : {0, 4}) {
    auto f = FacCoding(mode);
    auto masks = PuncturingMasks(f.level[0]);
    int sent = 0;
    for (auto m : masks) sent += __builtin_popcount(m);
    EXPECT_EQ(sent, mode == 4 ? 488 : 130);
    EXPECT_EQ(f.totalBits(), mode == 4 ? 116 : 72);
  }
  EXPECT_THROW(MscCoding(0, 4, 0, 0, 0, 2000), std::invalid_argument);   // no 4-QAM MSC in DRM30
  EXPECT_THROW(MscCoding(0, 16, 0, 2, 0, 2000), std::invalid_argument);  // 16-QAM has 2 levels
  EXPECT_THROW(MscCoding(4, 64, 0, 0, 0, 7460), std::invalid_argument);
}

TEST(DrmTxCodingTest, ConstellationsHaveUnitPowerAndSetPartitionedLabels) {
  for (int q : {4, 16, 64}) {
    int m = q == 4 ? 2 : (q == 16 ? 4 : 8);
    double p = 0;
    std::vector<float> amps;
    for (int l = 0; l < m; ++l) {
      amps.push_back(AxisAmplitude(q, l));
      p += AxisAmplitude(q, l) * AxisAmplitude(q, l);
    }
    EXPECT_NEAR(2 * p / m, 1.0, 1e-6) << q;  // I and Q together
    std::sort(amps.begin(), amps.end());
    EXPECT_EQ(std::adjacent_find(amps.begin(), amps.end()), amps.end()) << q;  // all labels distinct
    // The last level (lowest label bit) splits the axis into halves; level 0 (highest bit)
    // separates neighbouring amplitudes.
    for (int l = 0; l < m; ++l) EXPECT_EQ(AxisAmplitude(q, l) > 0, (l & 1) == 0) << q << " " << l;
    if (q > 4) {
      EXPECT_NEAR(std::abs(AxisAmplitude(q, 0) - AxisAmplitude(q, m / 2)), 2 * AxisAmplitude(q, m - 2), 1e-6);
    }
  }
}

TEST(DrmTxCodingTest, EncodedBlocksHaveTheCodingsCellCountAndConstellation) {
  std::mt19937 rng(7);
  for (const auto& c : {FacCoding(1), SdcCoding(1, 16, false, 322), MscCoding(1, 64, 0, 1, 100, 2337),
                        MscCoding(4, 16, 1, 1, 0, 7460), MscCoding(4, 4, 0, 3, 0, 7460)}) {
    Bits bits(static_cast<std::size_t>(c.totalBits()));
    for (auto& b : bits) b = rng() & 1;
    auto cells = EncodeChannel(c, bits);
    ASSERT_EQ(static_cast<int>(cells.size()), c.cells());
    double p = 0;
    for (auto v : cells) p += std::norm(v);
    EXPECT_NEAR(p / cells.size(), 1.0, 0.1);
    EXPECT_THROW(EncodeChannel(c, std::span<const std::uint8_t>(bits).first(bits.size() - 1)), std::invalid_argument);
  }
}

TEST(DrmTxCodingTest, CellInterleaverSpreadsEachCellOverDepthFrames) {
  const int n = 50, depth = 5;
  CellInterleaver il(n, depth, Cell(-1.0f, -1.0f));
  auto pi = BlockPermutation(n, 5);
  std::vector<std::vector<Cell>> out;
  for (int k = 0; k < 8; ++k) {
    std::vector<Cell> f(n);
    for (int i = 0; i < n; ++i) f[i] = Cell(static_cast<float>(k), static_cast<float>(i));
    out.push_back(il.Push(f));
  }
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < n; ++i) {
      const int src = k - i % depth;
      const Cell want = src < 0 ? Cell(-1.0f, -1.0f) : Cell(static_cast<float>(src), static_cast<float>(pi[i]));
      ASSERT_EQ(out[k][i], want) << k << " " << i;
    }
  }
  EXPECT_EQ(InterleaverDepth(1, false), 5);
  EXPECT_EQ(InterleaverDepth(4, false), 6);
  EXPECT_EQ(InterleaverDepth(2, true), 1);
}

TEST(DrmTxContentTest, FacBlockCarriesTheConfiguredParametersUnderAGoodCrc) {
  TxConfig c;
  c.mode = 1;
  c.occupancy = 3;
  c.mscQam = 16;
  c.sdcQam = 4;
  c.shortInterleaving = true;
  c.reconfigurationIndex = 2;
  ServiceConfig a;
  a.serviceId = 0xE00003;
  a.language = 5;
  a.serviceDescriptor = 10;
  ServiceConfig d;
  d.serviceId = 0x123456;
  d.isData = true;
  c.services = {a, d};
  c = Normalised(c);
  for (int f = 0; f < 3; ++f) {
    Bits b = BuildFacBits(c, f, f % 2);
    ASSERT_EQ(b.size(), 72u);
    drm::rx::Crc crc(drm::rx::CrcKind::Crc8);
    for (int i = 0; i < 64; ++i) crc.pushBit(b[i] != 0);
    EXPECT_TRUE(crc.check(static_cast<std::int32_t>(Field(b, 64, 8))));
    EXPECT_EQ(Field(b, 1, 2), static_cast<std::uint32_t>(f));  // identity
    EXPECT_EQ(Field(b, 3, 4), 3u);                             // mode flag 0 + occupancy 3
    EXPECT_EQ(Field(b, 7, 1), 1u);                             // short interleaving
    EXPECT_EQ(Field(b, 8, 2), 3u);                             // 16-QAM
    EXPECT_EQ(Field(b, 10, 1), 1u);                            // 4-QAM SDC
    EXPECT_EQ(Field(b, 11, 4), 5u);                            // one audio, one data service
    EXPECT_EQ(Field(b, 15, 3), 2u);
    const auto& s = c.services[f % 2];
    EXPECT_EQ(Field(b, 20, 24), s.serviceId);
    EXPECT_EQ(Field(b, 44, 2), static_cast<std::uint32_t>(f % 2));
    EXPECT_EQ(Field(b, 51, 1), s.isData ? 1u : 0u);
  }
  // Mode E: two service blocks and the CRC over 108 bits completed by four zero bits.
  TxConfig e;
  e.mode = 4;
  e.mscQam = 16;
  e.sampleRate = 192000;
  e = Normalised(e);
  Bits b = BuildFacBits(e, 1, 0);
  ASSERT_EQ(b.size(), 116u);
  drm::rx::Crc crc(drm::rx::CrcKind::Crc8);
  for (int i = 0; i < 108; ++i) crc.pushBit(b[i] != 0);
  crc.pushBits(0, 4);
  EXPECT_TRUE(crc.check(static_cast<std::int32_t>(Field(b, 108, 8))));
  EXPECT_EQ(Field(b, 3, 1), 1u);
  EXPECT_EQ(Field(b, 18, 1), 1u);  // toggle of frame 1
}

TEST(DrmTxContentTest, SdcBlockHoldsTheEntitiesUnderAGoodCrc) {
  TxConfig c;
  ServiceConfig s;
  s.serviceId = 0xE00003;
  s.label = "H12 C SO3";
  s.audio.sbr = false;
  s.audio.sampleRateCode = 1;
  s.languageCode = "eng";
  s.countryCode = "gb";
  c.services = {s};
  c.streams = {StreamConfig{0, 459, {}}};
  c = Normalised(c);
  auto ents = AllEntities(c);
  ASSERT_EQ(ents.size(), 4u);  // multiplex, audio, label, language
  std::vector<int> sent;
  Bits b = BuildSdcBits(3, ents, 630, &sent);
  ASSERT_EQ(b.size(), 630u);
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 2, 3}));
  const int n = SdcDataBytes(630);
  EXPECT_EQ(n, 76);
  EXPECT_EQ(Field(b, 0, 4), 3u);
  drm::rx::Crc crc(drm::rx::CrcKind::Crc16);
  crc.pushBits(0, 4);
  for (int i = 0; i < 4 + 8 * n; ++i) crc.pushBit(b[i] != 0);
  EXPECT_TRUE(crc.check(static_cast<std::int32_t>(Field(b, 4 + 8 * n, 16))));
  // Walk the entities: header = length (7), version (1), type (4); body 4 + 8 L bits.
  std::vector<int> types;
  int pos = 4;
  while (pos + 16 <= 4 + 8 * n) {
    const int len = static_cast<int>(Field(b, pos, 7));
    const int type = static_cast<int>(Field(b, pos + 8, 4));
    if (len == 0 && type == 0 && Field(b, pos + 7, 1) == 0) break;
    types.push_back(type);
    if (type == 1) {
      std::string label;
      for (int i = 0; i < len; ++i) label += static_cast<char>(Field(b, pos + 16 + 8 * i, 8));
      EXPECT_EQ(label, "H12 C SO3");
    }
    if (type == 0) {
      EXPECT_EQ(Field(b, pos + 16 + 12, 12), 459u);  // stream 0 part B length
    }
    pos += 16 + 8 * len;
  }
  EXPECT_EQ(types, (std::vector<int>{0, 9, 1, 12}));
  // A block too small for the label leaves it out but still carries the multiplex description.
  Bits small = BuildSdcBits(0, ents, 20 + 8 * 12, &sent);
  EXPECT_EQ(sent.front(), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 2), 0);
}

TEST(DrmTxContentTest, MultiplexFramePutsPartAOfAllStreamsFirst) {
  std::vector<std::vector<std::uint8_t>> a = {{0x11}, {0x22, 0x23}};
  std::vector<std::vector<std::uint8_t>> b = {{0x33}, {0x44}};
  Bits bits = BuildMscBits(a, b, 48);
  EXPECT_EQ(PackBits(bits), (std::vector<std::uint8_t>{0x11, 0x22, 0x23, 0x33, 0x44, 0x00}));
  EXPECT_THROW(BuildMscBits(a, b, 32), std::invalid_argument);
  EXPECT_EQ(UnpackBytes(PackBits(bits)), bits);
}

TEST(DrmTxContentTest, ConfigurationsOutsideTheStandardAreRejected) {
  auto bad = [](auto mutate) {
    TxConfig c;
    mutate(c);
    EXPECT_THROW(Normalised(c), std::invalid_argument);
  };
  bad([](TxConfig& c) { c.mode = 2, c.occupancy = 0; });
  bad([](TxConfig& c) { c.mode = 5; });
  bad([](TxConfig& c) { c.mscQam = 4; });
  bad([](TxConfig& c) { c.mode = 4, c.sampleRate = 48000, c.mscQam = 16; });
  bad([](TxConfig& c) { c.mode = 4, c.sampleRate = 192000, c.mscQam = 16, c.shortInterleaving = true; });
  bad([](TxConfig& c) { c.services.assign(5, ServiceConfig{}); });
  bad([](TxConfig& c) {
    ServiceConfig d;
    d.isData = true;
    c.services.assign(4, ServiceConfig{});
    c.services[0] = d;  // 3 audio + 1 data is fine, so make it 1 audio + 3 data + 1: no code
    c.services.push_back(d);
  });
  EXPECT_EQ(ServicesCode(1, 4), -1);
  EXPECT_EQ(ServicesCode(4, 0), 0);
  EXPECT_EQ(ServicesCode(0, 4), 15);
}

}  // namespace
}  // namespace drm::testtx
