// HTTP clients over the outbound transports, with redirects followed by
// hand so that every hop is checked.
//
// Network holds the six shared transports of one target policy and proxy
// source: general, custom relay, public media and strict public, plus fresh
// (unpooled HTTP/1.1) copies of the general and public ones. Its policy
// transport picks one per request from the markers of the request's
// context (WithPublicHTTPS, WithFreshConnection). Network::Default() uses the
// process environment and the system resolver and lives until exit.
//
// The clients' redirect rules:
//   OutboundHTTPClient       at most 4 redirects ("外部服务重定向次数过多");
//                            every target passes ValidateOutboundURLContext
//   StrictPublicHTTPSClient  at most 4 ("外部资源重定向次数过多"); every
//                            target passes the strict public check
//   CustomRelayHTTPClient    no redirect at all ("自定义渠道中转不允许重定向")
// Once a redirect leaves the first request's origin (scheme, host or port),
// Authorization, Cookie, Proxy-Authorization, provider key headers, every
// header whose name the log redaction counts as a credential
// (IsCredentialName: "X-Client-Secret", "X-Access-Token"...) and the
// headers the request marks in secret_headers are dropped for that hop and
// every later one. A 301, 302 or 303 turns any
// method but GET and HEAD into a GET without body; 307 and 308 resend the
// request as it was.
//
// Clients are immutable values, cheap to copy and safe to share between
// threads; the sink of a call runs on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/desktopnet/proxy.h"
#include "system/outbound/http.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/transport.h"

namespace zolvex::outbound {

// Decides whether `next` is followed. `via` holds the requests sent so far,
// the first one first. The rule may change `next` (its headers, say).
// Returning kErrUseLastResponse stops following and hands the redirect
// answer itself to the caller.
using RedirectRule = std::function<Status(const Context& ctx, HttpRequest& next,
                                          const std::vector<HttpRequest>& via)>;
inline const Error kErrUseLastResponse = Error::New("use last response");

// Headers that never follow a redirect to another origin (besides those a
// request marks itself).
bool IsCredentialHeader(std::string_view name);

class HttpClient {
 public:
  // timeout bounds the whole call, redirects and body included; 0 = none.
  HttpClient(std::shared_ptr<const RequestSender> sender, RedirectRule rule, Duration timeout);

  Status Do(const Context& ctx, HttpRequest request, ResponseSink& sink) const;

  struct Fetched {
    HttpResponse head;
    std::string body;
  };
  // The whole response in memory; a longer body fails with
  // kErrResponseTooLarge.
  Result<Fetched> Fetch(const Context& ctx, HttpRequest request,
                        int64_t max_body = int64_t{64} << 20) const;

  const std::shared_ptr<const RequestSender>& sender() const { return sender_; }
  const RedirectRule& redirect_rule() const { return rule_; }
  Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<const RequestSender> sender_;
  RedirectRule rule_;
  Duration timeout_;
};

// "proxy" or "direct" as the sender would send the request; "" for a null
// sender or a sender of another kind.
std::string RequestNetworkRoute(const HttpRequest& request, const RequestSender* sender);

struct NetworkOptions {
  // The process environment and the system resolver when null.
  std::shared_ptr<const TargetPolicy> policy;
  desktopnet::ProxySource proxy;
  OwnPorts* own_ports = &OwnListenPorts();
  // Tests only: the trusted authorities of every transport (see
  // TransportOptions::test_ca_file).
  std::string test_ca_file;
};

// The options of Network::Default(): the process environment's policy and
// proxy, and in test builds the authority ZOLVEX_TEST_CA_FILE names
// (test_authority.h).
NetworkOptions DefaultNetworkOptions();

class Network {
 public:
  explicit Network(NetworkOptions options = {});
  static const Network& Default();

  const TargetPolicy& policy() const { return *policy_; }
  const std::shared_ptr<const TargetPolicy>& shared_policy() const { return policy_; }

  // The sender that picks a transport per request from the context markers.
  std::shared_ptr<const RequestSender> PolicyTransport() const { return policy_transport_; }
  std::shared_ptr<const RequestSender> CustomRelayTransport() const { return relay_; }
  std::shared_ptr<const RequestSender> StrictPublicHTTPSTransport() const { return strict_; }
  // A strict public transport of its own (its own connection pool) whose
  // TLS handshakes are limited to `tls_handshake_timeout`.
  std::shared_ptr<const Transport> NewStrictPublicHTTPSTransport(
      Duration tls_handshake_timeout) const;
  // Where the transports take their proxy from.
  const desktopnet::ProxySource& proxy_source() const { return options_.proxy; }

  RedirectRule OutboundRedirectRule() const;
  RedirectRule StrictPublicRedirectRule() const;

  HttpClient OutboundHTTPClient(Duration timeout) const;
  HttpClient CustomRelayHTTPClient(Duration timeout) const;
  HttpClient StrictPublicHTTPSClient(Duration timeout) const;

 private:
  NetworkOptions options_;
  std::shared_ptr<const TargetPolicy> policy_;
  std::shared_ptr<const Transport> relay_;
  std::shared_ptr<const Transport> strict_;
  std::shared_ptr<const RequestSender> policy_transport_;
};

// The clients of Network::Default().
HttpClient OutboundHTTPClient(Duration timeout);
HttpClient CustomRelayHTTPClient(Duration timeout);
HttpClient StrictPublicHTTPSClient(Duration timeout);

}  // namespace zolvex::outbound
