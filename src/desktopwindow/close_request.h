// Closing the window asks the page first. A delete request on the window
// becomes `webkit_web_view_try_close`, which runs the page's
// "beforeunload"; the window goes only when the view answers with its
// "close" signal. A page that holds work it would lose gets the modal
// question "离开页面" in the page's own words, and staying keeps the window
// and the page as they were.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace zolvex::desktopwindow {

inline constexpr char kLeaveTitle[] = "离开页面";
inline constexpr char kLeaveQuestion[] =
    "当前画布有未保存的修改，离开后这些修改会丢失。确定离开吗？";
inline constexpr char kLeaveStay[] = "取消";
inline constexpr char kLeaveGo[] = "离开";

// Takes over the delete requests of `window`, which holds `view`; `closed`
// runs on the main loop each time the page lets the window go. The hook
// lives as long as the view.
void AskPageBeforeClose(GtkWindow* window, WebKitWebView* view, std::function<void()> closed);

// Answers an open question of `view` with "stay", for a close that does
// not ask (a signal, the program's own stop); nothing when none is open.
void DropLeaveQuestion(WebKitWebView* view);

}  // namespace zolvex::desktopwindow
