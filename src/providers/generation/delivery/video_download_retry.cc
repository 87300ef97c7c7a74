/*
 * Repeats a video download until it succeeds, fails for good or runs out of time. Both public
 * functions hand their callback to one template, which sets the deadline, stage, partial file and
 * reporter up once and then calls the callback per attempt. The attempts share one partial path,
 * so a later one can continue an earlier one's bytes.
 */
#include "providers/generation/delivery/video_download_retry.h"

#include <optional>
#include <utility>

#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "system/outbound/resumable.h"
#include "system/outbound/transport.h"

namespace zolvex::generation {
namespace {

template <class T>
zolvex::Result<T> runVideoDownloadWith(
    const Context& caller, std::string_view task_id,
    const std::function<zolvex::Result<T>(const Context&)>& download, VideoPollPolicy policy) {
  // As in the poll loop, the hour without a deadline of its own is also
  // counted on the provider clock, so it follows an injected clock.
  const Clock& clock = ProviderClock(caller);
  const std::optional<Duration> remaining = caller.Remaining();
  const TimePoint give_up_at =
      clock.Now() + std::chrono::duration_cast<TimePoint::duration>(
                        remaining ? *remaining : Duration(kVideoPollTimeout));
  Context ctx = caller.WithDeadline(PollingDeadline(caller));
  // Holds the deadline context itself, as ctx is reassigned below. Guards run in reverse order:
  // the progress is cleared, the partial cleaned up, then the context cancelled.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{ctx};
  auto [runtime, has_runtime] = RuntimeFromContext(ctx);
  if (has_runtime && runtime.stages) {
    ZX_RETURN_IF_ERROR(runtime.stages->SetStage(ctx, kVideoDownloadStage));
  }
  ZX_ASSIGN_OR_RETURN(VideoDownloadPartial partial, WithVideoDownloadPartial(ctx));
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() {
      if (fn) fn();
    }
  } cleanup{std::move(partial.cleanup)};
  ctx = partial.ctx;
  policy = NormalizeVideoPollPolicy(std::move(policy));
  videoDownloadReporter reporter(has_runtime ? runtime.delivery : nullptr, clock);
  struct Clear {
    videoDownloadReporter& r;
    ~Clear() { r.clear(); }
  } clear{reporter};

  int attempt = 1;
  int counted = 0;
  bool fresh = false;
  std::optional<Error> last;
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (clock.Now() >= give_up_at) return Fail(kErrDeadlineExceeded);
    Context attempt_ctx = reporter.BeginAttempt(ctx, attempt);
    if (fresh) attempt_ctx = outbound::WithFreshConnection(attempt_ctx);
    auto got = download(attempt_ctx);
    if (got) return got;
    // If the context ended during the attempt, its own error is returned instead of a download
    // failure.
    if (ctx.Done()) return Fail(ctx.Err().error());
    const Error& err = got.error();
    last = err;
    bool dropped = outbound::IsConnectionDrop(err);
    bool pending = VideoResultPending(err);
    if (!failure::RetryableVideoPollError(ctx, err).retryable) break;
    // Pending results use up no attempts and are bounded by the deadline. With a maximum of 3, the
    // third counted failure ends the loop, however many pending ones came between.
    if (!pending && ++counted >= policy.max_download_attempts) break;
    // The provider's requested delay wins over the policy's interval.
    Duration wait = ProviderRetryAfter(err);
    if (wait <= Duration::zero()) wait = policy.interval;
    ++attempt;
    reporter.WaitForRetry(attempt, pending);
    ZX_RETURN_IF_ERROR(policy.sleep(ctx, wait));
    // Stays set: after one dropped connection, each later attempt asks for a new one.
    fresh = fresh || dropped;
  }
  // Reached only through a break, after last has been set.
  return Fail(failure::NewVideoDownloadError(std::string(task_id), *last));
}

}  // namespace

zolvex::Result<BinaryReply> RunVideoDownload(
    const Context& ctx, std::string_view task_id,
    const std::function<zolvex::Result<BinaryReply>(const Context&)>& download,
    VideoPollPolicy policy) {
  return runVideoDownloadWith<BinaryReply>(ctx, task_id, download, std::move(policy));
}

zolvex::Result<VideoFile> RunVideoDownloadFile(
    const Context& ctx, std::string_view task_id,
    const std::function<zolvex::Result<VideoFile>(const Context&)>& download,
    VideoPollPolicy policy) {
  return runVideoDownloadWith<VideoFile>(ctx, task_id, download, std::move(policy));
}

}  // namespace zolvex::generation
