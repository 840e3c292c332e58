#pragma once
// drm-decode's SPI output: the SPI objects of every data stream go through the receiver's service
// directory and programme information; with --out, DIR/spi.json lists each service's logo urls
// with the file in DIR/MOT that holds each, and each schedule with its programmes.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "drm/data/MotDecoder.h"
#include "drm/data/SpiProgrammeInfo.h"
#include "drm/data/SpiServiceDirectory.h"
#include "tools/drm-decode/MotObjectLog.h"

namespace drm::tools {

struct SpiCounts {
  std::size_t services = 0;           // distinct service ids of the service information
  std::size_t servicesWithLogos = 0;  // of those, services with a logo image received
  std::size_t schedules = 0;
  std::size_t programmes = 0;
};

class SpiCollector {
 public:
  // One object an SPI application handed out: documents by content type, images by name.
  void Add(const MotObject& object);
  bool Seen() const { return seen_; }
  SpiCounts Counts() const;
  // {"services": [{"id", "logos": [{"url", "file"}]}], "schedules": [{"service", "date",
  // "version", "programmes": [{"start", "duration", "name", "description", "on_air"}]}]};
  // "file" is relative to the folder of `path` (null when no exported file holds the logo),
  // "start" ISO 8601 UTC. Returns false (with `error`) when the file cannot be written.
  bool Write(const std::string& path, const std::vector<MotObjectRecord>& records, std::string& error) const;

 private:
  SpiServiceDirectory directory_;
  SpiProgrammeInfo programmes_;
  std::set<std::string> images_;  // ContentNames of the images received
  bool seen_ = false;
};

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds.
std::string IsoUtc(std::int64_t seconds);

}  // namespace drm::tools
