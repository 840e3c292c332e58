#include "testkit/drmtx/RecordedAudio.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace drm::testtx {

std::vector<std::vector<std::uint8_t>> ReadSuperframeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::invalid_argument("drm-tx: cannot read superframe file " + path);
  const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t p = 0;
  while (p < all.size()) {
    if (all.size() - p < 4) throw std::invalid_argument("drm-tx: superframe file " + path + " ends inside a length");
    const std::size_t n = (std::size_t{all[p]} << 24) | (std::size_t{all[p + 1]} << 16) | (std::size_t{all[p + 2]} << 8) |
                          all[p + 3];
    p += 4;
    if (n > all.size() - p) throw std::invalid_argument("drm-tx: superframe file " + path + " ends inside a record");
    out.emplace_back(all.begin() + static_cast<long>(p), all.begin() + static_cast<long>(p + n));
    p += n;
  }
  if (out.empty()) throw std::invalid_argument("drm-tx: superframe file " + path + " holds no record");
  return out;
}

RecordedAudio::RecordedAudio(std::vector<std::vector<std::uint8_t>> superframes, int mode, int streamBytes, bool text)
    : superframes_(std::move(superframes)),
      perSuperframe_(mode == 4 ? 2 : 1),
      streamBytes_(streamBytes),
      audioBytes_(streamBytes - (text ? 4 : 0)) {
  if (superframes_.empty()) throw std::invalid_argument("RecordedAudio: no superframes");
  if (audioBytes_ <= 0) throw std::invalid_argument("RecordedAudio: the stream has no audio bytes");
  const auto want = static_cast<std::size_t>(perSuperframe_ * audioBytes_);
  for (std::size_t k = 0; k < superframes_.size(); ++k) {
    const std::size_t n = superframes_[k].size();
    if (n != 0 && n != want)
      throw std::invalid_argument("RecordedAudio: superframe " + std::to_string(k) + " has " + std::to_string(n) +
                                  " bytes, the stream carries " + std::to_string(want) + " audio bytes a superframe");
  }
}

void RecordedAudio::Fill(std::int64_t frame, std::span<std::uint8_t> out) const {
  if (out.size() != static_cast<std::size_t>(streamBytes_))
    throw std::invalid_argument("RecordedAudio: Fill needs the stream's bytes per multiplex frame");
  std::fill(out.begin(), out.end(), std::uint8_t{0});  // a missing record, and the text bytes
  const auto count = static_cast<std::int64_t>(superframes_.size());
  const std::int64_t k = frame / perSuperframe_;
  const auto& sf = superframes_[static_cast<std::size_t>(k % count)];
  if (sf.empty()) return;
  const auto half = static_cast<std::size_t>(frame % perSuperframe_) * static_cast<std::size_t>(audioBytes_);
  std::copy(sf.begin() + static_cast<long>(half), sf.begin() + static_cast<long>(half) + audioBytes_, out.begin());
}

}  // namespace drm::testtx
