#pragma once
// The "emergency" member of a data application in drm-tx's JSON (testkit/drmtx/JsonConfig.h):
// emergency-broadcast tables sent as a carousel of data groups (testkit/drmtx/EmergencyWriter.h).
//
// "emergency": { "field_bytes": 1024,                 // data field size, 3..8000
//   "tables": [
//     { "type": "index", "table_id": 1, "update_seq": 1, "version": 1, "extension": false,
//       "segment_bytes": 4095,                        // these five for every table
//       "entries": [ { "ebm_id": "35 digits", "start": "2026-12-14 20:00:00", "end": "...",
//                      "type_code": "11B00", "class": 4, "level": 2, "selector": 1,
//                      "selector_value": 0, "resource_codes": ["23 digits"],
//                      "detail_mode": 0, "details": [ { "id": 1, "kind": 0 } ] } ] },
//     { "type": "content", "ebm_id": "35 digits",
//       "items": [ { "language": "chi", "encoding": 0,   // 0/1 GB18030, 2/4 UTF-16, else raw
//                    "text": "UTF-8 text", "bom": "le",  // UTF-16 only: "le", "be" or none
//                    "aux_text": "", "blocks": [ { "type": 1, "hex": "..." } ] } ] },
//     { "type": "auth", "long_items_hex": ["..."], "short_items_hex": ["..."], "tail_hex": "" },
//     { "type": "commands", "commands": [
//         { "clock": "2026-12-14 08:00:00" }, { "volume": 5, "codes": ["23 digits"] },
//         { "lock_frequency": 6030, "codes": [] }, { "reback_period": 600 },
//         { "reback_type": 2, "address_hex": "c0a801141f90" }, { "code_prefix_hex": "12", "codes": [] },
//         { "type": 7, "body_hex": "..." } ] } ] }
#include <nlohmann/json.hpp>
#include <vector>

#include "testkit/drmtx/EmergencyWriter.h"

namespace drm::testtx {

// The data groups of one carousel cycle; throws std::invalid_argument ("drm-tx: ...").
std::vector<EmgBytes> ParseEmergencyJson(const nlohmann::json& m);

}  // namespace drm::testtx
