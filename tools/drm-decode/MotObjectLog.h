#pragma once
// drm-decode's record of the MOT objects the data decoders handed out: one entry per stream,
// packet id and transport id, with what the summary reports and the file the decoder's export
// wrote the object's bytes to. The files are checked once the run is over (Verify), so an entry
// names a file only when that file still holds the object's last bytes.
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
  std::uint64_t digest = 0;  // of the last bytes, for Verify
};

class MotObjectLog {
 public:
  void Add(int stream, int packetId, const MotObject& object);
  // Clears every entry's file that no longer holds exactly the entry's bytes (replaced, removed
  // or never written). Call when no decoder exports any more.
  void Verify();
  const std::vector<MotObjectRecord>& Records() const { return records_; }

 private:
  std::vector<MotObjectRecord> records_;
};

}  // namespace drm::tools
