#include "tasks/taskruntime/session.h"

namespace zolvex::taskruntime {

bool Resubmittable(const Outcome& outcome) {
  if (outcome.provider_accepted) return false;
  return outcome.kind != kOutcomeSuspended && outcome.kind != kOutcomeUncertain &&
         outcome.kind != kOutcomeLeaseLost;
}

Error LeaseLostResultError(const Error& lost) {
  return Error::WithIdentity(Error::New("任务租约失效，停止保存上游结果：" + lost.Text()), lost);
}

Session::Session(zolvex::Context ctx, model::Task task)
    : ctx_(std::move(ctx)), task_(std::move(task)) {}

bool Session::Lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

std::optional<Error> Session::LostErr() const {
  std::lock_guard lock(mu_);
  return lost_err_;
}

void Session::MarkLost(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (lost_) return;
  lost_ = true;
  if (!err) {
    lost_err_ = kErrLeaseLost;
  } else if (err->Is(kErrLeaseLost)) {
    lost_err_ = std::move(err);
  } else {
    // The cause's text is kept for the log, but only the lease loss is
    // reachable: callers must not mistake a renewal's time-out for the
    // run's own deadline.
    lost_err_ =
        Error::WithIdentity(Error::New(kErrLeaseLost.Text() + ": " + err->Text()), kErrLeaseLost);
  }
}

}  // namespace zolvex::taskruntime
