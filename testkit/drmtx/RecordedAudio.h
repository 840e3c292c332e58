#pragma once
// Stream content of an audio service replayed from given audio superframes, such as the MSC
// stream frames recorded off air (a ".frames" file: records of a 4-byte big-endian length n, then
// n bytes; n = 0 for a frame without data). Superframe k goes out in multiplex frame k (modes
// A-D) or is spread over frames 2k and 2k + 1 (mode E); after the last one they start over. A
// record of 0 bytes sends zero bytes; any other record must fill the stream's audio bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace drm::testtx {

// Reads a ".frames" file. Throws std::invalid_argument ("drm-tx: ...") when it cannot be read, is
// cut short or holds no record.
std::vector<std::vector<std::uint8_t>> ReadSuperframeFile(const std::string& path);

class RecordedAudio {
 public:
  // Throws std::invalid_argument ("RecordedAudio: ...") when a record does not fit the stream:
  // its length must be the audio bytes of a superframe (the stream's bytes per multiplex frame
  // without the 4 text bytes, times 2 in mode E).
  RecordedAudio(std::vector<std::vector<std::uint8_t>> superframes, int mode, int streamBytes, bool text);

  // The stream bytes of multiplex frame `frame`; out.size() must be the stream's bytes.
  void Fill(std::int64_t frame, std::span<std::uint8_t> out) const;

 private:
  std::vector<std::vector<std::uint8_t>> superframes_;
  int perSuperframe_ = 1;  // multiplex frames per superframe
  int streamBytes_ = 0;
  int audioBytes_ = 0;
};

}  // namespace drm::testtx
