#include "providers/generation/transport/transport.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/form_query.h"
#include "providers/generation/transport/provider_request_log.h"
#include "providers/generation/transport/url.h"
#include "providers/generation/transport/video_delivery.h"
#include "providers/providerpreset/endpoint.h"
#include "system/outbound/errors.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/transport.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

struct ProviderDownloadMark {};
struct BinaryNoRedirectMark {};
struct DownloadObserverValue {
  DownloadObserver observe;
};
struct SendClaimValue {
  DispatchHook claim;
};
// A wrapped cause whose text follows the link's own prefix.
struct TransportCause {};

Error WrapTransport(std::string prefix, const Error& cause) {
  return Error::WithDetail(TransportCause{}, prefix + cause.Text(), Error::TextMode::kMessage,
                           &cause);
}

const outbound::Network& NetworkOf(const Context& ctx) { return ProviderNetwork(ctx); }
const Clock& ClockOf(const Context& ctx) { return ProviderClock(ctx); }

std::string TransportOrigin(std::string_view url) {
  auto parsed = outbound::ParseURL(url);
  if (!parsed) return {};
  return parsed->scheme + "://" + ToLowerAscii(parsed->HostForAuthority()) + ":" +
         std::to_string(parsed->port_number);
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// The answers by which a video delivery's expired backup link shows: a
// refusal from another origin than the one asked.
bool RefusesAccess(int status) { return status == 401 || status == 403; }

// Whether the path of an absolute URL ends with "/content", read off the
// text (the path ends at the query or the fragment, and no authority holds
// a "/"), since a parse of every polled URL costs more than the poll's
// own bookkeeping; one pass finds both the path's end and the "://". A URL
// that does not parse is refused before it is sent.
bool PathEndsWithContent(std::string_view url) {
  size_t end = url.size();
  size_t scheme = std::string_view::npos;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '?' || c == '#') {
      end = i;
      break;
    }
    if (scheme == std::string_view::npos && c == ':' && url.substr(i, 3) == "://") scheme = i;
  }
  std::string_view before = url.substr(0, end);
  if (scheme != std::string_view::npos) {
    const size_t path = before.find('/', scheme + 3);
    before = path == std::string_view::npos ? std::string_view() : before.substr(path);
  }
  return before.ends_with("/content");
}

Error ResponseLimitError(int64_t cap) {
  return Error::New("上游响应超过 " + FormatStorageLimit(cap) + " 限制");
}

// Cancels the call's context when no body byte arrived for `idle` on the
// injected clock. Touch moves the limit on; the timer thread sleeps to the
// limit it saw and looks again.
class IdleTimer {
 public:
  IdleTimer(const Clock& clock, Duration idle, Context call)
      : clock_(clock), idle_(idle), call_(std::move(call)), until_(clock.Now() + idle) {
    thread_ = std::jthread([this] { Run(); });
  }
  ~IdleTimer() { Stop(); }

  void Touch() {
    std::lock_guard lock(mu_);
    until_ = clock_.Now() + idle_;
  }
  void Stop() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void Run() {
    while (true) {
      TimePoint until;
      {
        std::lock_guard lock(mu_);
        until = until_;
      }
      if (!clock_.SleepUntil(stop_, until)) return;
      std::lock_guard lock(mu_);
      if (clock_.Now() >= until_) {
        fired_ = true;
        call_.Cancel(kErrDeadlineExceeded);
        return;
      }
    }
  }

  const Clock& clock_;
  Duration idle_;
  Context call_;
  Context stop_ = Context::Background().WithCancel();
  mutable std::mutex mu_;
  TimePoint until_;
  bool fired_ = false;
  std::jthread thread_;
};

struct CallState {
  TransportObservation obs;
  outbound::TransportTrace trace;
  Context ctx = Context::Background();
  bool metered = false;
  std::string channel_id;
  std::shared_ptr<const LimitsPort> limits;
};

// Reads the final response under the cap and hands 2xx chunks on.
class AdmittedSink final : public outbound::ResponseSink {
 public:
  AdmittedSink(CallState& st, int64_t cap, const ChunkConsumer& consumer,
               const DownloadObserver* observer, IdleTimer* timer)
      : st_(st), cap_(cap), consumer_(consumer), observer_(observer), timer_(timer) {}

  // The head's headers are kept once, in the observation, which outlives
  // the sink; the sink keeps the rest of the head.
  Status OnResponse(const outbound::HttpResponse& head) override {
    head_.status = head.status;
    head_.reason = head.reason;
    head_.content_length = head.content_length;
    // The final address is read only to tell an expired backup link.
    if (RefusesAccess(head.status)) {
      head_.url = head.url;
    } else {
      head_.url.clear();
    }
    has_head_ = true;
    TransportObservation& obs = st_.obs;
    obs.headers = head.headers;
    // A view into the observation's headers, which outlive the sink and are
    // not changed after this.
    content_type_ = obs.headers.Find("Content-Type");
    obs.http_status = head.status;
    obs.status_code = head.status;
    obs.declared_response_bytes = head.content_length;
    for (const char* name : {"X-Request-Id", "Request-Id", "X-Oneapi-Request-Id"}) {
      std::string_view found = head.headers.Find(name);
      if (found.empty()) continue;
      std::string id = Trim(found);
      if (!id.empty()) {
        obs.request_id = std::move(id);
        break;
      }
    }
    if (head.content_length > cap_) return Stop(ResponseLimitError(cap_), true);
    if (observer_ != nullptr && *observer_ && Is2xx(head.status)) {
      (*observer_)(0, head.content_length);
    }
    return Ok();
  }

  Status OnBody(std::string_view data) override {
    while (!data.empty()) {
      std::string_view piece = data.substr(0, kResponseChunkBytes);
      data.remove_prefix(piece.size());
      st_.obs.received_bytes += static_cast<int64_t>(piece.size());
      bool ok_status = Is2xx(head_.status);
      if (timer_ != nullptr && ok_status) timer_->Touch();
      if (static_cast<int64_t>(body_.size() + piece.size()) > cap_) {
        return Stop(ResponseLimitError(cap_), true);
      }
      body_.append(piece);
      if (ok_status && consumer_) consumer_(content_type_, piece);
      if (ok_status && observer_ != nullptr && *observer_) {
        (*observer_)(static_cast<int64_t>(body_.size()), head_.content_length);
      }
    }
    return Ok();
  }

  bool has_head() const { return has_head_; }
  // The head without its headers (those are the observation's).
  const outbound::HttpResponse& head() const { return head_; }
  std::string& body() { return body_; }
  std::string_view content_type() const { return content_type_; }
  const std::optional<Error>& stopped() const { return stopped_; }

 private:
  Status Stop(Error err, bool limit) {
    if (limit) st_.obs.outcome = "response_limit";
    stopped_ = err;
    return Fail(std::move(err));
  }

  CallState& st_;
  int64_t cap_;
  const ChunkConsumer& consumer_;
  const DownloadObserver* observer_;
  IdleTimer* timer_;
  outbound::HttpResponse head_;
  bool has_head_ = false;
  std::string body_;
  std::string_view content_type_;
  std::optional<Error> stopped_;
};

void Record(const CallState& st, bool failed) {
  if (!st.metered || !st.limits) return;
  (void)st.limits->RecordChannelResult(st.ctx, st.channel_id, failed);
}

outbound::RedirectRule ChooseRedirectRule(const Context& ctx, const outbound::Network& network) {
  if (IsBinaryNoRedirect(ctx)) {
    return [](const Context&, outbound::HttpRequest&, const std::vector<outbound::HttpRequest>&) {
      return Status(Fail(outbound::kErrUseLastResponse));
    };
  }
  outbound::RedirectRule base = network.OutboundRedirectRule();
  if (!IsProviderDownload(ctx)) return base;
  auto cross = std::make_shared<bool>(false);
  return [base, cross](const Context& c, outbound::HttpRequest& next,
                       const std::vector<outbound::HttpRequest>& via) -> Status {
    ZX_RETURN_IF_ERROR(base(c, next, via));
    if (!*cross && !via.empty() && TransportOrigin(next.url) != TransportOrigin(via.front().url)) {
      *cross = true;
    }
    if (*cross) {
      next.headers = outbound::Headers();
      next.secret_headers.clear();
      outbound::ApplyDefaultOutboundHeaders(&next);
    }
    return Ok();
  };
}

bool UnsentMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// A write the call log would file as a create: the kind the runner named,
// or, when it named none, the kind its method and path give. Such a request
// may start a paid provider job.
bool CreatesProviderJob(const Context& ctx, const outbound::HttpRequest& request) {
  if (!UnsentMethod(request.method)) return false;
  std::string kind = Trim(CanonicalCallMeta(ctx).request_kind);
  if (kind.empty()) {
    auto parsed = outbound::ParseURL(request.url);
    kind = ProviderRequestKind(request.method, parsed ? std::string_view(parsed->path) : "");
  }
  return kind == "create";
}

// The peer ended the connection after the request went out and before any
// answer: it may have read the request and acted on it.
bool AnswerLost(const Error& err) {
  return err.Is(outbound::kErrEOF) || err.Is(outbound::kErrUnexpectedEOF) ||
         outbound::IsConnectionInterrupted(err);
}

// Sends the admitted request and reads its reply (steps after admission).
zolvex::Result<BinaryReply> SendAndRead(CallState& st, outbound::HttpRequest& request, int64_t cap,
                                        Duration timeout, const ChunkConsumer& consumer,
                                        const DispatchHook& hook) {
  Context ctx = st.ctx;
  Duration idle = VideoDeliveryIdle(ctx);
  const bool video_delivery = idle > Duration::zero();
  if (video_delivery) {
    VideoProviderCredentials creds = VideoCredentialsFromContext(ctx);
    if (!creds.values.empty() && !SameProviderOrigin(creds.origin, request.url)) {
      request.url = StripVideoCredentialQuery(request.url, creds.values);
    }
  }
  const outbound::Network& network = NetworkOf(ctx);
  const std::string method = request.method;
  // The check looks the name up before any connection: a failed lookup
  // here has sent nothing, as one in the transport has. Its refusals keep
  // their own wording, which names the policy rather than the network.
  if (Status checked = network.policy().CheckOutboundURLContext(ctx, request.url); !checked) {
    Error err = checked.error();
    if (UnsentMethod(method) && err.As<outbound::DNSResolutionError>() != nullptr) {
      err = failure::NewRequestNotSentError(err);
    }
    return Fail(std::move(err));
  }
  outbound::ApplyDefaultOutboundHeaders(&request);

  outbound::HttpClient client(network.PolicyTransport(), ChooseRedirectRule(ctx, network), timeout);

  ZX_RETURN_IF_ERROR(ctx.Err());

  // libcurl sends a request again on a new connection when a reused one
  // ends before any answer, and no option turns that off. A job-creating
  // request therefore never rides a reused connection: a lost answer then
  // stays lost instead of becoming a second job.
  const bool creates_job = CreatesProviderJob(ctx, request);
  // The hooks run once the connection is ready, so a call that cannot
  // connect leaves no record of a send. Their own error is the call's, as
  // it stands: it is not a network failure to be read as "not sent".
  const DispatchHook* claim = nullptr;
  if (const auto* value = ctx.Value<SendClaimValue>(); value && creates_job) claim = &value->claim;
  bool hook_failed = false;
  if (hook || claim) {
    request.before_write = [&hook, claim, &hook_failed]() -> Status {
      for (const DispatchHook* h : {claim, &hook}) {
        if (h == nullptr || !*h) continue;
        if (Status s = (*h)(); !s) {
          hook_failed = true;
          return s;
        }
      }
      return Ok();
    };
  }
  Context call = creates_job ? outbound::WithFreshConnection(ctx) : ctx;
  std::unique_ptr<IdleTimer> timer;
  if (video_delivery) {
    call = call.WithCancel();
    timer = std::make_unique<IdleTimer>(ClockOf(ctx), idle, call);
  }
  st.obs.transport_route = outbound::RequestNetworkRoute(request, network.PolicyTransport().get());

  const auto* observer_value = ctx.Value<DownloadObserverValue>();
  const DownloadObserver* observer = observer_value ? &observer_value->observe : nullptr;
  AdmittedSink sink(st, cap, consumer, observer, timer.get());
  // Read only to tell an expired backup link of a video delivery, or the
  // managed service's refusal of an image request it never started.
  const std::string first_url = video_delivery || method == "POST" ? request.url : std::string();
  Status sent = client.Do(call, std::move(request), sink);

  // The idle exit: a fired timer while the caller is still waiting is the
  // plain deadline error, never the cancellation of the derived context.
  auto idle_exit = [&](Error err) -> Error {
    if (timer) {
      timer->Stop();
      if (timer->Fired() && !ctx.Done()) err = kErrDeadlineExceeded;
      call.Cancel();
    }
    return err;
  };

  if (!sent) {
    Error err = sink.stopped() ? *sink.stopped() : sent.error();
    // The channel was never asked, so its circuit learns nothing.
    if (hook_failed) return Fail(idle_exit(std::move(err)));
    if (!sink.has_head()) {
      outbound::TransportTrace::Outcome outcome = st.trace.Result(&err);
      Record(st, !err.Is(kErrCanceled));
      if (!outcome.connected && UnsentMethod(method)) {
        err = failure::NewRequestNotSentError(err);
      } else if (outcome.connected && creates_job && AnswerLost(err)) {
        err = failure::NewSubmissionUnknownError(err);
      }
    }
    return Fail(idle_exit(std::move(err)));
  }
  if (timer) {
    timer->Stop();
    call.Cancel();
  }
  if (static_cast<int64_t>(sink.body().size()) > cap) {
    st.obs.outcome = "response_limit";
    return Fail(ResponseLimitError(cap));
  }
  const outbound::HttpResponse& head = sink.head();
  if (!Is2xx(head.status)) {
    st.obs.body = sink.body();
    Record(st, head.status >= 500);
    failure::HTTPError http{
        .request_id = st.obs.request_id,
        .status_code = head.status,
        .status = head.StatusLine(),
        .body = sink.body(),
        .retry_after = ParseRetryAfter(st.obs.headers.Find("Retry-After"), ClockOf(ctx).Now()),
        .idempotency_replayed =
            ToLowerAscii(Trim(st.obs.headers.Find("Idempotency-Replayed"))) == "true",
    };
    Error err = failure::NewHTTPError(std::move(http));
    if (GatewayReferenceNotSubmitted(method, first_url, head.url, head.status, st.obs.body)) {
      err = failure::NewRequestPreparationError(err);
    } else if (video_delivery && RefusesAccess(head.status) && !head.url.empty() &&
               TransportOrigin(head.url) != TransportOrigin(first_url)) {
      err = failure::NewVideoBackupLinkExpiredError(err);
    }
    return Fail(std::move(err));
  }
  Record(st, false);
  return BinaryReply{std::move(sink.body()), std::string(sink.content_type())};
}

zolvex::Result<BinaryReply> Admit(CallState& st, outbound::HttpRequest& request,
                                  const ChunkConsumer& consumer, const DispatchHook& hook) {
  Duration timeout = GenerationRequestTimeout(st.ctx, request);
  int64_t cap = kMaxResponseBytes;
  std::function<void()> release;
  struct Releaser {
    std::function<void()>& fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{release};
  // Read in place: the context that holds it outlives this call.
  if (const CallRuntime* stored = StoredRuntime(st.ctx); stored != nullptr && stored->limits) {
    const CallRuntime& runtime = *stored;
    st.limits = runtime.limits;
    st.channel_id = runtime.call.channel_id;
    st.metered = std::string_view(runtime.call.request_kind) != "download";
    auto bytes = runtime.limits->GeneratedFileBytes(st.ctx);
    if (!bytes) return Fail(WrapTransport("读取生成资源限制失败：", bytes.error()));
    cap = *bytes;
    st.obs.response_limit_bytes = cap;
    if (st.metered) {
      auto open = runtime.limits->CircuitOpen(st.ctx, st.channel_id);
      if (!open) return Fail(WrapTransport("读取渠道熔断状态失败：", open.error()));
      if (*open) return Fail(failure::NewCircuitOpenError());
    }
    std::string slot_key = st.channel_id;
    if (slot_key.empty()) {
      auto parsed = outbound::ParseURL(request.url);
      slot_key = "custom:" + ToLowerAscii(parsed ? parsed->HostPort() : std::string());
    }
    auto slot = runtime.limits->AcquireChannelSlot(st.ctx, st.channel_id, slot_key,
                                                   timeout + kSlotLeaseExtra);
    st.ctx = WithRuntimeLimit(st.ctx, runtime,
                              slot ? slot->concurrency_limit : runtime.call.concurrency_limit);
    st.obs.request_context = st.ctx;
    if (!slot) return Fail(slot.error());
    release = std::move(slot->release);
  }
  return SendAndRead(st, request, cap, timeout, consumer, hook);
}

}  // namespace

Context WithSendClaim(const Context& ctx, DispatchHook claim) {
  return ctx.WithValue(SendClaimValue{std::move(claim)});
}

Status ClaimSend(const Context& ctx) {
  const auto* value = ctx.Value<SendClaimValue>();
  if (value == nullptr || !value->claim) return Ok();
  return value->claim();
}

Context WithProviderTransportEnv(const Context& ctx, ProviderTransportEnv env) {
  return ctx.WithValue(env);
}

const outbound::Network& ProviderNetwork(const Context& ctx) {
  const auto* env = ctx.Value<ProviderTransportEnv>();
  if (env != nullptr && env->network != nullptr) return *env->network;
  return outbound::Network::Default();
}

const Clock& ProviderClock(const Context& ctx) {
  const auto* env = ctx.Value<ProviderTransportEnv>();
  if (env != nullptr && env->clock != nullptr) return *env->clock;
  return RealClock();
}

Context WithProviderDownload(const Context& ctx) { return ctx.WithValue(ProviderDownloadMark{}); }
bool IsProviderDownload(const Context& ctx) { return ctx.Value<ProviderDownloadMark>() != nullptr; }
Context WithBinaryNoRedirect(const Context& ctx) { return ctx.WithValue(BinaryNoRedirectMark{}); }
bool IsBinaryNoRedirect(const Context& ctx) { return ctx.Value<BinaryNoRedirectMark>() != nullptr; }
Context WithDownloadObserver(const Context& ctx, DownloadObserver observer) {
  return ctx.WithValue(DownloadObserverValue{std::move(observer)});
}
DownloadObserver DownloadObserverFromContext(const Context& ctx) {
  const auto* value = ctx.Value<DownloadObserverValue>();
  return value ? value->observe : DownloadObserver();
}

zolvex::Result<BinaryReply> DoBinaryWithAdmission(const Context& ctx, outbound::HttpRequest request,
                                                  const ChunkConsumer& consumer,
                                                  const DispatchHook& hook) {
  CallState st;
  st.ctx = ctx;
  st.obs.started_at = ClockOf(ctx).Now();
  st.obs.response_limit_bytes = kMaxResponseBytes;
  st.obs.declared_response_bytes = -1;
  st.obs.request_context = ctx;
  // What TransportTrace::Attach does, on the request in place.
  st.trace.SetPhase(outbound::TransportTrace::Phase::kNone);
  request.trace = &st.trace;
  st.obs.request = std::make_shared<const outbound::HttpRequest>(request);

  // The steps below take the request by reference: it is sent from here.
  zolvex::Result<BinaryReply> out = Admit(st, request, consumer, hook);

  // The one report of the call, on every path.
  const Error* err = out ? nullptr : &out.error();
  outbound::TransportTrace::Outcome outcome = st.trace.Result(err);
  st.obs.dispatched = outcome.connected;
  st.obs.transport_phase = outcome.phase;
  if (err != nullptr) st.obs.err = *err;
  if (const CallRuntime* runtime = StoredRuntime(st.ctx); runtime != nullptr && runtime->receipts) {
    // The reply's body is lent to the report and taken back: the port reads
    // it during the call and copies what it keeps.
    const bool lent = st.obs.body.empty() && out;
    if (lent) st.obs.body = std::move(out->body);
    runtime->receipts->Observe(st.obs);
    if (lent) out->body = std::move(st.obs.body);
  }
  return out;
}

Duration GenerationRequestTimeout(const Context& ctx, const outbound::HttpRequest& request) {
  Duration base = kHTTPTimeout;
  if (auto left = ctx.Remaining(); left && *left > Duration::zero()) base = *left;
  // Views: a test against a literal is then a length and a memcmp.
  if (std::string_view(request.method) != "GET") return base;
  base = std::min(base, kHTTPTimeout);
  const CallRuntime* runtime = StoredRuntime(ctx);
  if (runtime != nullptr && std::string_view(runtime->call.request_kind) != "download" &&
      !PathEndsWithContent(request.url)) {
    base = std::min(base, kShortGetTimeout);
  }
  return base;
}

Duration ParseRetryAfter(std::string_view value, TimePoint now) {
  std::string text(Trim(value));
  if (text.empty()) return Duration::zero();
  // A wait is held at the last instant a time point can name, so that the
  // caller's now + wait stays a time after now rather than wrapping into
  // the past (which would retry at once).
  const Duration longest = now < TimePoint::max() ? TimePoint::max() - now : Duration::zero();
  const int64_t longest_seconds = std::chrono::duration_cast<std::chrono::seconds>(longest).count();
  bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    std::string_view n(text);
    while (n.size() > 1 && n.front() == '0') n.remove_prefix(1);
    if (n == "0") return Duration::zero();
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), seconds);
    if (ec != std::errc() || end != n.data() + n.size() || seconds >= longest_seconds)
      return longest;
    return std::chrono::seconds(seconds);
  }
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    const int64_t at = timegm(&tm);
    const int64_t from =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (at <= from) return Duration::zero();
    if (at - from >= longest_seconds) return longest;
    const TimePoint when = std::chrono::system_clock::from_time_t(static_cast<time_t>(at));
    if (when <= now) return Duration::zero();
    return std::chrono::duration_cast<Duration>(when - now);
  }
  return Duration::zero();
}

Context::MonoTime PollingDeadline(const Context& ctx) {
  if (auto deadline = ctx.Deadline()) return *deadline;
  return std::chrono::steady_clock::now() + kVideoPollTimeout;
}

zolvex::Result<int64_t> GeneratedFileLimit(const Context& ctx) {
  auto [runtime, has_runtime] = RuntimeFromContext(ctx);
  if (has_runtime && runtime.limits) return runtime.limits->GeneratedFileBytes(ctx);
  return kMaxResponseBytes;
}

std::string FormatStorageLimit(int64_t bytes) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + "GB";
  return std::to_string(bytes >> 20) + "MB";
}

bool GatewayReferenceNotSubmitted(std::string_view method, std::string_view request_url,
                                  std::string_view reply_url, int status, std::string_view body) {
  constexpr size_t kMaxRefusalBytes = 16384;
  if (method != "POST" || status != 503 || body.size() > kMaxRefusalBytes) return false;
  if (request_url.empty() || reply_url.empty()) return false;
  if (!providerpreset::IsZolvexEndpoint(request_url) ||
      !providerpreset::IsZolvexEndpoint(reply_url)) {
    return false;
  }
  auto parsed = outbound::ParseURL(request_url);
  if (!parsed) return false;
  const std::string_view path = parsed->path;
  if (!path.ends_with("/images/edits") && !path.ends_with("/images/generations")) return false;
  auto reply = ParseJsonObject(body);
  if (!reply) return false;
  const json::value* error = reply->if_contains("error");
  if (error == nullptr || !error->is_object()) return false;
  const json::value* code = error->get_object().if_contains("code");
  if (code == nullptr || !code->is_string() ||
      code->get_string() != "image_reference_upload_failed") {
    return false;
  }
  const json::value* metadata = error->get_object().if_contains("metadata");
  if (metadata == nullptr || !metadata->is_object()) return false;
  const json::value* state = metadata->get_object().if_contains("submission_state");
  return state != nullptr && state->is_string() && state->get_string() == "not_submitted";
}

std::string StripVideoCredentialQuery(std::string_view url,
                                      const std::vector<std::string>& values) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  size_t hash = url.find('#', q);
  std::string_view query =
      url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string kept;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string decoded = QueryUnescape(raw);
    bool secret = std::any_of(values.begin(), values.end(), [&](const std::string& v) {
      return !Trim(v).empty() && (v == raw || v == decoded);
    });
    if (secret) continue;
    if (!kept.empty()) kept += '&';
    kept.append(pair);
  }
  std::string out(url.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

}  // namespace zolvex::generation
