/*
 * Fetches a video result into a local file or into memory. ExecuteVideoRequestToFile picks the
 * route: a GET without a body goes through GetResumableVideoFile, other requests through
 * RequestToContentFile, and both settle a byte limit and a channel slot before sending through
 * OpenVideoDownloadResponse. That function puts ObservedBody in front of the receiving sink, so
 * accepted answers flow on while the start of a refused body is kept for the error. The context
 * carries what these steps share: partial path, runtime, credentials and progress observer.
 * videoDownloadReporter turns the observer's samples into delivery reports.
 */
#include "providers/generation/delivery/video_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/kernel/files.h"
#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/media.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/url.h"
#include "providers/generation/transport/video_delivery.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/transport.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;

// The type itself is the lookup key: ctx.Value finds the path by this struct, so it must stay
// distinct from other context values.
struct VideoDownloadPartialValue {
  std::string path;
};

// The provider transport's reader of a plain GET during a download.
zolvex::Result<BinaryReply> ReadIntoPartial(ProviderRequest request) {
  // Copied out before the move below, because the path lives in the request's context and the
  // order in which arguments are evaluated is not fixed.
  std::string partial = VideoDownloadPartialPath(request.ctx);
  return GetResumableVideoBinary(std::move(request), partial);
}

// Stops the transfer of an error body once enough of it is kept.
const Error kErrVideoErrorBodyKept = Error::New("video error body kept");

// Joins scheme, lowercased host and port number so that origins compare as plain strings. A URL
// that does not parse gives an empty string, which differs from the origin of a URL that does.
std::string DownloadOrigin(std::string_view url) {
  auto parsed = outbound::ParseURL(url);
  if (!parsed) return {};
  return parsed->scheme + "://" + ToLowerAscii(parsed->HostForAuthority()) + ":" +
         std::to_string(parsed->port_number);
}

// A blank path is skipped, since appending the suffix would otherwise name a file called ".json"
// in the working directory. Errors are dropped: the sidecar or the partial may simply not exist.
void RemovePartialFiles(const std::string& partial) {
  if (Trim(partial).empty()) return;
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(partial + ".json", ec);
}

std::function<void()> NoCleanup() {
  return [] {};
}

// The generated-file limit of the call, made smaller by a positive cap.
zolvex::Result<int64_t> VideoLimit(const Context& ctx, int64_t cap) {
  ZX_ASSIGN_OR_RETURN(int64_t limit, GeneratedFileLimit(ctx));
  // The cap can only lower the limit. With a limit of 100, a cap of 30 gives 30, while a cap of 0
  // or 300 leaves 100.
  if (cap > 0 && cap < limit) limit = cap;
  if (limit < 1) return Fail(outbound::kErrRemoteTooLarge);
  return limit;
}

// One channel slot for the transfer, when the call has a limits port. The
// request's context then carries the slot's concurrency limit.
struct HeldSlot {
  // Empty while no slot is held, so the destructor does nothing for calls without a limits port.
  // Declare the holder in the function that does the transfer: the slot is given back on each way
  // out of it.
  std::function<void()> release;
  ~HeldSlot() {
    if (release) release();
  }
};

// Changes the request only after the slot is granted. On failure both the request's context and
// the holder stay as they were.
Status TakeVideoSlot(ProviderRequest& request, HeldSlot& held) {
  auto [runtime, has_runtime] = RuntimeFromContext(request.ctx);
  if (!has_runtime || !runtime.limits) return Ok();
  std::string key = runtime.call.channel_id;
  // Without a channel id, transfers are grouped by host and port under a "custom:" key, so
  // downloads from one host share a key.
  if (key.empty()) {
    auto parsed = outbound::ParseURL(request.http.url);
    key = "custom:" + ToLowerAscii(parsed ? parsed->HostPort() : std::string());
  }
  // The time left to the polling deadline: the context's, or an hour.
  std::optional<Duration> left = request.ctx.Remaining();
  // A deadline already past counts as zero, never as a negative time. With 90 s left the call
  // below gets 90 s plus kSlotLeaseExtra, and with none left just kSlotLeaseExtra.
  Duration wait = left ? std::max(*left, Duration::zero()) : Duration(kVideoPollTimeout);
  ZX_ASSIGN_OR_RETURN(ChannelSlot slot,
                      runtime.limits->AcquireChannelSlot(request.ctx, runtime.call.channel_id, key,
                                                         wait + kSlotLeaseExtra));
  held.release = std::move(slot.release);
  // The runtime is copied and put into a derived context, so the caller's own context keeps its
  // former concurrency limit.
  CallRuntime admitted = runtime;
  admitted.call.concurrency_limit = slot.concurrency_limit;
  request.ctx = WithRuntime(request.ctx, std::move(admitted));
  return Ok();
}

// Counts the body, keeps an error page (up to 64 KiB) and passes a 2xx or
// 416 answer on to the resumable download's sink. The observation is
// reported once, by Close.
class ObservedBody final : public outbound::ResponseSink {
 public:
  // Both references are borrowed: the observation and the inner sink must outlive this object.
  ObservedBody(TransportObservation& obs, outbound::ResponseSink& inner)
      : obs_(obs), inner_(inner) {}

  Status OnResponse(const outbound::HttpResponse& head) override {
    head_ = head;
    obs_.headers = head.headers;
    obs_.status_code = head.status;
    obs_.http_status = head.status;
    obs_.declared_response_bytes = head.content_length;
    // The first header with a non-blank value wins, so Request-Id is looked at only when
    // X-Request-Id is missing or blank.
    for (const char* name : {"X-Request-Id", "Request-Id"}) {
      std::string id = Trim(head.headers.Get(name));
      if (!id.empty()) {
        obs_.request_id = id;
        break;
      }
    }
    // A 416 concerns the requested range, so the resumable download has to see it and decide about
    // its partial file. It is not turned into an error here.
    passing_ = (head.status >= 200 && head.status <= 299) || head.status == 416;
    answered_ = true;
    if (passing_) return inner_.OnResponse(head);
    return Ok();
  }

  // Received bytes are counted for accepted and refused answers alike, including bytes of an error
  // body that no longer fit and are not kept.
  Status OnBody(std::string_view data) override {
    obs_.received_bytes += static_cast<int64_t>(data.size());
    if (passing_) return inner_.OnBody(data);
    // Cannot underflow, because the kept body never grows past the limit. With 65000 bytes kept,
    // room is 536, so a chunk of 1000 adds 536 and the total reaches 65536.
    size_t room = static_cast<size_t>(kVideoErrorBodyBytes) - error_body_.size();
    error_body_.append(data.substr(0, room));
    // Failing is how a sink ends the transfer early. OpenVideoDownloadResponse does not report
    // this error: for a refused answer it builds its own from the head and the kept body.
    if (error_body_.size() >= static_cast<size_t>(kVideoErrorBodyBytes)) {
      return Fail(kErrVideoErrorBodyKept);
    }
    return Ok();
  }

  // False means that no response head arrived, in which case passing() is false too. Check this
  // one first to tell a failed connection from a refused answer.
  bool answered() const { return answered_; }
  bool passing() const { return passing_; }
  const outbound::HttpResponse& head() const { return head_; }
  const std::string& error_body() const { return error_body_; }

 private:
  TransportObservation& obs_;
  outbound::ResponseSink& inner_;
  outbound::HttpResponse head_;
  bool answered_ = false;
  bool passing_ = false;
  std::string error_body_;
};

// Completes the observation with the outcome and hands it to the receipts port, if the call has
// one. Each way out of OpenVideoDownloadResponse calls it exactly once.
void Observe(const Context& ctx, TransportObservation& obs, const outbound::TransportTrace& trace,
             const std::optional<Error>& err) {
  const Error* e = err ? &*err : nullptr;
  outbound::TransportTrace::Outcome outcome = trace.Result(e);
  obs.dispatched = outcome.connected;
  obs.transport_phase = outcome.phase;
  obs.err = err;
  auto [runtime, has_runtime] = RuntimeFromContext(ctx);
  if (has_runtime && runtime.receipts) runtime.receipts->Observe(obs);
}

// Writes a non-GET answer's body into the content file, stopping above
// the limit.
class ContentFileSink final : public outbound::ResponseSink {
 public:
  // The descriptor is borrowed. RequestToContentFile opens and closes it, and the sink must not be
  // used after that.
  ContentFileSink(int fd, int64_t limit) : fd_(fd), limit_(limit) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    content_type_ = head.headers.Get("Content-Type");
    // A declared length above the limit fails before a byte is written. OnBody still counts, since
    // the declared length alone does not bound what arrives.
    if (head.content_length > limit_) return Fail(outbound::kErrRemoteTooLarge);
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    // Counted before writing, so the file never exceeds the limit. With a limit of 100 and 80
    // bytes written, a chunk of 30 fails and leaves 80 on disk; a chunk of 20 is accepted.
    written_ += static_cast<int64_t>(data.size());
    if (written_ > limit_) return Fail(outbound::kErrRemoteTooLarge);
    // A write may take only part of the data or be interrupted by a signal, so the loop goes on
    // with the remainder until the chunk is used up.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::Errno("write video content file"));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  const std::string& content_type() const { return content_type_; }

 private:
  int fd_;
  int64_t limit_;
  int64_t written_ = 0;
  std::string content_type_;
};

zolvex::Result<VideoFile> RequestToContentFile(ProviderRequest request) {
  ZX_ASSIGN_OR_RETURN(int64_t limit, VideoLimit(request.ctx, 0));
  HeldSlot slot;
  ZX_RETURN_IF_ERROR(TakeVideoSlot(request, slot));
  fs::path dir = fs::path(VideoDownloadPartialPath(request.ctx)).parent_path();
  // A bare file name has no parent path, and the working directory stands in for it.
  if (dir.empty()) dir = ".";
  ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  ZX_ASSIGN_OR_RETURN(CreatedTempFile file, CreateTempFile(dir, "zolvex-content-*.bin"));
  std::string path = file.path.string();
  ContentFileSink sink(file.fd, limit);
  Status sent = OpenVideoDownloadResponse(request.ctx, std::move(request.http), limit, sink);
  // Closed whether or not the transfer succeeded. A close error counts only after a good transfer,
  // because it can reveal a late write failure; otherwise the earlier error is the one to keep.
  int closed = ::close(file.fd);
  if (sent && closed != 0) sent = Fail(Error::Errno("close video content file"));
  // No caller learns the path of a failed file, so it has to be removed here. On success the file
  // stays and its path is returned.
  if (!sent) {
    std::error_code ec;
    fs::remove(path, ec);
    return Fail(sent.error());
  }
  return VideoFile{path, sink.content_type()};
}

}  // namespace

Context WithVideoDownloadPartial(const Context& ctx, std::string path) {
  // Decided before the path is moved into the context on the next line. A blank path stores a null
  // reader.
  PlainGetReader reader = Trim(path).empty() ? nullptr : ReadIntoPartial;
  return WithPlainGetReader(ctx.WithValue(VideoDownloadPartialValue{std::move(path)}), reader);
}

std::string VideoDownloadPartialPath(const Context& ctx) {
  const auto* value = ctx.Value<VideoDownloadPartialValue>();
  return value ? value->path : std::string();
}

zolvex::Result<VideoDownloadPartial> WithVideoDownloadPartial(const Context& ctx) {
  auto [runtime, has_runtime] = RuntimeFromContext(ctx);
  // A cached path is kept between runs, so it gets the empty cleanup. A port that returns a blank
  // path is treated like no port at all.
  if (has_runtime && runtime.download_cache) {
    std::string path = Trim(runtime.download_cache->PartialPath());
    if (!path.empty())
      return VideoDownloadPartial{WithVideoDownloadPartial(ctx, path), NoCleanup()};
  }
  std::error_code ec;
  fs::path dir = fs::path(ProcessTempDir());
  if (ec) dir = "/tmp";
  // The file stays for the whole download: its name is ours until the
  // cleanup, never free for another writer between attempts.
  ZX_ASSIGN_OR_RETURN(CreatedTempFile file, CreateTempFile(dir, "zolvex-video-download-*.part"));
  ::close(file.fd);
  std::string path = file.path.string();
  // The cleanup holds its own copy of the path, because it runs long after this function has
  // returned.
  return VideoDownloadPartial{WithVideoDownloadPartial(ctx, path),
                              [path] { RemovePartialFiles(path); }};
}

zolvex::Result<VideoFile> ExecuteVideoRequestToFile(ProviderRequest request) {
  // Declared before the guard that refers to it, so it is still alive when the guard's destructor
  // runs. It stays empty when the context already names a partial, whose removal is then left to
  // whoever made it.
  std::function<void()> cleanup;
  struct RunCleanup {
    std::function<void()>& fn;
    ~RunCleanup() {
      if (fn) fn();
    }
  } run_cleanup{cleanup};
  if (Trim(VideoDownloadPartialPath(request.ctx)).empty()) {
    ZX_ASSIGN_OR_RETURN(VideoDownloadPartial partial, WithVideoDownloadPartial(request.ctx));
    request.ctx = partial.ctx;
    cleanup = std::move(partial.cleanup);
  }
  // Only a GET without a body can be repeated with a Range header and continued. Both forms of
  // body, the string and the reader, have to be absent.
  if (request.http.method == "GET" && request.http.body.empty() && !request.http.body_reader) {
    std::string partial = VideoDownloadPartialPath(request.ctx);
    return GetResumableVideoFile(std::move(request), partial, 0);
  }
  return RequestToContentFile(std::move(request));
}

zolvex::Result<VideoFile> GetResumableVideoFile(ProviderRequest request, std::string_view partial,
                                                int64_t cap) {
  // Kept apart from the transfer's context so that the end can tell whether the caller itself has
  // stopped waiting.
  const Context caller = request.ctx;
  ZX_ASSIGN_OR_RETURN(int64_t limit, VideoLimit(request.ctx, cap));
  HeldSlot slot;
  ZX_RETURN_IF_ERROR(TakeVideoSlot(request, slot));
  // The response check removes a finally refused partial by the path in
  // the context.
  if (VideoDownloadPartialPath(request.ctx) != partial) {
    request.ctx = WithVideoDownloadPartial(request.ctx, std::string(partial));
  }
  // Taken after the slot and the partial path are in place, so the transfer sees the admitted
  // concurrency limit and the right file.
  const Context ctx = request.ctx;

  outbound::ResumableOptions o;
  o.partial_path = std::string(partial);
  o.headers = request.http.headers;
  // The resumable download sets the range from what the partial file already holds. A range left
  // over from the caller could disagree with that offset.
  o.headers.Del("Range");
  o.headers.Del("If-Range");
  o.max_bytes = outbound::ExclusiveByteLimit(limit);
  o.header_timeout = kVideoDownloadHeadTimeout;
  Duration idle = VideoDeliveryIdle(ctx);
  o.idle_timeout = idle > Duration::zero() ? idle : Duration(kVideoDeliveryIdleTimeout);
  // One try per call: repeats belong to the retry loop around it, which also counts them and
  // reports the waiting.
  o.attempts = 1;
  o.clock = &ProviderClock(ctx);
  o.network = &ProviderNetwork(ctx);
  o.open_response = [limit](const Context& attempt_ctx, const outbound::HttpRequest& prepared,
                            outbound::ResponseSink& sink) {
    return OpenVideoDownloadResponse(attempt_ctx, prepared, limit, sink);
  };
  DownloadObserver observer = DownloadObserverFromContext(ctx);
  int64_t total = -1;
  // The captured references stay valid because the download finishes before this function returns.
  // An unknown total does not overwrite a known one, so the last report can still give it.
  o.on_progress = [&observer, &total](const outbound::ResumableProgress& p) {
    if (p.total_bytes >= 0) total = p.total_bytes;
    if (observer) observer(p.downloaded_bytes, p.total_bytes);
  };

  auto done = outbound::DownloadResumableToFile(ctx, request.http.url, o);
  // A closing report goes out on failure too. It then takes the size of the partial on disk, which
  // is what a later attempt can build on, or 0 if there is no file.
  if (observer) {
    int64_t size = 0;
    struct stat st {};
    if (done) {
      size = done->size;
    } else if (::stat(o.partial_path.c_str(), &st) == 0) {
      size = st.st_size;
    }
    observer(size, total);
  }
  if (!done) {
    // A timer of the transfer ended it while the caller still waits: the
    // call ran out of time, it was not cancelled.
    if (done.error().Is(kErrCanceled) && !caller.Done()) return Fail(kErrDeadlineExceeded);
    return Fail(done.error());
  }
  return VideoFile{done->path, done->mime_type};
}

zolvex::Result<BinaryReply> GetResumableVideoBinary(ProviderRequest request,
                                                    std::string_view partial) {
  ZX_ASSIGN_OR_RETURN(VideoFile file,
                      GetResumableVideoFile(std::move(request), partial, kInlineMediaMaxBytes));
  // The file is removed before the read is checked, so it does not stay behind when reading fails.
  auto bytes = ReadFile(file.path);
  std::error_code ec;
  fs::remove(file.path, ec);
  if (!bytes) return Fail(bytes.error());
  return BinaryReply{std::move(*bytes), file.content_type};
}

Status OpenVideoDownloadResponse(const Context& ctx, outbound::HttpRequest request, int64_t limit,
                                 outbound::ResponseSink& sink) {
  VideoProviderCredentials creds = VideoCredentialsFromContext(ctx);
  // A result link may point away from the provider, for instance to a storage host. Credential
  // values are then taken out of the query before the request is recorded, checked or sent.
  if (!creds.values.empty() && !SameProviderOrigin(creds.origin, request.url)) {
    request.url = StripVideoCredentialQuery(request.url, creds.values);
  }
  const Clock& clock = ProviderClock(ctx);
  outbound::TransportTrace trace;
  request = trace.Attach(std::move(request));
  TransportObservation obs;
  // A copy made after the credentials are stripped and the trace is attached, since the request
  // itself is moved into the client later.
  obs.request = std::make_shared<const outbound::HttpRequest>(request);
  obs.request_context = ctx;
  obs.started_at = clock.Now();
  obs.response_limit_bytes = limit;
  obs.declared_response_bytes = -1;

  // A URL refused by the policy is not sent, but it is still observed, so the call log shows the
  // refusal.
  if (auto checked = ProviderNetwork(ctx).policy().ValidateOutboundURLContext(ctx, request.url);
      !checked) {
    Observe(ctx, obs, trace, checked.error());
    return Fail(checked.error());
  }
  const bool ranged = request.headers.Has("Range");
  // Saved because the request is moved away below, and the origin check after a refusal needs the
  // URL as first sent.
  const std::string first_url = request.url;
  ObservedBody body(obs, sink);
  Status sent = VideoDownloadHTTPClient(ctx, Duration::zero()).Do(ctx, std::move(request), body);
  // Without an answer, or with one the sink accepted, the transport's own status is the result.
  // Past this point the answer was refused, and that status no longer matters.
  if (!body.answered() || body.passing()) {
    std::optional<Error> err;
    if (!sent) err = sent.error();
    Observe(ctx, obs, trace, err);
    return sent;
  }

  const outbound::HttpResponse& head = body.head();
  obs.body = body.error_body();
  failure::HTTPError http{
      .request_id = obs.request_id,
      .status_code = head.status,
      .status = head.StatusLine(),
      .body = body.error_body(),
      .retry_after = ParseRetryAfter(head.headers.Get("Retry-After"), clock.Now()),
  };
  Error err = failure::NewHTTPError(std::move(http));
  // A 401 or 403 leaves the partial file alone. It counts as an expired backup link only if the
  // answer came from another origin than the first URL. Other answers are judged on a context
  // detached from cancellation.
  const bool refused = head.status == 401 || head.status == 403;
  if (refused && !head.url.empty() && DownloadOrigin(head.url) != DownloadOrigin(first_url)) {
    err = failure::NewVideoBackupLinkExpiredError(err);
  } else if (!refused && !failure::RetryableVideoPollError(ctx.WithoutCancel(), err).retryable) {
    // A final answer: the next run starts clean.
    RemovePartialFiles(VideoDownloadPartialPath(ctx));
    // The partial is already gone here, so a restart begins at byte 0. The new error keeps the
    // original text and adds an identity callers can test for.
    if (head.status == 400 && ranged) {
      err = Error::WithIdentity(Error::Wrap(outbound::kErrRemoteRestartRequired.Text(), err),
                                outbound::kErrRemoteRestartRequired);
    }
  }
  Observe(ctx, obs, trace, err);
  return Fail(err);
}

outbound::HttpClient VideoDownloadHTTPClient(const Context& ctx, Duration timeout) {
  const outbound::Network& network = ProviderNetwork(ctx);
  outbound::RedirectRule rule;
  // Each redirect is answered with kErrUseLastResponse, so no further hop is requested and no
  // credentials need stripping.
  if (IsBinaryNoRedirect(ctx)) {
    rule = [](const Context&, outbound::HttpRequest&, const std::vector<outbound::HttpRequest>&) {
      return Status(Fail(outbound::kErrUseLastResponse));
    };
  } else {
    outbound::RedirectRule base = network.OutboundRedirectRule();
    std::vector<std::string> values = VideoCredentialsFromContext(ctx).values;
    // Shared through a pointer because std::function may copy the rule, and the copies must agree.
    // It is never reset: after hops from origin A to B and back to A, the last hop also goes
    // without credentials. Use a new client for each request.
    auto cross = std::make_shared<bool>(false);
    rule = [base, values, cross](const Context& c, outbound::HttpRequest& next,
                                 const std::vector<outbound::HttpRequest>& via) -> Status {
      // The network's own rule comes first and can refuse the hop before anything is changed.
      ZX_RETURN_IF_ERROR(base(c, next, via));
      if (!*cross && !via.empty() && DownloadOrigin(next.url) != DownloadOrigin(via.front().url)) {
        *cross = true;
      }
      if (!*cross) return Ok();
      // Read before the headers are replaced. Without them the new host would send the whole file
      // instead of the missing rest.
      std::string range = next.headers.Get("Range");
      std::string if_range = next.headers.Get("If-Range");
      next.headers = outbound::Headers();
      next.secret_headers.clear();
      outbound::ApplyDefaultOutboundHeaders(&next);
      if (!range.empty()) next.headers.Set("Range", range);
      if (!if_range.empty()) next.headers.Set("If-Range", if_range);
      if (!values.empty()) next.url = StripVideoCredentialQuery(next.url, values);
      return Ok();
    };
  }
  return outbound::HttpClient(network.PolicyTransport(), std::move(rule), timeout);
}

// The returned context refers to this reporter, so the reporter must outlive it. The first report
// repeats the last known byte counts, so progress does not drop to zero between attempts.
Context videoDownloadReporter::BeginAttempt(const Context& ctx, int attempt) {
  if (!port_) return ctx;
  attempt_ = attempt;
  rate_ = outbound::ProgressRate();
  report("downloading", downloaded_, total_);
  return WithDownloadObserver(
      ctx, [this](int64_t downloaded, int64_t total) { report("downloading", downloaded, total); });
}

// The attempt number is that of the coming try. The rate starts anew, so the pause does not count
// as slow transfer.
void videoDownloadReporter::WaitForRetry(int attempt, bool pending) {
  if (!port_) return;
  attempt_ = attempt;
  rate_ = outbound::ProgressRate();
  report(pending ? "waiting" : "retrying", downloaded_, total_);
}

void videoDownloadReporter::report(std::string_view state, int64_t downloaded, int64_t total) {
  if (!port_) return;
  // A new or restarted transfer measures its rate afresh.
  if (downloaded == 0 || downloaded < downloaded_) rate_ = outbound::ProgressRate();
  downloaded_ = downloaded;
  total_ = total;
  TimePoint now = clock_->Now();
  // The sample is added before the rate is read, so the reported speed includes it.
  rate_.Observe(now, downloaded);
  DeliveryProgress p;
  p.received_bytes = downloaded;
  // The port gets 0 for an unknown total, while total_ keeps the -1.
  p.total_bytes = total > 0 ? total : 0;
  p.attempt = attempt_;
  p.bytes_per_second = rate_.Rate(now, downloaded);
  p.state = std::string(state);
  port_->ReportDelivery(p);
}

void videoDownloadReporter::clear() {
  if (port_) port_->ClearDelivery();
}

}  // namespace zolvex::generation
