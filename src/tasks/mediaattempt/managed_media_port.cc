/*
 * Decides whether a request to the managed media service may leave, and writes the service's
 * answers into the task. The context supplies the task and the attempt id, and rows in the
 * database hold what must outlast a run. Begin freezes the request, checks it against the frozen
 * copy and claims the send; Sent reads the same row later. The older endpoints use a separate kept
 * row, written by KeepLegacyCreate and looked up by LegacyCreateKept. Project takes an answer
 * apart and hands each part to its own repository write.
 */
#include "tasks/mediaattempt/managed_media_port.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "providers/generation/managed/smart_erase.h"
#include "providers/generation/transport/image_replay.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "tasks/mediaattempt/submission_key.h"

namespace zolvex::mediaattempt {
namespace {

namespace json = boost::json;

// The count goes up with the claim, before any byte leaves, so true means the service may have
// seen the request, not that it did.
bool CountsAsSent(const model::ImageSubmission& s) {
  return s.send_count > 0 || s.response_accepted;
}

// A text member, or none when absent or of another type.
std::optional<std::string> TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<int64_t> IntegerOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // An unsigned value above INT64_MAX gives none, since the cast would turn it negative.
  if (v->is_uint64() && v->get_uint64() <= uint64_t{INT64_MAX}) {
    return static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double() &&
      v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double()))) {
    return static_cast<int64_t>(v->get_double());
  }
  return std::nullopt;
}

}  // namespace

// The task's own kind is tested before the answered type: an upscale task answered as "video"
// still shows the upscale stage. An unknown or empty type on a plain task falls through to the
// image stage.
std::string ManagedMediaActiveStage(std::string_view media_type, const model::Task& task) {
  if (task.IsSubtitleErase()) {
    std::string model;
    // An input that does not read leaves the choice to the operation.
    if (auto parsed = ParseJson(task.input_json); parsed && parsed->is_object()) {
      if (const json::value* c = parsed->get_object().if_contains("config");
          c != nullptr && c->is_object()) {
        model = TextOf(c->get_object(), "model").value_or("");
      }
    }
    return generation::SmartEraseStageForTask(task.operation, model);
  }
  if (task.IsUpscale() || media_type == "upscale") return "超分处理中";
  if (media_type == "video" || task.type == model::kTaskTypeCanvasVideo) return "视频生成中";
  if (media_type == "audio" || task.type == model::kTaskTypeCanvasAudio) return "音频生成中";
  return "图片生成中";
}

zolvex::Result<bool> ManagedMediaPort::Begin(const Context& ctx,
                                             outbound::HttpRequest& request) const {
  if (attempts_ == nullptr) return Fail(generation::kErrImageReplayOwnerMissing);
  ZX_ASSIGN_OR_RETURN(generation::PreparedImageSubmission prepared,
                      attempts_->PrepareImageSubmission(ctx, request));
  if (!prepared.durable) return Fail(generation::kErrImageReplayOwnerMissing);
  model::ImageSubmission& submission = prepared.submission;
  // A row already sent ends here, before its frozen request is read or a claim is tried.
  if (CountsAsSent(submission)) return true;
  ZX_ASSIGN_OR_RETURN(WireRequest wire, attempts_->ImageSubmissionWire(submission));
  // Protocol, key and address must match what was frozen. The body is left out of the check
  // because it may differ between runs; it is replaced below.
  if (wire.replay_protocol != kManagedMediaProtocol ||
      wire.Headers().Get("Idempotency-Key") != request.headers.Get("Idempotency-Key") ||
      wire.url != request.url) {
    return Fail(kErrManagedIdentityMismatch);
  }
  std::optional<model::Task> task = generation::TaskFromContext(ctx);
  if (!task) return Fail(generation::kErrImageReplayOwnerMissing);
  const repository::Repository repo = repo_.WithContext(ctx);
  if (Status claimed = repository::ClaimImageSubmissionSend(repo, submission, task->lease_owner, 1);
      !claimed) {
    // A failed claim may mean that another worker claimed first. The row is read again: if it now
    // counts as sent, the caller waits; otherwise the claim's own error is passed on.
    auto again = repository::ImageSubmission(repo, submission.attempt_id, submission.task_id,
                                             submission.user_id);
    if (!again || !CountsAsSent(*again)) return Fail(std::move(claimed).error());
    return true;
  }
  // Only the frozen bytes leave under this key: a run started again after
  // a crash builds its body anew (fresh upload links), and what the
  // service may already have seen is the body frozen the first time.
  request.body_reader.reset();
  request.body = std::move(wire.body);
  return false;
}

zolvex::Result<bool> ManagedMediaPort::Sent(const Context& ctx) const {
  std::optional<model::Task> task = generation::TaskFromContext(ctx);
  const std::string attempt_id = AttemptFromContext(ctx);
  if (attempts_ == nullptr || !task || attempt_id.empty()) {
    return Fail(generation::kErrImageReplayOwnerMissing);
  }
  auto found =
      repository::ImageSubmission(repo_.WithContext(ctx), attempt_id, task->id, task->user_id);
  if (!found) {
    // Only a missing row means "not sent". Any other read error is returned, so that a failed
    // lookup cannot lead the caller to send.
    if (found.error().Is(repository::kErrNotFound)) return false;
    return Fail(std::move(found).error());
  }
  return CountsAsSent(*found);
}

zolvex::Result<std::string> ManagedMediaPort::KeepLegacyCreate(const Context& ctx,
                                                               std::string_view path,
                                                               std::string_view key,
                                                               std::string body) const {
  std::optional<model::Task> task = generation::TaskFromContext(ctx);
  const std::string attempt_id = AttemptFromContext(ctx);
  if (!task || attempt_id.empty()) return Fail(generation::kErrImageReplayOwnerMissing);
  // Path, key and body are sealed together, so the checks after decryption cover the very record
  // the body comes from.
  const json::object plain{{"path", path}, {"key", key}, {"body", body}};
  ZX_ASSIGN_OR_RETURN(std::string cipher, secrets_.Encrypt(json::serialize(plain)));
  model::ManagedLegacyCreate row;
  row.attempt_id = attempt_id;
  row.task_id = task->id;
  row.request_cipher = std::move(cipher);
  // The store hands back the row it holds for the attempt, which may be from an earlier run. From
  // here on only `kept` is read, never `row` or the `body` passed in.
  ZX_ASSIGN_OR_RETURN(model::ManagedLegacyCreate kept,
                      repository::KeepManagedLegacyCreate(repo_.WithContext(ctx), row));
  ZX_ASSIGN_OR_RETURN(std::string text, secrets_.Decrypt(kept.request_cipher));
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return Fail(kErrManagedIdentityMismatch);
  const json::object& o = parsed->get_object();
  std::optional<std::string> kept_body = TextOf(o, "body");
  // An absent member compares unequal to any string, so a record without a path or key is refused
  // like one with the wrong path or key.
  if (TextOf(o, "path") != std::string(path) || TextOf(o, "key") != std::string(key) ||
      !kept_body) {
    return Fail(kErrManagedIdentityMismatch);
  }
  return std::move(*kept_body);
}

zolvex::Result<bool> ManagedMediaPort::LegacyCreateKept(const Context& ctx) const {
  std::optional<model::Task> task = generation::TaskFromContext(ctx);
  const std::string attempt_id = AttemptFromContext(ctx);
  // Without a task or attempt nothing can have been kept, so the answer is false, where Sent and
  // KeepLegacyCreate fail.
  if (!task || attempt_id.empty()) return false;
  auto found = repository::ManagedLegacyCreate(repo_.WithContext(ctx), attempt_id, task->id);
  if (!found) {
    if (found.error().Is(repository::kErrNotFound)) return false;
    return Fail(std::move(found).error());
  }
  return true;
}

void ManagedMediaPort::Project(const Context& ctx, const generation::JsonMap& answer) const {
  std::optional<model::Task> task = generation::TaskFromContext(ctx);
  if (!task || attempts_ == nullptr || answer.get() == nullptr) return;
  const json::object& a = *answer.get();
  const repository::Repository repo = repo_.WithContext(ctx);
  const std::string attempt_id = AttemptFromContext(ctx);
  const std::optional<std::string> billing = TextOf(a, "billing_state");
  const std::optional<int64_t> charged = IntegerOf(a, "charged_quota");
  // The billing state is compared exactly, case included, and a charge of 0 is a valid settlement.
  // A missing or negative quota records nothing.
  if (!attempt_id.empty() && billing && charged && *charged >= 0 &&
      (*billing == "settled" || *billing == "refunded")) {
    if (Status st = repository::RecordMediaSettlement(repo, attempt_id, *task, *charged); !st) {
      log_.Warn(fmt::format("record media settlement: {}", st.error().Text()));
    }
  }
  if (auto job = TextOf(a, "task_id"); job && !Trim(*job).empty()) {
    (void)repository::UpdateTaskImageJobID(repo, task->id, Trim(*job));
  }
  const std::string status = TextOf(a, "status").value_or("");
  const std::string media_type = TextOf(a, "media_type").value_or("");
  if (status == "queued" || status == "in_progress" || status == "unknown") {
    // The task in the context may be older than its row, so the stage is read anew. It moves only
    // away from the connecting stage; a later stage is left as it is.
    auto fresh = repository::Task(repo, task->id);
    if (fresh && fresh->stage == kStageConnectingUpstream) {
      (void)repository::UpdateTaskStageForLease(repo, task->id, task->lease_owner,
                                                ManagedMediaActiveStage(media_type, *fresh));
    }
  }
  std::optional<std::string> deadline;
  if (auto seconds = IntegerOf(a, "reconcile_deadline")) {
    // The deadline arrives as seconds since the epoch: 1800000000 becomes 2027-01-15T08:00:00Z.
    // Without one, `deadline` stays empty and is still passed to the writes below.
    deadline = FormatRfc3339Seconds(SecondsAfter(TimePoint{}, *seconds));
  }
  (void)repository::UpdateTaskNoltImageSettlement(repo, task->id, billing, deadline);
  // An answer that names no media type also takes this branch, because "" is not "image".
  if (media_type != "image") {
    (void)repository::UpdateTaskNoltVideoSettlement(repo, task->id, TextOf(a, "usage_state"),
                                                    deadline);
  }
}

}  // namespace zolvex::mediaattempt
