// The two error kinds of the outbound target policy.
//
// BadRequestError: an outbound address, URL or custom header refused before
// anything is sent. Its text is a user-facing Chinese sentence; the error
// also carries an AppError with status 400 and reason "invalid_argument", so
// the HTTP layer answers it as an invalid request without knowing this
// package.
//
// DNSResolutionError: a name lookup failed. Its text, "外部服务域名解析失败",
// hides the resolver's detail from the user; the resolver's error stays
// reachable through the chain (Is, As, FindErrno).
//
// Plain values; safe from any thread.
#pragma once

#include <string>

#include "base/kernel/error.h"

namespace zolvex::outbound {

struct BadRequestError {
  std::string message;
};

struct DNSResolutionError {};

inline constexpr char kDNSResolutionMessage[] = "外部服务域名解析失败";

// A BadRequestError with the message.
Error BadAuthRequest(std::string message);
Error NewDNSResolutionError(Error cause);

}  // namespace zolvex::outbound
