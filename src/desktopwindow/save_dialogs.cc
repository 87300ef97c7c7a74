/*
 * Shows native file dialogs on GTK's main loop for callers that wait on another thread. Ask queues
 * ShowOnMain as an idle callback and blocks; OnResponse later fills in the shared DialogAnswer and
 * wakes it. Ask must not run on the main loop's thread, since it would block the loop that has to
 * show the dialog. The request travels as a raw pointer from Ask through the idle callback to
 * OnResponse, which frees it.
 */
#include "desktopwindow/save_dialogs.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/app_error.h"

namespace zolvex::desktopwindow {

namespace {

using desktopshell::FolderDialogOptions;
using desktopshell::SaveDialogOptions;

// Shared by the waiting caller and the request, because either can finish first: a stopped wait
// returns while the dialog may still be open. `mu` guards `done` and `path`.
struct DialogAnswer {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::string path;
};

struct DialogRequest {
  GtkWindow* parent;
  bool folder;
  std::string title;
  std::string name;
  std::string start_folder;
  std::shared_ptr<DialogAnswer> answer;
};

void OnResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Declared before the lock so that it is destroyed after it: it may hold the last reference to
  // the answer, whose mutex must be unlocked before it is freed.
  std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(data));
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = chosen;
      g_free(chosen);
    }
  }
  g_object_unref(dialog);
  std::lock_guard lock(req->answer->mu);
  req->answer->path = std::move(path);
  req->answer->done = true;
  req->answer->cv.notify_all();
}

gboolean ShowOnMain(gpointer data) {
  auto* req = static_cast<DialogRequest*>(data);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      req->title.c_str(), req->parent,
      req->folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_SAVE, nullptr,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_show_hidden(chooser, FALSE);
  if (req->folder) {
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (!req->start_folder.empty()) {
      gtk_file_chooser_set_current_folder(chooser, req->start_folder.c_str());
    }
  } else {
    // The writer replaces the file atomically, so the user confirms here.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, req->name.c_str());
  }
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

// The path chosen on the main loop; "" when cancelled. A window that
// closes meanwhile ends the wait; the dialog, if still open, goes with it.
Result<std::string> Ask(const Context& window, std::unique_ptr<DialogRequest> req) {
  auto answer = std::make_shared<DialogAnswer>();
  req->answer = answer;
  g_idle_add(ShowOnMain, req.release());
  std::unique_lock lock(answer->mu);
  // The wait returns the predicate's value, so an answer that is already in wins even when the
  // window has stopped.
  if (!answer->cv.wait(lock, window.StopToken(), [&] { return answer->done; })) {
    return Fail(NewAppError(409, desktopshell::kSaveWindowClosed));
  }
  return answer->path;
}

}  // namespace

void InstallSaveDialogs(desktopshell::DesktopApp& app, GtkWindow* parent) {
  // Null when no download folder is configured; it is passed on as "" below.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  app.Saves().SetDialogs(
      [parent](const Context& window, const SaveDialogOptions& o) {
        return Ask(window, std::make_unique<DialogRequest>(DialogRequest{
                               parent, false, o.title, o.default_file_name, "", nullptr}));
      },
      [parent](const Context& window, const FolderDialogOptions& o) {
        return Ask(window, std::make_unique<DialogRequest>(DialogRequest{
                               parent, true, o.title, "", o.default_folder, nullptr}));
      },
      downloads ? downloads : "");
}

}  // namespace zolvex::desktopwindow
