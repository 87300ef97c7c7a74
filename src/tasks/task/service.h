// Service is the one door through which a request for generated media
// becomes a durable task row. CreateTask checks a CreateRequest, makes it
// idempotent per client operation id and input hash, asks the catalogue
// for the route, seals secrets and stores a "queued" row (or a
// "text_replay" row for text the front end keeps itself) through the
// Persistence port, whose insert re-checks idempotency, scope, references
// and the active-task limit in one transaction. Admission wakes nobody:
// the dispatcher finds the row on its next tick.
//
// Every refusal happens before the insert, so a refused request leaves no
// row and sent nothing to a provider.
//
// Threading contract: a Service holds no lock and no mutable state; any
// thread may call it at once, as the ports allow. The application keeps
// one for its lifetime; operation runs build short-lived ones with some
// ports missing.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "tasks/task/create_request.h"
#include "tasks/task/dependencies.h"
#include "tasks/task/presentation.h"
#include "tasks/task/queries.h"
#include "tasks/task/specialized_creation.h"
#include "tasks/task/task_store.h"
#include "workbench/canvasworkflow/definition.h"

namespace zolvex::task {

inline constexpr char kAdmittedStage[] = "等待队列调度";
inline constexpr int kAdmittedProgress = 5;
// The provider word of a task that runs through a logical model's route.
inline constexpr char kRoutedProvider[] = "managed";

// The identity of the plain refusals of retry and cancel (a status that
// does not allow the request, a state changed meanwhile): their text is the
// message meant for the user.
inline const Error kErrTaskRequestRefused = Error::New("task request refused");

// Marks a context as the user's own request to recover a task's result:
// the recoveries may take steps there that no automatic pass takes.
Context WithManualRecovery(const Context& ctx);
bool IsManualRecovery(const Context& ctx);

class Service {
 public:
  Service(std::shared_ptr<const Store> store, Dependencies deps);

  // The presenter's view of the stored row: the new one, or the row an
  // earlier request with the same client operation id and content made.
  // With prepare_only, the built row unsaved and unpresented.
  Result<model::Task> CreateTask(std::string_view user_id, const CreateRequest& request) const;

  // The "metadata.retryOf" rule: a retry must name an existing task of
  // the same type that the image rules let retry.
  Status ValidateRetryType(std::string_view user_id, std::string_view type,
                           const boost::json::object& input) const;

  // ---- Reads. Every answer is the presenter's view; a task without a
  // provider request id gets the one its provider call log names.

  // The user's task; the store's errors unchanged (its not-found too).
  Result<model::Task> Get(std::string_view user_id, std::string_view task_id) const;
  // Get's status, progress, outputs, result state and delivery
  // (Presenter::State), from the store's state read (TaskStateForUser): the
  // other fields are as stored or left empty, and the request id is not
  // looked up. For a reader that answers only those.
  Result<model::Task> State(std::string_view user_id, std::string_view task_id) const;
  // Get of each id, in their order, with the rows, their request ids and
  // their views each read once for all of them; a failed read fails every
  // answer with its error.
  std::vector<Result<model::Task>> GetEach(std::string_view user_id,
                                           const std::vector<std::string>& task_ids) const;
  // The task a canvas submission made: 400 "clientOperationId 格式无效" for
  // a malformed id, 400 "查询生成任务需要画布和提交标识" without a project
  // or id, 404 "尚未找到这次提交的任务" when the user has no such task in
  // that project.
  Result<model::Task> FindOperation(std::string_view user_id, std::string_view project_id,
                                    std::string_view client_operation_id) const;
  // The task's log lines, oldest first; empty for a task the user does not
  // have.
  Result<std::vector<model::TaskLog>> Logs(std::string_view user_id,
                                           std::string_view task_id) const;
  // The user's task list, newest first. The active view pages through the
  // store's candidates 100 rows at a time and keeps the summaries whose
  // outcome phase is "running", "retrievable" or "fetching" (without an
  // outcome: queued and running tasks) until the limit (1..100, else 50)
  // is reached; while the dispatch evidence is unreadable it also looks at
  // up to 200 ended tasks.
  Result<std::vector<Summary>> TasksWithOptions(std::string_view user_id,
                                                const ListOptions& options) const;
  // The same list as its JSON text (AppendSummariesJson's), appended to
  // `out`; nothing is appended when the list fails.
  Status AppendTasksWithOptions(std::string& out, std::string_view user_id,
                                const ListOptions& options) const;

  // ---- Requests on an existing task of the user. Refusals write nothing;
  // the writes are the store's guarded updates, so a change made in between
  // by a worker or a second request fails the write instead of being lost.

  // Puts a failed or cancelled task back into the queue as the same row,
  // unless its provider job may still produce a result or was moderated.
  Result<model::Task> Retry(std::string_view user_id, std::string_view task_id) const;
  // The retry of a task whose channel credentials were wrong: the input
  // last seen (`expected_input_json`, exactly as stored) is replaced by
  // `refreshed_input_json`, which may differ in the credentials of its
  // "config" alone. An authentication failure does not block this retry;
  // a task the provider may have accepted is refused.
  Result<model::Task> RetryWithCredentialRefresh(std::string_view user_id, std::string_view task_id,
                                                 std::string_view expected_input_json,
                                                 std::string_view refreshed_input_json) const;
  // Stops a queued or running task; a cancelled one is answered as it is.
  // The provider's job, if any, is cancelled in the background under its
  // own deadline.
  Result<model::Task> Cancel(const Context& ctx, std::string_view user_id,
                             std::string_view task_id) const;

  // ---- Tasks that run on this machine (specialized_creation.cc). Each
  // answers the presenter's view of the stored row, or the earlier task
  // of a repeated client operation.
  Result<model::Task> CreateTimelineRenderTask(std::string_view user_id,
                                               const TimelineRenderCreateRequest& request) const;
  Result<model::Task> CreateTimelineTranscriptionTask(
      std::string_view user_id, const TimelineTranscriptionCreateRequest& request) const;
  // Which transcription a new one would use (ChooseTranscription), or
  // "none" with "字幕转写暂未开放" while the switch is off.
  Result<TranscriptionChoice> TimelineTranscriptionChoice(const Context& ctx) const;
  Result<model::Task> CreateDepthCaptureTask(std::string_view user_id,
                                             const DepthCaptureCreateRequest& request) const;
  // A canvas workflow's media step on one of the user's ready resources
  // (media_transform.h runs it); no project, trace or request id.
  Result<model::Task> CreateZadavuMediaTask(std::string_view user_id, std::string_view resource_id,
                                            std::string_view client_operation_id,
                                            const canvasworkflow::Node& node) const;

  const Dependencies& deps() const { return deps_; }

 private:
  Result<model::Task> Admit(std::string_view user_id, const CreateRequest& request) const;
  Result<model::Task> AdmitSpecialized(std::string_view user_id,
                                       const SpecializedAdmission& request) const;
  // The earlier task when its stored hash equals the request's, else the
  // 409 conflict.
  Result<model::Task> AdmitExisting(const model::Task& existing,
                                    const CreateRequest& request) const;
  Result<model::Task> MapPersistError(const Error& err, const CreateRequest& request,
                                      int limit) const;
  Result<model::Task> PresentTask(const model::Task& task) const;
  Result<std::vector<Summary>> PresentSummaries(const std::vector<model::Task>& tasks) const;
  Result<std::vector<Summary>> ListActive(std::string_view user_id, int limit,
                                          std::string_view project_id) const;
  // Leaves the task as it is when the call log cannot be read.
  void HydrateProviderRequestID(model::Task& task) const;
  // For failed and cancelled tasks whose recovery is still open, in one
  // read when the store offers it.
  void HydrateOutcomeProviderRequestIDs(std::vector<model::Task>& tasks,
                                        const ListingCapabilities& caps) const;
  std::string NewID() const;
  TimePoint Now() const;
  struct CredentialRefresh {
    std::string_view expected_input_json;
    std::string_view refreshed_input_json;
  };
  Result<model::Task> RetryRow(std::string_view user_id, std::string_view task_id,
                               const CredentialRefresh* refresh) const;
  // Hands the provider cancel of a cancelled row to the background worker.
  void RequestProviderCancel(std::string_view user_id, const model::Task& task) const;

  std::shared_ptr<const Store> store_;
  Dependencies deps_;
};

}  // namespace zolvex::task
