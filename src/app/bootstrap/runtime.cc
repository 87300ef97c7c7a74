#include "app/bootstrap/runtime.h"

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agents/agentconnect/manager.h"
#include "agents/agentops/client_registry.h"
#include "agents/agentops/credentials.h"
#include "agents/assistant/assistant_models.h"
#include "agents/assistantruntime/host.h"
#include "app/app/application.h"
#include "app/app/playback_copies.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_plugins.h"
#include "app/bootstrap/eagle_connector.h"
#include "app/bootstrap/media_tickets.h"
#include "app/bootstrap/service_owned_resources.h"
#include "app/bootstrap/system_status.h"
#include "app/bootstrap/trust.h"
#include "app/bootstrap/workspace_services.h"
#include "app/handler/agent_integration_routes.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/business_catalog.h"
#include "app/handler/mcp_activity.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/buildinfo/buildinfo.h"
#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "diagnostics/diagnostics/service.h"
#include "fmt/format.h"
#include "providers/pluginhost/host.h"
#include "providers/workspace/owner.h"
#include "store/database/migrate.h"
#include "store/database/open.h"
#include "store/database/schema_check.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_queue.h"
#include "store/sqldb/db.h"
#include "store/sqldb/reader_pool.h"
#include "system/desktopstorage/storage.h"
#include "system/http/envelope.h"
#include "system/http/router.h"
#include "system/http/server.h"
#include "system/localipc/localipc.h"
#include "system/runtimeinfo/runtimeinfo.h"
#include "tasks/depthcapture/service.h"
#include "tasks/managed/service.h"

namespace zolvex::bootstrap {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The read connections beside the writer: enough for an agent's fan-out of
// reads on a few cores; a read that finds none free runs on the writer.
constexpr size_t kOperationReaders = 8;

// "<prefix><cause>" with the cause still reachable by kind.
Error WrapCn(std::string_view prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(prefix) + cause.Text()), cause);
}

std::string FormatLatency(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3g}ms", ns / 1e6);
  return fmt::format("{:.3g}s", ns / 1e9);
}

// Counts the calls in flight through Handler(); once closed it answers
// new ones 503 and Close cancels and awaits the running ones.
class GatedHandler final : public http::Handler {
 public:
  void Bind(const http::Handler* next) { next_ = next; }
  void Serve(http::Request& r, http::ResponseWriter& w) const override {
    Context ctx = r.ctx.WithCancel();
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        http::WriteFailure(r, w, 503, 503, "runtime_closed", "运行时已关闭");
        return;
      }
      running_.push_back(ctx);
    }
    r.ctx = ctx;
    struct Done {
      const GatedHandler* g;
      Context ctx;
      ~Done() {
        std::lock_guard lock(g->mu_);
        for (auto it = g->running_.begin(); it != g->running_.end(); ++it) {
          if (it->StopToken() == ctx.StopToken()) {
            g->running_.erase(it);
            break;
          }
        }
        g->cv_.notify_all();
      }
    } done{this, ctx};
    next_->Serve(r, w);
  }
  // Refuses new calls, cancels the running ones and waits for them.
  Status CloseAndWait(const Context& ctx) {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (auto& c : running_) c.Cancel();
    if (!ctx.Wait(cv_, lock, [&] { return running_.empty(); })) return ctx.Err();
    return Ok();
  }

 private:
  const http::Handler* next_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable std::vector<Context> running_;
  bool closed_ = false;
};

}  // namespace

struct DesktopRuntime::State {
  // Declared in the order Open makes them: the destructor of the state of
  // an Open that failed takes down what that Open had made, in reverse (the
  // services, then the database, the lock last), and Close has already
  // done so for one that opened.
  Config cfg;
  bool desktop = false;
  Logger log;
  desktopstorage::LockedFile lock;
  std::unique_ptr<sqldb::Db> db;
  // Read connections of the workspace file for the operations' concurrent
  // reads; closed just before db, which then closes as the last one.
  std::shared_ptr<sqldb::ReaderPool> readers;
  repository::Repository repo;
  std::unique_ptr<WorkspaceServices> services;
  std::string owner_id;
  std::string launch_token;
  std::string ui_bootstrap_token;
  std::unique_ptr<SystemStatus> status;
  std::unique_ptr<MediaFiles> media;
  http::Router router;
  std::unique_ptr<handler::BusinessCatalog> catalog;
  std::unique_ptr<OuterRouter> outer;
  GatedHandler gated;

  // Every request's Context derives from it; the HTTP shutdown cancels it.
  Context server_ctx = Context::Background();
  http::ServerOptions server_options;
  std::shared_ptr<ServeErrorQueue> serve_errors = std::make_shared<ServeErrorQueue>();
  std::unique_ptr<http::Server> http_server;
  std::string base_url;

  // The workspace socket and its supervision. pipe_mu guards the server,
  // the path, the generation and every descriptor write and removal.
  std::unique_ptr<localipc::SocketFileWatch> pipe_watch;
  std::mutex pipe_mu;
  std::unique_ptr<http::Server> pipe_server;
  // Servers whose socket file was removed: they take no connections but
  // finish the ones they hold until Close.
  std::vector<std::unique_ptr<http::Server>> retired_pipes;
  std::string pipe_path;
  int pipe_generation = 0;
  std::mutex supervise_mu;
  bool supervise_stop = false;
  std::optional<std::pair<int, Error>> pipe_failure;  // generation, cause
  std::jthread pipe_supervisor;

  // The start-up work (playback transcodes an earlier process left
  // claimed) runs beside the serving; Close waits for it before the
  // service goes.
  std::mutex startup_mu;
  std::condition_variable_any startup_cv;
  bool startup_done = false;
  std::thread startup;

  // The assistant's agent host, started on a task of its own once the
  // workspace socket has been tried; Close cancels that task and stops it.
  std::unique_ptr<assistantruntime::Host> agent_host;
  Context agent_start_ctx = Context::Background();
  std::thread agent_start;
  // What the assistant routes see of the host and of this server's own API
  // address, published once each exists.
  std::atomic<assistantruntime::Host*> published_host{nullptr};
  std::mutex published_mu;
  std::string published_api;

  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> safe_mode{false};
  std::once_flag close_once;
  Status close_err;

  void Phase(std::string_view p, std::string_view d) const {
    if (cfg.on_boot_phase) cfg.on_boot_phase(p, d);
  }
  // A socket server of a new generation at `path`; its failure is handed
  // to the supervision. Under pipe_mu.
  Result<std::unique_ptr<http::Server>> ListenPipe(const std::string& path) {
    http::ServerOptions options = server_options;
    int generation = ++pipe_generation;
    options.on_serve_end = [this, generation](std::optional<Error> failure) {
      if (!failure) return;
      {
        std::lock_guard lock(supervise_mu);
        pipe_failure.emplace(generation, std::move(*failure));
      }
      if (pipe_watch) pipe_watch->Wake();
    };
    return localipc::Listen(gated, path, std::move(options));
  }

  // Runs until Close stops it or the socket is given up: a socket file
  // removed or replaced is made again at the same path; a server that
  // fails, or a path that cannot be listened on again, leaves the
  // descriptor without its socket so outside tools use TCP.
  void SupervisePipe() {
    if (GiveUpPipe()) StopAgentHostWithoutPipe();
  }

  // Without the socket the agent host's operations address is gone too: it
  // forgets the socket, its start is cancelled and a running child stops.
  // A later launch uses TCP alone.
  // Close joins this thread before it touches the host.
  void StopAgentHostWithoutPipe() {
    {
      std::lock_guard lock(pipe_mu);
      if (closed || !agent_host) return;
      agent_host->SetOpsPipe("");
      agent_start_ctx.Cancel();
    }
    if (auto stopped = agent_host->Stop(); !stopped) {
      log.Warn("assistantruntime: agent host did not stop: " + stopped.error().Text());
    }
  }

  // True when the socket was given up (false when Close ended the watch).
  bool GiveUpPipe() {
    for (;;) {
      pipe_watch->Wait();
      std::optional<std::pair<int, Error>> failed;
      {
        std::lock_guard lock(supervise_mu);
        if (supervise_stop) return false;
        failed = std::exchange(pipe_failure, std::nullopt);
      }
      std::lock_guard lock(pipe_mu);
      if (closed || !pipe_server) return false;
      std::optional<Error> failure;
      if (failed && failed->first == pipe_generation) failure = std::move(failed->second);
      if (!failure) {
        if (!pipe_watch->Gone()) continue;
        pipe_server->BeginShutdown();
        retired_pipes.push_back(std::move(pipe_server));
        auto again = ListenPipe(pipe_path);
        if (again) {
          pipe_server = std::move(*again);
          pipe_watch->Rebind();
          log.Info("本地命名管道文件被移除，已重新监听：" + pipe_path);
          continue;
        }
        failure = again.error();
      }
      pipe_path.clear();
      (void)runtimeinfo::Write(cfg.env, cfg.data_dir, base_url, "", buildinfo::Current().version);
      log.Warn("本地命名管道服务异常退出，移除管道宣告：" + failure->Text());
      return true;
    }
  }

  app::Application& App() { return services->App(); }

  Status OpenStores();
  void BuildRouter();
  void BuildOuterRouter();
};

DesktopRuntime::DesktopRuntime(std::unique_ptr<State> state) : s_(std::move(state)) {}

DesktopRuntime::~DesktopRuntime() { (void)Close(Context::Background().WithTimeout(30s)); }

namespace {

// The defaults of an empty configuration, and the refusals that come
// before anything is touched.
Status CheckConfig(Config& cfg) {
  if (cfg.profile.empty()) cfg.profile = kProfileServer;
  if (cfg.database_driver.empty()) cfg.database_driver = "sqlite";
  if (cfg.listen_addr.empty()) {
    cfg.listen_addr = cfg.profile == kProfileDesktop ? "127.0.0.1:0" : "127.0.0.1:8080";
  }
  if (cfg.shutdown_timeout <= std::chrono::nanoseconds::zero()) cfg.shutdown_timeout = 10min;
  if (cfg.profile != kProfileServer && cfg.profile != kProfileDesktop) {
    return Fail("不支持的运行模式：" + cfg.profile);
  }
  if (Trim(cfg.data_dir).empty()) return Fail("后端数据目录不能为空");
  bool desktop = cfg.profile == kProfileDesktop;
  if (desktop && (cfg.listen_addr.size() < 10 || !cfg.listen_addr.starts_with("127.0.0.1:"))) {
    return Fail("桌面运行时只能监听 127.0.0.1");
  }
  std::string wanted = Trim(cfg.launch_token);
  if (desktop && !wanted.empty() && !IsLaunchTokenForm(wanted)) {
    return Fail("启动令牌必须是 64 位小写十六进制字符");
  }
  return Ok();
}

}  // namespace

// The lock (desktop), the database and its schema.
Status DesktopRuntime::State::OpenStores() {
  Phase("lock", "正在检查工作区目录与实例锁");
  ZX_RETURN_IF_ERROR(MakeDirs(cfg.data_dir, 0755));
  if (desktop) {
    ZX_ASSIGN_OR_RETURN(lock, runtimeinfo::LockWorkspace(cfg.env, cfg.data_dir));
  }
  Phase("database", "正在打开本地数据库");
  ZX_ASSIGN_OR_RETURN(
      db, database::Open(cfg.database_driver, cfg.database_url, cfg.data_dir, cfg.statement_log));
  Phase("migrate", "正在更新本地数据库结构");
  database::MigrateOptions migrate;
  migrate.log = log;
  ZX_RETURN_IF_ERROR(cfg.auto_migrate ? database::MigrateLocalSchema(*db, migrate)
                                      : database::RequireLocalSchema(*db));
  // Only the workspace file of the data folder: a caller's own address
  // may not be a file in WAL mode. Without readers every read runs on db.
  if (Trim(cfg.database_url).empty()) {
    auto pool = sqldb::ReaderPool::Open(
        (std::filesystem::path(cfg.data_dir) / database::kDatabaseFileName).string(),
        kOperationReaders);
    if (pool) {
      readers = std::move(*pool);
    } else {
      log.Warn("read connections unavailable, reads share the writer: " + pool.error().Text());
    }
  }
  return Ok();
}

// The HTTP router: the router-wide middleware in its fixed order, the
// health routes, the route tree under "/api" with the workspace's
// services, the tool-call activity and the business catalogue, and the
// no-route answer.
void DesktopRuntime::State::BuildRouter() {
  Logger request_log = (cfg.request_log ? *cfg.request_log : log).WithComponent("request");
  router.Use(
      [request_log](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
        auto begin = std::chrono::steady_clock::now();
        TimePoint at = RealClock().Now();
        next(r, w);
        request_log.Info(fmt::format("{} - [{}] \"{} {}\" {} {} {}", r.remote_addr,
                                     FormatRfc3339Seconds(at), r.method, r.path, w.StatusCode(),
                                     FormatLatency(std::chrono::steady_clock::now() - begin), ""));
      });
  router.Use([log = log](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    try {
      next(r, w);
    } catch (const std::exception& e) {
      log.Error(fmt::format("panic serving {} {}: {}", r.method, r.path, e.what()));
      if (w.StatusCode() == 0) {
        http::WriteFailure(r, w, 500, 500, "internal", "Internal Server Error");
      }
    }
  });
  router.Use(handler::RequestCorrelationMiddleware());
  for (const auto& m : cfg.router_middleware) router.Use(m);
  if (desktop) router.Use(DesktopCorsMiddleware(cfg.env));
  router.Use(handler::WorkspaceMiddleware({owner_id, cfg.data_dir}));
  WorkspaceServices* quota_source = services.get();
  router.Use(handler::MCPActivityRecorder(
      owner_id, [quota_source] { return quota_source->Managed().QuotaPerYuan(); }, repo));

  agentops::EnsureAgentCredentials(cfg.data_dir);
  if (desktop) {
    // One-click clients left over from interrupted connects; a failure
    // leaves them for the next start.
    auto clients = handler::NewIntegrationClientRegistry(agentops::ClientRegistry(
        std::filesystem::path(cfg.data_dir) / agentops::kClientRegistryFile));
    (void)agentconnect::RetryStaleOneClickCredentials(clients.get(), cfg.data_dir);
  }

  http::Group& api = router.NewGroup("/api");
  status = std::make_unique<SystemStatus>(db.get(), &services->AppRuntime(), &services->Plugins());
  RegisterSystemStatusRoutes(api, *status);

  handler::Services& routes = services->Routes();
  routes.desktop_trust = DesktopTrust(launch_token, ui_bootstrap_token);
  routes.desktop_page_origin = [](const http::Request& r) {
    return DesktopAuthenticated(r) && Trim(r.Header("Origin")) == kWebViewOrigin;
  };
  routes.assistant_host = [this] { return published_host.load(); };
  routes.api_base_url = [this] {
    std::lock_guard lock(published_mu);
    return published_api;
  };
  handler::RegisterLocalApi(api, &routes);
  handler::RegisterMCPActivity(api, repo, owner_id, cfg.data_dir,
                               DesktopTrust(launch_token, ui_bootstrap_token));
  catalog = std::make_unique<handler::BusinessCatalog>(router.Routes());
  handler::RegisterBusinessDiscovery(api, *catalog, cfg.data_dir);
  router.SetNotFound([](http::Request& r, http::ResponseWriter& w) {
    http::WriteFailure(r, w, 404, 404, "not_found", "请求不存在");
  });
}

// The outer request router in front of the router, behind the in-flight
// gate.
void DesktopRuntime::State::BuildOuterRouter() {
  const http::Router* router_ptr = &router;
  http::HandlerFunc plain = [router_ptr](http::Request& r, http::ResponseWriter& w) {
    router_ptr->Serve(r, w);
  };
  OuterRouterOptions outer_options;
  outer_options.data_dir = cfg.data_dir;
  outer_options.catalog = catalog.get();
  outer_options.registry = std::make_shared<agentops::ClientRegistry>(
      std::filesystem::path(cfg.data_dir) / agentops::kClientRegistryFile);
  outer_options.router = router_ptr;
  outer_options.launch_token = launch_token;
  media = NewServiceMediaFiles(services->Routes().assets, services->Routes().playback);
  outer_options.media = [files = media.get(), env = cfg.env](http::Request& r,
                                                             http::ResponseWriter& w) {
    ServeLoopbackMediaTicket(r, w, files, env);
  };
  outer_options.inner = launch_token.empty() ? plain : RequireLaunchToken(plain, launch_token);
  outer = std::make_unique<OuterRouter>(std::move(outer_options));
  gated.Bind(outer.get());
}

Result<std::unique_ptr<DesktopRuntime>> DesktopRuntime::Open(Config cfg) {
  ZX_RETURN_IF_ERROR(CheckConfig(cfg));
  auto s = std::make_unique<State>();
  s->desktop = cfg.profile == kProfileDesktop;
  s->log = cfg.log.WithComponent("runtime");
  s->cfg = std::move(cfg);
  // From here on a failed step returns, and the state's destructor undoes
  // what the steps before it made.
  ZX_RETURN_IF_ERROR(s->OpenStores());

  s->Phase("services", "正在加载本地工作区服务");
  s->repo = repository::Repository::New(s->db.get());
  s->repo.SetSingleProcess(s->desktop);
  // Depth captures a previous run left queued or running are paused for
  // the user to retry; none resumes by itself.
  if (s->desktop) {
    ZX_RETURN_IF_ERROR(repository::PauseDepthCapturesAfterRestart(s->repo));
    // The workspace lock taken above means no other process works this
    // folder, and no worker of this one has started: every lease still in
    // the file belongs to a run that ended without giving it up (a kill or a
    // crash). Let go here, the tasks it held are claimed at the
    // dispatcher's first pass instead of when each lease runs out.
    ZX_ASSIGN_OR_RETURN(repository::ReleasedLeases released,
                        repository::ReleaseLeasesOfEarlierRuns(s->repo));
    if (released.Total() > 0) {
      s->log.Info(fmt::format(
          "released {} leases left by an earlier run: {} running tasks, {} ended tasks, {} "
          "resource deletion jobs",
          released.Total(), released.running_tasks, released.ended_tasks, released.deletion_jobs));
    }
  }
  ZX_ASSIGN_OR_RETURN(
      s->services, WorkspaceServices::Build(
                       {s->repo, s->cfg.data_dir, s->cfg.webview_profile_dir, s->log,
                        [state = s.get()] { return state->published_host.load(); }, s->readers}));
  ZX_ASSIGN_OR_RETURN(model::User owner,
                      s->services->Owners().LocalWorkspaceOwner(Context::Background()));
  s->owner_id = owner.id;

  if (s->desktop) {
    ZX_ASSIGN_OR_RETURN(s->ui_bootstrap_token, NewLaunchToken());
    std::string wanted = Trim(s->cfg.launch_token);
    if (wanted.empty()) {
      ZX_ASSIGN_OR_RETURN(s->launch_token, NewLaunchToken());
    } else {
      s->launch_token = std::move(wanted);
    }
  }

  s->BuildRouter();
  s->BuildOuterRouter();
  return std::unique_ptr<DesktopRuntime>(new DesktopRuntime(std::move(s)));
}

const http::Handler& DesktopRuntime::Handler() const { return s_->gated; }
const std::vector<http::RouteInfo>& DesktopRuntime::Routes() const { return s_->router.Routes(); }
const std::string& DesktopRuntime::LaunchToken() const { return s_->launch_token; }
const std::string& DesktopRuntime::UIBootstrapToken() const { return s_->ui_bootstrap_token; }

Status DesktopRuntime::Start() {
  State& s = *s_;
  if (s.closed) return Fail("运行时已关闭");
  if (s.started.exchange(true)) return Ok();
  s.Phase("listen", "正在启动本地服务监听");
  const std::string& addr = s.cfg.listen_addr;
  size_t colon = addr.rfind(':');
  auto port = colon == std::string::npos
                  ? std::nullopt
                  : ParseDecimalInt(std::string_view(addr).substr(colon + 1));
  if (colon == std::string::npos || addr.substr(0, colon) != "127.0.0.1" || !port || *port < 0 ||
      *port > 65535) {
    s.started = false;
    return Fail("本地服务只能监听 127.0.0.1 的端口：" + addr);
  }
  s.server_ctx = Context::Background().WithCancel();
  s.server_options.idle_timeout = 10s;
  s.server_options.base_context = s.server_ctx;
  http::ServerOptions tcp = s.server_options;
  tcp.on_serve_end = [queue = s.serve_errors](std::optional<Error> failure) {
    if (failure) queue->Put(WrapCn("HTTP 服务异常退出：", *failure));
    queue->Close();
  };
  auto server = http::Server::ListenTcp(s.gated, static_cast<uint16_t>(*port), std::move(tcp));
  if (!server) {
    s.started = false;
    return Fail(server.error());
  }
  s.http_server = std::move(*server);
  s.base_url = "http://127.0.0.1:" + std::to_string(s.http_server->port()) + "/api";
  {
    std::lock_guard lock(s.published_mu);
    s.published_api = s.base_url;
  }
  s.services->AppRuntime().StartWorker();
  s.startup = std::thread([&s] {
    s.services->Playback().Recover();
    // The managed account: a received key is finished (bounded), a
    // pending sign-in polls again, a connected account is verified.
    (void)s.services->Managed().Recover(Context::Background());
    std::lock_guard lock(s.startup_mu);
    s.startup_done = true;
    s.startup_cv.notify_all();
  });

  if (s.desktop) {
    std::string path = localipc::WorkspaceEndpoint(s.cfg.env, s.cfg.data_dir);
    std::lock_guard lock(s.pipe_mu);
    if (!path.empty()) {
      // The watch exists before the server, so an early failure of the
      // server finds someone to tell.
      if (auto watch = localipc::SocketFileWatch::New(path)) s.pipe_watch = std::move(*watch);
      auto pipe = s.ListenPipe(path);
      if (pipe) {
        s.pipe_server = std::move(*pipe);
        s.pipe_path = path;
        if (s.pipe_watch) s.pipe_watch->Rebind();
      } else {
        s.log.Warn("未能启动本地命名管道监听，保留回环 TCP 监听：" + pipe.error().Text());
      }
    }
    auto written = runtimeinfo::Write(s.cfg.env, s.cfg.data_dir, s.base_url, s.pipe_path,
                                      buildinfo::Current().version);
    if (!written) {
      s.log.Warn("未能写入运行时地址（外部 Agent 需手动指定 ZOLVEX_BASE_URL）：" +
                 written.error().Text());
    }
    if (s.pipe_server && s.pipe_watch) {
      s.pipe_supervisor = std::jthread([&s] { s.SupervisePipe(); });
    }
    // The host asks the workspace's assistant models for its provider.
    assistantruntime::Options agent_options = assistantruntime::OptionsForWorkspace(
        s.cfg.data_dir,
        [&s] { return s.App().Options().assistant_models->ResolveAssistantProvider(); });
    agent_options.env = s.cfg.env;
    s.agent_host = std::make_unique<assistantruntime::Host>(std::move(agent_options));
    s.agent_host->SetOpsPipe(s.pipe_path);  // pipe_mu is held
    // Publishing the host also lets the assistant's continuations be
    // submitted to it.
    s.published_host = s.agent_host.get();
    s.agent_start_ctx = Context::Background().WithCancel();
    // The operations address is this runtime's own listener, never one a
    // request named.
    s.agent_start = std::thread([&s, ops_url = s.base_url] {
      auto started = s.agent_host->StartContext(s.agent_start_ctx, ops_url, s.launch_token);
      if (!started && !started.error().Is(kErrCanceled)) {
        s.log.Warn("内置创作助手宿主未启动（不影响应用启动）：" + started.error().Text());
      }
    });
  }
  s.status->MarkStarted();
  return Ok();
}

bool DesktopRuntime::Ready() const {
  return s_->started && !s_->closed && s_->status->Ready(Context::Background());
}

std::string DesktopRuntime::BaseURL() const { return s_->http_server ? s_->base_url : ""; }

std::shared_ptr<ServeErrorQueue> DesktopRuntime::Errors() const { return s_->serve_errors; }

void ServeErrorQueue::Put(Error error) {
  std::lock_guard lock(mu_);
  if (closed_ || error_) return;
  error_ = std::move(error);
  cv_.notify_all();
}

void ServeErrorQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool ServeErrorQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<std::optional<Error>> ServeErrorQueue::Receive(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&] { return closed_ || error_.has_value(); })) {
    Status why = ctx.Err();
    if (why) return Fail(kErrDeadlineExceeded);
    return Fail(why.error());
  }
  return std::exchange(error_, std::nullopt);
}

Status DesktopRuntime::Close(const Context& ctx) {
  State& s = *s_;
  std::call_once(s.close_once, [&] {
    std::vector<Error> errors;
    s.closed = true;
    if (s.status) s.status->BeginDrain();
    // The socket supervision ends before the descriptor goes, so it cannot
    // write it again.
    if (s.pipe_supervisor.joinable()) {
      {
        std::lock_guard lock(s.supervise_mu);
        s.supervise_stop = true;
      }
      s.pipe_watch->Wake();
      s.pipe_supervisor.join();
    }
    std::vector<std::unique_ptr<http::Server>> pipes;
    {
      std::lock_guard lock(s.pipe_mu);
      if (s.pipe_server) pipes.push_back(std::move(s.pipe_server));
      for (auto& retired : s.retired_pipes) pipes.push_back(std::move(retired));
      s.retired_pipes.clear();
      s.pipe_path.clear();
      if (s.desktop && s.started) {
        if (auto r = runtimeinfo::Remove(s.cfg.env, s.cfg.data_dir); !r) {
          errors.push_back(WrapCn("清理运行时地址：", r.error()));
        }
      }
    }
    std::vector<http::Server*> servers;
    if (s.http_server) servers.push_back(s.http_server.get());
    for (auto& pipe : pipes) servers.push_back(pipe.get());
    // The servers stop taking connections and let the running requests
    // finish, within the bound; what is left then is dropped.
    Context bounded =
        ctx.WithTimeout(std::min<std::chrono::nanoseconds>(s.cfg.shutdown_timeout, 30s));
    for (auto& server : servers) server->BeginShutdown();
    s.server_ctx.Cancel();
    Status down = Ok();
    for (auto& server : servers) {
      if (auto r = server->Shutdown(bounded); !r && down) down = r;
    }
    if (!down) {
      for (auto& server : servers) server->Close();
    }
    // In-process calls are refused from now on; running ones are
    // cancelled and awaited.
    if (auto r = s.gated.CloseAndWait(bounded); !r && down) down = r;
    s.published_host = nullptr;
    if (!down) errors.push_back(WrapCn("关闭 HTTP 服务：", down.error()));
    pipes.clear();
    s.serve_errors->Close();
    if (s.agent_start.joinable()) {
      s.agent_start_ctx.Cancel();
      s.agent_start.join();
    }
    if (s.agent_host) {
      if (auto r = s.agent_host->StopContext(ctx.WithTimeout(5s)); !r) {
        errors.push_back(r.error());
      }
    }
    if (s.services && s.started) {
      if (auto r = s.services->AppRuntime().StopWorker(ctx.WithTimeout(s.cfg.shutdown_timeout));
          !r) {
        errors.push_back(WrapCn("等待后台任务退出：", r.error()));
      }
    }
    // The plug-in host's children end with the backend.
    pluginhost::ProgramHost()->Close();
    if (s.startup.joinable()) {
      std::unique_lock lock(s.startup_mu);
      if (!ctx.Wait(s.startup_cv, lock, [&] { return s.startup_done; })) {
        Status why = ctx.Err();
        errors.push_back(WrapCn("等待初始化任务退出：", why ? kErrDeadlineExceeded : why.error()));
      }
      lock.unlock();
      // The task reads through the service and the database, so it is
      // joined even past the deadline rather than left running under them.
      s.startup.join();
    }
    if (s.services) {
      // The account's requests and workers end before the application
      // whose tasks may still ask for its credential.
      s.services->Managed().Close();
      // The component download stops before the application closes; its
      // partial files stay for the next start.
      if (auto r = s.App().DepthCapture()->CloseComponents(ctx); !r) {
        errors.push_back(WrapCn("暂停组件下载：", r.error()));
      }
      // Downloads still running are stopped, and the support trace closed.
      s.services->AppRuntime().CloseDownloads();
      s.services->Diagnostics().Close();
    }
    if (s.readers) s.readers->Close();
    if (s.db) {
      if (auto r = s.db->Close(); !r) errors.push_back(r.error());
    }
    if (!errors.empty()) s.close_err = Fail(errors.size() == 1 ? errors[0] : Error::Join(errors));
    s.lock.Close();
  });
  return s.close_err;
}

void DesktopRuntime::RequestSafeMode(bool on) { s_->safe_mode = on; }
bool DesktopRuntime::SafeModeRequested() const { return s_->safe_mode; }
bool DesktopRuntime::ConsumeSafeMode() { return s_->safe_mode.exchange(false); }

Status DesktopRuntime::CopyOwnedResourceTo(std::string_view resource_id,
                                           std::string_view destination) {
  auto resources = OwnedResourcesOfService();
  return bootstrap::CopyOwnedResourceTo(resources.get(), resource_id, destination);
}

Status DesktopRuntime::CopyOwnedResourceExclusive(std::string_view resource_id,
                                                  std::string_view destination) {
  auto resources = OwnedResourcesOfService();
  return bootstrap::CopyOwnedResourceExclusive(resources.get(), resource_id, destination);
}

Status DesktopRuntime::WriteOwnedArchiveTo(const Context& ctx,
                                           const std::vector<OwnedArchiveEntry>& entries,
                                           std::string_view destination) {
  auto resources = OwnedResourcesOfService();
  return bootstrap::WriteOwnedArchiveTo(resources.get(), ctx, entries, destination);
}

Result<diagnostics::Bundle> DesktopRuntime::ExportDiagnosticsBundle(
    const Context& ctx, const diagnostics::ExportRequest& request) {
  app::Application* service = ServiceOrNull();
  if (!service) return Fail(NewAppError(503, "本地后端尚未就绪"));
  auto owner = s_->services->Owners().LocalWorkspaceOwner(ctx);
  if (!owner) return Fail(owner.error());
  return s_->services->Diagnostics().Bundles().Export(owner->id, request);
}

Result<std::function<void()>> DesktopRuntime::PrepareStorageMigration(const Context& ctx) {
  app::Application* service = ServiceOrNull();
  if (!service) return Fail(NewAppError(503, "本地后端尚未就绪"));
  // The component download writes into the data folder too; it is paused
  // after the worker, so a refused pause resumes the worker.
  std::shared_ptr<depthcapture::Service> depth = service->DepthCapture();
  return s_->services->AppRuntime().PrepareStorageMigration(
      ctx, [depth](const Context& c) { return depth->PauseComponentDownload(c); });
}

Result<std::shared_ptr<depthcapture::Service>> DesktopRuntime::DepthComponents() const {
  app::Application* service = ServiceOrNull();
  if (!service) return Fail(NewAppError(503, "本地后端尚未就绪"));
  return service->DepthCapture();
}

Status DesktopRuntime::CopyEagleItemTo(std::string_view base_url, std::string_view item_id,
                                       std::string_view destination) {
  auto resources = OwnedResourcesOfService();
  PluginAccessCheck require;
  if (ServiceOrNull() != nullptr) {
    require = [plugins = &s_->services->Plugins()](std::string_view user_id,
                                                   std::string_view plugin_id) {
      return plugins->RequireForUser(user_id, plugin_id);
    };
  }
  return bootstrap::CopyEagleItemTo(resources.get(), require, eagle::Client(), base_url, item_id,
                                    destination);
}

app::Application* DesktopRuntime::ServiceOrNull() const {
  if (!s_->services || s_->closed) return nullptr;
  return &s_->App();
}

std::unique_ptr<OwnedResources> DesktopRuntime::OwnedResourcesOfService() const {
  if (ServiceOrNull() == nullptr) return nullptr;
  return NewServiceOwnedResources(s_->services->Routes().assets, &s_->services->Owners(),
                                  s_->cfg.data_dir);
}

}  // namespace zolvex::bootstrap
