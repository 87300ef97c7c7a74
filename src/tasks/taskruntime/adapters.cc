/*
 * Wraps the store's task queue, the slot coordinator and the background worker in structs of
 * closures that the dispatcher calls. Each closure captures what it needs: the repository by copy,
 * the coordinator and its leases by shared pointer, the worker by reference. A lost task lease and
 * a lost slot lease are both turned into the same kErrLeaseLost, so the renewing side tests for
 * one error whichever part reported it.
 */
#include "tasks/taskruntime/adapters.h"

#include "providers/failure/stored.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_queue.h"
#include "tasks/taskruntime/dispatcher.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::taskruntime {
namespace {

Error LeaseLostFrom(const Error& err) {
  return Error::WithIdentity(Error::Wrap(kErrLeaseLost.Text(), err), kErrLeaseLost);
}

}  // namespace

Repository RepositoryAdapter(repository::Repository repo) {
  Repository port;
  port.claim_next_excluding =
      [repo](const zolvex::Context& ctx, std::string_view owner, Duration lease,
             std::span<const std::string> exclude) -> Result<std::optional<model::Task>> {
    // An ended context is turned away before the queue is touched, so no task is leased to a
    // caller that has already stopped.
    if (ctx.Done()) return Fail(ctx.Err().error());
    return repository::ClaimNextTask(repo.WithContext(ctx), owner, lease, exclude);
  };
  // Captures a copy of the function rather than the port: the port is a local that is returned,
  // and a reference to it would not survive a move or copy.
  port.claim_next = [claim = port.claim_next_excluding](const zolvex::Context& ctx,
                                                        std::string_view owner, Duration lease) {
    return claim(ctx, owner, lease, {});
  };
  port.renew_lease = [repo](const zolvex::Context& ctx, std::string_view task_id,
                            std::string_view owner, Duration lease) -> Status {
    const repository::Repository bound = repo.WithContext(ctx);
    Status st = repo.SingleProcess() ? repository::ReacquireTaskLease(bound, task_id, owner, lease)
                                     : repository::RenewTaskLease(bound, task_id, owner, lease);
    // Only a lost lease is translated. Other store errors pass unchanged, so the caller can tell a
    // lease that is gone from a call that merely failed.
    if (!st && st.error().Is(repository::kErrTaskLeaseLost)) return Fail(LeaseLostFrom(st.error()));
    return st;
  };
  // Takes no context and uses the repository as it was given, so a lease can still be handed back
  // after the run's own context has ended.
  port.release_lease = [repo](std::string_view task_id, std::string_view owner) {
    return repository::ReleaseTaskLease(repo, task_id, owner);
  };
  port.fail_claimed = [repo](const model::Task& task, std::string_view message) -> Status {
    const std::string code = failure::PersistedFailureErrorCode(message, kStageTaskFailed);
    // The update names the claim's lease owner and expects the running status. If it changes no
    // row, the caller gets kErrTaskStateChanged instead of a success, and so does not take the
    // task for ended.
    ZX_ASSIGN_OR_RETURN(bool changed, repository::UpdateTaskTerminalState(
                                          repo, {.task_id = task.id,
                                                 .lease_owner = task.lease_owner,
                                                 .expected_status = model::kTaskStatusRunning,
                                                 .status = model::kTaskStatusFailed,
                                                 .stage = kStageTaskFailed,
                                                 .error = message,
                                                 .error_code = code,
                                                 .completed_at = repo.Now()}));
    if (!changed) return Fail(repository::kErrTaskStateChanged);
    return Ok();
  };
  return port;
}

Coordinator SlotCoordinatorAdapter(std::shared_ptr<platform::Coordinator> coordinator,
                                   bool single_process) {
  Coordinator port;
  port.acquire_lease = [coordinator, single_process](
                           const zolvex::Context& ctx, std::string_view scope, int limit,
                           Duration ttl) -> Result<std::optional<SlotLease>> {
    // Checked on each acquire rather than when the port is built, so a missing coordinator shows
    // up as an error of the dispatch pass.
    if (!coordinator) return Fail(kMsgCoordinatorMissing);
    ZX_ASSIGN_OR_RETURN(std::shared_ptr<platform::SlotLease> lease,
                        coordinator->AcquireLease(ctx, scope, limit, ttl));
    // No lease and no error means that no slot is to be had now: the empty optional lets the
    // dispatcher end its pass without logging a pause.
    if (!lease) return std::optional<SlotLease>{};
    SlotLease out;
    out.token = lease->Token();
    // The coordinator must outlive its leases; each closure keeps it.
    out.renew = [coordinator, lease, single_process](const zolvex::Context& c) -> Status {
      Status st = single_process ? lease->Reacquire(c) : lease->Renew(c);
      if (!st && st.error().Is(platform::kErrSlotLeaseLost)) return Fail(LeaseLostFrom(st.error()));
      return st;
    };
    // Copies of the SlotLease share one underlying lease, so releasing through any copy gives up
    // the slot for all of them.
    out.release = [coordinator, lease] { lease->Release(); };
    return std::optional<SlotLease>(std::move(out));
  };
  return port;
}

// The closures return the worker's own answers. A false from go_loop or go_task means the work was
// not taken, and the dispatcher then undoes what it had set up for it.
WorkerHost WorkerHostFor(platform::Worker& worker) {
  WorkerHost host;
  host.start = [&worker] { return worker.Start(); };
  host.go_loop = [&worker](std::function<void(const zolvex::Context&)> loop) {
    return worker.GoLoop("task dispatch", std::move(loop));
  };
  host.go_task = [&worker](std::function<void()> task) {
    return worker.GoTask("task run", std::move(task));
  };
  host.is_draining = [&worker] { return worker.IsDraining(); };
  host.begin_drain = [&worker] { worker.BeginDrain(); };
  host.stop = [&worker](const zolvex::Context& ctx) { return worker.Stop(ctx); };
  return host;
}

}  // namespace zolvex::taskruntime
