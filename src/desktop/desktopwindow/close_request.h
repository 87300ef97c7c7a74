// Closing the window asks the page first. A delete request on the window
// runs the page's "beforeunload" handlers through a script of the window's
// own and waits for their answer, however long the page takes; the window
// goes when no handler holds it. A page that holds work it would lose gets
// the modal question "离开页面" in the page's own words, and staying keeps
// the window and the page as they were. While the question is up the page
// is asked again: once it holds nothing (the board has saved the edit by
// itself), the question goes and the window closes, as the user asked. The same question stands in
// for WebKit's own when the page is reloaded or left while it holds work.
//
// Everything here runs on the GTK main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

namespace zolvex::desktopwindow {

inline constexpr char kLeaveTitle[] = "离开页面";
inline constexpr char kLeaveQuestion[] =
    "当前画布有未保存的修改，离开后这些修改会丢失。确定离开吗？";
inline constexpr char kLeaveStay[] = "取消";
inline constexpr char kLeaveGo[] = "离开";

// How long a page may leave a close request unanswered before a further
// request closes the window without it (a page stuck in a script).
inline constexpr std::chrono::milliseconds kPageAnswerLimit{5000};

// Takes over the delete requests of `window`, which holds `view`; `closed`
// runs on the main loop each time the page lets the window go. The hook
// lives as long as the view.
void AskPageBeforeClose(GtkWindow* window, WebKitWebView* view, std::function<void()> closed,
                        std::chrono::milliseconds answer_limit = kPageAnswerLimit);

// Answers an open question of `view` with "stay" and stops waiting for the
// page's answer, for a close that does not ask (a signal, the program's own
// stop); nothing when neither is open.
void DropLeaveQuestion(WebKitWebView* view);

}  // namespace zolvex::desktopwindow
