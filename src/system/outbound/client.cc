/*
 * Sends HTTP requests and follows redirects by hand, one RoundTrip per hop. HttpClient::Do wraps
 * the caller's sink in a HopSink, which judges an answer as soon as its head arrives: an ordinary
 * answer streams straight through, while an accepted redirect becomes the request Do sends next.
 * The cross-origin flag and the list of requests already sent belong to Do and are shared by
 * reference with each hop of that call. Network builds its transports around one policy and hands
 * out clients that pair a sender with a redirect rule; PolicySender chooses its transport by the
 * context's markers.
 */
#include "system/outbound/client.h"

#include <optional>

#include "base/kernel/text.h"
#include "system/outbound/errors.h"
#include "system/outbound/test_authority.h"
#include "system/outbound/url.h"

namespace zolvex::outbound {
namespace {

// Ends the body of a redirect answer that is being followed; only its
// first part is read, to keep the connection when it is short.
inline const Error kErrStopRedirectBody = Error::New("redirect body skipped");
// Counted over the whole answer: 65536 bytes pass, and one more makes OnBody fail. That ends the
// transfer of this answer but not the chain.
constexpr size_t kMaxRedirectBody = 64 * 1024;

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host is lowered so that a redirect which differs only in the letter case of the host stays
// within the origin.
std::string OriginOf(const ParsedURL& u) {
  return u.scheme + "://" + ToLowerAscii(u.HostForAuthority()) + ":" +
         std::to_string(u.port_number);
}

// The general sender: one of four transports per request.
class PolicySender final : public RequestSender {
 public:
  PolicySender(std::shared_ptr<const TargetPolicy> policy, desktopnet::ProxySource proxy,
               OwnPorts* own_ports, const std::string& test_ca_file)
      : policy_(policy) {
    // own_ports is handed on as a raw pointer, so the OwnPorts object must outlive every transport
    // built here. The policy is shared and needs no such care.
    auto make = [&](TargetKind kind, bool fresh) {
      TransportOptions o;
      o.kind = kind;
      o.fresh = fresh;
      o.policy = policy;
      o.proxy = proxy;
      o.own_ports = own_ports;
      o.test_ca_file = test_ca_file;
      return std::make_shared<const Transport>(std::move(o));
    };
    outbound_ = make(TargetKind::kOutbound, false);
    fresh_outbound_ = make(TargetKind::kOutbound, true);
    public_ = make(TargetKind::kPublic, false);
    fresh_public_ = make(TargetKind::kPublic, true);
  }

  Status RoundTrip(const Context& ctx, const HttpRequest& request,
                   ResponseSink& sink) const override {
    // The fresh transports close every connection they open themselves, so
    // the request (megabytes, for a job-creating upload) is not copied to
    // ask for it.
    bool fresh = RequiresFreshConnection(ctx);
    if (RequiresPublicHTTPS(ctx)) {
      // Checked before a transport is touched, so a refused address fails with nothing sent. A
      // context with both markers passes through here and then uses fresh_public_.
      ZX_RETURN_IF_ERROR(policy_->ValidatePublicHTTPSURLContext(ctx, request.url));
      return (fresh ? fresh_public_ : public_)->RoundTrip(ctx, request, sink);
    }
    return (fresh ? fresh_outbound_ : outbound_)->RoundTrip(ctx, request, sink);
  }

  // Every transport here shares the one proxy source, so the general one
  // answers for all.
  std::string NetworkRoute(const HttpRequest& request) const override {
    return outbound_->NetworkRoute(request);
  }

 private:
  std::shared_ptr<const TargetPolicy> policy_;
  std::shared_ptr<const Transport> outbound_;
  std::shared_ptr<const Transport> fresh_outbound_;
  std::shared_ptr<const Transport> public_;
  std::shared_ptr<const Transport> fresh_public_;
};

// The redirect to follow from `current` after `head`.
Result<HttpRequest> RedirectRequest(const HttpRequest& current, const HttpResponse& head) {
  auto base = ParseURL(current.url);
  if (!base) return Fail(Error::New("invalid request URL"));
  // Location is resolved against the hop that answered, not against the chain's first address:
  // "/end" sent by a second host stays on that second host.
  auto target = ResolveReference(*base, head.headers.Get("Location"));
  if (!target) return Fail(Error::New("failed to parse Location header"));
  HttpRequest next = current;
  next.url = target->Href();
  bool to_get = head.status == 301 || head.status == 302 || head.status == 303;
  if (to_get && current.method != "GET" && current.method != "HEAD") {
    next.method = "GET";
    next.body.clear();
    // HopSink::OnResponse refuses a next request that still has a reader, so this reset lets a
    // streamed PUT go on as a GET after a 303. After a 307 the reader stays and the chain fails.
    next.body_reader.reset();
    next.body_length = 0;
    next.headers.Del("Content-Type");
    next.headers.Del("Content-Length");
  }
  return next;
}

// The origin of the first request of a chain, looked up only when a
// redirect is followed (most requests have none to follow).
std::string FirstOrigin(const std::string& first_url) {
  auto first = ParseURL(first_url);
  // An unreadable address gives an empty origin. It equals no result of OriginOf, which contains
  // "://", so the chain then counts as having left its origin.
  return first ? OriginOf(*first) : std::string();
}

// Receives one hop: a redirect that is followed is kept from the caller's
// sink, anything else goes through.
class HopSink final : public ResponseSink {
 public:
  HopSink(const Context& ctx, const HttpRequest& current, const std::vector<HttpRequest>& via,
          const RedirectRule& rule, const std::string& first_url, bool& cross_origin,
          ResponseSink& caller)
      : ctx_(ctx),
        current_(current),
        via_(via),
        rule_(rule),
        first_url_(first_url),
        cross_origin_(cross_origin),
        caller_(caller) {}

  Status OnResponse(const HttpResponse& head) override {
    // Without a Location there is nothing to follow, so such an answer is delivered like any
    // other, as is a 304.
    if (!IsRedirectStatus(head.status) || head.headers.Get("Location").empty()) {
      return caller_.OnResponse(head);
    }
    ZX_ASSIGN_OR_RETURN(HttpRequest next, RedirectRequest(current_, head));
    auto target = ParseURL(next.url);
    // Comparing alone would miss a chain from A to B and back to A, where the last hop matches
    // again. The flag is therefore set here and never cleared during the call.
    if (target && OriginOf(*target) != FirstOrigin(first_url_)) cross_origin_ = true;
    if (cross_origin_) {
      // The names are gathered first because Del changes the entries this loop walks over.
      std::vector<std::string> names;
      for (const auto& e : next.headers.entries()) {
        if (IsCredentialHeader(e.first)) names.push_back(e.first);
      }
      names.insert(names.end(), next.secret_headers.begin(), next.secret_headers.end());
      for (const std::string& n : names) next.headers.Del(n);
    }
    // A copy, because Do still holds the current request and extends its own list only once the
    // hop is over. With the answered request included, the rule sees a size of 1 at the first
    // redirect.
    std::vector<HttpRequest> via = via_;
    via.push_back(current_);
    Status allowed = rule_ ? rule_(ctx_, next, via) : Ok();
    if (!allowed && allowed.error().Is(kErrUseLastResponse)) return caller_.OnResponse(head);
    if (!allowed) return allowed;
    // Tested after the rule, so that a rule returning kErrUseLastResponse still gets the redirect
    // as its answer when the body was streamed.
    if (next.body_reader) return Fail(kErrStreamedBodyResent);
    next_ = std::move(next);
    return Ok();
  }

  Status OnBody(std::string_view data) override {
    if (!next_) return caller_.OnBody(data);
    skipped_ += data.size();
    if (skipped_ > kMaxRedirectBody) return Fail(kErrStopRedirectBody);
    return Ok();
  }

  std::optional<HttpRequest>& next() { return next_; }

 private:
  const Context& ctx_;
  const HttpRequest& current_;
  const std::vector<HttpRequest>& via_;
  const RedirectRule& rule_;
  const std::string& first_url_;
  bool& cross_origin_;
  ResponseSink& caller_;
  std::optional<HttpRequest> next_;
  size_t skipped_ = 0;
};

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  std::string lower = ToLowerAscii(name);
  return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization" ||
         lower == "x-api-key" || lower == "x-goog-api-key" || lower == "api-key" ||
         IsCredentialName(lower);
}

HttpClient::HttpClient(std::shared_ptr<const RequestSender> sender, RedirectRule rule,
                       Duration timeout)
    : sender_(std::move(sender)), rule_(std::move(rule)), timeout_(timeout) {}

// The request is taken by value and is itself the chain's current request,
// so a call without redirects moves it no further.
Status HttpClient::Do(const Context& ctx, HttpRequest current, ResponseSink& sink) const {
  // One derived context covers all hops: with a timeout of 10 seconds, a first hop that takes 7
  // leaves 3 for the rest of the chain.
  Context call = timeout_ > Duration::zero() ? ctx.WithTimeout(timeout_) : ctx;
  bool cross_origin = false;
  std::vector<HttpRequest> via;
  while (true) {
    // The chain's first request is the current one until a redirect is
    // followed and the front of `via` from then on: its address is read
    // there rather than copied for every call.
    const std::string& first_url = via.empty() ? current.url : via.front().url;
    HopSink hop(call, current, via, rule_, first_url, cross_origin, sink);
    Status sent = sender_->RoundTrip(call, current, hop);
    // A set next() means the rule accepted the redirect, so a failed transfer such as
    // kErrStopRedirectBody does not matter. Only a call that is cancelled or out of time ends the
    // chain here.
    if (hop.next()) {
      // Whatever happened to the rest of a redirect answer's body, the
      // redirect itself was read and accepted.
      if (!sent && call.Done()) return Fail(call.Err().error());
      // The hop holds references to `current` and `via`, so both may change only now that
      // RoundTrip is over and nothing but its stored next request is read.
      via.push_back(std::move(current));
      current = std::move(*hop.next());
      continue;
    }
    // A context that ended is reported as such instead of the transport error it caused.
    // kErrResponseTooLarge is kept, since the size was the reason even if time ran out as well.
    if (!sent && call.Done() && !sent.error().Is(kErrResponseTooLarge)) {
      return Fail(call.Err().error());
    }
    return sent;
  }
}

Result<HttpClient::Fetched> HttpClient::Fetch(const Context& ctx, HttpRequest request,
                                              int64_t max_body) const {
  BufferSink sink(max_body);
  ZX_RETURN_IF_ERROR(Do(ctx, std::move(request), sink));
  return Fetched{sink.head(), sink.body()};
}

std::string RequestNetworkRoute(const HttpRequest& request, const RequestSender* sender) {
  if (sender == nullptr) return {};
  return sender->NetworkRoute(request);
}

// The copy into options_ has to come before the policy is moved out of `options`. Members are
// initialised in declaration order, so options_ must stay declared ahead of policy_.
Network::Network(NetworkOptions options) : options_(options), policy_(std::move(options.policy)) {
  if (!policy_) policy_ = std::make_shared<const TargetPolicy>();
  options_.policy = policy_;
  auto make = [&](TargetKind kind) {
    TransportOptions o;
    o.kind = kind;
    o.policy = policy_;
    o.proxy = options.proxy;
    o.own_ports = options.own_ports;
    o.test_ca_file = options.test_ca_file;
    return std::make_shared<const Transport>(std::move(o));
  };
  relay_ = make(TargetKind::kCustomRelay);
  strict_ = make(TargetKind::kStrictPublic);
  policy_transport_ = std::make_shared<const PolicySender>(policy_, options.proxy,
                                                           options.own_ports, options.test_ca_file);
}

std::shared_ptr<const Transport> Network::NewStrictPublicHTTPSTransport(
    Duration tls_handshake_timeout) const {
  TransportOptions o;
  o.kind = TargetKind::kStrictPublic;
  o.policy = policy_;
  o.proxy = options_.proxy;
  o.own_ports = options_.own_ports;
  o.test_ca_file = options_.test_ca_file;
  o.tls_handshake_timeout = tls_handshake_timeout;
  return std::make_shared<const Transport>(std::move(o));
}

NetworkOptions DefaultNetworkOptions() {
  NetworkOptions options;
  options.test_ca_file = TestAuthorityFileFromEnvironment();
  return options;
}

const Network& Network::Default() {
  // Initialised once even when threads race for the first call, and never deleted, so code that
  // runs during process exit can still use it.
  static const Network* network = new Network(DefaultNetworkOptions());
  return *network;
}

RedirectRule Network::OutboundRedirectRule() const {
  // Captured as a shared pointer instead of `this`, so a client and its rule stay usable after the
  // Network is gone.
  std::shared_ptr<const TargetPolicy> policy = policy_;
  return [policy](const Context& ctx, HttpRequest& next,
                  const std::vector<HttpRequest>& via) -> Status {
    // `via` includes the request just answered. The first redirect arrives with size 1 and the
    // fourth with 4, which pass; the fifth arrives with 5 and is refused.
    if (via.size() >= 5) return Fail(Error::New("外部服务重定向次数过多"));
    ZX_RETURN_IF_ERROR(policy->ValidateOutboundURLContext(ctx, next.url));
    return Ok();
  };
}

RedirectRule Network::StrictPublicRedirectRule() const {
  std::shared_ptr<const TargetPolicy> policy = policy_;
  return [policy](const Context& ctx, HttpRequest& next,
                  const std::vector<HttpRequest>& via) -> Status {
    if (via.size() >= 5) return Fail(BadAuthRequest("外部资源重定向次数过多"));
    ZX_RETURN_IF_ERROR(policy->ValidateStrictPublicHTTPSURLContext(ctx, next.url));
    return Ok();
  };
}

HttpClient Network::OutboundHTTPClient(Duration timeout) const {
  return HttpClient(policy_transport_, OutboundRedirectRule(), timeout);
}

HttpClient Network::CustomRelayHTTPClient(Duration timeout) const {
  // HopSink consults the rule only for a redirect that has a Location, so a 302 without one still
  // reaches the caller as a normal answer.
  RedirectRule refuse = [](const Context&, HttpRequest&,
                           const std::vector<HttpRequest>&) -> Status {
    return Fail(Error::New("自定义渠道中转不允许重定向"));
  };
  return HttpClient(relay_, refuse, timeout);
}

HttpClient Network::StrictPublicHTTPSClient(Duration timeout) const {
  return HttpClient(strict_, StrictPublicRedirectRule(), timeout);
}

HttpClient OutboundHTTPClient(Duration timeout) {
  return Network::Default().OutboundHTTPClient(timeout);
}
HttpClient CustomRelayHTTPClient(Duration timeout) {
  return Network::Default().CustomRelayHTTPClient(timeout);
}
HttpClient StrictPublicHTTPSClient(Duration timeout) {
  return Network::Default().StrictPublicHTTPSClient(timeout);
}

}  // namespace zolvex::outbound
