// A close request on a real web view under a display (xvfb-run): a page
// without a "beforeunload" handler lets the window go at once; a page with
// one keeps it open behind the question until the user chooses to leave.
#include "desktopwindow/close_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zolvex::desktopwindow {
namespace {

// WebKit asks only for a page the user has touched: both pages get a click.
constexpr char kPlainPage[] = R"(<!doctype html><meta charset="utf-8">
<body style="margin:0;width:100vw;height:100vh"><script>
addEventListener('mousedown', () => window.webkit.messageHandlers.probe.postMessage('touched'));
window.webkit.messageHandlers.probe.postMessage('ready');
</script>)";

constexpr char kGuardedPage[] = R"(<!doctype html><meta charset="utf-8">
<body style="margin:0;width:100vw;height:100vh"><script>
addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });
addEventListener('mousedown', () => window.webkit.messageHandlers.probe.postMessage('touched'));
window.webkit.messageHandlers.probe.postMessage('ready');
</script>)";

class CloseRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WebKit's sandbox cannot run as root (containers, CI).
    if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  void TearDown() override {
    if (view_ != nullptr) DropLeaveQuestion(view_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (content_ != nullptr) g_object_unref(content_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  void Open(const char* page) {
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
    AskPageBeforeClose(GTK_WINDOW(window_), view_, [this] { ++closed_; });
    gtk_widget_show_all(window_);
    webkit_web_view_load_html(view_, page, nullptr);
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
  // after a minute.
  static bool RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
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
  Open(kPlainPage);
  Touch();
  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return closed_ == 1; }));
  EXPECT_EQ(Question(), nullptr);
}

TEST_F(CloseRequestTest, PageWithHandlerKeepsTheWindowUntilTheUserLeaves) {
  Open(kGuardedPage);
  Touch();
  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return Question() != nullptr; }));
  GtkWidget* question = Question();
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

// A signal while the question is up: the question goes, the page is not
// left waiting on it, and the window is not closed by the answer.
TEST_F(CloseRequestTest, CloseWithoutAskingDropsTheOpenQuestion) {
  Open(kGuardedPage);
  Touch();
  RequestClose();
  ASSERT_TRUE(RunUntil([&] { return Question() != nullptr; }));
  DropLeaveQuestion(view_);
  EXPECT_EQ(Question(), nullptr);
  ASSERT_TRUE(PageAlive());
  EXPECT_EQ(closed_, 0);
  DropLeaveQuestion(view_);
}

TEST_F(CloseRequestTest, QuestionSpeaksThePagesWords) {
  Open(kGuardedPage);
  Touch();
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

}  // namespace
}  // namespace zolvex::desktopwindow
