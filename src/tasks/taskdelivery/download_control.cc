/*
 * Opens, times and cancels the downloads of a task's outputs. Begin checks the task, registers a
 * cancel handle and a deadline under the mutex, and hands back a window whose finish must be
 * called when the download ends. Finish removes the handle and, after a deadline failure, goes
 * through Pause to store the timed-out stage. Pause and Stop only signal cancellation; the handles
 * stay registered until each download finishes, and Resume refuses while one of the task's handles
 * remains.
 */
#include "tasks/taskdelivery/download_control.h"

#include <utility>

#include "base/kernel/app_error.h"
#include "store/repository/tasks/delivery_stage_store.h"
#include "store/repository/tasks/task_effect_store.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/delivery_stages.h"

namespace zolvex::taskdelivery {
namespace {

constexpr std::string_view kDeliverySettledKind = "delivery_settled";

// Begin applies this test twice, first to refuse early and then under the mutex to decide.
bool Eligible(const model::Task& t) {
  return t.status == model::kTaskStatusSucceeded && !DeliveryPaused(t.stage);
}

// The keys of one task are its id followed by ":", so "T1" never matches
// the downloads of "T10".
bool KeyOfTask(std::string_view key, std::string_view task_id) {
  // The size test comes first to keep the index in range: for task "T1" the key "T1" is rejected
  // before the lookup, while "T1:0" passes.
  return key.size() > task_id.size() && key.starts_with(task_id) && key[task_id.size()] == ':';
}

}  // namespace

// clock_ reads options_, not the moved-from parameter; this works because options_ is declared
// first and so is initialized first.
DownloadControl::DownloadControl(DownloadControlOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &RealClock()) {}

// Call with mu_ held. The host is asked under that mutex, so its Draining must not call back into
// this object.
bool DownloadControl::RefusedLocked() const {
  return closed_ || (options_.host && options_.host->Draining());
}

Result<DownloadWindow> DownloadControl::Begin(const Context& parent, std::string_view user_id,
                                              std::string_view key, Duration timeout) {
  {
    // An early refusal that saves the database read and the span; the lock is released before
    // either, so this answer can be outdated by the time of registration.
    std::lock_guard lock(mu_);
    if (RefusedLocked()) return Fail(kErrCanceled);
  }
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return Fail("generation delivery identity is invalid");
  // The key "T1:0" yields the task id "T1"; a key without a colon names no task and has been
  // refused.
  const std::string task_id(key.substr(0, colon));
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::LoadTaskByID(options_.repo, task_id, user_id));
  if (!Eligible(task)) return Fail(kErrCanceled);

  DownloadSpan span;
  span.ctx = parent;
  if (options_.host) span = options_.host->StartTrace(parent, task);
  auto end_span = [end = span.end](std::string_view reason) {
    if (end) end(reason);
  };
  const std::string owned_key(key);
  std::unique_lock lock(mu_);
  // Read again right before registering: a pause that slipped in since the
  // first read must refuse this begin rather than race it.
  auto again = repository::LoadTaskByID(options_.repo, task_id, user_id);
  if (!again || RefusedLocked() || !Eligible(*again)) {
    // Unlocked first so that the host's span callback runs outside the mutex.
    lock.unlock();
    end_span("download_not_started");
    if (!again) return Fail(again.error());
    return Fail(kErrCanceled);
  }
  // A retry inherits the deadline of the first begin, and its own timeout is ignored. With a
  // timeout of 60 s, a first attempt at 0 s that fails at 45 s leaves a retry at 50 s only 10 s.
  TimePoint deadline;
  if (auto it = deadlines_.find(owned_key); it != deadlines_.end()) {
    deadline = it->second;
  } else {
    deadline = clock_->Now() + timeout;
    deadlines_.emplace(owned_key, deadline);
  }
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock_->Now());
  const Context cancel = span.ctx.WithCancel();
  // The timed context is a child of the registered one, so cancelling the registered handle ends
  // the download too. Time already overrun is clamped to zero.
  const Context ctx = cancel.WithTimeout(std::max(left, std::chrono::nanoseconds::zero()));
  // The serial tells two begins of one key apart: if the second replaced the entry with serial 2,
  // the finish of serial 1 finds a mismatch and leaves it.
  const uint64_t serial = ++serial_;
  cancels_.insert_or_assign(owned_key, Registered{cancel, serial});
  lock.unlock();

  DownloadWindow w;
  w.ctx = ctx;
  // The closure keeps a raw pointer to this object, so the control must outlive every window it
  // has handed out.
  w.finish = [this, owned_key, cancel, ctx, serial, task = std::move(*again),
              end_span = std::move(end_span)](const std::optional<Error>& err) {
    // The reason is read before the finish cancels the context.
    std::string reason;
    if (err) {
      const Status ended = ctx.Err();
      // An ended context explains the failure better than the error the download reported, so its
      // error takes precedence.
      reason = ReasonOf(ended ? *err : ended.error());
    }
    Finish(owned_key, serial, cancel, ctx, task, err);
    end_span(reason);
  };
  return w;
}

std::string DownloadControl::ReasonOf(const Error& err) const {
  if (options_.host) return options_.host->FailureReason(err);
  return DownloadReasonOf(err);
}

std::string DownloadReasonOf(const Error& err) {
  if (err.Is(kErrDeadlineExceeded)) return "deadline_exceeded";
  if (err.Is(kErrCanceled)) return "context_cancelled";
  return "operation_failed";
}

void DownloadControl::Finish(const std::string& key, uint64_t serial, const Context& cancel,
                             const Context& ctx, const model::Task& task,
                             const std::optional<Error>& err) {
  // The time-out pause takes the registry mutex itself, so it runs first.
  const Status ended = ctx.Err();
  // Only an expired deadline pauses the task; a cancellation by Pause or Stop does not, nor does a
  // download that succeeded just in time. The outcome of the pause is ignored so that the cleanup
  // below still runs.
  if (err && !ended && ended.error().Is(kErrDeadlineExceeded)) {
    (void)Pause(task, model::kTaskStageDeliveryTimedOut);
  }
  cancel.Cancel();
  std::lock_guard lock(mu_);
  // A later begin of the same key owns the entry now.
  if (auto it = cancels_.find(key); it != cancels_.end() && it->second.serial == serial) {
    cancels_.erase(it);
  }
  // After a failure the deadline stays for the next attempt, unless the pause above has already
  // erased it.
  if (!err) deadlines_.erase(key);
}

// Holds the mutex across the database work, which keeps a concurrent Begin from registering
// between the stage write and the cancellations. An error before or during that write returns with
// all downloads still running.
Result<model::Task> DownloadControl::Pause(const model::Task& task, std::string_view stage) {
  model::Task out = task;
  std::lock_guard lock(mu_);
  if (options_.deliverer != nullptr) {
    ZX_ASSIGN_OR_RETURN(std::vector<task::CanonicalOutput> stored,
                        options_.deliverer->LoadedOutputs(task.id));
    if (task::DeliveryComplete(task.result_json, stored, task.type)) {
      return Fail(NewAppError(400, "生成结果已取回"));
    }
  }
  std::string written(stage);
  ZX_RETURN_IF_ERROR(options_.repo.ImmediateTransaction([&](const repository::Repository& tx) {
    return repository::SetSucceededTaskStage(tx, task.user_id, task.id, written);
  }));
  // A delivery that committed its last output meanwhile is complete after
  // all: show it as such rather than as paused.
  if (options_.deliverer != nullptr) {
    auto stored = options_.deliverer->LoadedOutputs(task.id);
    // If this second write fails, the task keeps the paused stage and the returned copy says so
    // too.
    if (stored && task::DeliveryComplete(task.result_json, *stored, task.type) &&
        repository::SetSucceededTaskStage(options_.repo, task.user_id, task.id, kStageDelivered)) {
      written = kStageDelivered;
    }
  }
  for (auto& [key, entry] : cancels_) {
    if (KeyOfTask(key, task.id)) entry.cancel.Cancel();
  }
  // Dropping the deadlines gives the first begin after a resume a fresh, full timeout.
  for (auto it = deadlines_.begin(); it != deadlines_.end();) {
    it = KeyOfTask(it->first, task.id) ? deadlines_.erase(it) : std::next(it);
  }
  out.stage = written;
  return out;
}

Result<model::Task> DownloadControl::Resume(const model::Task& task) {
  model::Task out = task;
  std::lock_guard lock(mu_);
  if (RefusedLocked()) {
    AppError e = NewAppError(503, "服务正在维护，暂不接受任务重试");
    e.reason.clear();
    e.retryable = true;
    return Fail(e);
  }
  // A cancelled download keeps its entry until its finish runs, so a resume right after a pause
  // can get this retryable 409.
  for (const auto& [key, entry] : cancels_) {
    if (KeyOfTask(key, task.id)) {
      AppError e = NewAppError(409, "正在停止取回，请稍后再试");
      e.retryable = true;
      return Fail(e);
    }
  }
  ZX_RETURN_IF_ERROR(repository::SetSucceededTaskStage(options_.repo, task.user_id, task.id,
                                                       kStageFetchingResults));
  // The back-off and the settled mark go, so the next recovery pass takes
  // the task at once; a failure here only delays it.
  (void)repository::ClearTaskEffectsByKind(options_.repo, task.id, kDeliverySettledKind);
  out.stage = std::string(kStageFetchingResults);
  return out;
}

void DownloadControl::Stop() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // The entries are left in place, since each download's finish still looks up and removes its
  // own.
  for (auto& [key, entry] : cancels_) entry.cancel.Cancel();
}

// Empty before the first begin of the key, after a success and after a pause.
std::optional<TimePoint> DownloadControl::Deadline(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = deadlines_.find(key);
  if (it == deadlines_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zolvex::taskdelivery
