#include "providers/failure/stored.h"

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/platform/service.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/failure/rules.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {
namespace {

bool IsModeration(std::string_view c) {
  return c == "moderation_input" || c == "moderation_reference" || c == "moderation_output";
}

// A string member, or "" when absent; nullopt when it is of another kind.
std::optional<std::string> OptionalString(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

Failure ApplyAppFailureWrappers(const Error& err, Failure f) {
  if (const ImageRecoveryError* r = err.As<ImageRecoveryError>()) {
    f.category = "submission_uncertain";
    f.uncertain = true;
    f.retryable = false;
    if (r->resend_offered) {
      f.reason = r->subject + std::string(kMsgUnansweredCreateReason);
      f.action = std::string(kMsgUnansweredCreateAction);
      return f;
    }
    f.reason = r->subject + (err.As<ImagePreparationError>() != nullptr
                                 ? "提交记录无法确认，自动恢复已停止"
                                 : "结果尚未确认，自动恢复已停止");
    f.action = "请保留任务记录并联系支持查询结果，不要重复提交";
    return f;
  }
  if (std::optional<Error> link = FindLink<ImagePreparationError>(err)) {
    std::optional<Error> cause;
    if (link->Cause()) cause = *link->Cause();
    Failure g = ClassifyError(cause);
    // A request refused here in its own words (one too large to keep)
    // says so; nothing was sent and a new generation may follow.
    if (cause && cause->As<RequestNotSentError>() != nullptr &&
        cause->As<PreparationUserError>() != nullptr) {
      return g;
    }
    g.retryable = false;
    g.uncertain = false;
    g.reason = "图片请求在本地准备时失败，尚未提交到模型服务";
    g.action = "请保留排查信息并联系支持检查本地任务记录";
    return g;
  }
  if (err.As<SubmissionUnknownError>() != nullptr) {
    f.category = "submission_uncertain";
    f.retryable = false;
    f.uncertain = true;
    f.reason.clear();
    f.action.clear();
    return NormalizeFailure(f);
  }
  if (const VideoDownloadError* d = err.As<VideoDownloadError>()) {
    f = WithDownloadFailure(f, d->task_id);
  }
  if (const VideoPersistError* p = err.As<VideoPersistError>()) {
    if (f.task_id.empty()) f.task_id = p->task_id;
  }
  if (const StatePendingError* s = err.As<StatePendingError>()) {
    f.category = "submission_uncertain";
    f.uncertain = true;
    if (f.task_id.empty()) f.task_id = s->task_id;
    f.reason.clear();
    f.action.clear();
    f = NormalizeFailure(f);
  }
  if (err.As<CircuitOpenError>() != nullptr) {
    Failure c;
    c.category = "provider_unavailable";
    c.reason = "当前渠道连续失败，已暂时熔断";
    c.action = "请稍后重试";
    return NormalizeFailure(c);
  }
  if (!platform::ChannelSlotFailureDetails(err).code.empty()) f = WithConcurrencyFailure(f);
  if (const AppError* a = FindAppError(err)) {
    Failure g = ClassifyAppError(a->status, a->code, a->reason, a->message);
    if (!(g.category == "unknown" && f.category != "unknown")) f = g;
  }
  return f;
}

bool DefiniteMidjourneyCountRejection(const Error& err) {
  const HTTPError* h = err.As<HTTPError>();
  if (h == nullptr || h->status_code < 400) return false;
  Result<json::object> body = ParseJsonObject(h->body);
  if (!body) return false;
  std::optional<std::string> task_id = OptionalString(*body, "task_id");
  std::optional<std::string> id = OptionalString(*body, "id");
  const json::value* e = JsonFind(*body, "error");
  if (!task_id || !id || (e != nullptr && !e->is_object() && !e->is_null())) return false;
  std::string code, message, inner_task;
  if (e != nullptr && e->is_object()) {
    std::optional<std::string> c = OptionalString(e->get_object(), "code");
    std::optional<std::string> m = OptionalString(e->get_object(), "message");
    std::optional<std::string> t = OptionalString(e->get_object(), "task_id");
    if (!c || !m || !t) return false;
    code = *c;
    message = *m;
    inner_task = *t;
  }
  return task_id->empty() && id->empty() && inner_task.empty() && code == "invalid_request" &&
         ToLowerAscii(Trim(message))
             .starts_with("midjourney generates four images per request; n must be 4 or omitted");
}

Failure ClassifyTaskFailure(const std::optional<Error>& err) {
  if (!err) return ClassifyError(std::nullopt);
  Failure f = ApplyAppFailureWrappers(*err, ClassifyError(err));
  if (f.category == "invalid_params" && !f.uncertain && DefiniteMidjourneyCountRejection(*err)) {
    f.reason = "Midjourney 需要一次请求生成 4 张图片";
    f.action = "请重新选择 Midjourney 模型，使用固定四张设置后重试";
  }
  return f;
}

bool IsUnansweredCreateMessage(std::string_view message) {
  return message.find(kMsgUnansweredCreateReason) != std::string_view::npos &&
         message.find(kMsgUnansweredCreateAction) != std::string_view::npos;
}

std::string PersistableTaskFailureMessage(const std::optional<Error>& err) {
  return ClassifyTaskFailure(err).UserMessage();
}

std::string PersistedFailureErrorCode(std::string_view message, std::string_view stage) {
  if (stage == kStageNotSubmitted) return "request_not_sent";
  if (stage == kStageSubmissionUnknown) return "submission_uncertain";
  FailureCategory c = ClassifyText(message).category;
  return c.empty() ? "unknown" : c;
}

Failure PersistedFailure(std::string_view message, std::string_view code) {
  std::string trimmed = Trim(code);
  if (!trimmed.empty() && !Trim(message).empty()) {
    Failure f;
    f.category = trimmed;
    return NormalizeFailure(f);
  }
  return ClassifyText(message);
}

bool PersistedFailureBlocksRetry(std::string_view message, std::string_view stage,
                                 std::string_view code) {
  if (stage == kStageNotSubmitted) return false;
  if (stage == kStageSubmissionUnknown) return true;
  Failure f = PersistedFailure(message, code);
  const bool preparation = IsReferencePreparationCode(f.provider_code);
  if (preparation && !f.uncertain && f.category == "provider_unavailable") {
    std::optional<Copy> c = ReferencePreparationCopy(f.provider_code);
    // Nothing was submitted: the upload of a reference failed first.
    if (f.reason == c->reason && f.action == c->action) return false;
  }
  if (f.uncertain || preparation) return true;
  return !EqualsAny(f.category, {"cancelled", "throttled", "concurrency", "request_not_sent",
                                 "provider_unavailable"});
}

FailureCategory PersistedTaskCategory(std::string_view message, std::string_view stage,
                                      std::string_view code) {
  if (stage == kStageSubmissionUnknown) return "submission_uncertain";
  if (!Trim(code).empty()) return PersistedFailure(message, code).category;
  return ClassifyTaskFailure(Error::New(std::string(message))).category;
}

bool IsContentModerationFailure(std::string_view message) {
  // Asked of every task view, most of which have no error text.
  if (message.empty()) {
    static const bool kEmpty = IsModeration(ClassifyTaskFailure(Error::New("")).category);
    return kEmpty;
  }
  thread_local KeptAnswers<bool> kept;
  if (const bool* known = kept.Find(message)) return *known;
  const bool moderation =
      Contains(ToLowerAscii(message), "sensitive_words_detected") ||
      IsModeration(ClassifyTaskFailure(Error::New(std::string(message))).category);
  kept.Keep(message, moderation);
  return moderation;
}

}  // namespace zolvex::failure
