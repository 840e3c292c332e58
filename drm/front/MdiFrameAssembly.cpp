#include "drm/front/MdiFrameAssembly.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "common/Log.h"
#include "drm/mdi/CStreamOutput.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/service/DRMParameters.h"

namespace drm {

namespace {

bool AnyLength(const MultiplexLengths& m) {
  for (int i = 0; i < 4; ++i)
    if (m.lengthA[i] > 0 || m.lengthB[i] > 0) return true;
  return false;
}

unsigned PackByte(std::span<const std::uint8_t> bits, std::size_t start) {
  unsigned v = 0;
  for (std::size_t k = 0; k < 8; ++k) v = (v << 1) | (start + k < bits.size() ? (bits[start + k] & 1u) : 0u);
  return v;
}

// Mode E's frame index from the identity field and the toggle flag (ETSI ES 201 980 clause
// 6.3.3): identity 0 the first frame, 2 the last, 1 the middle two, told apart by the toggle.
int ModeEFrameIndex(std::span<const std::uint8_t> b) {
  const int identity = 2 * (b[1] & 1) + (b[2] & 1);
  return identity == 0 ? 0 : (identity == 2 ? 3 : ((b[18] & 1) != 0 ? 1 : 2));
}

int ReconfigurationIndex(std::span<const std::uint8_t> b) { return 4 * (b[15] & 1) + 2 * (b[16] & 1) + (b[17] & 1); }

// The two blocks' channel parameters agree, the fields that place a frame in its superframe (the
// identity, bits 1 and 2, and mode E's toggle, bit 18) left aside.
bool SameChannelParameters(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() < 20 || b.size() != a.size()) return false;
  for (std::size_t k = 0; k < 20; ++k)
    if (k != 1 && k != 2 && k != 18 && (a[k] & 1) != (b[k] & 1)) return false;
  return true;
}

}  // namespace

MdiFrameWriter StreamOutputWriter(CStreamOutput& output) {
  return [&output](DRMParameters& p, std::uint32_t seq, std::span<const std::uint8_t> fac,
                   std::span<const std::uint8_t> sdc, std::span<const std::vector<std::uint8_t>> streams,
                   const MultiplexLengths* mux) { return output.WriteMdiFrame(p, seq, fac, sdc, streams, mux); };
}

MdiFrameAssembly::MdiFrameAssembly(DRMParameters& params, MdiFrameWriter writer, mivo::Clock& clock)
    : params_(params), writer_(std::move(writer)), clock_(clock), lastWriteTime_(clock.Now()) {
  facQueue_.reserve(kFacQueueLimit + 1);
  spareFacBits_.reserve(kFacQueueLimit + 1);
}

void MdiFrameAssembly::PushFac(std::int64_t position, std::span<const std::uint8_t> bits, bool good) {
  std::vector<std::uint8_t> v;
  if (!spareFacBits_.empty()) {
    v = std::move(spareFacBits_.back());
    spareFacBits_.pop_back();
  }
  v.assign(bits.begin(), bits.end());
  facQueue_.push_back({position, std::move(v), good});
}

void MdiFrameAssembly::DropFac(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    FacEntry& e = facQueue_[i];
    if (e.good && e.position > lastGoodTaken_.position) {
      lastGoodTaken_.position = e.position;
      lastGoodTaken_.bits.assign(e.bits.begin(), e.bits.end());
    }
    spareFacBits_.push_back(std::move(e.bits));
  }
  facQueue_.erase(facQueue_.begin(), facQueue_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<std::int64_t> MdiFrameAssembly::FacQueuePositions() const {
  std::vector<std::int64_t> v;
  for (const auto& e : facQueue_) v.push_back(e.position);
  return v;
}

void MdiFrameAssembly::Reset() {
  DropFac(facQueue_.size());
  lastGoodTaken_.position = -1;
  for (FacEntry& e : goodByIndex_) e.position = -1;
  lastWritten_ = -2;
  heldSdc_.clear();
  sdcHeld_ = false;
  target_ = -1;
  firstAnnounce_ = -1;
  agreement_ = 0;
  cancels_ = 0;
  lastFacPos_ = -1;
  ClearReconfigurationSwitch();
  nextTimeMs_ = -1;
  nextMux_ = MultiplexLengths{};
  nextSeenAt_ = -1;
}

std::uint32_t MdiFrameAssembly::NextFrameCount(bool modeE) {
  std::uint32_t step = 1;
  const bool timed = inputSample_ >= 0 && inputRate_ > 0;
  const double frameSeconds = rx::TransmissionFrameSeconds(modeE ? rx::RobustnessMode::E : rx::RobustnessMode::A);
  const double period = timed ? inputRate_ * frameSeconds : 0.0;
  if (counted_ && timed && frameGrid_ >= 0.0) {
    // The nearest whole number of frames since the last frame written, at least one, measured
    // from where the frames lie on average (the symbol timing wanders by a few samples).
    const double frames = (static_cast<double>(inputSample_) - frameGrid_) / period;
    if (frames > 1.5) step = static_cast<std::uint32_t>(std::min(std::llround(frames), 1LL << 20));
  }
  frameCount_ = counted_ ? frameCount_ + step : 0;
  counted_ = true;
  if (!timed) {
    frameGrid_ = -1.0;
  } else if (frameGrid_ < 0.0 || step > 1) {
    // After frames were lost the timing is that of the frames to come (a fraction of a frame
    // from the old one's after a fault that moved the input): the first frame back says it.
    frameGrid_ = static_cast<double>(inputSample_);
    keptGrid_ = -1.0;
  } else {
    const double sample = static_cast<double>(inputSample_);
    const double move = kGridMoveFrames * period;
    // Back on the timing before the frame that moved it: that one alone came out off it, and
    // this one is pulled as it would have been.
    const bool back =
        keptGrid_ >= 0.0 && std::fabs(sample - (keptGrid_ + period)) < std::fabs(sample - (frameGrid_ + period));
    if (back) frameGrid_ = keptGrid_;
    keptGrid_ = -1.0;
    // The frames' average timing: a quarter of each frame's deviation from it is taken up (the
    // symbol timing wanders by a few samples).
    frameGrid_ += period;
    const double deviation = sample - frameGrid_;
    frameGrid_ += 0.25 * deviation;
    if (!back && std::fabs(deviation) > move) {
      // A fault that moved the input without a frame lost (half a frame put in: the next frame
      // 1.5 frames on) moves all frames after it. Taken up a quarter a frame, the sound placed on
      // the input's time walked 200 ms over 8 s, beyond what the output follows without a gap.
      keptGrid_ = frameGrid_;
      frameGrid_ = sample;
    }
  }
  // The audio decoders place each frame's sound on the input's time by this offset.
  params_.frameInputOffsetS.store(
      timed ? frameGrid_ / inputRate_ - static_cast<double>(frameCount_) * frameSeconds
            : std::numeric_limits<double>::quiet_NaN());
  return frameCount_;
}

void MdiFrameAssembly::ClearReconfigurationSwitch() {
  switchPos_ = -1;
  announcePos_ = -1;
  oldMux_ = MultiplexLengths{};
  newMux_ = MultiplexLengths{};
  cancels_ = 0;
}

void MdiFrameAssembly::TrackReconfiguration(const rx::Layer1Output& step) {
  if (step.facReady && step.facPosition >= 0) lastFacPos_ = step.facPosition;
  {
    ParamsLock lock(params_);
    if (params_.next.multiplexValid) {
      const MultiplexLengths& m = params_.next.multiplex;
      if (params_.next.multiplexTimeMs != nextTimeMs_ || !(m == nextMux_)) {
        nextTimeMs_ = params_.next.multiplexTimeMs;
        nextMux_ = m;
        nextSeenAt_ = lastFacPos_;
      }
    } else {
      nextTimeMs_ = -1;
      nextSeenAt_ = -1;
    }
  }
  if (!(step.facReady && step.facOk && step.facPosition >= 0 && step.facBits.size() >= 20)) return;
  const auto& b = step.facBits;
  const std::int64_t p = step.facPosition;
  const int identity = 2 * (b[1] & 1) + (b[2] & 1);
  const int r = 4 * (b[15] & 1) + 2 * (b[16] & 1) + (b[17] & 1);
  if (r == 0) {
    target_ = -1;
    agreement_ = 0;
    if (switchPos_ >= 0 && p < switchPos_ && ++cancels_ >= 2) ClearReconfigurationSwitch();
    return;
  }
  cancels_ = 0;
  const int k = identity == 3 ? 0 : identity;
  const std::int64_t t = p - k + 3 * static_cast<std::int64_t>(r);
  if (t != target_) {
    target_ = t;
    agreement_ = 1;
    firstAnnounce_ = p;
    return;
  }
  ++agreement_;
  if (agreement_ >= 2 && switchPos_ != t) {
    ClearReconfigurationSwitch();
    const MultiplexLengths current = params_.Multiplex();
    if (AnyLength(current)) {
      switchPos_ = t;
      announcePos_ = firstAnnounce_;
      oldMux_ = current;
    }
  }
}

const MultiplexLengths* MdiFrameAssembly::StreamLengthsForFrame(std::int64_t f) {
  if (switchPos_ < 0 || f < 0) return nullptr;
  if (f >= announcePos_ - 10 && f < switchPos_ + 30) {
    if (f < switchPos_) return &oldMux_;
    if (params_.Multiplex() == oldMux_) {
      // The SDC has not applied the new multiplex yet: use the announced one when it came
      // with this announcement.
      if (nextTimeMs_ >= 0 && nextSeenAt_ >= announcePos_ - 3) {
        newMux_ = nextMux_;
        return &newMux_;
      }
      return nullptr;
    }
    ClearReconfigurationSwitch();
    return nullptr;
  }
  ClearReconfigurationSwitch();
  return nullptr;
}

void MdiFrameAssembly::QueueFac(const rx::Layer1Output& step, bool modeE) {
  if (step.facReady && step.facPosition >= 0) {
    const std::int64_t p = step.facPosition;
    if (!facQueue_.empty() && p < facQueue_.back().position) {
      // The engine restarted: its frames are numbered afresh.
      DropFac(facQueue_.size());
      lastGoodTaken_.position = -1;
      for (FacEntry& e : goodByIndex_) e.position = -1;
    }
    const bool good = step.facOk && !step.facRepeated;
    PushFac(p, step.facBits, good);
    if (good && modeE && step.facBits.size() >= 20) {
      FacEntry& e = goodByIndex_[static_cast<std::size_t>(ModeEFrameIndex(step.facBits))];
      e.position = p;
      e.bits.assign(step.facBits.begin(), step.facBits.end());
    }
    if (facQueue_.size() > kFacQueueLimit) DropFac(facQueue_.size() - kFacQueueLimit);
  }
}

std::int64_t MdiFrameAssembly::FramePosition(const rx::Layer1Output& step) const {
  std::int64_t f = step.mscPosition;
  if (f < 0 && lastWritten_ >= 0) {
    for (const auto& e : facQueue_)
      if (e.position == lastWritten_ + 1) {
        f = e.position;
        break;
      }
  }
  return f;
}

void MdiFrameAssembly::HoldSdc(const rx::Layer1Output& step) {
  if (step.sdcReady && !sdcHeld_) {
    heldSdc_.assign(step.sdcBits.begin(), step.sdcBits.end());
    sdcHeld_ = true;
  }
  if (sdcHeld_)
    sdcSend_ = heldSdc_;
  else
    sdcSend_.clear();
}

bool MdiFrameAssembly::SplitMsc(const rx::Layer1Output& step, const MultiplexLengths& mux, std::int64_t avail) {
  std::int64_t hp = 0;
  for (int i = 0; i < 4; ++i) hp += 8 * static_cast<std::int64_t>(mux.lengthA[i]);
  std::int64_t startA = 0, startB = hp;
  bool anyBits = false;
  for (int i = 0; i < 4; ++i) {
    const std::int64_t a = 8 * static_cast<std::int64_t>(std::max(mux.lengthA[i], 0));
    const std::int64_t b = 8 * static_cast<std::int64_t>(std::max(mux.lengthB[i], 0));
    auto& s = streams_[i];
    s.clear();
    if (a + b > 0 && avail >= startA + a && avail >= startB + b) {
      s.insert(s.end(), step.mscBits.begin() + startA, step.mscBits.begin() + startA + a);
      s.insert(s.end(), step.mscBits.begin() + startB, step.mscBits.begin() + startB + b);
      anyBits = true;
    }
    startA += 8 * static_cast<std::int64_t>(mux.lengthA[i]);
    startB += 8 * static_cast<std::int64_t>(mux.lengthB[i]);
  }
  return anyBits;
}

bool MdiFrameAssembly::BridgeFac(std::int64_t f) {
  if (f < 0) return false;
  // The newest good block before the frame, the oldest good one after it, and the blocks the
  // frame's own place in the queue ends (its own failed one included).
  const FacEntry* before = lastGoodTaken_.position >= 0 && lastGoodTaken_.position < f ? &lastGoodTaken_ : nullptr;
  const FacEntry* after = nullptr;
  std::size_t upTo = 0;
  bool older = false;
  for (const FacEntry& e : facQueue_) {
    if (e.position <= f) {
      ++upTo;
      older = older || e.position < f;
      if (e.good && e.position < f && (before == nullptr || e.position > before->position)) before = &e;
    } else if (e.good) {
      after = &e;
      break;
    }
  }
  if (before == nullptr || after == nullptr || after->position - before->position > kBridgeSpan) return false;
  const std::span<const std::uint8_t> a = before->bits, b = after->bits;
  if (!SameChannelParameters(a, b) || ReconfigurationIndex(a) != 0) return false;
  // The frame indices follow the positions: no frame was lost or counted twice between them.
  const int ia = ModeEFrameIndex(a);
  if ((ia + (after->position - before->position) - ModeEFrameIndex(b)) % 4 != 0) return false;
  // A good block received for the frame's own index, with the same parameters, goes out with it.
  const FacEntry& own = goodByIndex_[static_cast<std::size_t>((ia + (f - before->position)) % 4)];
  if (own.position < 0 || !SameChannelParameters(own.bits, a)) return false;
  facTaken_ = own.bits;
  if (older) sdcHeld_ = false;
  DropFac(upTo);
  return true;
}

bool MdiFrameAssembly::TakeFac(std::int64_t f, bool modeE) {
  facTaken_.clear();
  takenWithoutOwnFac_ = true;
  bool found = false;
  auto exact = std::find_if(facQueue_.begin(), facQueue_.end(), [f](const FacEntry& e) { return e.position == f; });
  if (exact != facQueue_.end() && (exact->good || !modeE)) {
    facTaken_ = exact->bits;
    takenWithoutOwnFac_ = !exact->good;
    if (exact != facQueue_.begin()) sdcHeld_ = false;
    DropFac(static_cast<std::size_t>(exact - facQueue_.begin()) + 1);
    found = true;
  } else if (modeE) {
    found = BridgeFac(f);
  } else if (!facQueue_.empty()) {
    if (f < 0) {
      // A frame without a number (the first multiplex frames after a search, which come before
      // the first frame the search received is out of the de-interleaver): the FAC block of the
      // frame four before the newest, as the long interleaving delays a multiplex frame. The
      // blocks of the newer frames stay for their own numbered frames, which follow.
      if (facQueue_.size() > kUnnumberedFacKept) DropFac(facQueue_.size() - kUnnumberedFacKept);
      facTaken_ = facQueue_.front().bits;
    } else {
      auto last = facQueue_.end();
      for (auto it = facQueue_.begin(); it != facQueue_.end(); ++it)
        if (it->position <= f) last = it;
      if (last != facQueue_.end()) {
        facTaken_ = last->bits;
        DropFac(static_cast<std::size_t>(last - facQueue_.begin()) + 1);
      } else if (facQueue_.front().position - f > 8) {
        facTaken_ = facQueue_.back().bits;
        DropFac(facQueue_.size());
      } else {
        facTaken_ = facQueue_.front().bits;
      }
    }
    sdcHeld_ = false;
    found = true;
  }
  if (!found) {
    ++mismatches_;
    if (mismatches_ % 25 == 1 || mismatchLogs_ < 5) {
      const long long lo = facQueue_.empty() ? -999 : static_cast<long long>(facQueue_.front().position);
      const long long hi = facQueue_.empty() ? -999 : static_cast<long long>(facQueue_.back().position);
      mivo::Logf("L1-MISMATCH", "modeE FAC\u2194MSC drop #%lld msc_frame_id=%lld fac_deque size=%zu seq[%lld..%lld]",
                 static_cast<long long>(mismatches_), static_cast<long long>(f), facQueue_.size(), lo, hi);
      ++mismatchLogs_;
    }
    return false;
  }
  return true;
}

void MdiFrameAssembly::LogWrite(const rx::Layer1Output& step, std::int64_t avail) {
  const auto now = clock_.Now();
  const auto gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastWriteTime_).count();
  if (gapMs >= 1001) {
    if (diagnostics_) mivo::Logf("MSC-L1", "*** GAP %lldms before frame#%d ***", static_cast<long long>(gapMs), written_ - 1);
    gapBurst_ = 30;
  }
  lastWriteTime_ = now;
  bool logged = written_ <= 8 || written_ % 50 == 0;
  if (gapBurst_ > 0) {
    logged = true;
    --gapBurst_;
  }
  if (logged && diagnostics_) {
    std::string line;
    char buf[128];
    std::snprintf(buf, sizeof buf, "f#%d fac=%s [%d/%d] msc=%lldb[%02x%02x]", written_ - 1, "OK", writtenOk_, written_,
                  static_cast<long long>(avail), PackByte(step.mscBits, 0), PackByte(step.mscBits, 8));
    line = buf;
    for (int i = 0; i < 4; ++i) {
      if (streams_[i].empty()) continue;
      std::snprintf(buf, sizeof buf, " s%d=%zub:%02x%02x", i, streams_[i].size(), PackByte(streams_[i], 0),
                    PackByte(streams_[i], 8));
      line += buf;
    }
    mivo::LogLine("MSC-L1", line);
  }
}

int MdiFrameAssembly::EmitMdiFrame(const rx::Layer1Output& step, bool tracking) {
  const bool modeE = params_.GetRobustnessMode() == RobustnessMode::E;

  // 1. Queue the FAC block.
  QueueFac(step, modeE);

  // 2. Reconfiguration.
  if (modeE)
    ClearReconfigurationSwitch();
  else
    TrackReconfiguration(step);

  // 3. Frame position.
  const std::int64_t f = FramePosition(step);

  // 4. Stream lengths.
  const MultiplexLengths* used = nullptr;
  if (!modeE && (step.mscReady || step.mscSkipped)) used = StreamLengthsForFrame(f);
  const MultiplexLengths mux = used ? *used : params_.Multiplex();

  // 5. Nothing to carry.
  if (!AnyLength(mux)) return 0;

  // 6, 7. SDC: the first block held goes out with the next frame written.
  HoldSdc(step);

  // 8. Split the MSC: higher-protected parts of all streams first, then the lower-protected.
  const std::int64_t avail = step.mscReady ? static_cast<std::int64_t>(step.mscBits.size()) : 0;
  const bool anyBits = SplitMsc(step, mux, avail);

  // 9. Decide.
  if (!tracking || (!anyBits && !step.mscSkipped)) {
    ++skipped_;
    if (diagnostics_ && (skipped_ <= 5 || skipped_ % 100 == 0))
      mivo::Logf("L1-DIAG", "MDI skip #%d: tracking=%d streamData=%d", skipped_, tracking ? 1 : 0,
                 anyBits ? 1 : 0);
    return 0;
  }

  // 10. Written already.
  if (f >= 0 && f == lastWritten_) return 0;

  // 11. The FAC block of this frame.
  if (!TakeFac(f, modeE)) return 0;

  // 12.
  if (facTaken_.empty()) return 0;

  // 13. Write.
  const std::uint32_t seq = NextFrameCount(modeE);
  ++written_;
  ++writtenOk_;
  if (takenWithoutOwnFac_) ++withoutOwnFac_;
  LogWrite(step, avail);

  // 14.
  if (!writer_ || !writer_(params_, seq, facTaken_, sdcSend_, streams_, used)) {
    lastError_ = "Failed to write MDI frame";
    return 2;
  }
  lastWritten_ = f;
  if (!sdcSend_.empty()) sdcHeld_ = false;
  return 0;
}

}  // namespace drm
