// The HTTP client of every request of the managed account service: the
// program's outbound client with redirects off (a 3xx answer reaches the
// caller as it is), 30 s per exchange, pooled connections, and a transport
// that retries a request once over a direct connection when a proxy found
// in the system settings cannot be reached. A proxy set in the environment
// is never bypassed, plain http is never retried, and neither is a request
// that already had a connection or whose caller gave up.
//
// A loopback test origin is admitted as a private upstream for its host
// only, so the test origin works whatever the private-upstream switch says.
//
// Clients are immutable values and safe to share between threads; the
// fallback callback runs on the requesting thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/kernel/error.h"
#include "system/desktopnet/proxy.h"
#include "system/outbound/client.h"
#include "system/outbound/host_lookup.h"
#include "system/outbound/http.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/transport.h"

namespace zolvex::managed {

inline constexpr Duration kExchangeTimeout = std::chrono::seconds(30);

struct ClientOptions {
  // The origin the client talks to; a test host among it is admitted as a
  // private upstream.
  std::string origin;
  // Proxy discovery; the process environment and system settings unless
  // set.
  desktopnet::ProxySource proxy;
  // The environment the target policy reads; the process's unless set.
  EnvLookup env = ProcessEnv();
  // Run before a direct retry.
  std::function<void()> on_fallback;
  // Tests only: the authority file HTTPS servers are checked against, and
  // the name lookup of the target policy (the system resolver when empty).
  std::string test_ca_file;
  outbound::HostLookup lookup;
};

// Sends through the proxy-aware transport and, under the conditions above,
// once more through the direct one.
class AuthorizationTransport final : public outbound::RequestSender {
 public:
  AuthorizationTransport(std::shared_ptr<const outbound::RequestSender> primary,
                         std::shared_ptr<const outbound::RequestSender> direct,
                         desktopnet::ProxySource proxy, std::function<void()> on_fallback);

  Status RoundTrip(const Context& ctx, const outbound::HttpRequest& request,
                   outbound::ResponseSink& sink) const override;
  std::string NetworkRoute(const outbound::HttpRequest& request) const override;

 private:
  std::shared_ptr<const outbound::RequestSender> primary_;
  std::shared_ptr<const outbound::RequestSender> direct_;
  desktopnet::ProxySource proxy_;
  std::function<void()> on_fallback_;
};

outbound::HttpClient DefaultHTTPClient(ClientOptions options);

// The failure happened while a connection was being made: a dial failure
// anywhere in the chain, or a time-out of the network.
bool ConnectionEstablishmentError(const Error& error);

// One exchange whose body is kept to `limit` bytes; the rest is not read.
// A body that fails after the answer's head carries BodyReadFailure with
// the answer's status.
struct BodyReadFailure {
  int status = 0;
};
struct Exchanged {
  outbound::HttpResponse head;
  std::string body;
};
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
Result<Exchanged> Exchange(const outbound::HttpClient& client, const Context& ctx,
                           outbound::HttpRequest request, size_t limit = kMaxAnswerBytes);

}  // namespace zolvex::managed
