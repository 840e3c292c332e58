// Recovery after the faults a live receiver meets: noise or a full-scale burst put into the input
// or in place of it, zeros put in, samples dropped, the carrier or the level stepped. Each fault is
// made by the test-side generator from the own transmitter's signals (modes A and B, long and short
// interleaving) and from the Radio Kuwait recording; the front layer must get FAC back and whole
// audio superframes (their AAC frames' CRCs) within seconds of the fault's end (each fault's bounds
// in kFaults). Carrier steps of 200 Hz and 1 kHz either way have a table of their own over modes A,
// B and E and the recording. Times are the input's, never the wall clock's.
//
// A soak (not run by default: scripts/soak.sh) feeds the front layer half an hour of the own
// transmitter's signal with a random fault every 30 to 60 s and reports the worst recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "drm/audio/AudioFrameSplitter.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/mdi/MdiFrame.h"
#include "drm/service/DRMParameters.h"
#include "drm/stream/ThreadSafeStream.h"
#include "support/TestData.h"
#include "tests/drm/front/AfPacketDrain.h"
#include "tests/drm/front/FrontLayerFeed.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Faults.h"
#include "testkit/drmtx/Transmitter.h"
#include "devices/iqfile/IqFile.h"

namespace drm {
namespace {

using testtx::Fault;
using testtx::FaultKind;
using testtx::FaultSpan;

constexpr int kRate = 48000;
constexpr int kRateE = 192000;  // mode E's input
constexpr double kFrame = 0.4;  // a transmission frame of modes A-D
constexpr double kFrameE = 0.1;
// The goal after the fault's end is FAC within two frames (0.8 s) and audio within the
// interleaver's depth plus one frame (2.4 s).
//
// Noise in place of the signal keeps the signal's timing: the tracking rides it out (the frame
// position, the common phase, the delay profile and the clock fit held while the pilots are
// lost) and FAC is back with the first frame whose FAC cells all follow the noise, audio as soon
// as the interleaver holds no more noise. These bounds meet the audio goal; FAC needs that frame
// to end and the channel estimator's delay (kRideFacLimit).
//
// A fault that moves the signal's timing (samples put in or dropped) starts a fresh search that
// keeps mode, occupancy and carrier once the jump detector confirms the jump beyond the guard
// interval (0.2-0.4 s after the fault's end; a burst put in spoils the guard profiles around the
// jump, and the first clean one after it confirms the jump on its own), or at once when the input
// comes back after silence. The search takes the input again from the start of the detector's
// confirming evaluation (five symbols, all at the new timing): a time reference in it is not lost
// to the confirmation's delay. The search's timing takes its first candidate as it is, and the
// search takes the frame position two symbols after the first clear time reference cut at that
// timing, equalising those two symbols then (one found only as the last of the search's first
// frame of symbols is waited for the same two symbols). So the first good FAC block and the first whole multiplex
// frame come from the first frame that begins after the search's timing settled: FAC 1.0-1.4 s
// after the fault's end (the frame begins 0-0.4 s after the search, its FAC cells end 13 symbols
// in, the channel estimator is 9-10 symbols late). The cell queues take that frame's MSC cells
// once its FAC block names it, and the long interleaver, empty with the search, gives its first
// multiplex frame after four received frames, with the fifth of its cells the missing frame
// would have carried erased: audio 2.3-2.4 s with long interleaving, 1.5-1.6 s with short. After
// the half second of samples dropped here the time reference that follows the fault's end lies
// in the confirming evaluation, two symbols into the search, and it is the first symbol the
// channel estimate takes after the jump: FAC 1.0 s, audio 2.2 s with long interleaving (1.4-1.5 s
// with short), on the recording too. Each fault's bounds hold what is reached, with one 100 ms
// input block of slack; the printed figures show how far from the goal.
constexpr double kSlack = 0.1;
constexpr double kRideFacLimit = 0.9 + kSlack;
constexpr double kRideAudioLimit = 2.2 + kSlack;
// How long after the fault's end reception must stay good to count as back.
constexpr double kWatch = 9.0;


// One event of the reception: a FAC block or an audio superframe, good or not, at input time t.
struct Event {
  double t;
  bool good;
  int badFrames;  // an audio superframe's AAC frames that failed their CRCs (modes A-D)
};

// Time from `end` until the events are good for good: the first good one after `end` after which
// none fails and none is missing (no gap longer than `spacing`) up to end + kWatch. Negative when
// reception never comes back in that span.
double BackAfter(const std::vector<Event>& events, double start, double end, double spacing) {
  double back = -1.0, last = -1.0;
  for (const Event& e : events) {
    if (e.t <= start) {
      last = e.t;
      continue;
    }
    if (e.t > end + kWatch) break;
    const bool gap = last >= 0 && e.t - last > spacing;
    last = e.t;
    if (!e.good || e.t <= end) {
      back = -1.0;
      continue;
    }
    if (gap) back = -1.0;
    if (back < 0) back = e.t;
  }
  if (last < end + kWatch - spacing) return -1.0;  // reception stopped before the watch ended
  return back < 0 ? -1.0 : back - end;
}

const int kCoreRates[8] = {9600, 12000, 16000, 19200, 24000, 32000, 38400, 48000};

// Runs the front layer at 48 kHz over the input, recording every FAC block and every audio
// superframe of stream 0 with the input time it came out at.
class Reception {
 public:
  explicit Reception(int rate = kRate) : rate_(rate), l1_(rate, &mdi_, &params_, clock_) {
    params_.SetClock(clock_);
    ok_ = l1_.Initialize() == LayerStatus::kOk;
  }
  bool ok() const { return ok_; }

  void Feed(std::span<const std::complex<float>> iq) {
    const std::size_t block = static_cast<std::size_t>(rate_) / 10;
    for (std::size_t pos = 0; pos < iq.size(); pos += block) {
      const std::size_t n = std::min(block, iq.size() - pos);
      buf_.resize(2 * n);
      for (std::size_t k = 0; k < n; ++k) {
        buf_[2 * k] = iq[pos + k].real() * 32768.0;
        buf_[2 * k + 1] = iq[pos + k].imag() * 32768.0;
      }
      if (l1_.GetFreeInputSpace() < static_cast<std::int32_t>(n)) l1_.ResetInput();
      l1_.WriteIq(buf_.data(), static_cast<std::int32_t>(2 * n));
      for (int k = 0; k < 50 && l1_.HasPendingInput(); ++k) l1_.Process();
      clock_.Advance(std::chrono::microseconds(static_cast<std::int64_t>(n) * 1000000 / rate_));
      samples_ += n;
      Collect(static_cast<double>(samples_) / rate_);
    }
  }

  const std::vector<Event>& fac() const { return fac_; }
  const std::vector<Event>& audio() const { return audio_; }

 private:
  void Collect(double t) {
    std::int32_t count = 0, good = 0;
    StreamSlot audio;
    int lengthA = 0, lengthB = 0;
    rx::RobustnessMode mode = rx::RobustnessMode::B;
    {
      ParamsLock lock(params_);
      count = params_.facStatus.count;
      good = params_.facStatus.goodCount;
      audio = params_.services[0].audio;
      lengthA = params_.multiplex.lengthA[0];
      lengthB = params_.multiplex.lengthB[0];
      if (IsKnownMode(params_.robustnessMode)) mode = params_.robustnessMode;
    }
    for (; facGood_ < good; ++facGood_, ++facCount_) fac_.push_back({t, true, 0});
    for (; facCount_ < count; ++facCount_) fac_.push_back({t, false, 0});
    for (const MdiPacketContents& p : test::DrainAfPackets(mdi_)) {
      const MdiItem& s = p.streams[0];
      if (!s.present || audio.audioCoding != 0 || audio.streamId != 0 || audio.sampleRateCode < 0 ||
          audio.sampleRateCode > 7)
        continue;
      const drm::AudioSuperframeGeometry g = drm::makeSuperframeGeometry(
          drm::AudioCoding::Aac, mode, kCoreRates[audio.sampleRateCode], lengthA, lengthB,
          audio.textFlag != 0);
      drm::AacSplitter split(g.audioFrames, g.higherProtectedLength, g.lowerProtectedLength, g.fits,
                            kCoreRates[audio.sampleRateCode], audio.audioMode == 2);
      // A superframe the decoder makes sound of: most of its frames pass (the recording's
      // clean superframes lose a frame now and then).
      std::size_t okFrames = 0;
      const auto good = [&split, &okFrames](const std::vector<std::uint8_t>& bytes, std::uint32_t bits) {
        okFrames = 0;
        if (split.valid() && split.split(bytes, bits))
          for (std::size_t k = 0; k < split.frameCount(); ++k) okFrames += split.frameCrcOk(k) ? 1 : 0;
        return split.frameCount() > 0 && 2 * okFrames > split.frameCount();
      };
      if (mode != rx::RobustnessMode::E) {
        const bool ok = good(s.value, s.bitCount);
        audio_.push_back({t, ok, static_cast<int>(split.frameCount() - okFrames)});
        continue;
      }
      // Mode E: a superframe spans two frames. Whichever frame ends a good one is good, and so is
      // the frame after it (the first half of the next); the halves are paired by their CRCs
      // here, whatever the receiver's own pairing does.
      bool ends = false;
      if (!halfBytes_.empty()) {
        std::vector<std::uint8_t> both = halfBytes_;
        both.resize(halfBits_ / 8);
        both.insert(both.end(), s.value.begin(), s.value.end());
        ends = halfBits_ % 8 == 0 && good(both, halfBits_ + s.bitCount);
      }
      audio_.push_back({t, ends || halfEnded_, 0});
      halfEnded_ = ends;
      halfBytes_ = s.value;
      halfBits_ = s.bitCount;
    }
  }
  std::vector<std::uint8_t> halfBytes_;  // mode E: the previous frame's stream 0
  std::uint32_t halfBits_ = 0;
  bool halfEnded_ = false;               // it ended a good superframe

  int rate_;
  mivo::FakeClock clock_;
  DRMParameters params_;
  ThreadSafeStream mdi_;
  Layer1IQToMDI l1_;
  bool ok_ = false;
  std::vector<double> buf_;
  std::size_t samples_ = 0;
  std::int32_t facCount_ = 0, facGood_ = 0;
  std::vector<Event> fac_, audio_;
};

struct Recovery {
  double fac = -1.0, audio = -1.0;  // seconds after the fault's end; < 0: not back
};

Recovery Measure(const Reception& r, const FaultSpan& span, double frame = kFrame) {
  return {BackAfter(r.fac(), span.start, span.end, frame + 0.15), BackAfter(r.audio(), span.start, span.end, frame + 0.15)};
}

// The own transmitter: one AAC tone service, 16-QAM MSC (or `mscQam`), through a channel of 30 dB
// SNR, 5 Hz off, or `clean`: without noise and centred as sent; mode E (mode 4) at 192 kHz.
std::vector<std::complex<float>> OwnSignal(int mode, bool shortInterleaving, int superframes, bool clean = false,
                                           std::uint32_t seed = 1, int mscQam = 16, int protectionB = 1) {
  testtx::TxConfig tx;
  tx.mode = mode;
  tx.occupancy = mode == 4 ? 0 : 3;
  tx.sampleRate = mode == 4 ? kRateE : kRate;
  tx.mscQam = mscQam;
  tx.shortInterleaving = shortInterleaving;
  tx.protectionB = protectionB;
  testtx::ServiceConfig svc;
  svc.serviceId = 0xE4711;
  svc.label = "Recovery";
  svc.content = testtx::AudioContent::Tone;
  tx.services.push_back(svc);
  tx.seed = seed;
  testtx::Transmitter t(tx);
  std::vector<std::complex<float>> iq = t.Superframes(superframes);
  iq.erase(iq.begin(), iq.begin() + 3000);  // switched on mid-frame
  if (clean) return iq;
  testtx::ChannelConfig ch;
  ch.sampleRate = tx.sampleRate;
  ch.snrDb = 30;
  ch.noiseBandwidthHz = t.BandwidthHz();
  ch.frequencyOffsetHz = 5.0;
  ch.seed = seed;
  return testtx::ChannelSim(ch).Process(iq);
}

constexpr const char* kKuwait = "drm/kuwait-15110khz-12k.iq.au";

// The recording's first `seconds`, at 48 kHz or at its own rate (about 12 kHz: `rate` gets it).
std::vector<std::complex<float>> Kuwait(double seconds, int* rate = nullptr) {
  const mivo::iq::IqRecording rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kKuwait).string());
  const std::size_t n = std::min(rec.samples.size(), static_cast<std::size_t>(seconds * rec.sampleRate));
  const std::span<const std::complex<float>> first = std::span<const std::complex<float>>(rec.samples).first(n);
  if (rate) {
    *rate = static_cast<int>(std::lround(rec.sampleRate));
    return {first.begin(), first.end()};
  }
  return mivo::iq::ResampleIq(first, rec.sampleRate, kRate);
}
std::vector<std::complex<float>> Kuwait48k(double seconds) { return Kuwait(seconds); }

struct FaultCase {
  FaultKind kind;
  double lengthSec;
  double facLimit, audioLimit;  // seconds after the fault's end
  double stepSize = 0.0;        // of a frequency (Hz) or level (dB) step
};
// A carrier step is followed while tracking, within about ten symbols (the pilots found displaced,
// confirmed, the fraction pinned); the frame that held the step loses its FAC block, and so may
// the next while the channel estimate takes the pilots at their new places (FAC back 0.9-1.3 s in
// modes A and B). The MSC cells of those symbols go through the interleaver with the weights their
// errors give them: no audio superframe is lost in modes A and B. The goal is audio within 2.4 s.
constexpr double kStepFacLimit = 1.3 + kSlack;
constexpr double kStepAudioLimit = 2.4;
// A level step of 10 or 12 dB costs nothing: the equaliser takes the gain with the channel. A
// drop of 20 dB loses audio superframes for 1.1-1.2 s with short interleaving and none with long
// (audio back at 0.3 s; 2.0-2.7 s while the cells' weights followed the level); FAC stays. Its
// bound holds what is reached.
constexpr double kLevelLimit = kFrame + kSlack;
constexpr double kDeepLevelAudioLimit = 1.2 + kSlack;
// The faults of the field report: a second of noise put in or in place of the signal, a 10 ms
// full-scale burst put in or in place, 1.5 s of zeros put in, half a second of samples dropped,
// the carrier stepped by 200 Hz or 1 kHz and the level by -10 dB, -20 dB or +12 dB (held 20 s: in
// the tests to the signal's end, in the soak and then back).
const FaultCase kFaults[] = {
    {FaultKind::kNoiseInserted, 1.0, 1.1 + kSlack, 2.4 + kSlack},
    {FaultKind::kNoiseReplacing, 1.0, kRideFacLimit, kRideAudioLimit},
    {FaultKind::kBurstInserted, 0.01, 1.1 + kSlack, 2.4 + kSlack},
    {FaultKind::kBurstReplacing, 0.01, kRideFacLimit, kRideAudioLimit},
    {FaultKind::kZerosInserted, 1.5, 1.1 + kSlack, 2.4 + kSlack},
    {FaultKind::kSamplesDropped, 0.5, 1.0 + kSlack, 2.2 + kSlack},
    {FaultKind::kFrequencyStep, 20.0, kStepFacLimit, kStepAudioLimit, 200.0},
    {FaultKind::kFrequencyStep, 20.0, kStepFacLimit, kStepAudioLimit, -1000.0},
    {FaultKind::kLevelStep, 20.0, kLevelLimit, kLevelLimit, -10.0},
    {FaultKind::kLevelStep, 20.0, kLevelLimit, kDeepLevelAudioLimit, -20.0},
    {FaultKind::kLevelStep, 20.0, kLevelLimit, kLevelLimit, 12.0},
};

std::string CaseName(const FaultCase& c) {
  std::string name(testtx::FaultName(c.kind));
  if (c.kind == FaultKind::kFrequencyStep) name += " " + std::to_string(static_cast<int>(c.stepSize)) + " Hz";
  if (c.kind == FaultKind::kLevelStep) name += " " + std::to_string(static_cast<int>(c.stepSize)) + " dB";
  return name;
}
constexpr double kFaultAt = 12.0;  // well after lock and the first SDC blocks

void CheckFaults(const char* signal, const std::vector<std::complex<float>>& clean) {
  for (const FaultCase& c : kFaults) {
    const std::string name = CaseName(c);
    SCOPED_TRACE(std::string(signal) + ", " + name);
    FaultSpan span;
    const auto iq = testtx::ApplyFault(clean, kRate, Fault{c.kind, kFaultAt, c.lengthSec, 7, c.stepSize}, &span);
    Reception r;
    ASSERT_TRUE(r.ok());
    r.Feed(iq);
    const Recovery got = Measure(r, span);
    std::printf("[          ] %-22s %-24s FAC back %5.2f s (%4.1f frames), audio back %5.2f s\n", signal, name.c_str(),
                got.fac, got.fac / kFrame, got.audio);
    EXPECT_GE(got.fac, 0.0) << "FAC never back";
    EXPECT_LE(got.fac, c.facLimit);
    EXPECT_GE(got.audio, 0.0) << "audio never back";
    EXPECT_LE(got.audio, c.audioLimit);
  }
}

struct OwnCase {
  const char* name;
  int mode;
  bool shortInterleaving;
};

class FaultRecoveryOwnSignal : public testing::TestWithParam<OwnCase> {};

TEST_P(FaultRecoveryOwnSignal, BackWithinTheFigures) {
  const OwnCase& c = GetParam();
  CheckFaults(c.name, OwnSignal(c.mode, c.shortInterleaving, 19));  // 22.8 s
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultRecoveryOwnSignal,
                         testing::Values(OwnCase{"mode A, long", 0, false}, OwnCase{"mode A, short", 0, true},
                                         OwnCase{"mode B, long", 1, false}, OwnCase{"mode B, short", 1, true}),
                         [](const testing::TestParamInfo<OwnCase>& i) {
                           return std::string("Mode") + "AB"[i.param.mode] +
                                  (i.param.shortInterleaving ? "Short" : "Long");
                         });

TEST(FaultRecoveryRecording, RadioKuwait) {
  if (!mivo::test::HaveTestData(kKuwait)) GTEST_SKIP() << "recording not present: " << kKuwait;
  CheckFaults("Radio Kuwait", Kuwait48k(22.0));
}

// A fault that moves the input after an earlier one, the first acquisition the longer: every
// search numbers its frames from 0 again, and the frames inside the second fault (their FAC
// blocks failed) bore the numbers of frames of the first acquisition, whose FAC indices they
// were taken with. Kept across the gap as frames received before the fault, their noise went
// into the long interleaver with the weights of signal, and the gap was counted from the last of
// them: audio back 2.3 s after the second fault, 1.4 s with the indices of the frames' own
// acquisition. Mode B, 64-QAM at protection level 0 as the recording sends: 1.5 s of zeros put in
// at 22 s, then a second of noise put in 12.5 s after their end.
TEST(FaultRecoveryOwnSignal, SecondFaultAfterALongerFirstAcquisition) {
  const auto clean = OwnSignal(1, false, 40, false, 1, 64, 0);  // 48 s
  FaultSpan zeros, noise;
  const auto once = testtx::ApplyFault(clean, kRate, Fault{FaultKind::kZerosInserted, 22.0, 1.5, 7}, &zeros);
  const auto iq = testtx::ApplyFault(once, kRate, Fault{FaultKind::kNoiseInserted, zeros.end + 12.5, 1.0, 7}, &noise);
  Reception r;
  ASSERT_TRUE(r.ok());
  r.Feed(iq);
  const Recovery first = Measure(r, zeros), got = Measure(r, noise);
  std::printf("[          ] audio back %5.2f s after the zeros, %5.2f s after the noise put in\n", first.audio,
              got.audio);
  EXPECT_GE(first.audio, 0.0) << "audio never back after the zeros";
  EXPECT_GE(got.audio, 0.0) << "audio never back after the noise";
  EXPECT_LE(got.audio, 1.4 + kSlack);
}

// A carrier moved by less than a carrier's spacing is taken up by the frequency loop alone, the
// coarse term staying where it was found. The search after zeros that kept the carrier began at
// the coarse term without the loop's part, 17 Hz off: the loop settled from there, or the input
// side's watch took the pilots' place for a move and the search began again a frame later (audio
// back 2.5 s after the zeros' end at +17 Hz, 2.9 s at -17 Hz). Mode B, the carrier held moved
// from 4 s on, 1.5 s of zeros put in at 15 s.
TEST(FaultRecoveryOwnSignal, ZerosAfterACarrierMovedWithinTheLoop) {
  const auto clean = OwnSignal(1, false, 25);  // 30 s
  for (const double step : {17.0, -17.0}) {
    SCOPED_TRACE("carrier moved by " + std::to_string(step) + " Hz");
    const auto moved = testtx::ApplyFault(clean, kRate, Fault{FaultKind::kFrequencyStep, 4.0, 0.0, 7, step});
    FaultSpan zeros;
    const auto iq = testtx::ApplyFault(moved, kRate, Fault{FaultKind::kZerosInserted, 15.0, 1.5, 7}, &zeros);
    Reception r;
    ASSERT_TRUE(r.ok());
    r.Feed(iq);
    const Recovery got = Measure(r, zeros);
    std::printf("[          ] carrier %+.0f Hz: audio back %5.2f s after the zeros\n", step, got.audio);
    EXPECT_GE(got.audio, 0.0) << "audio never back after the zeros";
    EXPECT_LE(got.audio, 1.3 + kSlack);
  }
}

// A fault that moves the input ends inside a transmission frame; the search that keeps the mode
// begins in it and decides the frame position some symbols on. That frame, entered part-way,
// holds a fifth of the cells of the first multiplex frames out of the long interleaver: left out,
// they lose 3-5 of 10 AAC frames each at 64-QAM, a dip in the sound after it is back. It goes in
// when the search missed at most 13 of its symbols, named by its own FAC block or, that one lost,
// by the next frame's (the count, which starts again with the search, names it right in one frame
// phase of three, and a wrong name resynced the queues and lost the next frame too: audio back
// 2.8 s). Mode B, 64-QAM at protection level 0 as the recording sends, the fault's end in each
// frame of the superframe. Left out (before), the same rows gave: zeros at symbol 0 audio back
// 1.55 s, at symbols 3 and 8 4 AAC frames failed after it; samples dropped at symbol 2 3 failed,
// at symbol 12 audio back 2.43 s and 16 failed.
//
// A row with a burst before: a 0.2 s burst put in 7 s before the fault, whose jump started a
// search. The fault's jump, beyond the guard interval too, was then held off for 30 s, and the
// search waited for two failing FAC blocks and the frame position's move: samples dropped, audio
// back 2.5-2.8 s and 17-21 AAC frames failed after it (the soak input's drops, each 12 s after a
// burst put in: 2.3-2.4 s). A jump beyond the guard starts its search as the first one did.
struct PartwayCase {
  FaultKind kind;
  double length;
  int frame, symbol;  // where in the superframe the fault's end falls
  double audioLimit;  // s after the fault's end
  int badLimit;       // AAC frames failed from the first good superframe to 4 s after the end
  bool burstBefore = false;
};
const PartwayCase kPartwayCases[] = {
    // Entered 3 symbols in, named by its own FAC block.
    {FaultKind::kZerosInserted, 1.5, 0, 0, 1.15 + kSlack, 0},
    {FaultKind::kZerosInserted, 1.5, 1, 0, 1.15 + kSlack, 0},
    {FaultKind::kZerosInserted, 1.5, 2, 0, 1.15 + kSlack, 0},
    // Entered 7 symbols in: in the first two phases its FAC block fails and the next frame's
    // names it; in the third its own passes.
    {FaultKind::kZerosInserted, 1.5, 0, 3, 1.47 + kSlack, 0},
    {FaultKind::kZerosInserted, 1.5, 1, 3, 1.57 + kSlack, 0},
    {FaultKind::kZerosInserted, 1.5, 2, 3, 1.47 + kSlack, 0},
    // Entered 11 symbols in.
    {FaultKind::kZerosInserted, 1.5, 1, 8, 1.44 + kSlack, 1},
    // Entered 11 symbols in, the rest of the frame whose head came before the zeros (kept with
    // its good FAC block): left out, as before.
    {FaultKind::kZerosInserted, 1.5, 0, 9, 1.31 + kSlack, 3},
    {FaultKind::kSamplesDropped, 0.5, 0, 2, 2.3 + kSlack, 0},
    {FaultKind::kSamplesDropped, 0.5, 1, 2, 2.3 + kSlack, 1},
    {FaultKind::kSamplesDropped, 0.5, 2, 2, 2.3 + kSlack, 1},
    {FaultKind::kSamplesDropped, 0.5, 1, 12, 2.03 + kSlack, 13},
    // A burst before: 2.7-2.8 s and 20-21 failed at symbol 2, 2.53 s and 17 at symbol 12 before.
    // In the first phase the cells kept across the gap lose more than without the burst.
    {FaultKind::kSamplesDropped, 0.5, 0, 2, 2.3 + kSlack, 11, true},
    {FaultKind::kSamplesDropped, 0.5, 1, 2, 2.3 + kSlack, 1, true},
    {FaultKind::kSamplesDropped, 0.5, 2, 2, 2.3 + kSlack, 1, true},
    {FaultKind::kSamplesDropped, 0.5, 1, 12, 2.03 + kSlack, 13, true},
};

TEST(FaultRecoveryOwnSignal, FrameEnteredPartWayInEveryFramePhase) {
  const auto clean = OwnSignal(1, false, 21, false, 1, 64, 0);  // 25 s
  const auto longer = OwnSignal(1, false, 27, false, 1, 64, 0);  // 32 s, for a burst before
  // The signal starts 3000 samples into a superframe; the fault's end is where the signal goes on.
  constexpr double kSymbolB = kFrame / 15;
  constexpr double kBurst = 0.2, kBurstAhead = 7.0;
  for (const PartwayCase& c : kPartwayCases) {
    const int superframe = c.burstBefore ? 15 : 10;
    const double end = superframe * 1.2 - 3000.0 / kRate + c.frame * kFrame + (c.symbol + 0.5) * kSymbolB;
    const double at = c.kind == FaultKind::kSamplesDropped ? end - c.length : end;
    SCOPED_TRACE(std::string(testtx::FaultName(c.kind)) + ", frame " + std::to_string(c.frame) + ", symbol " +
                 std::to_string(c.symbol) + (c.burstBefore ? ", a burst before" : ""));
    FaultSpan span;
    auto iq = testtx::ApplyFault(c.burstBefore ? longer : clean, kRate, Fault{c.kind, at, c.length, 7}, &span);
    if (c.burstBefore) {
      // Put in before it, the burst moves the fault on by its length.
      iq = testtx::ApplyFault(iq, kRate, Fault{FaultKind::kBurstInserted, at - kBurstAhead, kBurst, 7});
      span.start += kBurst;
      span.end += kBurst;
    }
    Reception r;
    ASSERT_TRUE(r.ok());
    r.Feed(iq);
    const Recovery got = Measure(r, span);
    // The AAC frames failed from the first superframe out that mostly passed on: the dip after
    // the sound is back.
    int bad = 0;
    bool back = false;
    for (const Event& e : r.audio()) {
      back = back || (e.t > span.end && e.good);
      if (back && e.t <= span.end + 4.0) bad += e.badFrames;
    }
    std::printf("[          ] %-16s frame %d symbol %2d%s: audio back %5.2f s, %2d AAC frames failed after\n",
                std::string(testtx::FaultName(c.kind)).c_str(), c.frame, c.symbol, c.burstBefore ? " (burst before)" : "",
                got.audio, bad);
    EXPECT_GE(got.audio, 0.0) << "audio never back";
    EXPECT_LE(got.audio, c.audioLimit);
    EXPECT_LE(bad, c.badLimit);
  }
}

// Each multiplex frame leaves the front layer as the symbol that completes its cells is taken,
// not held for a later FAC or SDC block: fed in 10 ms blocks, every frame comes out the same time
// after its place in the input (as the frame count dates it) to within two symbols and a block,
// before and after a fault that moves the input (1.5 s of zeros: a search, the frames kept across
// the gap). The two symbols are the signal's: the cells of the three multiplex frames of a
// superframe end 0, 1 and 2 symbols into the transmission frame after theirs (the superframe's
// first frame carries the SDC cells), and they came out 0.343, 0.373 and 0.403 s after their
// place, the channel estimate's latency included. A frame held for a later block comes out that
// much later (held for the next frame's FAC block, every frame came out 0.72 s after its place:
// evenly, which only the bound on the latest catches). In a live run the input comes in 200 ms
// batches, and a batch that ends inside those two symbols sends a frame in three out with the
// next batch, 200 ms after its siblings: not a hold-back here, but a lateness the playback delay
// has to allow for.
TEST(FaultRecoveryRecording, RadioKuwaitFramesLeaveAsTheirCellsComeIn) {
  if (!mivo::test::HaveTestData(kKuwait)) GTEST_SKIP() << "recording not present: " << kKuwait;
  FaultSpan span;
  const auto iq = testtx::ApplyFault(Kuwait48k(22.0), kRate, Fault{FaultKind::kZerosInserted, kFaultAt, 1.5, 7}, &span);
  test::FakeClockFrontLayer front(kRate);
  ASSERT_EQ(front.l1.Initialize(), LayerStatus::kOk) << front.l1.LastError();
  // Seconds from each frame's place in the input to the input fed when it came out: before the
  // fault, and after it.
  std::vector<double> before, after;
  double fed = 0.0;
  test::FeedIqBlocks(
      front.l1, front.clock, iq, kRate, fed,
      [&] {
        const auto packets = test::DrainAfPackets(front.mdi);
        if (packets.size() != 1 || !packets[0].dlfcPresent) return;
        const double place = front.params.frameInputOffsetS.load() + kFrame * packets[0].dlfc;
        if (fed > 4.0 && fed < span.start) before.push_back(fed - place);
        if (fed > span.end + 3.0) after.push_back(fed - place);
      },
      100);
  constexpr double kSymbol = 0.4 / 15;  // mode B
  for (const auto* lags : {&before, &after}) {
    SCOPED_TRACE(lags == &before ? "before the fault" : "after the fault");
    ASSERT_GE(lags->size(), 10u);
    const auto [lo, hi] = std::minmax_element(lags->begin(), lags->end());
    std::printf("[          ] %s: %zu frames out %.3f to %.3f s after their place in the input\n",
                lags == &before ? "before the fault" : "after the fault ", lags->size(), *lo, *hi);
    EXPECT_LE(*hi - *lo, 2 * kSymbol + 0.01 + 0.005);
    EXPECT_LE(*hi, 0.43);
  }
}

// Carrier steps of 200 Hz and 1 kHz either way, held to the signal's end, in modes A, B and E
// (long interleaving) and on the recording: the receiver follows the carrier without a restart and
// audio is back within 2.4 s of the step (no superframe is lost in modes A and B).
const double kCarrierSteps[] = {200.0, -200.0, 1000.0, -1000.0};

// Each step at four places a quarter of a frame apart: where in its frame the step falls decides
// which FAC blocks it spoils (a clean mode A signal lost the search only with the step in the
// second half of a frame).
void CheckCarrierSteps(const char* signal, const std::vector<std::complex<float>>& clean, int rate, double frame) {
  for (const double hz : kCarrierSteps) {
    for (int quarter = 0; quarter < 4; ++quarter) {
      const double at = kFaultAt + quarter * frame / 4;
      SCOPED_TRACE(std::string(signal) + ", " + std::to_string(static_cast<int>(hz)) + " Hz at " + std::to_string(at) +
                   " s");
      FaultSpan span;
      const auto iq = testtx::ApplyFault(clean, rate, Fault{FaultKind::kFrequencyStep, at, 0.0, 7, hz}, &span);
      Reception r(rate);
      ASSERT_TRUE(r.ok());
      r.Feed(iq);
      const Recovery got = Measure(r, span, frame);
      std::printf("[          ] %-22s carrier %+6.0f Hz at %5.2f s  FAC back %5.2f s, audio back %5.2f s\n", signal, hz,
                  at, got.fac, got.audio);
      EXPECT_GE(got.fac, 0.0) << "FAC never back";
      EXPECT_LE(got.fac, kStepFacLimit);
      EXPECT_GE(got.audio, 0.0) << "audio never back";
      EXPECT_LE(got.audio, kStepAudioLimit);
    }
  }
}

// Through the noisy channel and clean. Clean and centred, the step's frame and the next lose their
// FAC blocks more than 10 dB below a lock MER of 60 dB, the first with the frequency pilots
// (disturbed by the stepped symbols) seeming lost: the collapse rule took them for a lost timing
// and searched again on the old carrier (audio back 3.4 s after 200 Hz, 20 s after -1 kHz) until
// a followed step spared them. Mode E follows with a fraction of a carrier from its guard
// correlations within 20 ms and whole carriers from the pilots: the step's frame loses its FAC
// block, that frame's MSC and its audio superframe (FAC back 0.2 s, audio 1.0 s, measured).
// Clean, modes A and B lost audio superframes after FAC was back (audio back 1.8-2.6 s) while the
// stepped symbols' data cells kept the high weights of a noiseless channel; erased, audio is back
// within 2.1 s. 16-QAM protection level 1 (rate 0.62), 64-QAM at level 0 (rate 0.5) in modes A
// and B and 4-QAM at level 1 in mode E: the MSC's constellation changes what the stepped symbols
// cost, not the FAC or the tracking. 64-QAM in mode A lost the frame position to a step that
// spoilt the frame's time reference (audio back 5.4 s after -200 Hz, the search on the drm-tx
// signal at 15.0 s; the positions here missed it, the frame synchroniser's test holds it).
struct StepCase {
  const char* name;
  int mode;
  bool clean;
  int mscQam = 16;
  int protectionB = 1;
};

class FaultRecoveryCarrierStep : public testing::TestWithParam<StepCase> {};

TEST_P(FaultRecoveryCarrierStep, FollowedWithoutRestart) {
  const StepCase& c = GetParam();
  if (c.mode == 4)
    CheckCarrierSteps(c.name, OwnSignal(4, false, 57, c.clean, 1, c.mscQam, c.protectionB), kRateE, kFrameE);  // 22.8 s
  else
    CheckCarrierSteps(c.name, OwnSignal(c.mode, false, 19, c.clean, 1, c.mscQam, c.protectionB), kRate, kFrame);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultRecoveryCarrierStep,
                         testing::Values(StepCase{"mode A", 0, false}, StepCase{"mode A, clean", 0, true},
                                         StepCase{"mode B", 1, false}, StepCase{"mode B, clean", 1, true},
                                         StepCase{"mode E", 4, false}, StepCase{"mode E, clean", 4, true},
                                         StepCase{"mode A, 64-QAM", 0, false, 64, 0},
                                         StepCase{"mode A, 64-QAM, clean", 0, true, 64, 0},
                                         StepCase{"mode B, 64-QAM", 1, false, 64, 0},
                                         StepCase{"mode B, 64-QAM, clean", 1, true, 64, 0},
                                         StepCase{"mode E, 4-QAM", 4, false, 4, 1},
                                         StepCase{"mode E, 4-QAM, clean", 4, true, 4, 1}),
                         [](const testing::TestParamInfo<StepCase>& i) {
                           return std::string("Mode") + "ABCDE"[i.param.mode] +
                                  (i.param.mscQam != 16 ? std::to_string(i.param.mscQam) + "Qam" : "") +
                                  (i.param.clean ? "Clean" : "");
                         });

TEST(FaultRecoveryRecording, RadioKuwaitCarrierStep) {
  if (!mivo::test::HaveTestData(kKuwait)) GTEST_SKIP() << "recording not present: " << kKuwait;
  CheckCarrierSteps("Radio Kuwait", Kuwait48k(22.0), kRate, kFrame);
}

// At the recording's own rate (12 kHz) the step is followed too (FAC back 1.1-1.3 s). A step of
// 1 kHz takes the signal's outer carriers to within 0.2 kHz of the band's edge: the input
// converter passes them now (it cut from 5 kHz: audio back 2.4-2.5 s after -1 kHz, 6.9 s while
// the clock fit took the stepped symbols' pilots); the last superframe the step's frame reaches
// through the interleaver is still lost at some places in a frame (audio back 2.4 s).
TEST(FaultRecoveryRecording, RadioKuwaitCarrierStepNativeRate) {
  if (!mivo::test::HaveTestData(kKuwait)) GTEST_SKIP() << "recording not present: " << kKuwait;
  int rate = 0;
  const auto iq = Kuwait(22.0, &rate);
  CheckCarrierSteps("Radio Kuwait, 12 kHz", iq, rate, kFrame);
}

// Half an hour (MIVO_SOAK_MINUTES) of the own transmitter's mode B signal, made as it is fed, with
// a random fault of the table every 30 to 60 s; prints every recovery and the worst. Run by
// scripts/soak.sh. (A loop of the signal has a seam the long interleaver does not bridge: the
// frames after it carry cells of multiplex frames from the loop's end, and four audio superframes
// of every loop were lost, whatever the receiver did.)
TEST(FaultRecoverySoak, DISABLED_RandomFaults) {
  const char* env = std::getenv("MIVO_SOAK_MINUTES");
  const double minutes = env != nullptr ? std::atof(env) : 30.0;
  const std::uint32_t seed = std::getenv("MIVO_SOAK_SEED") != nullptr
                                 ? static_cast<std::uint32_t>(std::atol(std::getenv("MIVO_SOAK_SEED")))
                                 : 1u;
  testtx::TxConfig tx;
  tx.mode = 1;
  tx.mscQam = 16;
  tx.protectionB = 1;
  testtx::ServiceConfig svc;
  svc.content = testtx::AudioContent::Tone;
  tx.services.push_back(svc);
  testtx::Transmitter t(tx);
  testtx::ChannelConfig ch;
  ch.sampleRate = kRate;
  ch.snrDb = 30;
  ch.noiseBandwidthHz = t.BandwidthHz();
  testtx::ChannelSim channel(ch);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> every(30.0, 60.0);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kFaults)) - 1);
  Reception r;
  ASSERT_TRUE(r.ok());
  std::vector<std::complex<float>> made;  // transmitted, not fed yet
  double fed = 0.0;                       // seconds fed so far
  std::vector<std::pair<FaultSpan, FaultCase>> faults;
  const auto take = [&](double seconds) {
    const auto n = static_cast<std::size_t>(seconds * kRate);
    while (made.size() < n) {
      const std::vector<std::complex<float>> more = t.Superframes(1);
      made.insert(made.end(), more.begin(), more.end());
    }
    std::vector<std::complex<float>> out(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(n));
    made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(n));
    return channel.Process(out);
  };
  r.Feed(take(10.0));
  fed = 10.0;
  while (fed < minutes * 60.0) {
    const double gap = every(rng);
    const FaultCase c = kFaults[pick(rng)];
    // The segment: the signal up to the fault, the fault, and the signal after it to the next.
    FaultSpan span;
    const auto seg = testtx::ApplyFault(take(gap), kRate,
                                        Fault{c.kind, 0.0, c.lengthSec, static_cast<std::uint32_t>(rng()), c.stepSize}, &span);
    const double segmentStart = fed;
    span.start += segmentStart;
    span.end += segmentStart;
    r.Feed(seg);
    fed += static_cast<double>(seg.size()) / kRate;
    faults.emplace_back(span, c);
    if (span.stepBack >= 0) {
      // The step back is a step too, the other way.
      FaultCase back = c;
      back.stepSize = -c.stepSize;
      const double at = segmentStart + span.stepBack;
      faults.emplace_back(FaultSpan{at, at, -1.0}, back);
    }
  }
  double worstFac = 0.0, worstAudio = 0.0;
  int notBack = 0;
  for (const auto& [span, c] : faults) {
    const Recovery got = Measure(r, span);
    std::printf("[          ] %8.1f s %-24s FAC back %5.2f s, audio back %5.2f s\n", span.start, CaseName(c).c_str(),
                got.fac, got.audio);
    if (got.fac < 0 || got.audio < 0) ++notBack;
    worstFac = std::max(worstFac, got.fac);
    worstAudio = std::max(worstAudio, got.audio);
  }
  std::printf("[          ] soak %.0f min, %zu faults: worst FAC back %.2f s, worst audio back %.2f s, never back %d\n",
              minutes, faults.size(), worstFac, worstAudio, notBack);
  EXPECT_EQ(notBack, 0);
  EXPECT_LT(worstAudio, 3.0);
}

}  // namespace
}  // namespace drm
