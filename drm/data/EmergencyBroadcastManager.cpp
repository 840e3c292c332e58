/*
 * Unwraps each data unit, feeds its payload to the segment assembler and gets finished tables back
 * through four callbacks that run inside that same Feed call. The handlers store what they get
 * under mutex_ and raise the revision, and the getters return copies made under the same mutex.
 * The assembler holds its own lock while a handler takes mutex_, so code that holds mutex_ must
 * not call into the assembler. Diagnostic lines are written after mutex_ is released, from values
 * copied while it was held.
 */
#include "drm/data/EmergencyBroadcastManager.h"

#include <chrono>
#include <type_traits>
#include <variant>

#include "common/Log.h"

namespace drm {

namespace {

// Whole seconds of the wall clock. That clock can be set back, so later arrivals are not certain
// to carry larger times.
std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

EmergencyBroadcastManager::EmergencyBroadcastManager(bool diagnostics)
    : diagnostics_(diagnostics), assembler_(diagnostics), now_(&SystemSeconds) {
  // The callbacks capture this, so the manager must stay at one address; the deleted copy
  // operations also rule out moving it.
  assembler_.onIndexTable = [this](emergency::EmergencyIndexTable t) { HandleIndexTable(std::move(t)); };
  assembler_.onContent = [this](emergency::EmergencyContent c) { HandleContentTable(std::move(c)); };
  assembler_.onAuthTable = [this](emergency::EmergencyAuthTable t) { HandleAuthTable(std::move(t)); };
  assembler_.onCommands = [this](std::vector<emergency::EmergencyConfigCommand> c) { HandleConfigCommands(std::move(c)); };
}

EmergencyBroadcastManager::~EmergencyBroadcastManager() {
  if (!diagnostics_) return;
  std::size_t index = 0, alerts = 0, commands = 0;
  std::uint64_t revision = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hasData_) return;
    index = indexTable_.entries.size();
    alerts = alerts_.size();
    commands = commandHistory_.size();
    revision = stateRevision_;
  }
  mivo::Logf(kEmergencyLogTag, "summary: index=%zu alerts=%zu commands=%zu stateRev=%llu", index, alerts, commands,
             static_cast<unsigned long long>(revision));
}

void EmergencyBroadcastManager::OnDataGroup(std::span<const std::uint8_t> unit) {
  std::vector<std::uint8_t> field;
  if (!ExtractEmergencyDataGroupPayload(unit, field, diagnostics_)) return;
  {
    // This lock has to end before Feed: a completed table runs a handler on this same thread,
    // which locks mutex_ again, and a std::mutex locked twice by one thread can deadlock. The flag
    // means that a usable payload arrived, not that any table was completed.
    std::lock_guard<std::mutex> lock(mutex_);
    hasData_ = true;
  }
  assembler_.Feed(field);
}

bool EmergencyBroadcastManager::HasData() {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasData_;
}

// Each getter locks on its own, so tables may change between two calls. A reader that takes the
// revision first and the data afterwards can at worst copy the same data again later; the other
// order could miss a change.
std::uint64_t EmergencyBroadcastManager::GetStateRevision() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stateRevision_;
}

std::vector<EmergencyAlert> EmergencyBroadcastManager::GetAlerts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<EmergencyAlert> out;
  out.reserve(alerts_.size());
  for (const auto& [id, a] : alerts_) out.push_back(a);
  return out;
}

void EmergencyBroadcastManager::AppendAlertTexts(std::vector<EmergencyAlertTexts>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out.reserve(out.size() + alerts_.size());
  for (const auto& [id, a] : alerts_) {
    EmergencyAlertTexts& r = out.emplace_back();
    r.ebmId = a.content.ebmId;
    r.texts.reserve(a.content.items.size());
    for (const auto& item : a.content.items)
      r.texts.push_back({item.message, static_cast<std::int32_t>(item.blocks.size())});
  }
}

emergency::EmergencyIndexTable EmergencyBroadcastManager::GetIndexEntries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return indexTable_;
}

std::vector<EmergencyCommandRecord> EmergencyBroadcastManager::GetRecentCommands(std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Besides serving 0 as "all", this keeps the iterator arithmetic below from reaching in front of
  // the first record. With 12 records and n = 3, the records at 9, 10 and 11 are returned.
  if (n == 0 || n >= commandHistory_.size()) return commandHistory_;
  return std::vector<EmergencyCommandRecord>(commandHistory_.end() - static_cast<std::ptrdiff_t>(n), commandHistory_.end());
}

EmergencyControlState EmergencyBroadcastManager::GetControlState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return controlState_;
}

void EmergencyBroadcastManager::HandleIndexTable(emergency::EmergencyIndexTable table) {
  std::size_t entries = 0, left = 0, dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    indexTable_ = std::move(table);
    // An index without entries drops no alert. Otherwise each alert whose id is not listed goes:
    // with alerts A, B and C and an index of A and C, B is erased, leaving left = 2 and dropped =
    // 1. An alert that arrives after the index is not checked until the next index.
    if (!indexTable_.entries.empty()) {
      for (auto it = alerts_.begin(); it != alerts_.end();) {
        bool listed = false;
        for (const auto& e : indexTable_.entries) listed = listed || e.ebmId == it->first;
        if (listed) {
          ++it;
        } else {
          it = alerts_.erase(it);
          ++dropped;
        }
      }
    }
    ++stateRevision_;
    entries = indexTable_.entries.size();
    left = alerts_.size();
  }
  if (diagnostics_)
    mivo::Logf(kEmergencyLogTag, "index table updated, %zu EBM entries (alerts=%zu, dropped=%zu)", entries, left, dropped);
}

void EmergencyBroadcastManager::HandleContentTable(emergency::EmergencyContent content) {
  const std::int64_t now = now_();
  // Copied because content is moved into the map below, while the id is still needed as the key
  // and for the log line.
  const std::string id = content.ebmId;
  std::vector<std::string> evicted;
  std::size_t total = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alerts_.insert_or_assign(id, EmergencyAlert{std::move(content), now});
    while (alerts_.size() > kMaxAlerts) {
      // The oldest goes; among equal times (one-second resolution) the lowest id, which the
      // map's order visits first.
      auto oldest = alerts_.begin();
      for (auto it = alerts_.begin(); it != alerts_.end(); ++it)
        if (it->second.receivedAt < oldest->second.receivedAt) oldest = it;
      evicted.push_back(oldest->first);
      alerts_.erase(oldest);
    }
    ++stateRevision_;
    total = alerts_.size();
  }
  if (!diagnostics_) return;
  for (const std::string& e : evicted) mivo::Logf(kEmergencyLogTag, "alert cap hit \xE2\x80\x94 evicting oldest ebm=%s", e.c_str());
  mivo::Logf(kEmergencyLogTag, "content table updated ebm=%s, total=%zu", id.c_str(), total);
}

void EmergencyBroadcastManager::HandleAuthTable(emergency::EmergencyAuthTable table) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastAuthTable_ = std::move(table);
  ++stateRevision_;
}

void EmergencyBroadcastManager::HandleConfigCommands(std::vector<emergency::EmergencyConfigCommand> commands) {
  const std::int64_t now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : commands) {
    EmergencyCommandRecord record{std::move(c), now};
    // Commands are applied in list order, so the later of two that set the same value wins. This
    // comes before the record is moved into the history, and trimming the history later does not
    // undo what a command set.
    ApplyConfigCommand(record, now);
    commandHistory_.push_back(std::move(record));
  }
  // At most the newest kMaxCommandsPerType of each type stay, in their order of arrival.
  std::size_t perType[256] = {};
  std::vector<bool> keep(commandHistory_.size());
  // Walks from newest to oldest and compares the count before raising it, so the first five of a
  // type see 0 to 4 and stay, and the sixth sees 5 and goes. The type indexes perType directly and
  // must stay below 256.
  for (std::size_t i = commandHistory_.size(); i-- > 0;) keep[i] = perType[commandHistory_[i].command.type]++ < kMaxCommandsPerType;
  std::size_t w = 0;
  for (std::size_t i = 0; i < commandHistory_.size(); ++i)
    if (keep[i]) {
      // Closes the gaps in place without changing the order; the check avoids moving a record onto
      // itself. With seven records of type 2 and one of type 6, the two oldest of type 2 go and
      // six records remain.
      if (w != i) commandHistory_[w] = std::move(commandHistory_[i]);
      ++w;
    }
  commandHistory_.resize(w);
  ++stateRevision_;
}

// The payload's alternative picks the branch, and the command's type number must agree with it; on
// a mismatch the control state stays as it was. Each command sets only its own fields, so values
// from earlier commands of other types persist.
void EmergencyBroadcastManager::ApplyConfigCommand(const EmergencyCommandRecord& record, std::int64_t now) {
  EmergencyControlState& s = controlState_;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        const std::uint8_t type = record.command.type;
        if constexpr (std::is_same_v<P, emergency::EmergencyClockTime>) {
          if (type != 1) return;
          // The broadcast fields are local time at UTC+8, so eight hours come off: 1970-01-02
          // 00:00:00 gives 86400 - 28800 = 57600.
          s.broadcastTime =
              emergency::EmergencyCivilToUnixSeconds(p.year, p.month, p.day, p.hour, p.minute, p.second) -
              kBroadcastUtcOffsetSeconds;
          s.clockValid = true;
          s.clockReceivedAt = now;
          // Positive when the broadcast clock is ahead: a broadcast time of 1003 received at 1000
          // gives 3.
          s.clockOffset = s.broadcastTime - now;
        } else if constexpr (std::is_same_v<P, emergency::EmergencyCodeSetting>) {
          if (type == 2 && !p.resourceCodes.empty()) s.resourceCodes = p.resourceCodes;
        } else if constexpr (std::is_same_v<P, emergency::EmergencyLockFrequency>) {
          if (type != 3) return;
          s.lockValid = true;
          s.lockFrequency = p.frequency;
          // A lock command may bring resource codes too and then replaces those of a type 2
          // command; an empty list leaves the earlier codes in force.
          if (!p.resourceCodes.empty()) s.resourceCodes = p.resourceCodes;
        } else if constexpr (std::is_same_v<P, emergency::EmergencyRebackSetting>) {
          if (type != 4) return;
          s.rebackValid = true;
          s.rebackType = p.rebackType;
          s.rebackAddress = p.address;
        } else if constexpr (std::is_same_v<P, emergency::EmergencyRebackPeriod>) {
          if (type != 5) return;
          s.rebackPeriodValid = true;
          s.rebackPeriod = p.period;
        } else if constexpr (std::is_same_v<P, emergency::EmergencyDefaultVolume>) {
          if (type != 6) return;
          s.volumeValid = true;
          s.defaultVolume = p.volume;
        }
      },
      record.command.payload);
}

}  // namespace drm
