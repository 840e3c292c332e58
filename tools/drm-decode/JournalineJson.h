#pragma once
// drm-decode's Journaline output: the pages of every stored object of every stream that carried
// Journaline, as DIR/journaline.json with --out, and the page list of the JSON summary.
#include <cstdint>
#include <string>
#include <vector>

#include "drm/data/JournalineStore.h"

namespace drm::tools {

struct JournalinePageRecord {
  int stream = 0;
  std::uint16_t id = 0;
  JournalinePage page;  // texts as broadcast (HTML-escaped by the parser), not yet sanitised
};

// {"pages": [{"stream", "id", "title", "items": [{"text", "link"}]}]}; texts are plain UTF-8 as
// in spi.json (the page's HTML form undone, line breaks as "\n", then SanitizeUtf8). Returns false (with `error`) when the file cannot be written.
bool WriteJournalineJson(const std::string& path, const std::vector<JournalinePageRecord>& pages, std::string& error);

}  // namespace drm::tools
