// The desktop window as a module of its own, loaded only when a window is
// about to be shown. GTK 3, WebKitGTK and the hundred shared libraries
// they bring along are needed by nothing else the program does: the
// headless harness, a start refused by its arguments and a later start
// that hands over to a running window never map them. The module
// ("zolvex-window.so" beside the program) holds the window code alone and
// takes everything else from the program, which exports its symbols, so
// the process keeps one shell, one process log and one copy of every
// sentinel error.
//
// Threading: LoadWindowModule may be called from any thread; the module is
// loaded once and stays loaded for the life of the process.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::desktopshell {

class DesktopApp;
class SingleInstance;

// Bumped whenever WindowModule changes shape.
inline constexpr int kWindowModuleVersion = 1;
inline constexpr char kWindowModuleFile[] = "zolvex-window.so";
// The module's one exported function: `const WindowModule* Name()`.
inline constexpr char kWindowModuleEntry[] = "ZolvexWindowModule";

// What the module offers the program.
struct WindowModule {
  int version = 0;
  size_t size = 0;  // sizeof(WindowModule) as the module was built
  // A modal warning box; returns at once when no display can be opened.
  void (*show_warning_box)(std::string_view caption, std::string_view text) = nullptr;
  // Runs until the window has closed and the shell has stopped;
  // `single_instance` may be null.
  Status (*run_desktop_window)(DesktopApp& app, const std::string& profile_dir,
                               SingleInstance* single_instance) = nullptr;
};

// The module file beside the running program.
Result<std::string> WindowModulePath();
// Loads the module at `path` with every symbol bound at once, so a module
// that does not fit this program fails here rather than at a later call.
// A second call answers the module loaded first.
Result<const WindowModule*> LoadWindowModule(const std::string& path);

}  // namespace zolvex::desktopshell
