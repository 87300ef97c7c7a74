// The agent host's private socket and the small HTTP/1.1 client the
// program uses to reach it (and other local peers): a request goes only
// to a socket whose peer is this user (and, when asked, the expected
// process), or, when that is allowed, straight to a loopback address.
// No proxy, no kept-alive connections, no redirects followed; it cannot
// reach another machine.
//
// Free functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/env.h"
#include "kernel/error.h"
#include "localipc/localipc.h"

namespace zolvex::localipc {

inline constexpr char kAgentIPCDirVariable[] = "ZOLVEX_AGENT_IPC_DIR";

// A new socket path for one agent host child: in ZOLVEX_AGENT_IPC_DIR when
// that gives a valid address, else in the run folder. "" when neither can.
std::string AgentHostEndpoint(const EnvLookup& env);
// The socket at `path` belongs to this user (checked without following a
// link), then mode 0600.
Status TightenEndpointSecurity(std::string_view path);
// The socket is not there yet or not yet accepting: worth another try.
bool IsTransientPlatformSecurityError(const Error& error);
// The server end of the connection is the process `pid`.
Status VerifyPeerProcess(const Connection& connection, pid_t pid);

// Where one request goes.
struct EndpointTarget {
  std::string pipe_path;        // the socket; empty: the URL's loopback address
  bool allow_fallback = false;  // without a socket, TCP to the URL may be used
  pid_t peer_pid = 0;           // when above 0, the socket's server must be it
};

struct EndpointRequest {
  std::string method = "GET";
  std::string url;  // http://host[:port]/path; with a socket the host is only a name
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The wait for the answer's headers; none when zero.
  std::chrono::milliseconds header_timeout{0};
  size_t body_limit = 16384;  // the rest of a longer body is not read
};

struct EndpointResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline const Error kErrEndpointUnavailable = Error::New("local IPC endpoint unavailable");

// One exchange under ctx. The body is cut at body_limit.
Result<EndpointResponse> EndpointRoundTrip(const Context& ctx, const EndpointTarget& target,
                                           const EndpointRequest& request);

}  // namespace zolvex::localipc
