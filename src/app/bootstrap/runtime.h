// The local backend of one workspace data folder.
//
// Open turns the folder into a built backend in a fixed order: the
// workspace lock (desktop), the database and its schema, the repository,
// the workspace's services (WorkspaceServices, built eagerly in their own
// order), the launch tokens (desktop), the HTTP router with its middleware
// and the route tree under "/api" handed those services, and the outer
// request router in front of it. It serves nothing; a failed step leaves
// what the earlier ones opened to be undone in reverse, so a failed Open
// holds no lock and no database. Start serves the outer router on 127.0.0.1 and, on the
// desktop, on the workspace socket, starts the background worker and
// publishes the run-time descriptor. While it runs, the workspace socket
// is supervised: a socket file removed behind its server's back is made
// again, and a socket server that fails is dropped from the descriptor.
// Close takes it all down in order, collecting every step's error: the
// servers stop taking connections and let running requests finish (at
// most the smaller of the shutdown limit and 30 s, then they are
// dropped), in-process calls are refused and awaited, then the worker, the
// service and the database close, and the lock is released last.
//
// Profiles: "desktop" (lock, tokens, CORS, descriptor, socket) and
// "server" (none of them; the default when no profile is named).
//
// Threading: Open, Start and Close from one owner thread (Close may race a
// second Close, which waits for the first); Handler, Ready, BaseURL and
// the token getters from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bootstrap/owned_export.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "system/http/handler.h"
#include "system/http/router.h"

namespace zolvex::sqldb {
class StatementLog;
}
namespace zolvex::app {
class Application;
}
namespace zolvex::depthcapture {
class Service;
}  // namespace zolvex::depthcapture
namespace zolvex::diagnostics {
struct Bundle;
struct ExportRequest;
}  // namespace zolvex::diagnostics

namespace zolvex::bootstrap {

inline constexpr char kProfileDesktop[] = "desktop";
inline constexpr char kProfileServer[] = "server";

struct Config {
  std::string profile;  // "server" when empty
  std::string data_dir;
  std::string database_driver;  // "sqlite" when empty
  std::string database_url;
  std::string listen_addr;   // "127.0.0.1:0" (desktop) or "127.0.0.1:8080"
  std::string launch_token;  // desktop only; 64 lower-case hex when given
  bool auto_migrate = false;
  std::chrono::nanoseconds shutdown_timeout{};  // 10 minutes when not positive
  std::vector<http::Middleware> router_middleware;
  std::function<void(std::string_view phase, std::string_view detail)> on_boot_phase;
  // HOME, XDG folders and the socket override.
  EnvLookup env = ProcessEnv();
  // The process log, and the request log (one line per request; the
  // process log when absent).
  Logger log;
  std::optional<Logger> request_log;
  // The statement log of the database; none when null.
  std::shared_ptr<sqldb::StatementLog> statement_log;
  // The desktop window's web view profile folder (its crash folders go
  // into diagnostic bundles); empty without a window.
  std::string webview_profile_dir;
};

// A queue with room for one error; putting never blocks (a second error
// is dropped). Any thread.
class ServeErrorQueue {
 public:
  void Put(Error error);
  void Close();
  bool Closed() const;
  // The error when one waits; nullopt once the queue is closed and empty;
  // the context's error when it ends first.
  Result<std::optional<Error>> Receive(const Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Error> error_;
  bool closed_ = false;
};

class DesktopRuntime {
 public:
  static Result<std::unique_ptr<DesktopRuntime>> Open(Config config);
  ~DesktopRuntime();
  DesktopRuntime(const DesktopRuntime&) = delete;
  DesktopRuntime& operator=(const DesktopRuntime&) = delete;

  // The outer request router behind the in-flight gate: after Close has
  // shut the servers, new calls answer 503 and running ones are cancelled
  // and awaited.
  const http::Handler& Handler() const;
  const std::string& LaunchToken() const;
  const std::string& UIBootstrapToken() const;
  // Every route the route tree registered, in registration order (the
  // outer router's own answers and the groups of services not built
  // aside), as the published API description is checked against.
  const std::vector<http::RouteInfo>& Routes() const;

  Status Start();
  bool Ready() const;
  // "http://127.0.0.1:<port>/api" once listening, else "".
  std::string BaseURL() const;
  // The serve-error queue: at most one error, "HTTP 服务异常退出：<cause>",
  // when the TCP server stops taking connections for any reason but a
  // regular shutdown; closed once it has stopped (and by Close).
  std::shared_ptr<ServeErrorQueue> Errors() const;
  Status Close(const Context& ctx);

  // Files the user saves outside the workspace (owned_export.h), read from
  // this workspace's stored resources; "本地后端尚未就绪" before Open has
  // built the service. Any thread.
  Status CopyOwnedResourceTo(std::string_view resource_id, std::string_view destination);
  Status CopyOwnedResourceExclusive(std::string_view resource_id, std::string_view destination);
  Status CopyEagleItemTo(std::string_view base_url, std::string_view item_id,
                         std::string_view destination);
  Status WriteOwnedArchiveTo(const Context& ctx, const std::vector<OwnedArchiveEntry>& entries,
                             std::string_view destination);

  // The diagnostic bundle of the local workspace owner (the diagnostics
  // service of the application); "本地后端尚未就绪" once closed. Any thread.
  Result<diagnostics::Bundle> ExportDiagnosticsBundle(const Context& ctx,
                                                      const diagnostics::ExportRequest& request);
  // The depth capture service of the workspace with its downloadable
  // components; "本地后端尚未就绪" once closed. Any thread.
  Result<std::shared_ptr<depthcapture::Service>> DepthComponents() const;
  // Pauses the application's background work before the data folder is
  // copied (refused while tasks run); the result resumes it. "本地后端尚未
  // 就绪" once closed.
  Result<std::function<void()>> PrepareStorageMigration(const Context& ctx);

  void RequestSafeMode(bool on);
  bool SafeModeRequested() const;
  bool ConsumeSafeMode();

  struct State;

 private:
  explicit DesktopRuntime(std::unique_ptr<State> state);
  std::unique_ptr<OwnedResources> OwnedResourcesOfService() const;
  // The application service while the runtime is open, else null.
  app::Application* ServiceOrNull() const;
  std::unique_ptr<State> s_;
};

}  // namespace zolvex::bootstrap
