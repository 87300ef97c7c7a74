// The behaviour behind five of the CallRuntime's ports, which the application
// service implements as thin adapters: the task stage with the start and
// end of result transfer in the task log, each transport observation turned
// into request evidence, a call-log row and a stored managed image job id,
// the task log line of an upstream poll's health, and the routing of
// replayable image submissions through the durable submission path.
//
// Each function takes the repository and the application's callbacks as
// arguments, so it runs without the service. Logging and recording never
// fail the provider call; task log lines are scrubbed of the call's
// secrets.
//
// Stateless; the repository and callbacks must be safe for concurrent
// use, since the task's worker and parallel transfers call at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/not_built.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/provider_request_log.h"
#include "providers/generation/transport/transport.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "system/outbound/http.h"

namespace zolvex::generation {

// Appends one line to a task's log: user id, task id, level ("info" or
// "warn"), message, details. Its error is ignored here.
using TaskLogger = std::function<Status(std::string_view, std::string_view, std::string_view,
                                        std::string_view, std::string_view)>;
// The running task's record, when the request's context holds one.
using TaskLookup = std::function<std::optional<model::Task>(const Context&)>;

// The running task's record in a request's context, as the media submission
// code of task execution stores it.
Context WithTaskContext(const Context& ctx, model::Task task);
std::optional<model::Task> TaskFromContext(const Context& ctx);

// An image request frozen as a durable submission.
struct PreparedImageSubmission {
  model::ImageSubmission submission;
  bool durable = false;
};

// The durable image submissions of task execution: freezing an outgoing
// image request with its idempotency key, and sending a stored one.
class ImageSubmissionService {
 public:
  virtual ~ImageSubmissionService() = default;
  virtual zolvex::Result<PreparedImageSubmission> PrepareImageSubmission(
      const Context& ctx, const outbound::HttpRequest& request) const = 0;
  virtual zolvex::Result<BinaryReply> SendImageSubmission(const Context& ctx,
                                                          const model::ImageSubmission& submission,
                                                          const model::Task& task) const = 0;
};

inline const Error kErrImageSubmissionsNotAvailable = NotBuilt("图片持久提交服务");
// Fails both operations with kErrImageSubmissionsNotAvailable, until task
// execution's media submissions exist.
std::shared_ptr<const ImageSubmissionService> UnavailableImageSubmissions();

// "开始取回生成结果" (or "取回生成结果阶段结束" for "result_transfer_end")
// with details {"phase": phase}; nothing without a repository, a logger or
// the task.
void LogTaskPhase(const repository::Repository* repo, const TaskLogger& log,
                  std::string_view task_id, std::string_view phase);

// Writes the stage while `task`'s lease owner still holds the task; the
// stage "正在取回生成结果" also logs the start of result transfer. Returns
// the context's or the store's error.
Status SetTaskStage(const Context& ctx, const repository::Repository& repo, const TaskLogger& log,
                    std::string_view stage, const model::Task& task);

// Request evidence, the managed image job id of an image call (with a
// repository) and the call-log row of one exchange; nothing without a
// request. `now` ends the durations.
void ObserveTransportReceipt(const repository::Repository* repo, const TaskLookup& lookup,
                             const CallLogSink& call_log, const TransportObservation& observation,
                             TimePoint now);

// "上游任务查询已恢复" at info for "recovered", else "上游任务查询暂时异常，
// 正在继续查询原任务" at warn, with the error's text as details.
void NotifyPollReceipt(const Context& ctx, const repository::Repository* repo,
                       const TaskLogger& log, std::string_view state,
                       const std::optional<Error>& err);

// Not handled unless the request is a replayable image submission. Then:
// without the application service an ImagePreparationError; otherwise the
// request is frozen and sent through the durable path (a submission that
// cannot be made durable is sent directly). Every local failure before the
// send is an ImagePreparationError; an error return means handled.
zolvex::Result<InterceptedImageRequest> InterceptImageRequest(
    const Context& ctx, const outbound::HttpRequest& request, bool service_available,
    const ImageSubmissionService* submissions, const TaskLookup& lookup);

}  // namespace zolvex::generation
