// Failed video recovery: a video, upscale or erase task (or a managed
// canvas audio task) that ended failed while its provider job may go on is
// looked at again, its provider job queried, and the task either restored
// with its result, concluded ("no_result" or "unrecoverable"), or given the
// time of its next query. One step on one task runs under a recovery lease
// in the task's row (owner "manual-recovery:" and a new id, 10 minutes),
// and every concluding write is guarded by that owner, the failed status
// and the route run, so the automatic pass and a user's query never write
// the same task at once.
//
// Free functions over a Repository; they keep no state. The pass flag and
// cursor belong to the caller; the pass is driven from the caller's
// background worker. Time comes from the repository's clock.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::task {

inline constexpr Duration kVideoRecoveryLease = std::chrono::minutes(10);
inline constexpr Duration kProviderRecoveryQueryLimit = std::chrono::minutes(10);
inline constexpr int kVideoRecoveryPassLimit = 4;
inline constexpr Duration kVideoRecoveryPassLimitTime = std::chrono::seconds(30);
inline constexpr char kMsgVideoRecoveryPaused[] = "视频与超分自动取回暂缓，将稍后再试";

// A new lease id (32 lower-case hexadecimal characters).
using RecoveryIDSource = std::function<std::string()>;

// Marks a context as the user's confirmed request, told that it may be
// charged, to send once more under its key a create that the managed
// service's older endpoints never answered. Nothing automatic carries it.
Context WithResendConfirmed(const Context& ctx);
bool IsResendConfirmed(const Context& ctx);

// When the create that the task's current attempt kept for the managed
// service's older endpoints was kept, if that create left and no job id
// came back; none for any other task. Those endpoints cannot be asked
// about a job by its key: only the user's resend brings the job back.
using UnansweredCreateFn =
    std::function<Result<std::optional<TimePoint>>(const Context&, const model::Task&)>;

// The words of the resend the user is offered, and of its end.
inline constexpr char kMsgUnansweredCreateOffer[] =
    "原任务的创建请求已发给服务商，但没有收到答复；服务商的这个接口不能按编号查询结果。"
    "可以确认后用原编号重新发送原请求：服务商若已收到，会返回原来的任务；若没有收到，会新建任务并计"
    "费";
inline constexpr char kMsgUnansweredCreateExpired[] =
    "原任务的创建请求已发出超过 23 小时，不能再用原编号重新发送，结果无法确认";
// The words a task stores once its kept create went again and the service
// answered with its job, which is followed from then on.
inline constexpr char kMsgCreateResent[] =
    "已用原编号重新发送原请求，服务商已接收并在处理，完成后会自动取回结果";
// The service refused the resend because it holds a job under that key
// already: a job this program cannot find, so the result is lost for good.
inline constexpr char kMsgResendKeyHeld[] =
    "服务商已用这个编号登记过任务，拒绝了重新发送；这里查不到那个任务，结果无法取回，"
    "原请求不会再发送";
// The service refused the resend for good otherwise.
inline constexpr char kMsgResendRefusedNoResult[] =
    "服务商拒绝了重新发送的原请求，这次请求不会有结果";
inline constexpr char kMsgResendRefused[] = "服务商拒绝了重新发送的原请求，结果无法取回";
// Nothing came back that says what became of the resend: it may be tried
// again.
inline constexpr char kMsgResendUnconfirmed[] =
    "重新发送没有得到服务商的确认，任务保持原状，可以稍后再试";
// A resend asked for a task whose recovery is concluded.
inline constexpr char kMsgUnansweredCreateConcluded[] = "这次请求已有结论，不能再用原编号重新发送";
// Whether `text` is one of the words above that a task stores for its kept
// create (the offer's stored form included).
bool IsKeptCreateWords(std::string_view text);
// The refusal of a resend asked for a task whose recovery is concluded: 400
// with what its conclusion says where the task stores such words, else
// that it is concluded; reason "resend_concluded".
Error ConcludedResendRefusal(const model::Task& task);
// The refusal of a recovery that would resend without the user's
// confirmation: 400 with the offer's words and the reason
// "resend_confirmation_required".
Error UnansweredCreateResendOffer();
// Concludes at once "unrecoverable" a task whose unanswered create can no
// longer be sent again, under its own recovery lease.
void ConcludeExpiredUnansweredCreate(const repository::Repository& repo,
                                     const RecoveryIDSource& new_id, model::Task& task,
                                     std::string_view user_id);

// How long to wait before the next automatic query, by the age of the job
// (from its start, else its creation): 15 s under 10 min, 30 s under 1 h,
// 120 s after, 30 s when neither time is known.
Duration VideoRecoveryPollBackoff(TimePoint now, const model::Task& task);

// Runs `step` on the freshly read row under the recovery lease and releases
// the lease on every path. The claim's error (normally
// repository::kErrTaskProviderRecoveryRunning) comes back as it is; a row
// that no longer qualifies (not failed, concluded, another owner) skips the
// step without error. A request id the caller knows and the row lacks is
// copied over, so the concluding write stores it.
Status WithFailedVideoRecoveryLease(const repository::Repository& repo,
                                    const RecoveryIDSource& new_id, const model::Task& task,
                                    std::string_view user_id,
                                    const std::function<Status(model::Task&)>& step);

// Concludes the task with `outcome` and no next query, or, while the
// managed service still owns its conclusion, defers its next query
// instead. Sets the outcome (or the next query time) on `task`; a write
// that loses its guard changes nothing.
void RecordFailedVideoRecoveryOutcome(const repository::Repository& repo,
                                      const RecoveryIDSource& new_id, model::Task& task,
                                      std::string_view user_id, std::string_view outcome);
// A task without a provider receipt: "no_result" when its latest attempt of
// the current run never reached a provider ("not_sent", "rejected_no_job"),
// else "unrecoverable"; concluded as above.
void RecordMissingVideoReceiptOutcome(const repository::Repository& repo,
                                      const RecoveryIDSource& new_id, model::Task& task,
                                      std::string_view user_id);
// Leaves the outcome open and sets the next query time by the backoff.
void DeferManagedVideoQuery(const repository::Repository& repo, const RecoveryIDSource& new_id,
                            model::Task& task, std::string_view user_id);

// The context of a provider query of a recovery: the values of `ctx`
// without its cancellation, bounded to 10 minutes.
Context ProviderTaskRecoveryContext(const Context& ctx);

// What one recovery asks of its caller.
struct FailedVideoRecoveryDeps {
  std::optional<repository::Repository> repo;
  RecoveryIDSource new_id;
  // Fills a missing provider request id from the task's call logs.
  std::function<void(model::Task&)> hydrate_provider_request_id;
  // Whether the current run has a managed submission that can be queried.
  std::function<Result<bool>(const Context&, const model::Task&)> managed_recovery_query;
  // The provider query; true when it restored the task.
  std::function<Result<bool>(const Context&, model::Task&, std::string_view user_id)> query;
  // Missing: no task has one.
  UnansweredCreateFn unanswered_create;
};

// One failed task: re-read for its user, queried when its recovery is still
// open, concluded or given its next query.
Status RecoverFailedVideo(const Context& ctx, const FailedVideoRecoveryDeps& deps,
                          const model::Task& task);

// One page of due candidates after `cursor` (4 when limit < 1), each
// recovered in id order; a short page resets the cursor. The last error
// other than a held lease comes back; a done context or a draining worker
// ends the page between tasks.
Status RecoverFailedVideos(const Context& ctx, const repository::Repository& repo,
                           std::string& cursor, const std::function<bool()>& draining,
                           const std::function<Status(const Context&, const model::Task&)>& one,
                           int limit);

// Starts one automatic pass on the caller's worker unless one is running:
// `run` hands the body to the worker (false when it refuses), the body runs
// `pass` with a 30 s bound and limit 4, and a failed pass writes one warn
// row through `log` (user and task empty).
void StartVideoRecoveryPass(
    const Context& ctx, std::atomic<bool>& active,
    const std::function<bool(std::function<void()>)>& run, const std::function<bool()>& draining,
    const std::function<Status(const Context&, int limit)>& pass,
    const std::function<void(std::string_view user, std::string_view task, std::string_view level,
                             std::string_view message, std::string_view payload)>& log);

}  // namespace zolvex::task
