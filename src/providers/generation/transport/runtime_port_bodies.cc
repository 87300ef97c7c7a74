/*
 * Holds the working bodies behind the runtime's ports: carrying a task in a Context, writing
 * stages, recording what a provider request did, and diverting image requests to the submission
 * service. Transport observations flow from request evidence to the task's image job id and then
 * to the provider request log. Task log writes and the job id update are best effort, with their
 * results dropped, while stage updates and intercepted requests report failure to the caller.
 * Repositories, loggers and lookups may be absent in most functions, which then skip the part that
 * needs them.
 */
#include "providers/generation/transport/runtime_port_bodies.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "providers/failure/errors.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/image_replay.h"
#include "providers/generation/transport/managed_receipts.h"
#include "providers/generation/transport/request_evidence.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_progress.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::generation {
namespace {

// A type of its own, private to this file, so the context entry can be set and read only through
// the two functions below.
struct TaskContextValue {
  model::Task task;
};

// Compared with the stage text for equality in SetTaskStage, so a stage worded differently is
// stored but starts no transfer log entry.
constexpr std::string_view kResultTransferStageText = "正在取回生成结果";

// Stands in for a null service, so callers get an ordinary error and need no null branch of their
// own.
class UnavailableSubmissions final : public ImageSubmissionService {
 public:
  zolvex::Result<PreparedImageSubmission> PrepareImageSubmission(
      const Context&, const outbound::HttpRequest&) const override {
    return Fail(kErrImageSubmissionsNotAvailable);
  }
  zolvex::Result<BinaryReply> SendImageSubmission(const Context&, const model::ImageSubmission&,
                                                  const model::Task&) const override {
    return Fail(kErrImageSubmissionsNotAvailable);
  }
};

// A prefix match after trimming: " zadavu_image_x" counts as an image type, an empty type does
// not.
bool IsImageTaskType(std::string_view type) { return Trim(type).starts_with("zadavu_image"); }

}  // namespace

Context WithTaskContext(const Context& ctx, model::Task task) {
  return ctx.WithValue(TaskContextValue{std::move(task)});
}

// Returns a copy, so later changes to it do not reach the context; nullopt when no task was
// stored.
std::optional<model::Task> TaskFromContext(const Context& ctx) {
  const auto* v = ctx.Value<TaskContextValue>();
  if (v == nullptr) return std::nullopt;
  return v->task;
}

std::shared_ptr<const ImageSubmissionService> UnavailableImageSubmissions() {
  // The static keeps one instance alive until the program exits, which is why
  // InterceptImageRequest may hold the raw pointer after the returned shared_ptr is gone.
  static const auto kUnavailable = std::make_shared<const UnavailableSubmissions>();
  return kUnavailable;
}

void LogTaskPhase(const repository::Repository* repo, const TaskLogger& log,
                  std::string_view task_id, std::string_view phase) {
  if (repo == nullptr || !log) return;
  // The log entry needs the owner's user id, which only the stored row supplies here; if the load
  // fails, the entry is dropped without an error.
  auto task = repository::LoadTaskByID(*repo, task_id);
  if (!task) return;
  // Any phase other than result_transfer_end gets the start message, while the details keep the
  // phase as given.
  std::string_view message =
      phase == "result_transfer_end" ? "取回生成结果阶段结束" : "开始取回生成结果";
  boost::json::object details{{"phase", phase}};
  (void)log(task->user_id, task->id, model::kTaskLogInfo, message, WriteJson(details));
}

Status SetTaskStage(const Context& ctx, const repository::Repository& repo, const TaskLogger& log,
                    std::string_view stage, const model::Task& task) {
  // A context that has already ended stops here, before anything is written.
  ZX_RETURN_IF_ERROR(ctx.Err());
  repository::Repository bound = repo.WithContext(ctx);
  // Passes the lease owner held in the caller's task, so that task must be the one claimed for
  // this run. A failed update returns before the log, which keeps a transfer start from being
  // logged for a stage that was not stored.
  ZX_RETURN_IF_ERROR(repository::UpdateTaskStageForLease(bound, task.id, task.lease_owner, stage));
  if (stage == kResultTransferStageText) LogTaskPhase(&repo, log, task.id, "result_transfer_start");
  return Ok();
}

void ObserveTransportReceipt(const repository::Repository* repo, const TaskLookup& lookup,
                             const CallLogSink& call_log, const TransportObservation& obs,
                             TimePoint now) {
  // Without a request there is nothing to attribute the observation to, so no evidence, job id or
  // log record is made.
  if (!obs.request) return;
  model::TaskRequestEvidence evidence;
  evidence.started_at = FormatRfc3339(obs.started_at);
  evidence.response_limit_bytes = obs.response_limit_bytes;
  evidence.dispatched = obs.dispatched;
  evidence.transport_phase = obs.transport_phase;
  evidence.transport_route = obs.transport_route;
  evidence.http_status = obs.http_status;
  evidence.declared_response_bytes = obs.declared_response_bytes;
  evidence.received_bytes = obs.received_bytes;
  evidence.request_id = obs.request_id;
  evidence.outcome = obs.outcome;
  RecordTaskRequestEvidence(obs.request_context, *obs.request, obs.body, obs.err,
                            std::move(evidence), now);

  if (repo != nullptr) {
    // The call's own metadata comes first and the looked-up task fills the gaps. With a blank task
    // id and type in the metadata and a lookup giving task t1 of type zadavu_image, task_id
    // becomes t1 and image becomes true.
    CallMeta meta = CanonicalCallMeta(obs.request_context);
    std::string task_id = Trim(meta.task_id);
    bool image = meta.capability == "image" || IsImageTaskType(meta.task_type);
    if (lookup) {
      if (std::optional<model::Task> task = lookup(obs.request_context)) {
        if (task_id.empty()) task_id = Trim(task->id);
        image = image || IsImageTaskType(task->type);
      }
    }
    if (!task_id.empty() && image) {
      std::string job_id = ExtractZolvexImageJobID(&obs.headers, obs.body);
      // An empty job id is not written, so it cannot overwrite a stored one, and a failed update
      // does not hold back the request record below.
      if (!job_id.empty()) (void)repository::UpdateTaskImageJobID(*repo, task_id, job_id);
    }
  }
  // Runs for a null repository and for non-image calls too, as it stands outside the image branch.
  RecordProviderRequest(repo, call_log, obs, now);
}

void NotifyPollReceipt(const Context& ctx, const repository::Repository* repo,
                       const TaskLogger& log, std::string_view state,
                       const std::optional<Error>& err) {
  // The repository is not used further; its absence just turns these notices off.
  if (repo == nullptr || !log) return;
  CallMeta meta = CanonicalCallMeta(ctx);
  if (Trim(meta.task_id).empty()) return;
  // Every state other than "recovered" is logged as a warning that polling goes on.
  bool recovered = state == "recovered";
  // The error text may repeat credentials of the call, so it goes through ScrubSecrets before
  // reaching the task log. No request is at hand here, hence the empty one.
  std::string details =
      err ? ScrubSecrets(err->Text(), CallSecretValues(ctx, outbound::HttpRequest{})) : "";
  (void)log(meta.user_id, meta.task_id, recovered ? model::kTaskLogInfo : model::kTaskLogWarn,
            recovered ? "上游任务查询已恢复" : "上游任务查询暂时异常，正在继续查询原任务", details);
}

zolvex::Result<InterceptedImageRequest> InterceptImageRequest(
    const Context& ctx, const outbound::HttpRequest& request, bool service_available,
    const ImageSubmissionService* submissions, const TaskLookup& lookup) {
  // Not an endpoint this path recovers: the result goes back without handled being set, and no
  // service is consulted.
  if (!RecoverableImageEndpoint(ctx, request)) return InterceptedImageRequest{};
  if (!service_available) {
    return Fail(failure::NewImagePreparationError(kErrImageReplayOwnerMissing));
  }
  // A null service fails in the preparation step below, with a different error from the missing
  // owner above.
  if (submissions == nullptr) submissions = UnavailableImageSubmissions().get();
  auto prepared = submissions->PrepareImageSubmission(ctx, request);
  // Failures up to this point are wrapped as preparation errors; an error from sending is passed
  // on unchanged, so the caller can tell the two stages apart.
  if (!prepared) return Fail(failure::NewImagePreparationError(prepared.error()));
  // A durable submission goes through the service with the looked-up task, or a
  // default-constructed one when there is no lookup or it finds none. Otherwise the original
  // request is sent directly, with no consumer for the body.
  zolvex::Result<BinaryReply> reply =
      prepared->durable ? submissions->SendImageSubmission(
                              ctx, prepared->submission,
                              (lookup ? lookup(ctx) : std::nullopt).value_or(model::Task{}))
                        : DoBinaryWithConsumer(ProviderRequest{ctx, request}, nullptr);
  if (!reply) return Fail(reply.error());
  return InterceptedImageRequest{.handled = true,
                                 .body = std::move(reply->body),
                                 .content_type = std::move(reply->content_type)};
}

}  // namespace zolvex::generation
