/*
 * Pure functions over rectangles, sizes and errors, with no shared state. Both fits compute in 64
 * bits, since the difference of two int32 edges can overflow, and return empty or inverted input
 * as it came.
 */
#include "desktop/desktopshell/window_rules.h"

#include <algorithm>

#include "desktop/desktopshell/profile_lease.h"

namespace zolvex::desktopshell {

Rect FitRectToWorkArea(Rect w, Rect a) {
  int64_t width = int64_t{w.right} - w.left, height = int64_t{w.bottom} - w.top;
  int64_t aw = int64_t{a.right} - a.left, ah = int64_t{a.bottom} - a.top;
  if (width <= 0 || height <= 0 || aw <= 0 || ah <= 0) return w;
  bool outside = w.left < a.left || w.top < a.top || w.right > a.right || w.bottom > a.bottom;
  if (!outside) return w;
  int64_t nw = std::min(aw, width), nh = std::min(ah, height);
  Rect out;
  // A 1440x960 window at 0,0 in a 1280x1000 area at 0,0 becomes 1280x960 at 0,20.
  out.left = static_cast<int32_t>(a.left + (aw - nw) / 2);
  out.top = static_cast<int32_t>(a.top + (ah - nh) / 2);
  out.right = static_cast<int32_t>(out.left + nw);
  out.bottom = static_cast<int32_t>(out.top + nh);
  return out;
}

Size FitDialogSize(Size d, Rect a) {
  // A 1280x720 area leaves 1232x672, so a 1300x600 dialog becomes 1232x600: each side is capped by
  // itself.
  const int64_t aw = int64_t{a.right} - a.left - 2 * kDialogMargin;
  const int64_t ah = int64_t{a.bottom} - a.top - 2 * kDialogMargin;
  if (aw <= 0 || ah <= 0 || d.width <= 0 || d.height <= 0) return d;
  return Size{static_cast<int32_t>(std::min<int64_t>(d.width, aw)),
              static_cast<int32_t>(std::min<int64_t>(d.height, ah))};
}

std::string BlockingWebViewErrorMessage(const Error& error) {
  // Tested first, so an error chain that matches both kinds gets the administrator text.
  if (error.Is(kErrElevatedProfileHolder)) {
    return "检测到管理员权限残留的 WebView2 进程占用了运行目录，当前普通权限无法自动结束。\r\n\r\n"
           "请在任务管理器结束残留的 msedgewebview2.exe 进程，或重新运行安装程序完成修复。";
  }
  if (error.Is(kErrProfileInUse)) {
    return "检测到 WebView2 浏览器运行目录正被其他程序占用，暂时无法打开新窗口。\r\n\r\n"
           "请先关闭正在占用该目录的程序或稍后重试；若已关闭所有窗口仍无法打开，请重启电脑后再试。";
  }
  return "";
}

}  // namespace zolvex::desktopshell
