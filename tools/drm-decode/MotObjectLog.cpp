#include "tools/drm-decode/MotObjectLog.h"

#include <fstream>

namespace drm::tools {

namespace {

// FNV-1a over the bytes: enough to tell a replaced file from the one the record describes.
class Digest {
 public:
  void Add(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001B3ull;
  }
  std::uint64_t Value() const { return h_; }

 private:
  std::uint64_t h_ = 0xCBF29CE484222325ull;
};

bool FileHas(const std::string& path, std::size_t size, std::uint64_t digest) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  Digest d;
  std::size_t total = 0;
  char buf[16384];
  while (f) {
    f.read(buf, sizeof buf);
    const auto n = static_cast<std::size_t>(f.gcount());
    d.Add(reinterpret_cast<const std::uint8_t*>(buf), n);
    total += n;
    if (total > size) return false;
  }
  return total == size && d.Value() == digest;
}

}  // namespace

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
  r->file = object.file;
  Digest d;
  d.Add(object.body.data(), object.body.size());
  r->digest = d.Value();
}

void MotObjectLog::Verify() {
  for (MotObjectRecord& r : records_)
    if (!r.file.empty() && !FileHas(r.file, r.size, r.digest)) r.file.clear();
}

}  // namespace drm::tools
