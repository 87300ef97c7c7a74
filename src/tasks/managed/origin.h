// The one origin of the managed cloud service that a workspace talks to, and
// the checks that keep every address the account service trusts, stores or
// opens in a browser on that origin.
//
// The origin is the managed service's default origin unless a loopback test
// origin is configured (the setting, else ZOLVEX_ENTERPRISE_TEST_ORIGIN): a
// plain scheme, host and port on a loopback address, "localhost" or the fixed
// test host below "localhost". Addresses the service returns are compared
// with it by scheme, host and port (ignoring case) and by their escaped path
// (exactly).
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::managed {

// The origin: the setting trimmed of blanks and trailing "/"; when empty the
// test origin of the environment, the same way; when still empty, or equal
// to the default origin ignoring case, the default origin exactly. Anything
// else must be a safe test origin (ParseSafeTestOrigin).
Result<std::string> CanonicalOrigin(std::string_view configured,
                                    const EnvLookup& env = ProcessEnv());
// A test origin: an absolute http(s) address on a safe test host, without
// user, path, query or fragment; the result is scheme "://" host[:port].
Result<std::string> ParseSafeTestOrigin(std::string_view text);
// The fixed test host, "localhost", and loopback literals (127.0.0.0/8, its
// IPv4-mapped form and ::1), after trimming and lower-casing.
bool IsSafeTestHost(std::string_view host);
bool IsLoopbackHost(std::string_view host);

// The origin trimmed of blanks and of every trailing "/": the API base
// without "/v1".
std::string ProviderBaseURL(std::string_view origin);

// The base address a sign-in answer names must be the origin's API base
// "/v1" (a trailing "/" allowed), byte for byte.
Status ValidateReturnedBaseURL(std::string_view origin, std::string_view returned);
// The sign-in confirmation page: "/desktop-auth" or below it on the origin.
// Each gives the address to open or store, in its parsed form.
Result<std::string> ValidateVerificationURL(std::string_view origin, std::string_view address);
// The wallet page: exactly "/console/topup" on the origin, no query or
// fragment.
Result<std::string> ValidateWalletURL(std::string_view origin, std::string_view address);
// The payment page on the origin's API base: the top-up launch path, or on a
// test host the preview checkout; a query is allowed. Refusals are AppError
// 400 "invalid_argument".
Result<std::string> ValidateCheckoutURL(std::string_view origin, std::string_view address);

}  // namespace zolvex::managed
