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
  f.Category = std::string(category);
  return f;
}

Failure WithIDs(Failure f, const std::pair<std::string, std::string>& ids) {
  f.RequestID = ids.first;
  f.TaskID = ids.second;
  return f;
}

Failure CopyFailure(std::string_view category, const Copy& c) {
  Failure f = TextFailure(category);
  f.FromCode = true;
  f.Reason = c.Reason;
  f.Action = c.Action;
  return f;
}

ProviderFields MessageOnly(std::string_view text) {
  ProviderFields p;
  p.Message = std::string(text);
  return p;
}

void RunSpecializations(Failure& f, const ProviderFields& p) {
  SpecializeModeration(f, p);
  SpecializeThinkingToolChoice(f, p);
  SpecializeDurationRange(f, p);
  SpecializeMediaConstraints(f, p);
}

Failure PlainText(const std::string& text, const std::pair<std::string, std::string>& stored) {
  const int explicit_status = ExtractExplicitHTTPStatus(text);
  if (std::optional<Copy> c = OutboundPolicyCopy(text)) {
    Failure f = WithIDs(TextFailure("network"), stored);
    f.Structured = true;
    f.Reason = c->Reason;
    f.Action = c->Action;
    f.HTTPStatus = explicit_status;
    return NormalizeFailure(f);
  }
  if (FailureCategory c = MatchPersistedCategory(text); c != "unknown") {
    Failure f = WithIDs(TextFailure(c), stored);
    f.FromCode = true;
    f.Uncertain = EqualsAny(c, {"timeout", "download_failed", "submission_uncertain"});
    return NormalizeFailure(f);
  }
  if (IsMalformedText(text)) return NormalizeFailure(TextFailure("malformed_response"));
  if (std::optional<FailureCategory> c = CategoryFromProviderMessage(text)) {
    Failure f = TextFailure(*c);
    f.Structured = true;
    if (std::optional<Copy> tc = TaskConstraintCopy(text)) {
      f.Reason = tc->Reason;
      f.Action = tc->Action;
    }
    RunSpecializations(f, MessageOnly(text));
    if (!Trim(f.Reason).empty()) f.FromCode = true;
    if (explicit_status != 0) f.HTTPStatus = explicit_status;
    return NormalizeFailure(f);
  }
  if (IsNetworkText(text)) return NormalizeFailure(TextFailure("network"));
  if (IsDownloadText(text)) {
    Failure f = TextFailure("download_failed");
    f.Uncertain = true;
    return NormalizeFailure(f);
  }
  if (IsCancelledText(text)) return NormalizeFailure(TextFailure("cancelled"));
  if (IsResultsMissingText(text)) return NormalizeFailure(TextFailure("results_missing"));
  if (explicit_status != 0) return ClassifyHTTP(explicit_status, "", "");
  if (HasHan(text)) {
    Failure f = WithIDs(TextFailure("unknown"), stored);
    std::string head(Before(text, "。排查编号："));
    if (Matches(Pat().persisted_reference_item_prefix, head)) {
      f.Category = "invalid_params";
      f.FromCode = true;
    }
    if (std::optional<Copy> c = UserFacingChineseCopy(head)) {
      f.Reason = c->Reason;
      f.Action = c->Action;
      if (f.Category == "unknown" && IsActionableParameterCopy(c->Reason, c->Action)) {
        f.Category = "invalid_params";
      }
    } else {
      f.Reason = SanitizeProviderText(head);
      f.Action.clear();
    }
    return NormalizeFailure(f);
  }
  return NormalizeFailure(TextFailure("unknown"));
}

Failure ProviderFieldStage(const ProviderFields& p, const std::string& message) {
  if (ContainsAny(message, {"暂无可用渠道", "无可用渠道"})) {
    Failure f = TextFailure("provider_unavailable");
    f.Structured = true;
    f.ProviderCode = SanitizeProviderCode(p.Code);
    f.ProviderMessage = SanitizeProviderText(message);
    f.RequestID = p.RequestID;
    return NormalizeFailure(f);
  }
  if (ToLowerAscii(p.Code) == "invalid_reference_audio") {
    Failure f = TextFailure("invalid_params");
    f.Structured = true;
    f.FromCode = true;
    if (std::optional<Copy> c = ReferenceAudioCopy(message, true)) {
      f.Reason = c->Reason;
      f.Action = c->Action;
    }
    f.RequestID = p.RequestID;
    f.TaskID = p.TaskID;
    f.ProviderCode = p.Code;
    return NormalizeFailure(f);
  }
  if (std::optional<Copy> c = ReferenceDurationCopy(message)) {
    Failure f = CopyFailure("invalid_params", *c);
    f.Structured = true;
    f.RequestID = p.RequestID;
    f.TaskID = p.TaskID;
    f.ProviderCode = SanitizeProviderCode(p.Code);
    return NormalizeFailure(f);
  }
  Failure f;
  f.Structured = true;
  f.ProviderCode = SanitizeProviderCode(p.Code);
  f.ProviderMessage = SanitizeProviderText(message);
  f.Param = SanitizeProviderCode(p.Param);
  f.RequestID = SanitizeDebugID(p.RequestID);
  f.TaskID = SanitizeDebugID(p.TaskID);
  if (std::optional<FailureCategory> c = CategoryFromProviderCode({p.Code, p.Type, p.Status})) {
    f.Category = *c;
    auto authoritative = [](const std::string& code) {
      return CategoryFromProviderCode({code}).has_value() &&
             !NonAuthoritativeInvalidParamsCode(code);
    };
    if (authoritative(p.Code) || authoritative(p.Status)) {
      f.FromCode = true;
    } else {
      f.FromCode = !GenericProviderCode(p.Type);
    }
    RefineInvalidParams(f, p);
    RunSpecializations(f, p);
    if (!(f.Category == "invalid_params" && Trim(f.Reason).empty())) {
      f.FromCode = true;
    } else {
      bool recategorised = false;
      if (!f.FromCode) recategorised = ApplyTerminalMessageCategory(f, message);
      if (!recategorised) {
        if (std::optional<Copy> uc = UserFacingChineseCopy(message)) {
          f.Reason = uc->Reason;
          f.Action = uc->Action;
        }
      }
    }
    return NormalizeFailure(f);
  }
  if (std::optional<FailureCategory> c =
          CategoryFromProviderMessage(message + " " + p.Type + " " + p.Status)) {
    f.Category = *c;
    RunSpecializations(f, p);
    if (!Trim(f.Reason).empty()) {
      f.FromCode = true;
    } else if (f.Category == "invalid_params") {
      if (std::optional<Copy> uc = UserFacingChineseCopy(message)) {
        f.Reason = uc->Reason;
        f.Action = uc->Action;
      }
    }
    return NormalizeFailure(f);
  }
  if (!ApplyTerminalMessageCategory(f, message)) {
    std::optional<Copy> uc = UserFacingChineseCopy(message);
    if (uc && IsActionableParameterCopy(uc->Reason, uc->Action)) {
      f.Category = "invalid_params";
      f.Reason = uc->Reason;
      f.Action = uc->Action;
    }
  }
  return NormalizeFailure(f);
}

}  // namespace

Failure ClassifyText(std::string_view raw) {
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
    const bool too_large =
        !c->Action.empty() && (Contains(c->Reason, "过大") || Contains(c->Action, "压缩"));
    return NormalizeFailure(
        WithIDs(CopyFailure(too_large ? "input_too_large" : "invalid_params", *c), stored_ids));
  }
  if (Matches(Pat().html_body, text)) {
    if (int status = ExtractExplicitHTTPStatus(text); status != 0) {
      return ClassifyHTTP(status, "", "");
    }
    return NormalizeFailure(TextFailure("malformed_response"));
  }
  const ProviderFields p = ExtractProviderFields(text);
  const bool has_fields = p.Found || !p.Code.empty() || !p.Type.empty() || !p.Status.empty() ||
                          !p.Message.empty() || !p.RequestID.empty() || !p.TaskID.empty();
  const bool bracketed = text.starts_with('{') || text.starts_with('[');
  const std::string message = has_fields || bracketed ? p.Message : text;
  if (std::optional<Failure> v = VodImageErrorCopy(p.Code, message)) {
    v->RequestID = SanitizeDebugID(p.RequestID);
    v->TaskID = SanitizeDebugID(p.TaskID);
    return NormalizeFailure(*v);
  }
  if (Matches(Pat().local_database_error, message)) {
    Failure f = TextFailure("local_storage");
    f.FromCode = true;
    f.RequestID = SanitizeDebugID(p.RequestID);
    f.TaskID = SanitizeDebugID(p.TaskID);
    return NormalizeFailure(f);
  }
  if (IsLocalDiskFullMessage(message)) {
    Failure f = TextFailure("local_disk_full");
    f.FromCode = true;
    return NormalizeFailure(f);
  }
  if (!has_fields) {
    if (bracketed) {
      Failure f = TextFailure("unknown");
      f.Structured = true;
      return NormalizeFailure(f);
    }
    return PlainText(text, stored_ids);
  }
  return ProviderFieldStage(p, message);
}

}  // namespace zolvex::failure
