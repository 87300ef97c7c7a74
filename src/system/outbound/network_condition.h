// What a failed transfer says about itself: whether it ran out of time and
// whether the condition is temporary (a time-out, a reset or aborted
// connection, a resource that was briefly unavailable), so that callers
// deciding on a retry test a typed detail instead of libcurl's wording; and
// where it broke down (the name, the connect, the proxy, the TLS handshake
// or certificate, a time limit), so that callers can word the failure.
//
// NetworkCondition and TransferFailure are typed details on the transfer's
// Error (found with As<>()); neither changes the error's text. Every
// failure libcurl reports carries a TransferFailure; a NetworkCondition is
// there only for a time-out or a temporary condition. A request that runs
// out of its context's time fails with the context's kErrDeadlineExceeded
// instead. Plain values; safe from any thread.
#pragma once

#include "base/kernel/error.h"

namespace zolvex::outbound {

struct NetworkCondition {
  bool timeout = false;
  bool temporary = false;
};

enum class TransferFailureKind {
  kResolve,  // the host's name did not resolve
  kConnect,  // the connection was refused, or host or network unreachable
  kProxy,    // the proxy could not be reached or refused the tunnel
  kTls,      // the handshake failed or the certificate was refused
  kTimeout,  // a time limit of the transport ran out
  kOther,
};

struct TransferFailure {
  TransferFailureKind kind = TransferFailureKind::kOther;
};

// Where a transfer broke down that ended with libcurl code `curl_code` and
// operating-system error `os_errno` (0 when none). `proxied` says the
// transfer went through a proxy and `proxy_connect_status` is the status of
// the proxy's answer to the tunnel request (0 when there was none).
TransferFailureKind TransferFailureKindFor(int curl_code, int os_errno, bool proxied,
                                           long proxy_connect_status);
// `e` with a TransferFailure of `kind` attached.
Error WithTransferFailure(Error e, TransferFailureKind kind);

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
