// The one error every operation answers with, whoever called it: a code from
// a closed set, a Chinese message for people, a snake_case reason for
// programs and structured details. It travels inside a zolvex::Error as that
// link's typed detail, so the journal, the registry and the routes find it
// anywhere along a chain with FindOpError; the cause it wraps stays
// reachable there too.
//
// The translations of domain errors (AppError, binding refusals, a missing
// row) live here so that every handler maps them the same way.
//
// All functions are pure and safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::ops {

// The complete set of codes.
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kPreconditionFailed = "precondition_failed";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kReadOnly = "read_only";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kInternal = "internal";

struct Error {
  std::string code;
  std::string message;
  std::string reason;
  boost::json::object details;

  // "code: message (reason)", or "code: message" without a reason.
  std::string Text() const;
  // {"code","message","reason"?,"details"?}
  boost::json::object ToJson() const;
  // The chain link carrying this error; `cause` stays reachable behind it.
  zolvex::Error ToError(const zolvex::Error* cause = nullptr) const;
  operator zolvex::Error() const { return ToError(); }
};

inline std::unexpected<zolvex::Error> Fail(const Error& e) { return zolvex::Fail(e.ToError()); }

zolvex::Error MakeError(std::string_view code, std::string reason, std::string message,
                        boost::json::object details = {}, const zolvex::Error* cause = nullptr);
zolvex::Error InvalidArg(std::string reason, std::string message);
zolvex::Error Unsupported(std::string reason, std::string message);

// The operation error along the chain, or nullptr.
const Error* FindOpError(const zolvex::Error& e);

// The operation error an arbitrary error stands for: the link that carries
// one when the chain has it (the same link, details included), else a new
// `internal` "operation_failed" error with the error's text, wrapping it.
zolvex::Error AsError(const zolvex::Error& e);

// The HTTP status a caller outside the gate answers for an operation error
// code: 400, 403, 404, 409 or 412, and 500 for "internal" and any code
// outside the set.
int HTTPStatus(std::string_view code);

// A domain service's error as an operation error (see the table in
// error.cc), with no details of its own and the domain's error as its
// cause; errors that carry no known shape go through AsError.
zolvex::Error MapDomainError(const zolvex::Error& e);
// The operation error of a binding or conversation refusal with an
// HTTP-style status.
zolvex::Error MapBindError(int status, std::string reason, std::string message);
// Whether the error means "does not exist" in any of the domain's forms.
bool IsNotFoundError(const zolvex::Error& e);

// A copy of a result value with the members whose key names a secret
// replaced by "[redacted]" and secret-bearing links cut before their query.
// Not a guard: results must not carry secrets in the first place.
boost::json::value SanitizeForClient(const boost::json::value& v);
// SanitizeForClient of the JSON document `text`, written with every
// object's members in sorted order; a document that does not parse is the
// parser's error.
Result<std::string> SanitizedJsonText(std::string_view text);

}  // namespace zolvex::ops
