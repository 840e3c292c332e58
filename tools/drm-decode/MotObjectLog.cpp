#include "tools/drm-decode/MotObjectLog.h"

#include <filesystem>

#include "drm/data/MotExport.h"

namespace drm::tools {

void MotObjectLog::Add(int stream, int packetId, const MotObject& object) {
  MotObjectRecord* r = nullptr;
  for (auto& e : records_)
    if (e.stream == stream && e.packetId == packetId && e.transportId == object.transportId) r = &e;
  if (r == nullptr) {
    records_.push_back(MotObjectRecord{});
    r = &records_.back();
    r->stream = stream;
    r->packetId = packetId;
    r->transportId = object.transportId;
  }
  r->contentType = object.contentType;
  r->contentSubType = object.contentSubType;
  r->name = object.contentName;
  r->mimeType = object.mimeType;
  r->size = object.body.size();
  ++r->completed;
  // The decoder exported the object under its sanitised name; the file counts as written when it
  // holds exactly these bytes (a later object of the same name may have replaced it).
  r->file.clear();
  const std::string name = SanitizeFileName(object.contentName, kMotExportNameLimit);
  if (!folder_.empty() && !name.empty()) {
    const std::filesystem::path path = std::filesystem::path(folder_) / name;
    if (SameFileContent(path, object.body)) r->file = path.string();
  }
}

}  // namespace drm::tools
