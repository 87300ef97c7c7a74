// The agent host's private socket and the small HTTP/1.1 client the
// program uses to reach it (and other local peers): a request goes only
// to a socket whose peer is this user (and, when asked, the expected
// process), or, when that is allowed, straight to a loopback address.
// No proxy, no redirects followed; it cannot reach another machine.
// Connections are kept between requests only where the transport is given
// a `KeptConnections` to keep them in.
//
// Free functions and KeptConnections are safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"
#include "system/localipc/localipc.h"

namespace zolvex::localipc {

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
inline const Error kErrInvalidEndpoint = Error::New("invalid local IPC endpoint");

// One exchange under ctx. The body is cut at body_limit.
Result<EndpointResponse> EndpointRoundTrip(const Context& ctx, const EndpointTarget& target,
                                           const EndpointRequest& request);

// A request that must use one socket: the transports dial only `endpoint`
// for requests under the returned context (never a fallback). A blank
// endpoint leaves the context as it is.
Context WithRequiredEndpoint(const Context& ctx, std::string_view endpoint);
// The trimmed required endpoint, when the context carries a non-blank one.
std::optional<std::string> RequiredEndpointFromContext(const Context& ctx);

// An answer whose body is read piece by piece as it arrives.
class EndpointStream {
 public:
  ~EndpointStream();
  EndpointStream(const EndpointStream&) = delete;
  EndpointStream& operator=(const EndpointStream&) = delete;

  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The first value of a header (case-insensitive name), "" without one.
  std::string Header(std::string_view name) const;
  // The next piece of the body; "" once the body has ended. Reads wait
  // without limit beyond the context given to Open.
  Result<std::string> Next();
  // The rest of the body, at most `limit` bytes (more is not read).
  Result<std::string> ReadAll(size_t limit);

 private:
  friend class EndpointHTTPTransport;
  struct Impl;
  explicit EndpointStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Connections a transport keeps open between requests, each filed under
// the peer it was dialled and checked for (the socket with the process
// required of it, or the loopback address), so the next request to that
// peer skips the dial and the checks. A connection is kept only after a
// whole answer on it, for a second less than its server said it keeps an
// idle connection (4 s when it said nothing), and one the server has
// closed meanwhile is never handed out.
class KeptConnections {
 public:
  static constexpr std::chrono::seconds kIdleWithoutWord{4};
  explicit KeptConnections(size_t max_idle = 4) : max_idle_(max_idle) {}
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // An idle connection to `peer` that is still open, or -1; the caller
  // owns the descriptor.
  int Take(const std::string& peer);
  // Keeps `fd` for `peer` until `until`; closed at once when the pool is
  // full or the time has passed.
  void Give(const std::string& peer, int fd, std::chrono::steady_clock::time_point until);
  // The idle connections kept now.
  size_t Idle() const;

 private:
  struct Entry {
    std::string peer;
    int fd;
    std::chrono::steady_clock::time_point until;
  };
  void DropExpiredLocked(std::chrono::steady_clock::time_point now);
  size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<Entry> idle_;
};

// How long a connection may lie idle before its next request, from the
// answer's Connection and Keep-Alive headers: a second less than the
// server's "timeout=N", KeptConnections::kIdleWithoutWord without one,
// zero (not kept) for "close" or a timeout of a second or less.
std::chrono::milliseconds KeptIdleFor(std::string_view connection, std::string_view keep_alive);

// Where a transport sends a request without a required endpoint.
struct EndpointChoice {
  std::string endpoint;        // the socket; blank: none
  bool allow_fallback = true;  // without a socket (or when it fails), TCP to the URL
  pid_t peer_pid = 0;          // when above 0, the socket's server must be it
};
using EndpointResolver = std::function<EndpointChoice()>;

struct TransportOptions {
  // Unset: no socket, fallback allowed.
  EndpointResolver resolve;
  // The wait for the answer's headers when the request sets none; none
  // when zero. A body has no overall limit.
  std::chrono::milliseconds header_timeout{0};
  // The user a socket's server must run as; unset: this process's user.
  std::optional<uid_t> expected_uid;
  // Where connections are kept between requests; unset: each request
  // opens and closes its own.
  std::shared_ptr<KeptConnections> kept;
};

// HTTP/1.1 over a peer-checked socket, or over loopback TCP where the
// choice allows it; nothing is sent before the peer passes its checks.
// With `kept`, a request goes on a kept connection to the same peer when
// there is one, and its connection is kept again once its answer has been
// read whole. A request is sent again, on a new connection, only when
// none of it reached the kept one (the server had closed it): a request
// the server may have read is never sent twice, and its failure is the
// caller's. Copies share only the kept connections.
class EndpointHTTPTransport {
 public:
  explicit EndpointHTTPTransport(TransportOptions options) : options_(std::move(options)) {}
  // The whole exchange; the body is cut at request.body_limit.
  Result<EndpointResponse> RoundTrip(const Context& ctx, const EndpointRequest& request) const;
  // The answer once its headers have arrived; the body follows.
  Result<std::unique_ptr<EndpointStream>> Open(const Context& ctx,
                                               const EndpointRequest& request) const;

 private:
  // A connection to the request's peer: a kept one when `reuse` and there
  // is one (`*reused` then), else a new one. `*peer` names the peer.
  Result<int> Dial(const Context& ctx, std::string_view host, int port, bool reuse,
                   std::string* peer, bool* reused) const;
  TransportOptions options_;
};

EndpointHTTPTransport NewEndpointHTTPTransport(EndpointResolver resolve,
                                               std::chrono::milliseconds header_timeout);
// A transport over the endpoint `endpoint` names at each request (none
// without it), with a fixed fallback rule.
EndpointHTTPTransport NewDynamicHTTPTransport(std::function<std::string()> endpoint,
                                              bool allow_fallback,
                                              std::chrono::milliseconds header_timeout);

}  // namespace zolvex::localipc
