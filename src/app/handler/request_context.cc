/*
 * Builds up a request's context through middleware and reads it back through small accessors. A
 * middleware stores a private struct in r.ctx and then calls next, so the value is there just for
 * the layers inside it; an accessor finds it by type and gives null, an empty string or an error
 * when it was not stored. CurrentUser ties these together, taking the workspace from the context
 * and reusing the owner's row once the tracing middleware has read it. The guards at the end write
 * their own refusal and return false, so a caller must stop there.
 */
#include "app/handler/request_context.h"

#include <fmt/format.h>

#include "app/handler/root.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

// Context values are looked up by type, so the request id and the trace id need a struct each: two
// bare strings could not be told apart.
struct ServicesValue {
  const Services* services;
};
struct RequestIDValue {
  std::string id;
};
struct TraceIDValue {
  std::string id;
};
struct WorkspaceValue {
  WorkspaceContext workspace;
};
// The acting user as a middleware read it for this request, with what it
// was read for: the scope that answered and the workspace asked about
// (none for the local owner). Later reads of the same request take it
// instead of reading the owner's row again.
struct ActingUserValue {
  // Compared by address in CurrentUser, so a row read through one scope is not handed to a caller
  // whose services hold another.
  const RequestScope* scope = nullptr;
  bool local = false;
  std::string workspace_id;
  model::User user;
};

// Plain ASCII ranges instead of isalnum keep the locale out of it and refuse bytes above 0x7f.
bool CorrelationChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// Upper-case digits fail, as the header's standard demands lower case. An empty view passes, so
// the caller has to fix the length itself.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The trace id of a valid W3C "traceparent" header ("00-<32>-<16>-<2>"),
// or "" when the header is absent or not valid.
std::string TraceParentID(std::string_view header) {
  std::string h = Trim(header);
  // The shortest valid header has 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the
  // dashes at 2, 35 and 52. The size test comes first, so the indexing and the views below stay
  // inside the string.
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return {};
  std::string_view version(h.data(), 2), trace(h.data() + 3, 32), parent(h.data() + 36, 16),
      flags(h.data() + 53, 2);
  if (!IsLowerHex(version) || version == "ff" || !IsLowerHex(trace) || !IsLowerHex(parent) ||
      !IsLowerHex(flags)) {
    return {};
  }
  // Version 00 has no room for further fields, while a later version may be longer and still has
  // its first fields read.
  if (version == "00" && h.size() != 55) return {};
  // The standard calls all-zero ids invalid. The empty answer lets the correlation middleware go
  // on to its next source.
  if (trace == std::string(32, '0') || parent == std::string(16, '0')) return {};
  // The views point into the local h, so the id is copied out before h goes away.
  return std::string(trace);
}

std::string PathParam(const http::Request& r, std::string_view name) { return r.Param(name); }

}  // namespace

http::Middleware ServicesMiddleware(const Services* services) {
  return [services](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    r.ctx = r.ctx.WithValue(ServicesValue{services});
    next(r, w);
  };
}

const Services* ServicesOf(const http::Request& request) {
  const auto* v = request.ctx.Value<ServicesValue>();
  return v == nullptr ? nullptr : v->services;
}

Status WorkspaceContext::Validate() const {
  // Trimming serves the test alone; the stored id and folder keep the spaces around them.
  if (Trim(id).empty()) return zolvex::Fail("工作区 ID 不能为空");
  if (Trim(data_dir).empty()) return zolvex::Fail("工作区数据目录不能为空");
  return Ok();
}

std::string NormalizeCorrelationID(std::string_view text) {
  std::string t = Trim(text);
  // The cap counts the trimmed text and refuses instead of cutting: 97 characters give an empty
  // id, not the first 96.
  if (t.empty() || t.size() > 96) return {};
  for (char c : t) {
    if (!CorrelationChar(c)) return {};
  }
  return t;
}

std::string NewCorrelationID(std::string_view prefix) {
  // Two ids per request: the random bytes come from a per-thread block of
  // RAND_bytes output, one call serving 32 ids, since each call of the
  // source costs more than the rest of a small request.
  constexpr size_t kIdBytes = 12, kBlock = 32 * kIdBytes;
  // One block per thread needs no lock, and two threads cannot hand out the same slice.
  thread_local uint8_t block[kBlock];
  // Starting at kBlock marks the block as used up, so a thread's first call fills it before a byte
  // is taken.
  thread_local size_t used = kBlock;
  // The offset runs 0, 12 and so on to 372, then lands on 384 exactly, so equality is enough.
  // kBlock must stay a multiple of kIdBytes, or the offset would step past the end and the read
  // would leave the block.
  if (used == kBlock) {
    // After a failure the offset still equals kBlock, so the next call asks the source again and
    // no old bytes are handed out twice.
    if (!RandomBytes(std::span<uint8_t>(block, kBlock)))
      return std::string(prefix) + "-unavailable";
    used = 0;
  }
  std::string out(prefix);
  out.push_back('-');
  out += HexEncode(std::string_view(reinterpret_cast<const char*>(block + used), kIdBytes));
  used += kIdBytes;
  return out;
}

http::Middleware RequestCorrelationMiddleware() {
  return [](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    // The request id is made anew here whatever the client sent, while the trace id may continue
    // one from outside: traceparent first, then the app's own header, then a new one.
    std::string request_id = NewCorrelationID("req");
    std::string trace_id = TraceParentID(r.Header("traceparent"));
    if (trace_id.empty()) trace_id = NormalizeCorrelationID(r.Header("X-Doride-Trace-ID"));
    if (trace_id.empty()) trace_id = NewCorrelationID("trace");
    r.ctx = r.ctx.WithValue(RequestIDValue{request_id}).WithValue(TraceIDValue{trace_id});
    // Set before next, because headers have to be in place by the time a handler sends the head.
    w.Header().Set("X-Request-ID", request_id);
    w.Header().Set("X-Doride-Trace-ID", trace_id);
    next(r, w);
  };
}

std::string RequestID(const http::Request& request) {
  const auto* v = request.ctx.Value<RequestIDValue>();
  return v == nullptr ? std::string() : v->id;
}

std::string TraceID(const http::Request& request) {
  const auto* v = request.ctx.Value<TraceIDValue>();
  return v == nullptr ? std::string() : v->id;
}

http::Middleware WorkspaceMiddleware(WorkspaceContext workspace) {
  return [workspace](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    // Stored unchecked; CurrentWorkspace validates on each read, so a bad workspace shows up as an
    // error of the route that needs it.
    r.ctx = r.ctx.WithValue(WorkspaceValue{workspace});
    next(r, w);
  };
}

Result<WorkspaceContext> CurrentWorkspace(const http::Request& request) {
  const auto* v = request.ctx.Value<WorkspaceValue>();
  if (v == nullptr) return zolvex::Fail("本地工作区上下文未初始化");
  ZX_RETURN_IF_ERROR(v->workspace.Validate());
  return v->workspace;
}

Result<model::User> CurrentUser(const http::Request& request, const Services& services) {
  if (services.scope == nullptr) return zolvex::Fail(NewAppError(503, kUnavailableMessage));
  const auto* in_workspace = request.ctx.Value<WorkspaceValue>();
  // The remembered row counts just when it answers the same question: the same scope, and either
  // no workspace on both sides or the same workspace id. A context given another workspace later
  // therefore reads again.
  if (const auto* read = request.ctx.Value<ActingUserValue>();
      read != nullptr && read->scope == services.scope &&
      (in_workspace == nullptr
           ? read->local
           : !read->local && read->workspace_id == in_workspace->workspace.id)) {
    return read->user;
  }
  if (in_workspace == nullptr) return services.scope->LocalWorkspaceOwner();
  ZX_ASSIGN_OR_RETURN(auto workspace, CurrentWorkspace(request));
  return services.scope->WorkspaceOwner(workspace.id);
}

std::optional<model::User> ActingUser(http::Request& request, http::ResponseWriter& writer,
                                      const Services& services) {
  auto user = CurrentUser(request, services);
  if (!user) {
    http::FailService(request, writer, user.error());
    return std::nullopt;
  }
  return std::move(*user);
}

http::Middleware SupportTracingMiddleware(const Services* services) {
  return [services](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    // Tracing must not get in the way of a request: reads, diagnostics routes and requests without
    // a readable user go on untraced, and a failed user lookup is left for the handler to report.
    if (services == nullptr || r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" ||
        r.route.find("/diagnostics/") != std::string::npos) {
      next(r, w);
      return;
    }
    // Without a recorder there is nothing to trace, and nobody to read the
    // acting user for.
    SupportTraceRecorder* recorder = services->support_trace;
    if (recorder == nullptr) {
      next(r, w);
      return;
    }
    auto user = CurrentUser(r, *services);
    if (!user || user->id.empty()) {
      next(r, w);
      return;
    }
    // The handler asks for the acting user again: it gets this read.
    const auto* in_workspace = r.ctx.Value<WorkspaceValue>();
    // Start is handed this context and its answer replaces r.ctx below, so the row goes in first.
    r.ctx = r.ctx.WithValue(ActingUserValue{
        services->scope, in_workspace == nullptr,
        in_workspace == nullptr ? std::string() : in_workspace->workspace.id, *user});
    SupportTraceFields fields;
    fields.user_id = user->id;
    fields.request_id = RequestID(r);
    std::string name = "http.request";
    // The route's prefix picks the span name and the one id field filled: under /api/tasks the :id
    // goes to task_id. A route matching no prefix keeps http.request with the user and request ids
    // alone.
    if (r.route.starts_with("/api/tasks")) {
      name = "generation.request";
      fields.task_id = PathParam(r, "id");
    } else if (r.route.starts_with("/api/zadavu-projects")) {
      name = "zadavu.request";
      fields.zadavu_id = PathParam(r, "id");
    } else if (r.route.starts_with("/api/assistant")) {
      name = "assistant.request";
      fields.turn_id = PathParam(r, "turnId");
    }
    SupportSpan span = recorder->Start(r.ctx, name, fields);
    r.ctx = span.ctx;
    // A trace id chosen by the recorder replaces the correlation middleware's in the context and
    // in the header, so TraceID and the client see the same one.
    if (!span.trace_id.empty()) {
      r.ctx = r.ctx.WithValue(TraceIDValue{span.trace_id});
      w.Header().Set("X-Doride-Trace-ID", span.trace_id);
    }
    // The destructor closes the span on each way out of next, a thrown exception included, and
    // reads the status only then. A 503 finishes as http_503, anything below 400 with an empty
    // string. It is declared after span and so runs before span is destroyed.
    struct Finish {
      SupportSpan& span;
      http::ResponseWriter& w;
      ~Finish() {
        if (!span.finish) return;
        int status = w.StatusCode();
        span.finish(status >= 400 ? "http_" + std::to_string(status) : std::string());
      }
    } finish{span, w};
    next(r, w);
  };
}

bool LoadRuntimePolicy(http::Request& request, http::ResponseWriter& writer,
                       const Services& services, platform::RuntimePolicySetting* out) {
  // A missing scope is turned into a failed Result, so it shares the error path with a policy that
  // could not be read.
  auto policy = services.scope != nullptr ? services.scope->RuntimePolicy()
                                          : Result<platform::RuntimePolicySetting>(zolvex::Fail(
                                                NewAppError(503, kUnavailableMessage)));
  if (!policy) {
    *out = {};
    http::FailInternal(request, writer, 503, &policy.error());
    return false;
  }
  *out = *policy;
  return true;
}

bool EnforceRateLimit(http::Request& request, http::ResponseWriter& writer, std::string_view key,
                      int limit, Duration window) {
  // The coordinator comes from the request's own record, so a route served without
  // ServicesMiddleware is refused with 503 instead of running unlimited.
  const Services* deps = ServicesOf(request);
  if (deps == nullptr || !deps->request_coordinator) {
    http::Fail(request, writer, 503, std::string_view("请求协调器尚未初始化"));
    return false;
  }
  auto allowed = deps->request_coordinator->Allow(request.ctx, key, limit, window);
  // A coordinator that fails to answer refuses the request too; it does not open the gate.
  if (!allowed) {
    http::Fail(request, writer, 503, std::string_view("请求协调服务暂时不可用"));
    return false;
  }
  if (*allowed) return true;
  Duration left = deps->request_coordinator->RateRetryAfter(request.ctx, key, window);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  // Rounded up so that the client does not come back early: 1200 ms gives (1200 + 999) / 1000 = 2
  // seconds.
  int64_t seconds = (ms + 999) / 1000;
  // The window may run out between Allow and this question, and a wait of 0 would invite an
  // immediate retry.
  if (seconds < 1) seconds = 1;
  writer.Header().Set("Retry-After", std::to_string(seconds));
  AppError refusal;
  refusal.status = 429;
  refusal.code = 42901;
  refusal.reason = "rate_limited";
  refusal.message = fmt::format("请求次数已达上限，请在 {} 秒后重试", seconds);
  refusal.retryable = true;
  http::FailService(request, writer, refusal);
  return false;
}

bool EnforcePolicyRateLimit(http::Request& request, http::ResponseWriter& writer,
                            std::string_view key, int limit, Duration window,
                            const platform::RuntimePolicySetting& policy) {
  // An unlimited policy skips the coordinator altogether, so no count is taken and a missing
  // coordinator does not refuse.
  if (policy.request.unlimited) return true;
  return EnforceRateLimit(request, writer, key, limit, window);
}

bool LoadPolicyWithinMinuteLimit(http::Request& request, http::ResponseWriter& writer,
                                 const Services& services, std::string_view key,
                                 int platform::RuntimeRequestPolicy::*per_minute,
                                 platform::RuntimePolicySetting* out) {
  if (!LoadRuntimePolicy(request, writer, services, out)) return false;
  // The member pointer is applied after the load, since out holds the policy's number only from
  // then on.
  return EnforcePolicyRateLimit(request, writer, key, out->request.*per_minute,
                                std::chrono::minutes(1), *out);
}

}  // namespace zolvex::handler
