// The media attempt service: durable, replay-safe image submissions and the
// decisions that keep a paid image from being paid twice or lost.
//
// Before an image request leaves the program it is frozen (address,
// headers, body) and sealed in one image_submissions row per route
// attempt, under the attempt's submission key sent as Idempotency-Key.
// Every dispatch is first claimed in the database under the task's lease;
// a successful answer marks the row accepted; every later attempt to obtain
// the result sends the very same bytes under the same key, only to the
// frozen address, within 23 hours of freezing and, until the provider
// accepted it, at most 12 times. The failure decisions read the frozen row
// of the task's latest attempt: a task whose image may exist is parked, not
// failed, and a retry that could pay twice is refused.
//
// Time (the replay window, the back-off, the parking delays) comes from the
// repository's clock.
//
// Threading contract. One Service per application service, safe from any
// thread. Submissions keep no state in memory: every guard is in the
// database, whose claims are compare-and-set writes under the task's
// lease. The failed image recovery keeps its running flag (atomic) and its
// cursor (under scan_mu_, held for a whole batch).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "base/localcrypto/task_codec.h"
#include "providers/generation/json_map.h"
#include "providers/generation/transport/request.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "providers/generation/transport/transport.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/mediaattempt/ports.h"
#include "tasks/mediaattempt/wire_request.h"

namespace zolvex::managed {
class MediaClient;
}  // namespace zolvex::managed

namespace zolvex::mediaattempt {

class ManagedMediaPort;

inline constexpr int64_t kMaxImageRequestBytes = int64_t{64} << 20;
inline constexpr int kMaxUnacceptedDispatches = 12;
inline constexpr int kMaxAcceptedResendsPerCall = 3;
inline constexpr Duration kReplayWindow = std::chrono::hours(23);
inline constexpr Duration kSendDeadline = std::chrono::minutes(10);
inline constexpr Duration kMaxResendBackoff = std::chrono::seconds(32);

inline constexpr char kStageRecoveringImage[] = "正在恢复图片结果";
inline constexpr char kStageImageSaveRetry[] = "图片已生成，保存失败，将稍后重试";

inline const Error kErrSubmissionKeyMissing = Error::New("图片请求缺少持久化提交标识");
inline const Error kErrImageRequestEmpty = Error::New("图片请求内容为空");
inline const Error kErrImageRequestTooLarge = Error::New("图片请求超过 64 MiB，暂未提交");
inline const Error kErrImageTaskOwnerMismatch = Error::New("图片任务归属不一致");
inline const Error kErrImageReplayWindowOver = Error::New("图片结果恢复等待已结束");
inline const Error kErrManagedImageQueryOnly = Error::New("Zolvex 图片任务只能按原编号查询");
inline const Error kErrImageReplayRecordInvalid = Error::New("图片恢复记录无效");
inline const Error kErrFrozenChannelGone = Error::New("原图片渠道或凭据身份已不可用");
// A managed submission whose frozen request or query copy cannot be read.
inline const Error kErrManagedQueryUnavailable = Error::New("原任务查询信息暂不可用，尚未确认结果");
// The frozen or kept request is not the one going out now.
inline const Error kErrManagedIdentityMismatch = Error::New("媒体任务原始提交身份不一致");
inline const Error kErrNoUnansweredCreate = Error::New("原任务没有可重新发送的创建请求");
inline const Error kErrKeptCreateWindowOver =
    Error::New("原创建请求已超过 23 小时，不能再用原编号重新发送");
inline const Error kErrKeptCreateUnreadable = Error::New("原创建请求记录无效，不能重新发送");
inline const Error kErrImageRetryRefused =
    Error::New("图片请求可能已经生成，请保留任务记录并联系支持查询结果，不要重复提交");

// One line of a task's log: user id, task id, level, message, payload.
using TaskLogFn = std::function<Status(std::string_view, std::string_view, std::string_view,
                                       std::string_view, std::string_view)>;

// Dispatches one request; `claim` must run immediately before it leaves,
// and its error aborts the dispatch.
using SendFn = std::function<zolvex::Result<generation::BinaryReply>(
    generation::ProviderRequest request, const std::function<Status()>& claim)>;
// Waits for the duration, or returns the context's error.
using SleepFn = std::function<Status(const Context&, Duration)>;

struct Options {
  // The workspace database; its clock is the service's clock.
  repository::Repository repo;
  // Seals and opens frozen requests with the workspace key.
  localcrypto::TaskCodec secrets;
  std::shared_ptr<const Connections> connections;
  std::shared_ptr<const RuntimePort> runtime;
  std::shared_ptr<const Completion> completion;
  TaskLogFn log;
  Logger logger;
};

// How to ask the managed service about one submission: a client rebuilt
// from the frozen request alone (its address, key and headers), the
// service's task reference and the media type; `legacy` when the frozen
// request did not speak the managed media protocol.
struct ManagedQuery {
  std::shared_ptr<const managed::MediaClient> client;
  std::string key;
  std::string kind;
  bool legacy = false;
};

// A managed query's outcome. `managed` holds also when the query itself
// could not be built (then `err` says why); a submission that is not the
// managed service's has neither query nor error.
struct ManagedQueryOutcome {
  std::optional<ManagedQuery> query;
  bool managed = false;
  std::optional<Error> err;
};

// A managed image collected from the service.
struct ManagedImageOutcome {
  bool managed = false;
  zolvex::Result<generation::JsonMap> result = generation::JsonMap();
};

// What a lost managed submission comes to: a conclusion ("no_result",
// "unrecoverable"), a resubmission under its key, or neither.
struct MissingSubmissionDecision {
  std::string outcome;
  bool resubmitted = false;
};

// What resuming an attempt's submission gave: when handled, its result
// ({"mode": "image", "images": [...]}) or error stands in for a new
// generation.
struct ResumedSubmission {
  bool handled = false;
  zolvex::Result<generation::JsonMap> result = generation::JsonMap();
};

class Service final : public generation::ImageSubmissionService {
 public:
  explicit Service(Options options);

  // Freezes an outgoing image request, or gives the row already frozen for
  // the context's attempt (a request frozen once is never frozen again).
  // Not durable: the caller sends the request itself. An error: nothing may
  // be sent.
  zolvex::Result<generation::PreparedImageSubmission> PrepareImageSubmission(
      const Context& ctx, const outbound::HttpRequest& request) const override;
  // Sends a frozen submission through the provider transport.
  zolvex::Result<generation::BinaryReply> SendImageSubmission(
      const Context& ctx, const model::ImageSubmission& submission,
      const model::Task& task) const override;
  zolvex::Result<generation::BinaryReply> SendImageSubmissionWith(
      const Context& ctx, const model::ImageSubmission& submission, const SendFn& send,
      const SleepFn& sleep, const model::Task& task) const;
  // The general form. With `recovery` the dispatch count is not limited,
  // nothing is resent, and only a failed task under a recovery lease whose
  // attempt was accepted or may have been can claim. Errors returned inside
  // an ImageRecoveryError mean the provider may hold a result.
  zolvex::Result<generation::BinaryReply> SendImageSubmissionWithMode(
      const Context& ctx, const model::ImageSubmission& submission, const SendFn& send,
      const SleepFn& sleep, bool recovery, const model::Task& task) const;
  // Resends the frozen submission of the context's attempt, if it has one.
  ResumedSubmission RecoverImageSubmission(const Context& ctx, const model::Task& task) const;

  zolvex::Result<WireRequest> ImageSubmissionWire(const model::ImageSubmission& submission) const;
  // Whether the frozen request would go to the same origin with the same
  // credentials today.
  zolvex::Result<bool> ImageRecoveryChannelAvailable(const model::RouteAttempt* attempt,
                                                     const WireRequest& wire) const;

  // Failure decisions of image tasks.
  bool ShouldDeferImageRecovery(const Error& err, bool succeeded, const model::Task& task) const;
  Status DeferImageRecovery(const model::Task& task) const;
  // Ok allows a retry of the task.
  Status ValidateImageTaskRetry(const model::Task& task) const;

  // Failed image recovery. One background pass at a time: it recovers at
  // most 8 due tasks within 15 s on the background worker and logs
  // "图片自动取回暂缓，将稍后再试" when the batch fails.
  void StartImageRecoveryPass(const Context& ctx) const;
  // One batch from the cursor; a limit of 0 or below means 8.
  Status RecoverFailedImages(const Context& ctx, int limit) const;
  // Completes the failed image task from its evidence, or records why it
  // cannot be and when to look again, under a recovery lease.
  Status RecoverFailedImage(const Context& ctx, const model::Task& task) const;
  bool ManagedImageNeedsRecheck(const model::Task& task) const;
  // A user's retry of a failed image task whose provider already answered
  // with the whole result: when the task's create receipt is complete, the
  // task is completed from it under a recovery lease instead of being
  // generated (and paid) again. Not handled: the retry goes on as usual.
  // Handled: the completed task as stored, or why it could not be.
  struct AcceptedImage {
    bool handled = false;
    zolvex::Result<model::Task> task = model::Task();
  };
  AcceptedImage RecoverAcceptedImage(const model::Task& task) const;
  // A result object as JSON, or a conclusion ("no_result",
  // "unrecoverable"), or neither (look again later).
  struct FailedImageOutcome {
    std::string result_json;
    std::string conclusion;
  };
  zolvex::Result<FailedImageOutcome> FailedImageResult(const Context& ctx,
                                                       const model::Task& task) const;
  // Whether the frozen request of the attempt may be replayed as it is.
  zolvex::Result<bool> SafeFrozenImageReplay(const model::RouteAttempt& attempt,
                                             const model::ImageSubmission& submission,
                                             const model::Task& task) const;
  std::string ImageRecoveryCursor() const;

  // After a definite throttle of an attempt the provider refused without a
  // job and never accepted: a new attempt (number + 1, "selected",
  // "not_sent") whose frozen request is the old one under the new
  // attempt's key, stored together with it. None for managed work.
  zolvex::Result<std::optional<model::RouteAttempt>> RetryRejectedImageAttempt(
      const model::Task& task, const model::RouteAttempt& rejected, const Error& err) const;
  // The provider configuration of an image task as far as its stored
  // input, its latest attempt and that attempt's frozen request give it,
  // completed from the channel settings; whether it names a base address.
  struct RecoveryConfig {
    bool has_base_url = false;
    generation::Config config;
  };
  RecoveryConfig ResolveImageRecoveryConfig(const model::Task& task) const;
  // The credential reference of the task's stored input configuration.
  std::optional<std::string> ImageRecoveryCredential(const model::Task& task) const;
  // The submission belongs to the managed service.
  bool IsManagedImageSubmission(const model::ImageSubmission& submission,
                                const model::Task& task) const;

  // Managed media submissions.
  // The state and projection port the managed media client is given; one
  // per service.
  std::shared_ptr<const ManagedMediaPort> ManagedPort() const;
  // The sealed query copy of a managed frozen request (without its body),
  // or "" for any other request.
  zolvex::Result<std::string> ManagedImageQueryCipher(const model::Task& task,
                                                      const WireRequest& wire) const;
  // Drops the sealed requests of rows older than 24 h, 100 at a time until
  // none is left, keeping (or making) the query copy of managed ones.
  Status ExpireImageSubmissionRequests(const Context& ctx) const;
  ManagedQueryOutcome ManagedTaskQuery(const Context& ctx, const model::ImageSubmission& submission,
                                       const model::Task& task) const;
  // The query of the submission of the task's latest attempt, when that
  // attempt belongs to the task's current route run.
  ManagedQueryOutcome ManagedTaskRecoveryQuery(const Context& ctx, const model::Task& task) const;
  // Waits for the managed image of the submission. Collect goes on while
  // the service knows no such task; Recover returns that
  // MediaTaskMissingError unwrapped. Other errors are ImageRecoveryErrors.
  ManagedImageOutcome CollectManagedImage(const Context& ctx,
                                          const model::ImageSubmission& submission,
                                          const model::Task& task) const;
  ManagedImageOutcome RecoverManagedImage(const Context& ctx,
                                          const model::ImageSubmission& submission,
                                          const model::Task& task) const;
  // A managed task whose job the service does not know. Only a user's
  // request (`manual`) within 23 h of freezing sends the frozen submission
  // again, under its own key; automatic passes never send.
  zolvex::Result<MissingSubmissionDecision> ResolveMissingManagedSubmission(const Context& ctx,
                                                                            const model::Task& task,
                                                                            bool manual) const;

  // The create the task's current attempt kept for the managed service's
  // older endpoints, when it left and no job id came back: when it was
  // kept. None for any other task.
  zolvex::Result<std::optional<TimePoint>> UnansweredLegacyCreate(const Context& ctx,
                                                                  const model::Task& task) const;
  // The user's resend of that create: its kept bytes once more under its
  // own key, within 23 h of keeping it, through a client `config` makes
  // (the account's current key); the id of the job the service answers
  // with. Nothing records the send here: the caller stores the job id.
  zolvex::Result<std::string> ResendLegacyCreate(const Context& ctx, const model::Task& task,
                                                 const generation::Config& config) const;

  const Clock& clock() const { return options_.repo.clock(); }

 private:
  // The managed service's settlement of a failed image task: through the
  // managed task its current submission created, else through the image
  // job the service named; `task` gets what it learns.
  Status SyncManagedImageSettlement(const Context& ctx, model::Task& task) const;
  // The second of those roads: the job id (taken from the create receipt
  // when the task has none) queried on the service the task's
  // configuration names, until the billing is no longer pending.
  Status SyncImageJobSettlement(const Context& ctx, model::Task& task) const;
  ManagedImageOutcome WaitManagedImage(const Context& ctx, const model::ImageSubmission& submission,
                                       const model::Task& task, bool stop_when_missing) const;
  zolvex::Result<model::ImageSubmission> Freeze(const Context& ctx,
                                                const outbound::HttpRequest& request,
                                                const model::Task& task,
                                                const std::string& attempt_id,
                                                const std::string& key, bool managed_request) const;
  // The media type of a managed submission body, checked against its key
  // and against the task's stored input.
  zolvex::Result<std::string> ManagedMediaTypeOf(const model::Task& task, std::string_view body,
                                                 std::string_view key) const;
  Status ClaimSend(const Context& ctx, model::ImageSubmission& submission, const WireRequest& wire,
                   bool recovery, int limit, const model::Task& task) const;
  std::string ResolveFrozenChannelID(const model::RouteAttempt& attempt, const std::string& url,
                                     const outbound::Headers& headers, const model::Task& task,
                                     const generation::CallMeta& meta) const;
  zolvex::Result<bool> ManagedSubmission(const model::Task& task, const WireRequest& wire) const;
  // Dispatches through the provider transport with the runtime's receipts
  // and no redirect followed; waits on the service's clock.
  SendFn DefaultSend() const;
  SleepFn DefaultSleep() const;

  Options options_;
  std::shared_ptr<const ManagedMediaPort> managed_port_;
  // The failed image recovery pass: true while one runs; the batch lock
  // and the id of the last task visited ('' starts from the lowest).
  mutable std::atomic<bool> image_recovery_active_ = false;
  mutable std::mutex scan_mu_;
  mutable std::string image_recovery_after_id_;  // guarded by scan_mu_
};

// The conclusion a create receipt gives on its own, or "".
std::string ImageReceiptConclusion(int status_code, std::string_view body);

// Whether the same frozen request may be sent again after this failure.
bool RetrySameImageSubmission(const Error& err);
// The failure proves the provider's image job ended without a result.
bool ImageTaskEnded(const Error& err);
// The chain holds an ImageRecoveryError.
bool IsImageRecoveryError(const Error& err);
// 1 s before any dispatch, then 2^min(sends, 5) s, or the answer's
// Retry-After when that is longer.
Duration ResendBackoff(int send_count, const Error& err);
// The parking delay of an image task whose submission has `send_count`
// dispatches: 15 s until accepted; once accepted 60 s doubling per send
// after the first, at most 15 min.
Duration ImageDeferralDelay(bool accepted, int send_count);

}  // namespace zolvex::mediaattempt
