#include "providers/generation/delivery/video_poll.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <memory>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/business.h"
#include "providers/failure/errors.h"
#include "providers/failure/provider_text.h"
#include "providers/generation/managed.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

constexpr Duration kDefaultPollInterval = std::chrono::seconds(30);
constexpr Duration kManagedPollInterval = std::chrono::seconds(5);
constexpr int kDefaultFailureBudget = 3;

// Cancels the loop's derived context on every way out, so a poll that
// handed it to work still running learns that the loop is over.
class PollContextRelease {
 public:
  explicit PollContextRelease(Context ctx) : ctx_(std::move(ctx)) {}
  PollContextRelease(const PollContextRelease&) = delete;
  PollContextRelease& operator=(const PollContextRelease&) = delete;
  ~PollContextRelease() { ctx_.Cancel(); }

 private:
  Context ctx_;
};

// The task's stored time of its next poll while the loop waits.
class NextPollRecord {
 public:
  NextPollRecord(std::shared_ptr<const StagePort> stages, Context ctx)
      : stages_(std::move(stages)), ctx_(std::move(ctx)) {}
  NextPollRecord(const NextPollRecord&) = delete;
  NextPollRecord& operator=(const NextPollRecord&) = delete;
  ~NextPollRecord() {
    if (stages_ && set_ && !ctx_.Done()) (void)stages_->SetNextPoll(ctx_, std::nullopt);
  }

  // A failed write only loses the head start of a later restart.
  void Set(Duration wait) {
    if (!stages_ || ctx_.Done()) return;
    set_ = static_cast<bool>(stages_->SetNextPoll(ctx_, wait)) || set_;
  }

 private:
  std::shared_ptr<const StagePort> stages_;
  Context ctx_;
  bool set_ = false;
};

// A job the provider went on answering as unknown (404, "task not found"):
// the job was created, so what failed is that its state never reached this
// side, not the model or the interface the reply's status alone would
// blame. An image poll says so itself already; a plug-in's failed query
// keeps its own words.
Error JobNotFound(std::string_view task_id, const Error& err) {
  const std::string id = Trim(task_id);
  if (id.empty() || err.As<failure::StatePendingError>() != nullptr ||
      err.As<failure::HTTPError>() == nullptr) {
    return err;
  }
  return failure::NewStatePendingError(id, err);
}

// Status answers of a created job that could not be read, the budget's
// worth in a row: the job exists and may still finish, so the task says its
// state has not come through, never that the model refused the request
// (which is how a bare syntax error would read).
Error Unreadable(std::string_view task_id, const Error& err) {
  const std::string id = Trim(task_id);
  if (id.empty() || err.As<failure::StatePendingError>() != nullptr) return err;
  return failure::NewStatePendingError(id, err);
}

}  // namespace

VideoPollPolicy DefaultVideoPollPolicy() {
  VideoPollPolicy p;
  p.initial_delay = kDefaultPollInterval;
  p.interval = kDefaultPollInterval;
  p.max_lookup_failures = kDefaultFailureBudget;
  p.max_decode_failures = kDefaultFailureBudget;
  p.max_other_failures = 0;
  p.max_download_attempts = kDefaultFailureBudget;
  p.retry_errors = true;
  return p;
}

VideoPollPolicy NormalizeVideoPollPolicy(VideoPollPolicy policy) {
  if (policy.stage.empty()) policy.stage = std::string(kVideoPollStage);
  if (policy.interval <= Duration::zero()) policy.interval = kDefaultPollInterval;
  if (policy.max_lookup_failures <= 0) policy.max_lookup_failures = kDefaultFailureBudget;
  if (policy.max_decode_failures <= 0) policy.max_decode_failures = kDefaultFailureBudget;
  if (policy.max_download_attempts <= 0) policy.max_download_attempts = kDefaultFailureBudget;
  if (!policy.sleep) policy.sleep = SleepContext;
  if (!policy.notify) {
    policy.notify = [](const Context&, std::string_view, std::string_view,
                       const std::optional<Error>&) {};
  }
  return policy;
}

VideoPollPolicy VideoPollPolicyForConfig(const Context& ctx, const Config& config,
                                         VideoPollPolicy policy) {
  if (!IsZolvexVideoConfig(ctx, config)) return policy;
  if (policy.initial_delay == kDefaultPollInterval) policy.initial_delay = kManagedPollInterval;
  if (policy.interval == kDefaultPollInterval) policy.interval = kManagedPollInterval;
  return policy;
}

zolvex::Result<JsonMap> RunVideoPollLoop(const Context& ctx, std::string_view task_id,
                                         const VideoPollFn& poll, VideoPollPolicy policy) {
  policy = NormalizeVideoPollPolicy(std::move(policy));
  const std::shared_ptr<const StagePort> stages = RuntimeFromContext(ctx).first.stages;
  if (stages) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    Status staged = stages->SetStage(ctx, policy.stage);
    if (!staged) return Fail(staged.error());
  }
  // The time of the next poll is stored before each wait, so a program
  // killed meanwhile leaves the task to be claimed again when that poll is
  // due; the run that claims it then polls at once. A loop that ends by
  // itself clears it; one whose context ended leaves it for the next run.
  NextPollRecord next_poll(stages, ctx);

  // The deadline is kept twice: as the derived context's monotonic
  // deadline, which bounds every request and wait in real time, and on the
  // provider clock, which is what the loop compares against so that the
  // one-hour limit follows an injected clock.
  const Clock& clock = ProviderClock(ctx);
  const std::optional<Duration> remaining = ctx.Remaining();
  const TimePoint give_up_at =
      clock.Now() + std::chrono::duration_cast<TimePoint::duration>(
                        remaining ? *remaining : Duration(kVideoPollTimeout));
  const Context poll_ctx = ctx.WithDeadline(PollingDeadline(ctx));
  PollContextRelease release(poll_ctx);

  int lookup_failures = 0;
  int decode_failures = 0;
  int other_failures = 0;
  bool previous_failed = false;
  const std::string resumed = ResumedProviderRequestID(ctx);
  Duration wait = !resumed.empty() && resumed == task_id ? Duration::zero() : policy.initial_delay;
  for (;;) {
    if (poll_ctx.Done()) return Fail(poll_ctx.Err().error());
    if (clock.Now() >= give_up_at) return Fail(kErrDeadlineExceeded);
    if (wait > Duration::zero()) {
      next_poll.Set(wait);
      Status slept = policy.sleep(poll_ctx, wait);
      if (!slept) return Fail(slept.error());
    }

    zolvex::Result<VideoPollAnswer> answer = poll(poll_ctx);
    if (answer) {
      wait = policy.interval;
      if (previous_failed) policy.notify(poll_ctx, task_id, "recovered", std::nullopt);
      previous_failed = false;
      if (answer->done) return std::move(answer->result);
      lookup_failures = decode_failures = other_failures = 0;
      continue;
    }

    const Error& err = answer.error();
    if (!policy.retry_errors) return Fail(err);
    const failure::RetryableVideoPoll kind = failure::RetryableVideoPollError(poll_ctx, err);
    if (!kind.retryable) return Fail(err);
    if (failure::IsTransientResponseDecodeError(err)) {
      if (++decode_failures >= policy.max_decode_failures) return Fail(Unreadable(task_id, err));
      lookup_failures = other_failures = 0;
    } else if (kind.not_ready) {
      if (++lookup_failures >= policy.max_lookup_failures) return Fail(JobNotFound(task_id, err));
      decode_failures = other_failures = 0;
    } else {
      ++other_failures;
      if (policy.max_other_failures > 0 && other_failures >= policy.max_other_failures) {
        return Fail(err);
      }
      lookup_failures = decode_failures = 0;
    }
    if (!previous_failed) policy.notify(poll_ctx, task_id, "retrying", err);
    previous_failed = true;
    wait = std::max(policy.interval, ProviderRetryAfter(err));
  }
}

bool VideoResultPending(const Error& err) {
  const failure::HTTPError* h = err.As<failure::HTTPError>();
  if (h == nullptr || h->status_code != 503) return false;
  zolvex::Result<boost::json::object> body = ParseJsonObject(h->body);
  if (!body) return false;
  std::string code = failure::ExtractProviderFields(h->body).code;
  if (code.empty()) {
    if (const boost::json::object* inner =
            body->if_contains("error") ? body->at("error").if_object() : nullptr) {
      code =
          failure::NormalizeCode(failure::NormalizedUpstreamErrorCode(inner->if_contains("type")));
    }
  }
  return code == "video_delivery_pending";
}

Duration ProviderRetryAfter(const Error& err) {
  const failure::HTTPError* h = err.As<failure::HTTPError>();
  if (h == nullptr || h->retry_after <= Duration::zero()) return Duration::zero();
  return h->retry_after;
}

void NotifyPollEvent(const Context& ctx, std::string_view /*task_id*/, std::string_view event,
                     const std::optional<Error>& err) {
  auto [runtime, has_runtime] = RuntimeFromContext(ctx);
  if (has_runtime && runtime.receipts) runtime.receipts->NotifyPoll(ctx, event, err);
}

Status SleepContext(const Context& ctx, Duration d) {
  if (ProviderClock(ctx).SleepFor(ctx, d)) return Ok();
  if (ctx.Done()) return ctx.Err();
  // The clock gave up without the context ending (a deadline the wait ran
  // into); the wait did not complete either way.
  return Fail(kErrDeadlineExceeded);
}

}  // namespace zolvex::generation
