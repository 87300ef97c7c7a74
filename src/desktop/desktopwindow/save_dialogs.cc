/*
 * Lets a worker thread ask GTK for a save path, a folder or a clipboard copy and wait for the
 * result. The caller queues a heap-allocated request with g_idle_add, the main loop does the GTK
 * work, and the outcome comes back through a shared, mutex-guarded answer. Waits also end when the
 * window's stop token fires. Calling these waits on the main loop's own thread would block the
 * loop that has to answer them.
 */
#include "desktop/desktopwindow/save_dialogs.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/kernel/app_error.h"
#include "desktop/desktopshell/window_rules.h"

namespace zolvex::desktopwindow {

namespace {

using desktopshell::FolderDialogOptions;
using desktopshell::SaveDialogOptions;

// Shared by the waiting thread and the main loop, so it outlives whichever lets go first. The
// mutex guards both done and path. The _any condition variable is needed because the plain one has
// no wait that takes a stop token.
struct DialogAnswer {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::string path;
};

// Built by position, so field order matters to the factories below. name and filter are read for a
// save only; an empty start_folder leaves the choice to GTK.
struct DialogRequest {
  GtkWindow* parent;
  bool folder;
  std::string title;
  std::string name;
  std::string start_folder;
  std::shared_ptr<DialogAnswer> answer;
  std::optional<desktopshell::SaveFileFilter> filter{};
};

// Takes back ownership of the request, which is freed on return. Cancelling, closing, or accepting
// something without a local filename all leave the path empty, which the waiter reads as
// cancelled.
void OnResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(data));
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = chosen;
      g_free(chosen);
    }
  }
  // Drops the reference from gtk_file_chooser_native_new; a native dialog has no parent container
  // to own it.
  g_object_unref(dialog);
  std::lock_guard lock(req->answer->mu);
  req->answer->path = std::move(path);
  req->answer->done = true;
  req->answer->cv.notify_all();
}

// The dialog GTK shows for a native chooser when no portal serves it: a
// file chooser dialog of its own over `parent`; null under a portal.
GtkWindow* FallbackChooserOf(GtkWindow* parent) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = static_cast<GtkWindow*>(l->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_window_get_transient_for(w) == parent &&
        gtk_widget_get_visible(GTK_WIDGET(w))) {
      found = w;
    }
  }
  // Only the list is ours to free; the windows in it belong to GTK.
  g_list_free(all);
  return found;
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
  // Without a folder of its own GTK opens in the working folder, which is
  // the program's and never where a user keeps files.
  if (!req->start_folder.empty()) {
    gtk_file_chooser_set_current_folder(chooser, req->start_folder.c_str());
  }
  if (req->folder) {
    gtk_file_chooser_set_create_folders(chooser, TRUE);
  } else {
    // The writer replaces the file atomically, so the user confirms here.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, req->name.c_str());
    if (req->filter) {
      // The chooser takes ownership of the floating filter.
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, req->filter->display_name.c_str());
      gtk_file_filter_add_pattern(filter, req->filter->pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  // Copied out because OnResponse frees the request, so req must not be touched once the dialog is
  // showing.
  GtkWindow* parent = req->parent;
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // GTK sizes its own chooser for forty lines of files, taller than a
  // 768-pixel screen; a portal's chooser is the portal's to size.
  if (GtkWindow* shown = FallbackChooserOf(parent)) FitDialogToWorkArea(shown, parent);
  return G_SOURCE_REMOVE;
}

// The path chosen on the main loop; "" when cancelled. A window that
// closes meanwhile ends the wait; the dialog, if still open, goes with it.
Result<std::string> Ask(const Context& window, std::unique_ptr<DialogRequest> req) {
  auto answer = std::make_shared<DialogAnswer>();
  req->answer = answer;
  // From here the request belongs to the main loop: first to the idle callback, then to the
  // response handler.
  g_idle_add(ShowOnMain, req.release());
  std::unique_lock lock(answer->mu);
  // The wait returns the predicate's value, so an answer that is already there wins over a stop
  // arriving at the same time.
  if (!answer->cv.wait(lock, window.StopToken(), [&] { return answer->done; })) {
    return Fail(NewAppError(409, desktopshell::kSaveWindowClosed));
  }
  return answer->path;
}

constexpr auto kClipboardLimit = std::chrono::seconds(15);
constexpr char kClipboardFailed[] = "视频复制失败，请检查系统剪贴板权限后重试";

struct ClipboardFile {
  std::string uri;
};

void ProvideClipboardFile(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* file = static_cast<const ClipboardFile*>(data);
  // info 0: a URI list (lines end in CRLF); 1: the file managers' form.
  const std::string text = info == 0 ? file->uri + "\r\n" : "copy\n" + file->uri;
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

void ForgetClipboardFile(GtkClipboard*, gpointer data) { delete static_cast<ClipboardFile*>(data); }

struct ClipboardRequest {
  std::string path;
  std::shared_ptr<DialogAnswer> answer;  // path "" on success, else failed
};

// Needs an absolute path: g_filename_to_uri returns null for a relative one, and the request is
// then answered as failed.
gboolean PutOnClipboard(gpointer data) {
  std::unique_ptr<ClipboardRequest> req(static_cast<ClipboardRequest*>(data));
  bool ok = false;
  if (char* uri = g_filename_to_uri(req->path.c_str(), nullptr, nullptr)) {
    static GtkTargetEntry targets[] = {
        {const_cast<gchar*>("text/uri-list"), 0, 0},
        {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 1},
    };
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto* file = new ClipboardFile{uri};
    g_free(uri);
    ok = gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets),
                                     ProvideClipboardFile, ForgetClipboardFile, file);
    // GTK ignores both callbacks when setting fails, so the file is freed here; on success
    // ForgetClipboardFile frees it once the contents are replaced.
    if (!ok) {
      delete file;
    } else {
      // Marks the targets as storable before asking a clipboard manager to keep them, so the copy
      // can outlast this program.
      gtk_clipboard_set_can_store(clipboard, targets, G_N_ELEMENTS(targets));
      gtk_clipboard_store(clipboard);
    }
  }
  std::lock_guard lock(req->answer->mu);
  req->answer->path = ok ? "" : "failed";
  req->answer->done = true;
  req->answer->cv.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

void FitDialogToWorkArea(GtkWindow* dialog, GtkWindow* parent) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
  GdkWindow* over = parent != nullptr ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  GdkMonitor* monitor =
      over != nullptr ? gdk_display_get_monitor_at_window(display, over) : nullptr;
  // An unrealized parent has no GdkWindow, and some displays report no primary monitor, so the
  // first monitor is the last resort. With none at all the dialog keeps its size.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(dialog, &width, &height);
  // The work area turns from origin and size into edges: x 0, y 27, 1366 by 741 becomes 0, 27,
  // 1366, 768.
  const desktopshell::Size fitted = desktopshell::FitDialogSize(
      {width, height}, {area.x, area.y, area.x + area.width, area.y + area.height});
  if (fitted.width == width && fitted.height == height) return;
  gtk_window_resize(dialog, fitted.width, fitted.height);
}

std::string DownloadsFolder() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // The configured folder may be unset or deleted, so it counts only if it exists; next comes
  // Downloads under home, then home itself.
  if (xdg != nullptr && g_file_test(xdg, G_FILE_TEST_IS_DIR)) return xdg;
  const std::string home = g_get_home_dir();
  const std::string downloads = home + "/Downloads";
  if (g_file_test(downloads.c_str(), G_FILE_TEST_IS_DIR)) return downloads;
  return home;
}

Status WriteFileToGtkClipboard(const Context& window, const std::string& path) {
  auto answer = std::make_shared<DialogAnswer>();
  g_idle_add(PutOnClipboard, new ClipboardRequest{path, answer});
  std::unique_lock lock(answer->mu);
  // False means a stop or the time limit. The path is read only after a finished wait, still under
  // the lock, and a non-empty one means failure; all three cases give the same error.
  if (!answer->cv.wait_for(lock, window.StopToken(), kClipboardLimit,
                           [&] { return answer->done; }) ||
      !answer->path.empty()) {
    return Fail(NewAppError(500, kClipboardFailed));
  }
  return Ok();
}

// The returned function keeps the bare parent pointer without a reference, so the window must
// outlive its use. The null answer is filled in by Ask.
desktopshell::ChooseSavePathFn GtkSavePathDialog(GtkWindow* parent) {
  return [parent](const Context& window, const SaveDialogOptions& o) {
    return Ask(window, std::make_unique<DialogRequest>(
                           DialogRequest{parent, false, o.title, o.default_file_name,
                                         o.default_folder, nullptr, o.filter}));
  };
}

desktopshell::ChooseSaveDirFn GtkSaveFolderDialog(GtkWindow* parent) {
  return [parent](const Context& window, const FolderDialogOptions& o) {
    return Ask(window, std::make_unique<DialogRequest>(DialogRequest{
                           parent, true, o.title, "", o.default_folder, nullptr, std::nullopt}));
  };
}

void InstallSaveDialogs(desktopshell::DesktopApp& app, GtkWindow* parent) {
  app.Saves().SetClipboardWriter(WriteFileToGtkClipboard);
  // The downloads folder is looked up once, at installation.
  app.Saves().SetDialogs(GtkSavePathDialog(parent), GtkSaveFolderDialog(parent), DownloadsFolder());
}

}  // namespace zolvex::desktopwindow
