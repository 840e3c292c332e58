#pragma once
// drm-decode's record of the MOT objects the data decoders handed out: one entry per stream,
// packet id and transport id, with what the summary reports and whether the decoder's export
// left the object's bytes in the MOT folder.
#include <cstdint>
#include <string>
#include <vector>

#include "drm/data/MotDecoder.h"

namespace drm::tools {

struct MotObjectRecord {
  int stream = 0;
  int packetId = 0;
  std::int32_t transportId = -1;
  std::int32_t contentType = 0;
  std::int32_t contentSubType = 0;
  std::string name;  // broadcast bytes, unchanged
  std::string mimeType;
  std::size_t size = 0;
  std::string file;  // the exported file holding these bytes; empty: none
  int completed = 0;  // times handed out
};

class MotObjectLog {
 public:
  // `motFolder`: where the data decoders export objects; empty: export is off.
  explicit MotObjectLog(std::string motFolder) : folder_(std::move(motFolder)) {}

  void Add(int stream, int packetId, const MotObject& object);
  const std::vector<MotObjectRecord>& Records() const { return records_; }

 private:
  std::string folder_;
  std::vector<MotObjectRecord> records_;
};

}  // namespace drm::tools
