/*
 * Cancels one task in up to three steps: it reads the task's status, asks the task controller to
 * cancel, and reads the task again if the controller fails. The first status decides whether the
 * controller is asked at all and is reported back as previousStatus; the second tells a plain
 * refusal from a status that moved in between.
 */
#include "agents/ops/task_cancel_op.h"

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "base/kernel/text.h"

namespace zolvex::ops {

namespace task_cancel_internal {

struct TaskCancelArgs {
  std::string task_id;
  template <class F>
  void Fields(F& f) {
    f("taskId", task_id);
  }
};

constexpr char kAlreadyCancelled[] = "任务此前已经取消，没有再次提交取消请求。";

// The earlier status is tested first: a task that was already cancelled gets its own note whatever
// the controller returned. After that the returned task's status picks between "finished, fetching
// stopped" and "cancel requested".
std::string TaskCancelNote(std::string_view previous, const model::Task& task) {
  if (previous == "cancelled") return kAlreadyCancelled;
  if (task.status == "succeeded") {
    return "任务已经完成，已停止继续取回产物。上游可能已经计费，这里不承诺退款。";
  }
  return "已请求取消。上游已经受理的任务可能已经计费，这里不承诺退款。";
}

boost::json::object Details(const std::string& task_id, std::string_view status) {
  return boost::json::object{{"taskId", task_id}, {"status", status}};
}

zolvex::Error NotCancellable(const std::string& task_id, std::string_view status) {
  return MakeError(kConflict, "task_not_cancellable",
                   "任务当前状态为 " + std::string(status) + "，无法取消",
                   Details(task_id, status));
}

boost::json::object Answer(const model::Task& task, std::string_view status,
                           std::string_view previous, std::string note) {
  return boost::json::object{{"taskId", task.id},
                             {"status", status},
                             {"previousStatus", previous},
                             {"note", std::move(note)}};
}

}  // namespace task_cancel_internal

Result<boost::json::value> OpTaskCancel(OpContext& ctx, std::string_view params) {
  using namespace task_cancel_internal;
  TaskCancelArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  const std::string id = Trim(args.task_id);
  if (id.empty()) return zolvex::Fail(InvalidArg("invalid_params", "taskId 必填"));
  if (ctx.task_control == nullptr || ctx.domain == nullptr) {
    return zolvex::Fail(Unsupported("task_control_unavailable", "当前工作区不支持取消任务"));
  }
  auto read = ctx.domain->Task(ctx.user_id, id);
  if (!read) {
    if (IsNotFoundError(read.error())) {
      return zolvex::Fail(MakeError(kNotFound, "task_not_found", "任务不存在"));
    }
    return zolvex::Fail(MapDomainError(read.error()));
  }
  const std::string previous = read->status;
  // Cancelled and succeeded tasks go on to the controller as well, which decides what is left to
  // stop; any other status, such as "failed", is refused here without calling it.
  if (previous != "queued" && previous != "running" && previous != "cancelled" &&
      previous != "succeeded") {
    return zolvex::Fail(NotCancellable(id, previous));
  }
  auto cancelled = ctx.task_control->CancelTask(ctx.ctx, ctx.user_id, id);
  if (cancelled) {
    if (cancelled->id.empty()) {
      return zolvex::Fail(
          MakeError(kInternal, "task_cancel_empty_result", "取消任务没有返回任务状态"));
    }
    return Answer(*cancelled, cancelled->status, previous, TaskCancelNote(previous, *cancelled));
  }
  // A changed status explains the failure better than the controller's error. From "running", a
  // move to "cancelled" is answered as success, to "succeeded" as the retryable task_cancel_race,
  // and to "failed" as task_not_cancellable.
  auto again = ctx.domain->Task(ctx.user_id, id);
  if (again && again->status != previous) {
    const std::string& now = again->status;
    if (now == "cancelled") return Answer(*again, "cancelled", previous, kAlreadyCancelled);
    if (now == "queued" || now == "running" || now == "succeeded") {
      return zolvex::Fail(MakeError(kConflict, "task_cancel_race",
                                    "任务状态在取消时发生变化，请重新查询任务状态后重试",
                                    Details(id, now)));
    }
    return zolvex::Fail(NotCancellable(id, now));
  }
  zolvex::Error mapped = MapDomainError(cancelled.error());
  const Error* op = FindOpError(mapped);
  // The status did not move or could not be read again, so the controller's own error counts. An
  // invalid argument is reported as a conflict, keeping its message, because the task's state is
  // at issue and not the parameters.
  if (op != nullptr && op->code == kInvalidArgument) {
    return zolvex::Fail(
        MakeError(kConflict, "task_not_cancellable", op->message, Details(id, previous)));
  }
  return zolvex::Fail(mapped);
}

}  // namespace zolvex::ops
