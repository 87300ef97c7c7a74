// The window's scheme with a real web view under a display (xvfb-run):
// what the view really sends, what the asset handler passes on to a real
// backend, and answers that stream, are aborted, or are cut off when the
// window goes.
#include "desktop/desktopwindow/scheme_answers.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bootstrap/runtime.h"
#include "base/testing/temp_dir.h"
#include "desktop/desktopshell/asset_handler.h"
#include "desktop/desktopshell/desktop_app.h"
#include "store/repository/core/test_store_database.h"

namespace zolvex::desktopwindow {
namespace {

namespace fs = std::filesystem;

// The query string picks the case: "/?stream" runs stream(). Messages go through JSON.stringify,
// so post('first') reaches the test as the text with its double quotes, and a rejected case posts
// a text starting with "error". The headers case sets one ordinary header and two that browsers
// forbid scripts to set, to see which of them leave the view.
constexpr char kProbePage[] = R"(<!doctype html><meta charset="utf-8"><script>
const post = (o) => window.webkit.messageHandlers.probe.postMessage(JSON.stringify(o));
const pageToken = 'f'.repeat(64);
async function abortAfterFirst(path) {
  const stop = new AbortController();
  const reader = (await fetch(path, {signal: stop.signal})).body.getReader();
  await reader.read();
  stop.abort();
  post('aborted');
}
const cases = {
  async headers() {
    const spoof = {'X-Desktop-Token': pageToken, 'Origin': 'http://evil.example',
                   'Sec-Fetch-Site': 'none'};
    await (await fetch('/api/health', {headers: spoof})).text();
    await (await fetch('/api/health', {method: 'POST', body: '{}', headers: spoof})).text();
    post('headers');
  },
  async stream() {
    const reader = (await fetch('/stream')).body.getReader();
    let total = 0;
    for (let first = true;; first = false) {
      const {done, value} = await reader.read();
      if (done) break;
      if (first) post('first');
      total += value.length;
    }
    post('total ' + total);
  },
  abort: () => abortAfterFirst('/endless'),
  quiet: () => abortAfterFirst('/quiet'),
  async hold() {
    const reader = (await fetch('/endless')).body.getReader();
    await reader.read();
    post('holding');
  },
};
cases[location.search.slice(1)]().catch((e) => post('error ' + e));
</script>)";

// The page's calls and the answers the handlers give, with the waits of
// the main thread.
class SchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WebKit's sandbox cannot run as root (containers, CI).
    if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // The skip still runs TearDown, so Close has to cope with a fixture that Open never filled.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  void TearDown() override { Close(); }

  // A view whose scheme answers "/" with the probe page and everything
  // else through `handler`, on the page's case `which`.
  SchemeAnswers& Open(const http::Handler& handler, const std::string& which) {
    // Made before the page loads, because the scheme callback below reaches it through self.
    answers_ = std::make_unique<SchemeAnswers>(handler);
    // A context for each test keeps the scheme's registration and its user data apart from other
    // tests, and stores nothing on disk.
    context_ = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure gives the page a secure context; CORS-enabled lets its fetch() calls use the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, "zolvex");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zolvex");
    webkit_web_context_register_uri_scheme(
        context_, "zolvex",
        +[](WebKitURISchemeRequest* request, gpointer data) {
          auto* self = static_cast<SchemeTest*>(data);
          http::InProcessRequest in = ReadSchemeRequest(request);
          if (in.target.starts_with("/?") || in.target == "/") {
            outbound::Headers h;
            h.Set("Content-Type", "text/html; charset=utf-8");
            FinishSchemeRequest(request, 200, h, kProbePage);
            return;
          }
          {
            // Recorded before MarkOwnPageRequest edits the headers, so sent_ shows what the view
            // sent and not what the window added.
            std::lock_guard lock(self->mu_);
            http::Headers& sent = self->sent_.emplace_back();
            for (const auto& [k, v] : in.headers) sent.Add(k, v);
          }
          MarkOwnPageRequest(request, in);
          self->answers_->Answer(request, std::move(in));
        },
        this, nullptr);
    content_ = webkit_user_content_manager_new();
    // The signal's detail "probe" must equal the name registered below. Connecting first means no
    // message can arrive without a receiver.
    g_signal_connect(content_, "script-message-with-reply-received::probe",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                       auto* self = static_cast<SchemeTest*>(data);
                       char* text = jsc_value_to_string(value);
                       self->Message(text);
                       g_free(text);
                       // The page ignores the reply, but this kind of handler has to give one, so
                       // it gets null. Returning TRUE tells WebKit the message was handled.
                       JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
                       webkit_script_message_reply_return_value(reply, none);
                       g_object_unref(none);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "probe",
                                                                           nullptr);
    // The context and the content manager can be set only while the view is constructed, hence
    // g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, nullptr));
    // An offscreen window realizes the view without putting a window on the display.
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, ("zolvex://app/?" + which).c_str());
    return *answers_;
  }

  // CancelAll comes first, while the view can still take the answers the workers began; answers_
  // goes last because the scheme callback uses it. The pointers are cleared, so a test may call
  // this itself and TearDown's second call finds nothing to release.
  void Close() {
    if (answers_ != nullptr) answers_->CancelAll();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (content_ != nullptr) g_object_unref(content_);
    if (context_ != nullptr) g_object_unref(context_);
    window_ = nullptr;
    content_ = nullptr;
    context_ = nullptr;
    answers_.reset();
  }

  // Runs the main loop until `done` holds; false when it still does not
  // after two minutes (web views start slowly on a loaded machine).
  bool RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Workers change the awaited conditions without waking this loop. The timer ends each blocking
    // iteration after about 20 ms at most, so the condition and the deadline are checked again.
    guint wake = g_timeout_add(
        20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(wake);
    // Asked once more, so a condition that came true in the last iteration still counts.
    return done();
  }
  bool RunUntilMessage(const std::string& text) {
    // An error from the page also ends the wait, so a broken case fails at once instead of after
    // two minutes; the HasMessage check then turns that early end into false.
    return RunUntil([&] {
             std::lock_guard lock(mu_);
             for (const auto& m : messages_) {
               if (m == "\"" + text + "\"" || m.starts_with("\"error")) return true;
             }
             return false;
           }) &&
           !HasMessage("error");
  }
  bool HasMessage(const std::string& prefix) {
    std::lock_guard lock(mu_);
    for (const auto& m : messages_) {
      // Only the opening quote is added, so "error" matches whatever text follows it.
      if (m.starts_with("\"" + prefix)) return true;
    }
    return false;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Virtual so that a fixture can react to a message before it is recorded.
  virtual void Message(const std::string& text) {
    std::lock_guard lock(mu_);
    messages_.push_back(text);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  // The headers of every request past the page, as the view sent them.
  std::vector<http::Headers> sent_;

 private:
  std::unique_ptr<SchemeAnswers> answers_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

std::string Dump(const http::Headers& h) {
  std::string out;
  for (const auto& [k, v] : h.entries()) out += k + ": " + v + "\n";
  return out;
}

TEST_F(SchemeTest, PageCallsReachTheBackendTrustedWithTheShellTokens) {
  testing::TempDir tmp;
  fs::path data = tmp / "data";
  fs::create_directories(data);
  ASSERT_TRUE(repository::CopyStoreDatabase(data));
  std::mutex mu;
  std::vector<http::Headers> reached;
  desktopshell::DesktopAppOptions o;
  o.data_dir = data.string();
  o.env =
      FixedEnv({{"HOME", (tmp / "home").string()}, {"XDG_RUNTIME_DIR", (tmp / "run").string()}});
  o.temp_dir = (tmp / "temp").string();
  o.log = [](std::string_view) {};
  o.start_harness = false;
  o.open_runtime = [&](const Context&, const std::string& dir, const desktopshell::PhaseFn& phase)
      -> Result<std::unique_ptr<bootstrap::DesktopRuntime>> {
    bootstrap::Config cfg;
    cfg.profile = bootstrap::kProfileDesktop;
    cfg.data_dir = dir;
    // Port 0 lets the system pick a free port, so the test does not collide with a running
    // backend.
    cfg.listen_addr = "127.0.0.1:0";
    cfg.auto_migrate = true;
    cfg.on_boot_phase = phase;
    cfg.env = o.env;
    cfg.log = [](std::string_view) {};
    cfg.request_log = [](std::string_view) {};
    // Past the outer router's trust checks: what the backend was given.
    cfg.router_middleware.push_back(
        [&](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
          {
            // The middleware runs on the backend's side, not on this thread, so the list needs its
            // lock.
            std::lock_guard lock(mu);
            reached.push_back(r.headers);
          }
          next(r, w);
        });
    ZX_ASSIGN_OR_RETURN(auto rt, bootstrap::DesktopRuntime::Open(cfg));
    ZX_RETURN_IF_ERROR(rt->Start());
    return rt;
  };
  desktopshell::DesktopApp app(o);
  ASSERT_TRUE(app.StartSingleflight(Context::Background()));
  // Kept past Stop, because the tokens are compared after the app has stopped.
  auto rt = app.runtime();
  ASSERT_TRUE(rt);
  desktopshell::DesktopAssetHandler assets(app);
  Open(assets, "headers");
  ASSERT_TRUE(RunUntilMessage("headers")) << ::testing::PrintToString(Messages());

  // Closed here and not left to TearDown: answers_ refers to assets, a local that is gone by then.
  // Joining the workers also means that sent_ and reached are complete when they are checked.
  Close();
  ASSERT_TRUE(app.Stop(Context::Background()));
  // One GET and one POST of /api/health; the page itself is not counted.
  ASSERT_EQ(sent_.size(), 2u);
  for (const auto& h : sent_) {
    SCOPED_TRACE(Dump(h));
    // The page cannot speak for another origin or claim another site.
    EXPECT_NE(h.Get("Origin"), "http://evil.example");
    EXPECT_NE(h.Get("Sec-Fetch-Site"), "none");
    // This is no forbidden header name, so the page's 64 f's do leave the view.
    EXPECT_EQ(h.Get("X-Desktop-Token"), std::string(64, 'f'));
    EXPECT_EQ(h.Get("X-Zolvex-UI-Bootstrap"), "");
  }
  ASSERT_EQ(reached.size(), 2u);
  for (const auto& h : reached) {
    SCOPED_TRACE(Dump(h));
    // The page's value has been replaced on the way by the launch token, so what a script puts in
    // this header does not reach the backend.
    EXPECT_EQ(h.Get("X-Desktop-Token"), rt->LaunchToken());
    EXPECT_EQ(h.Get("X-Zolvex-UI-Bootstrap"), rt->UIBootstrapToken());
    EXPECT_NE(h.Get("Origin"), "http://evil.example");
  }
}

// "/stream" writes a first piece, waits until the page has read it, then
// sends 4 MiB, more than a pipe holds; "/endless" writes until a write
// fails or the request is cancelled; "/quiet" writes one piece and then
// waits for the request to end without writing, as an event stream does.
class StreamingHandler final : public http::Handler {
 public:
  void Serve(http::Request& r, http::ResponseWriter& w) const override {
    w.Header().Set("Content-Type", "application/octet-stream");
    std::string piece(64 * 1024, 'x');
    if (r.path == "/stream") {
      w.Write("first");
      w.Flush();
      std::unique_lock lock(mu_);
      // Gives false when the minute passes without the page's message, so streamed_ turns true
      // only if the page read the first piece while this call was still running. The wait releases
      // mu_, which PageHasFirst needs.
      streamed_ = cv_.wait_for(lock, std::chrono::minutes(1), [&] { return page_has_first_; });
      lock.unlock();
      for (int i = 0; i < 64; ++i) w.Write(piece);
      return;
    }
    if (r.path == "/quiet") {
      w.Write("open");
      w.Flush();
      std::condition_variable_any idle;
      std::mutex idle_mu;
      std::unique_lock idle_lock(idle_mu);
      // The predicate stays false and nothing notifies idle, so the end of the request's context
      // is what lets this return.
      r.ctx.Wait(idle, idle_lock, [] { return false; });
    } else {
      bool write_failed = false;
      while (!r.ctx.Done() && !write_failed) write_failed = !w.Write(piece) || !w.Flush();
    }
    // Reached by "/endless" and "/quiet" alone; "/stream" returned earlier and leaves ended_
    // false.
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  void PageHasFirst() {
    std::lock_guard lock(mu_);
    page_has_first_ = true;
    cv_.notify_all();
  }
  bool Streamed() const {
    std::lock_guard lock(mu_);
    return streamed_;
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  // Mutable because Serve is const yet records its progress. Workers and the test's thread both
  // use these fields, so each access takes mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool page_has_first_ = false;
  mutable bool streamed_ = false;
  mutable bool ended_ = false;
};

class StreamTest : public SchemeTest {
 protected:
  void Message(const std::string& text) override {
    // Releases the "/stream" handler, which waits for this before it sends the rest. The text is
    // compared with its JSON quotes.
    if (text == "\"first\"") handler_.PageHasFirst();
    SchemeTest::Message(text);
  }
  // A member and not a local of the test, so it is still alive when TearDown joins the workers
  // that call it.
  StreamingHandler handler_;
};

TEST_F(StreamTest, LargeSlowAnswerStreamsWhileTheHandlerRuns) {
  SchemeAnswers& answers = Open(handler_, "stream");
  // 5 bytes of "first" and 64 pieces of 65,536 make 4,194,309; a lost or repeated piece would
  // change the total.
  ASSERT_TRUE(RunUntilMessage("total " + std::to_string(5 + 64 * 64 * 1024)))
      << ::testing::PrintToString(Messages());
  // The page read the first piece while the handler was still running.
  EXPECT_TRUE(handler_.Streamed());
  // The streams close as the view lets go of them, which needs the main loop, so this is awaited
  // and not checked once.
  EXPECT_TRUE(RunUntil([&] { return answers.Running() == 0 && answers.OpenStreams() == 0; }));
}

TEST_F(StreamTest, AbortedCallEndsTheHandlerAndClosesThePipe) {
  SchemeAnswers& answers = Open(handler_, "abort");
  ASSERT_TRUE(RunUntilMessage("aborted")) << ::testing::PrintToString(Messages());
  // The handler stops on whichever it sees first, a failed write or the cancelled context.
  EXPECT_TRUE(RunUntil([&] { return handler_.Ended(); }));
  // The worker is gone and the view dropped its end of the pipe.
  EXPECT_TRUE(RunUntil([&] { return answers.Running() == 0 && answers.OpenStreams() == 0; }));
}

TEST_F(StreamTest, AbortedCallCancelsAHandlerThatDoesNotWrite) {
  SchemeAnswers& answers = Open(handler_, "quiet");
  ASSERT_TRUE(RunUntilMessage("aborted")) << ::testing::PrintToString(Messages());
  // No write tells the handler; the view dropping the stream does.
  EXPECT_TRUE(RunUntil([&] { return handler_.Ended(); }));
  // The same stream drop that cancelled the context lowers OpenStreams; Running falls once the
  // worker has returned and been reaped.
  EXPECT_TRUE(RunUntil([&] { return answers.Running() == 0 && answers.OpenStreams() == 0; }));
}

TEST_F(StreamTest, ClosingTheWindowCutsOffAnEndlessAnswer) {
  SchemeAnswers& answers = Open(handler_, "hold");
  ASSERT_TRUE(RunUntilMessage("holding")) << ::testing::PrintToString(Messages());
  // The page has read one piece and keeps the reader, so the handler must still be busy here;
  // otherwise the checks below would prove nothing.
  EXPECT_FALSE(handler_.Ended());
  answers.CancelAll();
  // Checked without running the loop: CancelAll returns only after joining the workers, so the
  // handler has already finished.
  EXPECT_TRUE(handler_.Ended());
  EXPECT_EQ(answers.Running(), 0u);
}

}  // namespace
}  // namespace zolvex::desktopwindow
