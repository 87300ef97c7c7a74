// ClassifyText: one failure text into a Failure. A message this system
// stored earlier is recognised first, so it classifies back into the failure
// it was written from, with the same category, copy and ids.
#include <optional>
#include <utility>

#include "base/kernel/text.h"
#include "providers/failure/classify.h"
#include "providers/failure/patterns.h"
#include "providers/failure/prepared.h"
#include "providers/failure/rules.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {

using namespace std::string_view_literals;
namespace {

Failure TextFailure(std::string_view category) {
  Failure f;
  f.category = std::string(category);
  return f;
}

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

void RunSpecializations(Failure& f, PreparedFields& p) {
  SpecializeModeration(f, p);
  SpecializeThinkingToolChoice(f, p);
  SpecializeDurationRange(f, p);
  SpecializeMediaConstraints(f, p);
}

// A text without provider fields; `prepared` holds it as a message alone.
Failure PlainText(const PreparedText& body, PreparedFields& prepared,
                  const std::pair<std::string, std::string>& stored) {
  const std::string_view text = body.text();
  const FoldedText& folded = body.folded();
  const int explicit_status = ExtractExplicitHTTPStatus(folded);
  if (std::optional<Copy> c = OutboundPolicyCopy(text)) {
    Failure f = WithIDs(TextFailure("network"), stored);
    f.structured = true;
    f.reason = c->reason;
    f.action = c->action;
    f.http_status = explicit_status;
    NormalizeInPlace(f);
    return f;
  }
  if (FailureCategory c = MatchPersistedCategory(text); c != "unknown") {
    Failure f = WithIDs(TextFailure(c), stored);
    f.from_code = true;
    f.uncertain = EqualsAny(c, {"timeout", "download_failed", "submission_uncertain"});
    NormalizeInPlace(f);
    return f;
  }
  if (IsMalformedText(folded)) return NormalizeFailure(TextFailure("malformed_response"));
  if (const std::optional<FailureCategory>& c = prepared.message_category()) {
    Failure f = TextFailure(*c);
    f.structured = true;
    if (std::optional<Copy> tc = TaskConstraintCopyOfLower(folded.lower())) {
      f.reason = tc->reason;
      f.action = tc->action;
    }
    RunSpecializations(f, prepared);
    if (!TrimQuick(f.reason).empty()) f.from_code = true;
    if (explicit_status != 0) f.http_status = explicit_status;
    NormalizeInPlace(f);
    return f;
  }
  if (IsNetworkText(folded)) return NormalizeFailure(TextFailure("network"));
  if (IsDownloadText(text)) {
    Failure f = TextFailure("download_failed");
    f.uncertain = true;
    NormalizeInPlace(f);
    return f;
  }
  if (IsCancelledText(folded)) return NormalizeFailure(TextFailure("cancelled"));
  if (IsResultsMissingText(text)) return NormalizeFailure(TextFailure("results_missing"));
  if (explicit_status != 0) return ClassifyHTTP(explicit_status, "", "");
  if (HasHan(text)) {
    Failure f = WithIDs(TextFailure("unknown"), stored);
    // Without a debug line the head is the whole text, which the prepared
    // fields hold as their message.
    const std::string_view head = Before(text, "。排查编号：");
    const bool whole = head.size() == text.size();
    if (Matches(Pat().persisted_reference_item_prefix, head)) {
      f.category = "invalid_params";
      f.from_code = true;
    }
    if (std::optional<Copy> c =
            whole ? UserFacingChineseCopy(prepared) : UserFacingChineseCopy(head)) {
      f.reason = c->reason;
      f.action = c->action;
      if (f.category == "unknown"sv && IsActionableParameterCopy(c->reason, c->action)) {
        f.category = "invalid_params";
      }
    } else {
      f.reason = whole ? prepared.sanitized_message() : SanitizeProviderText(head);
      f.action.clear();
    }
    NormalizeInPlace(f);
    return f;
  }
  return NormalizeFailure(TextFailure("unknown"));
}

bool AuthoritativeCode(const CodeFacts& c) {
  return c.category.has_value() && !c.non_authoritative;
}

Failure ProviderFieldStage(PreparedFields& prepared) {
  const ProviderFields& p = prepared.fields();
  const std::string& message = p.message;
  // "暂无可用渠道" holds "无可用渠道".
  if (Contains(message, "无可用渠道")) {
    Failure f = TextFailure("provider_unavailable");
    f.structured = true;
    f.provider_code = prepared.sanitized_code();
    f.provider_message = prepared.sanitized_message();
    f.request_id = p.request_id;
    NormalizeInPlace(f);
    return f;
  }
  if (prepared.code().lower == "invalid_reference_audio") {
    Failure f = TextFailure("invalid_params");
    f.structured = true;
    f.from_code = true;
    if (std::optional<Copy> c = ReferenceAudioCopyOfSanitized(prepared.sanitized_message(), true)) {
      f.reason = c->reason;
      f.action = c->action;
    }
    f.request_id = p.request_id;
    f.task_id = p.task_id;
    f.provider_code = p.code;
    NormalizeInPlace(f);
    return f;
  }
  if (std::optional<Copy> c = ReferenceDurationCopy(prepared.message())) {
    Failure f = CopyFailure("invalid_params", *c);
    f.structured = true;
    f.request_id = p.request_id;
    f.task_id = p.task_id;
    f.provider_code = prepared.sanitized_code();
    NormalizeInPlace(f);
    return f;
  }
  Failure f;
  f.structured = true;
  f.provider_code = prepared.sanitized_code();
  f.provider_message = prepared.sanitized_message();
  f.param = SanitizeProviderCode(p.param);
  f.request_id = SanitizeDebugID(p.request_id);
  f.task_id = SanitizeDebugID(p.task_id);
  std::optional<FailureCategory> code_category;
  for (const CodeFacts* c : {&prepared.code(), &prepared.type(), &prepared.status()}) {
    code_category = c->category;
    if (code_category) break;
  }
  if (code_category) {
    f.category = *code_category;
    if (AuthoritativeCode(prepared.code()) || AuthoritativeCode(prepared.status())) {
      f.from_code = true;
    } else {
      f.from_code = !prepared.type().generic;
    }
    RefineInvalidParams(f, prepared);
    RunSpecializations(f, prepared);
    if (!(f.category == "invalid_params"sv && TrimQuick(f.reason).empty())) {
      f.from_code = true;
    } else {
      bool recategorised = false;
      if (!f.from_code) recategorised = ApplyTerminalMessageCategory(f, prepared.message());
      if (!recategorised) {
        if (std::optional<Copy> uc = UserFacingChineseCopy(prepared)) {
          f.reason = uc->reason;
          f.action = uc->action;
        }
      }
    }
    NormalizeInPlace(f);
    return f;
  }
  // Without a type or a status the joined text is the message and two
  // blanks, which the rules trim away: the message's own category.
  if (std::optional<FailureCategory> c =
          p.type.empty() && p.status.empty()
              ? prepared.message_category()
              : CategoryFromProviderMessage(message + " " + p.type + " " + p.status)) {
    f.category = *c;
    RunSpecializations(f, prepared);
    if (!TrimQuick(f.reason).empty()) {
      f.from_code = true;
    } else if (f.category == "invalid_params"sv) {
      if (std::optional<Copy> uc = UserFacingChineseCopy(prepared)) {
        f.reason = uc->reason;
        f.action = uc->action;
      }
    }
    NormalizeInPlace(f);
    return f;
  }
  if (!ApplyTerminalMessageCategory(f, prepared.message())) {
    std::optional<Copy> uc = UserFacingChineseCopy(prepared);
    if (uc && IsActionableParameterCopy(uc->reason, uc->action)) {
      f.category = "invalid_params";
      f.reason = uc->reason;
      f.action = uc->action;
    }
  }
  NormalizeInPlace(f);
  return f;
}

Failure ClassifyTextOver(const PreparedText& body, const ProviderFields* known, CodeBook& book) {
  if (std::optional<Failure> stored = PersistedReferencePreparationFailure(body.raw())) {
    return *stored;
  }
  const std::string_view text = body.text();
  const FoldedText& folded = body.folded();
  const std::pair<std::string, std::string> stored_ids = PersistedReferenceIDs(folded);
  if (std::optional<Copy> c = PersistedTaskConstraintCopy(text)) {
    return NormalizeFailure(WithIDs(CopyFailure("invalid_params", *c), stored_ids));
  }
  if (text.empty()) return NormalizeFailure(TextFailure("unknown"));
  if (std::optional<Failure> m = PersistedModerationCopy(text)) {
    return NormalizeFailure(WithIDs(*m, stored_ids));
  }
  if (std::optional<Copy> c = ReferenceDurationCopy(folded)) {
    return NormalizeFailure(WithIDs(CopyFailure("invalid_params", *c), stored_ids));
  }
  if (std::optional<Copy> c = ReferenceMediaConstraintCopy(body)) {
    const bool too_large =
        !c->action.empty() && (Contains(c->reason, "过大") || Contains(c->action, "压缩"));
    return NormalizeFailure(
        WithIDs(CopyFailure(too_large ? "input_too_large" : "invalid_params", *c), stored_ids));
  }
  if (IsHtmlBody(text)) {
    if (int status = ExtractExplicitHTTPStatus(folded); status != 0) {
      return ClassifyHTTP(status, "", "");
    }
    return NormalizeFailure(TextFailure("malformed_response"));
  }
  std::optional<ProviderFields> extracted;
  const ProviderFields& p =
      known != nullptr ? *known : extracted.emplace(ExtractProviderFields(body, book));
  const bool has_fields = p.found || !p.code.empty() || !p.type.empty() || !p.status.empty() ||
                          !p.message.empty() || !p.request_id.empty() || !p.task_id.empty();
  const bool bracketed = text.starts_with('{') || text.starts_with('[');
  // A text without fields or brackets is its own message, already folded.
  const bool plain = !has_fields && !bracketed;
  ProviderFields message_only;
  if (plain) message_only.message = text;
  PreparedFields prepared(plain ? message_only : p, book, plain ? &folded : nullptr);
  const std::string& message = prepared.fields().message;
  if (std::optional<Failure> v = VodImageErrorCopy(prepared.code(), p.code, message)) {
    v->request_id = SanitizeDebugID(p.request_id);
    v->task_id = SanitizeDebugID(p.task_id);
    return NormalizeFailure(std::move(*v));
  }
  if (Matches(Pat().local_database_error, prepared.message())) {
    Failure f = TextFailure("local_storage");
    f.from_code = true;
    f.request_id = SanitizeDebugID(p.request_id);
    f.task_id = SanitizeDebugID(p.task_id);
    NormalizeInPlace(f);
    return f;
  }
  if (IsLocalDiskFullMessage(prepared.message())) {
    Failure f = TextFailure("local_disk_full");
    f.from_code = true;
    NormalizeInPlace(f);
    return f;
  }
  if (!has_fields) {
    if (bracketed) {
      Failure f = TextFailure("unknown");
      f.structured = true;
      NormalizeInPlace(f);
      return f;
    }
    return PlainText(body, prepared, stored_ids);
  }
  return ProviderFieldStage(prepared);
}

}  // namespace

Failure ClassifyText(std::string_view raw) {
  // Every view of a task without an error asks about its empty text; the
  // answer never changes.
  if (raw.empty()) {
    static const Failure kEmpty = [] {
      const PreparedText text("");
      CodeBook book;
      return ClassifyTextOver(text, nullptr, book);
    }();
    return kEmpty;
  }
  thread_local KeptAnswers<Failure> kept;
  if (const Failure* f = kept.Find(raw)) return *f;
  const PreparedText text(raw);
  CodeBook book;
  Failure f = ClassifyTextOver(text, nullptr, book);
  kept.Keep(raw, f);
  return f;
}

Failure ClassifyText(std::string_view raw, const ProviderFields& fields) {
  const PreparedText text(raw);
  CodeBook book;
  return ClassifyTextOver(text, &fields, book);
}

Failure ClassifyText(const PreparedText& text, const ProviderFields& fields, CodeBook& book) {
  return ClassifyTextOver(text, &fields, book);
}

}  // namespace zolvex::failure
