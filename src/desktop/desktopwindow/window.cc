#include "desktop/desktopwindow/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "desktop/desktopshell/asset_handler.h"
#include "desktop/desktopshell/harness.h"
#include "desktop/desktopshell/shell_calls.h"
#include "desktop/desktopshell/window_rules.h"
#include "desktop/desktopwindow/close_request.h"
#include "desktop/desktopwindow/save_dialogs.h"
#include "desktop/desktopwindow/scheme_answers.h"
#include "desktop/desktopwindow/shell_ports.h"
#include "system/http/in_process.h"

namespace zolvex::desktopwindow {
namespace {

using desktopshell::DesktopApp;

constexpr char kEntryPolicy[] =
    "default-src 'self'; frame-src 'none'; media-src 'self' http://127.0.0.1:*; "
    "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'";
// Posts "ready" when the document has loaded, and defines the bound shell
// object; each call's promise is answered by the shell.
constexpr char kPageScript[] =
    "window.zolvexShell={call:function(name,args){return "
    "window.webkit.messageHandlers.zolvexShell.postMessage({name:name,args:args||[]});}};"
    "window.webkit.messageHandlers.zolvexShell.postMessage({name:'ready',args:[]});";

struct Window {
  DesktopApp* app = nullptr;
  SchemeAnswers* answers = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool shown = false;
  std::atomic<bool> closing{false};
  // The page has said "ready" since the window opened (each load says it).
  std::atomic<bool> page_ready{false};
  // Ends when the window closes: saves waiting on a dialog give up.
  Context window_ctx = Context::Background().WithCancel();
  std::vector<std::thread> workers;
  // The bound calls' workers, started and reaped on the main thread; the
  // run joins the rest before the window goes.
  struct Call {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Call> calls;
  void RunCall(std::function<void()> fn) {
    std::erase_if(calls, [](Call& c) {
      if (!*c.done) return false;
      c.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    calls.push_back({done, std::jthread([fn = std::move(fn), done] {
                       fn();
                       *done = true;
                     })});
  }
};

// The front end's own files answer GET; paths without an extension get the
// entry page.
bool ServeFrontend(WebKitURISchemeRequest* request, const std::string& method,
                   const std::string& path) {
  if (method != "GET" || path.starts_with("/api") || path.starts_with("/resources/") ||
      path.starts_with("/__desktop/")) {
    return false;
  }
  const auto& files = desktopshell::EmbeddedFrontend();
  std::string name = path.size() > 1 ? path.substr(1) : "index.html";
  auto it = files.find(name);
  if (it == files.end()) {
    if (!std::filesystem::path(name).extension().empty()) return false;
    name = "index.html";
    it = files.find(name);
    if (it == files.end()) return false;
  }
  outbound::Headers h;
  h.Set("Content-Type", desktopshell::FrontendContentType(name));
  h.Set("Cache-Control", "no-store");
  if (name == "index.html") h.Set("Content-Security-Policy", kEntryPolicy);
  FinishSchemeRequest(request, 200, h, it->second);
  return true;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  http::InProcessRequest in = ReadSchemeRequest(request);
  std::string path = in.target.substr(0, in.target.find('?'));
  if (ServeFrontend(request, in.method, path)) return;
  MarkOwnPageRequest(request, in);
  // The backend may take long or answer without end (event streams,
  // uploads, media); the main loop must not wait for it.
  w->answers->Answer(request, std::move(in));
}

void FitAndShow(Window* w) {
  if (w->shown) return;
  w->shown = true;
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkWindow* gdk_window = gtk_widget_get_window(w->window);
  GdkMonitor* monitor =
      gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    desktopshell::Rect fitted = desktopshell::FitRectToWorkArea(
        {x, y, x + width, y + height}, {area.x, area.y, area.x + area.width, area.y + area.height});
    gtk_window_resize(GTK_WINDOW(w->window), fitted.right - fitted.left,
                      fitted.bottom - fitted.top);
    gtk_window_move(GTK_WINDOW(w->window), fitted.left, fitted.top);
    w->app->Log("window shown at " + std::to_string(fitted.right - fitted.left) + "x" +
                std::to_string(fitted.bottom - fitted.top));
  } else {
    w->app->Log("无法调整启动窗口: 找不到显示器");
  }
  gtk_window_present(GTK_WINDOW(w->window));
}

// The answer's JSON; "" for an unknown method; an error rejects the call.
Result<std::string> CallShell(DesktopApp& app, const std::string& name, const std::string& args) {
  if (auto answer = desktopshell::CallDesktopShell(app, name, args)) return *answer;
  return "";
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  Result<std::string> json;  // "" for an unknown method
  std::string name;
};

gboolean OnShellMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string name;
  std::string args;
  if (jsc_value_is_object(value)) {
    JSCValue* n = jsc_value_object_get_property(value, "name");
    if (n != nullptr && jsc_value_is_string(n)) {
      char* s = jsc_value_to_string(n);
      name = s;
      g_free(s);
    }
    if (n != nullptr) g_object_unref(n);
    JSCValue* a = jsc_value_object_get_property(value, "args");
    if (a != nullptr && jsc_value_is_array(a)) {
      char* s = jsc_value_to_json(a, 0);
      if (s != nullptr) args = s;
      g_free(s);
    }
    if (a != nullptr) g_object_unref(a);
  }
  if (name == "ready") {
    w->page_ready = true;
    FitAndShow(w);
    JSCValue* ok = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, ok);
    g_object_unref(ok);
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // Each call runs on its own worker; the reply goes back on the main loop.
  w->RunCall([w, reply, js, name, args] {
    auto* pending = new PendingReply{reply, js, CallShell(*w->app, name, args), name};
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<PendingReply> r(static_cast<PendingReply*>(p));
          if (!r->json) {
            webkit_script_message_reply_return_error_message(r->reply,
                                                             r->json.error().Text().c_str());
          } else if (r->json->empty()) {
            webkit_script_message_reply_return_error_message(
                r->reply, ("unknown shell method " + r->name).c_str());
          } else {
            JSCValue* v = jsc_value_new_from_json(r->js, r->json->c_str());
            webkit_script_message_reply_return_value(r->reply, v);
            g_object_unref(v);
          }
          webkit_script_message_reply_unref(r->reply);
          g_object_unref(r->js);
          return G_SOURCE_REMOVE;
        },
        pending);
  });
  return TRUE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kAppPageURL)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri.starts_with("http://") || uri.starts_with("https://")) {
    gtk_show_uri_on_window(GTK_WINDOW(w->window), uri.c_str(), GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page has let the window go, or a signal ends the program without
// asking it.
void BeginClose(Window* w) {
  if (w->closing.exchange(true)) return;
  w->window_ctx.Cancel();
  DropLeaveQuestion(w->view);
  gtk_widget_hide(w->window);
  // The shutdown may wait for dialogs or the clipboard, which need the
  // main loop: it runs on a worker and ends the loop when done.
  w->workers.emplace_back([w] {
    w->app->Shutdown();
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
}

// The page the window opens with. Builds with tests let a window test open
// it on a page of the app (ZOLVEX_TEST_WINDOW_PAGE, a path such as
// "/canvas/<id>"), so it reaches the editor without pointing at the list;
// shipped programs always open the start page.
std::string FirstPageURL() {
  std::string url = kAppPageURL;
#ifdef ZOLVEX_WINDOW_TEST_PAGE
  const char* page = std::getenv(kEnvZolvexTestWindowPage);
  std::string_view path = page != nullptr ? page : "";
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '-' || c == '_';
  };
  if (path.starts_with('/') && std::all_of(path.begin(), path.end(), plain)) {
    url += path.substr(1);
  }
#endif
  return url;
}

// A window test's own script for the page (ZOLVEX_TEST_WINDOW_SCRIPT, a
// file of at most 64 KiB), run after the page's own start script; "" in a
// shipped program, which has no such setting.
std::string TestPageScript() {
#ifdef ZOLVEX_WINDOW_TEST_PAGE
  const char* file = std::getenv(kEnvZolvexTestWindowScript);
  if (file == nullptr || *file == '\0') return "";
  auto text = ReadFileLimited(file, 64 * 1024);
  return text ? *text : "";
#else
  return "";
#endif
}

gboolean OnTerminate(gpointer data) {
  BeginClose(static_cast<Window*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

void ShowWarningBox(std::string_view caption, std::string_view text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  std::string body(text);
  for (size_t at; (at = body.find("\r\n")) != std::string::npos;) body.replace(at, 2, "\n");
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                          GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(caption).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
}

Status RunDesktopWindow(DesktopApp& app, const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return Fail("无法连接图形显示");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  desktopshell::DesktopAssetHandler handler(app);
  SchemeAnswers answers(handler);
  Window w;
  w.app = &app;
  w.answers = &answers;

  std::string base = options.profile_dir;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.empty() ? nullptr : base.c_str(), "base-cache-directory",
      base.empty() ? nullptr : (base + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zolvex");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zolvex");
  webkit_web_context_register_uri_scheme(context, "zolvex", OnSchemeRequest, &w, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::zolvexShell",
                   G_CALLBACK(OnShellMessage), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zolvexShell",
                                                                         nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (std::string test_script = TestPageScript(); !test_script.empty()) {
    WebKitUserScript* extra =
        webkit_user_script_new(test_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, extra);
    webkit_user_script_unref(extra);
  }

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  GdkRGBA background{13 / 255.0, 15 / 255.0, 18 / 255.0, 1.0};
  webkit_web_view_set_background_color(w.view, &background);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &w);
  g_signal_connect(w.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), desktopshell::kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(w.window), desktopshell::kWindowWidth,
                              desktopshell::kWindowHeight);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  AskPageBeforeClose(GTK_WINDOW(w.window), w.view, [&w] { BeginClose(&w); });
  guint term = g_unix_signal_add(SIGTERM, OnTerminate, &w);
  guint intr = g_unix_signal_add(SIGINT, OnTerminate, &w);
  gtk_widget_realize(w.window);
  gtk_widget_show(GTK_WIDGET(w.view));
  InstallSaveDialogs(app, GTK_WINDOW(w.window));
  app.Saves().SetWindowContext(w.window_ctx);
  // The shell's ports act on the main loop, and only on a window that
  // has been shown and is not closing.
  auto target = std::make_shared<PortTarget>();
  target->window = GTK_WINDOW(w.window);
  target->view = w.view;
  target->page_attached = [&w] { return w.page_ready && !w.closing; };
  target->reveal = [&w] {
    if (w.shown && !w.closing) {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      gtk_window_present(GTK_WINDOW(w.window));
    }
  };
  // The program's own stop (an update's restart) does not ask the page.
  target->quit = [&w] { BeginClose(&w); };
  desktopshell::WindowPorts ports = MakeWindowPorts(target);
  app.SetWindow(ports);
  if (options.single_instance != nullptr) {
    // A later start arrives on the socket's thread.
    options.single_instance->SetRevealWindow(ports.reveal);
  }

  // The first boot runs beside the page; the page asks for the state.
  std::thread first_boot([&app] { app.Startup(); });
  webkit_web_view_load_uri(w.view, FirstPageURL().c_str());
  gtk_main();
  if (options.single_instance != nullptr) options.single_instance->SetRevealWindow({});

  first_boot.join();
  for (auto& t : w.workers) t.join();
  w.calls.clear();
  // Also hands the replies and answers already posted to the view.
  answers.CancelAll();
  g_source_remove(term);
  g_source_remove(intr);
  app.Saves().SetDialogs({}, {}, "");
  app.Saves().SetClipboardWriter({});
  app.SetWindow({});
  target->alive = false;
  gtk_widget_destroy(w.window);
  g_object_unref(content);
  g_object_unref(context);
  g_object_unref(data);
  return Ok();
}

}  // namespace zolvex::desktopwindow
