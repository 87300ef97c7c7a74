/*
 * Builds the outbound client of the managed account service and runs single exchanges through it.
 * DefaultHTTPClient makes two transports that share one target policy, one with the configured
 * proxy and one with none, and puts AuthorizationTransport in front of them. Exchange sends a
 * request through such a client into a CappedSink, which gathers the head and a bounded body.
 * After a failed first attempt, WatchedSink and the connection trace show whether the other side
 * was reached, and the direct transport gets its turn only when it was not.
 */
#include "tasks/managed/client.h"

#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "system/outbound/network_condition.h"
#include "system/outbound/url.h"
#include "tasks/managed/origin.h"

namespace zolvex::managed {
namespace {

// Keeps the first `limit` bytes of the body and then stops the transfer.
inline const Error kErrBodyCapped = Error::New("answer body capped");

class CappedSink final : public outbound::ResponseSink {
 public:
  explicit CappedSink(size_t limit) : limit_(limit) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    head_ = head;
    // A new head starts a new answer, so bytes gathered under an earlier head are dropped.
    body_.clear();
    answered_ = true;
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    // body_ never grows past limit_, so the subtraction cannot wrap. With a limit of 1000, 900
    // bytes held and a piece of 300, room is 100: 100 bytes are appended and the transfer ends. A
    // body of exactly 1000 bytes passes without the error.
    size_t room = limit_ - body_.size();
    if (data.size() > room) {
      body_.append(data.substr(0, room));
      return Fail(kErrBodyCapped);
    }
    body_.append(data);
    return Ok();
  }
  bool answered() const { return answered_; }
  outbound::HttpResponse head_;
  std::string body_;

 private:
  size_t limit_;
  bool answered_ = false;
};

// Tells whether any answer came through the sink, so a failed attempt is
// known to have had no response.
class WatchedSink final : public outbound::ResponseSink {
 public:
  explicit WatchedSink(outbound::ResponseSink& inner) : inner_(inner) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    // Set before the inner sink runs, so an answer that the inner sink rejects still counts as one
    // and rules out a retry.
    answered_ = true;
    return inner_.OnResponse(head);
  }
  Status OnBody(std::string_view data) override { return inner_.OnBody(data); }
  bool answered() const { return answered_; }

 private:
  outbound::ResponseSink& inner_;
  bool answered_ = false;
};

// The environment of the target policy, with the test origin's host
// admitted as a private upstream.
EnvLookup PolicyEnv(EnvLookup env, std::string_view origin) {
  auto parsed = outbound::ParseURL(origin);
  if (!parsed || !IsSafeTestHost(parsed->host)) return env;
  std::string host = ToLowerAscii(parsed->host);
  return [env = std::move(env), host](std::string_view name) {
    std::string value = env ? env(name) : std::string();
    if (name != kEnvZadavuAllowedPrivateUpstreamHosts) return value;
    return Trim(value).empty() ? host : value + "," + host;
  };
}

// Both sources are replaced, because a ProxySource left at its defaults reads the process
// environment and the system settings, and the direct transport could find the same proxy again.
desktopnet::ProxySource NoProxy() {
  desktopnet::ProxySource none;
  none.env = FixedEnv({});
  none.system = [] { return desktopnet::SystemProxySettings{}; };
  return none;
}

}  // namespace

AuthorizationTransport::AuthorizationTransport(
    std::shared_ptr<const outbound::RequestSender> primary,
    std::shared_ptr<const outbound::RequestSender> direct, desktopnet::ProxySource proxy,
    std::function<void()> on_fallback)
    : primary_(std::move(primary)),
      direct_(std::move(direct)),
      proxy_(std::move(proxy)),
      on_fallback_(std::move(on_fallback)) {}

Status AuthorizationTransport::RoundTrip(const Context& ctx, const outbound::HttpRequest& request,
                                         outbound::ResponseSink& sink) const {
  const bool explicit_proxy = desktopnet::ExplicitProxyConfigured(proxy_);
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> proxy, desktopnet::Proxy(proxy_, request.url));
  outbound::TransportTrace trace;
  // The trace is a local of this call, so it is hung on a copy; the direct attempt sends the
  // request as the caller gave it.
  outbound::HttpRequest first = request;
  first.trace = &trace;
  WatchedSink watched(sink);
  Status sent = primary_->RoundTrip(ctx, first, watched);
  // Without a proxy the first attempt was already direct, and repeating it would gain nothing.
  // Past this line `sent` is a failure, so its error can be read.
  if (sent || watched.answered() || !proxy || explicit_proxy) return sent;
  // Asked again after the send, so a proxy set in the environment while the first attempt ran also
  // forbids the direct one.
  if (desktopnet::ExplicitProxyConfigured(proxy_)) return sent;
  if (trace.Result(&sent.error()).connected || ctx.Done()) return sent;
  auto parsed = outbound::ParseURL(request.url);
  if (!parsed || parsed->scheme != "https") return sent;
  if (!ConnectionEstablishmentError(sent.error())) return sent;
  // A streamed body was read by the first attempt and cannot be sent again.
  if (request.body_reader) return sent;
  if (on_fallback_) on_fallback_();
  // The caller's sink has received nothing so far, so it can take this answer from the start. The
  // result is final, whether it succeeds or fails.
  return direct_->RoundTrip(ctx, request, sink);
}

// Names the route of the first attempt; a failed proxy lookup reads as "direct", and a later
// fallback is not reflected.
std::string AuthorizationTransport::NetworkRoute(const outbound::HttpRequest& request) const {
  auto proxy = desktopnet::Proxy(proxy_, request.url);
  return proxy && proxy->has_value() ? "proxy" : "direct";
}

outbound::HttpClient DefaultHTTPClient(ClientOptions options) {
  auto policy = std::make_shared<const outbound::TargetPolicy>(
      PolicyEnv(options.env, options.origin),
      options.lookup ? options.lookup : outbound::SystemHostLookup());
  outbound::TransportOptions primary;
  primary.kind = outbound::TargetKind::kOutbound;
  primary.policy = policy;
  primary.proxy = options.proxy;
  primary.test_ca_file = options.test_ca_file;
  // Copied before `primary` is moved into its transport below; the two differ in the proxy alone.
  outbound::TransportOptions direct = primary;
  direct.proxy = NoProxy();
  auto sender = std::make_shared<const AuthorizationTransport>(
      std::make_shared<const outbound::Transport>(std::move(primary)),
      std::make_shared<const outbound::Transport>(std::move(direct)), options.proxy,
      std::move(options.on_fallback));
  outbound::RedirectRule never = [](const Context&, outbound::HttpRequest&,
                                    const std::vector<outbound::HttpRequest>&) -> Status {
    return Fail(outbound::kErrUseLastResponse);
  };
  return outbound::HttpClient(std::move(sender), std::move(never), kExchangeTimeout);
}

bool ConnectionEstablishmentError(const Error& error) {
  if (error.As<outbound::DialFailure>() != nullptr) return true;
  bool timeout = false;
  error.Walk([&](const Error& link) {
    const auto* c = link.OwnDetail<outbound::NetworkCondition>();
    timeout = c != nullptr && c->timeout;
    return timeout;
  });
  return timeout;
}

Result<Exchanged> Exchange(const outbound::HttpClient& client, const Context& ctx,
                           outbound::HttpRequest request, size_t limit) {
  CappedSink sink(limit);
  Status done = client.Do(ctx, std::move(request), sink);
  // A body cut at the limit is a success as far as the caller is concerned: it gets the head and
  // the first `limit` bytes.
  if (!done && !(done.error().Is(kErrBodyCapped) && sink.answered())) {
    if (!sink.answered()) return Fail(done.error());
    // The head did arrive, so its status travels with the error and callers that judge by status
    // alone can still decide.
    return Fail(Error::WithDetail(BodyReadFailure{sink.head_.status}, "", Error::TextMode::kContext,
                                  &done.error()));
  }
  return Exchanged{std::move(sink.head_), std::move(sink.body_)};
}

}  // namespace zolvex::managed
