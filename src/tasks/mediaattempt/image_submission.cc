// Freezing, claiming and sending image submissions, and resuming the
// submission of a task that runs again.
#include <algorithm>
#include <boost/json.hpp>
#include <span>

#include "base/kernel/fail_point.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/image/image_runner.h"
#include "providers/generation/managed.h"
#include "providers/generation/route_failure.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/image_replay.h"
#include "providers/generation/transport/managed_receipts.h"
#include "providers/generation/transport/provider_request_log.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_progress.h"
#include "system/outbound/url.h"
#include "tasks/mediaattempt/managed_media_port.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/mediaattempt/submission_key.h"

namespace zolvex::mediaattempt {
namespace {

namespace json = boost::json;

// The path alone does not mark a request as managed media: ManagedMediaRequest also wants this
// header to carry exactly kManagedMediaProtocol.
constexpr char kManagedMediaProtocolHeader[] = "X-NoltAPI-Media-Protocol";

// Marks a failure as one of image recovery. The send loop returns either this form or a plain
// Fail, and that difference tells its caller whether the submission may still have an outcome at
// the provider or has ended definitely.
std::unexpected<Error> Wrapped(Error err) {
  return Fail(failure::NewImageRecoveryError(std::move(err)));
}

// A URL that does not parse makes the request unmanaged instead of raising an error here;
// PrepareImageSubmission then judges it by the ordinary image endpoint rules.
bool ManagedMediaRequest(const outbound::HttpRequest& request) {
  if (request.method != "POST") return false;
  auto url = outbound::ParseURL(request.url);
  if (!url || !std::string_view(url->path).ends_with("/media/tasks")) return false;
  return request.headers.Get(kManagedMediaProtocolHeader) == kManagedMediaProtocol;
}

// The whole body, at most one byte past the limit, so an oversized body is
// told apart without holding more of it.
zolvex::Result<std::string> ReadLimitedBody(const outbound::HttpRequest& request) {
  if (!request.body_reader) {
    if (static_cast<int64_t>(request.body.size()) > kMaxImageRequestBytes) {
      return std::string(request.body, 0, kMaxImageRequestBytes + 1);
    }
    return request.body;
  }
  std::string out;
  std::string chunk(64 * 1024, '\0');
  while (static_cast<int64_t>(out.size()) <= kMaxImageRequestBytes) {
    // The read size shrinks near the end, so the buffer stops at the limit plus one byte. With a
    // 64 MiB limit and full reads, 1,024 chunks of 65,536 bytes reach the limit, and the next read
    // asks for a single byte.
    const size_t want =
        std::min<size_t>(chunk.size(), static_cast<size_t>(kMaxImageRequestBytes + 1 - out.size()));
    ZX_ASSIGN_OR_RETURN(size_t n, request.body_reader->Read(std::span<char>(chunk.data(), want)));
    if (n == 0) break;
    out.append(chunk.data(), n);
  }
  return out;
}

const failure::HTTPError* HTTPOf(const Error& err) { return err.As<failure::HTTPError>(); }

// Runs on successful and failed replies alike, since an error body can name a job too. The
// update's status is dropped on purpose: failing to note the ID must not change the outcome of the
// send.
void StoreImageJobID(const repository::Repository& repo, const model::Task& task,
                     std::string_view body) {
  std::string job_id = generation::ExtractZolvexImageJobID(nullptr, body);
  if (!job_id.empty()) (void)repository::UpdateTaskImageJobID(repo, task.id, job_id);
}

}  // namespace

Service::Service(Options options) : options_(std::move(options)) {
  // Built from options_, because the parameter has already been moved from. The port is handed
  // this object's address, so the service must stay where it is while the port uses it.
  managed_port_ = std::make_shared<const ManagedMediaPort>(this, options_.repo, options_.logger,
                                                           options_.secrets);
}

// Ties a managed body to its task before it is sealed: task_ref must equal the submission key, and
// media_type must agree with the task's own stored input. A body that is no JSON object leaves
// both pointers null and fails the first check.
zolvex::Result<std::string> Service::ManagedMediaTypeOf(const model::Task& task,
                                                        std::string_view body,
                                                        std::string_view key) const {
  auto parsed = ParseJsonObject(body);
  const json::value* ref = parsed ? parsed->if_contains("task_ref") : nullptr;
  const json::value* type = parsed ? parsed->if_contains("media_type") : nullptr;
  std::string media_type;
  if (type != nullptr && type->is_string()) media_type = std::string(type->get_string());
  if (ref == nullptr || !ref->is_string() || ref->get_string() != key ||
      (media_type != "image" && media_type != "video" && media_type != "upscale" &&
       media_type != "audio")) {
    return Fail(Error::New("媒体请求的持久化身份或类型无效"));
  }
  // A decryption failure is carried into the parse result, so the one check below covers
  // unreadable and unparsable input.
  auto plain = options_.secrets.DecryptInputJSON(task.input_json);
  auto input = plain ? generation::ParseInput(*plain)
                     : zolvex::Result<generation::Input>(Fail(plain.error()));
  if (!input) return Fail(Error::New("媒体任务的原始输入不可用"));
  // Upscale takes precedence over the mode. A task with upscale set and mode "image" expects
  // "upscale", and a body saying "image" is refused.
  const std::string expected = input->upscale ? std::string("upscale") : input->mode;
  if (expected != media_type) return Fail(Error::New("媒体请求与原始任务类型不一致"));
  return media_type;
}

zolvex::Result<WireRequest> Service::ImageSubmissionWire(
    const model::ImageSubmission& submission) const {
  return OpenWireRequest(options_.secrets, submission.request_cipher);
}

// One sign is enough: the protocol sealed with the request, the task's input, or the reserved
// channel. The channel ID is trimmed first, so stray spaces do not hide it.
zolvex::Result<bool> Service::ManagedSubmission(const model::Task& task,
                                                const WireRequest& wire) const {
  return wire.replay_protocol == kManagedMediaProtocol ||
         generation::IsManagedTaskInput(task.input_json) ||
         Trim(wire.channel_id) == kManagedChannelID;
}

// Has three outcomes: an empty result for a request that needs no frozen row, an error, or a row
// marked durable. A row already held for the attempt wins over the new request, whose body is then
// not even read.
zolvex::Result<generation::PreparedImageSubmission> Service::PrepareImageSubmission(
    const Context& ctx, const outbound::HttpRequest& request) const {
  const bool managed_request = ManagedMediaRequest(request);
  if (!managed_request && !generation::RecoverableImageEndpoint(ctx, request)) {
    return generation::PreparedImageSubmission{};
  }
  std::optional<model::Task> task = generation::TaskFromContext(ctx);
  const std::string attempt_id = AttemptFromContext(ctx);
  const generation::CallMeta meta = generation::CanonicalCallMeta(ctx);
  // Without a task the call's metadata decides. An image call that lost its task therefore reaches
  // the owner error below, where otherwise it would pass as a request that needs no durable row.
  const bool image = task ? task->type == model::kTaskTypeCanvasImage
                          : Trim(meta.task_type).starts_with(model::kTaskTypeCanvasImage);
  const bool managed = managed_request && task && generation::IsManagedTaskInput(task->input_json);
  if (!image && !managed) return generation::PreparedImageSubmission{};
  if (!task || attempt_id.empty()) return Fail(generation::kErrImageReplayOwnerMissing);
  const std::string key = SubmissionKeyFromContext(ctx);
  if (key.empty()) return Fail(kErrSubmissionKeyMissing);

  const repository::Repository repo = options_.repo.WithContext(ctx);
  auto existing = repository::ImageSubmission(repo, attempt_id, task->id, task->user_id);
  if (existing) return generation::PreparedImageSubmission{std::move(*existing), true};
  // Only "not found" proves there is nothing frozen yet. After another store error a row may well
  // exist, so no new one is made.
  if (!existing.error().Is(repository::kErrNotFound)) return Fail(existing.error());
  ZX_ASSIGN_OR_RETURN(model::ImageSubmission frozen,
                      Freeze(ctx, request, *task, attempt_id, key, managed_request));
  return generation::PreparedImageSubmission{std::move(frozen), true};
}

// Turns a request into a stored row. The checks on size, owner and media type all come before the
// insert, so a refused request leaves no row behind.
zolvex::Result<model::ImageSubmission> Service::Freeze(
    const Context& ctx, const outbound::HttpRequest& request, const model::Task& task,
    const std::string& attempt_id, const std::string& key, bool managed_request) const {
  if (request.body.empty() && !request.body_reader) return Fail(kErrImageRequestEmpty);
  // A body in memory is sealed where it lies; only a streamed one is read
  // into a buffer of its own.
  std::string read_body;
  // This view points into the request or into read_body, which is declared first so that it lives
  // long enough. Neither may change before SealWireRequest has run.
  std::string_view body = request.body;
  if (request.body_reader) {
    ZX_ASSIGN_OR_RETURN(read_body, ReadLimitedBody(request));
    body = read_body;
  }
  // Catches a stream that turned out empty; the check at the top can only see that a reader
  // exists.
  if (body.empty()) return Fail(kErrImageRequestEmpty);
  if (static_cast<int64_t>(body.size()) > kMaxImageRequestBytes) {
    // The not-sent wrapper carries the fact that nothing reached a provider, so the failure is
    // classified as certain and not as an unknown outcome.
    return Fail(failure::NewRequestNotSentError(
        failure::NewPreparationUserError({.category = "input_too_large",
                                          .reason = std::string(kErrImageRequestTooLarge.Text()),
                                          .action = {}},
                                         kErrImageRequestTooLarge)));
  }

  outbound::HttpRequest copy;
  copy.url = request.url;
  copy.headers = request.headers;
  // Only the standard header carries the key; a second spelling would let
  // a provider see two keys for one submission.
  copy.headers.Del("X-Idempotency-Key");
  copy.headers.Set("Idempotency-Key", key);

  const repository::Repository repo = options_.repo.WithContext(ctx);
  ZX_ASSIGN_OR_RETURN(model::RouteAttempt latest, repository::LatestRouteAttempt(repo, task.id));
  // The route may have moved on to a newer attempt since this context was made. Freezing for the
  // old one would tie the body to an attempt that no longer owns the task.
  if (latest.id != attempt_id) return Fail(generation::kErrImageReplayOwnerMissing);

  std::string channel_id = ResolveFrozenChannelID(latest, request.url, copy.headers, task,
                                                  generation::CanonicalCallMeta(ctx));
  std::string media_type;
  if (managed_request) {
    ZX_ASSIGN_OR_RETURN(media_type, ManagedMediaTypeOf(task, body, key));
  }
  // The copy has no body; SealWireRequest receives it separately as a view, which spares another
  // copy of a large request.
  WireRequest wire = WireRequest::From(std::move(channel_id), copy, std::string());
  // The protocol is sealed with the request because later steps depend on it: ManagedSubmission
  // recognises managed rows by it, and the send loop uses it to decide whether to negotiate.
  wire.replay_protocol =
      managed_request ? std::string(kManagedMediaProtocol) : generation::kImageReplayProtocol;
  wire.media_type = std::move(media_type);
  ZX_ASSIGN_OR_RETURN(std::string cipher, SealWireRequest(options_.secrets, wire, body));

  model::ImageSubmission row;
  row.attempt_id = attempt_id;
  row.task_id = task.id;
  row.user_id = task.user_id;
  row.request_cipher = std::move(cipher);
  ZX_ASSIGN_OR_RETURN(row.query_cipher, ManagedImageQueryCipher(task, wire));
  // This moment starts the replay window; sends are refused once created_at plus kReplayWindow is
  // reached.
  row.created_at = clock().Now();

  // Requests past their day are dropped as new ones come, so sealed bodies
  // do not pile up; a managed row keeps its query copy.
  ZX_RETURN_IF_ERROR(ExpireImageSubmissionRequests(ctx));
  ZX_ASSIGN_OR_RETURN(bool inserted, repository::CreateImageSubmission(repo, row));
  if (inserted) return row;
  // A concurrent freezer that lost the insert gets the winner's row.
  return repository::ImageSubmission(repo, attempt_id, task.id, task.user_id);
}

// The returned function holds its own copy of the runtime. The claim is passed down to the
// transport, so the dispatch is counted when it is admitted and not when the call begins.
SendFn Service::DefaultSend() const {
  auto runtime = options_.runtime;
  return [runtime](generation::ProviderRequest request, const std::function<Status()>& claim) {
    if (runtime) request.ctx = runtime->Receipts(request.ctx);
    return generation::DoBinaryWithDispatchAdmission(std::move(request), claim);
  };
}

// The closure keeps a bare pointer to the clock, which must outlive it. A wait that is cut short
// returns the context's error, and the send loop then stops without another dispatch.
SleepFn Service::DefaultSleep() const {
  const Clock* clock = &this->clock();
  return [clock](const Context& wait_ctx, Duration d) -> Status {
    if (clock->SleepFor(wait_ctx, d)) return Ok();
    return Fail(wait_ctx.Err().error());
  };
}

zolvex::Result<generation::BinaryReply> Service::SendImageSubmission(
    const Context& ctx, const model::ImageSubmission& submission, const model::Task& task) const {
  return SendImageSubmissionWithMode(ctx, submission, DefaultSend(), DefaultSleep(), false, task);
}

// Same path with the caller's own send and sleep. Recovery stays false, so the dispatch limit and
// the check for images in the reply still apply.
zolvex::Result<generation::BinaryReply> Service::SendImageSubmissionWith(
    const Context& ctx, const model::ImageSubmission& submission, const SendFn& send,
    const SleepFn& sleep, const model::Task& task) const {
  return SendImageSubmissionWithMode(ctx, submission, send, sleep, false, task);
}

// Sends the frozen request until it gets a reply, a definite refusal or a spent budget. With
// recovery set it dispatches once at most, ignores the unaccepted limit at entry and returns the
// reply without looking for images.
zolvex::Result<generation::BinaryReply> Service::SendImageSubmissionWithMode(
    const Context& ctx, const model::ImageSubmission& submission, const SendFn& send,
    const SleepFn& sleep, bool recovery, const model::Task& task) const {
  // The counters travel with the send; the sealed request (megabytes) is
  // only opened, never copied.
  model::ImageSubmission row;
  // The claim and the acceptance mark both work on this one row, and the limits and waits below
  // read its counters after each dispatch.
  row.attempt_id = submission.attempt_id;
  row.task_id = submission.task_id;
  row.user_id = submission.user_id;
  row.send_count = submission.send_count;
  row.response_accepted = submission.response_accepted;
  row.created_at = submission.created_at;
  if (row.task_id != task.id || row.user_id != task.user_id) {
    return Wrapped(kErrImageTaskOwnerMismatch);
  }
  const TimePoint window_end = row.created_at + kReplayWindow;
  const TimePoint now = clock().Now();
  // The dispatch limit binds only while no response was ever accepted. With a limit of 12, a row
  // at 11 may go out once more and a row at 12 is refused before its request is opened.
  if (!HoldsFrozenRequest(submission.request_cipher) || now >= window_end ||
      (!recovery && !row.response_accepted && row.send_count >= kMaxUnacceptedDispatches)) {
    return Wrapped(kErrImageReplayWindowOver);
  }
  auto wire = ImageSubmissionWire(submission);
  if (!wire) return Wrapped(wire.error());
  ZX_ASSIGN_OR_RETURN(bool managed, ManagedSubmission(task, *wire));
  // Managed rows are not posted from this loop. Their results are collected by
  // CollectManagedImage, or the managed client sends them.
  if (managed) return Wrapped(kErrManagedImageQueryOnly);

  // The timeout is the shorter of the send deadline and what is left of the replay window, so a
  // row frozen long ago gets less time than a fresh one.
  const Context send_ctx = ctx.WithTimeout(std::min<Duration>(kSendDeadline, window_end - now));
  // The loop returns from many places; the destructor cancels the derived context on each of them.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{send_ctx};

  const repository::Repository repo = options_.repo.WithContext(send_ctx);
  const int limit = recovery ? 0 : kMaxUnacceptedDispatches;
  // Separates resends of this call from those of earlier runs. A call entered at 5 sends and now
  // at 8 has made 3.
  const int sends_at_entry = row.send_count;
  bool resend = false;
  for (;;) {
    if (send_ctx.Done()) return Wrapped(send_ctx.Err().error());
    // Checked again in each round, because the wait before a resend can carry the clock past the
    // end of the window.
    if (clock().Now() >= window_end) return Wrapped(kErrImageReplayWindowOver);

    // The opened body goes out as it is; a send that comes round again
    // opens the frozen request anew rather than keeping a second copy of
    // its megabytes for a resend that rarely comes.
    if (resend) {
      wire = ImageSubmissionWire(submission);
      if (!wire) return Wrapped(wire.error());
    }
    resend = true;
    generation::ProviderRequest request;
    request.ctx = send_ctx;
    request.http.method = "POST";
    request.http.url = wire->url;
    request.http.headers = wire->Headers();
    // The body is moved out, but the URL, headers and channel stay in the wire request, where
    // ClaimSend still needs them.
    request.http.body = std::move(wire->body);
    if (wire->replay_protocol == generation::kImageReplayProtocol) {
      request.ctx =
          generation::WithImageReplayProtocol(request.ctx, generation::kImageReplayProtocol);
    } else {
      auto negotiated = generation::NegotiateImageReplay(std::move(request));
      if (!negotiated) return Wrapped(negotiated.error());
      request = std::move(*negotiated);
    }
    // Checked before the send, so an unusable record is refused without a claim and does not use
    // up a dispatch.
    if (!generation::RecoverableImageEndpoint(request.ctx, request.http) ||
        !request.http.headers.Has("Idempotency-Key")) {
      return Wrapped(kErrImageReplayRecordInvalid);
    }

    // Capturing by reference works because send calls the claim before this round ends; the wire
    // request is not reopened until the next round.
    auto claim = [&]() -> Status { return ClaimSend(send_ctx, row, *wire, recovery, limit, task); };
    zolvex::Result<generation::BinaryReply> reply = send(std::move(request), claim);
    if (reply) {
      // The job ID is stored before the acceptance mark, so a failure to mark the row does not
      // lose it.
      StoreImageJobID(repo, task, reply->body);
      // Marked before the body is examined: the provider has answered, even if the reply then
      // proves to hold no usable image.
      if (Status marked = repository::MarkImageSubmissionAccepted(repo, row); !marked) {
        return Wrapped(marked.error());
      }
      if (!recovery) {
        auto parsed = ParseJson(reply->body);
        if (!parsed) return Wrapped(parsed.error());
        if (auto images = generation::ImageDataURLs(*parsed); !images) {
          return Wrapped(images.error());
        }
      }
      return reply;
    }

    const Error& err = reply.error();
    if (const auto* http = HTTPOf(err); http != nullptr && !http->body.empty()) {
      StoreImageJobID(repo, task, http->body);
    }
    if (recovery) return Wrapped(err);
    // No dispatch of this request was ever claimed, and this one was not
    // written either: the provider has never seen it, so the task may end
    // as not sent rather than wait out the resend rules.
    if (row.send_count == 0 && !row.response_accepted &&
        err.As<failure::RequestNotSentError>() != nullptr) {
      return Fail(err);
    }
    // After an earlier dispatch or an accepted response, a rejection does not settle what became
    // of the earlier one, so it stays a recovery error. On the first dispatch the error goes on to
    // the checks below.
    if (generation::DefiniteImageInputRejection(err) &&
        (row.response_accepted || row.send_count > 1)) {
      return Wrapped(err);
    }
    if (!row.response_accepted && generation::DefiniteMidjourneyCountRejection(err)) {
      return Fail(err);
    }
    if (RetrySameImageSubmission(err)) {
      // Two budgets apply. Without an accepted response the stored count limits dispatches across
      // all runs; with one, only the resends of this call count. The dispatch that just failed is
      // already included.
      if ((!row.response_accepted && row.send_count >= kMaxUnacceptedDispatches) ||
          (row.response_accepted &&
           row.send_count - sends_at_entry >= kMaxAcceptedResendsPerCall)) {
        return Wrapped(err);
      }
      const Duration wait = ResendBackoff(row.send_count, err);
      // A failed progress update ends the loop before the wait, so a run that cannot update its
      // task does not go on to resend for it.
      if (Status staged = repository::UpdateTaskProgressForLease(repo, task.id, task.lease_owner,
                                                                 kStageRecoveringImage, 0);
          !staged) {
        return Wrapped(staged.error());
      }
      if (Status slept = sleep(send_ctx, wait); !slept) return Wrapped(slept.error());
      continue;
    }
    if (err.As<failure::RequestPreparationError>()) return Fail(err);
    // A conflict, a gone resource or a server error leaves open whether the provider took the
    // request, so it is wrapped. Other statuses, such as a 429 that is not retried, are returned
    // as definite.
    if (const auto* http = HTTPOf(err);
        http != nullptr &&
        (http->status_code == 409 || http->status_code == 410 || http->status_code >= 500)) {
      return Wrapped(err);
    }
    return Fail(err);
  }
}

// The last gate before a dispatch leaves; an error here stops it. The route checks come before the
// counted claim, so a resend refused by them does not raise send_count.
Status Service::ClaimSend(const Context& ctx, model::ImageSubmission& row, const WireRequest& wire,
                          bool recovery, int limit, const model::Task& task) const {
  if (ctx.Done()) return Wrapped(ctx.Err().error());
  const repository::Repository repo = options_.repo.WithContext(ctx);
  // The very first dispatch goes where the request was just built for;
  // every later one must still reach the same provider with the same
  // credentials, or a resend could land somewhere that never saw the key.
  if (recovery || row.send_count > 0 || row.response_accepted) {
    auto latest = repository::LatestRouteAttempt(repo, task.id);
    if (!latest) return Wrapped(latest.error());
    // The attempt ID alone is not enough: the route run must match too, or a worker holding an
    // outdated task could resend.
    if (latest->id != row.attempt_id || latest->route_run != task.route_run) {
      return Wrapped(repository::kErrTaskStateChanged);
    }
    auto available = ImageRecoveryChannelAvailable(&*latest, wire);
    if (!available) return Wrapped(available.error());
    if (!*available) return Wrapped(kErrFrozenChannelGone);
  }
  // The count is stored before the request is written. A run that dies in between leaves
  // send_count above zero, and later runs must treat the request as possibly sent.
  if (Status claimed = repository::ClaimImageSubmissionSend(repo, row, task.lease_owner, limit);
      !claimed) {
    return Wrapped(claimed.error());
  }
  FailPoint("image_submission.after_send_claim");
  return Ok();
}

// An empty result means "not handled", and the run builds its request as usual. Once handled is
// true, the result or error stands as the outcome and no new request should be made.
ResumedSubmission Service::RecoverImageSubmission(const Context& ctx,
                                                  const model::Task& task) const {
  const std::string attempt_id = AttemptFromContext(ctx);
  const bool managed_input = generation::IsManagedTaskInput(task.input_json);
  if (attempt_id.empty() || (task.type != model::kTaskTypeCanvasImage && !managed_input)) {
    return {};
  }
  const repository::Repository repo = options_.repo.WithContext(ctx);
  auto row = repository::ImageSubmission(repo, attempt_id, task.id, task.user_id);
  if (!row) {
    if (row.error().Is(repository::kErrNotFound)) return {};
    return {true, Wrapped(row.error())};
  }
  // A managed row that left already is collected, never sent again here.
  // One that never left is not: the run goes on, and the managed client's
  // send claim sends the frozen body under the same key.
  if (row->send_count > 0 || row->response_accepted) {
    // A row that proves not to be managed falls through to the ordinary resend below.
    ManagedImageOutcome managed = CollectManagedImage(ctx, *row, task);
    if (managed.managed) return {true, std::move(managed.result)};
  } else if (IsManagedImageSubmission(*row, task)) {
    return {};
  }
  if (task.type != model::kTaskTypeCanvasImage) return {};

  auto reply = SendImageSubmission(ctx, *row, task);
  // Passed on unwrapped, because the send has already separated definite failures from recoverable
  // ones; wrapping here would blur the two.
  if (!reply) return {true, Fail(reply.error())};
  auto parsed = ParseJson(reply->body);
  if (!parsed) return {true, Wrapped(parsed.error())};
  auto images = generation::ImageDataURLs(*parsed);
  if (!images) {
    return {true, Wrapped(Error::New("恢复图片响应: " + images.error().Text()))};
  }
  json::object result{{"mode", "image"}, {"images", std::move(*images)}};
  return {true, generation::JsonMap(std::move(result))};
}

// Doubles with each dispatch up to 32 seconds: count 1 gives 2 s, 3 gives 8 s, and 5 or more gives
// 32 s. Capping the exponent also keeps the shift in range. A longer Retry-After wins, so 45 s
// replaces 32 s, while a shorter one is ignored.
Duration ResendBackoff(int send_count, const Error& err) {
  Duration wait = send_count <= 0
                      ? Duration(std::chrono::seconds(1))
                      : Duration(std::chrono::seconds(int64_t{1} << std::min(send_count, 5)));
  if (const auto* http = HTTPOf(err); http != nullptr && http->retry_after > wait) {
    wait = http->retry_after;
  }
  return wait;
}

}  // namespace zolvex::mediaattempt
