#pragma once
// The QSL save dialog on GTK: a native file chooser (portal-backed where one runs) in save mode,
// local files only, with overwrite confirmation and a "PNG" filter, owned by the main window.
#include <gtk/gtk.h>

#include "app/qsl/QslModule.h"

namespace mivo::qsl {

class QslGtkDialog final : public QslSaveDialog {
 public:
  explicit QslGtkDialog(GtkWindow* parent) : parent_(parent) {}
  QslDialogResult Run(const std::string& defaultName, const std::string& startFolder) override;

 private:
  GtkWindow* parent_;
};

}  // namespace mivo::qsl
