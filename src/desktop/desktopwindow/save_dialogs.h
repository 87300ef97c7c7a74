// The native dialogs of the shell's saves: GtkFileChooserNative, which GTK
// routes through the desktop portal's file chooser where the session has
// one (sandboxes, GTK_USE_PORTAL=1) and shows its own dialog otherwise.
// The dialogs are made and answered on the main loop; the calling worker
// waits for the answer or for the window's context to end.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "desktop/desktopshell/desktop_app.h"

namespace zolvex::desktopwindow {

// Fills the shell's save dialogs and its clipboard writer (the GTK
// clipboard, offering the file as "text/uri-list" and as
// "x-special/gnome-copied-files", handed to the clipboard manager so it
// outlives the program); `parent` stays valid while the page can call.
void InstallSaveDialogs(desktopshell::DesktopApp& app, GtkWindow* parent);

// Shrinks the dialog to its monitor's work area less a margin on each side
// (the monitor of `parent`, else the primary one); main loop only.
void FitDialogToWorkArea(GtkWindow* dialog, GtkWindow* parent);

// The save and folder dialogs InstallSaveDialogs gives the shell.
desktopshell::ChooseSavePathFn GtkSavePathDialog(GtkWindow* parent);
desktopshell::ChooseSaveDirFn GtkSaveFolderDialog(GtkWindow* parent);

// Where a save dialog opens before the user chose a folder: the session's
// XDG download folder, else ~/Downloads, else the home folder.
std::string DownloadsFolder();

// The clipboard writer alone: called off the main loop, which must run
// meanwhile; fails with "视频复制失败，请检查系统剪贴板权限后重试" when the
// clipboard refuses or 15 s pass first.
Status WriteFileToGtkClipboard(const Context& window, const std::string& path);

}  // namespace zolvex::desktopwindow
