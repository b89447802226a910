// Native file dialogs on GTK's main thread; the calling thread waits for the answer.
#include "gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <system_error>

namespace kelvanto::shell_gtk {
namespace {

namespace fs = std::filesystem;

// Carries the answer from the main thread to the waiting caller; owned by the dialog's response
// handler once the dialog is posted.
struct Pending {
  std::promise<std::optional<fs::path>> answer;
};

// Takes back ownership of Pending, so it may run just once per dialog. Cancelling, closing, and a
// choice with no local path all answer with nothing.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {  // null for a choice that is not local
        chosen = fs::path(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  // Drops the reference that creating the dialog gave, before the waiting thread is woken.
  g_object_unref(dialog);
  pending->answer.set_value(std::move(chosen));
}

// The error_code overload makes a missing or unreadable path count as "no" instead of throwing,
// and the dialog then opens in GTK's default folder.
bool is_directory(const std::optional<fs::path>& path) {
  std::error_code error;
  return path && fs::is_directory(*path, error);
}

class GtkDialogs : public shell::Dialogs {
 public:
  explicit GtkDialogs(shell::Shell& shell) : shell_(shell) {}

  std::optional<fs::path> pick_file(const shell::OpenFileDialog& dialog) override {
    return run(GTK_FILE_CHOOSER_ACTION_OPEN, dialog.title, dialog.starting_directory, dialog.filters);
  }
  std::optional<fs::path> pick_folder(const shell::OpenFolderDialog& dialog) override {
    return run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, dialog.title, dialog.starting_directory, {});
  }
  std::optional<fs::path> save_file(const shell::SaveFileDialog& dialog) override {
    return run(GTK_FILE_CHOOSER_ACTION_SAVE, dialog.title, std::nullopt, dialog.filters, dialog.file_name);
  }

 private:
  // Must be called from a thread other than the main one: it blocks until the user answers, and
  // the main loop has to stay free to show the dialog and deliver the response.
  std::optional<fs::path> run(GtkFileChooserAction action, std::optional<std::string> title,
                              std::optional<fs::path> start, std::vector<shell::FileFilter> filters,
                              std::string file_name = {}) {
    auto pending = std::make_unique<Pending>();
    // The future is taken first, because Pending belongs to the main thread after release() and
    // may be gone by the time this thread waits.
    auto answer = pending->answer.get_future();
    shell_.post_to_main([action, title = std::move(title), start = std::move(start),
                         filters = std::move(filters), file_name = std::move(file_name),
                         pending = pending.release()] {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(title ? title->c_str() : nullptr, nullptr, action, nullptr, nullptr);
      for (const auto& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
          // GTK's file patterns distinguish upper and lower case, so the pattern itself has to
          // accept both.
          gtk_file_filter_add_pattern(gtk_filter, shell::case_blind_pattern(extension).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);
      }
      if (is_directory(start)) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
      // Only a save dialog has a name to suggest, and only there can the choice replace an
      // existing file, so GTK is told to ask first.
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), file_name.c_str());
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      }
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // Wakes when on_response sets the value.
    return answer.get();
  }

  shell::Shell& shell_;
};

}  // namespace

std::shared_ptr<shell::Dialogs> make_gtk_dialogs(shell::Shell& shell) {
  return std::make_shared<GtkDialogs>(shell);
}

}  // namespace kelvanto::shell_gtk
