// What the window does for the shell (desktopshell::WindowPorts): events
// to the page, reload, reveal and quit on the main loop, addresses opened
// with the desktop's handler (gtk_show_uri_on_window, the OpenURI portal in
// a sandbox), and a file shown in the file manager through D-Bus
// org.freedesktop.FileManager1.ShowItems, its folder opened where no file
// manager answers. Nothing goes through a shell.
//
// The ports may be called from any thread; each hands its work to the main
// loop and touches no widget once the window has begun to go.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "base/kernel/error.h"
#include "desktop/desktopshell/desktop_app.h"

namespace zolvex::desktopwindow {

// The widgets the ports act on, shared with the callbacks they queue.
struct PortTarget {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Main-loop only: false once the window is going.
  bool alive = true;
  std::function<bool()> page_attached;
  std::function<void()> quit;  // runs on the main loop
  std::function<void()> reveal;
};

desktopshell::WindowPorts MakeWindowPorts(std::shared_ptr<PortTarget> target);

// The script that dispatches CustomEvent `name` with `detail_json` as its
// detail ("null" when empty).
std::string PageEventScript(std::string_view name, std::string_view detail_json);

// FileManager1.ShowItems on the session bus with the file's URI; fails
// when no file manager answers within 5 s. Any thread.
Status ShowItemInFileManager(const std::string& path);

// "file://" and the path, escaped.
std::string FileUriOf(const std::string& path);

}  // namespace zolvex::desktopwindow
