// ClassifyError, ClassifyHTTP and the re-categorisations of a failure met
// while downloading or waiting for a slot.
#include "providers/failure/classify.h"

#include "base/kernel/app_error.h"
#include "base/kernel/context.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/errors.h"
#include "providers/failure/patterns.h"
#include "providers/failure/prepared.h"
#include "providers/failure/rules.h"
#include "providers/failure/text_util.h"
#include "system/outbound/errors.h"
#include "system/outbound/network_condition.h"

namespace zolvex::failure {

using namespace std::string_view_literals;
namespace {

// Sets only the category and its wording. Callers adjust the flags and ids, and normalise the
// result before returning it.
Failure Make(std::string_view category, std::string_view reason = {},
             std::string_view action = {}) {
  Failure f;
  f.category = std::string(category);
  f.reason = std::string(reason);
  f.action = std::string(action);
  return f;
}

// Reason and action belong to a category. Code that changes the category without giving new
// wording calls this, or the failure would keep the words of the old one.
void ClearCopy(Failure& f) {
  f.reason.clear();
  f.action.clear();
}

// Statuses at which the words of a body may decide the category; 0 means there is no status. At
// others, such as 500, ClassifyHTTP drops a category that was read from text and not from a code.
bool KeepsTextCategory(int status) {
  switch (status) {
    case 0:
    case 400:
    case 402:
    case 409:
    case 413:
    case 422:
    case 429:
    case 451:
      return true;
    default:
      return status >= 200 && status <= 299;
  }
}

bool IsStoredReferencePreparation(std::string_view text) {
  return PersistedReferencePreparationFailure(text).has_value();
}

// Translates the category names of a managed media task into those used here. "unknown" splits by
// code: with media_result_unknown or media_delivery_pending the submission is uncertain, with
// another code the task counts as failed.
FailureCategory ManagedFailureCategory(const MediaTaskError& e) {
  std::string c = ToLowerAscii(TrimQuick(e.category));
  const bool unknown_result =
      e.code == "media_result_unknown" || e.code == "media_delivery_pending";
  if (c == "input") return "invalid_params";
  if (c == "unknown") return unknown_result ? "submission_uncertain" : "async_failed";
  if (c == "upstream") return "async_failed";
  if (c == "quota_user") return "quota_user";
  if (c == "rate_limit") return "throttled";
  if (c == "availability") return "provider_unavailable";
  if (c == "authorization") return "auth";
  // A name not translated above passes through if it is already a category of this module.
  return IsCategory(e.category) ? e.category : "unknown";
}

// Starts from the task's own category and code, then looks for better wording: the user message
// first, and without one the text of the plain message. An uncertain result skips both, so wording
// about a definite cause cannot replace it.
Failure ClassifyManaged(const MediaTaskError& e) {
  FailureCategory category = ManagedFailureCategory(e);
  Failure f = Make(category);
  f.structured = true;
  f.from_code = true;
  // The two codes mark the result as uncertain even under another category: "upstream" with
  // media_delivery_pending is async_failed and still uncertain.
  f.uncertain = category == "submission_uncertain" || e.code == "media_result_unknown" ||
                e.code == "media_delivery_pending";
  f.task_id = SanitizeDebugID(e.task_id);
  f.provider_code = FirstNonEmptyOf(SanitizeProviderCode(e.reason), SanitizeProviderCode(e.code));
  f.provider_message = DiagnosticSummary(e.message);
  f.request_id = SanitizeDebugID(e.request_id);
  f = NormalizeFailure(f);
  std::string user_message = SanitizeProviderText(e.user_message);
  if (!user_message.empty() && !f.uncertain) {
    f.server_message = user_message;
    return NormalizeFailure(f);
  }
  std::string message = TrimQuick(e.message);
  // The fixed sentence says only that the original video task did not succeed and where to look,
  // so there is no cause to read from it.
  if (user_message.empty() && !f.uncertain && !message.empty() &&
      message != "原视频任务未成功，请查询原任务结果与扣费") {
    Failure t = ClassifyText(e.message);
    // Only these three broad categories give way to what the text says. A more definite one, such
    // as quota_user, stays, and at most its wording changes below.
    if (t.category != "unknown" &&
        EqualsAny(category, {"async_failed", "invalid_params", "unknown"})) {
      f.category = t.category;
      if (!t.reason.empty()) f.reason = t.reason;
      if (!t.action.empty()) f.action = t.action;
      return NormalizeFailure(f);
    }
    // Takes the reason only when it says more than the standard copy of its category.
    if (!t.reason.empty() && t.reason != CopyOf(t.category).reason) {
      f.reason = t.reason;
      if (!t.action.empty()) f.action = t.action;
      f = NormalizeFailure(f);
    }
  }
  return f;
}

// Storage trouble gets fixed wording, while a refusal with status 400 to 403 outside the "put"
// stage is classified by its cause.
Failure ClassifyReferenceUpload(const ReferenceUploadError& r, const Error& link) {
  const int s = r.http_status;
  if (r.meta.stage == "put" || !(s == 400 || s == 401 || s == 402 || s == 403)) {
    // The copy is used without a check, so this code must stay one that ReferencePreparationCopy
    // knows.
    std::optional<Copy> c = ReferencePreparationCopy("reference_preupload_failed");
    Failure f = Make("provider_unavailable", c->reason, c->action);
    f.provider_code = "reference_preupload_failed";
    f.http_status = s;
    f.request_id = r.request_id;
    f = NormalizeFailure(f);
    // Set after NormalizeFailure, so nothing derived from the category can turn it on again.
    f.retryable = false;
    return f;
  }
  Failure f = ClassifyError(link.Cause() ? std::optional<Error>(*link.Cause()) : std::nullopt);
  f.request_id = FirstNonEmptyOf(r.request_id, f.request_id);
  // The index counts from 1 and 0 means none, while the label function counts from 0: index 3 asks
  // for the label of position 2.
  if (s == 400 && r.meta.index > 0) {
    std::string label = ReferenceMediaLabel(r.meta.kind, r.meta.index - 1);
    // Names the reference concerned in front of the text. Empty text and text that already
    // mentions a reference stay as they are, which avoids naming it twice.
    auto prefix = [&](std::string& text) {
      if (text.empty() || Contains(text, label) ||
          ContainsAny(text, {"个参考", "张参考", "段参考"})) {
        return;
      }
      text = label + "：" + text;
    };
    prefix(f.reason);
    prefix(f.provider_message);
  }
  return f;
}

// A cause that a media tool or an application error already explains.
std::optional<Failure> ClassifyPreparationCause(const Error& cause) {
  // Tries the sources in order: a preparation error written for the user, an application error
  // with a message, then the fixed media tool texts. An empty result sends the caller to its
  // general wording.
  std::optional<Failure> found;
  if (const PreparationUserError* u = cause.As<PreparationUserError>();
      u != nullptr && !TrimQuick(u->reason).empty()) {
    found = Make(u->category.empty() ? "input_inaccessible" : u->category, u->reason, u->action);
  } else if (const AppError* a = FindAppError(cause);
             a != nullptr && !TrimQuick(a->message).empty()) {
    std::string_view category;
    // The status only picks the category; the words come from the application error. With any
    // other status, such as 500, the cause counts as unexplained.
    switch (a->status) {
      case 400:
      case 422:
        category = "invalid_params";
        break;
      case 401:
      case 403:
        category = "auth";
        break;
      case 404:
        category = "input_inaccessible";
        break;
      case 413:
        category = "input_too_large";
        break;
      default:
        return std::nullopt;
    }
    found = Make(category, TrimQuick(a->message));
  } else {
    // The local media tools report these three conditions by fixed texts.
    auto has_link = [&](std::string_view text) {
      return cause.Walk([&](const Error& link) { return link.Message() == text; });
    };
    if (has_link("media tool unavailable")) {
      found = Make("input_inaccessible", "视频处理工具不可用", "请重新安装官方安装包后重试");
    } else if (has_link("invalid or unsupported media")) {
      found = Make("input_inaccessible", "无法检查媒体文件", "请确认素材完整且格式受支持后重试");
    } else if (has_link("media processing failed")) {
      found = Make("input_inaccessible", "本地媒体处理失败", "请确认素材完整后重试");
    }
  }
  if (!found) return std::nullopt;
  Failure f = NormalizeFailure(*found);
  // Both flags are set after normalising, because a failed preparation has submitted nothing whose
  // outcome could be in doubt.
  f.retryable = false;
  f.uncertain = false;
  return f;
}

// Looks for storage trouble first, then for one provider code, then for a cause that explains
// itself, and ends with the general not-sent wording.
Failure ClassifyPreparation(const Error& link) {
  // A link without a cause is examined itself.
  const Error cause = link.Cause() ? *link.Cause() : link;
  if (cause.As<ReferenceStoragePreparationError>() != nullptr) {
    std::optional<Copy> c = ReferencePreparationCopy("reference_media_upload_failed");
    Failure f = Make("provider_unavailable", c->reason, c->action);
    f.provider_code = "reference_media_upload_failed";
    f = NormalizeFailure(f);
    f.retryable = false;
    return f;
  }
  // This result is kept only for the one provider code tested next; otherwise it is dropped and
  // the cause is examined again.
  Failure f = ClassifyHTTPErrorCause(cause);
  if (f.provider_code == "image_reference_upload_failed"sv) {
    f.category = "provider_unavailable";
    f.uncertain = false;
    f.reason = "参考图片上传失败，本次尚未开始生成";
    f.action = "请稍后重试";
    f = NormalizeFailure(f);
    f.retryable = false;
    return f;
  }
  if (std::optional<Failure> known = ClassifyPreparationCause(cause)) return *known;
  return NormalizeFailure(Make("input_inaccessible", "本次请求在准备时失败，未发送到模型服务",
                               "请检查参考素材和生成参数后重试"));
}

// Nothing left the machine. A preparation step (a reference upload, a
// route that could not be resolved) keeps its own words; any other cause
// gets the plain not-sent copy. Either way the failure is settled and may
// be generated again.
Failure ClassifyNotSent(const Error& link) {
  // The category stays request_not_sent throughout; the branches below only borrow wording and
  // ids.
  Failure f = Make("request_not_sent");
  const Error* cause = link.Cause();
  if (const PreparationUserError* u = cause ? cause->As<PreparationUserError>() : nullptr) {
    // A local refusal that kept the request here says why in its own words.
    f.reason = u->reason;
    f.action = u->action;
  } else if (cause != nullptr && (FindLink<ReferenceUploadError>(*cause).has_value() ||
                                  FindLink<RequestPreparationError>(*cause).has_value())) {
    Failure inner = ClassifyError(*cause);
    // An uncertain inner result would contradict a request that never left, so its words are not
    // taken.
    if (!inner.uncertain && !TrimQuick(inner.reason).empty()) {
      f.reason = inner.reason;
      f.action = inner.action;
      f.provider_code = inner.provider_code;
      f.http_status = inner.http_status;
      f.request_id = inner.request_id;
    }
  }
  f = NormalizeFailure(f);
  // Both flags are forced after normalising, so the borrowed details cannot change them.
  f.uncertain = false;
  f.retryable = true;
  return f;
}

// Reads the raw payload first and falls back to the error's message when the raw text is blank.
// The message also gets a reading of its own when the payload yields no category and no structured
// fields.
Failure ClassifyPayload(const PayloadError& e) {
  const std::string raw = FirstNonEmptyOf(e.Raw(), e.Message());
  const PreparedText text(raw);
  CodeBook book;
  ProviderFields p = ExtractProviderFields(text, book);
  if (IsStoredReferencePreparation(FirstNonEmptyOf(p.message, raw))) {
    return NormalizeFailure(Make("submission_uncertain"));
  }
  Failure r = ClassifyText(text, p, book);
  if (!e.Message().empty() && r.category == "unknown" && !r.structured) {
    return ClassifyText(e.Message());
  }
  return r;
}

}  // namespace

// The text gives a first answer, and the steps below correct it by status. Their order matters:
// the early ones reset doubtful categories to "unknown", and a later one fills that gap from the
// status. The status text plays no part.
Failure ClassifyHTTP(int status, std::string_view, std::string_view body) {
  // The body is trimmed, folded and searched for its fields once; every
  // rule below reads that one reading.
  const PreparedText text(body);
  CodeBook book;
  ProviderFields p = ExtractProviderFields(text, book);
  // FirstNonEmptyOf(p.message, body), without the copy.
  const std::string_view message = TrimSpaceQuick(p.message);
  if (IsStoredReferencePreparation(message.empty() ? TrimSpaceQuick(body) : message)) {
    Failure f = Make("submission_uncertain");
    f.http_status = status;
    f.provider_code = SanitizeProviderCode(p.code);
    NormalizeInPlace(f);
    return f;
  }
  Failure f = ClassifyText(text, p, book);
  // Both categories describe this machine, which the words of a remote reply cannot tell about.
  if (f.category == "local_disk_full"sv || f.category == "local_credential"sv) f = Make("unknown");
  f.http_status = status;
  // Needs status, code and message together. Setting from_code shields the category from the
  // resets below.
  if (status == 402 && f.provider_code == "video_reservation_failed"sv &&
      Begins(f.provider_message, "insufficient balance for this video request")) {
    f.category = "quota_user";
    f.from_code = true;
    ClearCopy(f);
  }
  // Words in an HTML page count only below 400: a 429 page falls back to its status, while a 429
  // JSON body keeps the category its text gave.
  if (f.category != "unknown"sv && !f.from_code) {
    const bool html = IsHtmlBody(text.text());
    if (!(KeepsTextCategory(status) && (!html || status < 400))) {
      f.category = "unknown";
      ClearCopy(f);
    }
  }
  // Among error statuses only 400, 409 and 422 fit a parameter error read from text. A 402 with
  // such words is judged by its status.
  if (f.category == "invalid_params"sv && !f.from_code && status >= 400 && status != 400 &&
      status != 409 && status != 422) {
    f.category = "unknown";
    ClearCopy(f);
  }
  // Comes after both resets so that it also covers the categories they cleared. Status 0 says
  // nothing, so "unknown" stays.
  if (f.category == "unknown"sv && !f.from_code && status != 0) {
    f.category = CategoryForHttpStatus(status);
    ClearCopy(f);
  }
  // By itself a 413 speaks of the whole request, so the wording moves from one large asset to the
  // total. Text naming a single file, or a more specific reason, is kept.
  if (status == 413 && f.category == "input_too_large"sv &&
      !Matches(Pat().single_file_too_large, text.folded()) &&
      (f.reason.empty() || f.reason == "参考素材过大"sv)) {
    f.reason = "整次请求的数据量超过接口上限";
    f.action = "请减少参考素材，或改用可公开访问的素材链接后再提交";
  }
  // The work may still be running behind this status, so the four vague categories become an
  // uncertain timeout. A definite one, such as a quota failure, stays.
  if (status == 524 &&
      EqualsAny(f.category, {"unknown", "timeout", "provider_unavailable", "malformed_response"})) {
    f.category = "timeout";
    f.uncertain = true;
    f.reason = "模型服务响应超时，请求可能仍在服务端执行";
    f.action = "请先查询原任务或到供应商核对状态，不要立即重新提交";
  }
  NormalizeInPlace(f);
  return f;
}

// Looks for an HTTP error and otherwise reads the text. It skips the other checks of
// ClassifyError, for callers that have already settled what kind of failure they hold.
Failure ClassifyHTTPErrorCause(const std::optional<Error>& err) {
  if (!err) return NormalizeFailure(Make("unknown"));
  if (const HTTPError* h = err->As<HTTPError>())
    return ClassifyHTTP(h->status_code, h->status, h->body);
  return ClassifyText(err->Text());
}

// The first match wins, and one error chain can match several tests, so the order is part of the
// result. Links that tell whether a request was sent come before the general HTTP, payload and
// text readings at the end. Moving a test can turn an uncertain submission into a settled failure.
Failure ClassifyError(const std::optional<Error>& maybe) {
  if (!maybe) return NormalizeFailure(Make("unknown"));
  const Error& err = *maybe;
  if (err.As<SubmissionUnknownError>() != nullptr) {
    Failure f = Make("submission_uncertain");
    f.uncertain = true;
    return NormalizeFailure(f);
  }
  // Ahead of the cancel test, so a cancelled call known not to have left is reported as not sent.
  if (std::optional<Error> link = FindLink<RequestNotSentError>(err)) {
    return ClassifyNotSent(*link);
  }
  if (const MediaTaskError* m = err.As<MediaTaskError>()) return ClassifyManaged(*m);
  if (const MediaHTTPError* m = err.As<MediaHTTPError>()) {
    Failure f = ClassifyHTTPErrorCause(LegacyMediaError(err));
    // The id on the media error is preferred to the one found in the converted cause.
    f.request_id = FirstNonEmptyOf(SanitizeDebugID(m->request_id), f.request_id);
    return f;
  }
  if (std::optional<Error> link = FindLink<ProtocolPreparationError>(err)) {
    // The link's own cause is the preparation error made around the same
    // cause; the reason is that cause's text.
    std::string reason = link->Text();
    if (const Error* prep = link->Cause())
      reason = prep->Cause() ? prep->Cause()->Text() : prep->Text();
    return NormalizeFailure(
        Make("model_missing", reason,
             "本次请求尚未提交，请检查所选模型的插件是否已安装、启用并支持该生成类型"));
  }
  // Ahead of the upload and preparation links, so cancelling during those steps is reported as a
  // cancellation and not as a failed upload.
  if (err.Is(kErrCanceled)) return NormalizeFailure(Make("cancelled"));
  if (std::optional<Error> link = FindLink<ReferenceUploadError>(err)) {
    return ClassifyReferenceUpload(*link->OwnDetail<ReferenceUploadError>(), *link);
  }
  if (err.As<MediaDiscoveryTransportError>() != nullptr) {
    return NormalizeFailure(Make("request_not_sent"));
  }
  if (std::optional<Error> link = FindLink<RequestPreparationError>(err)) {
    return ClassifyPreparation(*link);
  }
  if (IsStoredReferencePreparation(TrimQuick(err.Text()))) {
    return NormalizeFailure(Make("submission_uncertain"));
  }
  // Deadlines met during an upload or preparation have gone to the branches above; here the
  // request may have arrived, so the outcome is uncertain.
  if (err.Is(kErrDeadlineExceeded)) {
    Failure f =
        Make("timeout", "模型服务响应超时，请求可能仍在执行", "请先查询原任务，不要立即重新提交");
    f.uncertain = true;
    return NormalizeFailure(f);
  }
  if (err.As<CircuitOpenError>() != nullptr) {
    return NormalizeFailure(
        Make("provider_unavailable", "当前渠道连续失败，已暂时熔断", "请稍后重试"));
  }
  // Before the decode errors: a created job whose status answers could not
  // be read is pending, whatever the last answer looked like.
  if (std::optional<Error> link = FindLink<StatePendingError>(err)) {
    std::optional<Error> cause;
    if (link->Cause()) cause = *link->Cause();
    // The cause supplies details such as codes and ids, but its category and wording are replaced,
    // since a failed status query does not tell how the job ended.
    Failure f = ClassifyHTTPErrorCause(cause);
    f.category = "submission_uncertain";
    f.uncertain = true;
    f.task_id = FirstNonEmptyOf(f.task_id, link->OwnDetail<StatePendingError>()->task_id);
    ClearCopy(f);
    return NormalizeFailure(f);
  }
  if (std::optional<Error> link = FindLink<ResponseDecodeError>(err)) {
    std::optional<Error> inner;
    if (link->Cause()) inner = *link->Cause();
    // Classifies the inner error in full first, then by its text alone; only if both give
    // "unknown" is the reply called malformed.
    Failure f = ClassifyError(inner);
    if (f.category == "unknown"sv && inner) f = ClassifyText(inner->Text());
    if (f.category == "unknown"sv) {
      f.category = "malformed_response";
      ClearCopy(f);
    }
    return NormalizeFailure(f);
  }
  if (std::optional<Error> link = FindLink<outbound::DNSResolutionError>(err)) {
    Failure f = NormalizeFailure(Make("network", "模型服务域名解析失败",
                                      "请检查网络；已提交的任务请继续查询原任务，不要重新生成"));
    const outbound::NetworkCondition* c = link->As<outbound::NetworkCondition>();
    // Set after normalising: a retry is offered only when the network condition reports a timeout
    // or a temporary fault. Without a condition there is none.
    f.retryable = c != nullptr && (c->timeout || c->temporary);
    return f;
  }
  if (const HTTPError* h = err.As<HTTPError>())
    return ClassifyHTTP(h->status_code, h->status, h->body);
  if (const PayloadError* p = err.As<PayloadError>()) return ClassifyPayload(*p);
  return ClassifyText(err.Text());
}

Failure ClassifyAppError(int status, int code, std::string_view reason, std::string_view message) {
  Failure f = ClassifyHTTP(status, "", FirstNonEmptyOf(message, reason));
  // The numeric code and the reason count only when the text gave neither structured fields nor a
  // category from a code.
  if (!f.structured && !f.from_code) {
    std::optional<FailureCategory> c;
    if (code == 40301) {
      c = "quota_unknown";
    } else if (code == 42901) {
      c = "throttled";
    } else {
      // Here the reason is read as a provider code; if that yields no category, the result of
      // ClassifyHTTP stands.
      c = CategoryFromProviderCode({reason});
    }
    if (c) {
      f.category = *c;
      f.from_code = true;
      ClearCopy(f);
    }
  }
  return NormalizeFailure(f);
}

Failure WithDownloadFailure(Failure f, std::string_view task_id) {
  // These categories already say what went wrong and are kept. Others become an uncertain download
  // failure, and in both cases the given task id fills in only when none was found.
  if (!EqualsAny(f.category, {"local_disk_full", "local_credential", "local_storage", "auth",
                              "permission", "moderation_input", "moderation_reference",
                              "moderation_output", "invalid_params", "delivery_failed"})) {
    f.category = "download_failed";
    f.uncertain = true;
    ClearCopy(f);
  }
  f.task_id = FirstNonEmptyOf(f.task_id, task_id);
  return NormalizeFailure(f);
}

Failure WithConcurrencyFailure(Failure f) {
  // A structured failure with a known category is returned untouched; anything vaguer is put down
  // to the wait for a slot.
  if (!f.structured || f.category == "unknown"sv) {
    f.category = "concurrency";
    ClearCopy(f);
    return NormalizeFailure(f);
  }
  return f;
}

}  // namespace zolvex::failure
