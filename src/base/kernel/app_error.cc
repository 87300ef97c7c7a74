/*
 * Builds the errors shown to users and recognises a full disk among lower-level failures. The
 * named constructors go through NewAppError, which derives code and reason from the HTTP status,
 * and some then override those defaults. DiskFullError joins the two halves: it tests a cause with
 * IsDiskFullError and, on a match, wraps it as a user-facing error.
 */
#include "base/kernel/app_error.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/kernel/text.h"

namespace zolvex {

Error AppError::ToError() const {
  // The detail is a copy of this object, and the cause is also passed as the next link, so a chain
  // search can go past the AppError.
  return Error::WithDetail(*this, message, Error::TextMode::kMessage, cause ? &*cause : nullptr);
}

ErrorReason ReasonForStatus(int status) {
  switch (status) {
    case 400:
      return "invalid_argument";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 409:
      return "conflict";
    case 429:
      return "rate_limited";
    case 502:
      return "bad_gateway";
    case 503:
      return "unavailable";
    case 504:
      return "timeout";
    default:
      // Other statuses fall into two groups: 507 becomes "internal", while 418 becomes
      // "invalid_argument".
      return status >= 500 ? "internal" : "invalid_argument";
  }
}

AppError NewAppError(int status, std::string message) {
  AppError e;
  e.status = status;
  // The envelope code starts equal to the status; RateLimited and QuotaExceeded replace it with a
  // finer one, such as 42901 for 429.
  e.code = status;
  e.reason = ReasonForStatus(status);
  e.message = std::move(message);
  return e;
}

AppError WrapAppError(int status, std::string message, Error cause) {
  AppError e = NewAppError(status, std::move(message));
  e.cause = std::move(cause);
  return e;
}

AppError BadAuthRequest(std::string message) { return NewAppError(400, std::move(message)); }
AppError NotFound(std::string message) { return NewAppError(404, std::move(message)); }
AppError Unauthorized(std::string message) { return NewAppError(401, std::move(message)); }
AppError Forbidden(std::string message) { return NewAppError(403, std::move(message)); }

AppError RateLimited(std::string message) {
  AppError e = NewAppError(429, std::move(message));
  e.code = 42901;
  e.retryable = true;
  return e;
}

AppError QuotaExceeded(std::string message) {
  AppError e = NewAppError(403, std::move(message));
  e.code = 40301;
  // Replaces the "forbidden" that status 403 gives, so clients can tell the two apart.
  e.reason = "quota_exceeded";
  return e;
}

bool IsWindowsDiskFullCode(uint32_t code) { return code == 112 || code == 39; }

bool IsDiskFullError(const Error& e) {
  // Looks at each link's own errno and detail, so a code buried under several wraps still counts.
  bool by_code = e.Walk([](const Error& link) {
    int err = link.OwnErrno();
    if (err == ENOSPC || err == EDQUOT) return true;
    const auto* win = link.OwnDetail<WindowsErrorCode>();
    return win != nullptr && IsWindowsDiskFullCode(win->code);
  });
  return by_code || IsDiskFullText(e.Text());
}

bool IsDiskFullText(std::string_view text) {
  // ASCII folding: every phrase is ASCII or Chinese, and a locale-dependent
  // tolower could rewrite bytes inside multi-byte characters.
  std::string lower = ToLowerAscii(text);
  // Phrases must be written in lower case, because they are searched for in folded text.
  static constexpr std::string_view kPhrases[] = {
      "no space left",    "not enough space", "disk quota exceeded", "database or disk is full",
      "the disk is full", "磁盘空间不足",
  };
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

bool IsDiskFullError(const std::optional<Error>& e) { return e && IsDiskFullError(*e); }

std::optional<AppError> DiskFullError(const Error& cause) {
  if (!IsDiskFullError(cause)) return std::nullopt;
  // Keeping the cause leaves its ENOSPC or Windows code reachable from the new error.
  AppError e = WrapAppError(500, kDiskFullMessage, cause);
  e.reason = "local_disk_full";
  return e;
}

}  // namespace zolvex
