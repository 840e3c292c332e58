#pragma once
// The QSL module's face towards the page and the file system: the page actions whose names
// begin "qsl_", the messages it sends back, the once-a-second tracking and readiness, the card
// snapshot, and the save cycle (the page's PNG checked and rebuilt, a save dialog opened outside
// the page's callback, the file written atomically, the card number counted).
//
// Everything runs on the UI thread; the module holds no locks and writes no log lines. The
// shell supplies the post function (its page host's PostJson), a way to run the dialog later on the UI
// thread (an idle callback of the main loop), and the dialog itself (GtkFileChooserNative).
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/qsl/QslText.h"
#include "app/qsl/QslTracking.h"

namespace mivo {
class Settings;
}

namespace mivo::qsl {

// The save dialog: a path chosen by the listener, or why there is none.
struct QslDialogResult {
  enum Kind { kChosen, kCancelled, kFailed } kind = kCancelled;
  std::string path;
};

class QslSaveDialog {
 public:
  virtual ~QslSaveDialog() = default;
  // Save dialog for one PNG: default name, start folder (may be empty); overwrite confirmation.
  virtual QslDialogResult Run(const std::string& defaultName, const std::string& startFolder) = 0;
};

class QslModule {
 public:
  using Post = std::function<void(const nlohmann::json&)>;
  // Runs the given function later on the UI thread; false when it cannot.
  using Defer = std::function<bool(std::function<void()>)>;

  // Loads the profile; repairs in the stored values are written back at once.
  QslModule(Settings& settings, Post post, Defer defer, std::unique_ptr<QslSaveDialog> dialog,
            std::string picturesFolder);

  // True for every action beginning "qsl_" (handled or consumed), false for the rest.
  bool HandleQslAction(const std::string& action, const nlohmann::json& message);
  void ShowQslSaveDialog();
  void SendQslSaved(bool ok, const std::string& err);
  std::string QslDefaultFileName() const;

  void UpdateQslTracking(const QslReceptionSample& s);
  bool IsQslReady() const { return ready_; }

  nlohmann::json BuildQslProfileMessage() const;
  nlohmann::json BuildQslCardMessage();
  std::string QslCardLanguage() const;

  const QslProfile& Profile() const { return profile_; }
  bool Busy() const { return busy_; }

 private:
  void PostMessage(const nlohmann::json& j) const;
  void SaveProfileAndSettings();

  Settings& settings_;
  Post post_;
  Defer defer_;
  std::unique_ptr<QslSaveDialog> dialog_;
  std::string pictures_;
  QslProfile profile_;
  QslTracker tracker_;
  bool ready_ = false;
  QslCardData card_;
  bool busy_ = false;
  std::vector<std::uint8_t> pending_;
};

}  // namespace mivo::qsl
