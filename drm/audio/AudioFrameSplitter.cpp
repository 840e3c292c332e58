/*
 * Cuts audio superframes into codec frames and lays them out again for the decoder.
 * makeSuperframeGeometry derives the lengths, makeFrameSplitter picks the splitter for the coding,
 * and split fills the frames that the accessors then return. An AAC superframe is split on its
 * own, whereas the USAC splitter carries unfinished bytes from one superframe to the next and so
 * needs them in order. buildCodecSuperframe reads the splitter's current frames, so split must
 * have succeeded on the same superframe first.
 */
#include "drm/audio/AudioFrameSplitter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "codec/aac/drm_aac_dec.h"
#include "common/BitReader.h"
#include "drm/rx/Crc.h"
#include "drm/rx/RobustnessMode.h"

namespace drm {

namespace {

constexpr std::uint64_t kMaxSuperframe = 65536;

// Lets the frame accessors return a reference even for an index out of range.
const std::vector<std::uint8_t>& EmptyFrame() {
  static const std::vector<std::uint8_t> empty;
  return empty;
}

std::uint32_t Saturate32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Size of the border table: n - 1 borders of 12 bits, padded to whole bytes. Five frames take 48
// bits or 6 bytes; ten take 108 + 4 bits or 14 bytes. `n` must not be 0, since the subtraction is
// unsigned.
std::size_t AacHeaderBytes(std::uint32_t n) { return ((n - 1) * 12 + (n == 10 ? 4 : 0)) / 8; }

}  // namespace

const char* audioCodingName(AudioCoding c) {
  switch (c) {
    case AudioCoding::Aac: return "AAC";
    case AudioCoding::Usac: return "USAC";
    default: return "OTHER";
  }
}

// `a` and `b` are the bytes of the two protection parts in one transmission frame; negative values
// count as 0. channelPair is not set here although makeFrameSplitter passes it on, so the caller
// has to fill it in.
AudioSuperframeGeometry makeSuperframeGeometry(AudioCoding coding, rx::RobustnessMode mode,
                                               std::int32_t rate, std::int64_t a, std::int64_t b,
                                               bool text) {
  AudioSuperframeGeometry g;
  a = std::max<std::int64_t>(a, 0);
  b = std::max<std::int64_t>(b, 0);
  g.coding = coding;
  g.robustnessMode = mode;
  g.sampleRate = rate;
  // Mode E spreads a superframe over two transmission frames, so the lengths double.
  const std::uint64_t k = g.robustnessMode == rx::RobustnessMode::E ? 2 : 1;
  g.transmissionFramesPerSuperframe = static_cast<std::uint32_t>(k);
  g.fits = static_cast<std::uint64_t>(a + b) * k <= kMaxSuperframe;
  const std::int64_t textBytes = text ? 4 : 0;
  if (coding == AudioCoding::Usac) {
    // The text bytes come off each transmission frame before doubling: 500 bytes with text in mode
    // E give (500 - 4) * 2 = 992.
    const std::int64_t len = (a + b - textBytes) * static_cast<std::int64_t>(k);
    g.usacSuperframeLength = len > 0 ? Saturate32(static_cast<std::uint64_t>(len)) : 0;
  } else {
    const bool tenFrames = (g.robustnessMode <= rx::RobustnessMode::D && rate == 24000) || (g.robustnessMode == rx::RobustnessMode::E && rate == 48000);
    g.audioFrames = tenFrames ? 10 : 5;
    g.higherProtectedLength = Saturate32(static_cast<std::uint64_t>(a) * k);
    // The text bytes close the lower-protected part of every transmission frame.
    const std::int64_t audioB = std::max<std::int64_t>(b - textBytes, 0);
    g.lowerProtectedLength = Saturate32(static_cast<std::uint64_t>(audioB) * k);
    g.uepReorganisation = coding == AudioCoding::Aac && a != 0 && b != 0;
  }
  // With two transmission frames the text is not one run at the end, so it cannot be removed by
  // shortening the superframe.
  g.textAtEnd = text && k == 1;
  return g;
}

AacSplitter::AacSplitter(std::uint32_t frameCount, std::uint64_t hp, std::uint64_t lp, bool fits,
                         std::int32_t coreRate, bool channelPair)
    : frameCount_(frameCount),
      valid_(fits && (frameCount == 5 || frameCount == 10)),
      hp_(hp),
      lp_(lp),
      coreRate_(coreRate),
      channelPair_(channelPair) {
  // An invalid geometry leaves the tables empty: split then returns false and the accessors fall
  // back to empty or zero values.
  if (valid_) {
    frameLengths_.assign(frameCount_, 0);
    frames_.resize(frameCount_);
    crcBytes_.assign(frameCount_, 0);
    crcMatches_.assign(frameCount_, false);
  }
}

// Reads the borders, checks the lengths, then collects each frame from its protected head and its
// remainder. A false return leaves the frames of an earlier superframe in place, so they may be
// used only after true.
bool AacSplitter::split(const std::vector<std::uint8_t>& data, std::uint32_t /*bits*/) {
  if (!valid_) return false;
  const std::uint32_t n = frameCount_;
  const std::uint64_t h = AacHeaderBytes(n);
  if (hp_ + lp_ > kMaxSuperframe) return false;
  // What remains after the border table and one CRC byte per frame: 500 bytes with 5 frames leave
  // 500 - 5 - 6 = 489.
  const std::int64_t payload = static_cast<std::int64_t>(hp_ + lp_) - n - static_cast<std::int64_t>(h);
  if (payload < 0) return false;
  const auto P = static_cast<std::uint64_t>(payload);

  mivo::BitReader br(data);
  std::uint64_t prev = 0;
  std::array<std::uint64_t, 10> pos{};  // n is 5 or 10
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t border = br.Remaining() >= 12 ? br.Read(12) : 0;
    // Borders carry only their low 12 bits. The upper bits come from the previous border, and a
    // value that went backwards has wrapped: after 4000, a border of 100 becomes 4196.
    std::uint64_t p = (prev & ~std::uint64_t{0xFFF}) | border;
    if (p < prev) p += 4096;
    // A border on or past the payload end leaves the following frames without a length.
    if (p >= P) return false;
    pos[i] = p;
    prev = p;
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i)
    frameLengths_[i] = static_cast<std::uint32_t>(pos[i] - (i == 0 ? 0 : pos[i - 1]));
  frameLengths_[n - 1] = static_cast<std::uint32_t>(P - pos[n - 2]);

  std::uint64_t t = 0;
  if (hp_ != 0 && lp_ != 0) {
    if (hp_ < h + n) return false;
    // Protected head bytes per frame: 61 bytes with 5 frames give (61 - 6 - 5) / 5 = 10. Bytes
    // left over by the division belong to the remainders read later. With only one protection part
    // the head length stays 0.
    t = (hp_ - h - n) / n;
  }
  // A frame shorter than its head would make the unsigned subtraction for the remainder wrap.
  for (std::uint32_t i = 0; i < n; ++i)
    if (frameLengths_[i] < t) return false;

  // Higher-protected heads with their CRC bytes first, then the remaining bytes of every frame.
  std::uint64_t at = h;
  // All calls advance the same cursor, so their order is the layout of the superframe. Bytes past
  // the end of the data read as 0.
  auto take = [&](std::vector<std::uint8_t>& out, std::uint64_t count) {
    for (std::uint64_t j = 0; j < count; ++j, ++at) out.push_back(at < data.size() ? data[at] : 0);
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    frames_[i].clear();
    // Room for the whole payload at once: a frame slot grows at most once per splitter.
    if (frames_[i].capacity() < frameLengths_[i]) frames_[i].reserve(P);
    take(frames_[i], t);
    crcBytes_[i] = at < data.size() ? data[at] : 0;
    ++at;
  }
  for (std::uint32_t i = 0; i < n; ++i) take(frames_[i], frameLengths_[i] - t);

  // The CRC covers each frame's element up to its spectral data (not a fixed span): the decoder's
  // own verdict, so the frame counts and the RSCI audio status agree with what it plays.
  for (std::uint32_t i = 0; i < n; ++i)
    crcMatches_[i] = drm_aac_frame_crc_ok(frames_[i].data(), static_cast<int>(frames_[i].size()), crcBytes_[i],
                                          coreRate_, channelPair_ ? 1 : 0) == 1;
  return true;
}

const std::vector<std::uint8_t>& AacSplitter::frame(std::size_t i) const {
  return i < frames_.size() ? frames_[i] : EmptyFrame();
}
std::uint8_t AacSplitter::frameCrc(std::size_t i) const { return i < crcBytes_.size() ? crcBytes_[i] : 0; }
bool AacSplitter::frameCrcOk(std::size_t i) const { return i < crcMatches_.size() && crcMatches_[i]; }

UsacSplitter::UsacSplitter(std::uint64_t superframeLength, bool fits)
    : superframeLength_(superframeLength), fits_(fits), frames_(kMaxFrames) {}

// Once a superframe is unusable, the stored bytes no longer join up with what follows. Clearing
// started_ makes the next superframe with frame borders drop its first, incomplete unit.
bool UsacSplitter::resetAndFail() {
  reservoir_.clear();
  started_ = false;
  return false;
}

bool UsacSplitter::split(const std::vector<std::uint8_t>& data, std::uint32_t bits) {
  stats_.calls += 1;
  if (bits < 16 || data.size() < 2) {
    stats_.lengthErrors += 1;
    return resetAndFail();
  }
  mivo::BitReader br(data);
  const std::uint32_t n = br.Read(4);
  const std::uint32_t level = br.Read(4);
  const std::uint32_t headerCrc = br.Read(8);
  // Rebuilds the first header byte for the CRC: a count of 3 and a level of 5 give 0x35.
  const std::uint8_t crcByte = static_cast<std::uint8_t>(n * 16 + level);
  if (rx::crc8(&crcByte, 1) != headerCrc) {
    stats_.headerErrors += 1;
    return resetAndFail();
  }
  const std::uint64_t S = superframeLength_;
  // Two bytes per directory entry and the two header bytes must fit. The first comparison keeps
  // the subtraction in the second from wrapping.
  if (!fits_ || S < 2ull * n || S - 2ull * n < 2 || S > kMaxSuperframe) {
    stats_.lengthErrors += 1;
    return resetAndFail();
  }
  // Bytes carried over from earlier superframes; the borders below count from the start of the new
  // payload, which begins here.
  const std::uint64_t base = reservoir_.size();
  const std::uint64_t payload = S - 2ull * n - 2;
  for (std::uint64_t j = 0; j < payload; ++j) {
    const std::uint64_t at = 2 + j;
    reservoir_.push_back(at < data.size() ? data[at] : 0);
  }
  // No frame ends in this superframe. Its bytes are kept for the unit in progress, or discarded
  // before the first start because that unit's beginning was not seen. The size limit stops a
  // stream without borders from growing the reservoir forever.
  if (n == 0) {
    if (!started_) {
      reservoir_.clear();
    } else if (reservoir_.size() > std::max<std::uint64_t>(4 * S, kMaxSuperframe)) {
      stats_.lengthErrors += 1;
      return resetAndFail();
    }
    lastFrameCount_ = 0;
    return true;
  }

  // The directory lists the borders last first.
  br.SetPosition((2 + payload) * 8);
  std::uint32_t index[kMaxFrames] = {};
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t idx = br.Remaining() >= 12 ? br.Read(12) : 0;
    if (br.Remaining() < 4 || br.Read(4) != n) {
      stats_.headerErrors += 1;
      return resetAndFail();
    }
    index[n - 1 - j] = idx;
  }
  std::uint64_t end0;
  // The values 4094 and 4095 place the first border 2 or 1 bytes before the new payload, inside
  // the carried bytes: with 300 carried, 4094 means an end at 298. Fewer carried bytes than that
  // cannot be resolved.
  if (index[0] == 4094) {
    if (base < 2) {
      stats_.underruns += 1;
      return resetAndFail();
    }
    end0 = base - 2;
  } else if (index[0] == 4095) {
    if (base < 1) {
      stats_.underruns += 1;
      return resetAndFail();
    }
    end0 = base - 1;
  } else {
    end0 = base + index[0];
  }
  std::uint64_t lengths[kMaxFrames];
  lengths[0] = end0;
  std::uint64_t prevEnd = end0;
  // With 300 bytes carried, borders 100 and 250 give lengths 400 and 150. A border that does not
  // advance gives 0, which the next loop rejects.
  for (std::uint32_t j = 1; j < n; ++j) {
    const std::uint64_t e = base + index[j];
    lengths[j] = e > prevEnd ? e - prevEnd : 0;
    prevEnd = e;
  }
  for (std::uint32_t j = 0; j < n; ++j) {
    if (lengths[j] == 0 || lengths[j] > reservoir_.size()) {
      stats_.underruns += 1;
      return resetAndFail();
    }
    auto& f = frames_[j];
    f.assign(reservoir_.begin(), reservoir_.begin() + static_cast<std::ptrdiff_t>(lengths[j]));
    // Removing each unit puts the next one at the front. The bytes after the last border stay as
    // the beginning of the next superframe's first unit.
    reservoir_.erase(reservoir_.begin(), reservoir_.begin() + static_cast<std::ptrdiff_t>(lengths[j]));
  }
  lastFrameCount_ = n;
  if (!started_) {
    // The first access unit began before the first superframe we saw: incomplete, so it goes
    // to the end of the list and is not counted.
    std::rotate(frames_.begin(), frames_.begin() + 1, frames_.begin() + n);
    // A single frame leaves a count of 0 here, yet split still returns true.
    lastFrameCount_ = n - 1;
    resyncs_ += 1;
    started_ = true;
  }
  stats_.goodSuperframes += 1;
  return true;
}

const std::vector<std::uint8_t>& UsacSplitter::frame(std::size_t i) const {
  // Bounded by the current count, not by the buffers, which may still hold older or incomplete
  // units.
  return i < lastFrameCount_ ? frames_[i] : EmptyFrame();
}

std::unique_ptr<AudioFrameSplitter> makeFrameSplitter(const AudioSuperframeGeometry& g) {
  if (g.coding == AudioCoding::Usac) return std::make_unique<UsacSplitter>(g.usacSuperframeLength, g.fits);
  return std::make_unique<AacSplitter>(g.audioFrames, g.higherProtectedLength, g.lowerProtectedLength, g.fits,
                                       g.sampleRate, g.channelPair);
}

std::vector<std::uint8_t> buildCodecSuperframe(const std::vector<std::uint8_t>& sf, std::uint32_t bits,
                                               const AudioSuperframeGeometry& g,
                                               const AudioFrameSplitter* splitter, std::uint32_t m) {
  std::vector<std::uint8_t> out;
  buildCodecSuperframe(sf, bits, g, splitter, m, out);
  return out;
}

// Without reorganisation the superframe is copied as it is, less any text at its end. Otherwise
// the result is the border table, the CRC bytes, then every frame in one piece. `out` is cleared
// before `sf` is read, so they must be different vectors.
void buildCodecSuperframe(const std::vector<std::uint8_t>& sf, std::uint32_t bits, const AudioSuperframeGeometry& g,
                          const AudioFrameSplitter* splitter, std::uint32_t m, std::vector<std::uint8_t>& out) {
  std::uint64_t u = bits;
  if (g.textAtEnd) u = bits >= 32 ? bits - 32 : 0;
  out.clear();
  if (!g.uepReorganisation || splitter == nullptr) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({(std::uint64_t{bits} + 7) / 8, (u + 7) / 8, sf.size()}));
    out.assign(sf.begin(), sf.begin() + static_cast<std::ptrdiff_t>(n));
    // Clears the unused low bits of a partial last byte: 13 bits take two bytes, the second masked
    // with 0xF8. If the data ran short, the last byte is a full one and stays as it is.
    if (u % 8 != 0 && !out.empty() && out.size() == (u + 7) / 8)
      out.back() &= static_cast<std::uint8_t>(0xFF << (8 - u % 8));
    return;
  }
  const std::uint32_t mm = static_cast<std::uint32_t>(
      std::min<std::uint64_t>({m, splitter->frameCount(), 10}));
  if (mm == 0) return;
  const std::size_t h = std::min<std::size_t>({AacHeaderBytes(mm), static_cast<std::size_t>(u / 8), sf.size()});
  out.assign(sf.begin(), sf.begin() + static_cast<std::ptrdiff_t>(h));
  for (std::uint32_t i = 0; i < mm; ++i) out.push_back(splitter->frameCrc(i));
  for (std::uint32_t i = 0; i < mm; ++i) {
    const auto& f = splitter->frame(i);
    out.insert(out.end(), f.begin(), f.end());
  }
}

// Bits count from the most significant one of each byte. Source bits past `srcLen` read as 0, but
// the destination is not checked, so the caller must provide the room.
void copyBits(std::uint8_t* dst, std::uint64_t dstBit, const std::uint8_t* src, std::size_t srcLen,
              std::uint64_t srcBit, std::uint64_t count) {
  if (count == 0) return;
  // Whole bytes can be copied only if both positions and the count are multiples of 8.
  if (dstBit % 8 == 0 && srcBit % 8 == 0 && count % 8 == 0) {
    const std::uint64_t bytes = count / 8;
    const std::uint64_t s0 = srcBit / 8;
    for (std::uint64_t j = 0; j < bytes; ++j) {
      const std::uint64_t s = s0 + j;
      dst[dstBit / 8 + j] = s < srcLen ? src[s] : 0;
    }
    return;
  }
  for (std::uint64_t j = 0; j < count; ++j) {
    const std::uint64_t s = srcBit + j;
    const std::uint64_t sb = s >> 3;
    // Source bit 10 is byte 1, shifted right by 7 - 2 = 5. Only the addressed destination bit is
    // set or cleared, so its neighbours outside the range keep their values.
    const int bit = sb < srcLen ? (src[sb] >> (7 - (s & 7))) & 1 : 0;
    const std::uint64_t d = dstBit + j;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (d & 7));
    if (bit) dst[d >> 3] |= mask;
    else dst[d >> 3] &= static_cast<std::uint8_t>(~mask);
  }
}

}  // namespace drm
