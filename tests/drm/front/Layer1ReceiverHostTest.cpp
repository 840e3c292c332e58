/*
 * Drives the receiver host the way an engine would, handing it FAC blocks, SDC blocks, levels and
 * restarts, and checks the returned verdicts, the host's counters and the shared parameters it
 * writes. The self-decoder tests encode a FAC block with the testkit's transmitter coder, wrap it
 * in a hook call and compare what the hook decodes with the bits that went in. The dump tests
 * point XDG_RUNTIME_DIR at a temporary folder, let the writers go out of scope and then check the
 * files left there.
 */
#include "drm/front/Layer1ReceiverHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "common/Clock.h"
#include "drm/front/Layer1Engine.h"
#include "drm/front/Layer1SelfDecoder.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/service/DRMParameters.h"
#include "testkit/drmtx/Coding.h"
#include "testkit/TempDir.h"
#include "testkit/drmtx/Content.h"

namespace drm {
namespace {

using Bits = std::vector<std::uint8_t>;

// GoogleTest builds a new fixture for each test, so counters and committed parameters start fresh.
// The host works on this object through a pointer, and the tests take ParamsLock before reading
// its plain fields.
class HostTest : public ::testing::Test {
 protected:
  DRMParameters params_;
};

TEST_F(HostTest, GoodFacBlockAppliesToParameters) {
  testtx::TxConfig cfg;
  testtx::ServiceConfig svc;
  svc.serviceId = 0xABCDE;
  cfg.services.push_back(svc);
  cfg = testtx::Normalised(cfg);
  Layer1ReceiverHost host(&params_, 48000, rx::RobustnessMode::None);
  host.InitsForSpectrumOccup(rx::RobustnessMode::B, 3);
  // One block for each of the three frames of a superframe; k is the frame index that must come
  // back in the verdict.
  for (int k = 0; k < 3; ++k) {
    const Bits fac = testtx::BuildFacBits(cfg, k, 0);
    const rx::FacBlockResult r = host.OnFacBlock(fac.data(), fac.size(), 1);
    EXPECT_TRUE(r.crcOk);
    EXPECT_EQ(r.frameIndex, k);
    EXPECT_EQ(r.occupancy, 3);
  }
  EXPECT_EQ(host.FacFailStreak(), 0);
  drm::ParamsLock lock(params_);
  EXPECT_EQ(params_.facStatus.count, 3);
  EXPECT_EQ(params_.facStatus.goodCount, 3);
  EXPECT_EQ(params_.services[0].serviceId, 0xABCDEu);
}

TEST_F(HostTest, FailedFacBlocksBuildTheStreak) {
  Layer1ReceiverHost host(&params_, 48000, rx::RobustnessMode::None);
  // 72 set bits have the length of a FAC block but fail its CRC, so each call adds one to both the
  // streak and the acquisition count.
  Bits bad(72, 1);
  for (int k = 0; k < 12; ++k) EXPECT_FALSE(host.OnFacBlock(bad.data(), bad.size(), 1).crcOk);
  EXPECT_EQ(host.FacFailStreak(), 12);
  EXPECT_EQ(host.FacFailAcquisition(), 12u);
  rx::StartModeRequest q;
  // A restart begins a new search, so the streak that led to it must not carry over into it.
  host.SetInStartMode(q, RestartReasonWord(rx::kRestartFacFailures), 1000);
  EXPECT_EQ(host.FacFailStreak(), 0);
}

// The verdict on a block carries the arbiter's view (equal to the committed parameters once
// they are applied, settled) and the host's state: the layout's SDC cells, a reconfiguration
// announced within 15 s and the peak input level.
TEST_F(HostTest, FacResultCarriesArbitrationAndHostState) {
  // The fake clock moves only by Advance, which makes both sides of the 15 s window exact below.
  mivo::FakeClock clock;
  params_.SetClock(clock);
  testtx::TxConfig cfg;
  cfg.services.push_back(testtx::ServiceConfig{});
  cfg = testtx::Normalised(cfg);
  Layer1ReceiverHost host(&params_, 48000, rx::RobustnessMode::None);
  host.InitsForSpectrumOccup(rx::RobustnessMode::B, 3);
  // The larger magnitude of the two is the peak and the sign is dropped: -1234 and 500 read as
  // 1234 below.
  host.TrackLevel(-1234.0, 500.0);
  const auto layout = rx::buildSuperframeLayout(rx::RobustnessMode::B, 3, 48000);
  ASSERT_TRUE(layout.has_value());
  std::vector<rx::FacBlockResult> r;
  // The blocks of a whole superframe go in before the verdict is judged; only the last one, r[2],
  // is expected to be settled.
  for (int k = 0; k < 3; ++k) {
    const Bits fac = testtx::BuildFacBits(cfg, k, 0);
    r.push_back(host.OnFacBlock(fac.data(), fac.size(), 1));
  }
  EXPECT_TRUE(r[2].crcOk);
  EXPECT_TRUE(r[2].equalsCommitted);
  EXPECT_TRUE(r[2].settled);
  EXPECT_FALSE(r[2].reacquisitionRequested);
  EXPECT_EQ(r[2].occupancyPreset, -1);
  EXPECT_EQ(r[2].reconfigurationIndex, 0);
  EXPECT_EQ(r[2].sdcCells, layout->sdcCellsPerSuperframe);
  EXPECT_EQ(r[2].inputLevel, 1234.0);
  EXPECT_FALSE(r[2].reconfigurationInProgress);
  // Writes the announcement time directly, as if a reconfiguration had been announced now. At 10 s
  // it is still in progress; at 10 + 6 = 16 s it has passed the 15 s limit.
  params_.reconfigurationAnnouncedMs.store(params_.NowMs());
  clock.Advance(std::chrono::seconds(10));
  const Bits fac = testtx::BuildFacBits(cfg, 0, 0);
  EXPECT_TRUE(host.OnFacBlock(fac.data(), fac.size(), 1).reconfigurationInProgress);
  clock.Advance(std::chrono::seconds(6));
  EXPECT_FALSE(host.OnFacBlock(fac.data(), fac.size(), 1).reconfigurationInProgress);
}

// While tracking, a good block with other channel parameters does not clear the failure
// streak; one with the committed parameters does.
TEST_F(HostTest, TrackingStreakIgnoresBlocksWithOtherParameters) {
  testtx::TxConfig cfg;
  cfg.services.push_back(testtx::ServiceConfig{});
  cfg = testtx::Normalised(cfg);
  testtx::TxConfig other = cfg;
  // Differs from the committed configuration in the occupancy alone, so its blocks have a good CRC
  // but other channel parameters.
  other.occupancy = 5;
  Layer1ReceiverHost host(&params_, 48000, rx::RobustnessMode::None);
  host.InitsForSpectrumOccup(rx::RobustnessMode::B, 3);
  // These blocks commit the parameters that later blocks are compared with.
  for (int k = 0; k < 3; ++k) {
    const Bits fac = testtx::BuildFacBits(cfg, k, 0);
    ASSERT_TRUE(host.OnFacBlock(fac.data(), fac.size(), 1).crcOk);
  }
  // From here the tracking rule holds: a good CRC alone no longer clears the streak.
  host.OnTrackingAcquired(rx::RobustnessMode::B);
  EXPECT_EQ(host.TrackingAcquiredCount(), 1u);
  Bits bad(72, 1);
  for (int k = 0; k < 3; ++k) host.OnFacBlock(bad.data(), bad.size(), 1);
  EXPECT_EQ(host.FacFailStreak(), 3);
  const Bits changed = testtx::BuildFacBits(other, 0, 0);
  const rx::FacBlockResult r = host.OnFacBlock(changed.data(), changed.size(), 1);
  EXPECT_TRUE(r.crcOk);
  EXPECT_FALSE(r.equalsCommitted);
  EXPECT_EQ(host.FacFailStreak(), 3);
  const Bits same = testtx::BuildFacBits(cfg, 1, 0);
  EXPECT_TRUE(host.OnFacBlock(same.data(), same.size(), 1).equalsCommitted);
  EXPECT_EQ(host.FacFailStreak(), 0);
}

// A block that does not apply leaves the multiplex description as it was.
TEST_F(HostTest, RejectedSdcBlockKeepsMultiplex) {
  Layer1ReceiverHost host(&params_, 48000, rx::RobustnessMode::None);
  {
    drm::ParamsLock lock(params_);
    // Recognisable lengths that the junk block must not overwrite.
    params_.multiplex.lengthA = {10, 0, 0, 0};
    params_.multiplex.lengthB = {100, 0, 0, 0};
  }
  // Four leading zero bits and then 40 bytes with every third bit set, a pattern the host must
  // refuse.
  Bits junk(4 + 8 * 40, 0);
  for (std::size_t k = 4; k < junk.size(); k += 3) junk[k] = 1;
  const rx::SdcBlockResult r = host.OnSdcBlock(junk.data(), junk.size());
  EXPECT_FALSE(r.accepted);
  drm::ParamsLock lock(params_);
  EXPECT_EQ(params_.multiplex.lengthA[0], 10);
  EXPECT_EQ(params_.multiplex.lengthB[0], 100);
  // A refused block still counts as received; only the good count stays at zero.
  EXPECT_EQ(params_.sdcStatus.count, 1);
  EXPECT_EQ(params_.sdcStatus.goodCount, 0);
}

TEST_F(HostTest, RestartWritesChannelParametersAndRunsHook) {
  Layer1ReceiverHost host(&params_, 192000, rx::RobustnessMode::E);
  // Counts the hook's calls, so that a restart which runs it twice fails as well as one that does
  // not run it.
  int hooks = 0;
  host.SetReacquisitionHook([&] { ++hooks; });
  rx::StartModeRequest q;
  q.modeE = true;
  q.mode = rx::RobustnessMode::E;
  q.occupancy = 0;
  q.mscPoints = 16;
  q.sdcPoints = 4;
  EXPECT_EQ(host.SetInStartMode(q, RestartReasonWord(rx::kRestartStart), 5), 0.0);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(params_.GetSampleRate(), 192000);
  EXPECT_EQ(params_.GetRobustnessMode(), rx::RobustnessMode::E);
  drm::ParamsLock lock(params_);
  // In mode E, 16 MSC points are stored as MSC mode 1.
  EXPECT_EQ(params_.channel.mscMode, 1);
}

TEST_F(HostTest, LevelPeriodAndCaptureFollowTheRate) {
  Layer1ReceiverHost fast(&params_, 192000, rx::RobustnessMode::None);
  // The period is a tenth of a second of input: 192000 / 10 = 19200 here and 48000 / 10 = 4800
  // below. Capture is on at 48 kHz and off at 192 kHz.
  EXPECT_EQ(fast.LevelPeriod(), 19200);
  EXPECT_FALSE(fast.CaptureOn());
  Layer1ReceiverHost native(&params_, 48000, rx::RobustnessMode::None);
  EXPECT_EQ(native.LevelPeriod(), 4800);
  EXPECT_TRUE(native.CaptureOn());
  // A full-scale peak reads 34 dBuV.
  for (int k = 0; k < 4800; ++k) native.TrackLevel(k == 10 ? 32768.0 : 0.0, 0.0);
  // The 4800 samples fill exactly one level period, so the level has been published by now. Only
  // sample 10 was non-zero, which shows that the peak counts and not the average.
  drm::ParamsLock lock(params_);
  EXPECT_NEAR(params_.front.signalLevelDbuv, 34.0, 1e-9);
}

TEST_F(HostTest, NominalBandwidthRatio) {
  Layer1ReceiverHost host(&params_, 48000, rx::RobustnessMode::None);
  // Without a known mode there is no layout to measure, and the ratio is the neutral 1.0.
  EXPECT_EQ(host.GetNominalBandwidth(rx::RobustnessMode::None, 3), 1.0);
  const auto a = rx::buildSuperframeLayout(rx::RobustnessMode::A, 3, 48000);
  ASSERT_TRUE(a.has_value());
  // Carrier spacing times carrier count, over the nominal 10 kHz channel. With an FFT of 1152 at
  // 48 kHz the spacing is about 41.67 Hz.
  EXPECT_NEAR(host.GetNominalBandwidth(rx::RobustnessMode::A, 3), double(a->carrierCount) / 1152 * 48000 / 10000, 1e-12);
  const auto e = rx::buildSuperframeLayout(rx::RobustnessMode::E, 0, 192000);
  ASSERT_TRUE(e.has_value());
  // The same ratio for mode E, taken against its nominal 100 kHz channel.
  EXPECT_NEAR(host.GetNominalBandwidth(rx::RobustnessMode::E, 0), double(e->carrierCount) / e->fftSize * 192000 / 100000, 1e-12);
}

TEST_F(HostTest, OccupancyNotesWaitForTheFirstStart) {
  Layer1ReceiverHost host(&params_, 48000, rx::RobustnessMode::None);
  host.NoteOccupancy(5);  // before any start: nothing to compare with
  host.InitsForSpectrumOccup(rx::RobustnessMode::B, 3);
  // The early note of 5 left no trace; the start's own occupancy stands.
  EXPECT_EQ(params_.GetSpectrumOccupancy(), 3);
}

// ---- self decoder ----

// A FAC block of random bits, encoded and interleaved as sent, as the hook is called for it.
struct EncodedFac {
  Bits info;
  std::vector<float> soft;
  Bits out;
  // Points into soft and out of this same object, so those vectors must not be resized, nor the
  // object copied and the original dropped, while the call is in use.
  rx::MlcLevelHookCall call{};
};

// Random bits are convolutionally encoded with puncturing, permuted and written out as soft pairs,
// and then the call is filled in to describe them. It returns void because ASSERT_EQ needs that; a
// failed assertion leaves the call unfilled.
void EncodeFac(int mode, EncodedFac& fac) {
  const testtx::ChannelCoding coding = testtx::FacCoding(mode);
  const testtx::LevelCoding& lc = coding.level[0];
  // A fixed seed gives the same block on every run.
  std::mt19937 rng(4);
  fac.info.assign(static_cast<std::size_t>(lc.bitsA + lc.bitsB), 0);
  for (auto& b : fac.info) b = rng() & 1;
  const Bits coded = testtx::ConvolutionalEncode(fac.info, testtx::PuncturingMasks(lc));
  // Each cell carries two coded bits, so any other length means the puncturing does not fit the
  // FAC's cells.
  ASSERT_EQ(coded.size(), static_cast<std::size_t>(2 * coding.cells()));
  // Bit interleaving: v[i] = u[perm[i]] (part A is empty for the FAC).
  const std::vector<int> perm = testtx::BlockPermutation(static_cast<int>(coded.size()), lc.interleaverT);
  fac.soft.clear();
  for (std::size_t i = 0; i < coded.size(); ++i) {
    // Position i on the air takes coded bit perm[i], so the decoder has to write soft pair i back
    // to place perm[i].
    const std::uint8_t b = coded[static_cast<std::size_t>(perm[i])];
    // Each bit becomes two floats: a 1 gives (1, 0) and a 0 gives (0, 1).
    fac.soft.push_back(b ? 1.f : 0.f);
    fac.soft.push_back(b ? 0.f : 1.f);
  }
  // Sized for the decoder and zeroed, so a match with info has to come from what the hook writes.
  fac.out.assign(fac.info.size(), 0);
  fac.call.channel = 0;
  fac.call.level = 0;
  fac.call.cells = coding.cells();
  fac.call.soft = fac.soft.data();
  // Counts pairs, one per coded bit; the soft array holds twice as many floats.
  fac.call.softCount = coded.size();
  fac.call.rateNum = lc.rateB.num;
  fac.call.rateDen = lc.rateB.den;
  // The flag is 0 only for an interleaver parameter of 13, although the permutation above is
  // applied in either case.
  fac.call.interleaved = lc.interleaverT != 13 ? 1 : 0;
  fac.call.outputBits = static_cast<std::int32_t>(fac.info.size());
  fac.call.output = fac.out.data();
}

// The FAC level of modes A and E, encoded with the transmitter's own coder (independent of the
// receiver's tables), decodes back to the sent bits
// through the hook.
TEST(SelfDecoderTest, DecodesAnEncodedFacLevel) {
  for (int mode : {1, 4}) {
    SCOPED_TRACE(mode);
    EncodedFac fac;
    EncodeFac(mode, fac);
    // Channel 0 is the FAC, matching call.channel; the null second argument means no dump.
    auto hook = MakeSelfDecodeHook(0, nullptr);
    ASSERT_TRUE(hook(fac.call));
    EXPECT_EQ(fac.out, fac.info);
    // A coding that no candidate reproduces is refused.
    fac.call.rateNum = 7;
    fac.call.rateDen = 9;
    // Only the rate has changed since the successful call, so the refusal is due to the rate
    // alone.
    EXPECT_FALSE(hook(fac.call));
  }
}

// Two front layers' hooks given one dump append to one pair of files: per block m, m soft pairs
// (and in the plain file the bit count and the packed bits), none overwriting the other's.
TEST(SelfDecoderTest, HooksSharingADumpAppendToOnePairOfFiles) {
  mivo::test::TempDir dir("self-dump");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards the pointer
  // serves only to tell an unset variable from an empty one.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  EncodedFac fac;
  EncodeFac(1, fac);
  {
    // The inner scope ends the hooks and the dumps before the file sizes are read.
    mivo::DiagnosticSwitches switches;
    // Only the file name is used; the folder is replaced by mivo under the runtime directory.
    switches.facSelfDecodeDump = "/elsewhere/fac.bin";
    const SelfDecodeDumps dumps = MakeSelfDecodeDumps(switches);
    ASSERT_TRUE(dumps.fac);
    EXPECT_FALSE(dumps.sdc);
    auto first = MakeSelfDecodeHook(0, dumps.fac);
    auto second = MakeSelfDecodeHook(0, dumps.fac);
    ASSERT_TRUE(first(fac.call));
    ASSERT_TRUE(second(fac.call));
  }
  if (old != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  const std::size_t pairs = fac.call.softCount;
  // A four-byte count, then two four-byte floats per pair: 130 pairs would take 4 + 1040 = 1044
  // bytes.
  const std::size_t softBytes = 4 + 8 * pairs;
  // A four-byte count, then the bits packed eight to a byte and rounded up: 72 bits take 9 bytes,
  // 73 would take 10.
  const std::size_t bitBytes = 4 + (fac.info.size() + 7) / 8;
  // Two hooks wrote one block each, hence twice the size; a writer that truncated the file would
  // leave only one block.
  EXPECT_EQ(std::filesystem::file_size(dir.path / "mivo" / "fac.bin.deint"), 2 * softBytes);
  ASSERT_EQ(std::filesystem::file_size(dir.path / "mivo" / "fac.bin"), 2 * (softBytes + bitBytes));
  std::ifstream in(dir.path / "mivo" / "fac.bin", std::ios::binary);
  std::int32_t m = 0;
  in.read(reinterpret_cast<char*>(&m), 4);
  EXPECT_EQ(static_cast<std::size_t>(m), pairs);
}

// Does no receiving; it only keeps the hooks it is given, so the installer can be run without a
// real engine.
class HookEngine : public Layer1Engine {
 public:
  void start(std::int64_t) override {}
  void process(std::int64_t, rx::Layer1Output&) override {}
  const rx::Layer1Status& status() const override { return st_; }
  std::size_t pushIq(const double*, std::size_t) override { return 0; }
  bool isReady() const override { return false; }
  std::int64_t bufferedSamples() const override { return 0; }
  std::int64_t freeInputSpace() const override { return 0; }
  std::int64_t unconsumedSamples() const override { return 0; }
  std::int64_t flushInput(std::int64_t) override { return 0; }
  void requestRestart(std::int64_t) override {}
  void restartWithOccupancyHint(std::int64_t, std::int32_t) override {}
  void setSlipDetection(bool) override {}
  // Stores the hook first and then reports whether the stored one can be called, so an empty hook
  // gives false.
  bool setFacLevelHook(rx::MlcLevelHook h) override { return static_cast<bool>(fac = std::move(h)); }
  bool setSdcLevelHook(rx::MlcLevelHook h) override { return static_cast<bool>(sdc = std::move(h)); }
  rx::MlcLevelHook fac, sdc;
  rx::Layer1Status st_;
};

// Each SDC block the host is handed goes to the dump as its bit count (little-endian) and its
// bits packed MSB first, in the private diagnostics folder under the name the path ends in.
TEST_F(HostTest, SdcBlocksReachTheDumpItWasGiven) {
  mivo::test::TempDir dir("sdc-dump");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  {
    // The host holds the only reference to the dump, so both are gone at the end of this scope,
    // before the file is read.
    Layer1ReceiverHost host(&params_, 48000, rx::RobustnessMode::None);
    host.SetSdcBlockDump(std::make_shared<SdcBlockDump>("/somewhere/else/sdc.bin"));
    // Nine bits spill into a second byte and two bits fill only part of one, which exercises the
    // padding. The verdicts on these short blocks do not matter here.
    const Bits nine = {1, 0, 1, 1, 0, 0, 0, 0, 1};
    const Bits two = {0, 1};
    host.OnSdcBlock(nine.data(), nine.size());
    host.OnSdcBlock(two.data(), two.size());
  }
  if (old != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  std::ifstream in(dir.path / "mivo" / "sdc.bin", std::ios::binary);
  // Braces keep this from being parsed as a function declaration.
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Count 9, then 10110000 = 0xB0 and the ninth bit left-aligned as 0x80; count 2, then 01
  // left-aligned as 0x40.
  const std::vector<unsigned char> want = {9, 0, 0, 0, 0xB0, 0x80, 2, 0, 0, 0, 0x40};
  EXPECT_EQ(bytes, want);
}

// A dump path switches self-decoding on for its own channel even when the general switch is off,
// and the text names only the channels that got a hook. With everything off, the text is empty.
TEST(SelfDecoderTest, SwitchesChooseTheHooks) {
  struct Case {
    bool self;
    const char* facDump;
    const char* sdcDump;
    const char* text;
  };
  for (const Case c : {Case{false, "", "", ""}, Case{true, "", "", "FAC=self SDC=self"},
                       Case{false, "", "sdc.bin", "SDC=self(dump)"},
                       Case{true, "fac.bin", "", "FAC=self(dump) SDC=self"}}) {
    SCOPED_TRACE(c.text);
    mivo::DiagnosticSwitches switches;
    switches.selfDecode = c.self;
    switches.facSelfDecodeDump = c.facDump;
    switches.sdcSelfDecodeDump = c.sdcDump;
    // A new engine for each case, so no hook from the case before remains.
    HookEngine e;
    EXPECT_EQ(InstallSelfDecodeHooks(e, switches), c.text);
  }
}

}  // namespace
}  // namespace drm
