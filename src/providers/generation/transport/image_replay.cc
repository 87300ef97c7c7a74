/*
 * Decides whether an image submission may be marked as replayable by asking its endpoint first.
 * Negotiation runs the probe in a loop, and the probe sends a GET built from the submission, stops
 * at the response head and returns the request with or without the mark. The mark is a value in
 * the request's context, read back by the same check that lets marked requests skip the probe. The
 * submission itself is never sent from here.
 */
#include "providers/generation/transport/image_replay.h"

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/transport/transport.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/network_condition.h"
#include "system/outbound/transport.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

// The context finds this value by its type, and the type is local to this file, so the two
// accessors below are the only way to set or read it.
struct ImageReplayProtocolValue {
  std::string protocol;
};

// Ends the probe once its status line and headers are in: the answer's
// body is never read.
inline const Error kErrReplayProbeHeadRead = Error::New("image replay probe answered");

class ReplayProbeHeadSink final : public outbound::ResponseSink {
 public:
  // The head is copied before failing because it is read after the exchange is over. The failure
  // is deliberate: it ends the transfer, and the caller recognises this particular error as a
  // normal finish.
  Status OnResponse(const outbound::HttpResponse& head) override {
    head_ = head;
    return Fail(kErrReplayProbeHeadRead);
  }
  Status OnBody(std::string_view) override { return Fail(kErrReplayProbeHeadRead); }
  const outbound::HttpResponse& head() const { return head_; }

 private:
  outbound::HttpResponse head_;
};

// The probe starts from a full copy of the submission's headers. These would describe a body that
// the GET does not have, or tie the submission's idempotency key to a different request.
constexpr std::string_view kReplayProbeDroppedHeaders[] = {
    "Content-Type", "Content-Length", "Transfer-Encoding", "Idempotency-Key", "X-Idempotency-Key"};

// The submission's address with its last two path segments replaced by
// "models".
zolvex::Result<std::string> ReplayProbeURL(std::string_view submission_url) {
  ZX_ASSIGN_OR_RETURN(outbound::ParsedURL url, outbound::ParseURL(submission_url));
  for (std::string_view suffix : {"/images/generations", "/images/edits"}) {
    if (std::string_view(url.path).ends_with(suffix)) {
      // For example "/v1/images/edits" is cut to "/v1" and becomes "/v1/models". Any prefix before
      // the suffix survives, and a path with neither ending would come back unchanged.
      url.path.resize(url.path.size() - suffix.size());
      url.path += "/models";
      break;
    }
  }
  return url.Href();
}

// A passing failure of the probe, worth asking once more.
bool TransientReplayProbeFailure(const Error& err) {
  if (err.Is(kErrDeadlineExceeded) || err.Is(outbound::kErrEOF) ||
      err.Is(outbound::kErrUnexpectedEOF)) {
    return true;
  }
  const auto* condition = err.As<outbound::NetworkCondition>();
  return condition != nullptr && (condition->timeout || condition->temporary);
}

}  // namespace

Context WithImageReplayProtocol(const Context& ctx, std::string protocol) {
  return ctx.WithValue(ImageReplayProtocolValue{std::move(protocol)});
}

std::string ImageReplayProtocol(const Context& ctx) {
  const auto* v = ctx.Value<ImageReplayProtocolValue>();
  return v ? v->protocol : std::string();
}

bool ImageSubmissionURL(const outbound::HttpRequest& request) {
  if (request.method != "POST" || request.url.empty()) return false;
  // The parse result is tested first in the condition below, since the other tests read through
  // it.
  auto url = outbound::ParseURL(request.url);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_userinfo || url->has_query ||
      url->has_fragment) {
    return false;
  }
  std::string_view path = url->path;
  return path.ends_with("/images/generations") || path.ends_with("/images/edits");
}

bool RecoverableImageEndpoint(const Context& ctx, const outbound::HttpRequest& request) {
  return ImageSubmissionURL(request) && ImageReplayProtocol(ctx) == kImageReplayProtocol;
}

zolvex::Result<ProviderRequest> ProbeImageReplay(const outbound::HttpClient& client,
                                                 const ProviderRequest& request) {
  // Returns without any network traffic for requests that are not image submissions and for those
  // already marked.
  if (!ImageSubmissionURL(request.http) || RecoverableImageEndpoint(request.ctx, request.http)) {
    return request;
  }
  if (request.ctx.Done()) return Fail(request.ctx.Err().error());
  ZX_ASSIGN_OR_RETURN(std::string probe_url, ReplayProbeURL(request.http.url));
  // The derived address goes through the outbound policy before a request is built, so a refused
  // address ends the probe with nothing sent.
  ZX_RETURN_IF_ERROR(ProviderNetwork(request.ctx).policy().ValidateOutboundURL(probe_url));
  // The time limit sits on a child context. When the probe alone runs out of time, the
  // submission's context is still live and another attempt remains possible.
  Context probe_ctx = request.ctx.WithTimeout(kImageReplayProbeTimeout);

  outbound::HttpRequest probe;
  probe.method = "GET";
  probe.url = std::move(probe_url);
  probe.headers = request.http.headers;
  for (std::string_view name : kReplayProbeDroppedHeaders) probe.headers.Del(name);
  probe.secret_headers = request.http.secret_headers;
  outbound::ApplyDefaultOutboundHeaders(&probe);

  // Shares the caller's sender and time-out but replaces its redirect rule: a 3xx becomes the
  // final answer instead of leading the copied credentials to another address.
  outbound::HttpClient no_redirect(
      client.sender(),
      [](const Context&, outbound::HttpRequest&, const std::vector<outbound::HttpRequest>&)
          -> Status { return Fail(outbound::kErrUseLastResponse); },
      client.timeout());
  ReplayProbeHeadSink sink;
  Status sent = no_redirect.Do(probe_ctx, std::move(probe), sink);
  // The sink's own error means the head arrived, so only other errors count as failures. An ended
  // submission context takes precedence over whatever error the probe reported.
  if (!sent && !sent.error().Is(kErrReplayProbeHeadRead)) {
    if (request.ctx.Done()) return Fail(request.ctx.Err().error());
    return Fail(sent.error());
  }
  int status = sink.head().status;
  // The status is judged before the header, so a 302 or 404 leaves the request unmarked even if it
  // announces the protocol.
  if (status < 200 || status > 299) return request;
  ProviderRequest out = request;
  if (sink.head().headers.Get(kImageReplayProtocolHeader) == kImageReplayProtocol) {
    out.ctx = WithImageReplayProtocol(request.ctx, kImageReplayProtocol);
  }
  return out;
}

zolvex::Result<ProviderRequest> NegotiateImageReplay(const outbound::HttpClient& client,
                                                     ProviderRequest request) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < kImageReplayProbeAttempts; ++attempt) {
    auto probed = ProbeImageReplay(client, request);
    if (probed) return probed;
    last = probed.error();
    // Attempts follow each other without a pause. With three attempts of ten seconds each, an
    // endpoint that never answers can hold a submission for about thirty seconds.
    if (request.ctx.Done() || !TransientReplayProbeFailure(*last)) break;
  }
  return Fail(failure::NewRequestPreparationError(failure::NewRequestNotSentError(*last)));
}

zolvex::Result<ProviderRequest> NegotiateImageReplay(ProviderRequest request) {
  // The same guard as in the probe, repeated so that no client is built for requests that need no
  // probe.
  if (!ImageSubmissionURL(request.http) || RecoverableImageEndpoint(request.ctx, request.http)) {
    return request;
  }
  outbound::HttpClient client =
      ProviderNetwork(request.ctx).OutboundHTTPClient(kImageReplayProbeTimeout);
  return NegotiateImageReplay(client, std::move(request));
}

}  // namespace zolvex::generation
