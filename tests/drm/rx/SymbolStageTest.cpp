// The symbol stage on its own: symbols of the test transmitter cut at their true places (no time
// or frequency search in front), demodulated, placed in the frame, channel-estimated and
// equalised. The oracle is what was sent: the FAC cells of every equalised frame decode to a FAC
// block the transmitter sent, at the frame position the layout gives.
#include <gtest/gtest.h>

#include <algorithm>

#include <complex>
#include <cstdio>
#include <numbers>
#include <set>
#include <vector>

#include "KnownSignal.h"
#include "StageRig.h"
#include "drm/rx/FrameTables.h"
#include "drm/rx/MlcDecoder.h"
#include "drm/rx/l1/SymbolStage.h"

namespace drm::rx {
namespace {

using Cplx = std::complex<double>;

struct Outcome {
  int frames = 0;      // whole frames of equalised cells, after the first
  int facDecoded = 0;  // of them, FAC blocks that were sent
  int facOther = 0;    // FAC blocks that were not
  bool synced = false;
  double merDb = 0.0;
};

// Mode B (or `mode`), occupancy 3, through `channel`; the symbols are cut where the transmitter
// put them.
Outcome RunStage(const testtx::ChannelConfig& channel, int mode = 1, int superframes = 3) {
  test::KnownSignalSpec spec;
  spec.tx.mode = mode;
  spec.superframes = superframes;
  spec.channel = channel;
  const test::KnownSignal sent = test::MakeKnownSignal(spec);

  test::ScriptedHost host;
  test::StageContext ctx(Layer1Config{}, &host, mode, 3);
  const SuperframeLayout& L = *ctx.layout;
  ctx.tu = L.fftSize;
  ctx.ts = L.symbolSamples;
  CarrierFrequency freq;
  freq.found = true;
  freq.coarse = freq.carrier = 0.125;  // carrier 0 at 6 kHz, where the input stage puts it
  TimeSynchronizer timeSync;
  timeSync.setMode(ModeFromCode(mode));
  SuperframeAligner aligner;
  InputStage input(Layer1Config{}, nullptr, nullptr);
  SymbolStage stage(ctx, freq, timeSync, aligner, input);
  stage.newLayout();
  stage.resetFrameSync();  // as the engine does for a new mode: the frame search starts

  MlcDecoder fac;
  MlcParameters fp;
  fp.channel = kMlcChannelFac;
  fp.mode = ModeFromCode(mode);
  fac.configure(fp);
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(fac.outputBits()));
  std::vector<MlcCell> facCells;
  int lastIndex = -1, wholeFrames = 0;
  Outcome out;
  std::vector<double> frameMers;  // after each whole frame counted

  // The transmitter's carrier 0 sits at 0 Hz; the symbol stage expects it at 6 kHz (bin tu / 8).
  const std::size_t symbols = sent.iq.size() / static_cast<std::size_t>(L.symbolSamples);
  std::vector<Cplx> useful(static_cast<std::size_t>(L.fftSize));
  for (std::size_t s = 0; s < symbols; ++s) {
    // Half way into the guard interval, where the time synchroniser cuts.
    const std::size_t start = s * static_cast<std::size_t>(L.symbolSamples) + static_cast<std::size_t>(L.guardSamples / 2);
    for (std::size_t n = 0; n < useful.size(); ++n)
      useful[n] = Cplx(sent.iq[start + n]) * std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>(n) / 8.0);
    SymbolTiming tim;
    tim.cutStart = static_cast<std::int64_t>(start);
    if (!stage.handleSymbol(tim, useful)) continue;
    const int index = stage.cellSymbolIndex();
    if (index <= lastIndex) {
      // The first whole frame goes: the channel estimate settles over it.
      if (static_cast<int>(facCells.size()) == L.facCellsPerFrame && ++wholeFrames > 1) {
        ++out.frames;
        frameMers.push_back(ctx.st.merDb);
        if (fac.decode(facCells.data(), facCells.size(), 0.0, bits.data(), bits.size())) {
          ++(sent.fac.count(bits) ? out.facDecoded : out.facOther);
        }
      }
      facCells.clear();
    }
    lastIndex = index;
    const std::vector<EqualisedCell>& cells = stage.cells();
    for (int k = L.kMin; k <= L.kMax; ++k)
      if (L.cellType(index, k) == CellType::Fac) {
        const EqualisedCell& c = cells[static_cast<std::size_t>(k - L.kMin)];
        facCells.push_back({c.re, c.im, c.weight});
      }
  }
  out.synced = stage.frameSynced();
  // The median over the whole frames: the frame the signal ends in is equalised without the
  // pilots after it, and its MER (10 dB down in the clean signal) says nothing of the stage.
  if (!frameMers.empty()) {
    std::nth_element(frameMers.begin(), frameMers.begin() + static_cast<std::ptrdiff_t>(frameMers.size() / 2),
                     frameMers.end());
    out.merDb = frameMers[frameMers.size() / 2];
  }
  return out;
}

TEST(SymbolStageTest, EqualisedFramesCarryTheFacThatWasSent) {
  struct Case {
    const char* name;
    double snrDb;
    double minMerDb;
  };
  for (const Case& k : {Case{"clean", 60.0, 30.0}, Case{"noisy", 16.0, 10.0}}) {
    SCOPED_TRACE(k.name);
    testtx::ChannelConfig ch;
    ch.snrDb = k.snrDb;
    const Outcome o = RunStage(ch);
    EXPECT_TRUE(o.synced);
    // 9 frames sent; the frame search, the channel estimate's delay and its first frame take 3.
    EXPECT_GE(o.frames, 6);
    EXPECT_EQ(o.facDecoded, o.frames);
    EXPECT_EQ(o.facOther, 0);
    EXPECT_GT(o.merDb, k.minMerDb);
  }
}

TEST(SymbolStageTest, AMultipathChannelIsEqualised) {
  testtx::ChannelConfig ch;
  ch.snrDb = 30.0;
  ch.paths = {{0.0, 1.0}, {0.5e-3, 0.5}};
  const Outcome o = RunStage(ch);
  EXPECT_TRUE(o.synced);
  EXPECT_GE(o.frames, 6);
  EXPECT_EQ(o.facDecoded, o.frames);
}

// A sample clock 17 ppm fast (0.8 Hz at 48 kHz), before any rate correction: the symbols drift
// by a third of a sample per 400 ms frame and the channel's phase slope with them. In mode A the
// time references of a frame's first symbol lie on its lowest carriers and come back only 15
// symbols later; taken into the common phase they turned it by a tenth of a radian or more in
// every fifth symbol (the MER here fell from 28.7 to 19.4 dB). Mode B alongside, which never did.
// Nine frames: the time filter designed from the Doppler read off the first frames settles over the
// first three of them, and over six the clean mode A signal's median stood in that (24.2 dB; 28.0
// over nine, as with the former fixed design).
TEST(SymbolStageTest, ASmallSampleClockErrorCostsNoMer) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    testtx::ChannelConfig ch;
    ch.snrDb = 30.0;
    const Outcome clean = RunStage(ch, mode, 9);
    ch.sampleRateOffsetPpm = 17.0;
    const Outcome off = RunStage(ch, mode, 9);
    std::printf("[          ] mode %c: MER %.1f dB clean, %.1f dB at 17 ppm\n", "AB"[mode], clean.merDb, off.merDb);
    EXPECT_EQ(off.facDecoded, off.frames);
    EXPECT_GT(clean.merDb, 25.0);
    // The drift itself costs about a decibel (1.0 dB with GCC's arithmetic, 1.02 dB with clang's);
    // the fault cost nine.
    EXPECT_GE(off.merDb, clean.merDb - 1.5);
  }
}

}  // namespace
}  // namespace drm::rx
