// The user's actions on a stored run between scheduler passes: choosing a
// candidate image, retrying a failed run, a new task for a failed step and
// cancelling a run.
#include "base/kernel/app_error.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"
#include "workbench/canvasworkflow/json_fields.h"
#include "workbench/canvasworkflow/replacement_steps.h"
#include "workbench/canvasworkflow/runs.h"

namespace zolvex::canvasworkflow {
namespace {

using fields::Invalid;

// Decodes the row again after a save, so the caller sees the run as the row holds it and a
// decoding error surfaces here.
Result<Run> SavedView(const model::ZadavuWorkflowRun& row) {
  auto [run, read] = RunFromRow(row);
  ZX_RETURN_IF_ERROR(read);
  return run;
}

}  // namespace

// The user id is part of the query, so a run owned by someone else gives the same 404 as an
// unknown id.
Result<model::ZadavuWorkflowRun> Runs::UserRun(std::string_view user_id,
                                               std::string_view run_id) const {
  const sqldb::Value args[] = {std::string(run_id), std::string(user_id)};
  auto row = repository::FirstRecord<model::ZadavuWorkflowRun>(
      repo_, "WHERE id = ? AND user_id = ?", args);
  if (!row || !*row) return Fail(NewAppError(404, "工作流或运行记录不存在").ToError());
  return std::move(**row);
}

Result<Run> Runs::Select(std::string_view user_id, std::string_view run_id,
                         std::string_view node_id, std::string_view resource_id) const {
  // The lock is held from loading the row to saving it, so actions on this object cannot
  // interleave and overwrite each other's changes. The other actions here do the same.
  std::lock_guard lock(mu_);
  ZX_ASSIGN_OR_RETURN(model::ZadavuWorkflowRun row, UserRun(user_id, run_id));
  auto [run, read] = RunFromRow(row);
  ZX_RETURN_IF_ERROR(read);
  if (run.status != kRunRunning) return Fail(Invalid("当前工作流不在等待选择"));
  Step* step = nullptr;
  for (Step& s : run.steps) {
    if (s.node_id == node_id) {
      step = &s;
      break;
    }
  }
  if (step == nullptr) return Fail(Invalid("选择步骤不存在"));
  // Repeating the same choice succeeds without another save. This must precede the status check,
  // which would reject a step that has already succeeded; choosing a different image at that point
  // does fail there.
  if (step->status == kStepSucceeded && step->resource_id == resource_id) return run;
  if (step->status != kStepWaitingSelection) return Fail(Invalid("此步骤不在等待选图"));
  bool offered = false;
  for (const Value& c : step->candidates) offered = offered || c.resource_id == resource_id;
  if (!offered) return Fail(Invalid("请选择本轮生成的候选图片"));
  // Being on the candidate list is not enough: the image must also be ready now, at the moment of
  // choice.
  ZX_RETURN_IF_ERROR(ReadyResource(repo_, user_id, resource_id, "image"));
  step->resource_id = std::string(resource_id);
  step->status = kStepSucceeded;
  ZX_RETURN_IF_ERROR(Save(row, run));
  return SavedView(row);
}

// Resets the failed steps to pending and queues the run; other steps keep their state. Replacement
// progress is left alone, so a step with 2 of 4 segments done resumes at ":part:2".
Result<Run> Runs::Retry(std::string_view user_id, std::string_view run_id) const {
  std::lock_guard lock(mu_);
  ZX_ASSIGN_OR_RETURN(model::ZadavuWorkflowRun row, UserRun(user_id, run_id));
  auto [run, read] = RunFromRow(row);
  ZX_RETURN_IF_ERROR(read);
  if (run.status != kRunFailed) return Fail(Invalid("只有失败的运行可以重试"));
  for (Step& step : run.steps) {
    if (step.status != kStepFailed) continue;
    if (!step.task_id.empty()) {
      auto task = repository::TaskForUser(repo_, user_id, step.task_id);
      if (!task && task.error().Is(repository::kErrNotFound)) {
        // The task row is gone: the next pass finds the step's task by its
        // key or submits a new one.
        step.task_id.clear();
      } else {
        ZX_RETURN_IF_ERROR(task);
        // A task still queued or running is followed, not started again.
        const bool active = task->status == "queued" || task->status == "running";
        // A replacement sub-task can succeed while its step fails afterwards, for example when the
        // output is not ready. Keeping its id lets AdvanceReplacement read the result again
        // without generating it anew.
        const bool kept_part = task->status == "succeeded" && step.replacement.has_value();
        if (!active && !kept_part) {
          ZX_ASSIGN_OR_RETURN(model::Task retried, host_->RetryStep(row, step.node_id, *task));
          // The id is taken from the returned task, which need not be the one passed in.
          step.task_id = retried.id;
        } else {
          step.task_id = task->id;
        }
      }
    }
    step.status = kStepPending;
    step.error.clear();
  }
  run.status = kRunQueued;
  run.error.clear();
  ZX_RETURN_IF_ERROR(Save(row, run));
  return SavedView(row);
}

// Submits a new task for one failed step, whereas Retry works from the existing one. Other failed
// steps keep their status, though the run as a whole returns to the queue.
Result<Run> Runs::Regenerate(std::string_view user_id, std::string_view run_id,
                             std::string_view node_id) const {
  std::lock_guard lock(mu_);
  ZX_ASSIGN_OR_RETURN(model::ZadavuWorkflowRun row, UserRun(user_id, run_id));
  auto [run, read] = RunFromRow(row);
  ZX_RETURN_IF_ERROR(read);
  if (run.status != kRunFailed) return Fail(Invalid("只有失败的运行可以重新生成"));
  ZX_ASSIGN_OR_RETURN(Definition d, ParseDefinition(row.definition_json));
  NodesByID nodes;
  for (const Node& n : d.nodes) nodes.emplace(n.id, n);
  StepPointers steps;
  Step* step = nullptr;
  for (Step& s : run.steps) {
    // These pointers refer into run.steps, so that container must not grow or shrink before Submit
    // has used them.
    steps.emplace(s.node_id, &s);
    if (s.node_id == node_id) step = &s;
  }
  auto node = nodes.find(node_id);
  if (step == nullptr || node == nodes.end()) return Fail(Invalid("重新生成的步骤不存在"));
  // A character replacement keeps its own sub-task keys; retry resumes it.
  if (node->second.operation_id == "video.replace-character") {
    return Fail(Invalid("人物替换步骤请使用重试"));
  }
  constexpr char kNothingToReplace[] = "此步骤没有可重新生成的任务";
  if (step->status != kStepFailed || step->task_id.empty()) {
    return Fail(Invalid(kNothingToReplace));
  }
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::TaskForUser(repo_, user_id, step->task_id));
  if (task.status != "failed" && task.status != "cancelled") {
    return Fail(Invalid(kNothingToReplace));
  }
  // While the old job may still deliver, a second one is not started.
  ZX_ASSIGN_OR_RETURN(std::string hint, host_->RegenerateHint(user_id, task));
  if (hint == "blocked") {
    return Fail(Invalid("原任务的结果可能仍会返回，请稍后在任务列表查看，暂不能重新生成"));
  }
  // Appending the old task's id gives a key different from the step's plain one, so the failed
  // task is not matched. Replacing task "t1" uses "<base>:t1"; if its successor "t2" fails too,
  // the next key is "<base>:t2".
  ZX_ASSIGN_OR_RETURN(model::Task made, Submit(row, node->second, nodes, steps, d,
                                               StepOperation(row.id, node_id) + ":" + task.id));
  step->task_id = made.id;
  step->status = kStepPending;
  step->error.clear();
  run.status = kRunQueued;
  run.error.clear();
  ZX_RETURN_IF_ERROR(Save(row, run));
  return SavedView(row);
}

// A failed run can still be cancelled, while a succeeded or cancelled one is returned unchanged.
// Steps that have already succeeded or failed keep their status and results.
Result<Run> Runs::Cancel(const Context& ctx, std::string_view user_id,
                         std::string_view run_id) const {
  std::lock_guard lock(mu_);
  ZX_ASSIGN_OR_RETURN(model::ZadavuWorkflowRun row, UserRun(user_id, run_id));
  auto [run, read] = RunFromRow(row);
  ZX_RETURN_IF_ERROR(read);
  if (run.status == kRunSucceeded || run.status == kRunCancelled) return run;
  ZX_ASSIGN_OR_RETURN(Definition d, ParseDefinition(row.definition_json));
  std::set<std::string> replacements;
  for (const Node& n : d.nodes) {
    if (n.operation_id == "video.replace-character") replacements.insert(n.id);
  }
  run.status = kRunCancelled;
  for (Step& step : run.steps) {
    if (step.status != kStepPending && step.status != kStepRunning &&
        step.status != kStepWaitingSelection) {
      continue;
    }
    // An empty id does not prove that no task exists, as one may have been submitted before its id
    // was saved. It is searched for by the key the step would use next, which for a replacement
    // depends on its progress.
    if (step.task_id.empty()) {
      std::string key = StepOperation(row.id, step.node_id);
      if (replacements.contains(step.node_id)) {
        key = ReplacementNextOperation(key, step.replacement);
      }
      ZX_ASSIGN_OR_RETURN(auto found, repository::TaskByClientOperation(repo_, user_id, key));
      if (found) step.task_id = found->id;
    }
    // A task that cannot be stopped does not block the cancellation: the step is still marked
    // cancelled, with a message pointing to the task list.
    if (!step.task_id.empty() && !host_->CancelTask(ctx, user_id, step.task_id)) {
      step.error = "已停止后续步骤；当前上游任务无法立即取消，请在任务列表查看";
    }
    step.status = kStepCancelled;
  }
  ZX_RETURN_IF_ERROR(Save(row, run));
  return SavedView(row);
}

}  // namespace zolvex::canvasworkflow
