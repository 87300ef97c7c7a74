// What every request of the local API carries: the runtime dependencies
// (collaborators handed over by the composition root), the request and
// trace ids echoed in X-Request-ID and X-Doride-Trace-ID, the workspace the
// request belongs to, the acting user, and for writes a support trace span.
// Also the two guards a route calls before working: the runtime policy
// loader and the per-key fixed-window rate limiter.
//
// Middleware here runs on the request's thread and touches only that
// request; the rate counters live in the request coordinator.
#pragma once

#include <boost/json/array.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/handler/creation_routes.h"
#include "app/handler/ports.h"
#include "app/handler/services.h"
#include "base/kernel/clock.h"
#include "base/platform/coordinator.h"
#include "providers/modelcatalog/catalogues/capability_draft.h"
#include "system/http/handler.h"

namespace zolvex::assistantruntime {
class Host;
}
namespace zolvex::conversation {
class Service;
}
namespace zolvex::managed {
class Service;
}

namespace zolvex::handler {

// Ready-made collaborators of the composition root; every field may be
// absent.
struct RuntimeDependencies {
  // The rate windows of the workspace's platform; the rate-limited routes
  // answer 503 without it.
  std::shared_ptr<platform::Coordinator> request_coordinator;
  std::shared_ptr<ProviderConfig> provider_config;
  // The configuration's logical models with their routes as selection sees
  // them now, blocks included; GET "/workspace/model-config/routes"
  // answers 503 without it.
  std::function<Result<boost::json::array>()> route_health;
  // The plug-in workflows a capability draft may name; none, a draft is
  // normalised without them.
  modelcatalog::WorkflowLookup model_workflows;
  std::shared_ptr<DiagnosticsService> diagnostics;
  // The creation conversations of the workspace; their routes answer 503
  // without it.
  std::shared_ptr<const conversation::Service> conversations;
  // The creation-run service of the workspace; its routes answer 503
  // without it.
  CreationRuns creation_runs;
  // The managed account service of the workspace; its connection routes
  // answer "企业连接服务尚未初始化" without it.
  std::shared_ptr<managed::Service> zolvex;
  // True when the request comes from the trusted desktop page.
  std::function<bool(const http::Request&)> desktop_trust;
  // True when the request carries the desktop's launch-token mark and its
  // Origin is one of the web view's own page origins, which the loopback
  // rule then accepts.
  std::function<bool(const http::Request&)> desktop_page_origin;
  // The assistant's agent host, made once the server listens: nullptr
  // while there is none. The API address of this server's own loopback
  // listener ("http://127.0.0.1:<port>/api") that every start hands it.
  std::function<assistantruntime::Host*()> assistant_host;
  std::function<std::string()> api_base_url;
};

http::Middleware RuntimeDependenciesMiddleware(std::shared_ptr<const RuntimeDependencies> deps);

// Stops the agent host's child when no assistant model can serve any more
// (the model was removed or its channel cannot serve it), so no child
// stays behind on a provider the user took away. Does nothing without a
// host or a running child, or while a model still resolves.
void StopAssistantHostWithoutModel(assistantruntime::Host* host);
// The request's dependency record, or nullptr when none was stored.
const RuntimeDependencies* RuntimeDependenciesOf(const http::Request& request);

// The workspace a request belongs to: its id (also its owner's id) and its
// data folder.
struct WorkspaceContext {
  std::string id;
  std::string data_dir;
  Status Validate() const;
};

// Router-wide: request and trace ids.
http::Middleware RequestCorrelationMiddleware();
// Router-wide: the workspace of every request.
http::Middleware WorkspaceMiddleware(WorkspaceContext workspace);
// On "/api": a support trace span around writes, when the services carry a
// recorder.
http::Middleware SupportTracingMiddleware(const Services* services);

std::string RequestID(const http::Request& request);
std::string TraceID(const http::Request& request);
Result<WorkspaceContext> CurrentWorkspace(const http::Request& request);
// The acting user, from the services' request scope: the owner of the
// request's workspace, or the local owner when the request carries none.
Result<model::User> CurrentUser(const http::Request& request, const Services& services);
// CurrentUser for a handler: nullopt once the failure is written, so a
// handler opens with `if (!user) return;`.
std::optional<model::User> ActingUser(http::Request& request, http::ResponseWriter& writer,
                                      const Services& services);

// The trimmed text when it matches ^[A-Za-z0-9._:-]{1,96}$, else "".
std::string NormalizeCorrelationID(std::string_view text);
// prefix + "-" + 24 hex characters; prefix + "-unavailable" when the random
// source fails.
std::string NewCorrelationID(std::string_view prefix);

// False after writing 503 when the policy cannot be read.
bool LoadRuntimePolicy(http::Request& request, http::ResponseWriter& writer,
                       const Services& services, platform::RuntimePolicySetting* out);
// True when the request may go on; false after writing the refusal.
bool EnforceRateLimit(http::Request& request, http::ResponseWriter& writer, std::string_view key,
                      int limit, Duration window);
bool EnforcePolicyRateLimit(http::Request& request, http::ResponseWriter& writer,
                            std::string_view key, int limit, Duration window,
                            const platform::RuntimePolicySetting& policy);

// LoadRuntimePolicy, then EnforcePolicyRateLimit on `key` with the policy's
// per-minute count named by `per_minute` and a one-minute window: the
// prologue of the content writes.
bool LoadPolicyWithinMinuteLimit(http::Request& request, http::ResponseWriter& writer,
                                 const Services& services, std::string_view key,
                                 int platform::RuntimeRequestPolicy::*per_minute,
                                 platform::RuntimePolicySetting* out);

inline constexpr char kRateLimitMessage[] = "请求次数已达上限，请在 %d 秒后重试";

}  // namespace zolvex::handler
