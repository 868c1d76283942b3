/*
 * Implements the Dialogs interface with GTK: file panels as GtkFileChooserNative and alerts as
 * GtkMessageDialog, both modal over parent_. Each method copies the request into a new dialog,
 * moves the completion into a heap object tied to the dialog's "response" signal, shows the dialog
 * and returns at once. The response handler takes the completion out, lets the dialog go, and only
 * then runs the completion through log::guardedCallback. The heap object is deleted by the destroy
 * notifier passed with the connection, not by the handler.
 */
#include "platform/shell/GtkDialogs.h"

#include <gtk/gtk.h>

#include <memory>
#include <system_error>

#include "platform/dispatch/QueueCheck.h"
#include "platform/log/GuardedCallback.h"

namespace kestrom::shell {

namespace {

using FileCompletion = std::function<void(std::optional<std::filesystem::path>)>;

// Maps a request kind to the chooser's mode: move picks a folder just as selectFolder does, and
// open, like any value the switch does not name, falls through to the open mode after it.
GtkFileChooserAction actionFor(FileDialogRequest::Kind kind) {
  switch (kind) {
    case FileDialogRequest::Kind::save:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialogRequest::Kind::selectFolder:
    case FileDialogRequest::Kind::move:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogRequest::Kind::open:
      break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

}  // namespace

void GtkDialogs::runFileDialog(const FileDialogRequest& request, FileCompletion completion) {
  KESTROM_ASSERT_ON_MAIN_QUEUE();
  // Without a title the window manager shows the program's name over the panel.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                              parent_, actionFor(request.kind), nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  GtkFileChooser* fileChooser = GTK_FILE_CHOOSER(chooser);
  // One selection only, so the handler's gtk_file_chooser_get_file reads the single choice.
  gtk_file_chooser_set_select_multiple(fileChooser, FALSE);
  // Folder panels (selectFolder and move) get no suffix filter; for file panels the extensions,
  // given without dots, all go into one filter.
  if (!request.allowedExtensions.empty() && actionFor(request.kind) != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& extension : request.allowedExtensions) gtk_file_filter_add_suffix(filter, extension.c_str());
    gtk_file_chooser_add_filter(fileChooser, filter);
    // The chooser keeps its own reference to the filter, so this one is dropped.
    g_object_unref(filter);
  }
  // The suggested name is used by save panels only; every other kind ignores it.
  if (request.suggestedName && request.kind == FileDialogRequest::Kind::save) {
    gtk_file_chooser_set_current_name(fileChooser, request.suggestedName->c_str());
  }
  // Without a folder the panel opens in the process's working folder.
  if (request.initialFolder) {
    GFile* folder = g_file_new_for_path(request.initialFolder->c_str());
    // No GError is asked for, so a failure to set the folder goes unreported.
    gtk_file_chooser_set_current_folder(fileChooser, folder, nullptr);
    g_object_unref(folder);
  }
  // Heap copy of the completion, owned by the signal connection: the notifier passed with it
  // deletes it when the handler is dropped.
  auto* pending = new FileCompletion(std::move(completion));
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        auto& done = *static_cast<FileCompletion*>(data);
        std::optional<std::filesystem::path> chosen;
        // Any response but accept, such as cancel or closing the panel, leaves chosen empty and is
        // reported as a cancel.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            // g_file_get_path gives null for a file with no local path, which also ends as a
            // cancel.
            if (char* path = g_file_get_path(file)) {
              std::error_code error;
              // The non-throwing form of absolute: if it fails, chosen is reset and the choice
              // arrives as nothing.
              chosen = std::filesystem::absolute(path, error);
              if (error) chosen.reset();
              g_free(path);
            }
            g_object_unref(file);
          }
        }
        // Moved out and cleared before the unref below, which may finalize the dialog and free the
        // object done refers to; a second response would find it empty and run nothing.
        FileCompletion run = std::move(done);
        done = nullptr;
        g_object_unref(dialog);  // the reference taken at creation
        log::guardedCallback("file dialog response", [&] {
          if (run) run(std::move(chosen));
        });
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<FileCompletion*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDialogs::showAlert(const AlertRequest& request, std::function<void()> completion) {
  KESTROM_ASSERT_ON_MAIN_QUEUE();
  // The message is passed through "%s" so a percent sign in it is shown as written rather than
  // read as a format; the secondary text is passed the same way.
  GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             request.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.informative.c_str());
  // The message titles the alert's window too, where window managers and window lists show it.
  gtk_window_set_title(GTK_WINDOW(dialog), request.message.c_str());
  // With GTK_BUTTONS_NONE above, this is the alert's only button.
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.button.c_str(), GTK_RESPONSE_OK);
  auto* pending = new std::function<void()>(std::move(completion));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* self, int, gpointer data) {
        // The response id is ignored, so closing the window counts as dismissal just like the
        // button; the completion is moved out before gtk_window_destroy, which can free the
        // closure data done points into.
        auto& done = *static_cast<std::function<void()>*>(data);
        std::function<void()> run = std::move(done);
        done = nullptr;
        gtk_window_destroy(GTK_WINDOW(self));
        log::guardedCallback("alert response", [&] {
          if (run) run();
        });
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kestrom::shell
