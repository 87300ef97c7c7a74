// The error kinds that carry what the generation road knows about a failed
// request: nothing was sent (a preparation error: safe to send again), the
// provider refused it for certain, or the submission may have reached the
// provider (an unknown submission: only querying is safe). Also the errors of
// the managed media client, of the video and image runners and of reference
// uploads that the classifiers recognise.
//
// Each kind is a typed detail on Error, found with As<T>() through any
// number of wrappers; the chain continues to the cause. HTTPError and
// PayloadError compute their text (a user message) once, when made.
//
// Plain values; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/failure/failure.h"

namespace zolvex::failure {

// A provider reply with a status outside 2xx.
struct HTTPError {
  std::string request_id;
  int status_code = 0;
  std::string status;
  std::string body;
  std::chrono::nanoseconds retry_after{0};
  bool idempotency_replayed = false;
};
// The error carrying e; its text is the user message of ClassifyHTTP.
Error NewHTTPError(HTTPError e);

// A business failure inside a 2xx reply.
class PayloadError {
 public:
  PayloadError(std::string raw, std::string message)
      : raw_(std::move(raw)), message_(std::move(message)) {}
  const std::string& Raw() const { return raw_; }
  const std::string& Message() const { return message_; }
  // The message when it has a non-blank character, else the user message of
  // the classified raw text.
  std::string Text() const;
  Error ToError() const;

 private:
  std::string raw_;
  std::string message_;
};
// A payload error whose message is the user message of the raw text.
PayloadError NewRawPayloadError(std::string raw);

// Submission and preparation kinds.
struct SubmissionRejectedError {};
struct RequestNotSentError {};
struct RequestPreparationError {};
struct PreparationUserError {
  FailureCategory category;
  std::string reason;
  std::string action;
};
struct ProtocolPreparationError {};
struct ReferenceStoragePreparationError {};
struct SubmissionUnknownError {};
struct ResponseDecodeError {};
struct CircuitOpenError {};
struct StatePendingError {
  std::string task_id;
  // The status word the provider answered, when it gave one this side
  // does not know.
  std::string provider_status;
};

// The provider answered that its job ended without a result: its status
// word was a failure or a cancellation. Asking again gives the same answer,
// so the job is settled as it stands.
struct ProviderTaskEndedError {
  std::string task_id;
  // The status word as the adapter read it ("failed", "cancelled", ...).
  std::string status;
};

Error NewSubmissionRejectedError(Error cause);
Error NewRequestNotSentError(Error cause);
// The cause's text, which carries the provider's own words.
Error NewProviderTaskEndedError(std::string task_id, std::string status, Error cause);
// "本次请求准备失败：<cause>".
Error NewRequestPreparationError(Error cause);
Error NewPreparationUserError(PreparationUserError e, std::optional<Error> cause = std::nullopt);
// The cause's text; the chain also reaches a RequestPreparationError with
// the same cause.
Error NewProtocolPreparationError(Error cause);
// "参考素材对象存储准备失败：<cause>".
Error NewReferenceStoragePreparationError(Error cause);
// "提交结果尚未确认：<cause>".
Error NewSubmissionUnknownError(Error cause);
Error NewResponseDecodeError(Error err);
Error NewCircuitOpenError();
Error NewStatePendingError(std::string task_id, Error cause, std::string provider_status = "");

// A local media file that could not be opened: a missing or unreadable file
// becomes a PreparationUserError with its own copy; other errors pass.
Error LocalMediaOpenError(Error err);
// True when the provider certainly did not take the job, so the task may
// move to another route without a double charge.
bool SafeRouteRejection(const Error& err);
// A failed create call of a video-like job that may have started a paid job
// becomes a SubmissionUnknownError; anything else is returned unchanged.
Error UncertainVideoSubmission(const Context& ctx, Error err);

// Managed media client errors.
struct MediaTaskError {
  std::string code;
  std::string category;
  std::string message;
  std::string reason;
  std::string user_message;
  std::string request_id;
  std::string task_id;
};
struct MediaHTTPError {
  int status_code = 0;
  MediaTaskError task_error;
  std::string body;
  std::string request_id;
};
struct MediaDiscoveryTransportError {};
// A task query answered 404: the service holds no submission of that
// reference.
struct MediaTaskMissingError {
  std::string code;
  std::string request_id;
};
inline constexpr char kMediaTaskMissingMessage[] = "Zolvex 查不到这个编号的提交记录";
// The receiving side did not confirm every part of an upload. Reference
// uploads and the managed media client share this one value.
inline const Error kErrZolvexSeedanceUploadIncomplete = Error::New("参考素材未能确认，请重新提交");

Error NewMediaTaskError(MediaTaskError e);
Error NewMediaHTTPError(MediaHTTPError e);
Error NewMediaDiscoveryTransportError(Error cause);
Error NewMediaTaskMissingError(MediaTaskMissingError e);
// The service's outcome is still open: "media_result_unknown" or
// "media_delivery_pending".
bool MediaTaskErrorPending(const MediaTaskError& e);
// A MediaTaskError in the chain whose outcome is settled.
bool IsTerminalMediaTaskError(const Error& err);
// A discovery failure that never got a complete answer (an address error, a
// network failure, an exceeded deadline, an early end of the answer) becomes
// a MediaDiscoveryTransportError around it; an HTTP answer of the service
// and any other error stay as they are.
Error WrapDiscoveryTransportError(Error err);
// A MediaHTTPError with a 4xx status other than 408, 409, 425 and 429.
bool IsDefiniteMediaRejection(const Error& err);
// A MediaHTTPError in the chain as the HTTPError of the same reply; any
// other error unchanged.
Error LegacyMediaError(const Error& err);

// Video and image runner errors.
struct VideoDownloadError {
  std::string task_id;
};
struct VideoPersistError {
  std::string task_id;
};
struct VideoBackupLinkExpiredError {};
// A result the provider may hold: nothing is sent again on its own.
// `subject` names what the task makes ("图片", "视频", "音频").
struct ImageRecoveryError {
  std::string subject = "图片";
  // The create went to the managed service's older endpoints, which cannot
  // be asked about a job by its key: the user may send the kept create
  // once more under that key instead of contacting support.
  bool resend_offered = false;
};
struct ImagePreparationError {};
struct ModuleQueryError {};

Error NewVideoDownloadError(std::string task_id, Error cause);
Error NewVideoPersistError(std::string task_id, Error cause);
Error NewVideoBackupLinkExpiredError(Error cause);
Error NewImageRecoveryError(Error cause);
// The same for a task that makes `subject`.
Error NewRecoveryError(Error cause, std::string subject);
// A create of the managed service's older endpoints that was sent and
// never answered: kept as submitted and unconfirmed, with the user's resend
// of the kept create offered. Its cause reads kMsgCreateUnanswered.
inline constexpr std::string_view kMsgCreateUnanswered = "原任务的创建请求已发出，没有收到任务编号";
Error NewUnansweredCreateError(std::string subject);
// The words such a task stores: the subject, then these, then the action.
inline constexpr std::string_view kMsgUnansweredCreateReason =
    "请求已发给服务商，尚未收到答复，已停止自动重发";
inline constexpr std::string_view kMsgUnansweredCreateAction =
    "可在任务中确认后用原编号重新发送原请求；服务商若没有收到，会新建任务并计费";
Error NewImagePreparationError(Error cause);
Error NewModuleQueryError(Error cause);

struct RetryableVideoPoll {
  bool retryable = false;
  bool not_ready = false;  // a lookup failure: the task is not there yet
};
// Whether a failed poll or download of a long provider job may be tried
// again, judged on `ctx` (an ended context is never retried).
RetryableVideoPoll RetryableVideoPollError(const Context& ctx, const Error& err);
// The provider transport's response-decode error, or a JSON syntax error,
// anywhere in the chain: a reply that may read fine when asked again.
bool IsTransientResponseDecodeError(const Error& err);
// HTTP 400 or 404 whose provider code or message says the task does not
// exist (yet).
bool IsProviderTaskNotReadyError(const HTTPError& e);

// Reference uploads.
struct ReferenceUploadMeta {
  std::string kind;
  int index = 0;
  std::string stage;
  int attempt = 0;
  // "参考视频 2 上传文件（第 3 次）".
  std::string Label() const;
};
struct ReferenceUploadError {
  ReferenceUploadMeta meta;
  int http_status = 0;
  std::string code;
  std::string request_id;
  std::string detail;
  bool dispatched = false;
  std::string transport_phase;
};
inline const Error kErrZolvexSeedanceUploadUnavailable = Error::New("暂时无法接收参考素材");
// Text: the meta's label, "失败：" and the screened detail. A failure of the
// put step also tests as kErrZolvexSeedanceUploadUnavailable.
Error NewReferenceUploadError(ReferenceUploadError e, Error cause);
// "参考图片 1" for kind "image" and zero-based index 0.
std::string ReferenceMediaLabel(std::string_view kind, int index);

// The link of the chain that carries a T, or nullopt.
template <class T>
std::optional<Error> FindLink(const Error& err) {
  std::optional<Error> found;
  err.Walk([&](const Error& link) {
    if (link.OwnDetail<T>() == nullptr) return false;
    found = link;
    return true;
  });
  return found;
}

}  // namespace zolvex::failure
