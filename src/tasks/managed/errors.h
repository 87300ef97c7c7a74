// The managed account's own errors and the mapping of the managed service's
// answers and of transport failures into the AppError the local API shows.
//
// The mappings are pure; those that tell the caller to mark the saved
// connection revoked say so in their result, and Service applies the mark
// (MapUpstreamStatusError, MapUpstreamEnvelopeError). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"

namespace zolvex::managed {

// No usable saved key.
inline const Error kErrNotConnected = Error::New("尚未连接 Zolvex");
// The saved key is revoked.
inline const Error kErrConnectionInvalid = Error::New("Zolvex 连接已失效，请重新连接");
// Writing the state, sealing or opening the key for the sign-in failed, or
// the saved origin is not acceptable.
inline const Error kErrSaveConnection = Error::New("保存连接失败，请重试");
// The answers of the sign-in's acknowledgement.
inline const Error kErrAuthorizationExpired = Error::New("授权已过期，请重新连接");
inline const Error kErrAuthorizationDenied = Error::New("授权被拒绝");
inline const Error kErrAcknowledgeFailed = Error::New("确认企业授权失败");
// A counted operation asked after Close began.
inline const Error kErrServiceClosed = Error::New("企业连接服务已关闭");

struct UpstreamErrorDetail {
  std::string message;
  std::string code;
};
// The message and code of the service's error body ({"message", "error":
// code or {"code", "message"}}); the fallback and no code for anything
// else.
UpstreamErrorDetail ParseUpstreamErrorDetail(std::string_view body, std::string_view fallback);

struct MappedUpstreamError {
  AppError error;
  // The key is no longer accepted: the connection is to be marked revoked.
  bool revoke = false;
};
// An answer with status 300 or above.
MappedUpstreamError MapUpstreamStatus(int status, std::string_view body, std::string_view fallback);
// An answer below 300 whose "success" is false.
MappedUpstreamError MapUpstreamEnvelope(std::string_view body, std::string_view fallback);
// A request that got no answer: the deadline (504), a cancellation (400) or
// the fallback (502); the error stays the cause.
AppError MapTransportError(const Error& error, std::string_view fallback);
// A failure of Service::Resolve: an AppError itself, 401 for no key or a
// revoked one, 500 otherwise.
AppError MapResolveError(const Error& error);

}  // namespace zolvex::managed
