/*
 * Builds the typed errors for failed provider, media, upload and runner requests, and reads error
 * chains to decide whether a job may be sent again, asked about again or left as it is.
 * Constructors with a cause mostly go through Link, so a later As<T>() finds the new kind as well
 * as what lies beneath it. Because one chain can carry several kinds, the order of the checks in
 * the deciding functions settles which kind wins. UncertainVideoSubmission rests on
 * SafeRouteRejection and then on RetryableVideoPollError, so a change to either also changes which
 * create calls count as unconfirmed. No mutable state is shared between the functions.
 */
#include "providers/failure/errors.h"

#include <boost/json.hpp>
#include <cerrno>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/platform/service.h"
#include "providers/failure/classify.h"
#include "providers/failure/provider_text.h"
#include "providers/failure/text_util.h"
#include "system/outbound/errors.h"
#include "system/outbound/network_condition.h"
#include "system/outbound/resumable.h"
#include "system/outbound/transport.h"

namespace zolvex::failure {
namespace {

// Puts `detail` on top of `cause`. `text` is the whole message: the cause's words show only where
// the caller copied them in, which is why many callers pass cause.Text() and others a fixed
// sentence.
template <class T>
Error Link(T detail, std::string text, const Error& cause) {
  return Error::WithDetail(std::move(detail), std::move(text), Error::TextMode::kMessage, &cause);
}

}  // namespace

Error NewHTTPError(HTTPError e) {
  // The text must be computed first, because the next statement moves `e` and its body away.
  std::string text = ClassifyHTTP(e.status_code, e.status, e.body).UserMessage();
  return Error::WithDetail(std::move(e), std::move(text));
}

std::string PayloadError::Text() const {
  // Trim only decides whether the message is blank; the message itself is returned with its
  // spaces, so " 失败 " stays as it is while "   " falls through to the raw text.
  if (!Trim(message_).empty()) return message_;
  return ClassifyText(raw_).UserMessage();
}

Error PayloadError::ToError() const {
  std::string text = Text();
  return Error::WithDetail(*this, std::move(text));
}

PayloadError NewRawPayloadError(std::string raw) {
  // Classified while `raw` still holds its text; the next statement moves it into the error.
  std::string message = ClassifyText(raw).UserMessage();
  return PayloadError(std::move(raw), std::move(message));
}

Error NewSubmissionRejectedError(Error cause) {
  return Link(SubmissionRejectedError{}, cause.Text(), cause);
}

Error NewRequestNotSentError(Error cause) {
  return Link(RequestNotSentError{}, cause.Text(), cause);
}

Error NewProviderTaskEndedError(std::string task_id, std::string status, Error cause) {
  return Link(ProviderTaskEndedError{std::move(task_id), std::move(status)}, cause.Text(), cause);
}

Error NewRequestPreparationError(Error cause) {
  return Link(RequestPreparationError{}, "本次请求准备失败：" + cause.Text(), cause);
}

// The text comes from the first source that is not blank: reason and action joined as sentences,
// the reason alone exactly as given, then the cause's text. With none of them the text is empty.
// Only the joined form gains full stops, so "本地素材文件无读取权限" without an action stays without one.
Error NewPreparationUserError(PreparationUserError e, std::optional<Error> cause) {
  std::string text;
  if (!Trim(e.action).empty()) {
    text = JoinSentences({e.reason, e.action});
  } else if (!Trim(e.reason).empty()) {
    text = e.reason;
  } else if (cause) {
    text = cause->Text();
  }
  // `e` is moved only here, after the text has been taken from its fields.
  if (cause) return Link(std::move(e), std::move(text), *cause);
  return Error::WithDetail(std::move(e), std::move(text));
}

Error NewProtocolPreparationError(Error cause) {
  // Builds a chain of three: the protocol kind, a RequestPreparationError, then the cause. The
  // middle link lets SafeRouteRejection and the poll rules treat this as a preparation failure
  // without knowing the protocol kind. The text is taken from the original cause, so the prefix
  // "本次请求准备失败：" does not show.
  Error preparation = NewRequestPreparationError(cause);
  return Link(ProtocolPreparationError{}, cause.Text(), preparation);
}

Error NewReferenceStoragePreparationError(Error cause) {
  return Link(ReferenceStoragePreparationError{}, "参考素材对象存储准备失败：" + cause.Text(),
              cause);
}

Error NewSubmissionUnknownError(Error cause) {
  return Link(SubmissionUnknownError{}, "提交结果尚未确认：" + cause.Text(), cause);
}

Error NewResponseDecodeError(Error err) { return Link(ResponseDecodeError{}, err.Text(), err); }

Error NewCircuitOpenError() {
  return Error::WithDetail(CircuitOpenError{}, "当前渠道连续失败，已暂时熔断，请稍后重试");
}

Error NewStatePendingError(std::string task_id, Error cause, std::string provider_status) {
  // Built before `task_id` is moved into the detail. The cause's words are left out and can be
  // read only through the chain.
  std::string text = "上游任务状态尚未同步，将继续查询原任务（任务 " + task_id + "）";
  return Link(StatePendingError{std::move(task_id), std::move(provider_status)}, std::move(text),
              cause);
}

Error LocalMediaOpenError(Error err) {
  // The original error becomes the cause, so HasErrno(ENOENT) still holds on the result.
  if (err.HasErrno(ENOENT)) {
    return NewPreparationUserError(
        {"input_inaccessible", "本地素材文件不存在或已被移除", "请重新导入素材后重试"}, err);
  }
  if (err.HasErrno(EACCES) || err.HasErrno(EPERM)) {
    return NewPreparationUserError(
        {"input_inaccessible", "本地素材文件无读取权限", "请检查文件权限或重新导入素材后重试"},
        err);
  }
  return err;
}

bool SafeRouteRejection(const Error& err) {
  // Must come first: an unknown submission may wrap a rejection, and the doubt about whether a job
  // was started has to win over it.
  if (err.As<SubmissionUnknownError>() != nullptr) return false;
  if (err.As<SubmissionRejectedError>() != nullptr ||
      err.As<RequestPreparationError>() != nullptr ||
      !platform::ChannelSlotFailureDetails(err).code.empty()) {
    return true;
  }
  if (const HTTPError* h = err.As<HTTPError>()) {
    const int s = h->status_code;
    if (s >= 400) {
      // A model_not_found code counts as a refusal under any status from 400 up, but not when the
      // reply also names a task. In that case the status list below decides: a 400 with a task_id
      // gives false.
      ProviderFields p = ExtractProviderFields(h->body);
      if (p.code == "model_not_found" && p.task_id.empty()) return true;
    }
    // Statuses outside this list, such as 400, 409, 500 or 502, leave open whether the provider
    // took the job.
    return s == 401 || s == 402 || s == 403 || s == 404 || s == 405 || s == 429 || s == 501;
  }
  return false;
}

Error UncertainVideoSubmission(const Context& ctx, Error err) {
  // These kinds already state what happened to the request, so wrapping them again would blur a
  // known outcome.
  if (err.As<RequestNotSentError>() != nullptr || err.As<SubmissionUnknownError>() != nullptr ||
      err.As<RequestPreparationError>() != nullptr) {
    return err;
  }
  // This has to run before the poll rules, which read some errors differently. A 404, a 429 or an
  // open circuit is worth another poll, yet for a create call it means that no job was taken.
  if (err.Is(kErrCanceled) || SafeRouteRejection(err) || err.As<CircuitOpenError>() != nullptr) {
    return err;
  }
  // The poll rules are asked without the caller's context: a create call
  // that ran out of time may still have started the job.
  (void)ctx;
  // "Retryable" is read here as "outcome open". A 502 is retryable and becomes a
  // SubmissionUnknownError; a 400 with an unrelated code is not and comes back unchanged.
  if (!RetryableVideoPollError(Context::Background(), err).retryable) return err;
  return NewSubmissionUnknownError(err);
}

Error NewMediaTaskError(MediaTaskError e) {
  // The first non-empty field wins, with the wording meant for users ahead of the service's
  // message and the bare code.
  std::string text = FirstNonEmptyOf(e.user_message, e.message, e.code);
  if (text.empty()) text = "媒体任务失败";
  return Error::WithDetail(std::move(e), std::move(text));
}

Error NewMediaHTTPError(MediaHTTPError e) {
  // The service's own message is the text; without one, the status says
  // only that the request was not confirmed.
  std::string text = e.task_error.message;
  if (text.empty()) text = "媒体服务请求未能确认（HTTP " + std::to_string(e.status_code) + "）";
  return Error::WithDetail(std::move(e), std::move(text));
}

Error NewMediaTaskMissingError(MediaTaskMissingError e) {
  return Error::WithDetail(std::move(e), kMediaTaskMissingMessage);
}

bool MediaTaskErrorPending(const MediaTaskError& e) {
  return e.code == "media_result_unknown" || e.code == "media_delivery_pending";
}

bool IsTerminalMediaTaskError(const Error& err) {
  const MediaTaskError* t = err.As<MediaTaskError>();
  // An error without a MediaTaskError in its chain gives false, so false does not by itself mean
  // that the outcome is pending.
  return t != nullptr && !MediaTaskErrorPending(*t);
}

Error WrapDiscoveryTransportError(Error err) {
  // An HTTP answer takes precedence even if the same chain also carries a network failure.
  if (err.As<MediaHTTPError>() != nullptr) return err;
  const bool transport = err.As<outbound::BadRequestError>() != nullptr ||
                         err.As<outbound::DNSResolutionError>() != nullptr ||
                         err.As<outbound::TransferFailure>() != nullptr ||
                         err.As<outbound::NetworkCondition>() != nullptr ||
                         err.Is(kErrDeadlineExceeded) || err.Is(outbound::kErrEOF) ||
                         err.Is(outbound::kErrUnexpectedEOF) ||
                         outbound::IsConnectionInterrupted(err);
  return transport ? NewMediaDiscoveryTransportError(std::move(err)) : err;
}

Error NewMediaDiscoveryTransportError(Error cause) {
  return Link(MediaDiscoveryTransportError{}, cause.Text(), cause);
}

bool IsDefiniteMediaRejection(const Error& err) {
  const MediaHTTPError* m = err.As<MediaHTTPError>();
  if (m == nullptr) return false;
  const int s = m->status_code;
  // For example 402 gives true, while 408, 429 and 500 give false and leave the outcome open.
  return s >= 400 && s <= 499 && s != 408 && s != 409 && s != 425 && s != 429;
}

// The result is a new error made from the reply alone: wrappers around the MediaHTTPError and
// causes below it are not carried over.
Error LegacyMediaError(const Error& err) {
  const MediaHTTPError* m = err.As<MediaHTTPError>();
  if (m == nullptr) return err;
  HTTPError h;
  h.status_code = m->status_code;
  h.request_id = m->request_id;
  if (!m->body.empty()) {
    // A stored body is passed on unchanged; the JSON below is built only when there is none.
    h.body = m->body;
  } else {
    const MediaTaskError& t = m->task_error;
    // Rebuilds an {"error":{...}} body so that classification, which reads the body, still sees
    // the code and category. Those two and the message are written even when empty, the other
    // fields only when set.
    json::object inner;
    inner["code"] = t.code;
    inner["category"] = t.category;
    inner["message"] = t.message;
    if (!t.reason.empty()) inner["reason"] = t.reason;
    if (!t.user_message.empty()) inner["user_message"] = t.user_message;
    if (!t.request_id.empty()) inner["request_id"] = t.request_id;
    if (!t.task_id.empty()) inner["task_id"] = t.task_id;
    json::object outer;
    outer["error"] = std::move(inner);
    h.body = WriteJson(outer);
  }
  return NewHTTPError(std::move(h));
}

Error NewVideoDownloadError(std::string task_id, Error cause) {
  // The trimmed id only decides whether the task is mentioned. An id of " " drops the brackets,
  // but the text and the detail otherwise use `task_id` as given.
  std::string id = Trim(task_id);
  std::string text = id.empty() ? "视频结果下载失败：" + cause.Text()
                                : "视频结果下载失败（任务 " + task_id + "）：" + cause.Text();
  return Link(VideoDownloadError{std::move(task_id)}, std::move(text), cause);
}

Error NewVideoPersistError(std::string task_id, Error cause) {
  std::string id = Trim(task_id);
  std::string text = id.empty() ? "视频结果保存失败：" + cause.Text()
                                : "视频结果保存失败（任务 " + task_id + "）：" + cause.Text();
  return Link(VideoPersistError{std::move(task_id)}, std::move(text), cause);
}

Error NewVideoBackupLinkExpiredError(Error cause) {
  return Link(VideoBackupLinkExpiredError{}, cause.Text(), cause);
}

Error NewImageRecoveryError(Error cause) { return NewRecoveryError(std::move(cause), "图片"); }

// The cause's words stay out of the text and remain in the chain. `resend_offered` keeps its
// default of false, unlike in NewUnansweredCreateError.
Error NewRecoveryError(Error cause, std::string subject) {
  std::string text = subject + "结果尚未确认，已停止自动重发；请保留任务记录并联系支持查询结果";
  return Link(ImageRecoveryError{std::move(subject)}, std::move(text), cause);
}

Error NewUnansweredCreateError(std::string subject) {
  // Uses `subject` before the detail takes it by move.
  std::string text = subject + std::string(kMsgUnansweredCreateReason);
  return Link(ImageRecoveryError{.subject = std::move(subject), .resend_offered = true},
              std::move(text), Error::New(std::string(kMsgCreateUnanswered)));
}

Error NewImagePreparationError(Error cause) {
  // A fixed sentence; the cause can be read only through the chain.
  return Link(ImagePreparationError{}, "图片请求在本地准备时失败，尚未提交到模型服务", cause);
}

Error NewModuleQueryError(Error cause) { return Link(ModuleQueryError{}, cause.Text(), cause); }

bool IsProviderTaskNotReadyError(const HTTPError& e) {
  if (e.status_code != 400 && e.status_code != 404) return false;
  // Only a JSON object counts: a plain-text body saying "task not found" gives false here.
  Result<json::object> body = ParseJsonObject(e.body);
  if (!body) return false;
  // Compares the whole trimmed, lower-cased value, not a part of it: " Task Not Found " matches,
  // "task not found: t-1" does not.
  auto not_ready = [](std::string_view s) {
    std::string t = ToLowerAscii(Trim(s));
    return EqualsAny(t, {"task_not_exist", "task_not_found", "task not exist", "task not found"});
  };
  ProviderFields p = ExtractProviderFields(e.body);
  return not_ready(p.code) || not_ready(p.message);
}

bool IsTransientResponseDecodeError(const Error& err) {
  if (err.As<ResponseDecodeError>() != nullptr) return true;
  // A nesting refusal is no syntax error: the same reply would fail again.
  const JsonParsePosition* pos = err.As<JsonParsePosition>();
  return pos != nullptr && !pos->too_deep;
}

// The first matching rule decides, and kinds set by this program are tested before the HTTP status
// or network condition they may wrap. Moving the HTTP block up would change the answer for such
// chains.
RetryableVideoPoll RetryableVideoPollError(const Context& ctx, const Error& err) {
  if (ctx.Done()) return {};
  if (err.Is(kErrCanceled)) return {};
  // Retried as a failed lookup whatever the cause is, even a 400.
  if (err.As<ModuleQueryError>() != nullptr) return {true, true};
  // Settled even when the cause alone would be retryable, such as a download error around a 503.
  if (err.As<RequestPreparationError>() != nullptr || err.As<VideoDownloadError>() != nullptr ||
      err.As<VideoPersistError>() != nullptr) {
    return {};
  }
  // An expired backup link often wraps a 403, which the HTTP rules below would refuse to retry, so
  // it has to be caught here. A deadline found in the error is retryable because `ctx` itself was
  // seen to be still running above.
  if (err.As<VideoBackupLinkExpiredError>() != nullptr ||
      !platform::ChannelSlotFailureDetails(err).code.empty() ||
      err.As<CircuitOpenError>() != nullptr || IsTransientResponseDecodeError(err) ||
      err.Is(outbound::kErrEOF) || err.Is(outbound::kErrUnexpectedEOF) ||
      outbound::IsConnectionInterrupted(err) || err.Is(outbound::kErrRemoteRestartRequired) ||
      err.Is(kErrDeadlineExceeded)) {
    return {true, false};
  }
  if (const HTTPError* h = err.As<HTTPError>()) {
    // A 404 means "not there yet" whatever its body says; a 400 needs the provider's own words for
    // it.
    if (IsProviderTaskNotReadyError(*h) || h->status_code == 404) return {true, true};
    const int s = h->status_code;
    if (s == 408 || s == 409 || s == 425 || s == 429) return {true, false};
    return {s >= 500, false};
  }
  if (const outbound::NetworkCondition* c = err.As<outbound::NetworkCondition>()) {
    // A network condition alone is not enough: it has to be marked as a time-out or as temporary.
    return {c->timeout || c->temporary, false};
  }
  return {};
}

std::string ReferenceUploadMeta::Label() const {
  std::string label;
  if (kind == "image") {
    label = "参考图";
  } else if (kind == "video") {
    label = "参考视频";
  } else if (kind == "audio") {
    label = "参考音频";
  } else {
    label = "参考素材";
  }
  // `index` is printed as it stands, so callers count from 1, and 0 leaves the number out.
  if (index > 0) label += " " + std::to_string(index);
  std::string_view step;
  if (stage == "create") step = "申请上传";
  if (stage == "put") step = "上传文件";
  if (stage == "resume") step = "恢复上传";
  if (stage == "complete") step = "确认上传";
  if (stage == "abort") step = "取消上传";
  // An unknown stage leaves `step` empty, and Trim then removes the joining space: "参考视频 2 "
  // becomes "参考视频 2".
  label = Trim(label + " " + std::string(step));
  if (attempt > 0) label += "（第 " + std::to_string(attempt) + " 次）";
  return label;
}

Error NewReferenceUploadError(ReferenceUploadError e, Error cause) {
  // The detail is screened before it is used, so the text and the stored detail both hold the
  // screened form.
  e.detail = DiagnosticSummary(e.detail);
  std::string text = e.meta.Label() + "失败：" + e.detail;
  // Read now, since the next statement moves `e`.
  const bool put = e.meta.stage == "put";
  Error out = Link(std::move(e), std::move(text), cause);
  // A failed put means the receiving side could not take the file, whatever
  // the cause said.
  if (put) return Error::WithIdentity(out, kErrZolvexSeedanceUploadUnavailable);
  return out;
}

std::string ReferenceMediaLabel(std::string_view kind, int index) {
  std::string word = kind == "image"   ? "参考图片"
                     : kind == "video" ? "参考视频"
                     : kind == "audio" ? "参考音频"
                                       : "参考素材";
  // `index` is zero-based here, unlike ReferenceUploadMeta::index: 0 prints as 1.
  return word + " " + std::to_string(index + 1);
}

}  // namespace zolvex::failure
