/*
 * Routes a window's close through its web view, with one CloseGuard as the state its handlers
 * share. The delete handler starts the page's close or raises the question already shown; the
 * script-dialog handler builds that question and records it in `asking`; the answer handler clears
 * it and hands the choice to WebKit. The view owns the guard as object data, and the question box
 * only borrows it.
 */
#include "desktopwindow/close_request.h"

#include <utility>

namespace zolvex::desktopwindow {
namespace {

constexpr char kGuardKey[] = "zolvex-close-guard";

struct CloseGuard {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void()> closed;
  // The question on screen, if any; a second request brings it forward
  // instead of asking twice.
  GtkWidget* asking = nullptr;
};

gboolean OnDeleteRequest(GtkWidget*, GdkEvent*, gpointer data) {
  auto* g = static_cast<CloseGuard*>(data);
  if (g->asking != nullptr) {
    gtk_window_present(GTK_WINDOW(g->asking));
    // TRUE stops GTK's default handling, which would destroy the window before the page has
    // answered.
    return TRUE;
  }
  webkit_web_view_try_close(g->view);
  return TRUE;
}

void OnViewClose(WebKitWebView*, gpointer data) {
  auto* g = static_cast<CloseGuard*>(data);
  if (g->closed) g->closed();
}

void OnQuestionAnswered(GtkDialog* box, int response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  // The signal's data slot carries the script dialog, so the guard travels as data on the box.
  auto* g = static_cast<CloseGuard*>(g_object_get_data(G_OBJECT(box), kGuardKey));
  if (g != nullptr) g->asking = nullptr;
  // Any response but ACCEPT means stay, also the one GTK sends when the box itself is closed. The
  // choice must be set before the close call delivers it.
  webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_ACCEPT);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  gtk_widget_destroy(GTK_WIDGET(box));
}

// WebKit's own question is in the display's locale with WebKit's words;
// the window asks in the page's. Other script dialogs keep WebKit's.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    return FALSE;
  }
  auto* g = static_cast<CloseGuard*>(data);
  GtkWidget* box = gtk_message_dialog_new(g->window, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", kLeaveQuestion);
  gtk_window_set_title(GTK_WINDOW(box), kLeaveTitle);
  gtk_dialog_add_buttons(GTK_DIALOG(box), kLeaveStay, GTK_RESPONSE_CANCEL, kLeaveGo,
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Enter keeps the work: leaving takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  g_object_set_data(G_OBJECT(box), kGuardKey, g);
  // The answer comes after this handler has returned, so the dialog needs its own reference until
  // OnQuestionAnswered drops it.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(OnQuestionAnswered), dialog);
  g->asking = box;
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

}  // namespace

void AskPageBeforeClose(GtkWindow* window, WebKitWebView* view, std::function<void()> closed) {
  auto* g = new CloseGuard{window, view, std::move(closed), nullptr};
  g_object_set_data_full(
      G_OBJECT(view), kGuardKey, g, +[](gpointer p) { delete static_cast<CloseGuard*>(p); });
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteRequest), g);
  g_signal_connect(view, "close", G_CALLBACK(OnViewClose), g);
  g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), g);
}

void DropLeaveQuestion(WebKitWebView* view) {
  auto* g = static_cast<CloseGuard*>(g_object_get_data(G_OBJECT(view), kGuardKey));
  if (g != nullptr && g->asking != nullptr) {
    // The signal runs OnQuestionAnswered before this call returns, so `asking` is null again and a
    // second drop does nothing.
    gtk_dialog_response(GTK_DIALOG(g->asking), GTK_RESPONSE_CANCEL);
  }
}

}  // namespace zolvex::desktopwindow
