// A close request on a real web view under a display (xvfb-run): a page
// without a "beforeunload" handler lets the window go at once; a page with
// one keeps it open behind the question until the user chooses to leave,
// however long its handler takes.
#include "desktop/desktopwindow/close_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zolvex::desktopwindow {
namespace {

// Each page says "ready" once loaded and "touched" on a click.
constexpr char kPageEnd[] = R"(
addEventListener('mousedown', () => window.webkit.messageHandlers.probe.postMessage('touched'));
window.webkit.messageHandlers.probe.postMessage('ready');
</script>)";

std::string Page(const std::string& script) {
  return std::string(R"(<!doctype html><meta charset="utf-8">
<body style="margin:0;width:100vw;height:100vh"><script>)") +
         script + kPageEnd;
}

// The form the editor uses while the board holds unsaved edits.
constexpr char kGuard[] =
    "addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });";

// The editor's guard as the board drops it once its edit is saved: each
// time the page is asked it says so, and `saved()` takes the guard away.
constexpr char kSavingGuard[] = R"(const held = (e) => {
  window.webkit.messageHandlers.probe.postMessage('asked');
  e.preventDefault();
  e.returnValue = '';
};
addEventListener('beforeunload', held);
window.saved = () => removeEventListener('beforeunload', held);)";

// A handler that takes far longer than the 50 ms WebKit's own close
// request waits for, as a loaded machine makes a real one.
constexpr char kSlowGuard[] = R"(addEventListener('beforeunload', (e) => {
  const until = performance.now() + 400;
  while (performance.now() < until) {}
  e.preventDefault();
});)";

// Stuck for longer than any test waits before its second request.
constexpr char kStuckGuard[] = R"(addEventListener('beforeunload', (e) => {
  const until = performance.now() + 3000;
  while (performance.now() < until) {}
  e.preventDefault();
});)";

class CloseRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WebKit's sandbox cannot run as root (containers, CI).
    if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  void TearDown() override { Shut(); }

  void Shut() {
    if (view_ != nullptr) DropLeaveQuestion(view_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (content_ != nullptr) g_object_unref(content_);
    if (context_ != nullptr) g_object_unref(context_);
    view_ = nullptr;
    window_ = nullptr;
    content_ = nullptr;
    context_ = nullptr;
    messages_.clear();
    closed_ = 0;
  }

  void Open(const std::string& script, std::chrono::milliseconds answer_limit = kPageAnswerLimit) {
    Shut();
    context_ = webkit_web_context_new_ephemeral();
    content_ = webkit_user_content_manager_new();
    g_signal_connect(
        content_, "script-message-received::probe",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
          static_cast<CloseRequestTest*>(data)->messages_.push_back(text);
          g_free(text);
        }),
        this);
    webkit_user_content_manager_register_script_message_handler(content_, "probe");
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    AskPageBeforeClose(
        GTK_WINDOW(window_), view_, [this] { ++closed_; }, answer_limit);
    gtk_widget_show_all(window_);
    webkit_web_view_load_html(view_, Page(script).c_str(), nullptr);
    ASSERT_TRUE(RunUntil([&] { return Said("ready"); }));
  }

  // A real click on the view, as the user would give it.
  void Touch() {
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      e->button.window = GDK_WINDOW(g_object_ref(target));
      e->button.send_event = TRUE;
      e->button.time = GDK_CURRENT_TIME;
      e->button.x = 50;
      e->button.y = 50;
      e->button.button = 1;
      gdk_event_set_device(e, pointer);
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
    ASSERT_TRUE(RunUntil([&] { return Said("touched"); }));
  }

  // What the window manager sends for the title bar's close button.
  void RequestClose() {
    GdkEvent* e = gdk_event_new(GDK_DELETE);
    e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
    e->any.send_event = TRUE;
    gtk_main_do_event(e);
    gdk_event_free(e);
  }

  // The question on screen, or null.
  GtkWidget* Question() {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l != nullptr; l = l->next) {
      auto* win = GTK_WINDOW(l->data);
      const char* title = gtk_window_get_title(win);
      if (title != nullptr && std::string(title) == kLeaveTitle &&
          gtk_widget_get_visible(GTK_WIDGET(win))) {
        found = GTK_WIDGET(win);
      }
    }
    g_list_free(all);
    return found;
  }

  int Count(const std::string& text) {
    int n = 0;
    for (const auto& m : messages_) n += m == text;
    return n;
  }

  // Whether the page still runs and answers.
  bool PageAlive() {
    size_t before = messages_.size();
    webkit_web_view_evaluate_javascript(view_,
                                        "window.webkit.messageHandlers.probe.postMessage('alive')",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return RunUntil([&] { return messages_.size() > before && messages_.back() == "alive"; });
  }

  bool Said(const std::string& text) {
    for (const auto& m : messages_) {
      if (m == text) return true;
    }
    return false;
  }

  // Runs the main loop until `done` holds; false when it still does not
  // after two minutes (web views start slowly on a loaded machine).
  static bool RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    guint wake = g_timeout_add(
        20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(wake);
    return done();
  }

  int closed_ = 0;
  std::vector<std::string> messages_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(CloseRequestTest, PageWithoutHandlerLetsTheWindowGoAtOnce) {
  Open("");
  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return closed_ == 1; }));
  EXPECT_EQ(Question(), nullptr);
}

// The forms a page's handler can take, read as a browser reads them.
TEST_F(CloseRequestTest, HandlerFormsThatHoldThePage) {
  struct Case {
    const char* script;
    bool holds;
  } cases[] = {
      {kGuard, true},
      {"addEventListener('beforeunload', (e) => { e.returnValue = '未保存'; });", true},
      {"window.onbeforeunload = () => '未保存';", true},
      {"addEventListener('beforeunload', (e) => { e.returnValue = ''; });", false},
      {"window.onbeforeunload = () => undefined;", false},
      {"addEventListener('beforeunload', () => { throw new Error('x'); });", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Open(c.script);
    RequestClose();
    ASSERT_TRUE(RunUntil([&] { return Question() != nullptr || closed_ > 0; }));
    EXPECT_EQ(Question() != nullptr, c.holds);
    EXPECT_EQ(closed_, c.holds ? 0 : 1);
  }
}

TEST_F(CloseRequestTest, PageWithHandlerKeepsTheWindowUntilTheUserLeaves) {
  Open(kGuard);
  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return Question() != nullptr || closed_ > 0; }));
  GtkWidget* question = Question();
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(closed_, 0);
  EXPECT_TRUE(gtk_widget_get_visible(window_));
  // A second request while the question is up does not stack another.
  RequestClose();
  EXPECT_EQ(Question(), question);
  EXPECT_EQ(closed_, 0);

  // Staying keeps the window and the page as they were.
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(RunUntil([&] { return Question() == nullptr; }));
  ASSERT_TRUE(PageAlive());
  EXPECT_EQ(closed_, 0);

  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return Question() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(Question()), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(RunUntil([&] { return closed_ == 1; }));
  EXPECT_EQ(Question(), nullptr);
}

// The question stands while the page still holds its edit, however often
// it is asked again, and goes with the window once the page has saved it.
TEST_F(CloseRequestTest, QuestionGoesWithTheWindowOnceThePageHasSaved) {
  Open(kSavingGuard);
  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return Question() != nullptr || closed_ > 0; }));
  GtkWidget* question = Question();
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(RunUntil([&] { return Count("asked") >= 3; }));
  EXPECT_EQ(Question(), question);
  EXPECT_EQ(closed_, 0);

  webkit_web_view_evaluate_javascript(view_, "saved()", -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  ASSERT_TRUE(RunUntil([&] { return closed_ > 0; }));
  EXPECT_EQ(Question(), nullptr);
  EXPECT_EQ(closed_, 1);
}

// WebKit's own close request closed such a page after 50 ms without a
// question; the window waits for the page's answer.
TEST_F(CloseRequestTest, SlowHandlerStillAsks) {
  Open(kSlowGuard);
  RequestClose();
  // A second press while the page is still answering changes nothing.
  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return Question() != nullptr || closed_ > 0; }));
  EXPECT_EQ(closed_, 0);
  EXPECT_NE(Question(), nullptr);
}

// A page that does not answer within the limit: a further request closes
// the window, and the late answer asks nothing.
TEST_F(CloseRequestTest, StuckPageLetsAFurtherRequestClose) {
  Open(kStuckGuard, std::chrono::milliseconds(0));
  RequestClose();
  EXPECT_EQ(closed_, 0);
  RequestClose();
  EXPECT_EQ(closed_, 1);
  ASSERT_TRUE(PageAlive());
  EXPECT_EQ(Question(), nullptr);
  EXPECT_EQ(closed_, 1);
}

// A signal while the question is up: the question goes, the page is not
// left waiting on it, and the window is not closed by the answer.
TEST_F(CloseRequestTest, CloseWithoutAskingDropsTheOpenQuestion) {
  Open(kGuard);
  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return Question() != nullptr; }));
  DropLeaveQuestion(view_);
  EXPECT_EQ(Question(), nullptr);
  ASSERT_TRUE(PageAlive());
  EXPECT_EQ(closed_, 0);
  DropLeaveQuestion(view_);
}

TEST_F(CloseRequestTest, QuestionSpeaksThePagesWords) {
  Open(kGuard);
  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return Question() != nullptr; }));
  GtkWidget* question = Question();
  gchar* text = nullptr;
  g_object_get(question, "text", &text, nullptr);
  EXPECT_STREQ(text, kLeaveQuestion);
  g_free(text);
  auto label = [&](int response) -> std::string {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(question), response);
    return b != nullptr ? gtk_button_get_label(GTK_BUTTON(b)) : "";
  };
  EXPECT_EQ(label(GTK_RESPONSE_CANCEL), kLeaveStay);
  EXPECT_EQ(label(GTK_RESPONSE_ACCEPT), kLeaveGo);
  // Enter keeps the work.
  GtkWidget* fallback =
      gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(gtk_widget_has_default(fallback));
}

// A reload (the view's context menu has one) of a page that holds work
// asks in the same words; staying keeps the page loaded. WebKit asks only
// for a page the user has touched.
TEST_F(CloseRequestTest, ReloadOfAHeldPageAsksFirst) {
  Open(kGuard);
  Touch();
  webkit_web_view_reload(view_);
  ASSERT_TRUE(RunUntil([&] { return Question() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(Question()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(PageAlive());
  EXPECT_EQ(Count("ready"), 1);
  EXPECT_EQ(closed_, 0);
}

}  // namespace
}  // namespace zolvex::desktopwindow
