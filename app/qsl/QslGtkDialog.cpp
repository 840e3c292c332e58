/*
 * Runs a native save chooser for one PNG to its end and turns the answer into a QslDialogResult: a
 * path, a cancel or a failure.
 */
#include "app/qsl/QslGtkDialog.h"

namespace mivo::qsl {

QslDialogResult QslGtkDialog::Run(const std::string& defaultName, const std::string& startFolder) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  if (native == nullptr) return {QslDialogResult::kFailed, {}};
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "PNG");
  gtk_file_filter_add_pattern(filter, "*.png");
  gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  if (!startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, startFolder.c_str());
  gtk_file_chooser_set_current_name(chooser, defaultName.c_str());
  // Starts as kCancelled, so a response other than accept needs no branch of its own.
  QslDialogResult r;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    // GTK hands over this string: r.path takes a copy before g_free releases it.
    gchar* path = gtk_file_chooser_get_filename(chooser);
    if (path != nullptr) {
      r = {QslDialogResult::kChosen, path};
      g_free(path);
    } else {
      r = {QslDialogResult::kFailed, {}};
    }
  }
  // Native choosers are not owned by the toolkit, so the reference is dropped here.
  g_object_unref(native);
  return r;
}

}  // namespace mivo::qsl
