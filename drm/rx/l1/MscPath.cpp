#include "drm/rx/l1/MscPath.h"

#include <algorithm>
#include <cmath>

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
  if (!codingConfirmed && c_.mode != 4) {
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
void MscPath::rebuildDeinterleaver() {
  if (!c_.layout || c_.layout->mscCellsPerFrame <= 0) return;
  deint.configure(c_.layout->mscCellsPerFrame, interleaverDepth());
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
  mp.mode = static_cast<std::uint8_t>(c_.mode);
  mp.qam = static_cast<std::uint32_t>(coding.mscPoints);
  mp.protectionA = coding.protectionA;
  mp.protectionB = coding.protectionB;
  mp.partABytes = coding.partABytes;
  mp.cells = c_.layout->mscCellsPerFrame;
  mp.mscIterations = coding.iterationCap > 0 ? static_cast<std::uint32_t>(coding.iterationCap) : c_.cfg.mscIterations;
  mp.weightingMode = c_.mode == 4 ? 0 : 1;
  // Mode E: each code bit's cost is the squared distance in the received plane, |H|^2 |x - a|^2
  // with the cells' weights |H|, the soft decision of Gaussian noise, where the plain distance
  // counted a cell in a fade by |H| instead of |H|^2. A channel-state weight from the pilots'
  // noise would divide every cell by the same noise and change no decision. (2026-12-17, 30 s,
  // two seeds: 16-QAM in white noise at 7 dB 364 of 1410 audio frames against 174, at 8 dB 1397
  // against 1387; on the urban channel at 60 km/h at 11 and 12 dB 1.4 and 1.1 % more frames, at
  // 13 to 15 dB the same; 4-QAM on that channel the same frames from 7 to 12 dB.)
  mp.squaredDistance = c_.mode == 4;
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
    if (k.mscPoints != coding.mscPoints || k.protectionA != coding.protectionA ||
        k.protectionB != coding.protectionB || k.partABytes != coding.partABytes)
      mscConfigRequested = true;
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
      std::int64_t tag = -1;
      if (deint.push(mscFrame.data(), std::min<std::int64_t>(t, 0x7fffffff), mscOut.data(), tag)) {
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

// An MSC frame waits in the queue that the MSC path would read now.
bool MscPath::frameWaiting(std::size_t frames) const {
  if (!c_.layout || c_.layout->mscCellsPerFrame <= 0) return false;
  return (c_.ctrl.state() == 1 || mscOutsideTracking) &&
         c_.queues.mscCount() >= frames * static_cast<std::size_t>(c_.layout->mscCellsPerFrame);
}

}  // namespace drm::rx
