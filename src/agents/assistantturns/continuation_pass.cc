/*
 * Run reserves an id in in_flight_ before handing its job over, and the id is released when Handle
 * ends or the worker declines the job. Run walks with a local copy of the cursor and stores it at
 * the end, so overlapping passes would overwrite each other's position.
 */
#include "agents/assistantturns/continuation_pass.h"

#include "agents/assistantturns/error.h"
#include "system/http/envelope.h"

namespace zolvex::assistantturns {

std::string ContinuationPass::Cursor() const {
  std::lock_guard lock(mu_);
  return after_id_;
}

size_t ContinuationPass::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_.size();
}

void ContinuationPass::Run(const Context& ctx) {
  ContinuationSubmitter submit = ports_.submitter ? ports_.submitter() : nullptr;
  std::string after;
  {
    std::lock_guard lock(mu_);
    after = after_id_;
  }
  if (!submit || ctx.Done() || (ports_.draining && ports_.draining())) return;
  // A failed scan returns without touching the cursor, so the next pass asks again from the same
  // place.
  auto pending = ports_.pending(after, kContinuationScanLimit);
  if (!pending) {
    ports_.log.Warn("assistant continuation scan deferred: error_type=" +
                    http::ErrorKindName(pending.error()));
    return;
  }
  bool walked_all = true;
  for (const ContinuationView& view : *pending) {
    const std::string& id = view.row.id;
    {
      std::lock_guard lock(mu_);
      if (in_flight_.contains(id)) {
        after = id;
        continue;
      }
      // `after` still names the last id passed, so the one refused here comes first in the next
      // scan.
      if (in_flight_.size() >= kContinuationHandlers) {
        walked_all = false;
        break;
      }
      in_flight_.insert(id);
      after = id;
    }
    // The lock is not held here: a worker may run the job at once.
    if (!ports_.run_task([this, ctx, view, submit] { Handle(ctx, view, submit); })) {
      std::lock_guard lock(mu_);
      in_flight_.erase(id);
    }
  }
  // Fewer than 16 rows, all walked, means the end was reached, and an empty cursor starts again
  // from the lowest id. A full page keeps its cursor because more rows may follow.
  if (walked_all && pending->size() < static_cast<size_t>(kContinuationScanLimit)) after.clear();
  std::lock_guard lock(mu_);
  after_id_ = after;
}

void ContinuationPass::Handle(const Context& ctx, const ContinuationView& view,
                              const ContinuationSubmitter& submit) {
  const std::string id = view.row.id;
  auto claimed = ports_.claim(view.row.user_id, id);
  if (!claimed) {
    if (FindTurnError(claimed.error()) == nullptr) {
      ports_.log.Warn("assistant continuation claim deferred: id=" + id +
                      " error_type=" + http::ErrorKindName(claimed.error()));
    }
  } else if (!ctx.Done() && claimed->row.state != model::kContinuationDone &&
             claimed->row.state != model::kContinuationCancelled) {
    // The claimed row is passed on, not the scanned one, whose state may be out of date.
    if (Status st = submit(ctx, *claimed); !st && !ctx.Done()) {
      ports_.log.Warn("assistant continuation observer deferred: id=" + id +
                      " error_type=" + http::ErrorKindName(st.error()));
    }
  }
  std::lock_guard lock(mu_);
  // Reached after a refused claim too; an id left behind would occupy one of the four places.
  in_flight_.erase(id);
}

}  // namespace zolvex::assistantturns
