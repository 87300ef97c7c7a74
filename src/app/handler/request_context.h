// What every request of the local API carries: the route tree's record
// (what the composition root hands over), the request and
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

// Puts the route tree's record on every request; `services` (which may be
// null) outlives the router.
http::Middleware ServicesMiddleware(const Services* services);

// Stops the agent host's child when no assistant model can serve any more
// (the model was removed or its channel cannot serve it), so no child
// stays behind on a provider the user took away. Does nothing without a
// host or a running child, or while a model still resolves.
void StopAssistantHostWithoutModel(assistantruntime::Host* host);
// The request's route tree record, or nullptr when none was stored.
const Services* ServicesOf(const http::Request& request);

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
