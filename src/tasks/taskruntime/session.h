// What one run of a claimed task sees of its claim (a Session) and what it
// answers when it ends (an Outcome).
//
// A Session holds the run's context, which ends at the run's execution
// limit, when the task is cancelled elsewhere and when the lease is lost,
// the task row as claimed, and the lost flag with the error that explains
// it. Every error meaning that a run no longer owns its task wraps
// kErrLeaseLost, so callers test for it by kind.
//
// Threading contract: a Session is shared by the run and the dispatcher's
// renewal timer; every method may be called from any thread (the lost flag
// and error sit behind the session's mutex). Outcome is a plain value.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"

namespace zolvex::taskruntime {

inline const Error kErrLeaseLost = Error::New("任务租约已失效");

// The closed set of outcome kinds.
inline constexpr std::string_view kOutcomeCompleted = "completed";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeCancelled = "cancelled";
inline constexpr std::string_view kOutcomeRejected = "rejected";
inline constexpr std::string_view kOutcomeSuspended = "suspended";
inline constexpr std::string_view kOutcomeUncertain = "uncertain";
inline constexpr std::string_view kOutcomeLeaseLost = "lease_lost";

// The answer of one run. An empty kind is the answer of an inline run that
// found nothing due (or lost its claim before running).
struct Outcome {
  std::string kind;
  std::optional<Error> err;
  // The run's end state reached the task row.
  bool applied = false;
  // A provider job exists or may exist for the run.
  bool provider_accepted = false;
};

// True when nothing can exist upstream, so the task may be sent again: no
// provider acceptance and none of "suspended", "uncertain", "lease_lost".
bool Resubmittable(const Outcome& outcome);

// Text "任务租约失效，停止保存上游结果：" followed by the lost error's text; the
// lost error stays reachable (and with it kErrLeaseLost).
Error LeaseLostResultError(const Error& lost);

class Session {
 public:
  Session(zolvex::Context ctx, model::Task task);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const zolvex::Context& Context() const { return ctx_; }
  const model::Task& Task() const { return task_; }
  bool Lost() const;
  std::optional<Error> LostErr() const;

  // Only the first call counts. The lost error is kErrLeaseLost without an
  // error, the error itself when it already wraps kErrLeaseLost, and
  // otherwise "任务租约已失效: <error text>" wrapping kErrLeaseLost alone. The
  // run's context is not touched; the caller cancels it.
  void MarkLost(std::optional<Error> err);

 private:
  const zolvex::Context ctx_;
  const model::Task task_;
  mutable std::mutex mu_;
  bool lost_ = false;              // guarded by mu_
  std::optional<Error> lost_err_;  // guarded by mu_
};

}  // namespace zolvex::taskruntime
