// ClassifyText: one failure text into a Failure. A message this system
// stored earlier is recognised first, so it classifies back into the failure
// it was written from, with the same category, copy and ids.
#include "failure/classify.h"
#include "failure/patterns.h"
#include "failure/rules.h"
#include "failure/text_util.h"
#include "kernel/text.h"

namespace zolvex::failure {
namespace {

Failure TextFailure(std::string_view category) {
  Failure f;
  f.category = std::string(category);
  return f;
}

// Replaces both ids, even with blank ones. Taking f by value lets callers wrap a freshly built
// failure.
Failure WithIDs(Failure f, const std::pair<std::string, std::string>& ids) {
  f.request_id = ids.first;
  f.task_id = ids.second;
  return f;
}

Failure CopyFailure(std::string_view category, const Copy& c) {
  Failure f = TextFailure(category);
  f.from_code = true;
  f.reason = c.reason;
  f.action = c.action;
  return f;
}

// Wraps bare text so that PlainText can use the same specializations as structured provider
// errors.
ProviderFields MessageOnly(std::string_view text) {
  ProviderFields p;
  p.message = std::string(text);
  return p;
}

// Callers look at f.reason afterwards: a blank one means that no specific copy is available.
void RunSpecializations(Failure& f, const ProviderFields& p) {
  SpecializeModeration(f, p);
  SpecializeThinkingToolChoice(f, p);
  SpecializeDurationRange(f, p);
  SpecializeMediaConstraints(f, p);
}

// Handles text that yielded no provider fields and does not open with a bracket. The first match
// returns, so the order of the tests decides texts that fit several of them.
Failure PlainText(const std::string& text, const std::pair<std::string, std::string>& stored) {
  const int explicit_status = ExtractExplicitHTTPStatus(text);
  if (std::optional<Copy> c = OutboundPolicyCopy(text)) {
    Failure f = WithIDs(TextFailure("network"), stored);
    f.structured = true;
    f.reason = c->reason;
    f.action = c->action;
    f.http_status = explicit_status;
    return NormalizeFailure(f);
  }
  if (FailureCategory c = MatchPersistedCategory(text); c != "unknown") {
    Failure f = WithIDs(TextFailure(c), stored);
    f.from_code = true;
    // Restores the uncertain flag for these categories when a stored message is read back; the
    // download branch below sets the same flag for fresh text.
    f.uncertain = EqualsAny(c, {"timeout", "download_failed", "submission_uncertain"});
    return NormalizeFailure(f);
  }
  if (IsMalformedText(text)) return NormalizeFailure(TextFailure("malformed_response"));
  if (std::optional<FailureCategory> c = CategoryFromProviderMessage(text)) {
    Failure f = TextFailure(*c);
    f.structured = true;
    if (std::optional<Copy> tc = TaskConstraintCopy(text)) {
      f.reason = tc->reason;
      f.action = tc->action;
    }
    RunSpecializations(f, MessageOnly(text));
    // A reason from the task constraint copy or from a specialization marks the failure as
    // settled, as a provider code would.
    if (!Trim(f.reason).empty()) f.from_code = true;
    if (explicit_status != 0) f.http_status = explicit_status;
    return NormalizeFailure(f);
  }
  if (IsNetworkText(text)) return NormalizeFailure(TextFailure("network"));
  if (IsDownloadText(text)) {
    Failure f = TextFailure("download_failed");
    f.uncertain = true;
    return NormalizeFailure(f);
  }
  if (IsCancelledText(text)) return NormalizeFailure(TextFailure("cancelled"));
  if (IsResultsMissingText(text)) return NormalizeFailure(TextFailure("results_missing"));
  // The number decides only after the wording tests above have missed. The text is not passed on,
  // so the result rests on the status alone.
  if (explicit_status != 0) return ClassifyHTTP(explicit_status, "", "");
  if (HasHan(text)) {
    Failure f = WithIDs(TextFailure("unknown"), stored);
    // The ids after this marker already arrive in stored; leaving them in would repeat them in the
    // reason.
    std::string head(Before(text, "。排查编号："));
    if (Matches(Pat().persisted_reference_item_prefix, head)) {
      f.category = "invalid_params";
      f.from_code = true;
    }
    if (std::optional<Copy> c = UserFacingChineseCopy(head)) {
      f.reason = c->reason;
      f.action = c->action;
      // Only a category that is still unknown is raised, and only when the copy tells the user
      // something to change.
      if (f.category == "unknown" && IsActionableParameterCopy(c->reason, c->action)) {
        f.category = "invalid_params";
      }
    } else {
      // Text that cannot be split into reason and action is kept whole as the reason.
      f.reason = SanitizeProviderText(head);
      f.action.clear();
    }
    return NormalizeFailure(f);
  }
  // Text without Chinese characters is not carried into the failure; just the unknown category
  // remains.
  return NormalizeFailure(TextFailure("unknown"));
}

// Classifies from extracted fields. Fixed cases come first, then the provider's code, type and
// status, then the wording of the message, so a known code outranks what the message seems to say.
Failure ProviderFieldStage(const ProviderFields& p, const std::string& message) {
  // Tested before the code, so a shortage of channels is reported as such whatever code came with
  // it.
  if (ContainsAny(message, {"暂无可用渠道", "无可用渠道"})) {
    Failure f = TextFailure("provider_unavailable");
    f.structured = true;
    f.provider_code = SanitizeProviderCode(p.code);
    f.provider_message = SanitizeProviderText(message);
    f.request_id = p.request_id;
    return NormalizeFailure(f);
  }
  if (ToLowerAscii(p.code) == "invalid_reference_audio") {
    Failure f = TextFailure("invalid_params");
    f.structured = true;
    f.from_code = true;
    if (std::optional<Copy> c = ReferenceAudioCopy(message, true)) {
      f.reason = c->reason;
      f.action = c->action;
    }
    f.request_id = p.request_id;
    f.task_id = p.task_id;
    f.provider_code = p.code;
    return NormalizeFailure(f);
  }
  if (std::optional<Copy> c = ReferenceDurationCopy(message)) {
    Failure f = CopyFailure("invalid_params", *c);
    f.structured = true;
    f.request_id = p.request_id;
    f.task_id = p.task_id;
    f.provider_code = SanitizeProviderCode(p.code);
    return NormalizeFailure(f);
  }
  Failure f;
  f.structured = true;
  f.provider_code = SanitizeProviderCode(p.code);
  f.provider_message = SanitizeProviderText(message);
  f.param = SanitizeProviderCode(p.param);
  f.request_id = SanitizeDebugID(p.request_id);
  f.task_id = SanitizeDebugID(p.task_id);
  if (std::optional<FailureCategory> c = CategoryFromProviderCode({p.code, p.type, p.status})) {
    f.category = *c;
    // A code is authoritative when it maps to a category by itself and is not on the list of codes
    // too vague to settle invalid parameters.
    auto authoritative = [](const std::string& code) {
      return CategoryFromProviderCode({code}).has_value() &&
             !NonAuthoritativeInvalidParamsCode(code);
    };
    if (authoritative(p.code) || authoritative(p.status)) {
      f.from_code = true;
    } else {
      // Neither code nor status settled it, so the category may rest on the type, which counts
      // unless it is a generic one.
      f.from_code = !GenericProviderCode(p.type);
    }
    RefineInvalidParams(f, p);
    RunSpecializations(f, p);
    // A category other than invalid_params, or one with a reason, is final here. Invalid
    // parameters without a reason go on to the message for something to show.
    if (!(f.category == "invalid_params" && Trim(f.reason).empty())) {
      f.from_code = true;
    } else {
      bool recategorised = false;
      // The message may move the category only when no code settled it; otherwise it can just
      // supply the copy.
      if (!f.from_code) recategorised = ApplyTerminalMessageCategory(f, message);
      if (!recategorised) {
        if (std::optional<Copy> uc = UserFacingChineseCopy(message)) {
          f.reason = uc->reason;
          f.action = uc->action;
        }
      }
    }
    return NormalizeFailure(f);
  }
  // Type and status are joined to the message so that telling words in them count too, even when
  // they are not known codes.
  if (std::optional<FailureCategory> c =
          CategoryFromProviderMessage(message + " " + p.type + " " + p.status)) {
    f.category = *c;
    RunSpecializations(f, p);
    if (!Trim(f.reason).empty()) {
      f.from_code = true;
    } else if (f.category == "invalid_params") {
      if (std::optional<Copy> uc = UserFacingChineseCopy(message)) {
        f.reason = uc->reason;
        f.action = uc->action;
      }
    }
    return NormalizeFailure(f);
  }
  // When neither the wording nor an actionable copy applies, the category keeps its default and
  // the reason stays blank.
  if (!ApplyTerminalMessageCategory(f, message)) {
    std::optional<Copy> uc = UserFacingChineseCopy(message);
    if (uc && IsActionableParameterCopy(uc->reason, uc->action)) {
      f.category = "invalid_params";
      f.reason = uc->reason;
      f.action = uc->action;
    }
  }
  return NormalizeFailure(f);
}

// Messages stored earlier are tried first, then HTML pages, local faults, plain text and provider
// fields. known, when given, replaces the extraction of fields, but the earlier tests still run on
// the raw text.
Failure ClassifyTextOver(std::string_view raw, const ProviderFields* known) {
  if (std::optional<Failure> stored = PersistedReferencePreparationFailure(raw)) return *stored;
  std::string text = Trim(raw);
  const std::pair<std::string, std::string> stored_ids = PersistedReferenceIDs(text);
  if (std::optional<Copy> c = PersistedTaskConstraintCopy(text)) {
    return NormalizeFailure(WithIDs(CopyFailure("invalid_params", *c), stored_ids));
  }
  if (text.empty()) return NormalizeFailure(TextFailure("unknown"));
  if (std::optional<Failure> m = PersistedModerationCopy(text)) {
    return NormalizeFailure(WithIDs(*m, stored_ids));
  }
  if (std::optional<Copy> c = ReferenceDurationCopy(text)) {
    return NormalizeFailure(WithIDs(CopyFailure("invalid_params", *c), stored_ids));
  }
  if (std::optional<Copy> c = ReferenceMediaConstraintCopy(text)) {
    // Counts as too large only if there is an action and the copy speaks of size or of
    // compressing; other media limits stay invalid_params.
    const bool too_large =
        !c->action.empty() && (Contains(c->reason, "过大") || Contains(c->action, "压缩"));
    return NormalizeFailure(
        WithIDs(CopyFailure(too_large ? "input_too_large" : "invalid_params", *c), stored_ids));
  }
  if (Matches(Pat().html_body, text)) {
    // Only the status is taken from an HTML page; its body is not passed on. Without a status the
    // page counts as a malformed response.
    if (int status = ExtractExplicitHTTPStatus(text); status != 0) {
      return ClassifyHTTP(status, "", "");
    }
    return NormalizeFailure(TextFailure("malformed_response"));
  }
  const ProviderFields p = known != nullptr ? *known : ExtractProviderFields(text);
  const bool has_fields = p.found || !p.code.empty() || !p.type.empty() || !p.status.empty() ||
                          !p.message.empty() || !p.request_id.empty() || !p.task_id.empty();
  const bool bracketed = text.starts_with('{') || text.starts_with('[');
  // Bracketed text without fields gives a blank message, so raw JSON is not matched as wording. It
  // ends below as unknown with structured set.
  const std::string message = has_fields || bracketed ? p.message : text;
  if (std::optional<Failure> v = VodImageErrorCopy(p.code, message)) {
    v->request_id = SanitizeDebugID(p.request_id);
    v->task_id = SanitizeDebugID(p.task_id);
    return NormalizeFailure(*v);
  }
  // Local faults are tested before ProviderFieldStage, which would otherwise class a database
  // message wrapped in fields by the provider rules.
  if (Matches(Pat().local_database_error, message)) {
    Failure f = TextFailure("local_storage");
    f.from_code = true;
    f.request_id = SanitizeDebugID(p.request_id);
    f.task_id = SanitizeDebugID(p.task_id);
    return NormalizeFailure(f);
  }
  if (IsLocalDiskFullMessage(message)) {
    Failure f = TextFailure("local_disk_full");
    f.from_code = true;
    return NormalizeFailure(f);
  }
  if (!has_fields) {
    if (bracketed) {
      Failure f = TextFailure("unknown");
      f.structured = true;
      return NormalizeFailure(f);
    }
    return PlainText(text, stored_ids);
  }
  return ProviderFieldStage(p, message);
}

}  // namespace

// The null pointer makes ClassifyTextOver extract the fields from the text itself.
Failure ClassifyText(std::string_view raw) { return ClassifyTextOver(raw, nullptr); }

// The fields are copied during the call, so a temporary may be passed.
Failure ClassifyText(std::string_view raw, const ProviderFields& fields) {
  return ClassifyTextOver(raw, &fields);
}

}  // namespace zolvex::failure
