/*
 * Binds the outputs of succeeded tasks to their canvas nodes and conversation messages again, and
 * records in the store how each attempt ended. RecoverPendingZadavuBindings pages through the
 * tasks still owed and hands each to a callback; RecoverZadavuTaskBindings does the work for one
 * task. Its steps share one TaskBindRun and run in a fixed order: find the targets, mark missing
 * canvases or else prepare and bind the nodes, attach messages, settle. An error that a step
 * returns ends the pass at once, while one kept in pass_error lets the later steps run and comes
 * back from SettleTaskBind.
 */
#include "tasks/task/zadavu_bind_pass.h"

#include <algorithm>
#include <array>

#include "base/kernel/fail_point.h"
#include "base/kernel/secret_redaction.h"
#include "base/kernel/text.h"
#include "store/repository/resources/generation_delivery_store.h"
#include "store/repository/tasks/task_effect_store.h"
#include "tasks/task/output_placement.h"
#include "tasks/task/zadavu_bind_recovery.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;

// Reasons that end a target for good: its effect row is marked refused. BindNodeTarget and
// AttachMessageTargets test this list before they back off, so a reason listed here is not
// recorded as an attempt failure.
constexpr std::array<std::string_view, 11> kPermanentRefusals = {"task_foreign",
                                                                 "asset_foreign",
                                                                 "task_not_found",
                                                                 "message_deleted",
                                                                 "message_mismatch",
                                                                 "resource_foreign",
                                                                 "conversation_deleted",
                                                                 "conversation_mismatch",
                                                                 "message_task_mismatch",
                                                                 "effect_identity_mismatch",
                                                                 "unsupported_result_shape"};
// Reasons that may pass by themselves. Being listed makes them skippable, so the callers record an
// attempt failure on the summary row instead of failing the pass.
constexpr std::array<std::string_view, 6> kRetriedRefusals = {
    "resource_missing",   "output_not_ready",   "resource_mismatch",
    "resource_not_ready", "task_not_succeeded", "delivery_unreadable"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view reason) {
  return std::find(set.begin(), set.end(), reason) != set.end();
}

// Without a reader each error counts as carrying no reason; calling an empty std::function would
// throw.
std::pair<std::string, json::object> RefusalOf(const BindRefusalReader& refusal, const Error& err) {
  if (!refusal) return {};
  return refusal(err);
}

Status RecordAttemptFailure(const repository::Repository& repo, const model::Task& task,
                            std::string_view error_text) {
  // Secrets are redacted here, before the text is stored, so callers hand over the error text as
  // it came.
  return repository::RecordTaskEffectAttemptFailure(
      repo, task.user_id, task.id, model::kTaskEffectTaskBindSettled, Trim(task.project_id),
      RedactSecrets(error_text));
}

}  // namespace

bool BindInfrastructureUnavailable(const std::optional<Error>& err) {
  if (!err) return false;
  const std::string text = ToLowerAscii(err->Text());
  return text.find("no such table") != std::string::npos ||
         text.find("op_store_unavailable") != std::string::npos ||
         text.find("op_domain_unavailable") != std::string::npos;
}

// The infrastructure test comes before the reader, so such an error is skippable even when no
// reader is set. An empty reason, or one in none of the lists, gives false and the caller keeps
// the error as pass_error: a new refusal reason fails the pass until it is added to a list.
bool SkippableZadavuBindError(const std::optional<Error>& err, const BindRefusalReader& refusal) {
  if (!err || BindInfrastructureUnavailable(err)) return true;
  if (!refusal) return false;
  const std::string reason = refusal(*err).first;
  return IsRememberedBindRefusal(reason) || In(kPermanentRefusals, reason) ||
         In(kRetriedRefusals, reason);
}

namespace {

// What one pass over a task found and did: its targets, the first error
// that fails it, and whether anything was stepped over or backed off.
struct TaskBindRun {
  const ZadavuBindRecoveryDeps& deps;
  const model::Task& task;
  const repository::Repository& repo;
  std::string project{};
  std::vector<ZadavuBindingIntent> intents{};
  std::vector<std::string> zadavu_ids{};
  std::vector<ZadavuBindTarget> targets{};
  std::vector<MessageBindTarget> messages{};
  bool missing = false;
  std::optional<Error> pass_error{};
  bool skipped = false;
  // Set when this pass wrote an attempt failure to the summary row, which SettleTaskBind must then
  // not clear.
  bool attempt_failed = false;

  // Keeps a failed store write without stopping the pass. A later error replaces the one held
  // before; a success leaves it in place.
  void Remember(Status st) {
    if (!st) pass_error = std::move(st).error();
  }
};

// The canvases the task's outputs go to, whether any of them is gone, and
// the node and message targets of its intents.
Status FindBindTargets(TaskBindRun& run) {
  const ZadavuBindRecoveryDeps& deps = run.deps;
  const model::Task& task = run.task;
  run.intents = deps.intents ? deps.intents(task) : std::vector<ZadavuBindingIntent>{};
  auto business = [&](std::string_view project_id) -> Result<bool> {
    if (!deps.owned_business_project) return false;
    return deps.owned_business_project(task.user_id, project_id);
  };
  ZX_ASSIGN_OR_RETURN(run.zadavu_ids, TaskZadavuIDs(run.intents, business, task));
  for (const std::string& id : run.zadavu_ids) {
    if (!deps.canvas_exists) break;
    ZX_ASSIGN_OR_RETURN(bool exists, deps.canvas_exists(task.user_id, id));
    // One absent canvas is enough to send the whole task to MarkCanvasesMissing, so none of its
    // nodes is bound in this pass.
    run.missing = run.missing || !exists;
  }
  run.targets = ZadavuBindTargets(run.intents, task);
  run.messages = MessageBindTargets(run.intents, task);
  return Ok();
}

// A canvas the outputs were meant for is gone: its recovery record goes,
// each canvas is marked missing, and the task is no longer settled.
void MarkCanvasesMissing(TaskBindRun& run) {
  const model::Task& task = run.task;
  if (task.recovery_outcome && std::string_view(*task.recovery_outcome)
                                   .starts_with(model::kRecoveryOutcomeCanvasBindPrefix)) {
    run.Remember(
        repository::UpdateZadavuBindRecovery(run.repo, task.user_id, task.id, std::nullopt));
  }
  for (const std::string& id : run.zadavu_ids) {
    model::TaskEffect e;
    e.user_id = task.user_id;
    e.task_id = task.id;
    e.kind = std::string(model::kTaskEffectCanvasMissing);
    e.zadavu_id = id;
    e.node_id = id;
    e.reason = std::string(model::kTaskEffectReasonCanvasMissing);
    run.Remember(repository::UpsertTaskEffect(run.repo, std::move(e)));
  }
  run.Remember(
      repository::ClearTaskEffectsByKind(run.repo, task.id, model::kTaskEffectTaskBindSettled));
}

// Every canvas is there: the output nodes are prepared and the output
// registered with its workflow step, whose delivery may name new targets.
Status PrepareCanvasBinds(TaskBindRun& run) {
  const ZadavuBindRecoveryDeps& deps = run.deps;
  const model::Task& task = run.task;
  ZX_RETURN_IF_ERROR(
      repository::ClearTaskEffectsByKind(run.repo, task.id, model::kTaskEffectCanvasMissing));
  if (!run.zadavu_ids.empty() && deps.prepare_seedream_output_nodes) {
    ZX_RETURN_IF_ERROR(deps.prepare_seedream_output_nodes(task));
  }
  if (!deps.register_task_output) return Ok();
  Status st = deps.register_task_output(task);
  if (!st) {
    // Kept, not returned, so the nodes are still bound. If registration fails with "step store
    // gone", the bind of n1 is settled while the summary row stays pending with that text; the
    // next pass can then settle the task without binding n1 again.
    run.pass_error = std::move(st).error();
  } else if (HasWorkflowOutputIntent(task.input_json) && deps.deliver_and_intents) {
    // The delivery's intents replace the earlier ones, so both target lists are rebuilt from them.
    // The canvas ids stay as FindBindTargets found them.
    run.intents = deps.deliver_and_intents(task);
    run.targets = ZadavuBindTargets(run.intents, task);
    run.messages = MessageBindTargets(run.intents, task);
  }
  return Ok();
}

// One node target: bound and settled, or its refusal remembered, stepped
// over or backed off by its reason.
Status BindNodeTarget(TaskBindRun& run, ZadavuBindPass& pass, const ZadavuBindTarget& t,
                      const std::function<Result<int64_t>()>& revision) {
  const ZadavuBindRecoveryDeps& deps = run.deps;
  const model::Task& task = run.task;
  const repository::TaskEffectKey key{task.id, model::kTaskEffectCanvasBind, t.node_id,
                                      static_cast<int>(t.output_index)};
  ZX_ASSIGN_OR_RETURN(bool settled, repository::IsTaskEffectSettled(run.repo, key));
  // The effect row outranks the recovery record: a refusal still held for a settled target is
  // dropped, so Finish does not write it back.
  if (settled) {
    pass.Settled(t.node_id, t.output_index);
    return Ok();
  }
  // Must run for each target that is not settled, because it also notes the target as seen, and
  // Finish drops the refusals of targets it has not seen.
  if (pass.Skip(t.node_id, t.output_index, revision)) {
    run.skipped = true;
    return Ok();
  }
  Status bound = deps.bind_node(t.node_id, t.output_index, task);
  if (bound) {
    // The node holds the output but its effect is not settled yet: the
    // next pass binds again and the canvas must see the same write.
    FailPoint("bind.after_node_write");
    pass.Settled(t.node_id, t.output_index);
    run.Remember(repository::MarkTaskEffectSettled(run.repo, task.user_id, key, run.project));
    return Ok();
  }
  const Error failure = bound.error();
  auto [reason, details] = RefusalOf(deps.refusal, failure);
  // True for each remembered reason, even when there was no revision to record. A node_deleted
  // seen at revision 12.9 gives a refused row at revision 12; a node_deleted without a revision
  // gives no row, and the next pass binds again.
  if (pass.Refused(t.node_id, t.output_index, reason, details)) {
    if (auto kept = NewZadavuBindRefusal(t.node_id, t.output_index, reason, details)) {
      run.Remember(repository::MarkTaskEffectRefused(run.repo, task.user_id, key, run.project,
                                                     reason, kept->revision));
    }
    run.skipped = true;
  } else if (!SkippableZadavuBindError(failure, deps.refusal)) {
    run.pass_error = failure;
  } else if (In(kPermanentRefusals, reason)) {
    run.Remember(
        repository::MarkTaskEffectRefused(run.repo, task.user_id, key, run.project, reason, 0));
    run.skipped = true;
  } else if (!reason.empty()) {
    // What still has a reason here is a retried refusal, or an infrastructure error that also
    // carries one.
    run.Remember(RecordAttemptFailure(run.repo, task, reason));
    run.skipped = true;
    run.attempt_failed = true;
  } else {
    // An infrastructure error without a reason: the target waits for another pass and no attempt
    // failure is recorded.
    run.skipped = true;
  }
  return Ok();
}

// The node targets, then the canvas's recovery record as the pass left it.
Status BindNodeTargets(TaskBindRun& run) {
  const ZadavuBindRecoveryDeps& deps = run.deps;
  // Leaving here also skips Finish, so an existing recovery record stays as it is while nothing
  // can be bound.
  if (run.zadavu_ids.empty() || !deps.bind_available || !deps.bind_node) return Ok();
  const model::Task& task = run.task;
  ZadavuBindPass pass(task.recovery_outcome);
  // Called only for a target whose remembered refusal has a revision to compare, so other targets
  // cost no canvas lookup. If it fails, the refusal counts as lifted and the bind is tried.
  std::function<Result<int64_t>()> revision = [&]() -> Result<int64_t> {
    if (!deps.zadavu_revision) return Fail("canvas revision is not available");
    return deps.zadavu_revision(task);
  };
  for (const ZadavuBindTarget& t : run.targets) {
    ZX_RETURN_IF_ERROR(BindNodeTarget(run, pass, t, revision));
  }
  // Has to follow the loop: before it, unvisited targets would look stale and lose their refusals.
  Result<ZadavuBindPass::Finished> finished = pass.Finish();
  if (!finished) {
    run.pass_error = finished.error();
  } else if (finished->changed) {
    run.Remember(
        repository::UpdateZadavuBindRecovery(run.repo, task.user_id, task.id, finished->outcome));
  }
  return Ok();
}

// The message targets: attached and settled, refused for good, or backed
// off by their reason.
Status AttachMessageTargets(TaskBindRun& run) {
  const ZadavuBindRecoveryDeps& deps = run.deps;
  if (!deps.bind_available || !deps.attach_message) return Ok();
  const model::Task& task = run.task;
  for (const MessageBindTarget& m : run.messages) {
    const repository::TaskEffectKey key{task.id,
                                        model::kTaskEffectMessageAttach,
                                        "",
                                        static_cast<int>(m.output_index),
                                        m.conversation_id,
                                        m.message_id};
    ZX_ASSIGN_OR_RETURN(bool done, repository::IsTaskEffectTerminal(run.repo, key));
    if (done) continue;
    Status attached = deps.attach_message(m.conversation_id, m.message_id, m.output_index, task);
    if (attached) {
      run.Remember(repository::MarkTaskEffectSettled(run.repo, task.user_id, key, ""));
      continue;
    }
    const Error failure = attached.error();
    if (!SkippableZadavuBindError(failure, deps.refusal)) {
      run.pass_error = failure;
      continue;
    }
    const std::string reason = RefusalOf(deps.refusal, failure).first;
    if (In(kPermanentRefusals, reason)) {
      run.Remember(repository::MarkMessageEffectRefused(run.repo, task.user_id, task.id,
                                                        m.conversation_id, m.message_id,
                                                        static_cast<int>(m.output_index), reason));
    } else if (!reason.empty()) {
      // Messages keep no recovery record, so a remembered reason such as node_deleted backs off
      // here like any other that is not permanent.
      run.Remember(RecordAttemptFailure(run.repo, task, reason));
      run.attempt_failed = true;
    }
    run.skipped = true;
  }
  return Ok();
}

// The task's summary row as the pass ended: failed and backed off, settled,
// or left pending for the next pass.
Status SettleTaskBind(const TaskBindRun& run) {
  const model::Task& task = run.task;
  if (run.pass_error) {
    // The summary row backs the task off; its own write error would only
    // hide the one that matters.
    (void)RecordAttemptFailure(run.repo, task, run.pass_error->Text());
    return Fail(*run.pass_error);
  }
  // With no intents and no targets, the task settles only if its input names no target either.
  // Otherwise a binding was asked for that produced no work, and the task stays open.
  const bool had_work = !run.intents.empty() || !run.targets.empty() || !run.messages.empty();
  const bool settled = !run.missing && !run.skipped &&
                       !(!run.zadavu_ids.empty() && !run.deps.bind_available) &&
                       (had_work || TargetBindingFromInput(task.input_json).Empty());
  if (settled) {
    return repository::MarkTaskEffectSettled(
        run.repo, task.user_id, {task.id, model::kTaskEffectTaskBindSettled}, run.project);
  }
  if (!run.missing && run.skipped && !run.attempt_failed) {
    // Targets were stepped over without an attempt failure, so a pending row left by an earlier
    // pass no longer applies. After an attempt failure in this pass the row must stay, as it holds
    // the back-off.
    return repository::ClearPendingTaskEffectsByKind(run.repo, task.id,
                                                     model::kTaskEffectTaskBindSettled);
  }
  return Ok();
}

}  // namespace

Status RecoverZadavuTaskBindings(const ZadavuBindRecoveryDeps& deps, const model::Task& task) {
  if (!deps.repo || Trim(task.id).empty() || Trim(task.user_id).empty() ||
      task.status != model::kTaskStatusSucceeded) {
    return Ok();
  }
  TaskBindRun run{.deps = deps, .task = task, .repo = *deps.repo, .project = Trim(task.project_id)};
  ZX_RETURN_IF_ERROR(FindBindTargets(run));
  if (run.missing) {
    MarkCanvasesMissing(run);
  } else {
    ZX_RETURN_IF_ERROR(PrepareCanvasBinds(run));
    ZX_RETURN_IF_ERROR(BindNodeTargets(run));
  }
  ZX_RETURN_IF_ERROR(AttachMessageTargets(run));
  if (!run.project.empty() && deps.reconcile_character_turnarounds) {
    (void)deps.reconcile_character_turnarounds(task.user_id, run.project);
  }
  return SettleTaskBind(run);
}

Status RecoverPendingZadavuBindings(const std::optional<repository::Repository>& repo,
                                    bool bind_available, std::mutex& cursor_mu, std::string& cursor,
                                    int limit,
                                    const std::function<Status(const model::Task&)>& recover_task) {
  if (!repo || !bind_available) return Ok();
  if (limit < 1) limit = 64;
  std::string after;
  {
    // The lock covers only the copying of the cursor, here and below, and is not held while tasks
    // are read or recovered. Overlapping calls may therefore work on the same page.
    std::lock_guard lock(cursor_mu);
    after = cursor;
  }
  Result<std::vector<model::Task>> page = repository::PendingZadavuBindTasks(*repo, after, limit);
  if (page && page->empty() && !after.empty()) {
    page = repository::PendingZadavuBindTasks(*repo, "", limit);
  }
  if (!page) {
    if (BindInfrastructureUnavailable(page.error())) return Ok();
    return Fail(page.error());
  }
  {
    std::lock_guard lock(cursor_mu);
    // Moved before the tasks run, so one that fails does not hold up those behind it. With a limit
    // of 64, a page of 64 stores its last id and a page of 10 stores an empty string. The limit is
    // at least 1 here, so a full page has a last row.
    cursor = static_cast<int>(page->size()) == limit ? page->back().id : std::string();
  }
  std::optional<Error> last;
  for (const model::Task& task : *page) {
    if (Status st = recover_task(task); !st) last = std::move(st).error();
  }
  if (last) return Fail(*last);
  return Ok();
}

}  // namespace zolvex::task
