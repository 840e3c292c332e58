/*
 * Cuts AF packets out of a byte stream and passes their FAC, SDC and stream blocks to the output
 * streams. Run repeats ProcessPacket, which takes one candidate from ReadPacketFromStream, parses
 * it into contents_ and writes the blocks out. Fill and Consume manage the input buffer in_, to
 * which a packet that fails to parse returns without its first byte. carried_ and last_dlfc_ link
 * each packet to the one before, so packets have to be handled in order.
 */
#include "drm/mdi/MdiProcessor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/Log.h"
#include "drm/stream/BitFrame.h"

namespace drm {

namespace {
constexpr std::size_t kReadChunk = 4096;
}

MdiProcessor::MdiProcessor(ThreadSafeStream* mdi, ThreadSafeStream* fac, ThreadSafeStream* sdc,
                           std::array<ThreadSafeStream*, 4> msc, ControlSink control)
    : mdi_(mdi), fac_(fac), sdc_(sdc), msc_(msc), control_(std::move(control)) {}

// On false, the bytes that did arrive stay unread for the caller to discard. The erase and the
// resize can both move the data, so pointers into in_ must be taken again after each call.
bool MdiProcessor::Fill(std::size_t need) {
  while (in_.size() - in_pos_ < need) {
    if (in_pos_ > 0 && in_pos_ >= in_.size() / 2) {
      // Keep the unread bytes at the front so the buffer stays near one packet in size.
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
      in_pos_ = 0;
    }
    const std::size_t have = in_.size();
    // Asks for at least a chunk: with 2 bytes unread and a need of 6 it requests 4096, with 4096
    // unread and a need of 100012 it requests 95916.
    const std::size_t want = std::max(kReadChunk, need - (have - in_pos_));
    in_.resize(have + want);
    const std::uint64_t got = mdi_ != nullptr ? mdi_->Read(in_.data() + have, want) : 0;
    // Cuts off the room the read did not fill; otherwise its zeros would be scanned as input.
    in_.resize(have + static_cast<std::size_t>(got));
    if (got == 0) return false;
  }
  return true;
}

void MdiProcessor::Consume(std::size_t n) {
  in_pos_ += n;
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
}

bool MdiProcessor::ReadPacketFromStream(std::vector<std::uint8_t>& packet) {
  for (;;) {
    // Search for "AF" in what is buffered, reading more as needed.
    if (!Fill(2)) {
      counters_.skippedBytes += in_.size() - in_pos_;
      Consume(in_.size() - in_pos_);
      return false;
    }
    const std::uint8_t* base = in_.data() + in_pos_;
    const std::size_t avail = in_.size() - in_pos_;
    std::size_t i = 0;
    while (i + 1 < avail && !(base[i] == 'A' && base[i + 1] == 'F')) ++i;
    if (i + 1 >= avail) {
      // No sync; keep a trailing "A" that may pair with the next byte.
      counters_.skippedBytes += i;
      // One byte stays unread, so the Fill(2) below must fetch new data and the loop cannot spin
      // on the same bytes.
      Consume(i);
      if (!Fill(2)) {
        counters_.skippedBytes += in_.size() - in_pos_;
        Consume(in_.size() - in_pos_);
        return false;
      }
      continue;
    }
    counters_.skippedBytes += i;
    Consume(i);

    if (!Fill(6)) {
      last_error_ = "Failed to read MDI packet length from blocking stream";
      Consume(in_.size() - in_pos_);
      return false;
    }
    const std::uint8_t* h = in_.data() + in_pos_;
    const std::uint32_t len = (static_cast<std::uint32_t>(h[2]) << 24) |
                              (static_cast<std::uint32_t>(h[3]) << 16) |
                              (static_cast<std::uint32_t>(h[4]) << 8) | h[5];
    if (len == 0 || len > kMaxPayloadBytes) {
      // A false sync or a damaged header: look again from the byte after the "A".
      last_error_ = "Invalid MDI payload size";
      ++counters_.badLengths;
      ++counters_.skippedBytes;
      Consume(1);
      continue;
    }
    // LEN covers the TAG packet alone: a LEN of 100 means waiting for 112 bytes.
    const std::size_t total = static_cast<std::size_t>(len) + kAfOverheadBytes;
    if (!Fill(total)) {
      last_error_ = "Failed to read MDI packet body from blocking stream";
      counters_.skippedBytes += in_.size() - in_pos_;
      Consume(in_.size() - in_pos_);
      return false;
    }
    packet.assign(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_),
                  in_.begin() + static_cast<std::ptrdiff_t>(in_pos_ + total));
    Consume(total);
    return true;
  }
}

void MdiProcessor::FillLostFrames() {
  if (!contents_.dlfcPresent) return;
  // A count going from 10 to 13 gives step 3 and two lost frames; from 4294967295 to 1 gives step
  // 2 and one. A repeated count gives 0, and a step back from 10 to 9 gives 4294967295, so neither
  // fills anything.
  const std::uint32_t step = contents_.dlfc - last_dlfc_;  // modulo 2^32: the count wraps
  const bool follows = have_dlfc_;
  have_dlfc_ = true;
  last_dlfc_ = contents_.dlfc;
  if (!follows || step < 2 || step > kMaxLostFrames + 1) return;
  for (std::uint32_t k = 1; k < step; ++k) {
    for (std::size_t i = 0; i < 4; ++i)
      if (carried_[i] && msc_[i] != nullptr && !WriteBitFrame(*msc_[i], 0, {})) ++counters_.droppedBlocks;
    ++counters_.lostFrames;
  }
}

void MdiProcessor::WriteBlock(ThreadSafeStream* stream, const MdiItem& item) {
  if (stream == nullptr || !item.present) return;
  if (!WriteBitFrame(*stream, item.bitCount, item.value)) ++counters_.droppedBlocks;
}

bool MdiProcessor::ProcessPacket() {
  if (!ReadPacketFromStream(packet_)) {
    // At a normal end of stream the more specific message left by ReadPacketFromStream, if any, is
    // kept.
    if (mdi_ == nullptr || !mdi_->IsFinished()) last_error_ = "Failed to read MDI packet";
    return false;
  }
  const int status = ParseAfPacket(packet_.data(), packet_.size(), contents_);
  if (status != kMdiOk) {
    ++counters_.parseErrors;
    static mivo::RepeatCounter warnings(20);
    if (warnings.Tick()) {
      mivo::Warnf("MDI Processor", "MDI packet at frame %u does not decode (error %d, %llu so far)", frame_count_, status,
                  static_cast<unsigned long long>(warnings.Count()));
    }
    // The sync may have been false: search again from the byte after its "A", so the packets
    // inside what was taken for a body are not lost.
    ++counters_.skippedBytes;
    // Consume has already moved in_pos_ past the packet, so this puts the bytes back directly
    // before the unread ones. Leaving out the first byte guarantees progress: a 112-byte candidate
    // returns as 111 bytes.
    in_.insert(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_), packet_.begin() + 1, packet_.end());
    return true;
  }

  if (apply_control_ && control_ && !contents_.control.empty()) control_(contents_.control);

  WriteBlock(fac_, contents_.fac);
  WriteBlock(sdc_, contents_.sdc);
  // Must come before the loop below: it needs carried_ as the previous packet left it, and the
  // empty frames have to precede this packet's blocks in each stream.
  FillLostFrames();
  for (std::size_t i = 0; i < 4; ++i) {
    const MdiItem& item = contents_.streams[i];
    carried_[i] = item.present && item.bitCount > 0;
    if (carried_[i]) WriteBlock(msc_[i], item);
  }

  ++frame_count_;
  ++counters_.frames;
  return true;
}

void MdiProcessor::Run() {
  while (!stop_.load()) {
    try {
      if (!ProcessPacket()) break;
    } catch (const std::exception& e) {
      // Only allocation can throw here; drop what is buffered and go on with fresh bytes.
      mivo::Warnf("MDI Processor", "dropping buffered input: %s", e.what());
      // last_dlfc_ is kept, so packets lost with the buffer can still show up as a jump in the
      // count.
      in_.clear();
      in_pos_ = 0;
    }
  }
  // Reached on every way out of the loop, so readers of the outputs learn that no more blocks will
  // come.
  for (ThreadSafeStream* s : {fac_, sdc_, msc_[0], msc_[1], msc_[2], msc_[3]}) {
    if (s != nullptr) s->Finish();
  }
}

}  // namespace drm
