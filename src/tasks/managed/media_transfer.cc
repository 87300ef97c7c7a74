// The transfer of upload content to object storage: one PUT, or the parts
// of a plan four at a time; repeated, resumed, confirmed or aborted.
#include <boost/json.hpp>
#include <cstring>
#include <span>
#include <thread>

#include "base/kernel/text.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/transport.h"
#include "tasks/managed/media_client.h"
#include "tasks/managed/media_internal.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// Bounds both the storage answer kept in memory and the part of an error body that is searched.
constexpr int64_t kStorageAnswerLimit = 1048576;
constexpr size_t kMaxPartWorkers = 4;

// The bytes of one PUT, read where they lie in the content; each read
// reports its count.
class ContentSectionReader final : public outbound::BodyReader {
 public:
  // The content is held by reference, so it must outlive the request that owns this reader.
  ContentSectionReader(playback::ReaderAt& content, int64_t offset, int64_t size,
                       std::function<void(int64_t)> on_delta)
      : content_(content), offset_(offset), remaining_(size), on_delta_(std::move(on_delta)) {}

  Result<size_t> Read(std::span<char> buffer) override {
    // A count of zero marks the end of the body. With 10 bytes to send and a buffer of 8, the
    // reads return 8, 2 and then 0.
    if (remaining_ <= 0) return size_t{0};
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buffer.size())));
    // On failure neither the position nor the remaining count moves, and no progress is reported.
    if (!content_.ReadAt(buffer.data(), n, offset_)) return Fail("读取上传内容失败");
    offset_ += static_cast<int64_t>(n);
    remaining_ -= static_cast<int64_t>(n);
    // Counts bytes as the transport takes them, which is before storage has acknowledged anything.
    if (on_delta_ && n > 0) on_delta_(static_cast<int64_t>(n));
    return n;
  }

 private:
  // Part uploads running at the same time share this object, so ReadAt must tolerate concurrent
  // calls.
  playback::ReaderAt& content_;
  int64_t offset_;
  int64_t remaining_;
  std::function<void(int64_t)> on_delta_;
};

// Content held in memory; reads at any offset from any thread.
class BytesReaderAt final : public playback::ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view bytes) : bytes_(bytes) {}
  bool ReadAt(char* buf, size_t size, int64_t offset) override {
    // Reads are all or nothing: with 10 bytes held, offset 8 and size 2 succeeds, while size 3
    // fails instead of returning a short count. The negative check must come before the unsigned
    // cast.
    if (offset < 0 || static_cast<uint64_t>(offset) + size > bytes_.size()) return false;
    std::memcpy(buf, bytes_.data() + offset, size);
    return true;
  }

 private:
  // Does not own the bytes; the caller's buffer must stay alive and unchanged while uploads run.
  std::string_view bytes_;
};

// The text of the first element `name` of an XML document: no declaration,
// entity or nested markup is interpreted.
std::string XmlElementText(std::string_view body, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  const size_t from = start + open.size();
  const size_t end = body.find(close, from);
  if (end == std::string_view::npos) return {};
  std::string_view text = body.substr(from, end - from);
  // "<Code>X</Code>" gives "X", but an element that contains further tags gives an empty string,
  // as does one that is never closed.
  if (text.find('<') != std::string_view::npos) return {};
  return Trim(text);
}

// A part still to be sent, with the position of its first byte in the whole content.
struct MultipartJob {
  UploadPart part;
  int64_t offset = 0;
};

// PUT failures arrive wrapped in an upload error, so this relies on As finding the HTTP error
// inside.
bool IsMediaHTTPStatus(const Error& err, int status) {
  const auto* h = err.As<failure::MediaHTTPError>();
  return h != nullptr && h->status_code == status;
}

}  // namespace

// Compares names trimmed and in lower case, so " Host " is skipped too. The body length is set on
// the request itself, and the session's headers must not contradict it.
bool SkipStorageHeader(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {"te",
                                                  "host",
                                                  "cookie",
                                                  "trailer",
                                                  "upgrade",
                                                  "x-api-key",
                                                  "connection",
                                                  "set-cookie",
                                                  "authorization",
                                                  "content-length",
                                                  "x-goog-api-key",
                                                  "transfer-encoding",
                                                  "proxy-authorization"};
  const std::string lower = ToLowerAscii(Trim(name));
  for (std::string_view s : kSkipped) {
    if (lower == s) return true;
  }
  return lower.starts_with("x-canvas-") || lower.starts_with("x-doride-") ||
         lower.starts_with("x-zolvex-");
}

// An element that is not found comes back empty; the PUT code then falls back to response headers
// for the request ID and to a default code.
StorageErrorFields ScanStorageErrorBody(std::string_view body) {
  body = body.substr(0, std::min<size_t>(body.size(), kStorageAnswerLimit));
  return StorageErrorFields{XmlElementText(body, "Code"), XmlElementText(body, "RequestId")};
}

// A 403 counts as resumable here because the multipart path then fetches a resumed session and
// uses its part URLs. A single PUT keeps its URL between attempts and so is judged by
// RetryUploadControl alone.
bool IsResumableMultipartPutError(const Error& err) {
  return RetryUploadControl(err) || IsMediaHTTPStatus(err, 403);
}

// Picks the one error that decides whether the upload ends or resumes. An error that cannot be
// resumed comes first, so a retryable one never hides it; then a 403, then other resumable errors,
// then the caller's cancellation, then a cancelled part. For example, a cancelled part listed
// before a 403 still yields the 403.
std::optional<Error> SelectMultipartPutError(const Context& ctx, const std::vector<Error>& errors) {
  for (const Error& e : errors) {
    if (!e.Is(kErrCanceled) && !IsResumableMultipartPutError(e)) return e;
  }
  for (const Error& e : errors) {
    if (IsResumableMultipartPutError(e) && IsMediaHTTPStatus(e, 403)) return e;
  }
  for (const Error& e : errors) {
    if (IsResumableMultipartPutError(e)) return e;
  }
  // Also reports cancellation when no part recorded an error, as happens when workers stop between
  // jobs.
  if (ctx.Done()) return WrapUploadError(ctx, ctx.Err().error());
  for (const Error& e : errors) {
    if (e.Is(kErrCanceled)) return e;
  }
  return std::nullopt;
}

Status MediaClient::PutStorageWithCallbacks(
    const Context& ctx, std::string_view url, const RequiredHeaders& headers,
    playback::ReaderAt& content, int64_t offset, int64_t size,
    const std::function<void(int64_t)>& on_delta,
    const std::function<void(const generation::UploadObservation&)>& observe) const {
  Context c = AllowHTTPTest() ? ctx : outbound::WithPublicHTTPS(ctx);
  // Keeps the attempt number the caller put in the context, but never lets it fall below 1.
  c = WithUploadMeta(c, "put", std::max(1, generation::ClientUploadMetaFromContext(c).attempt));
  const generation::UploadMeta meta = generation::ClientUploadMetaFromContext(c);

  outbound::HttpRequest request;
  request.method = "PUT";
  request.url = std::string(url);
  request.body_reader = std::make_shared<ContentSectionReader>(content, offset, size, on_delta);
  request.body_length = size;
  for (const auto& [name, value] : headers) {
    if (SkipStorageHeader(name)) continue;
    request.headers.Set(outbound::CanonicalHeaderKey(Trim(name)), value);
  }
  outbound::HttpClient base = BaseClient();
  outbound::HttpClient client(
      base.sender(),
      [](const Context&, outbound::HttpRequest&, const std::vector<outbound::HttpRequest>&) {
        // Hands a 3xx answer back instead of following it, so the content is not sent on to
        // another address; the status check below turns it into an error.
        return Status(Fail(outbound::kErrUseLastResponse));
      },
      base.timeout());

  outbound::TransportTrace trace;
  // The trace must be attached before sending, since the phase and the connected flag are read
  // from it afterwards.
  request = trace.Attach(std::move(request));
  generation::UploadObservation o;
  o.started_at = clock_->Now();
  o.route = outbound::RequestNetworkRoute(request, client.sender().get());
  if (o.route.empty()) o.route = "direct";

  std::optional<Error> err;
  std::optional<outbound::HttpResponse> head;
  bool refused = false;
  // A refused URL sends nothing, yet still goes through the wrapping and observing below, with
  // dispatched false and the phase fixed to "dns" instead of taken from the trace.
  if (Status valid = ValidURL(c, url); !valid) {
    err = valid.error();
    refused = true;
  } else {
    LimitedBodySink sink(kStorageAnswerLimit);
    Status sent = client.Do(c, request, sink);
    head = sink.head();
    o.received_bytes = static_cast<int64_t>(sink.body().size());
    if (!head) {
      err = sent ? Error::New("对象存储没有响应") : sent.error();
    } else if (head->status >= 200 && head->status <= 299) {
      // Once storage has answered 2xx, an answer body longer than the limit does not undo the
      // success; any other failure while receiving does.
      if (!sent && !sink.over()) err = sent.error();
    } else if (head->status >= 300 && head->status <= 399) {
      err = Error::New("参考素材上传不允许重定向");
    } else {
      // The request ID comes from the XML body first, then from the two response headers in turn.
      StorageErrorFields fields = ScanStorageErrorBody(sink.body());
      if (fields.request_id.empty()) fields.request_id = head->headers.Get("X-Amz-Request-Id");
      if (fields.request_id.empty()) fields.request_id = head->headers.Get("X-Cos-Request-Id");
      failure::MediaHTTPError e;
      e.status_code = head->status;
      e.task_error.code = fields.code.empty() ? "storage_put_failed" : fields.code;
      e.task_error.message = "素材直传未完成（HTTP " + std::to_string(head->status) + "）";
      e.task_error.request_id = fields.request_id;
      e.request_id = fields.request_id;
      e.body = sink.body();
      err = failure::NewMediaHTTPError(std::move(e));
    }
  }
  const outbound::TransportTrace::Outcome outcome = trace.Result(err ? &*err : nullptr);
  o.dispatched = refused ? false : outcome.connected;
  o.phase = refused ? "dns" : outcome.phase;
  // Wrapping comes after the trace has seen the plain error, and adds the operation, attempt and
  // phase for the callers that decide on retries.
  if (err) {
    generation::UploadError u;
    u.meta = meta;
    u.dispatched = o.dispatched;
    u.phase = o.phase;
    err = generation::NewUploadError(std::move(u), *err);
  }
  // Runs on success and failure alike, on the thread that made the PUT and before it returns. With
  // several parts in flight, the callback has to do its own locking.
  if (observe) {
    o.request = std::make_shared<const outbound::HttpRequest>(ObservableRequest(request, true));
    o.request_context = c;
    if (head) o.response = ObservableResponse(*head);
    o.err = err;
    observe(o);
  }
  if (err) return Fail(*err);
  return Ok();
}

// `start` only seeds the reported progress; the content is read from offset 0 whatever its value.
Status MediaClient::PutStorage(const Context& ctx, std::string_view url,
                               const RequiredHeaders& headers, playback::ReaderAt& content,
                               int64_t size, int64_t start, int64_t total,
                               std::string_view label) const {
  std::function<void(int64_t)> on_delta;
  const auto& progress = Settings().hooks.progress;
  if (progress) {
    // Copies of a std::function copy their captures, so the count lives behind a shared pointer to
    // stay common to them all.
    auto counter = std::make_shared<int64_t>(start);
    on_delta = [progress, counter, total, label = std::string(label)](int64_t n) {
      *counter += n;
      progress(label, *counter, total, "transferring");
    };
  }
  return PutStorageWithCallbacks(ctx, url, headers, content, 0, size, on_delta,
                                 Settings().hooks.storage_observe);
}

// Sends the parts not yet received. Any failure stops the others, and the caller gets a single
// error chosen from those recorded.
Status MediaClient::UploadMultipartParts(const Context& ctx, const std::vector<UploadPart>& parts,
                                         playback::ReaderAt& content, int64_t total,
                                         std::string_view label) const {
  if (ctx.Done()) return Fail(WrapUploadError(ctx, ctx.Err().error()));
  std::vector<MultipartJob> jobs;
  int64_t offset = 0;
  int64_t received = 0;
  for (const UploadPart& p : parts) {
    if (p.received) {
      received += p.bytes;
    } else {
      jobs.push_back(MultipartJob{p, offset});
    }
    // Received parts move the offset as well. With parts of 5, 5 and 3 bytes and the second
    // received, the jobs start at 0 and 10, and progress starts at 5.
    offset += p.bytes;
  }
  const auto& progress = Settings().hooks.progress;
  const std::string label_text(label);
  if (progress) progress(label_text, std::min(total, received), total, "resuming");
  if (jobs.empty()) return Ok();

  // Cancelling the child stops the sibling parts without touching the caller's context, which is
  // what later tells a user's cancellation from an internal one.
  const Context child = ctx.WithCancel();
  std::atomic<size_t> next{0};
  std::mutex errors_mu;
  std::vector<Error> errors;
  std::mutex progress_mu;
  int64_t counter = std::min(total, received);
  std::mutex observe_mu;

  std::function<void(int64_t)> on_delta;
  if (progress) {
    on_delta = [&](int64_t n) {
      // The callback is called under the lock, so reports from different workers never overlap,
      // and the value only rises, up to the total.
      std::lock_guard lock(progress_mu);
      const int64_t now = std::min(total, counter + n);
      if (now > counter) {
        counter = now;
        progress(label_text, counter, total, "transferring");
      }
    };
  }
  const auto& storage_observe = Settings().hooks.storage_observe;
  auto on_observe = [&](const generation::UploadObservation& o) {
    // Comes before the filters below, so siblings are stopped even when nobody observes or the
    // report is dropped.
    if (o.err) child.Cancel();
    if (!storage_observe) return;
    // A part stopped because another one failed: the other one reports.
    if (o.err && o.err->Is(kErrCanceled) && !ctx.Done()) return;
    std::lock_guard lock(observe_mu);
    storage_observe(o);
  };

  {
    // Leaving this block joins the threads. After that the errors can be read without the lock,
    // and the locals captured by reference are no longer in use.
    std::vector<std::jthread> workers;
    const size_t count = std::min(jobs.size(), kMaxPartWorkers);
    workers.reserve(count);
    for (size_t w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        while (!child.Done()) {
          // The atomic increment gives each job to exactly one worker; an index past the end tells
          // a worker to finish.
          const size_t i = next.fetch_add(1);
          if (i >= jobs.size()) return;
          const MultipartJob& job = jobs[i];
          Status put =
              PutStorageWithCallbacks(child, job.part.upload_url, job.part.required_headers,
                                      content, job.offset, job.part.bytes, on_delta, on_observe);
          if (!put) {
            {
              std::lock_guard lock(errors_mu);
              errors.push_back(put.error());
            }
            child.Cancel();
            return;
          }
        }
      });
    }
  }
  // Takes the caller's context, not the child, because the child is also cancelled by an ordinary
  // part failure.
  std::optional<Error> chosen = SelectMultipartPutError(ctx, errors);
  child.Cancel();
  if (chosen) return Fail(*chosen);
  return Ok();
}

// Validates the session, then transfers and confirms, with up to 4 attempts for multipart and 3
// for a single PUT. Failures after validation leave through end_with, so that a multipart session
// is aborted.
zolvex::Result<generation::UploadedMedia> MediaClient::CompleteUploadSource(
    const Context& ctx, playback::ReaderAt& content, int64_t size, std::string_view label,
    UploadSession session) const {
  ZX_RETURN_IF_ERROR(ValidateUpload(ctx, size, session));
  const int attempts = session.multipart ? 4 : 3;
  const auto& progress = Settings().hooks.progress;
  const std::string label_text(label);

  auto end_with = [&](Error err) -> zolvex::Result<generation::UploadedMedia> {
    if (session.multipart && !Trim(session.ticket).empty()) {
      // Detached from the caller's cancellation so the abort can still be sent after a cancel,
      // with its own time limit. Its result is ignored, and the original error is returned.
      const Context abort_ctx = ctx.WithoutCancel().WithTimeout(options_.abort_timeout);
      json::value ignored;
      (void)UploadJSON(WithUploadMeta(abort_ctx, "abort", 1), "/media/uploads/abort",
                       json::object{{"ticket", session.ticket}}, ignored);
    }
    return Fail(std::move(err));
  };

  for (int n = 1; n <= attempts; ++n) {
    const Context attempt_ctx = WithUploadMeta(ctx, "put", n);
    Status transferred = Ok();
    if (session.multipart) {
      transferred =
          UploadMultipartParts(attempt_ctx, session.multipart->parts, content, size, label_text);
    } else {
      if (progress) progress(label_text, 0, size, "resuming");
      transferred = PutStorage(attempt_ctx, session.upload_url, session.required_headers, content,
                               size, 0, size, label_text);
    }
    if (transferred) {
      if (progress) progress(label_text, size, size, "processing");
      auto confirmed = ConfirmUpload(ctx, session.ticket);
      // A failed confirmation after a good transfer ends the upload; the content is not sent
      // again.
      if (!confirmed) return end_with(confirmed.error());
      return confirmed;
    }
    const Error& err = transferred.error();
    if (session.multipart ? !IsResumableMultipartPutError(err) : !RetryUploadControl(err)) {
      return end_with(err);
    }
    if (!session.multipart) {
      // The content may have arrived although the answer did not.
      auto confirmed = ConfirmUpload(ctx, session.ticket);
      if (confirmed) return confirmed;
      const auto* h = confirmed.error().As<failure::MediaHTTPError>();
      // Just these two codes with status 400 say that the content is not there, which makes
      // another PUT worthwhile. Any other confirmation error ends the upload.
      const bool incomplete = h != nullptr && h->status_code == 400 &&
                              (h->task_error.code == "video_reference_upload_incomplete" ||
                               h->task_error.code == "media_upload_incomplete");
      if (!incomplete) return end_with(confirmed.error());
    }
    if (attempt_ctx.Done()) return end_with(attempt_ctx.Err().error());
    if (n == attempts) return end_with(err);
    // The pause index starts at 0, so the wait after attempt 1 uses the first entry. No pause
    // follows the last attempt, which has already returned above.
    if (Status paused = UploadPause(ctx, *clock_, options_.upload_pauses, n - 1); !paused) {
      return end_with(paused.error());
    }
    if (session.multipart) {
      json::value answer;
      Status resumed = UploadJSON(WithUploadMeta(ctx, "resume", n), "/media/uploads/resume",
                                  json::object{{"ticket", session.ticket}}, answer);
      if (!resumed) return end_with(resumed.error());
      auto next = DecodeUploadSession(answer);
      if (!next) return end_with(WrapUploadError(WithUploadMeta(ctx, "resume", n), next.error()));
      // A different ticket or part size would mean another upload or other part boundaries, so
      // bytes already stored could no longer be matched to this content.
      if (next->ticket != session.ticket || !next->multipart ||
          next->multipart->part_bytes != session.multipart->part_bytes) {
        return end_with(Error::New("恢复上传的素材编号或分片发生变化"));
      }
      if (Status valid = ValidateUpload(ctx, size, *next); !valid) return end_with(valid.error());
      // The next pass works from the new session's URLs and received flags, and so sends just the
      // parts still missing.
      session = std::move(*next);
    }
  }
  return end_with(Error::New("素材上传未完成"));
}

zolvex::Result<generation::UploadedMedia> MediaClient::CompleteUpload(const Context& ctx,
                                                                      std::string_view content,
                                                                      std::string_view label,
                                                                      UploadSession session) const {
  // The reader can live on the stack because the call returns only after its part workers have
  // been joined.
  BytesReaderAt reader(content);
  return CompleteUploadSource(ctx, reader, static_cast<int64_t>(content.size()), label,
                              std::move(session));
}

// Makes one PUT with no retry, confirmation or abort; the caller has to handle those.
Status MediaClient::PutUploadBytes(const Context& ctx, std::string_view content,
                                   const UploadSession& session) const {
  BytesReaderAt reader(content);
  const auto size = static_cast<int64_t>(content.size());
  return PutStorage(ctx, session.upload_url, session.required_headers, reader, size, 0, size,
                    "参考素材");
}

}  // namespace zolvex::managed
