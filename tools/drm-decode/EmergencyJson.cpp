/*
 * Turns the state of emergency managers into one JSON document on disk. CollectEmergency first
 * copies a manager's state into a plain record, and WriteEmergencyJson later builds the document
 * from such records alone, so it needs no live manager. The helpers between them each map one kind
 * of record to a JSON value.
 */
#include "tools/drm-decode/EmergencyJson.h"

#include <nlohmann/json.hpp>

#include "common/AtomicFile.h"
#include "drm/service/Utf8.h"

namespace drm::tools {

namespace {

using nlohmann::json;

// Starts from json::array() because a default json value is null: an empty list is written as [],
// not null. SanitizeUtf8 matters since dump() throws on a string that is not valid UTF-8.
json Codes(const std::vector<std::string>& codes) {
  json a = json::array();
  for (const auto& c : codes) a.push_back(SanitizeUtf8(c));
  return a;
}

json IndexEntry(const emergency::EmergencyIndexEntry& e) {
  json details = json::array();
  for (const auto& d : e.details) details.push_back({{"id", d.detailId}, {"kind", d.detailKind}});
  json j = {{"ebm_id", SanitizeUtf8(e.ebmId)}, {"start", e.startText},      {"end", e.endText},
            {"type_code", SanitizeUtf8(e.typeCode)}, {"class", e.classCode}, {"level", e.level},
            {"selector", e.selector},        {"resource_codes", Codes(e.resourceCodes)},
            {"detail_mode", e.detailMode},   {"details", std::move(details)}};
  // The key is left out when there is no value, so a reader has to test for it; "selector" itself
  // is present in each entry.
  if (e.hasSelectorValue) j["selector_value"] = e.selectorValue;
  return j;
}

json Alert(const EmergencyAlert& a) {
  json texts = json::array();
  // One object per content item; of its blocks only the number is kept.
  for (const auto& it : a.content.items)
    texts.push_back({{"language", SanitizeUtf8(it.message.language)},
                     {"encoding", it.encoding},
                     {"text", SanitizeUtf8(it.message.text)},
                     {"aux_text", SanitizeUtf8(it.message.auxText)},
                     {"block_count", it.blocks.size()}});
  return {{"ebm_id", SanitizeUtf8(a.content.ebmId)}, {"received_at", a.receivedAt}, {"texts", std::move(texts)}};
}

// Values are written even when their flag is false, so a reader must check, for example,
// "volume_valid" before using "default_volume".
json Control(const EmergencyControlState& s) {
  return {{"clock_valid", s.clockValid},
          {"broadcast_time", s.broadcastTime},
          {"clock_received_at", s.clockReceivedAt},
          {"clock_offset", s.clockOffset},
          {"lock_valid", s.lockValid},
          {"lock_frequency", s.lockFrequency},
          {"reback_valid", s.rebackValid},
          {"reback_type", s.rebackType},
          {"reback_address", SanitizeUtf8(s.rebackAddress)},
          {"reback_period_valid", s.rebackPeriodValid},
          {"reback_period", s.rebackPeriod},
          {"volume_valid", s.volumeValid},
          {"default_volume", s.defaultVolume},
          {"resource_codes", Codes(s.resourceCodes)}};
}

}  // namespace

// The getters are called one after another, so the revision matches the copied lists only if the
// manager does not change in between.
EmergencyPacketRecord CollectEmergency(int stream, int packetId, EmergencyBroadcastManager& m) {
  EmergencyPacketRecord r;
  r.stream = stream;
  r.packetId = packetId;
  r.hasData = m.HasData();
  r.revision = m.GetStateRevision();
  r.index = m.GetIndexEntries();
  r.alerts = m.GetAlerts();
  r.recentCommands = m.GetRecentCommands(20);
  r.control = m.GetControlState();
  return r;
}

bool WriteEmergencyJson(const std::string& path, const std::vector<EmergencyPacketRecord>& packets, std::string& error) {
  json list = json::array();
  for (const EmergencyPacketRecord& p : packets) {
    json index = json::array(), alerts = json::array(), commands = json::array();
    for (const auto& e : p.index.entries) index.push_back(IndexEntry(e));
    for (const auto& a : p.alerts) alerts.push_back(Alert(a));
    for (const auto& c : p.recentCommands) commands.push_back(emergency::EmergencyCommandTypeName(c.command.type));
    list.push_back({{"stream", p.stream},
                    {"packet_id", p.packetId},
                    {"has_data", p.hasData},
                    {"revision", p.revision},
                    {"index", std::move(index)},
                    {"alerts", std::move(alerts)},
                    {"recent_commands", std::move(commands)},
                    {"control", Control(p.control)}});
  }
  // The double braces make an object with one key; single braces would give the two-element array
  // ["packets", [...]]. No packets gives {"packets": []}.
  const json doc = {{"packets", std::move(list)}};
  // Escaping works on the finished text, so it has to follow dump(2), which indents by two spaces.
  const mivo::AtomicWriteResult w = mivo::WriteFileAtomically(path, drm::EscapeHiddenInJson(doc.dump(2)) + "\n");
  // On success the caller's string keeps whatever it held.
  if (!w.ok()) error = w.error;
  return w.ok();
}

}  // namespace drm::tools
