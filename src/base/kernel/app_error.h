// AppError is the failure meant for the user: an HTTP status, an envelope
// code, a snake_case reason, a Chinese message, optional details and whether
// a retry can succeed. Services return it inside an Error (ToError, or the
// Fail overload); the HTTP layer finds it anywhere along a chain with
// FindAppError and writes it into the response envelope.
//
// The text of an AppError is its message alone, never its cause's text; the
// cause stays reachable through the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace boost::json {
class object;
}

namespace zolvex {

using ErrorReason = std::string;

struct AppError {
  int status = 0;
  int code = 0;
  ErrorReason reason;
  std::string message;
  // Structured details; null when absent.
  std::shared_ptr<const boost::json::object> details;
  bool retryable = false;
  std::optional<Error> cause;

  // The error carrying this AppError as its detail.
  Error ToError() const;
  operator Error() const { return ToError(); }
  const std::string& ErrorText() const { return message; }
};

inline std::unexpected<Error> Fail(const AppError& e) { return Fail(e.ToError()); }

// The AppError nearest the head of the chain, or nullptr.
inline const AppError* FindAppError(const Error& e) { return e.As<AppError>(); }

ErrorReason ReasonForStatus(int status);

AppError NewAppError(int status, std::string message);
AppError WrapAppError(int status, std::string message, Error cause);
AppError BadAuthRequest(std::string message);
AppError NotFound(std::string message);
AppError Unauthorized(std::string message);
AppError Forbidden(std::string message);
AppError RateLimited(std::string message);
AppError QuotaExceeded(std::string message);

// A Windows system error code carried by an error (stored texts and errors
// that came from Windows peers keep them). Attach with Error::WithDetail.
struct WindowsErrorCode {
  uint32_t code = 0;
};

inline constexpr char kDiskFullMessage[] =
    "本地磁盘空间不足，无法保存数据。请清理 Zolvex "
    "数据目录所在磁盘；已有生成结果请优先取回原任务，不要重复生成";

bool IsWindowsDiskFullCode(uint32_t code);
// True when any link is ENOSPC, EDQUOT or Windows code 112 or 39, or the full
// text (lower-cased) names a full disk.
bool IsDiskFullError(const Error& e);
bool IsDiskFullError(const std::optional<Error>& e);
// The text half of IsDiskFullError: true when text, lower-cased, names a full
// disk. For failures that reached us only as text (logs, stored lines).
bool IsDiskFullText(std::string_view text);
// The 500 "local_disk_full" error when cause is a full disk, else nullopt.
std::optional<AppError> DiskFullError(const Error& cause);

}  // namespace zolvex
