// The entry the program looks up after loading the window module.
#include "desktop/desktopshell/window_module.h"
#include "desktop/desktopwindow/window.h"

namespace {

zolvex::Status RunWindow(zolvex::desktopshell::DesktopApp& app, const std::string& profile_dir,
                         zolvex::desktopshell::SingleInstance* single_instance) {
  return zolvex::desktopwindow::RunDesktopWindow(app, {profile_dir, single_instance});
}

void WarningBox(std::string_view caption, std::string_view text) {
  zolvex::desktopwindow::ShowWarningBox(caption, text);
}

// Filled by position: the version and struct size come first, so a loader can compare them with
// its own before calling through the two function pointers.
constexpr zolvex::desktopshell::WindowModule kModule{zolvex::desktopshell::kWindowModuleVersion,
                                                     sizeof(zolvex::desktopshell::WindowModule),
                                                     WarningBox, RunWindow};

}  // namespace

// C linkage leaves the name unmangled and default visibility exports it even in a build that hides
// symbols, so a lookup by name finds it.
extern "C" __attribute__((visibility("default"))) const zolvex::desktopshell::WindowModule*
ZolvexWindowModule() {
  return &kModule;
}
