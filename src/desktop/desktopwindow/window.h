// The desktop window: GTK 3 with a WebKitGTK view on the page
// "zolvex://app/". The custom scheme answers GET requests for the front
// end's files and hands everything else to the shell's asset handler on a
// worker thread, whose answer streams back through a pipe. The window
// is realised hidden and shown, fitted into its monitor's work area, once
// the page's document is first ready. A close request asks the page first
// (close_request.h); closing hides the window and runs the shell's
// shutdown on a worker while the main loop runs on.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/single_instance.h"

namespace zolvex::desktopwindow {

struct WindowOptions {
  // The web view's data folder; the lease is held by the caller.
  std::string profile_dir;
  // Later starts on the same data folder bring the window up; may be null.
  desktopshell::SingleInstance* single_instance = nullptr;
};

// A modal warning box; returns at once when no display can be opened.
void ShowWarningBox(std::string_view caption, std::string_view text);

// Runs until the window has closed and the shell has stopped.
Status RunDesktopWindow(desktopshell::DesktopApp& app, const WindowOptions& options);

}  // namespace zolvex::desktopwindow
