// The window's rules that need no display: its fixed options, the fit of
// the first shown window into its monitor's work area, and the user texts
// for a blocked web view profile.
#pragma once

#include <cstdint>
#include <string>

#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"

namespace zolvex::desktopshell {

inline constexpr char kWindowTitle[] = "Zolvex";
inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 960;
inline constexpr char kBlockedDialogCaption[] = "Zolvex 启动受阻";

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};
// A window that sticks out of a usable work area is shrunk to it at most
// and centred; any other rectangle comes back unchanged.
Rect FitRectToWorkArea(Rect window, Rect work_area);

struct Size {
  int32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
// The space a dialog keeps free on each side of its monitor's work area,
// so its title bar and buttons stay on a small screen.
inline constexpr int kDialogMargin = 24;
// A dialog's size within the work area less the margin on each side; a
// size that fits, or an empty area, comes back unchanged.
Size FitDialogSize(Size dialog, Rect work_area);

// The user text for a blocking profile error, "" for any other error.
std::string BlockingWebViewErrorMessage(const Error& error);

}  // namespace zolvex::desktopshell
