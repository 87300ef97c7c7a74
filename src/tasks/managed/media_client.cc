/*
 * Turns a service path into a checked request carrying the key, sends it, and reduces the outcome
 * to one SentExchange of head, body and error. Control runs from Request through Endpoint and
 * ValidURL to Send, which gives SendWith a client that stops at redirects; StorageClient builds
 * the counterpart that follows them. SendWith reports every exchange through Observe, which hands
 * the hook stripped copies instead of the live request and answer. The constructor settles the
 * test-mode flag and the clock, and the methods here only read them.
 */
#include "tasks/managed/media_client.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/url.h"
#include "tasks/managed/media_internal.h"
#include "tasks/managed/origin.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// Applies only when the options bring no client; a supplied client keeps its own timeout.
constexpr Duration kMediaDefaultClientTimeout = std::chrono::seconds(300);
constexpr size_t kMediaMaxStorageRedirects = 9;

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string WithoutQuery(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace

// The clock is chosen from the member options_, because the parameter has already been moved from.
// This relies on options_ being declared before clock_ in the class.
MediaClient::MediaClient(generation::MediaClientSettings settings, MediaClientOptions options)
    : generation::MediaClient(std::move(settings)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &RealClock()) {
  // Plain http only towards a test origin of the managed service on this
  // machine, whatever the settings ask.
  if (Settings().allow_http_test) {
    auto parsed = outbound::ParseURL(Trim(Settings().base_url));
    // An address that does not parse, or that carries user info, leaves the flag false, so such a
    // client stays on the public HTTPS check.
    allow_http_test_ = parsed && !parsed->has_userinfo && IsSafeTestHost(parsed->host);
  }
}

const outbound::Network& MediaClient::network() const {
  return options_.network ? *options_.network : outbound::Network::Default();
}

zolvex::Result<std::string> MediaClient::Endpoint(std::string_view path) const {
  const std::string base = TrimTrailingSlashes(Trim(Settings().base_url));
  auto parsed = outbound::ParseURL(base);
  if (!parsed || parsed->host.empty() || parsed->has_userinfo) return Fail("模型服务地址无效");
  std::string base_path = parsed->path;
  if (!base_path.ends_with("/v1")) base_path = TrimTrailingSlashes(base_path) + "/v1";
  std::string rest(path);
  // Erasing three characters leaves the slash after "/v1", which the loop below strips with any
  // others.
  if (rest.starts_with("/v1/")) rest.erase(0, 3);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  std::string out = parsed->scheme + "://" + parsed->HostForAuthority();
  if (!parsed->port.empty()) out += ":" + parsed->port;
  out += TrimTrailingSlashes(base_path) + "/" + rest;
  // The path comes from the caller, so the joined address is parsed once more before it is handed
  // out.
  auto check = outbound::ParseURL(out);
  if (!check) return Fail(check.error());
  return out;
}

Status MediaClient::ValidURL(const Context& ctx, std::string_view url) const {
  if (!allow_http_test_) {
    auto checked = network().policy().ValidatePublicHTTPSURLContext(ctx, url);
    if (!checked) return Fail(checked.error());
    return Ok();
  }
  // Test mode still goes through the outbound policy; the scheme and user info are then checked
  // here, since plain http has to pass.
  auto checked = network().policy().ValidateOutboundURLContext(ctx, url);
  if (!checked) return Fail(checked.error());
  if (checked->has_userinfo || (checked->scheme != "http" && checked->scheme != "https")) {
    return Fail("媒体地址需要安全的 HTTPS 链接");
  }
  return Ok();
}

zolvex::Result<PreparedRequest> MediaClient::Request(const Context& ctx, std::string_view method,
                                                     std::string_view path,
                                                     const json::value* body) const {
  PreparedRequest out;
  // The address check below and the later send both use this context, so the HTTPS mark has to be
  // set before either.
  out.ctx = allow_http_test_ ? ctx : outbound::WithPublicHTTPS(ctx);
  ZX_ASSIGN_OR_RETURN(std::string url, Endpoint(path));
  ZX_RETURN_IF_ERROR(ValidURL(out.ctx, url));
  outbound::HttpRequest& r = out.request;
  r.method = std::string(method);
  r.url = std::move(url);
  if (body != nullptr) r.body = WriteJson(*body);
  // Channel headers go in first, so the deletions and Set calls below have the last word: a
  // configured Authorization cannot replace the bearer key.
  for (const auto& [name, values] : Settings().headers) {
    const std::string canonical = outbound::CanonicalHeaderKey(name);
    for (const std::string& v : values) r.headers.Add(canonical, v);
  }
  // Keys and body framing belong to a single request, not to channel settings. A caller that needs
  // an idempotency key must add it to the returned request.
  for (std::string_view name :
       {"Idempotency-Key", "X-Idempotency-Key", "Content-Length", "Transfer-Encoding"}) {
    r.headers.Del(name);
  }
  r.headers.Set("Authorization", "Bearer " + Settings().api_key);
  r.headers.Set(kMediaProtocolHeader, kMediaProtocolVersion);
  if (body != nullptr) r.headers.Set("Content-Type", "application/json");
  return out;
}

outbound::HttpClient MediaClient::BaseClient() const {
  if (options_.client) return *options_.client;
  return network().OutboundHTTPClient(kMediaDefaultClientTimeout);
}

SentExchange MediaClient::Send(const PreparedRequest& prepared, int64_t limit) const {
  outbound::HttpClient base = BaseClient();
  outbound::HttpClient no_redirects(
      base.sender(),
      [](const Context&, outbound::HttpRequest&, const std::vector<outbound::HttpRequest>&) {
        // Ends the exchange at the first 3xx answer, which SendWith then turns into a
        // MediaHTTPError because its status is outside 200 to 299.
        return Status(Fail(outbound::kErrUseLastResponse));
      },
      base.timeout());
  return SendWith(no_redirects, prepared, limit);
}

SentExchange MediaClient::SendWith(const outbound::HttpClient& client,
                                   const PreparedRequest& prepared, int64_t limit) const {
  const TimePoint started = clock_->Now();
  LimitedBodySink sink(limit);
  Status sent = client.Do(prepared.ctx, prepared.request, sink);
  SentExchange out;
  out.head = sink.head();
  if (!out.head) {
    out.error = sent ? Error::New("媒体服务没有响应") : sent.error();
    Observe(prepared, nullptr, {}, started, out.error, false);
    return out;
  }
  out.body = std::move(sink.body());
  // The order of these tests decides which error is reported: an oversized answer counts as too
  // large whatever its status or the send's own result, and a broken transfer comes before the
  // status.
  if (sink.over()) {
    out.error = Error::New(kMediaAnswerTooLarge);
  } else if (!sent) {
    out.error = sent.error();
  } else if (out.head->status < 200 || out.head->status > 299) {
    failure::MediaHTTPError e;
    e.status_code = out.head->status;
    e.task_error = DecodeMediaErrorEnvelope(out.body);
    if (e.task_error.message.empty()) {
      e.task_error.message =
          "媒体服务请求未能确认（HTTP " + std::to_string(out.head->status) + "）";
    }
    // Copied, not moved, because the observer and the caller still read out.body.
    e.body = out.body;
    e.request_id = out.head->headers.Get("X-Request-Id");
    out.error = failure::NewMediaHTTPError(std::move(e));
  }
  Observe(prepared, &*out.head, out.body, started, out.error, false);
  return out;
}

outbound::HttpClient MediaClient::StorageClient(std::string redirect_message) const {
  outbound::HttpClient base = BaseClient();
  return outbound::HttpClient(
      base.sender(),
      [this, message = std::move(redirect_message)](
          const Context& ctx, outbound::HttpRequest& next,
          const std::vector<outbound::HttpRequest>& via) -> Status {
        // The tenth redirect arrives with ten earlier requests in via, and 10 > 9 fails it.
        if (via.size() > kMediaMaxStorageRedirects) return Fail(message);
        // Headers are dropped before the target is checked, and on every hop, even one that stays
        // on the same host.
        next.headers = outbound::Headers();
        next.secret_headers.clear();
        return ValidURL(ctx, next.url);
      },
      base.timeout());
}

void MediaClient::Observe(const PreparedRequest& prepared, const outbound::HttpResponse* head,
                          std::string_view body, TimePoint started, const std::optional<Error>& err,
                          bool storage) const {
  const auto& hook = Settings().hooks.observe;
  // Without a hook no copies of the request or body are made.
  if (!hook) return;
  outbound::HttpRequest shown = ObservableRequest(prepared.request, storage);
  std::optional<outbound::HttpResponse> shown_head;
  if (head != nullptr) shown_head = ObservableResponse(*head);
  // The hook gets pointers and views into data of this call, so it must copy whatever it wants to
  // keep.
  hook(shown, prepared.ctx, shown_head ? &*shown_head : nullptr, body, started, err);
}

std::string MediaClient::LastTaskID() const {
  std::lock_guard lock(last_task_mu_);
  return last_task_id_;
}

namespace {

// Every client it makes shares the workspace's options (clock, network).
class WorkspaceMediaClients final : public generation::MediaClientFactory {
 public:
  explicit WorkspaceMediaClients(MediaClientOptions options) : options_(std::move(options)) {}
  std::shared_ptr<generation::MediaClient> Make(
      generation::MediaClientSettings settings) const override {
    // Copies the options, so the factory can make any number of clients.
    return std::make_shared<MediaClient>(std::move(settings), options_);
  }

 private:
  MediaClientOptions options_;
};

}  // namespace

std::shared_ptr<const generation::MediaClientFactory> MediaClientFactoryFor(
    MediaClientOptions options) {
  return std::make_shared<WorkspaceMediaClients>(std::move(options));
}

outbound::HttpRequest ObservableRequest(const outbound::HttpRequest& request, bool drop_query) {
  // Built up from an empty request, so fields not named here, such as secret_headers, never reach
  // the hook.
  outbound::HttpRequest out;
  out.method = request.method;
  out.url = drop_query ? WithoutQuery(request.url) : request.url;
  for (const auto& [name, value] : request.headers.entries()) {
    // Lower case makes the substring tests match any spelling: "X-Api-Key" is caught by "api-key".
    const std::string lower = ToLowerAscii(name);
    if (outbound::IsCredentialHeader(name) || lower == "set-cookie" ||
        lower.find("api-key") != std::string::npos || lower.find("apikey") != std::string::npos) {
      continue;
    }
    out.headers.Add(name, value);
  }
  // A streamed body is shown by its length alone; a body held in memory is copied and its length
  // field stays 0.
  if (!request.body_reader) out.body = request.body;
  out.body_length = request.body_reader ? request.body_length : 0;
  return out;
}

outbound::HttpResponse ObservableResponse(const outbound::HttpResponse& response) {
  outbound::HttpResponse out = response;
  out.url = WithoutQuery(response.url);
  out.headers = outbound::Headers();
  for (const auto& [name, value] : response.headers.entries()) {
    const std::string lower = ToLowerAscii(name);
    if (lower == "set-cookie" || outbound::IsCredentialHeader(name)) continue;
    // A redirect target can carry a signature in its query, so Location is cut like the answer's
    // own address.
    out.headers.Add(name, lower == "location" ? WithoutQuery(value) : value);
  }
  return out;
}

}  // namespace zolvex::managed
