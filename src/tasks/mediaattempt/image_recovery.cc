// The recovery of failed image tasks whose image may exist at the
// provider: from the provider's first reply kept in the call log, or from a
// replay of the frozen submission under its own key, never a new request.
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "providers/failure/business.h"
#include "providers/failure/errors.h"
#include "providers/generation/image/image_runner.h"
#include "providers/generation/managed.h"
#include "providers/generation/managed/managed_image.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/image_replay.h"
#include "providers/generation/transport/managed_receipts.h"
#include "providers/generation/transport/transport.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "system/outbound/target_policy.h"
#include "tasks/managed/media_client.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/mediaattempt/submission_key.h"

namespace zolvex::mediaattempt {
namespace {

namespace json = boost::json;

// Tasks per pass, and also the batch size when a caller passes a limit of zero or less.
constexpr int kRecoveryBatch = 8;
// Bounds a whole pass, not a single task; tasks it does not reach are left for a later one.
constexpr Duration kRecoveryPassLimit = std::chrono::seconds(15);
// Longer than a pass may run, so the claim does not lapse under the work; the guards give it back
// sooner.
constexpr Duration kRecoveryLease = std::chrono::minutes(10);
constexpr Duration kReplayLimit = std::chrono::seconds(5);
// The two conclusions stored as a task's recovery outcome: no_result says that the provider made
// no image, unrecoverable that one may exist but cannot be fetched. An empty conclusion leaves the
// task open.
constexpr char kNoResult[] = "no_result";
constexpr char kUnrecoverable[] = "unrecoverable";
constexpr char kReceiptNotSent[] = "request_not_sent";
constexpr char kRecoveryPausedText[] = "图片自动取回暂缓，将稍后再试";
const Error kErrReceiptOutcomeUnknown = Error::New("创建请求结果未知");
const Error kErrReceiptIncomplete = Error::New("成功回执缺少完整图片结果");
// Reports a resubmission that is under way. RecoverFailedImage recognises it and looks again after
// 15 seconds.
const Error kErrManagedResubmitted = Error::New("已用原编号补交原请求，正在等待结果");
constexpr Duration kManagedQueryLimit = std::chrono::seconds(20);

// Wraps the cause so that IsImageRecoveryError holds while the cause can still be tested with Is.
std::unexpected<Error> RecoveryFailure(Error cause) {
  return Fail(failure::NewImageRecoveryError(std::move(cause)));
}

// Returns error.code, or an empty string when the body has no such text; callers treat empty as no
// known code.
std::string ErrorCodeOf(std::string_view body) {
  auto parsed = ParseJsonObject(body);
  if (!parsed) return {};
  const json::value* e = parsed->if_contains("error");
  if (e == nullptr || !e->is_object()) return {};
  const json::value* code = e->get_object().if_contains("code");
  return code != nullptr && code->is_string() ? std::string(code->get_string()) : std::string();
}

// Codes after which repeating the key cannot bring the image back.
bool ResultGoneCode(std::string_view code) {
  return code == "idempotency_conflict" || code == "image_result_expired" ||
         code == "image_result_unknown";
}

// What a receipt proves. With handled false it gives no verdict and result must be ignored; with
// handled true, result holds either the image JSON or the reason why it cannot be used.
struct ReceiptResult {
  bool handled = false;
  zolvex::Result<std::string> result = std::string();
};

// A complete success receipt of an OpenAI-style image call gives the image
// addresses it listed.
// A receipt of a request that never left the machine (its connection was
// refused or never made) tells nothing of a result.
ReceiptResult ImageResultFromReceipt(const Context& ctx, const model::ApiCallLog& receipt) {
  // Must precede the completeness check, which would otherwise report an unknown outcome for a
  // request that was not sent.
  if (receipt.error_code == kReceiptNotSent) return {};
  const std::string_view path = receipt.path;
  const bool complete = receipt.status_code == 200 && receipt.status == model::kApiCallSucceeded &&
                        receipt.api_format == "openai" &&
                        (path.ends_with("/images/generations") || path.ends_with("/images/edits"));
  // Leaves error answers to ImageReceiptConclusion. Below the next check, a 400 would be reported
  // as an unknown outcome instead.
  if (receipt.status_code >= 300) return {};
  // What remains is a status below 300 that is not a full success, such as a 202 or a call not
  // marked as succeeded.
  if (!complete) return {true, RecoveryFailure(kErrReceiptOutcomeUnknown)};
  auto body = ParseJsonObject(receipt.response_body);
  if (!body) return {true, RecoveryFailure(body.error())};
  // A 200 can carry a failure in its body; unhandled here, it is turned into no_result by
  // ImageReceiptConclusion.
  if (failure::PayloadBusinessFailure(*body).failed) return {};
  const json::value* err = body->if_contains("error");
  // A null, an empty string and an empty object all count as no error, so such a member does not
  // spoil a good receipt.
  const bool no_error = err == nullptr || err->is_null() ||
                        (err->is_string() && err->get_string().empty()) ||
                        (err->is_object() && err->get_object().empty());
  const json::value* data = body->if_contains("data");
  if (!no_error || data == nullptr || !data->is_array() || data->get_array().empty()) {
    return {true, RecoveryFailure(kErrReceiptIncomplete)};
  }
  json::array images;
  // All or nothing: one item without a usable address makes the receipt incomplete, and no partial
  // list is returned.
  for (const json::value& item : data->get_array()) {
    const json::value* url = item.is_object() ? item.get_object().if_contains("url") : nullptr;
    if (url == nullptr || !url->is_string() || url->get_string().empty()) {
      return {true, RecoveryFailure(kErrReceiptIncomplete)};
    }
    const std::string address(url->get_string());
    // The address comes from a provider's reply and must pass the outbound policy before it is
    // stored. A refusal is returned unwrapped, so it is not a recovery error.
    if (auto checked =
            generation::ProviderNetwork(ctx).policy().ValidateOutboundURLContext(ctx, address);
        !checked) {
      return {true, Fail(checked.error())};
    }
    images.push_back(json::object{{"url", address}});
  }
  return {true, WriteJson(json::object{{"mode", "image"}, {"images", std::move(images)}})};
}

// Doubles from 30 seconds with the sends: 0 gives 30, 1 gives 60, 4 gives 480, and 5 or more would
// give 960 but are capped at 900.
Duration RecoveryBackoff(int send_count) {
  return std::min<Duration>(std::chrono::seconds(30) * (1 << std::min(std::max(send_count, 0), 5)),
                            std::chrono::minutes(15));
}

// The task's billing is known and no longer moving: neither road asks again.
bool SettlementClosed(const model::Task& task) {
  // A blank billing state counts as unknown, so the question stays open even when no settlement is
  // pending.
  return !Trim(task.nolt_billing_state.value_or("")).empty() && !task.MediaSettlementPending();
}

}  // namespace

// Judges an answer that brought no image. An empty string means that nothing is settled, as for a
// 500 without a known code.
std::string ImageReceiptConclusion(int status_code, std::string_view body) {
  if (status_code == 401 || status_code == 403) return kUnrecoverable;
  const std::string code = ErrorCodeOf(body);
  if (ResultGoneCode(code)) return kUnrecoverable;
  // Listed apart so that a pending answer returns before its body is read as a business failure.
  if (code == "image_result_unavailable" || code == "image_submission_pending" ||
      code == "image_submission_unavailable") {
    return {};
  }
  // A successful status with a failure in its body is a final refusal: no image was made.
  if (status_code >= 200 && status_code <= 299) {
    if (auto parsed = ParseJsonObject(body);
        parsed && failure::PayloadBusinessFailure(*parsed).failed) {
      return kNoResult;
    }
  }
  return {};
}

// Shares its mutex with the batch, so the call waits while a batch is running.
std::string Service::ImageRecoveryCursor() const {
  std::lock_guard lock(scan_mu_);
  return image_recovery_after_id_;
}

// Starts one background pass and returns at once. The atomic flag keeps a second pass from
// starting while one is active, and calls made meanwhile do nothing.
void Service::StartImageRecoveryPass(const Context& ctx) const {
  bool idle = false;
  if (!image_recovery_active_.compare_exchange_strong(idle, true)) return;
  auto pass = [this, ctx] {
    // Clears the flag on each way out of the pass, including the early return below; a flag left
    // set would block later passes.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{image_recovery_active_};
    // Checked when the pass runs, since the context may have ended or draining may have begun
    // after it was queued.
    if (ctx.Done() || (options_.runtime && options_.runtime->IsDraining())) return;
    const Context bounded = ctx.WithTimeout(kRecoveryPassLimit);
    Status batch = RecoverFailedImages(bounded, kRecoveryBatch);
    bounded.Cancel();
    // The batch error is reduced to a fixed warning, as a background pass has no caller to return
    // it to.
    if (!batch && options_.log) {
      (void)options_.log("", "", model::kTaskLogWarn, kRecoveryPausedText, "");
    }
  };
  // If the pass was not taken on, its guard will not run, so the flag must be cleared here.
  if (!options_.runtime || !options_.runtime->Go(pass)) image_recovery_active_ = false;
}

// Works through failed images in pages. The cursor remembers the last task tried, so successive
// calls move on through the list instead of repeating its start.
Status Service::RecoverFailedImages(const Context& ctx, int limit) const {
  if (limit <= 0) limit = kRecoveryBatch;
  // Held for the whole batch, provider calls included, because the cursor is read and moved
  // throughout.
  std::lock_guard lock(scan_mu_);
  const repository::Repository repo = options_.repo.WithContext(ctx);
  ZX_ASSIGN_OR_RETURN(std::vector<model::Task> tasks,
                      repository::FailedImagesForRecovery(repo, image_recovery_after_id_, limit));
  // An empty page behind a cursor means that the end was reached, so the list is read once more
  // from the start.
  if (tasks.empty() && !image_recovery_after_id_.empty()) {
    image_recovery_after_id_.clear();
    ZX_ASSIGN_OR_RETURN(tasks, repository::FailedImagesForRecovery(repo, "", limit));
  }
  std::optional<Error> last;
  for (const model::Task& task : tasks) {
    // The cursor still names the last task tried, so the next batch continues behind it.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (options_.runtime && options_.runtime->IsDraining()) return Ok();
    // Moved before the attempt, so a task that keeps failing does not hold up those behind it.
    image_recovery_after_id_ = task.id;
    // A task already being recovered elsewhere is skipped without counting as a failure; other
    // errors are kept and the loop goes on.
    if (Status st = RecoverFailedImage(ctx, task);
        !st && !st.error().Is(repository::kErrTaskProviderRecoveryRunning)) {
      last = st.error();
    }
  }
  // A short page was the last one. With a limit of 8 and 5 tasks found, the next call begins again
  // at the start.
  if (static_cast<int>(tasks.size()) < limit) image_recovery_after_id_.clear();
  if (last) return Fail(*last);
  return Ok();
}

// Tells whether an unrecoverable verdict on managed work should still be asked about again. Failed
// reads answer false.
bool Service::ManagedImageNeedsRecheck(const model::Task& task) const {
  if (task.recovery_outcome.value_or("") != kUnrecoverable) return false;
  if (generation::IsManagedTaskInput(task.input_json)) return true;
  auto attempt = repository::LatestRouteAttempt(options_.repo, task.id);
  // An attempt of an earlier run says nothing about the current one.
  if (!attempt || attempt->route_run != task.route_run) return false;
  auto row = repository::ImageSubmission(options_.repo, attempt->id, task.id, task.user_id);
  if (!row) return false;
  auto wire = ImageSubmissionWire(*row);
  return wire && ManagedSubmission(task, *wire).value_or(false);
}

// Claims the task, looks for its image, then either saves it or records what was learnt and when
// to look again. A saved image ends the work; all other paths after the state check go through
// FinishFailedImageRecovery.
Status Service::RecoverFailedImage(const Context& ctx, const model::Task& task) const {
  if (task.IsUpscale()) return Ok();
  const repository::Repository repo = options_.repo.WithContext(ctx);
  // The fresh id makes the claim belong to this call alone, which the later owner check relies on.
  const std::string owner = std::string(repository::kManualRecoveryOwnerPrefix) + NewID();
  ZX_RETURN_IF_ERROR(repository::ClaimFailedTaskProviderRecovery(repo, task.id, task.user_id, owner,
                                                                 kRecoveryLease));
  // Gives the claim back on each return below. It uses the repository without the pass's context,
  // so an expired or cancelled pass can still release.
  struct Release {
    const repository::Repository& repo;
    const std::string& task_id;
    const std::string& owner;
    ~Release() { (void)repository::ReleaseTaskProviderRecovery(repo, task_id, owner); }
  } release{options_.repo, task.id, owner};

  // Read again under the claim, because the listed copy may have changed before it was taken.
  ZX_ASSIGN_OR_RETURN(model::Task fresh, repository::Task(repo, task.id));
  if (fresh.user_id != task.user_id) return Ok();
  const bool recheck = ManagedImageNeedsRecheck(fresh);
  const bool open = !fresh.recovery_outcome || fresh.recovery_outcome->empty();
  // Continues only if the claim is still held, the task is still failed, and there is an open
  // outcome, a pending settlement or a managed recheck to work on.
  if (fresh.lease_owner != owner || fresh.status != model::kTaskStatusFailed ||
      !(open || fresh.MediaSettlementPending() || recheck)) {
    return Ok();
  }

  std::string conclusion;
  std::optional<Error> err;
  if (open || recheck) {
    auto outcome = FailedImageResult(ctx, fresh);
    // The search may have stored a job id; the local copy needs it for the settlement below.
    if (Trim(fresh.image_job_id).empty()) {
      if (auto again = repository::Task(repo, fresh.id)) fresh.image_job_id = again->image_job_id;
    }
    if (outcome && !outcome->result_json.empty()) {
      if (!options_.completion) {
        err = Error::New("图片结果无法保存：任务完成入口未接入");
      } else {
        // The old failure is dropped from the copy before saving, so it is not stored with a
        // successful result.
        fresh.error.clear();
        fresh.failure_diagnostics.reset();
        Status saved = options_.completion->Save(fresh, outcome->result_json, "", false);
        // Completion has stored the task, so no conclusion or next poll is written for it.
        if (saved) return Ok();
        err = saved.error();
      }
    } else if (outcome) {
      conclusion = outcome->conclusion;
    } else {
      err = outcome.error();
    }
  } else {
    // Just the billing is still open here, so the earlier verdict is kept as it was.
    conclusion = *fresh.recovery_outcome;
  }
  // Runs whatever the search found, because a job can be billed without a usable image. An earlier
  // error takes precedence over one from here.
  const Status synced = SyncManagedImageSettlement(ctx, fresh);
  if (!synced && !err) err = synced.error();

  std::optional<TimePoint> next_poll;
  // A known job whose billing is blank and could not be asked about just now must be polled again,
  // even with a conclusion.
  const bool unsettled_job = !Trim(fresh.image_job_id).empty() &&
                             Trim(fresh.nolt_billing_state.value_or("")).empty() && !synced;
  if (conclusion.empty() || fresh.MediaSettlementPending() || unsettled_job) {
    Duration wait = std::chrono::seconds(30);
    // The provider has just been given the request again, so a short fixed wait fits better than a
    // backoff that grows with the sends.
    if (err && err->Is(kErrManagedResubmitted)) {
      wait = std::chrono::seconds(15);
    } else if (auto attempt = repository::LatestRouteAttempt(repo, fresh.id)) {
      if (auto row = repository::ImageSubmission(repo, attempt->id, fresh.id, fresh.user_id)) {
        wait = RecoveryBackoff(row->send_count);
      }
    }
    // Settled tasks with no_result do not get here and keep no next poll.
    next_poll = clock().Now() + wait;
  } else if (conclusion == kUnrecoverable) {
    // The recheck rule reads the outcome from the task, so it is tried on a copy that already
    // carries the new verdict. Managed work is then asked about once an hour.
    model::Task concluded = fresh;
    concluded.recovery_outcome = conclusion;
    if (ManagedImageNeedsRecheck(concluded)) next_poll = clock().Now() + std::chrono::hours(1);
  }
  model::Task finishing = fresh;
  finishing.lease_owner = owner;
  std::optional<std::string> outcome_value;
  // No conclusion is passed on as an absent value, not as an empty verdict.
  if (!conclusion.empty()) outcome_value = conclusion;
  // Written before the error is returned, so a failed attempt is rescheduled too.
  ZX_RETURN_IF_ERROR(
      repository::FinishFailedImageRecovery(repo, finishing, outcome_value, next_poll));
  if (err) return Fail(*err);
  return Ok();
}

// Refreshes the billing state of a task. Managed work asks through its own client; other tasks are
// passed to SyncImageJobSettlement. The task is changed in place so that the caller sees the new
// state.
Status Service::SyncManagedImageSettlement(const Context& ctx, model::Task& task) const {
  const Context bound = generation::WithTaskContext(ctx, task);
  ManagedQueryOutcome q = ManagedTaskRecoveryQuery(bound, task);
  if (!q.managed) return SyncImageJobSettlement(bound, task);
  if (q.err) return Fail(*q.err);
  // Checked before the query, so a closed settlement costs no call.
  if (SettlementClosed(task)) return Ok();
  Context query_ctx = options_.runtime ? options_.runtime->ForTask(bound, task) : bound;
  query_ctx = query_ctx.WithTimeout(kManagedQueryLimit);
  // The client writes the answer's settlement into the task itself.
  auto answer = q.query->client->QueryTask(query_ctx, q.query->key, q.query->kind);
  query_ctx.Cancel();
  // Copies the stored settlement back even when the query failed. It reads under ctx, as query_ctx
  // is already cancelled.
  if (auto again = repository::Task(options_.repo.WithContext(ctx), task.id)) {
    task.nolt_billing_state = again->nolt_billing_state;
    task.nolt_reconcile_deadline = again->nolt_reconcile_deadline;
    if (Trim(task.image_job_id).empty()) task.image_job_id = again->image_job_id;
  }
  if (!answer) return Fail(answer.error());
  return Ok();
}

// Asks the provider about an image job's billing. Without a job id or a base address there is
// nothing to ask, and that counts as success.
Status Service::SyncImageJobSettlement(const Context& ctx, model::Task& task) const {
  const repository::Repository repo = options_.repo.WithContext(ctx);
  // A task that never learnt its job id from the reply's observer may still
  // find it in the create call's kept answer.
  if (Trim(task.image_job_id).empty()) {
    if (auto read = repository::ImageCreateReceipt(repo, task.user_id, task.id); read && *read) {
      std::string job_id = generation::ExtractZolvexImageJobID(nullptr, (*read)->response_body);
      if (!job_id.empty()) {
        // The id is used at once; if storing it fails, it can be read from the same receipt next
        // time.
        task.image_job_id = job_id;
        (void)repository::UpdateTaskImageJobID(repo, task.id, job_id);
      }
    }
  }
  if (Trim(task.image_job_id).empty()) return Ok();
  if (SettlementClosed(task)) return Ok();
  // Resolved after the cheap checks, as it decrypts the input and may read several rows.
  RecoveryConfig resolved = ResolveImageRecoveryConfig(task);
  if (!resolved.has_base_url) return Ok();
  Context query_ctx = ctx;
  if (options_.runtime) {
    if (options_.runtime->HasAccounting()) query_ctx = options_.runtime->ForTask(query_ctx, task);
    query_ctx = options_.runtime->Receipts(query_ctx);
  }
  query_ctx = query_ctx.WithTimeout(kManagedQueryLimit);
  generation::ZolvexImageJobAnswer answer =
      generation::QueryZolvexImageJob(query_ctx, task.image_job_id, resolved.config);
  query_ctx.Cancel();
  if (answer.error) return Fail(*answer.error);

  const generation::ZolvexImageSettlement& found = answer.settlement;
  // Trimmed and lowered so that spelling differences in the answer do not reach the stored state.
  if (found.found()) task.nolt_billing_state = ToLowerAscii(Trim(*found.billing_state));
  if (found.reconcile_deadline) {
    std::string deadline = Trim(*found.reconcile_deadline);
    // A deadline that is present but blank clears the old one instead of storing an empty text.
    task.nolt_reconcile_deadline =
        deadline.empty() ? std::nullopt : std::optional<std::string>(std::move(deadline));
  } else if (found.found() && !Trim(*found.billing_state).empty()) {
    // A settled job carries no deadline; an old one would keep it open.
    task.nolt_reconcile_deadline.reset();
  }
  // Skips the write when the answer held neither value, so known values are not overwritten by
  // nothing.
  if (found.found() || found.reconcile_deadline) {
    (void)repository::UpdateTaskNoltImageSettlement(repo, task.id, task.nolt_billing_state,
                                                    task.nolt_reconcile_deadline);
  }
  return Ok();
}

// Tries to finish a failed image task from its logged success reply alone, without calling the
// provider. A default result means that this road does not apply; once the flag is true, the
// second part holds the completed task or the reason it failed.
Service::AcceptedImage Service::RecoverAcceptedImage(const model::Task& task) const {
  if (task.type != model::kTaskTypeCanvasImage || task.status != model::kTaskStatusFailed) {
    return {};
  }
  const repository::Repository& repo = options_.repo;
  auto read = repository::ImageCreateReceipt(repo, task.user_id, task.id);
  if (!read) return {true, RecoveryFailure(read.error())};
  // No receipt is not an error; it leaves the task to other roads of recovery.
  if (!*read) return {};
  const model::ApiCallLog& receipt = **read;
  // There is no caller's context here, so the address checks run under the background one.
  ReceiptResult from_receipt = ImageResultFromReceipt(Context::Background(), receipt);
  if (!from_receipt.handled) return {};
  if (!from_receipt.result) return {true, Fail(from_receipt.result.error())};

  // Claimed after the receipt has proved useful, so a task without evidence is not locked.
  const std::string owner = std::string(repository::kManualRecoveryOwnerPrefix) + NewID();
  if (Status claimed = repository::ClaimFailedTaskProviderRecovery(repo, task.id, task.user_id,
                                                                   owner, kRecoveryLease);
      !claimed) {
    return {true, Fail(claimed.error())};
  }
  model::Task completing = task;
  // The inner function limits the life of the claim: it is released before the log entry and the
  // final read.
  Status saved = [&]() -> Status {
    struct Release {
      const repository::Repository& repo;
      const std::string& task_id;
      const std::string& owner;
      ~Release() { (void)repository::ReleaseTaskProviderRecovery(repo, task_id, owner); }
    } release{repo, task.id, owner};
    if (!options_.completion) return Fail(Error::New("图片结果无法保存：任务完成入口未接入"));
    // Completion must act under the claim's owner, not under the owner in the passed copy.
    completing.lease_owner = owner;
    completing.error.clear();
    completing.error_code.clear();
    completing.failure_diagnostics.reset();
    return options_.completion->Save(completing, *from_receipt.result, "", false);
  }();
  if (!saved) return {true, Fail(saved.error())};
  if (options_.log) {
    (void)options_.log(task.user_id, task.id, model::kTaskLogInfo,
                       "已从原始成功响应恢复图片，等待取回结果", receipt.id);
  }
  auto stored = repository::Task(repo, task.id);
  // The image is already saved, so a failed read falls back to the local copy instead of reporting
  // an error.
  if (!stored) return {true, std::move(completing)};
  return {true, std::move(*stored)};
}

// Decides whether a frozen request may be repeated without risking a second image. False means
// that it must not be replayed; an error means that the question could not be answered.
zolvex::Result<bool> Service::SafeFrozenImageReplay(const model::RouteAttempt& attempt,
                                                    const model::ImageSubmission& row,
                                                    const model::Task& task) const {
  // The row must belong to this very task, user and attempt, and must still hold its request.
  if (row.task_id != task.id || row.user_id != task.user_id || row.attempt_id != attempt.id ||
      !HoldsFrozenRequest(row.request_cipher)) {
    return false;
  }
  auto wire = OpenWireRequest(options_.secrets, row.request_cipher);
  if (!wire) {
    // A text that opens but does not parse is no replayable request; one
    // that cannot be opened is an error of its own.
    if (wire.error().Is(kErrWireRequestFormat)) return false;
    return Fail(wire.error());
  }
  // A request frozen under another replay protocol, or without a body, gives no ground for a
  // repeat.
  if (wire->replay_protocol != generation::kImageReplayProtocol || wire->body.empty()) return false;
  // The key is derived again and compared. With any other key the provider could take the replay
  // for a new order.
  if (wire->Headers().Get("Idempotency-Key") != SubmissionKey(task.id, attempt.id)) return false;
  // The probe is not sent; method and address are enough to ask whether the endpoint supports
  // recovery.
  outbound::HttpRequest probe;
  probe.method = "POST";
  probe.url = wire->url;
  return generation::RecoverableImageEndpoint(
      generation::WithImageReplayProtocol(Context::Background(), generation::kImageReplayProtocol),
      probe);
}

// Tries the sources from the surest to the costliest: the managed service, the logged first reply,
// the recorded dispatch state, and last a replay under the old key. It returns image JSON, a
// conclusion, or an error that leaves the task open.
zolvex::Result<Service::FailedImageOutcome> Service::FailedImageResult(
    const Context& ctx, const model::Task& task) const {
  const repository::Repository repo = options_.repo.WithContext(ctx);
  ZX_ASSIGN_OR_RETURN(auto evidence_by_task, repository::ImageRecoveryEvidence(repo, {task.id}));
  struct repository::ImageRecoveryEvidence evidence;
  if (auto it = evidence_by_task.find(task.id); it != evidence_by_task.end()) {
    evidence = it->second;
  }
  const std::optional<model::RouteAttempt>& attempt = evidence.attempt;
  // Evidence of an earlier run must not decide the current one, so later steps ask for this flag.
  const bool current_run = attempt && attempt->route_run == task.route_run;
  const bool managed_task = generation::IsManagedTaskInput(task.input_json) ||
                            (attempt && Trim(attempt->channel_id) == kManagedChannelID);
  // Managed work cannot be queried without its submission. An error keeps the task open, where
  // falling through would end in unrecoverable.
  if (managed_task && (!current_run || !evidence.submission)) {
    return RecoveryFailure(kErrManagedQueryUnavailable);
  }
  if (current_run && evidence.submission) {
    ZX_ASSIGN_OR_RETURN(model::ImageSubmission row,
                        repository::ImageSubmission(repo, attempt->id, task.id, task.user_id));
    Context managed_ctx = ctx;
    if (options_.runtime) managed_ctx = options_.runtime->ForTask(managed_ctx, task);
    managed_ctx = generation::WithTaskContext(managed_ctx, task).WithTimeout(kManagedQueryLimit);
    ManagedImageOutcome managed = RecoverManagedImage(managed_ctx, row, task);
    managed_ctx.Cancel();
    // When this is false, the submission is an ordinary one and the search goes on below.
    if (managed.managed) {
      if (managed.result) {
        const json::object* images = managed.result->get();
        return FailedImageOutcome{images ? WriteJson(*images) : std::string(), ""};
      }
      const Error& e = managed.result.error();
      // The service does not know the task. That is no verdict yet: the submission may be
      // concluded, sent again under its old number, or left open with the original error.
      if (e.As<failure::MediaTaskMissingError>() != nullptr && !IsImageRecoveryError(e)) {
        const bool manual = options_.runtime && options_.runtime->ManualRecovery(ctx);
        ZX_ASSIGN_OR_RETURN(MissingSubmissionDecision decision,
                            ResolveMissingManagedSubmission(ctx, task, manual));
        if (!decision.outcome.empty()) return FailedImageOutcome{"", decision.outcome};
        if (decision.resubmitted) return RecoveryFailure(kErrManagedResubmitted);
        return RecoveryFailure(e);
      }
      // A terminal failure proves that there is no image; other errors leave the question open.
      if (failure::IsTerminalMediaTaskError(e)) return FailedImageOutcome{"", kNoResult};
      return Fail(e);
    }
  }

  std::optional<model::ApiCallLog> receipt;
  if (auto read = repository::ImageCreateReceipt(repo, task.user_id, task.id); read) {
    // Several candidate receipts count as none, since choosing one could judge the wrong request.
    // Other read errors stop the search.
    receipt = std::move(*read);
  } else if (!read.error().Is(repository::kErrImageCreateReceiptAmbiguous)) {
    return Fail(read.error());
  }
  if (receipt && attempt) {
    // Falls back to the creation time when no start was recorded.
    const TimePoint started =
        receipt->started_at != TimePoint{} ? receipt->started_at : receipt->created_at;
    // A call older than the attempt belongs to an earlier request, and its answer must not be used
    // for this one.
    if (attempt->route_run != task.route_run || started < attempt->started_at) receipt.reset();
  }
  if (receipt) {
    ReceiptResult from_receipt = ImageResultFromReceipt(ctx, *receipt);
    if (from_receipt.handled) {
      if (from_receipt.result) return FailedImageOutcome{std::move(*from_receipt.result), ""};
      const Error& e = from_receipt.result.error();
      // Cancellation and expiry end the search. Other receipt problems are passed over, because
      // the replay may still bring the image.
      if (e.Is(kErrCanceled) || e.Is(kErrDeadlineExceeded)) return Fail(e);
    }
  }
  // Placed after the receipt, so a logged success outweighs a recorded refusal.
  if (current_run && attempt->dispatch_state == model::kDispatchRejectedNoJob &&
      (!evidence.submission || !evidence.submission->response_accepted)) {
    return FailedImageOutcome{"", kNoResult};
  }
  if (receipt) {
    if (std::string c = ImageReceiptConclusion(receipt->status_code, receipt->response_body);
        !c.empty()) {
      return FailedImageOutcome{"", c};
    }
  }
  const FailedImageOutcome unrecoverable{"", kUnrecoverable};
  // A replay is considered only for a dispatch that was accepted or whose fate is unknown. In
  // other states no image is expected under this key.
  if (!(evidence.submission && current_run &&
        (attempt->dispatch_state == model::kDispatchAccepted ||
         attempt->dispatch_state == model::kDispatchSubmissionUnknown))) {
    return unrecoverable;
  }
  auto row = repository::ImageSubmission(repo, attempt->id, task.id, task.user_id);
  if (!row) {
    if (row.error().Is(repository::kErrNotFound)) return unrecoverable;
    return Fail(row.error());
  }
  // After the window a repeated key is no longer relied on to return the first result, so the
  // replay is given up at the exact end.
  if (!HoldsFrozenRequest(row->request_cipher) ||
      clock().Now() >= row->created_at + kReplayWindow) {
    return unrecoverable;
  }
  // A failure to decrypt is returned as an error and does not condemn the task as unrecoverable.
  ZX_ASSIGN_OR_RETURN(bool safe, SafeFrozenImageReplay(*attempt, *row, task));
  if (!safe) return unrecoverable;
  ZX_ASSIGN_OR_RETURN(WireRequest wire, ImageSubmissionWire(*row));
  ZX_ASSIGN_OR_RETURN(bool available, ImageRecoveryChannelAvailable(&*attempt, wire));
  if (!available) return unrecoverable;

  Context replay_ctx = ctx;
  if (options_.runtime) {
    replay_ctx = options_.runtime->ForTask(replay_ctx, task);
    generation::CallMeta meta = generation::CallMetaFromContext(replay_ctx).first;
    // The attempt's channel is preferred, and the frozen request's is used when the attempt has
    // none.
    meta.channel_id =
        !Trim(attempt->channel_id).empty() ? Trim(attempt->channel_id) : Trim(wire.channel_id);
    replay_ctx = options_.runtime->Bind(replay_ctx, meta);
  }
  // A short limit, as one replay must leave time for other tasks of the pass.
  replay_ctx = generation::WithTaskContext(replay_ctx, task).WithTimeout(kReplayLimit);
  auto reply =
      SendImageSubmissionWithMode(replay_ctx, *row, DefaultSend(), DefaultSleep(), true, task);
  replay_ctx.Cancel();
  if (!reply) {
    const Error& e = reply.error();
    // The channel this request was frozen for is gone, so the replay has nowhere to go.
    if (e.Is(kErrFrozenChannelGone)) return unrecoverable;
    if (const auto* http = e.As<failure::HTTPError>()) {
      // The credentials are refused or the result is gone; waiting would change neither.
      if (http->status_code == 401 || http->status_code == 403 ||
          ResultGoneCode(ErrorCodeOf(http->body))) {
        return unrecoverable;
      }
      // A replayed refusal is the first request's own answer, so a replayed 400 proves that no
      // image was made. Statuses 408, 409 and 429 can still change and are returned as errors.
      if (http->idempotency_replayed && http->status_code >= 400 && http->status_code <= 499 &&
          http->status_code != 408 && http->status_code != 409 && http->status_code != 429) {
        return FailedImageOutcome{"", kNoResult};
      }
    }
    return Fail(e);
  }
  // The reply was a success, so 200 stands for its status; this catches a failure reported inside
  // the body.
  if (std::string c = ImageReceiptConclusion(200, reply->body); !c.empty()) {
    return FailedImageOutcome{"", c};
  }
  ZX_ASSIGN_OR_RETURN(json::value parsed, ParseJson(reply->body));
  // Images are taken from the reply as data URLs and stored in the same shape as those from a
  // receipt.
  ZX_ASSIGN_OR_RETURN(json::array images, generation::ImageDataURLs(parsed));
  return FailedImageOutcome{
      WriteJson(json::object{{"mode", "image"}, {"images", std::move(images)}}), ""};
}

}  // namespace zolvex::mediaattempt
