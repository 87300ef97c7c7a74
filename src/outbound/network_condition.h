// What a failed transfer says about itself: whether it ran out of time and
// whether the condition is temporary (a time-out, a reset or aborted
// connection, a resource that was briefly unavailable), so that callers
// deciding on a retry test a typed detail instead of libcurl's wording.
//
// NetworkCondition is a typed detail on the transfer's Error (found with
// As<NetworkCondition>()); it does not change the error's text. A request
// that runs out of its context's time fails with the context's
// kErrDeadlineExceeded instead. Plain values; safe from any thread.
#pragma once

#include "kernel/error.h"

namespace zolvex::outbound {

struct NetworkCondition {
  bool timeout = false;
  bool temporary = false;
};

// A transfer that failed while its connection was being made: the target or
// its proxy refused or could not be reached, or the proxy's name did not
// resolve. Like NetworkCondition a typed detail that leaves the error's text
// as it is; a caller that may try another route (a direct connection in
// place of a proxy) tests for it.
struct DialFailure {};
// `e` with DialFailure attached for those libcurl codes; `e` unchanged
// otherwise.
Error WithDialFailure(Error e, int curl_code);

// The condition of a transfer that ended with libcurl code `curl_code` and
// operating-system error `os_errno` (0 when none).
NetworkCondition NetworkConditionFor(int curl_code, int os_errno);
// `e` with the condition attached when the failure reports a time-out or a
// temporary condition; `e` unchanged otherwise.
Error WithNetworkCondition(Error e, int curl_code, int os_errno);

}  // namespace zolvex::outbound
