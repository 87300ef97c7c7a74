// The poll loop of every provider job that outlives one request (video
// tasks, declared-protocol tasks, module-provider tasks): ask the provider
// at fixed intervals until the job ends, the polling deadline passes or one
// kind of failure repeats too often. The policy record also governs the
// retry of the result download that follows.
//
// Which failures may be tried again is failure::RetryableVideoPollError
// (with failure::IsTransientResponseDecodeError for undecodable replies);
// the download and save errors of a video result are failure's
// VideoDownloadError and VideoPersistError (NewVideoDownloadError,
// NewVideoPersistError). This file adds the policy, the loop, and the waits.
//
// Every wait sleeps on the provider clock of the context
// (ProviderClock), so tests move a FakeClock instead of sleeping; the loop
// gives up at the context's deadline, or one hour of that clock after it
// started when the context has none.
//
// A loop runs on its caller's thread; poll, Sleep and Notify are called
// synchronously there. Nothing is shared between loops.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

inline constexpr std::string_view kVideoPollStage = "正在查询上游任务";

// Waits d; an error (the context ended) stops the caller.
using VideoPollSleep = std::function<Status(const Context& ctx, Duration d)>;
// event: "retrying" (first failure of a streak, with its error) or
// "recovered" (the first success after one, without error).
using VideoPollNotify =
    std::function<void(const Context& ctx, std::string_view task_id, std::string_view event,
                       const std::optional<Error>& err)>;

struct VideoPollPolicy {
  std::string stage;
  Duration initial_delay{0};
  Duration interval{0};
  int max_lookup_failures = 0;
  int max_decode_failures = 0;
  // 0 or negative: no limit.
  int max_other_failures = 0;
  // Failed downloads allowed; pending deliveries are not counted.
  int max_download_attempts = 0;
  // False: any poll failure ends the loop at once.
  bool retry_errors = false;
  VideoPollSleep sleep;
  VideoPollNotify notify;
};

// 30 s before the first poll and between polls, three lookup and three
// decode failures, no limit on other retryable failures, three download
// attempts, retries on; no sleep or notify operation.
VideoPollPolicy DefaultVideoPollPolicy();
// Fills what is unset: the stage text, a non-positive interval and budgets
// (other failures excepted) with the defaults, Sleep with SleepContext and
// Notify with an operation that does nothing. The initial delay stays (0
// polls at once).
VideoPollPolicy NormalizeVideoPollPolicy(VideoPollPolicy policy);
// The managed service's video configurations poll every 5 s: an initial
// delay or interval of exactly 30 s becomes 5 s. Anything else is returned
// as it came.
VideoPollPolicy VideoPollPolicyForConfig(const Context& ctx, const Config& config,
                                         VideoPollPolicy policy);

struct VideoPollAnswer {
  bool done = false;
  JsonMap result;
};
// Asks the provider once about the job.
using VideoPollFn = std::function<zolvex::Result<VideoPollAnswer>(const Context& ctx)>;

// Sets the stage, then polls until an answer is done (its result is
// returned), a failure is final or a budget is spent (that failure is
// returned as poll made it; a lookup budget spent on the provider's HTTP
// replies for a known task id is returned as a failure::StatePendingError
// of that id around the last reply, since the job exists and only its
// state is missing), a wait fails, or the deadline
// passes (kErrDeadlineExceeded or the context's own error).
zolvex::Result<JsonMap> RunVideoPollLoop(const Context& ctx, std::string_view task_id,
                                         const VideoPollFn& poll, VideoPollPolicy policy);

// An HTTP 503 whose provider code says the video is not ready for
// delivery yet ("video_delivery_pending"): the download waits for it
// without counting a failed attempt.
bool VideoResultPending(const Error& err);
// The Retry-After of an HTTP error in the chain when above 0, else 0.
Duration ProviderRetryAfter(const Error& err);
// Hands the event to the receipt port of the context's runtime, when there
// is one; the task id is not passed on.
void NotifyPollEvent(const Context& ctx, std::string_view task_id, std::string_view event,
                     const std::optional<Error>& err);
// Waits d on the provider clock; the context's error when it ends first.
Status SleepContext(const Context& ctx, Duration d);

}  // namespace zolvex::generation
