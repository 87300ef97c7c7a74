/*
 * Turns what went wrong with the managed service into an AppError for the local API. An answer's
 * body first goes through ParseUpstreamErrorDetail, and then its status or, for a failed envelope,
 * its code selects the result. Failures without an answer and failures to resolve the saved key
 * have their own mappings. Nothing is stored here: a refused key is reported through the revoke
 * flag, which the caller must act on.
 */
#include "tasks/managed/errors.h"

#include <boost/json.hpp>

#include "base/kernel/context.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::managed {
namespace {

// A code of 0 means "same as the status": Mapped(404, m) gets code 404, while RateLimit passes
// 42901 to keep its own.
AppError Mapped(int status, std::string message, int code = 0) {
  AppError e;
  e.status = status;
  e.code = code == 0 ? status : code;
  e.reason = ReasonForStatus(status);
  e.message = std::move(message);
  return e;
}

// The one mapping here that marks its error retryable.
AppError RateLimit(std::string message) {
  AppError e = Mapped(429, std::move(message), 42901);
  e.reason = "rate_limited";
  e.retryable = true;
  return e;
}

AppError Reasoned(int status, std::string reason, std::string message) {
  AppError e = Mapped(status, std::move(message));
  e.reason = std::move(reason);
  return e;
}

constexpr char kDesktopTokenRequired[] = "desktop_token_required";

}  // namespace

// A top-level message wins over the one inside "error", and a blank one counts as missing. For
// example, {"message":" a ","error":{"code":"c","message":"b"}} gives message "a" and code "c".
UpstreamErrorDetail ParseUpstreamErrorDetail(std::string_view body, std::string_view fallback) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return {std::string(fallback), ""};
  const json::object& o = parsed->get_object();
  std::string message;
  if (const json::value* m = o.if_contains("message"); m != nullptr && m->is_string()) {
    message = Trim(m->get_string());
  }
  std::string code;
  if (const json::value* err = o.if_contains("error"); err != nullptr) {
    if (err->is_object()) {
      const json::object& eo = err->get_object();
      if (const json::value* c = eo.if_contains("code"); c != nullptr && c->is_string()) {
        code = Trim(c->get_string());
      }
      if (const json::value* m = eo.if_contains("message");
          m != nullptr && m->is_string() && message.empty()) {
        message = Trim(m->get_string());
      }
    } else if (err->is_string()) {
      code = Trim(err->get_string());
    }
  }
  // Comes before the message is considered, so this code always shows the local text, whatever the
  // service wrote.
  if (code == kDesktopTokenRequired) {
    return {"当前登录凭据不支持桌面充值，请重新登录 Zolvex", code};
  }
  if (!message.empty()) return {message, code};
  // With a code but no message, the code is shown as the message in place of the fallback.
  if (!code.empty()) return {code, code};
  return {std::string(fallback), ""};
}

MappedUpstreamError MapUpstreamStatus(int status, std::string_view body,
                                      std::string_view fallback) {
  UpstreamErrorDetail d = ParseUpstreamErrorDetail(body, fallback);
  switch (status) {
    case 400:
      return {Reasoned(400, "invalid_argument", d.message)};
    case 401:
      return {Reasoned(401, "unauthorized", "Zolvex 连接已失效，请重新连接"), true};
    case 403:
      // A login that lacks the needed token type is reported as 401 with revoke set, so the user
      // is asked to sign in again; other 403 answers leave the connection alone.
      if (d.code == kDesktopTokenRequired) {
        return {Reasoned(401, "unauthorized", d.message), true};
      }
      return {Reasoned(403, "forbidden", d.message)};
    case 404:
      return {Reasoned(404, "not_found", d.message)};
    case 409:
      return {Reasoned(409, "conflict", d.message)};
    case 429:
      return {RateLimit(d.message)};
    case 503:
      return {Reasoned(503, "unavailable", d.message)};
    case 504:
      return {Reasoned(504, "timeout", d.message)};
    default:
      // Statuses without their own case collapse to two: 302 or 422 becomes 400, and 500 becomes
      // 502.
      if (status < 500) return {Reasoned(400, "invalid_argument", d.message)};
      return {Reasoned(502, "bad_gateway", d.message)};
  }
}

// With no error status to go by, the code alone decides, and an unknown or absent one gives 400.
// Unlike a 401 status, an unauthorized code keeps the service's message.
MappedUpstreamError MapUpstreamEnvelope(std::string_view body, std::string_view fallback) {
  UpstreamErrorDetail d = ParseUpstreamErrorDetail(body, fallback);
  const std::string& c = d.code;
  if (c == "forbidden") return {Reasoned(403, "forbidden", d.message)};
  if (c == "not_found") return {Reasoned(404, "not_found", d.message)};
  if (c == "unauthorized" || c == "invalid_token" || c == "invalid_api_key" ||
      c == kDesktopTokenRequired) {
    return {Reasoned(401, "unauthorized", d.message), true};
  }
  if (c == "rate_limited" || c == "too_many_requests") return {RateLimit(d.message)};
  return {Reasoned(400, "invalid_argument", d.message)};
}

AppError MapTransportError(const Error& error, std::string_view fallback) {
  AppError e;
  if (error.Is(kErrDeadlineExceeded)) {
    e = Reasoned(504, "timeout", "连接充值服务超时，请稍后重试");
  } else if (error.Is(kErrCanceled)) {
    e = Reasoned(400, "invalid_argument", "请求已取消");
  } else {
    e = Reasoned(502, "bad_gateway", std::string(fallback));
  }
  e.cause = error;
  return e;
}

AppError MapResolveError(const Error& error) {
  // Checked first so that an error already made for the API keeps its status and message.
  if (const AppError* app = FindAppError(error)) return *app;
  if (error.Is(kErrNotConnected) || error.Is(kErrConnectionInvalid)) {
    return Reasoned(401, "unauthorized", error.Text());
  }
  AppError e = Reasoned(500, "internal", "读取账户连接状态失败");
  // The message is generic, so the cause is kept to tell what really failed.
  e.cause = error;
  return e;
}

}  // namespace zolvex::managed
