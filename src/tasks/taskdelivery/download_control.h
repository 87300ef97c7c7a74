// DownloadControl is the registry of result downloads in flight, one per
// output key ("<task id>:<index>"): it opens a download's window, holds the
// output's deadline across failed attempts, pauses a task's downloads at
// the user's request or when a deadline passes, resumes them, and stops
// them all when the application drains or closes.
//
// Lock order: the registry mutex is always taken before the database and
// never inside a transaction; cancel functions called under it never take
// it again. Any thread may call every method; the downloads themselves run
// outside the mutex. Begin reads the task a second time under the mutex
// right before registering, so a pause either precedes the registration
// (and the begin is refused) or follows it (and cancels the new download).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::taskdelivery {

struct DownloadWindow {
  Context ctx = Context::Background();
  // Call exactly once with the download's final error (none on success).
  std::function<void(const std::optional<Error>&)> finish;
};

// The support trace span of one download: the context it runs under and the
// function that ends the span with its reason word ("" for success).
struct DownloadSpan {
  Context ctx = Context::Background();
  std::function<void(std::string_view reason)> end;
};

// What the registry asks of the workspace it runs in, implemented there;
// called from any thread at once, never under a lock of the caller's.
class DownloadHost {
 public:
  virtual ~DownloadHost() = default;
  // True while the application drains or its worker is paused.
  virtual bool Draining() const = 0;
  // Opens the "generation.download" span of a task from the parent
  // context.
  virtual DownloadSpan StartTrace(const Context& parent, const model::Task& task) const = 0;
  // The reason word of a download's final error.
  virtual std::string FailureReason(const Error& err) const = 0;
};

// The reason words of a download's final error without a host:
// "deadline_exceeded", "context_cancelled", else "operation_failed".
std::string DownloadReasonOf(const Error& err);

class Deliverer;

struct DownloadControlOptions {
  repository::Repository repo;
  // None: never draining, no span, and the reason words of
  // DownloadReasonOf.
  std::shared_ptr<const DownloadHost> host;
  // Whose stored outputs, decoded, tell a complete delivery from one still
  // due; none, no task counts as complete. Outlives the control.
  const Deliverer* deliverer = nullptr;
  // The real clock when null.
  const Clock* clock = nullptr;
};

class DownloadControl {
 public:
  explicit DownloadControl(DownloadControlOptions options);
  DownloadControl(const DownloadControl&) = delete;
  DownloadControl& operator=(const DownloadControl&) = delete;

  // Refused with kErrCanceled while stopped or draining, and when the task
  // is not succeeded or its delivery is paused; the deadline is fixed at
  // the first begin of the key and kept until a download succeeds or the
  // task is paused. A download whose deadline passes pauses the task as
  // "delivery_timed_out" when it finishes.
  Result<DownloadWindow> Begin(const Context& parent, std::string_view user_id,
                               std::string_view key, Duration timeout);
  // `stage` is "delivery_paused" or "delivery_timed_out". Cancels every
  // download of the task and forgets its deadlines.
  Result<model::Task> Pause(const model::Task& task, std::string_view stage);
  // Back to "正在取回结果" with the delivery back-off cleared.
  Result<model::Task> Resume(const model::Task& task);
  // Refuses every later begin and resume and cancels what runs.
  void Stop();

  // The registered deadline of a key, for tests and views.
  std::optional<TimePoint> Deadline(std::string_view key) const;

 private:
  bool RefusedLocked() const;
  void Finish(const std::string& key, uint64_t serial, const Context& cancel, const Context& ctx,
              const model::Task& task, const std::optional<Error>& err);
  std::string ReasonOf(const Error& err) const;

  struct Registered {
    Context cancel;
    uint64_t serial = 0;
  };

  DownloadControlOptions options_;
  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Registered, std::less<>> cancels_;   // guarded by mu_
  uint64_t serial_ = 0;                                      // guarded by mu_
  std::map<std::string, TimePoint, std::less<>> deadlines_;  // guarded by mu_
  bool closed_ = false;                                      // guarded by mu_
};

}  // namespace zolvex::taskdelivery
