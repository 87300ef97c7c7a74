#include "desktop/desktopwindow/close_request.h"

#include <utility>

namespace zolvex::desktopwindow {
namespace {

constexpr char kGuardKey[] = "zolvex-close-guard";
constexpr char kQuestionKey[] = "zolvex-close-question";

// While the close question is up the page is asked again this often: the
// board saves an edit by itself a second after the last change, and once
// nothing is held any more the question has no reason to stand.
constexpr guint kAskAgainMs = 250;

// Runs the page's "beforeunload" handlers as a close would and says
// whether one of them holds the page: a cancelled event, a non-empty
// `returnValue`, or a value returned by `onbeforeunload`, as the browser
// reads a real one. A plain event stands in for the browser's own, whose
// string `returnValue` the instance is given here.
//
// The window does not use `webkit_web_view_try_close` for this: WebKit
// gives the page 50 ms to answer and then closes whatever the page would
// have said, so a busy web process lost the user's work without a question.
constexpr char kAskPage[] = R"((() => {
  const e = new Event('beforeunload', { cancelable: true });
  let text = '';
  Object.defineProperty(e, 'returnValue', { get: () => text, set: (v) => { text = String(v); } });
  const own = window.onbeforeunload;
  window.onbeforeunload = null;
  try {
    dispatchEvent(e);
    if (typeof own === 'function') {
      try {
        const r = own.call(window, e);
        if (r !== undefined && r !== null) e.preventDefault();
      } catch (_) {}
    }
  } finally {
    window.onbeforeunload = own;
  }
  return e.defaultPrevented || text !== '';
})())";

struct CloseGuard {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void()> closed;
  gint64 answer_limit_us = 0;
  // The question on screen, if any; a second request brings it forward
  // instead of asking twice.
  GtkWidget* asking = nullptr;
  // The page's answer being waited for, and since when (monotonic).
  GCancellable* pending = nullptr;
  gint64 asked_at = 0;
  // While a close request's question is up: the timer that asks the page
  // again, and the answer it waits for.
  guint ask_again = 0;
  GCancellable* asking_again = nullptr;

  void StopWaiting() {
    if (pending == nullptr) return;
    g_cancellable_cancel(pending);
    g_object_unref(pending);
    pending = nullptr;
  }

  void StopAskingAgain() {
    if (ask_again != 0) g_source_remove(ask_again);
    ask_again = 0;
    if (asking_again == nullptr) return;
    g_cancellable_cancel(asking_again);
    g_object_unref(asking_again);
    asking_again = nullptr;
  }

  ~CloseGuard() {
    StopWaiting();
    StopAskingAgain();
    if (asking != nullptr) gtk_widget_destroy(asking);
  }
};

// One question on screen: for a close request (`dialog` null) or for
// WebKit's own before-unload confirm of a reload or navigation.
struct Question {
  CloseGuard* guard = nullptr;
  WebKitScriptDialog* dialog = nullptr;
  bool answered = false;
};

void FreeQuestion(gpointer p) {
  auto* q = static_cast<Question*>(p);
  if (q->dialog != nullptr) {
    // A question torn down unanswered (the view goes) keeps the page.
    if (!q->answered) webkit_script_dialog_confirm_set_confirmed(q->dialog, FALSE);
    webkit_script_dialog_close(q->dialog);
    webkit_script_dialog_unref(q->dialog);
  }
  delete q;
}

void OnQuestionAnswered(GtkDialog* box, int response, gpointer) {
  auto* q = static_cast<Question*>(g_object_get_data(G_OBJECT(box), kQuestionKey));
  CloseGuard* g = q->guard;
  bool leave = response == GTK_RESPONSE_ACCEPT;
  q->answered = true;
  if (q->dialog != nullptr) webkit_script_dialog_confirm_set_confirmed(q->dialog, leave);
  bool close = leave && q->dialog == nullptr;
  g->StopAskingAgain();
  g->asking = nullptr;
  gtk_widget_destroy(GTK_WIDGET(box));
  if (close && g->closed) g->closed();
}

gboolean AskPageAgain(gpointer data);

void AskBeforeLeaving(CloseGuard* g, WebKitScriptDialog* dialog) {
  GtkWidget* box = gtk_message_dialog_new(g->window, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", kLeaveQuestion);
  gtk_window_set_title(GTK_WINDOW(box), kLeaveTitle);
  gtk_dialog_add_buttons(GTK_DIALOG(box), kLeaveStay, GTK_RESPONSE_CANCEL, kLeaveGo,
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Enter keeps the work: leaving takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  if (dialog != nullptr) webkit_script_dialog_ref(dialog);
  g_object_set_data_full(G_OBJECT(box), kQuestionKey, new Question{g, dialog, false}, FreeQuestion);
  g_signal_connect(box, "response", G_CALLBACK(OnQuestionAnswered), nullptr);
  g->asking = box;
  gtk_window_present(GTK_WINDOW(box));
  // WebKit's own question (a reload) waits for the user: the page is not
  // left until they say so.
  if (dialog == nullptr) g->ask_again = g_timeout_add(kAskAgainMs, AskPageAgain, g);
}

// The page's later answer while the close question is up: a page that
// says it holds nothing any more (its edit saved) lets the window go as
// the user asked. One that cannot answer keeps the question: the user
// decides.
void OnPageAnsweredAgain(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool dropped = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  bool released = value != nullptr && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  if (dropped) return;
  auto* g = static_cast<CloseGuard*>(data);
  g_object_unref(g->asking_again);
  g->asking_again = nullptr;
  if (released && g->asking != nullptr)
    gtk_dialog_response(GTK_DIALOG(g->asking), GTK_RESPONSE_ACCEPT);
}

gboolean AskPageAgain(gpointer data) {
  auto* g = static_cast<CloseGuard*>(data);
  if (g->asking_again != nullptr) return G_SOURCE_CONTINUE;
  g->asking_again = g_cancellable_new();
  webkit_web_view_evaluate_javascript(g->view, kAskPage, -1, nullptr, nullptr, g->asking_again,
                                      OnPageAnsweredAgain, g);
  return G_SOURCE_CONTINUE;
}

void OnPageAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool dropped = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  // Waiting was given up (a close without asking, or the view is gone,
  // and with it the guard): nothing more to do.
  bool holds = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  if (dropped) return;
  auto* g = static_cast<CloseGuard*>(data);
  g_object_unref(g->pending);
  g->pending = nullptr;
  // A page that cannot answer (its web process is gone, nothing loaded)
  // holds no work to ask about.
  if (!holds) {
    if (g->closed) g->closed();
    return;
  }
  if (g->asking == nullptr) AskBeforeLeaving(g, nullptr);
}

gboolean OnDeleteRequest(GtkWidget*, GdkEvent*, gpointer data) {
  auto* g = static_cast<CloseGuard*>(data);
  if (g->asking != nullptr) {
    gtk_window_present(GTK_WINDOW(g->asking));
    return TRUE;
  }
  if (g->pending != nullptr) {
    if (g_get_monotonic_time() - g->asked_at >= g->answer_limit_us) {
      g->StopWaiting();
      if (g->closed) g->closed();
    }
    return TRUE;
  }
  g->pending = g_cancellable_new();
  g->asked_at = g_get_monotonic_time();
  webkit_web_view_evaluate_javascript(g->view, kAskPage, -1, nullptr, nullptr, g->pending,
                                      OnPageAnswered, g);
  return TRUE;
}

// WebKit's own question is in the display's locale with WebKit's words;
// the window asks in the page's. Other script dialogs keep WebKit's.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    return FALSE;
  }
  auto* g = static_cast<CloseGuard*>(data);
  if (g->asking != nullptr) {
    // One question at a time: the one on screen answers for both.
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
  }
  AskBeforeLeaving(g, dialog);
  return TRUE;
}

}  // namespace

void AskPageBeforeClose(GtkWindow* window, WebKitWebView* view, std::function<void()> closed,
                        std::chrono::milliseconds answer_limit) {
  auto* g = new CloseGuard{window, view, std::move(closed),
                           std::chrono::microseconds(answer_limit).count()};
  g_object_set_data_full(
      G_OBJECT(view), kGuardKey, g, +[](gpointer p) { delete static_cast<CloseGuard*>(p); });
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteRequest), g);
  g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), g);
}

void DropLeaveQuestion(WebKitWebView* view) {
  auto* g = static_cast<CloseGuard*>(g_object_get_data(G_OBJECT(view), kGuardKey));
  if (g == nullptr) return;
  g->StopWaiting();
  if (g->asking != nullptr) gtk_dialog_response(GTK_DIALOG(g->asking), GTK_RESPONSE_CANCEL);
}

}  // namespace zolvex::desktopwindow
