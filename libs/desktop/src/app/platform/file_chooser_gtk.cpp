// GTK's file chooser as the native file-open dialog.
#include <gtk/gtk.h>

#include <future>

#include "ty/desktop/app/file_chooser.hpp"

namespace ty::desktop::app {

namespace {

// Runs on the event loop's thread.
std::optional<std::filesystem::path> run_dialog() {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  std::optional<std::filesystem::path> chosen;
  // gtk_dialog_run blocks in a nested main loop until the dialog gets a response; cancelling or
  // closing it gives another response and leaves the result empty.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // GTK hands over a newly allocated string that has to be freed with g_free, or null if the
    // selection has no local file name.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

class GtkFileChooser final : public FileChooser {
 public:
  explicit GtkFileChooser(webview::App app) : app_(std::move(app)) {}

  // Hands the dialog to the event loop's thread and blocks the caller until the answer arrives, so
  // it has to be called from another thread. The result is empty if the callback cannot be queued,
  // is run with running false, or the user does not accept a file.
  std::optional<std::filesystem::path> choose_file() override {
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto chosen = answer->get_future();
    const bool queued = app_.run_on_main(
        [answer](bool running) { answer->set_value(running ? run_dialog() : std::nullopt); });
    if (!queued) return std::nullopt;
    try {
      return chosen.get();
    } catch (const std::future_error&) {
      // The loop ended with the dialog still queued.
      return std::nullopt;
    }
  }

 private:
  webview::App app_;
};

}  // namespace

std::shared_ptr<FileChooser> make_native_file_chooser(webview::App app) {
  return std::make_shared<GtkFileChooser>(std::move(app));
}

}  // namespace ty::desktop::app
