/*
 * Checks the multilevel decoder against a separate transmitter. Small builders make MSC, SDC and
 * FAC requests; the first tests ask compute() for the part lengths and puncturing of each, with no
 * signal involved. The later ones encode random bits, add Gaussian noise and pass the cells to a
 * configured MlcDecoder, whose output is compared with the sent bits, with a second decoder set up
 * differently, or with a known pattern. Reported counters such as passesRun and reweightedCells
 * show which path a decode took. The random generators have fixed seeds, so adding or moving a
 * draw changes the signal of everything after it in the same test.
 */
#include "drm/rx/MlcDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "drm/rx/Crc.h"
#include "drm/rx/SuperframeLayout.h"
#include "testkit/drmtx/Coding.h"

namespace drm::rx {
namespace {

using Bits = std::vector<std::uint8_t>;

// Holds one bit per byte, the form the encoder takes and the decoder writes. Each call advances
// the caller's generator, so successive blocks differ.
Bits MlcRandomBits(std::size_t n, std::mt19937& rng) {
  Bits b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng() & 1u);
  return b;
}

// Part A's length is in bytes while the frame size is in cells. Iteration limit and weighting mode
// are left at their defaults; tests that need others change them on the returned object.
MlcParameters Msc(int mode, unsigned qam, int protA, int protB, std::int64_t partA, int cells) {
  MlcParameters p;
  p.channel = kMlcChannelMsc;
  p.mode = ModeFromCode(mode);
  p.qam = qam;
  p.protection.protectionA = protA;
  p.protection.protectionB = protB;
  p.protection.partABytes = partA;
  p.cells = cells;
  return p;
}

MlcParameters Sdc(int mode, int sdcMode, int cells) {
  MlcParameters p;
  p.channel = kMlcChannelSdc;
  p.mode = ModeFromCode(mode);
  p.sdcMode = sdcMode;
  p.cells = cells;
  return p;
}

// Sets no cell count: the FAC block size is fixed by the mode, 65 cells in modes 0 to 3 and 244 in
// mode 4, so a test must not read p.cells for this channel.
MlcParameters Fac(int mode) {
  MlcParameters p;
  p.channel = kMlcChannelFac;
  p.mode = ModeFromCode(mode);
  return p;
}

// The test transmitter's coding for the same request (written independently from the standard).
testtx::ChannelCoding TxCoding(const MlcParameters& p) {
  if (p.channel == kMlcChannelFac) return testtx::FacCoding(ModeCode(p.mode));
  // In mode E the SDC stays 4-QAM and sdcMode 1 picks the lower code rate instead; in the other
  // modes sdcMode chooses between 16-QAM (0) and 4-QAM (1).
  if (p.channel == kMlcChannelSdc)
    return testtx::SdcCoding(ModeCode(p.mode), p.mode == RobustnessMode::E ? 4 : (p.sdcMode == 0 ? 16 : 4),
                             p.mode == RobustnessMode::E && p.sdcMode == 1, p.cells);
  return testtx::MscCoding(ModeCode(p.mode), static_cast<int>(p.qam), p.protection.protectionA, p.protection.protectionB,
                           static_cast<int>(p.protection.partABytes), p.cells);
}

// Cells of one encoded block with complex Gaussian noise at `snrDb` (unit mean cell power).
std::vector<MlcCell> Transmit(const testtx::ChannelCoding& coding, const Bits& bits, double snrDb,
                              std::mt19937& rng, double weight = 1.0) {
  const auto tx = testtx::EncodeChannel(coding, bits);
  std::vector<MlcCell> cells;
  // The noise power 10^(-snr/10) is split evenly between the real and imaginary parts, hence the
  // 0.5. At 20 dB the power is 0.01 and sigma is sqrt(0.005), about 0.071. Infinite SNR gives
  // exactly 0, so the cells stay the ideal points.
  const double sigma = std::isinf(snrDb) ? 0.0 : std::sqrt(0.5 * std::pow(10.0, -snrDb / 10.0));
  std::normal_distribution<double> g(0.0, 1.0);
  // The noise is drawn even when sigma is 0, so a noise-free block uses up the generator just as a
  // noisy one does.
  for (const auto& c : tx) cells.push_back({c.real() + sigma * g(rng), c.imag() + sigma * g(rng), weight});
  return cells;
}

// Runs over the length of the first argument, so the second must be at least as long.
int BitErrors(const Bits& a, const Bits& b) {
  int e = 0;
  for (std::size_t i = 0; i < a.size(); ++i) e += a[i] != b[i];
  return e;
}

// Checks part lengths that can be worked out by hand. A level sends 2 bits per cell; part B gives
// up 12 of them to the tail, and the rest is cut to whole groups of the code rate's denominator.
// What is left over is tailIndex.
TEST(MlcParametersTest, PartLengthsOfTheStandardsExamples) {
  MlcCoding c;
  // With 2337 cells a level sends 4674 bits, 4662 without the tail. Rates 1/3 and 2/3 divide that
  // evenly into 1554 and 3108 bits; rate 4/5 fits 932 groups of 5, giving 3728 bits and a
  // remainder of 2.
  ASSERT_TRUE(Msc(1, 64, 0, 1, 0, 2337).compute(c));
  EXPECT_EQ(c.cellsA, 0);
  EXPECT_EQ(c.cellsB, 2337);
  const int bitsB[] = {1554, 3108, 3728}, tails[] = {0, 0, 2};
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(c.levels[l].bitsB, bitsB[l]);
    EXPECT_EQ(c.levels[l].tailIndex, tails[l]);
    EXPECT_EQ(PuncturingPattern(c.levels[l]).transmittedBits, 4674u);
  }

  // 100 bytes are 800 bits. 268 cells give part A 536 sent bits per level, which at rates 1/4, 1/2
  // and 3/4 carry 134 + 268 + 402 = 804, the first total to reach 800 in steps of 4 cells. Part B
  // keeps 2069 cells: 4138 - 12 = 4126, which leaves 1 over at each level's rate.
  ASSERT_TRUE(Msc(1, 64, 0, 1, 100, 2337).compute(c));
  EXPECT_EQ(c.cellsA, 268);
  EXPECT_EQ(c.cellsB, 2069);
  const int a2[] = {134, 268, 402}, b2[] = {1375, 2750, 3300};
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(c.levels[l].bitsA, a2[l]);
    EXPECT_EQ(c.levels[l].bitsB, b2[l]);
    EXPECT_EQ(c.levels[l].tailIndex, 1);
  }

  // 2 * 7460 - 12 = 14908: rate 1/6 gives 2484 bits with 4 left over, rate 1/2 gives 7454 with
  // none.
  ASSERT_TRUE(Msc(4, 16, 0, 0, 0, 7460).compute(c));
  EXPECT_EQ(c.levels[0].bitsB, 2484);
  EXPECT_EQ(c.levels[1].bitsB, 7454);
  EXPECT_EQ(c.levels[0].tailIndex, 4);
  EXPECT_EQ(c.levels[1].tailIndex, 0);
  EXPECT_EQ(c.levels[0].tailMode, 2);

  // 2 * 322 - 12 = 632 bits: 210 at rate 1/3 and 420 at 2/3, each with 2 left over. The 4-QAM
  // variant below has a single level at rate 1/2, so 316.
  ASSERT_TRUE(Sdc(1, 0, 322).compute(c));
  EXPECT_EQ(c.levelCount, 2);
  EXPECT_EQ(c.levels[0].bitsB, 210);
  EXPECT_EQ(c.levels[1].bitsB, 420);
  EXPECT_EQ(c.levels[0].tailIndex, 2);
  EXPECT_EQ(c.levels[1].tailIndex, 2);
  ASSERT_TRUE(Sdc(1, 1, 322).compute(c));
  EXPECT_EQ(c.totalBitsB, 316);
  ASSERT_TRUE(Sdc(4, 0, 936).compute(c));
  EXPECT_EQ(c.totalBitsB, 930);
  ASSERT_TRUE(Sdc(4, 1, 936).compute(c));
  EXPECT_EQ(c.totalBitsB, 465);
  ASSERT_TRUE(Fac(0).compute(c));
  EXPECT_EQ(c.totalBitsB, 72);
  EXPECT_EQ(c.cellsB, 65);
  ASSERT_TRUE(Fac(4).compute(c));
  EXPECT_EQ(c.totalBitsB, 116);
  EXPECT_EQ(c.cellsB, 244);
}

TEST(MlcParametersTest, RejectsUndefinedRequests) {
  MlcCoding c;
  EXPECT_FALSE(Msc(0, 4, 0, 0, 0, 1000).compute(c));   // 4-QAM MSC only in mode E
  EXPECT_FALSE(Msc(4, 64, 0, 0, 0, 1000).compute(c));  // 64-QAM not in mode E
  EXPECT_FALSE(Msc(0, 16, 0, 2, 0, 1000).compute(c));  // 16-QAM has two protection levels
  EXPECT_FALSE(Msc(0, 16, 2, 0, 10, 1000).compute(c));
  EXPECT_TRUE(Msc(0, 16, 2, 0, 0, 1000).compute(c));   // part A protection unused without part A
  EXPECT_FALSE(Msc(0, 64, 0, 0, -1, 1000).compute(c));
  EXPECT_FALSE(Msc(0, 64, 0, 0, 0, 100001).compute(c));
  // Five cells send 10 bits per level, fewer than the 12 the tail needs, so no part B fits. The
  // SDC request with 5 cells fails in the same way.
  EXPECT_FALSE(Msc(0, 64, 0, 0, 0, 5).compute(c));
  EXPECT_FALSE(Sdc(0, 2, 100).compute(c));
  EXPECT_FALSE(Sdc(0, 0, 5).compute(c));
  MlcParameters bad = Fac(0);
  bad.channel = 3;
  EXPECT_FALSE(bad.compute(c));

  // The same decoder takes several refused requests in a row and must still count as unconfigured
  // at the end.
  MlcDecoder dec;
  MlcParameters w = Msc(4, 16, 0, 0, 0, 7460);
  w.weightingMode = 1;
  EXPECT_FALSE(dec.configure(w));  // reweighting only for the MSC outside mode E
  w = Msc(0, 64, 0, 0, 0, 1259);
  w.mscIterations = 9;
  EXPECT_FALSE(dec.configure(w));
  // Puts the iteration count back to an accepted value so that the missing mode is the only reason
  // left for a refusal.
  w.mscIterations = 4;
  w.mode = RobustnessMode::None;
  EXPECT_FALSE(dec.configure(w));
  EXPECT_FALSE(dec.configured());
}

// Every coding the receiver can meet: each level's punctured code fills exactly 2 (N1 + N2) bits.
TEST(MlcParametersTest, EveryCodingFillsItsCellsExactly) {
  int checked = 0;
  for (int mode = 0; mode < 5; ++mode) {
    for (int so = 0; so < 6; ++so) {
      const auto layout = buildSuperframeLayout(ModeFromCode(mode), so, mode == 4 ? 192000 : 48000);
      // Not each pairing of mode and occupancy has a layout; those without one are passed over.
      if (!layout) continue;
      std::vector<MlcParameters> requests = {Fac(mode), Sdc(mode, 0, layout->sdcCellsPerSuperframe),
                                             Sdc(mode, 1, layout->sdcCellsPerSuperframe)};
      const unsigned qams[2] = {mode == 4 ? 4u : 16u, mode == 4 ? 16u : 64u};
      const int cells = layout->mscCellsPerFrame;
      for (unsigned qam : qams) {
        // Outside mode E, 16-QAM has two protection levels; the other MSC constellations have
        // four. Asking for more would be refused for that reason and not for the length of part A.
        const int protections = (qam == 16 && mode != 4) ? 2 : 4;
        for (int pb = 0; pb < protections; ++pb) {
          for (int pa = 0; pa < protections; ++pa) {
            // Part A lengths from none up to past the frame, with a prime stride.
            for (int x = 0; x <= cells; x += (pa == 0 ? 97 : 389)) requests.push_back(Msc(mode, qam, pa, pb, x, cells));
          }
        }
      }
      for (const MlcParameters& p : requests) {
        MlcCoding c;
        if (!p.compute(c)) {
          // Only a part A that leaves part B fewer than six cells is refused: it must come close
          // to what the whole frame carries at part A's protection.
          MlcParameters whole = p;
          // Moves part A's protection onto a part B that fills the frame, so totalBitsB becomes
          // the number of bits the whole frame holds at that protection.
          whole.protection.partABytes = 0;
          whole.protection.protectionB = p.protection.protectionA;
          MlcCoding w;
          ASSERT_TRUE(whole.compute(w));
          // The 600 bits allow for the six cells part B must keep and for rounding. A refusal with
          // a part A much shorter than the frame fails here.
          ASSERT_GT(8 * p.protection.partABytes, w.totalBitsB - 600) << mode << "/" << so << " qam " << p.qam;
          continue;
        }
        ASSERT_GE(c.cellsA, 0);
        // FAC requests carry no cell count, so their fixed block sizes stand in for it.
        ASSERT_EQ(c.cellsA + c.cellsB, p.channel == kMlcChannelFac ? (mode == 4 ? 244 : 65) : p.cells);
        for (int l = 0; l < c.levelCount; ++l) {
          ASSERT_EQ(PuncturingPattern(c.levels[l]).transmittedBits, 2u * static_cast<unsigned>(c.cellsA + c.cellsB))
              << mode << "/" << so << " channel " << p.channel << " qam " << p.qam << " prot "
              << p.protection.protectionA << "/" << p.protection.protectionB << " partA " << p.protection.partABytes
              << " level " << l;
          if (c.cellsA > 0) {
            // Part A has no tail, so its rate must hold exactly. Cross-multiplying avoids a
            // truncating division: the 134 bits at rate 1/4 in 268 cells give 134 * 4 = 2 * 268 *
            // 1 = 536.
            ASSERT_EQ(c.levels[l].bitsA * c.levels[l].rateADen, 2 * c.cellsA * c.levels[l].rateANum);
          }
        }
        ++checked;
      }
    }
  }
  // Guards against an empty run: if layouts or requests were refused wholesale, the loop above
  // would check nothing and still pass.
  EXPECT_GT(checked, 1000);
}

struct RoundTrip {
  const char* name;
  MlcParameters p;
};

// Names repeat across protection levels; the trace in the round-trip test adds the protection
// numbers to tell them apart.
std::vector<RoundTrip> RoundTrips() {
  std::vector<RoundTrip> r = {
      {"FAC A", Fac(0)},
      {"FAC D", Fac(3)},
      {"FAC E", Fac(4)},
      {"SDC B 16-QAM", Sdc(1, 0, 322)},
      {"SDC A 4-QAM", Sdc(0, 1, 405)},
      {"SDC E 1/2", Sdc(4, 0, 936)},
      {"SDC E 1/4", Sdc(4, 1, 936)},
  };
  // MSC: every protection level of every constellation, with and without part A.
  for (int pb = 0; pb < 4; ++pb) {
    r.push_back({"MSC B 64-QAM", Msc(1, 64, 0, pb, 0, 2337)});
    // Pairing pb with 3 - pb gives the two parts different protection in each entry while both go
    // through all four levels. Mixing up the parts' rates would then show.
    r.push_back({"MSC A 64-QAM part A", Msc(0, 64, pb, 3 - pb, 120, 2959)});
    r.push_back({"MSC E 4-QAM", Msc(4, 4, 0, pb, 0, 7460)});
    // The part A length is 0, 50, 100 and 150 bytes, so the first entry has no part A and the
    // others do.
    r.push_back({"MSC E 16-QAM", Msc(4, 16, pb, pb, pb * 50, 7460)});
  }
  for (int pb = 0; pb < 2; ++pb) {
    r.push_back({"MSC C 16-QAM", Msc(2, 16, 0, pb, 0, 1844)});
    r.push_back({"MSC D 16-QAM part A", Msc(3, 16, 1 - pb, pb, 40, 1226)});
  }
  return r;
}

// One decoder is reconfigured for each coding in turn, so state left over from an earlier, larger
// or differently coded block would show up as errors.
TEST(MlcDecoderTest, RoundTripsThroughTheTestTransmitter) {
  std::mt19937 rng(21);
  MlcDecoder dec;
  for (const RoundTrip& rt : RoundTrips()) {
    for (double snr : {static_cast<double>(INFINITY), 20.0}) {
      SCOPED_TRACE(std::string(rt.name) + " prot " + std::to_string(rt.p.protection.protectionA) + "/" +
                   std::to_string(rt.p.protection.protectionB) + " snr " + std::to_string(snr));
      ASSERT_TRUE(dec.configure(rt.p));
      const auto coding = TxCoding(rt.p);
      // Both sides work out the block sizes on their own. They must agree before a comparison of
      // bits means anything.
      ASSERT_EQ(coding.totalBits(), dec.outputBits());
      ASSERT_EQ(coding.cells(), dec.coding().cellsA + dec.coding().cellsB);
      const Bits bits = MlcRandomBits(static_cast<std::size_t>(coding.totalBits()), rng);
      const auto cells = Transmit(coding, bits, snr, rng);
      // 9 is not a bit value, so a position the decoder leaves unwritten counts as an error.
      Bits out(bits.size(), 9);
      ASSERT_TRUE(dec.decode(cells.data(), cells.size(), 30.0, out.data(), out.size()));
      if (std::isinf(snr)) {
        EXPECT_EQ(out, bits);
      } else {
        // The weakest rates (8/9 on 64-QAM) may leave a few errors at 20 dB.
        const bool strong = rt.p.qam != 64 || rt.p.protection.protectionB < 3;
        // The loose limit is one error in 200 bits and applies to 64-QAM at protection 3; the rest
        // must decode without error.
        EXPECT_LE(BitErrors(out, bits), strong ? 0 : static_cast<int>(bits.size() / 200));
      }
    }
  }
}

// The gain is applied to the cell weights alone; the points themselves stay put. The scaled
// results are compared with an unscaled decode, not with the sent bits, so any errors left by the
// noise must be the same ones.
TEST(MlcDecoderTest, DecisionsDoNotDependOnInputGain) {
  std::mt19937 rng(22);
  MlcDecoder dec;
  const MlcParameters p = Msc(0, 64, 1, 1, 0, 2959);
  ASSERT_TRUE(dec.configure(p));
  const auto coding = TxCoding(p);
  const Bits bits = MlcRandomBits(static_cast<std::size_t>(coding.totalBits()), rng);
  auto cells = Transmit(coding, bits, 14.0, rng);
  Bits ref(bits.size());
  ASSERT_TRUE(dec.decode(cells.data(), cells.size(), 5.0, ref.data(), ref.size()));
  for (double scale : {0.01, 100.0}) {
    auto scaled = cells;
    for (auto& c : scaled) c.weight *= scale;
    Bits out(bits.size());
    ASSERT_TRUE(dec.decode(scaled.data(), scaled.size(), 5.0, out.data(), out.size()));
    EXPECT_EQ(out, ref) << "weight scale " << scale;
  }
}

TEST(MlcDecoderTest, IterationsLowerTheBitErrorRate) {
  std::mt19937 rng(23);
  struct Case {
    MlcParameters p;
    double snr;
  };
  // Near each coding's threshold: a single pass leaves errors that iterating removes.
  const Case cases[] = {{Msc(1, 64, 0, 0, 0, 2337), 13.0}, {Msc(1, 64, 0, 0, 0, 2337), 14.0},
                        {Msc(1, 64, 0, 1, 0, 2337), 14.0}, {Msc(2, 16, 0, 1, 0, 1844), 10.0}};
  for (const Case& c : cases) {
    const auto coding = TxCoding(c.p);
    long errorsNone = 0, errorsIterated = 0;
    MlcDecoder none, iterated;
    MlcParameters p0 = c.p;
    // Zero iterations leave the single first pass. The other decoder keeps the default limit, and
    // both get the same noisy cells.
    p0.mscIterations = 0;
    ASSERT_TRUE(none.configure(p0));
    ASSERT_TRUE(iterated.configure(c.p));
    for (int frame = 0; frame < 3; ++frame) {
      const Bits bits = MlcRandomBits(static_cast<std::size_t>(coding.totalBits()), rng);
      const auto cells = Transmit(coding, bits, c.snr, rng);
      Bits a(bits.size()), b(bits.size());
      // The SNR passed in keeps the full iteration limit (it is capped from 12 dB up).
      ASSERT_TRUE(none.decode(cells.data(), cells.size(), 5.0, a.data(), a.size()));
      ASSERT_TRUE(iterated.decode(cells.data(), cells.size(), 5.0, b.data(), b.size()));
      errorsNone += BitErrors(a, bits);
      errorsIterated += BitErrors(b, bits);
    }
    SCOPED_TRACE("qam " + std::to_string(c.p.qam) + " prot " + std::to_string(c.p.protection.protectionB) + " snr " +
                 std::to_string(c.snr) + ": " + std::to_string(errorsIterated) + " vs " + std::to_string(errorsNone));
    // The single pass must fail often enough to make the ratio below meaningful; without this, a
    // handful of errors could decide it.
    EXPECT_GT(errorsNone, 20);
    // Iterating must at least halve the errors: 30 against 61 passes, 31 against 61 does not.
    EXPECT_LT(errorsIterated * 2, errorsNone);
  }
}

TEST(MlcDecoderTest, IterationCountFollowsSnr) {
  std::mt19937 rng(24);
  MlcDecoder dec;
  MlcParameters p = Msc(1, 64, 0, 1, 0, 2337);
  p.weightingMode = 1;
  ASSERT_TRUE(dec.configure(p));
  const auto coding = TxCoding(p);
  const Bits bits = MlcRandomBits(static_cast<std::size_t>(coding.totalBits()), rng);
  const auto cells = Transmit(coding, bits, 24.0, rng);
  std::vector<std::uint32_t> tags(cells.size());
  // A tag holds a symbol number above the low ten bits and a position within the symbol in them.
  // With 200 cells per symbol, cell 450 becomes 2 * 1024 + 50 = 2098.
  for (std::size_t i = 0; i < tags.size(); ++i) tags[i] = static_cast<std::uint32_t>((i / 200) * 1024 + i % 200);
  Bits out(bits.size());
  struct Case {
    double snr;
    std::uint32_t iterations;
  };
  // The iteration count depends on the SNR passed to decode(), not on the noise in the cells,
  // which are the same each time. An SNR that is not a number gets the full limit of 4.
  for (const Case& c : {Case{20.0, 1}, Case{15.0, 2}, Case{5.0, 4}, Case{NAN, 4}}) {
    ASSERT_TRUE(dec.decode(cells.data(), tags.data(), cells.size(), c.snr, out.data(), out.size()));
    EXPECT_EQ(dec.iterationsUsed, c.iterations) << c.snr;
    // The first pass is not an iteration, so a limit of 4 allows up to five passes. The lower
    // bound asks for at least one pass after the first.
    EXPECT_LE(dec.passesRun, c.iterations + 1);
    EXPECT_GE(dec.passesRun, 2u);
  }
  // Weighting is still switched on here, but with one pass there is no later one to use new
  // weights; reweightedCells then reads -1, which is distinct from 0 cells found.
  p.mscIterations = 0;
  ASSERT_TRUE(dec.configure(p));
  ASSERT_TRUE(dec.decode(cells.data(), tags.data(), cells.size(), 5.0, out.data(), out.size()));
  EXPECT_EQ(dec.passesRun, 1u);
  EXPECT_EQ(dec.reweightedCells, -1);
  EXPECT_EQ(out, bits);
}

TEST(MlcDecoderTest, SettledFirstPassGivesTheBitsOfEveryPass) {
  // A first pass that settles the block ends the decode; the bits must be those of a decoder that
  // runs every pass, at every SNR and with uneven and zero channel-state weights.
  std::mt19937 rng(31);
  for (const MlcParameters& p : {Msc(4, 16, 0, 1, 0, 1800), Msc(4, 16, 0, 3, 0, 1800), Msc(1, 64, 0, 1, 0, 2337),
                                 Msc(1, 16, 0, 1, 40, 2337)}) {
    MlcDecoder fast, full;
    // Switching off the early stop makes this decoder the reference that runs its passes even when
    // the first one has settled the block.
    full.earlyStop = false;
    ASSERT_TRUE(fast.configure(p));
    ASSERT_TRUE(full.configure(p));
    const auto coding = TxCoding(p);
    int settled = 0;
    int iterated = 0;
    for (const double snr : {40.0, 26.0, 20.0, 16.0, 12.0, 9.0}) {
      for (int block = 0; block < 3; ++block) {
        const Bits bits = MlcRandomBits(static_cast<std::size_t>(coding.totalBits()), rng);
        auto cells = Transmit(coding, bits, snr, rng);
        std::uniform_real_distribution<double> w(0.3, 2.0);
        for (auto& c : cells) c.weight = w(rng);
        // A cell of weight 0 says nothing about its bits, so the third block of each SNR must take
        // the longer path even at 40 dB.
        if (block == 2) cells[cells.size() / 3].weight = 0.0;
        Bits a(bits.size()), b(bits.size());
        ASSERT_TRUE(fast.decode(cells.data(), cells.size(), 5.0, a.data(), a.size()));
        ASSERT_TRUE(full.decode(cells.data(), cells.size(), 5.0, b.data(), b.size()));
        EXPECT_EQ(a, b) << "qam " << p.qam << " prot " << p.protection.protectionB << " snr " << snr << " block "
                        << block;
        settled += fast.passesRun == 1;
        iterated += fast.passesRun > 1;
        if (block == 2) {
          EXPECT_GT(fast.passesRun, 1u) << "a zero-weight cell leaves a tie: no settling";
        }
      }
    }
    // Both paths must have been taken for each coding, or the comparison of outputs would prove
    // little. The zero-weight blocks alone supply six iterated decodes; the settled ones have to
    // come from the other blocks.
    EXPECT_GT(settled, 0) << "qam " << p.qam;
    EXPECT_GT(iterated, 0) << "qam " << p.qam;
  }
}

TEST(MlcDecoderTest, ReweightingDiscountsJammedSymbols) {
  // 20 symbols of 117 cells; every sixth symbol is hit by interference the channel-state weights
  // do not show. Reweighting finds those cells after the first pass and lowers their weight.
  const MlcParameters base = Msc(1, 64, 0, 0, 0, 2337);
  const auto coding = TxCoding(base);
  long errors[2] = {0, 0};
  for (std::uint32_t mode : {0u, 1u}) {
    MlcParameters p = base;
    p.weightingMode = mode;
    MlcDecoder dec;
    ASSERT_TRUE(dec.configure(p));
    // Seeding inside the loop gives both modes the same bits, noise and interference, so the
    // difference in errors comes from the weighting alone.
    std::mt19937 rng(25);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int frame = 0; frame < 3; ++frame) {
      const Bits bits = MlcRandomBits(static_cast<std::size_t>(coding.totalBits()), rng);
      auto cells = Transmit(coding, bits, 16.0, rng);
      std::vector<std::uint32_t> tags(cells.size());
      for (std::size_t i = 0; i < cells.size(); ++i) {
        // 2337 cells make 19 full symbols of 117 and a last one of 114. The counter starts 8 below
        // 2^22, so symbol 8 wraps to 0 in the middle of the block.
        const std::size_t symbol = i / 117;
        // Symbol counters near the 22-bit wrap: differences are taken modulo 2^22.
        tags[i] = static_cast<std::uint32_t>(((symbol + 0x3FFFF8u) & 0x3FFFFFu) * 1024 + i % 117);
        // The interference adds an average power of 2 * 0.36 = 0.72 to a cell, against about 0.025
        // for the noise at 16 dB. The weights stay at 1, so only the decoded result can reveal it.
        if (symbol % 6 == 1) {
          cells[i].re += 0.6 * g(rng);
          cells[i].im += 0.6 * g(rng);
        }
      }
      Bits out(bits.size());
      ASSERT_TRUE(dec.decode(cells.data(), tags.data(), cells.size(), 5.0, out.data(), out.size()));
      errors[mode] += BitErrors(out, bits);
      if (mode == 1) {
        EXPECT_GE(dec.reweightedCells, 3 * 117 + 114);  // the jammed symbols 1, 7, 13, 19, and few others
        EXPECT_LT(dec.reweightedCells, 4 * 117 + 100);
      } else {
        EXPECT_EQ(dec.reweightedCells, -1);
      }
    }
  }
  // Integer form of "fewer than two thirds of the errors": 199 against 300 passes, 200 against 300
  // does not.
  EXPECT_LT(errors[1] * 3, errors[0] * 2) << errors[1] << " vs " << errors[0];
}

TEST(MlcDecoderTest, BucketThresholdFollowsTheBinomialTail) {
  MlcDecoder dec;
  // Counts of 0 and 4097 give the floor value 2.0, which the loop below also expects as the lower
  // limit.
  EXPECT_EQ(dec.bucketThreshold(0), 2.0);
  EXPECT_EQ(dec.bucketThreshold(4097), 2.0);
  // k = 1: (1 - c) = 0.001; k = 2: 1 - c^2 = 0.001.
  EXPECT_NEAR(dec.bucketThreshold(1), -std::log2(0.001), 1e-6);
  EXPECT_NEAR(dec.bucketThreshold(2), -std::log2(1.0 - std::sqrt(0.999)), 1e-6);
  double prev = 1e9;
  // The thresholds must not rise along this list. 2 is left out because its value, about 10.97,
  // lies above the 9.97 for 1.
  for (int k : {1, 3, 10, 30, 100, 400}) {
    const double f = dec.bucketThreshold(k);
    EXPECT_LE(f, prev) << k;
    EXPECT_GE(f, 2.0);
    prev = f;
  }
}

// A hook that returns false does not make decode() fail: the call succeeds but delivers zero data
// with check bits that do not match, so whoever checks the CRC drops the block.
TEST(MlcDecoderTest, HookVetoYieldsAFacThatFailsItsCrc) {
  for (int mode : {0, 4}) {
    MlcDecoder dec;
    ASSERT_TRUE(dec.configure(Fac(mode)));
    int calls = 0;
    dec.levelHook = [&](const MlcLevelHookCall& call) {
      ++calls;
      EXPECT_EQ(call.channel, kMlcChannelFac);
      // Two soft values per cell: 2 * 244 = 488 in mode E and 2 * 65 = 130 otherwise.
      EXPECT_EQ(call.softCount, mode == 4 ? 488u : 130u);
      EXPECT_EQ(call.rateIndex, mode == 4 ? 0 : 6);
      EXPECT_EQ(call.interleaved, 1);
      return false;
    };
    std::vector<MlcCell> cells(mode == 4 ? 244 : 65, MlcCell{0.7, -0.7, 1.0});
    Bits out(dec.outputBits(), 9);
    ASSERT_TRUE(dec.decode(cells.data(), cells.size(), 10.0, out.data(), out.size()));
    EXPECT_EQ(calls, 1);
    // The last 8 bits are the CRC, leaving 64 data bits in mode A and 108 in mode E.
    const std::size_t data = out.size() - 8;
    for (std::size_t i = 0; i < data; ++i) ASSERT_EQ(out[i], 0) << i;
    unsigned last = 0;
    for (std::size_t i = data; i < out.size(); ++i) last = (last << 1) | out[i];
    EXPECT_EQ(last, mode == 4 ? 0x9Du : 0x16u);
    Crc crc(CrcKind::Crc8);
    for (std::size_t i = 0; i < data; ++i) crc.pushBit(false);
    // In mode E the CRC also runs over four extra zero bits, which brings the 108 data bits to
    // 112, or 14 whole bytes.
    if (mode == 4) crc.pushBits(0, 4);
    EXPECT_FALSE(crc.check(static_cast<std::int32_t>(last)));
  }
}

TEST(MlcDecoderTest, HookThatDecodesReplacesTheViterbi) {
  std::mt19937 rng(26);
  MlcDecoder dec;
  const MlcParameters p = Sdc(1, 0, 322);
  ASSERT_TRUE(dec.configure(p));
  const auto coding = TxCoding(p);
  const Bits bits = MlcRandomBits(static_cast<std::size_t>(coding.totalBits()), rng);
  const auto cells = Transmit(coding, bits, INFINITY, rng);
  // A hook with its own reference decoder (a second MlcDecoder without hook) answers each level.
  MlcDecoder plain;
  ASSERT_TRUE(plain.configure(p));
  Bits expected(bits.size());
  ASSERT_TRUE(plain.decode(cells.data(), cells.size(), 30.0, expected.data(), expected.size()));
  std::vector<int> levels;
  dec.levelHook = [&](const MlcLevelHookCall& call) {
    levels.push_back(call.level);
    // 0xFE has a lowest bit of 0, so each entry must be taken as a zero bit; a decoder using the
    // whole byte would give another result.
    for (int i = 0; i < call.outputBits; ++i) call.output[i] = 0xFE;  // only the lowest bit counts
    return true;
  };
  Bits out(bits.size());
  ASSERT_TRUE(dec.decode(cells.data(), cells.size(), 30.0, out.data(), out.size()));
  // Once per level and in ascending order: the SDC block is decoded in one pass, without
  // iterations.
  EXPECT_EQ(levels, (std::vector<int>{0, 1}));
  // All-zero level bits come out as the bare dispersal sequence.
  Bits zeros(bits.size(), 0);
  // The dispersal is still undone after the hook has answered. Applied to zeros, it leaves just
  // its own sequence, which is what the output must equal.
  EnergyDispersal(zeros.size(), 0).apply(zeros);
  EXPECT_EQ(out, zeros);
  EXPECT_EQ(expected, bits);
}

TEST(MlcDecoderTest, WrongSizesFailWithoutWriting) {
  MlcDecoder dec;
  // 65 cells and 72 bits are the right sizes for the mode A FAC configured below, so each refused
  // call after that has a single thing wrong with it.
  std::vector<MlcCell> cells(65, MlcCell{0, 0, 1});
  Bits out(72, 9);
  EXPECT_FALSE(dec.decode(cells.data(), cells.size(), 10.0, out.data(), out.size()));  // unconfigured
  ASSERT_TRUE(dec.configure(Fac(0)));
  EXPECT_FALSE(dec.decode(cells.data(), 64, 10.0, out.data(), out.size()));
  EXPECT_FALSE(dec.decode(cells.data(), cells.size(), 10.0, out.data(), 71));
  EXPECT_FALSE(dec.decode(nullptr, cells.size(), 10.0, out.data(), out.size()));
  // Checked once after all four refused calls: the 9s must have survived each of them.
  EXPECT_EQ(out, Bits(72, 9));
  dec.reset();
  EXPECT_FALSE(dec.configured());
  // The FAC settings are gone after the reset and the defaults are back, including the limit of 4
  // iterations.
  EXPECT_EQ(dec.parameters().qam, 64u);
  EXPECT_EQ(dec.parameters().mscIterations, 4u);
}

}  // namespace
}  // namespace drm::rx
