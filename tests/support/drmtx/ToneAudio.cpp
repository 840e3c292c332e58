#include "support/drmtx/ToneAudio.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codec/aac/drm_aac_stream_writer.h"

namespace drm::testtx {

namespace {

[[noreturn]] void Bad(const std::string& what) { throw std::invalid_argument("ToneAudio: " + what); }

// Audio frame header bytes of an AAC superframe of n frames: n - 1 borders of 12 bits, padded
// to a byte (ES 201 980, audio super framing).
int HeaderBytes(int n) { return ((n - 1) * 12 + (n == 10 ? 4 : 0)) / 8; }

// CRC-16 of ES 201 980 (annex D): x^16 + x^12 + x^5 + 1, register preset to ones, the result
// inverted, sent most significant byte first.
std::uint16_t Crc16(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t reg = 0xFFFF;
  for (std::uint8_t b : bytes)
    for (int i = 7; i >= 0; --i) {
      const bool feedback = (((reg >> 15) & 1) != 0) != (((b >> i) & 1) != 0);
      reg = static_cast<std::uint16_t>(reg << 1);
      if (feedback) reg ^= 0x1021;
    }
  return static_cast<std::uint16_t>(~reg);
}

// The text message application of ES 201 980: segments of up to 16 bytes, each with a two-byte
// header (toggle, first, last, command flag, body length - 1; the segment number of segments
// after the first) and a CRC-16, each opened by a marker of four 0xFF bytes and padded to a
// multiple of four bytes.
std::vector<std::array<std::uint8_t, 4>> TextMessageGroups(const std::string& text) {
  const std::size_t segments = (text.size() + 15) / 16;
  if (segments > 8) Bad("a text message holds at most 8 segments of 16 bytes");
  std::vector<std::uint8_t> air;
  for (std::size_t n = 0; n < segments; ++n) {
    const std::string body = text.substr(16 * n, 16);
    std::vector<std::uint8_t> seg;
    seg.push_back(static_cast<std::uint8_t>((n == 0 ? 0x40 : 0) | (n + 1 == segments ? 0x20 : 0) | (body.size() - 1)));
    seg.push_back(static_cast<std::uint8_t>(n == 0 ? 0 : n << 4));
    seg.insert(seg.end(), body.begin(), body.end());
    const std::uint16_t crc = Crc16(seg);
    seg.push_back(static_cast<std::uint8_t>(crc >> 8));
    seg.push_back(static_cast<std::uint8_t>(crc));
    while (seg.size() % 4 != 0) seg.push_back(0);
    air.insert(air.end(), 4, 0xFF);
    air.insert(air.end(), seg.begin(), seg.end());
  }
  std::vector<std::array<std::uint8_t, 4>> groups(air.size() / 4);
  for (std::size_t g = 0; g < groups.size(); ++g) std::copy_n(air.begin() + static_cast<long>(4 * g), 4, groups[g].begin());
  return groups;
}

}  // namespace

ToneAudio::ToneAudio(const AudioParams& a, int mode, int partABytes, int partBBytes) {
  if (a.coding != 0) Bad("tone content needs AAC audio coding (0)");
  if (mode < 0 || mode > 4) Bad("robustness mode must be 0..4");
  if (partABytes < 0 || partBBytes < 0) Bad("negative stream length");
  switch (a.sampleRateCode) {
    case 1: coreRate_ = 12000; break;
    case 3: coreRate_ = 24000; break;
    case 5: coreRate_ = 48000; break;
    default: Bad("tone content needs a 12, 24 or 48 kHz AAC core (sample rate code 1, 3 or 5)");
  }
  if (a.sbr && coreRate_ == 48000) Bad("SBR needs a 12 or 24 kHz AAC core");
  // A superframe lasts 400 ms (modes A-D) or 200 ms over two multiplex frames (mode E); an
  // AAC frame holds 960 samples of the core rate.
  const int k = mode == 4 ? 2 : 1;
  const long long perMs = 400LL / k * coreRate_;
  frames_ = static_cast<int>(perMs / 960000);
  if (perMs % 960000 != 0 || (frames_ != 5 && frames_ != 10))
    Bad("a " + std::to_string(coreRate_) + " Hz core does not fill this mode's superframe with 5 or 10 frames");
  if (mode == 4 && partABytes > 0 && partBBytes > 0) Bad("mode E tone content needs equal protection");

  text_ = a.textFlag;
  streamBytes_ = partABytes + partBBytes;
  audioBytes_ = streamBytes_ - (text_ ? 4 : 0);
  if (text_ && partBBytes < 4) Bad("the text bytes need 4 bytes of part B");
  if (text_ && !a.textMessage.empty()) textGroups_ = TextMessageGroups(a.textMessage);
  const int n = frames_;
  const int h = HeaderBytes(n);
  const int total = k * audioBytes_;
  const int hp = k * partABytes, lp = total - hp;
  // With unequal protection every frame's first t bytes travel in part A, after the header,
  // each followed by its CRC byte.
  int t = 0;
  if (hp > 0 && lp > 0) {
    if (hp < h + n) Bad("part A of " + std::to_string(partABytes) + " bytes cannot hold the frame header and CRCs");
    t = (hp - h - n) / n;
  }
  const int payload = total - h - n;

  // The tone: one MDCT line near 1 kHz, (line + 0.5) * rate / 1920 Hz, in as few scale factor
  // bands as cover it and its neighbour.
  line_ = 1920000 / coreRate_;
  const erw::Bands bands = erw::bands_for_rate(coreRate_);
  int maxSfb = 1;
  while (maxSfb < bands.long_count && bands.long_off[maxSfb] <= line_ + 1) ++maxSfb;
  const erw::Ics ics{0, 0, maxSfb, 0};
  erw::Writer writer(coreRate_);
  const int audioMode = a.audioMode;
  const erw::Element e = audioMode == 2
                             ? writer.cpe(ics, 0, {}, drmaacw::ToneChannel(coreRate_, line_, maxSfb, 12),
                                          drmaacw::ToneChannel(coreRate_, line_, maxSfb, 12))
                             : writer.sce(ics, drmaacw::ToneChannel(coreRate_, line_, maxSfb, 12));
  std::vector<int> sbr;
  if (a.sbr) {
    drmaacw::SbrSpec spec;
    spec.present = true;
    spec.header = true;
    spec.ps = audioMode == 1;
    spec.pair = audioMode == 2;
    spec.out_rate = 2 * coreRate_;
    sbr = drmaacw::SbrPayload(spec);
  }
  const std::size_t natural = drmaacw::FrameWithSbr(e, sbr, false).size();
  if (payload < 0 || static_cast<std::size_t>(payload / n) < natural)
    Bad("a stream of " + std::to_string(streamBytes_) + " bytes per multiplex frame is too small for " +
        std::to_string(n) + " tone frames of " + std::to_string(natural) + " bytes");
  const auto crc = dec_crc8_bits(e.bytes.data(), static_cast<std::uint64_t>(e.side_info_bits));
  std::vector<drmaacw::Bytes> frames;
  for (int i = 0; i < n; ++i) {
    const std::size_t bytes = static_cast<std::size_t>(payload / n + (i < payload % n ? 1 : 0));
    frames.push_back(drmaacw::FrameWithSbr(e, sbr, false, bytes));
  }
  superframe_ = drm::test::BuildAacSuperframe(frames, static_cast<std::size_t>(t), drmaacw::Bytes(frames.size(), crc));
  if (superframe_.size() != static_cast<std::size_t>(total)) Bad("internal: superframe size mismatch");
}

void ToneAudio::Fill(std::int64_t frame, std::span<std::uint8_t> out) const {
  if (out.size() != static_cast<std::size_t>(streamBytes_)) Bad("Fill needs the stream's bytes per multiplex frame");
  // In mode E the superframe's two halves go to consecutive multiplex frames, from frame 0.
  const std::size_t half = superframe_.size() > static_cast<std::size_t>(audioBytes_) ? static_cast<std::size_t>(frame & 1) : 0;
  const auto from = superframe_.begin() + static_cast<long>(half * static_cast<std::size_t>(audioBytes_));
  std::copy(from, from + audioBytes_, out.begin());
  std::fill(out.begin() + audioBytes_, out.end(), std::uint8_t{0});
  if (text_ && !textGroups_.empty()) {
    const auto& g = textGroups_[static_cast<std::size_t>(frame % static_cast<std::int64_t>(textGroups_.size()))];
    std::copy(g.begin(), g.end(), out.end() - 4);
  }
}

double ToneAudio::ToneHz() const { return (line_ + 0.5) * coreRate_ / 1920.0; }

}  // namespace drm::testtx
