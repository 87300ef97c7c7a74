/*
 * Builds the callbacks through which the shell acts on the window. Work that touches a widget is
 * wrapped as a one-shot idle job, and the callbacks share one PortTarget whose alive flag is read
 * when the job runs, not when it is queued. Opening an address also blocks the caller for the
 * job's result, while emit, reload, reveal and quit return at once. The file manager call bypasses
 * the main loop and talks to the session bus on the caller's thread.
 */
#include "desktop/desktopwindow/shell_ports.h"

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/kernel/json.h"

namespace zolvex::desktopwindow {
namespace {

constexpr int kFileManagerTimeoutMs = 5000;
constexpr auto kOpenUriLimit = std::chrono::seconds(10);

// Runs fn on the main loop with the target, if it is still there.
void OnMain(std::shared_ptr<PortTarget> target, std::function<void(PortTarget&)> fn) {
  struct Job {
    std::shared_ptr<PortTarget> target;
    std::function<void(PortTarget&)> fn;
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        // Takes ownership first, so the job is freed even when the window is gone and fn is
        // skipped.
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        if (job->target->alive) job->fn(*job->target);
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(target), std::move(fn)});
}

// gtk_show_uri_on_window on the main loop, waited for (bounded).
Status OpenUri(std::shared_ptr<PortTarget> target, const std::string& uri) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string error;
  };
  // Shared with the queued job, which may still run and write its outcome after the caller has
  // timed out and returned.
  auto out = std::make_shared<Outcome>();
  OnMain(target, [uri, out](PortTarget& t) {
    GError* err = nullptr;
    gboolean ok = gtk_show_uri_on_window(t.window, uri.c_str(), GDK_CURRENT_TIME, &err);
    std::lock_guard lock(out->mu);
    // An empty error means success below, so a failure without a GError still needs some text.
    if (!ok) out->error = err != nullptr ? err->message : "no handler";
    if (err != nullptr) g_error_free(err);
    out->done = true;
    out->cv.notify_all();
  });
  std::unique_lock lock(out->mu);
  // A job dropped because alive is false never sets done; the limit turns that into a failure
  // after 10 s.
  if (!out->cv.wait_for(lock, kOpenUriLimit, [&] { return out->done; })) {
    return Fail("opening " + uri + " did not answer");
  }
  if (!out->error.empty()) return Fail("open " + uri + ": " + out->error);
  return Ok();
}

}  // namespace

std::string FileUriOf(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return "";
  std::string out = uri;
  g_free(uri);
  return out;
}

std::string PageEventScript(std::string_view name, std::string_view detail_json) {
  // The detail is pasted in as script source, so it must already be valid JSON; only the name is
  // quoted here.
  const std::string detail = detail_json.empty() ? "null" : std::string(detail_json);
  return "window.dispatchEvent(new CustomEvent(" + WriteJson(boost::json::value(name)) +
         ",{detail:" + detail + "}));";
}

Status ShowItemInFileManager(const std::string& path) {
  const std::string uri = FileUriOf(path);
  if (uri.empty()) return Fail("no file URI for " + path);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::string text = err != nullptr ? err->message : "no session bus";
    if (err != nullptr) g_error_free(err);
    return Fail("session bus: " + text);
  }
  // The null entry ends the list, as "^as" expects.
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = err != nullptr ? err->message : "no answer";
    if (err != nullptr) g_error_free(err);
    return Fail("FileManager1.ShowItems: " + text);
  }
  g_variant_unref(reply);
  return Ok();
}

desktopshell::WindowPorts MakeWindowPorts(std::shared_ptr<PortTarget> target) {
  desktopshell::WindowPorts p;
  p.emit = [target](std::string_view name, std::string_view detail_json) {
    // Built before queueing, because the views may no longer be valid when the job runs.
    std::string script = PageEventScript(name, detail_json);
    OnMain(target, [script](PortTarget& t) {
      webkit_web_view_evaluate_javascript(t.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  };
  // Runs directly on the caller's thread, so the target's function must be safe to call from
  // there.
  p.page_attached = [target] { return target->page_attached && target->page_attached(); };
  p.reload = [target] { OnMain(target, [](PortTarget& t) { webkit_web_view_reload(t.view); }); };
  p.reveal = [target] {
    OnMain(target, [](PortTarget& t) {
      if (t.reveal) t.reveal();
    });
  };
  p.quit = [target] {
    OnMain(target, [](PortTarget& t) {
      if (t.quit) t.quit();
    });
  };
  p.open_uri = [target](const std::string& uri) { return OpenUri(target, uri); };
  p.open_folder = [target](const std::string& folder) {
    return OpenUri(target, FileUriOf(folder));
  };
  // Any failure leads to the fallback: for "/home/u/a.zip" it opens "/home/u", after up to 5 s
  // spent on the ShowItems call.
  p.show_in_file_manager = [target](const std::string& path) -> Status {
    if (ShowItemInFileManager(path)) return Ok();
    // No file manager on the bus: its folder, opened as any address.
    return OpenUri(target, FileUriOf(std::filesystem::path(path).parent_path().string()));
  };
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    p.downloads_dir = downloads;
  }
  return p;
}

}  // namespace zolvex::desktopwindow
