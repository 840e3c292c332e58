/*
 * Answers the page's "qsl_" actions and carries a card from the live reception to a saved file.
 * Profile edits are checked, stored at once and answered with the resulting state. A save has two
 * halves: "qsl_save" checks the PNG into pending_ and sets busy_, then the deferred
 * ShowQslSaveDialog writes it, and SendQslSaved ends the cycle. Saving depends on card_, the
 * snapshot that "qsl_card" takes, so that action has to come first.
 */
#include "app/qsl/QslModule.h"

#include <cstdio>
#include <utility>

#include "app/qsl/QslPng.h"
#include "common/AtomicFile.h"
#include "control/Settings.h"

namespace mivo::qsl {

namespace {

constexpr std::uint32_t kCardWidth = 1080, kCardHeight = 1920;
constexpr std::int32_t kCardNumberCeiling = 999999;

// A missing or non-string member gives empty text; calling get on another type would throw.
std::string TextArg(const nlohmann::json& m, const char* name) {
  const auto it = m.find(name);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Negative values and NaN both fail the comparison and are sent as null.
nlohmann::json NumberOrNull(double v) { return v >= 0 ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

QslModule::QslModule(Settings& settings, Post post, Defer defer, std::unique_ptr<QslSaveDialog> dialog,
                     std::string picturesFolder)
    : settings_(settings),
      post_(std::move(post)),
      defer_(std::move(defer)),
      dialog_(std::move(dialog)),
      pictures_(std::move(picturesFolder)) {
  StoreQslSettings s(settings_);
  std::vector<int> repaired;
  bool langCleared = false;
  profile_ = LoadQslProfile(s, &repaired, &langCleared);
  // Without this write-back, a dropped field or language would be found and dropped again at the
  // next start.
  if (!repaired.empty() || langCleared) SaveProfileAndSettings();
}

void QslModule::PostMessage(const nlohmann::json& j) const {
  if (post_) post_(j);
}

void QslModule::SaveProfileAndSettings() {
  StoreQslSettings s(settings_);
  SaveQslProfile(profile_, s);
  settings_.Save();
}

std::string QslModule::QslCardLanguage() const {
  return PickCardLanguage(profile_.lang, settings_.GetString("mivo.ui_lang", ""));
}

nlohmann::json QslModule::BuildQslProfileMessage() const {
  const std::string cardLang = QslCardLanguage();
  nlohmann::json fields = nlohmann::json::object(), limits = nlohmann::json::object(), styles = nlohmann::json::array();
  for (int id = 0; id < 5; ++id) {
    fields[kQslFields[static_cast<std::size_t>(id)].name] = QslProfileField(profile_, id);
    limits[kQslFields[static_cast<std::size_t>(id)].name] = static_cast<unsigned>(kQslFields[static_cast<std::size_t>(id)].charLimit);
  }
  for (const char* s : kQslStyleNames)
    if (IsQslStyleAllowed(s, cardLang)) styles.push_back(s);
  // The style sent can differ from the stored one. With "guofeng" stored and card language "en"
  // the page gets "night", while profile_.style keeps "guofeng" for a return to "zh".
  return {{"type", "qsl_profile"},
          {"fields", fields},
          {"limits", limits},
          {"qr", profile_.qr},
          {"style", IsQslStyleAllowed(profile_.style, cardLang) ? profile_.style : std::string(kDefaultQslStyle)},
          {"styles", styles},
          {"lang", profile_.lang},
          {"card_lang", cardLang}};
}

// Replaces card_ even when the reception is not ready, which makes a following "qsl_save" fail
// with "not_ready". The file name and QR payload use this same snapshot.
nlohmann::json QslModule::BuildQslCardMessage() {
  card_ = EvaluateQslReadiness(tracker_);
  nlohmann::json m = {{"type", "qsl_card"}, {"ready", card_.ready}};
  if (!card_.ready) return m;
  m["mode"] = card_.tx.mode ? pipeline::ReceptionModeText(*card_.tx.mode) : std::string_view();
  m["khz"] = card_.tx.khz;
  m["label"] = card_.audio.label;
  m["codec"] = card_.audio.codec;
  m["abr"] = card_.audio.bitRate;
  m["amode"] = card_.audio.audioMode;
  m["rob"] = IsKnownMode(card_.tx.robustness) ? ModeCode(card_.tx.robustness) : -1;  // the card's number, -1 not known
  m["so"] = card_.tx.occupancy;
  m["qam"] = card_.tx.constellation;
  m["mode_text"] = QslModeText(card_.tx);
  m["utc_start"] = card_.utcStart;
  m["utc_end"] = card_.utcEnd;
  m["audio_secs"] = card_.audio.audioSeconds;
  m["decode"] = NumberOrNull(card_.decode);
  m["mer"] = NumberOrNull(card_.mer);
  m["snr"] = NumberOrNull(card_.snr);
  // The number this card will have if saved: with 41 cards counted the page shows 42, and a
  // successful save stores 42.
  m["no"] = profile_.cardNumber + 1;
  m["profile"] = BuildQslProfileMessage();
  // Stays null when the listener has turned the code off or the payload cannot be encoded.
  m["qr"] = nullptr;
  QslQrMatrix qr;
  if (profile_.qr && EncodeQslQr(BuildQslQrPayload(card_, profile_), qr)) {
    nlohmann::json rows = nlohmann::json::array();
    for (int y = 0; y < qr.size; ++y) {
      // One text row per line of modules, "1" for a set one. Modules lie row by row: in a matrix
      // of size 21, x = 3 and y = 2 is index 45.
      std::string row(static_cast<std::size_t>(qr.size), '0');
      for (int x = 0; x < qr.size; ++x)
        if (qr.modules[static_cast<std::size_t>(y * qr.size + x)]) row[static_cast<std::size_t>(x)] = '1';
      rows.push_back(std::move(row));
    }
    m["qr"] = {{"size", qr.size}, {"version", qr.version}, {"ecc", std::string(1, qr.ecc)}, {"rows", std::move(rows)}};
  }
  return m;
}

bool QslModule::HandleQslAction(const std::string& action, const nlohmann::json& message) {
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  if (action.rfind("qsl_", 0) != 0) return false;
  if (!message.is_object()) return true;
  if (action == "qsl_profile") {
    PostMessage(BuildQslProfileMessage());
  } else if (action == "qsl_field") {
    const auto field = message.find("field"), value = message.find("value");
    // Malformed requests are consumed without a reply.
    if (field == message.end() || !field->is_string() || value == message.end() || !value->is_string()) return true;
    const auto id = QslFieldFromName(field->get<std::string>());
    if (!id) return true;
    const int r = SetQslField(profile_, *id, value->get<std::string>());
    if (r == kTextOk) SaveProfileAndSettings();
    static const char* kErr[] = {"", "bad_utf8", "bad_char", "too_long"};
    // The reply carries the value now in the profile. After a refusal that is the old value, since
    // SetQslField changes nothing on error, so the page can restore its input.
    PostMessage({{"type", "qsl_field"},
                 {"field", field->get<std::string>()},
                 {"ok", r == kTextOk},
                 {"err", kErr[r >= 0 && r <= 3 ? r : 2]},
                 {"value", QslProfileField(profile_, *id)}});
  } else if (action == "qsl_qr") {
    const auto on = message.find("on");
    if (on == message.end() || !on->is_boolean()) return true;
    profile_.qr = on->get<bool>();
    SaveProfileAndSettings();
    PostMessage(BuildQslProfileMessage());
  } else if (action == "qsl_style") {
    const std::string id = TextArg(message, "id");
    // Checked against the card language in force now, so "guofeng" is ignored unless that is "zh".
    if (!IsQslStyleAllowed(id, QslCardLanguage())) return true;
    profile_.style = id;
    SaveProfileAndSettings();
    PostMessage(BuildQslProfileMessage());
  } else if (action == "qsl_lang") {
    const std::string id = TextArg(message, "id");
    // An empty id is valid: the card then follows the interface language.
    if (!id.empty() && !IsSupportedLanguage(id)) return true;
    profile_.lang = id;
    SaveProfileAndSettings();
    PostMessage(BuildQslProfileMessage());
  } else if (action == "qsl_card") {
    PostMessage(BuildQslCardMessage());
  } else if (action == "qsl_save") {
    // Posts directly instead of using SendQslSaved, which would clear busy_ and pending_ and so
    // break a save already waiting for its dialog.
    const auto refuse = [&](const char* err) { PostMessage({{"type", "qsl_saved"}, {"ok", false}, {"err", err}}); };
    if (busy_) return refuse("busy"), true;
    if (!card_.ready) return refuse("not_ready"), true;
    std::vector<std::uint8_t> decoded;
    const int d = DecodePngDataUrl(TextArg(message, "png"), decoded, kQslPngCap);
    if (d != 0) return refuse(d == 2 ? "too_big" : "bad_png"), true;
    // From here on pending_ holds the rebuilt PNG, not the bytes the page sent.
    const int v = ValidateCardPng(decoded, pending_, kCardWidth, kCardHeight, kQslPngCap);
    if (v != 0) {
      pending_.clear();
      return refuse(v == 2 ? "too_big" : "bad_png"), true;
    }
    // Set before deferring, because ShowQslSaveDialog refuses to run without it, and so that a
    // second "qsl_save" gets "busy" until SendQslSaved.
    busy_ = true;
    decoded = {};
    // If the dialog cannot be scheduled, the cycle ends here; otherwise busy_ would stay set and
    // block later saves.
    if (!defer_ || !defer_([this] { ShowQslSaveDialog(); })) SendQslSaved(false, "internal");
  }
  return true;  // any other "qsl_" name is consumed without effect
}

// Second half of a save. Each way out goes through SendQslSaved, so the page gets one answer and
// busy_ is released.
void QslModule::ShowQslSaveDialog() {
  if (!busy_ || pending_.empty() || !dialog_) return SendQslSaved(false, "internal");
  const QslDialogResult r = dialog_->Run(QslDefaultFileName(), pictures_);
  if (r.kind == QslDialogResult::kCancelled) return SendQslSaved(false, "cancel");
  if (r.kind != QslDialogResult::kChosen || r.path.empty()) return SendQslSaved(false, "internal");
  const std::string_view bytes(reinterpret_cast<const char*>(pending_.data()), pending_.size());
  // A link at the chosen path is replaced, never written through.
  if (!WriteFileAtomically(r.path, bytes, SymlinkPolicy::kReplace).ok()) return SendQslSaved(false, "write");
  // Counted only after the file is written, so a cancelled or failed save uses up no number. The
  // count stops at the ceiling because LoadQslProfile resets anything higher to 0.
  if (profile_.cardNumber < kCardNumberCeiling) ++profile_.cardNumber;
  SaveProfileAndSettings();
  SendQslSaved(true, "");
}

void QslModule::SendQslSaved(bool ok, const std::string& err) {
  busy_ = false;
  // Swapping with a temporary gives the image's memory back; clear() would keep the capacity.
  // State is reset before posting, so a call back into the module finds it idle.
  std::vector<std::uint8_t>().swap(pending_);
  PostMessage({{"type", "qsl_saved"}, {"ok", ok}, {"err", err}});
}

std::string QslModule::QslDefaultFileName() const {
  const std::string t = FormatUtcRange(card_.utcStart, card_.utcStart);
  std::string stamp;
  // Skips the separators by position: text starting "2031-04-09 17:05" gives "20310409-1705". The
  // length test keeps substr within range; shorter text leaves the stamp empty.
  if (t.size() >= 16) stamp = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) + t.substr(14, 2);
  return "Velmora-QSL-" + stamp + "-" + QslFrequencyText(card_.tx, "") + ".png";
}

// Refreshes ready_ but leaves card_ alone, so the card the page is showing does not change under a
// save.
void QslModule::UpdateQslTracking(const QslReceptionSample& s) {
  TrackQslReception(tracker_, s);
  ready_ = EvaluateQslReadiness(tracker_).ready;
}

}  // namespace mivo::qsl
