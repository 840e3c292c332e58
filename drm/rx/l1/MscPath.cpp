#include "drm/rx/l1/MscPath.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "common/Log.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

MscPath::MscPath(Layer1Context& c) : c_(c) {
  constellationPoints.reserve(2 * kConstellationPoints);
  mscDec.useViterbiKernel(c.cfg.viterbiKernel);
}

void MscPath::discard() {
  mscDeferredFrame = -1;
  mscOutsideTracking = codingConfirmed = false;
  mscReady = mscSkipped = false;
}

void MscPath::newLayout() {
  mscDeferredFrame = -1;
  sdcAccepted = codingConfirmed = mscOutsideTracking = false;
  rebuildDeinterleaver();
  mscConfigRequested = true;
}

void MscPath::configureAt(std::int64_t frame) {
  if (!codingConfirmed && c_.mode != RobustnessMode::E) {
    mscDeferredFrame = -1;
    configureDecoder();
  } else {
    mscDeferredFrame = frame;
  }
}

void MscPath::onSdcAccepted(bool protectionChanged) {
  sdcAccepted = true;
  if (!protectionChanged && mscDec.configured()) codingConfirmed = true;
}

void MscPath::fill(Layer1Output& o) {
  o.mscReady = mscReady;
  o.mscSkipped = mscSkipped;
  o.mscPosition = (mscReady || mscSkipped) ? mscPosition : -1;
  o.mscInputPosition = (mscReady || mscSkipped) ? mscInput : -1.0;
  if (mscReady) o.mscBits.assign(mscBits.begin(), mscBits.begin() + mscDec.outputBits());
  mscReady = mscSkipped = false;
}

// A new MSC cell de-interleaver for the current layout; it fills for D - 1 frames.
// After a search that kept the mode, the frames held whose FAC block was good, up to the last
// such, stay: the frames after it were taken inside the fault (its blocks failed) and count as
// erased. The first frame received after the gap decides where they stand (framesAcrossGap).
void MscPath::rebuildDeinterleaver() {
  if (!c_.layout || c_.layout->mscCellsPerFrame <= 0) return;
  const bool keep = keepNext && deint.cells() == c_.layout->mscCellsPerFrame && deint.depth() == interleaverDepth() &&
                    deint.depth() >= 3 && deint.held() > 0;
  keepNext = gapPending = false;
  constexpr int kPushed = static_cast<int>(std::tuple_size_v<decltype(pushed)>);
  const auto back = [&](int k) { return pushed[static_cast<std::size_t>((pushedAt - k + kPushed) % kPushed)]; };
  int after = 0;  // the newest frames, taken inside the fault
  while (after < pushedCount && after < deint.held() && back(after).fac < 0) ++after;
  const Pushed last = after < pushedCount ? back(after) : Pushed{};
  if (keep && last.fac >= 0 && last.input >= 0.0 && deint.dropNewest(after)) {
    gapPending = true;
    gapFrom = last;
  } else {
    deint.configure(c_.layout->mscCellsPerFrame, interleaverDepth());
  }
  pushedCount = 0;
  deint.allowEarlyFirstFrame(quickStart);
  const auto n = static_cast<std::size_t>(c_.layout->mscCellsPerFrame);
  mscFrame.assign(n, MlcCell{0, 0, 0});
  mscOut.assign(n, MlcCell{0, 0, 0});
  mscIn.reserve(n);
  mscFrameTag = -1;
  mscFramesRead = mscFramesDeinterleaved = mscWarmupLimit = 0;
  mscWithheld = false;
}

void MscPath::configureDecoder() {
  mscConfigRequested = false;
  c_.st.mscUnsupported = true;
  if (!c_.layout) return;
  coding = c_.host ? c_.host->GetChannelCoding() : ChannelCodingInfo{};
  if (coding.mscPoints == 0) {
    mscDec.reset();
    return;
  }
  MlcParameters mp;
  mp.channel = kMlcChannelMsc;
  mp.mode = c_.mode;
  mp.qam = static_cast<std::uint32_t>(coding.mscPoints);
  mp.protection = coding.protection;
  mp.cells = c_.layout->mscCellsPerFrame;
  mp.mscIterations = coding.iterationCap > 0 ? static_cast<std::uint32_t>(coding.iterationCap) : c_.cfg.mscIterations;
  mp.weightingMode = c_.mode == RobustnessMode::E ? 0 : 1;
  // Mode E: each code bit's cost is the squared distance in the received plane, |H|^2 |x - a|^2
  // with the cells' weights |H|, the soft decision of Gaussian noise, where the plain distance
  // counted a cell in a fade by |H| instead of |H|^2. A channel-state weight from the pilots'
  // noise would divide every cell by the same noise and change no decision. (2026-12-17, 30 s,
  // two seeds: 16-QAM in white noise at 7 dB 364 of 1410 audio frames against 174, at 8 dB 1397
  // against 1387; on the urban channel at 60 km/h at 11 and 12 dB 1.4 and 1.1 % more frames, at
  // 13 to 15 dB the same; 4-QAM on that channel the same frames from 7 to 12 dB.)
  mp.squaredDistance = c_.mode == RobustnessMode::E;
  if (mscDec.configure(mp)) {
    c_.st.mscUnsupported = false;
    mscBits.assign(static_cast<std::size_t>(mscDec.outputBits()), 0);
    if (sdcAccepted) codingConfirmed = true;
  }
}

// At the first symbol of a frame: MSC cells that no longer line up with multiplex frames go.
void MscPath::realignCheck() {
  if (!c_.layout) return;
  const auto u = static_cast<std::size_t>(c_.layout->mscCellsPerFrame);
  const std::size_t n = c_.queues.mscCount();
  const std::int64_t v = c_.queues.mscTaken();
  if (u < 1) return;
  if (c_.ctrl.state() == 1 || mscOutsideTracking) {
    if (v == 0 && n % u != 0) {
      clearQueue();
      c_.st.mscRealignments++;
      mscWarmupLimit = std::max(mscWarmupLimit, mscFramesRead);
    }
  } else if (v != 0 && n >= u) {
    const std::size_t k = n / u;
    c_.queues.skipMsc(k * u);
    for (std::size_t i = 0; i < k && c_.queues.popFrameSeq() >= 0; ++i) {
    }
  } else if (v == 0 && n > 0) {
    clearQueue();
  }
}

void MscPath::clearQueue() {
  c_.queues.clearMsc();
  while (c_.queues.popFrameSeq() >= 0) {
  }
}

void MscPath::run(double qualityDb) {
  if (c_.host) {
    const ChannelCodingInfo k = c_.host->GetChannelCoding();
    if (k.stream0Bytes != lastStream0Bytes && lastStream0Bytes >= 0) mscConfigRequested = true;
    lastStream0Bytes = k.stream0Bytes;
    // A coding the host changed without a FAC or SDC command (its first multiplex
    // description) is taken up at once.
    if (k.mscPoints != coding.mscPoints || k.protection != coding.protection) mscConfigRequested = true;
  }
  const std::int32_t c = c_.layout ? c_.layout->mscCellsPerFrame : 0;
  const bool allowed = (c_.ctrl.state() == 1 || mscOutsideTracking) && c == lastMscCells && c >= 1;
  if (c != lastMscCells) {
    deinterleaverMarked = true;
    clearQueue();
  }
  lastMscCells = c;
  // Constellation of the newest MSC cells, in the first step after a request that finds some.
  if (constellationWanted) {
    const std::size_t k =
        c_.queues.peekNewestMsc(constellationScratch.data(), std::min(c_.queues.mscCount(), kConstellationPoints));
    constellationWanted = k == 0;
    constellationPoints.clear();
    for (std::size_t i = 0; i < k; ++i) {
      const QueuedCell& q = constellationScratch[i];
      if (std::abs(q.re) <= 1e-10 && std::abs(q.im) <= 1e-10) continue;
      constellationPoints.push_back(static_cast<float>(q.re));
      constellationPoints.push_back(static_cast<float>(q.im));
    }
  }
  if (!allowed) return;
  if (deinterleaverMarked) {
    deinterleaverMarked = false;
    rebuildDeinterleaver();
  }
  bool haveFrame = false;
  if (c_.queues.mscCount() >= static_cast<std::size_t>(c)) {
    mscIn.resize(static_cast<std::size_t>(c));
    c_.queues.readMsc(mscIn.data(), static_cast<std::size_t>(c));
    const std::int64_t t = c_.queues.popFrameSeq();
    mscFrameInput = c_.frameInput(t);
    ++mscFramesRead;
    for (std::int32_t i = 0; i < c; ++i) {
      const QueuedMscCell& q = mscIn[static_cast<std::size_t>(i)];
      mscFrame[static_cast<std::size_t>(i)] = MlcCell{q.re, q.im, q.weight};
    }
    if (deint.cells() == c) {
      const int fac = c_.frameFac(t);
      // The frame the search began in, entered part-way (named by its own FAC block or the next
      // frame's): where frames are kept across the gap, the push at which they count as erased
      // stays where it was without it, and the multiplex frame its push completes, the one with
      // the most cells erased after the gap, is left out.
      const bool partway = gapPending && c_.queues.partwayTaken(static_cast<std::uint64_t>(t));
      const int m = gapPending && fac >= 0 && mscFrameInput >= 0.0 ? framesAcrossGap(fac, mscFrameInput) : 0;
      // One no frame on from the last kept is that frame's rest, its head received before the
      // fault: left out, and the next frame places the gap as before.
      const bool leftOut = partway && m < 1;
      bool dropOut = false;
      if (gapPending && !leftOut) {
        gapPending = false;
        if (m < 1 || !deint.keepAcrossGap(m - 1, partway ? 1 : 0)) {
          deint.configure(c, interleaverDepth());
        } else {
          dropOut = partway;
        }
        const double rate = c_.cfg.inputSampleRate;
        mivo::Logf("Layer1",
                   "MSC after the gap: %d frames on from the last kept, 0 none kept%s (FAC %d -> %d, input %.3f -> "
                   "%.3f s, %.3f s of it without the signal)",
                   m, partway ? ", this one taken part-way" : "", gapFrom.fac, fac, gapFrom.input / rate,
                   mscFrameInput / rate,
                   mscFrameInput >= 0.0 ? inputWithoutSignal(gapFrom.input, mscFrameInput) / rate : 0.0);
      }
      if (!leftOut) {
        pushedAt = (pushedAt + 1) % static_cast<int>(pushed.size());
        pushed[static_cast<std::size_t>(pushedAt)] = Pushed{fac, mscFrameInput};
        pushedCount = std::min(pushedCount + 1, static_cast<int>(pushed.size()));
      }
      std::int64_t tag = -1;
      if (!leftOut && deint.push(mscFrame.data(), std::min<std::int64_t>(t, 0x7fffffff), mscOut.data(), tag) &&
          !dropOut) {
        mscFrameTag = tag;
        mscWithheld = mscFramesDeinterleaved < mscWarmupLimit;
        ++mscFramesDeinterleaved;
        haveFrame = true;
      } else {
        mscFrameTag = -1;
        mscWithheld = false;
      }
    } else {
      mscFrameTag = -1;
      mscWithheld = false;
    }
  }
  // A deferred reconfiguration takes effect at its frame, or once the frames ran well past it.
  if (mscDeferredFrame >= 0 && (mscFrameTag >= mscDeferredFrame ||
                                mscDeferredFrame + 7 < static_cast<std::int64_t>(c_.queues.frameSeq()))) {
    mscConfigRequested = true;
    mscDeferredFrame = -1;
  }
  if (mscConfigRequested) configureDecoder();
  if (!haveFrame) return;
  mscInput = mscFrameInput;
  if (c_.st.mscUnsupported || !mscDec.configured()) {
    mscSkipped = true;
    mscPosition = mscFrameTag;
    return;
  }
  const std::size_t B = static_cast<std::size_t>(mscDec.outputBits());
  if (!mscDec.decode(mscOut.data(), static_cast<std::size_t>(c), qualityDb, mscBits.data(), B)) return;
  mscPosition = mscFrameTag;
  if (mscWithheld) {
    mscSkipped = true;
  } else {
    mscReady = true;
    c_.st.mscFrames++;
  }
}

// Input (samples) from a to b that symbols cut without the signal's frequency pilots covered, each
// stretch counted once however often it was cut (a search after a collapse cuts input again).
double MscPath::inputWithoutSignal(double a, double b) const {
  const int rate = c_.layout && c_.layout->sampleRate > 0 ? c_.layout->sampleRate : 48000;
  const double ts = static_cast<double>(c_.ts) * c_.cfg.inputSampleRate / rate;
  std::array<double, std::tuple_size_v<decltype(c_.symbolsSeen)>> at{};
  std::size_t n = 0;
  for (const auto& q : c_.symbolsSeen)
    if (q.input >= a && q.input < b && !q.signal) at[n++] = q.input;
  std::sort(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(n));
  double sum = 0.0, end = a;
  for (std::size_t i = 0; i < n; ++i) {
    const double from = std::max(at[i], end), to = std::min(at[i] + ts, b);
    if (to > from) sum += to - from;
    end = std::max(end, to);
  }
  return sum;
}

// The frames from the last frame kept to the first received after the gap: FramesAcrossGap with
// the input between them and the part of it cut without the signal.
int MscPath::framesAcrossGap(int fac, double input) const {
  const double frame = 0.4 * c_.cfg.inputSampleRate;
  return FramesAcrossGap((input - gapFrom.input) / frame, inputWithoutSignal(gapFrom.input, input) / frame,
                         fac - gapFrom.fac);
}

// An MSC frame waits in the queue that the MSC path would read now.
bool MscPath::frameWaiting(std::size_t frames) const {
  if (!c_.layout || c_.layout->mscCellsPerFrame <= 0) return false;
  return (c_.ctrl.state() == 1 || mscOutsideTracking) &&
         c_.queues.mscCount() >= frames * static_cast<std::size_t>(c_.layout->mscCellsPerFrame);
}

}  // namespace drm::rx
