/*
 * Turns a provider's error code into a failure category and tells how much weight that code
 * deserves. A raw code is first brought to normal form, then tried against the success words, the
 * category ids, the constant table and, if none of these holds it, a few word rules. The same
 * decision is written twice: CategoryOfNormalizedCode takes it step by step, and FactsOfCode takes
 * it from one merged lookup that also answers the other questions about the code. The two must
 * keep the same order and the same lists, or a code would read differently depending on the entry
 * point. The lookup maps are built on first use and then only read.
 */
#include "providers/failure/provider_codes.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "base/kernel/text.h"
#include "providers/failure/patterns.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {

namespace {

struct CodeRow {
  // Compared byte for byte with a normalised code, so a key holding a capital, a "-" or a blank
  // would never be found.
  std::string_view code;
  // Handed out as the result without a further check, so it must spell a category id exactly.
  std::string_view category;
};

// Keys in normalised form (lower case, "_" for "-" and blanks). Both
// spellings of "violation" occur in the wild.
constexpr CodeRow kProviderCodeCategories[] = {
    {"contentmoderationfailed", "moderation_input"},
    {"invalidparameter.voilationcontent", "moderation_input"},
    {"invalidparameter.violationcontent", "moderation_input"},
    {"sensitive_words_detected", "moderation_input"},
    {"content_filter", "moderation_input"},
    {"content_filter_error", "moderation_input"},
    {"content_policy_violation", "moderation_input"},
    {"content_policy", "moderation_input"},
    {"datainspectionfailed", "moderation_input"},
    {"prohibited_content", "moderation_input"},
    {"safety", "moderation_input"},
    {"blocked_reason_safety", "moderation_input"},
    {"violation_fee.grok.csam", "moderation_input"},
    {"prompt_blocked", "moderation_input"},
    {"local_disk_full", "local_disk_full"},
    {"local_credential_failed", "local_credential"},
    {"local_storage_failed", "local_storage"},
    // A failing safety check upstream is an outage, not a verdict on content.
    {"contentsecuritydetectionerror", "provider_unavailable"},
    {"video_reference_upload_unavailable", "provider_unavailable"},
    {"model_temporarily_unavailable", "provider_unavailable"},
    {"model_route_unavailable", "provider_unavailable"},
    {"unavailable", "provider_unavailable"},
    {"overloaded", "provider_unavailable"},
    {"internal_error", "provider_unavailable"},
    {"server_error", "provider_unavailable"},
    {"bad_gateway", "provider_unavailable"},
    {"internal", "provider_unavailable"},
    {"get_channel_failed", "provider_unavailable"},
    {"no_available_channel", "provider_unavailable"},
    {"channel:no_available_key", "provider_unavailable"},
    {"channel:aws_client_error", "provider_unavailable"},
    {"channel:invalid_key", "provider_unavailable"},
    {"upstream_unavailable", "provider_unavailable"},
    {"image_reference_upload_failed", "provider_unavailable"},
    {"reference_media_upload_failed", "provider_unavailable"},
    {"reference_preupload_failed", "provider_unavailable"},
    {"upscale_unavailable", "provider_unavailable"},
    {"fal_billing_unavailable", "provider_unavailable"},
    {"accountoverdueerror", "quota_upstream"},
    {"operationdenied.serviceoverdue", "quota_upstream"},
    {"billing_hard_limit_reached", "quota_upstream"},
    {"arrearage", "quota_upstream"},
    {"account_deactivated", "quota_upstream"},
    {"setlimitexceeded", "quota_limit"},
    {"insufficient_quota", "quota_unknown"},
    {"insufficient_balance", "quota_unknown"},
    {"billing_not_active", "quota_unknown"},
    {"allocationquota", "quota_unknown"},
    {"quota_exceeded", "quota_unknown"},
    {"insufficient_user_quota", "quota_user"},
    {"inflightbatchsizeexceeded", "concurrency"},
    {"channel_concurrency_wait_timeout", "concurrency"},
    {"channel_concurrency_unavailable", "concurrency"},
    {"media_request_capacity_exceeded", "concurrency"},
    {"modelnotopen", "permission"},
    {"operationdenied.servicenotopen", "permission"},
    {"permission_denied", "permission"},
    {"forbidden", "permission"},
    {"access_denied", "permission"},
    {"model_permission", "permission"},
    {"channel_excluded", "permission"},
    {"invalid_api_key", "auth"},
    {"invalid_authentication", "auth"},
    {"authentication_error", "auth"},
    {"unauthenticated", "auth"},
    {"unauthorized", "auth"},
    {"invalid_api_key_error", "auth"},
    {"key_site_mismatch", "auth"},
    {"invalid_request", "invalid_params"},
    {"invalid_video_parameters", "invalid_params"},
    {"invalid_reference_image", "invalid_params"},
    {"invalid_reference_audio", "invalid_params"},
    {"invalid_reference_video", "invalid_params"},
    {"invalid_media_format", "invalid_params"},
    {"media_submission_rejected", "invalid_params"},
    {"video_reference_upload_invalid", "invalid_params"},
    {"video_reference_upload_mismatch", "invalid_params"},
    {"video_reference_upload_incomplete", "invalid_params"},
    {"video_reference_upload_expired", "invalid_params"},
    {"invalid_request_error", "invalid_params"},
    {"invalid_parameter", "invalid_params"},
    {"invalidparameter", "invalid_params"},
    {"invalid_argument", "invalid_params"},
    {"requestparameteriswrong", "invalid_params"},
    {"model_capability_not_supported", "invalid_params"},
    {"invalid_model_selection", "invalid_params"},
    {"failed_precondition", "invalid_params"},
    {"bad_request_body", "invalid_params"},
    {"responses_encrypted_context_mismatch", "invalid_params"},
    {"invalid_upscale_source", "invalid_params"},
    {"invalid_upscale_parameters", "invalid_params"},
    {"invalid_reference_url", "input_inaccessible"},
    {"url_error", "input_inaccessible"},
    {"invalid_image_url", "input_inaccessible"},
    {"invalid_image", "input_inaccessible"},
    {"download_error", "input_inaccessible"},
    {"provider_reference_invalid", "input_inaccessible"},
    {"reference_unavailable", "input_inaccessible"},
    {"context_length_exceeded", "context_too_long"},
    {"context_length", "context_too_long"},
    {"max_tokens", "context_too_long"},
    {"string_above_max_length", "context_too_long"},
    {"contentlengthexceeded", "context_too_long"},
    {"context_media_limit_exceeded", "context_too_long"},
    {"file_too_large", "input_too_large"},
    {"payload_too_large", "input_too_large"},
    {"video_request_body_too_large", "input_too_large"},
    {"model_not_found", "model_missing"},
    {"model_not_exist", "model_missing"},
    {"invalid_model", "model_missing"},
    {"not_found", "model_missing"},
    {"model_catalog_mismatch", "model_missing"},
    {"invalid_upscale_model", "model_missing"},
    {"invalid_upscale_channel", "model_missing"},
    {"rate_limit_exceeded", "throttled"},
    {"rate_limit_error", "throttled"},
    {"throttling", "throttled"},
    {"too_many_requests", "throttled"},
    {"resource_exhausted", "throttled"},
    {"rate_limited", "throttled"},
    {"upstream_crowded", "throttled"},
    {"upstream_timeout", "timeout"},
    {"deadline_exceeded", "timeout"},
    {"request_timeout", "timeout"},
    {"requesttimeout", "timeout"},
    {"channel:response_time_exceeded", "timeout"},
    {"request_cancelled", "cancelled"},
    {"task_failed", "async_failed"},
    {"provider_query_failed", "async_failed"},
    {"provider_submission_unknown", "submission_uncertain"},
    {"video_submission_unknown", "submission_uncertain"},
    {"image_result_unknown", "submission_uncertain"},
    {"image_submission_pending", "submission_uncertain"},
    {"image_result_expired", "submission_uncertain"},
    {"image_result_unavailable", "submission_uncertain"},
    {"idempotency_conflict", "submission_uncertain"},
    {"do_request_failed", "submission_uncertain"},
    {"read_response_body_failed", "submission_uncertain"},
    {"video_delivery_failed", "delivery_failed"},
    {"bad_response", "malformed_response"},
    {"bad_response_body", "malformed_response"},
    {"empty_response", "results_missing"},
    {"provider_request_failed", "unknown"},
    {"count_token_failed", "unknown"},
    {"model_price_error", "unknown"},
    {"invalid_api_type", "unknown"},
    {"json_marshal_failed", "unknown"},
    {"gen_relay_info_failed", "unknown"},
    {"channel:param_override_invalid", "unknown"},
    {"channel:header_override_invalid", "unknown"},
    {"channel:model_mapped_error", "unknown"},
    {"read_request_body_failed", "unknown"},
    {"convert_request_failed", "unknown"},
    {"bad_response_status_code", "unknown"},
    {"aws_invoke_error", "unknown"},
    {"query_data_error", "unknown"},
    {"update_data_error", "unknown"},
    {"pre_consume_token_quota_failed", "unknown"},
    {"upstream_rejected", "unknown"},
    {"upstream_error", "unknown"},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kProviderCodeCategories) == 160);

// The rows by code, built once on first use; where a code is listed twice
// the first row holds, as a scan from the top would find it.
const CodeRow* FindCode(std::string_view normalized) {
  // Initialising a function-local static is thread-safe, so concurrent first calls build the map
  // once. Its keys view string literals and its values point into the constant table, both of
  // which last as long as the program.
  static const std::unordered_map<std::string_view, const CodeRow*> by_code = [] {
    std::unordered_map<std::string_view, const CodeRow*> m;
    m.reserve(std::size(kProviderCodeCategories));
    // emplace leaves an existing key alone, which is what makes the first of two equal rows win;
    // assigning through operator[] would let the last one win.
    for (const CodeRow& row : kProviderCodeCategories) m.emplace(row.code, &row);
    return m;
  }();
  auto it = by_code.find(normalized);
  return it == by_code.end() ? nullptr : it->second;
}

// The category of a code in normalised form.
// The normalised codes that report success, which says nothing of a failure.
constexpr std::string_view kSuccessCodes[] = {"", "0", "success", "succeeded", "ok"};

// Expects the normalised form: "OK" counts as success only after it has become "ok".
bool SaysSuccess(std::string_view code) {
  return std::find(std::begin(kSuccessCodes), std::end(kSuccessCodes), code) !=
         std::end(kSuccessCodes);
}

// The category of a normalised code that is neither a success word nor a
// category id nor in the table: by the moderation code form and words.
std::optional<FailureCategory> CategoryOfUnlistedCode(std::string_view code) {
  Groups g;
  // Group 1 is the side the verdict fell on and group 2 the kind of content. Output is tested
  // first, so a verdict on output gives moderation_output whatever its kind; otherwise text gives
  // moderation_input and any other kind moderation_reference.
  if (FindModerationCode(code, &g)) {
    if (g[1] == "output") return "moderation_output";
    return g[2] == "text" ? "moderation_input" : "moderation_reference";
  }
  // The bare word or the word followed by a dot is accepted, so "sensitivecontentdetected.x"
  // matches while "sensitivecontentdetectedx" does not. The words in the second list may stand
  // anywhere in the code.
  if (code == "sensitivecontentdetected" || Begins(code, "sensitivecontentdetected.") ||
      ContainsAny(code, {"content_filter", "contentpolicy", "datainspection", "sensitive_words"})) {
    return "moderation_input";
  }
  // Both parts are needed: "insufficient_account_balance" gives quota_unknown, while
  // "insufficient" alone says nothing about money or quota. The listed "insufficient_user_quota"
  // would match here too, and stays quota_user only because the table is asked first.
  if (Contains(code, "insufficient") && ContainsAny(code, {"quota", "balance"})) {
    return "quota_unknown";
  }
  // The stem "throttl" covers both "throttled" and "throttling" with any prefix or suffix.
  if (ContainsAny(code, {"rate_limit", "throttl"})) return "throttled";
  if (ContainsAny(code, {"context_length", "max_tokens"})) return "context_too_long";
  // From here on the order decides codes that fit several rules: "invalid_model_permission" gives
  // model_missing, since the permission rule below is not reached.
  if (ContainsAny(code, {"model_not", "invalid_model"})) return "model_missing";
  // "auth" alone is too weak, so a second word must say that it went wrong: "invalid_auth_header"
  // gives auth, "authorization_pending" does not. Since "unauth" itself contains "auth", a code
  // such as "unauth_client" meets both conditions with one word.
  if (Contains(code, "auth") && ContainsAny(code, {"invalid", "fail", "unauth"})) return "auth";
  if (ContainsAny(code, {"permission", "forbidden"})) return "permission";
  // No rule fits. Callers see this as "no category", which differs from a table row that maps to
  // "unknown".
  return std::nullopt;
}

// Takes a code already in normal form. FactsOfCode repeats these steps in the same order, so a
// change here belongs there too.
std::optional<FailureCategory> CategoryOfNormalizedCode(const std::string& code) {
  if (SaysSuccess(code)) return std::nullopt;
  // A category id stands for itself. Without this step "auth" would fall through to the word
  // rules, which ask for a second word, and get no category.
  if (IsCategory(code)) return code;
  // Exact rows come before the word rules, so a row can override what the words in its code would
  // suggest.
  if (const CodeRow* row = FindCode(code)) return std::string(row->category);
  return CategoryOfUnlistedCode(code);
}

std::optional<FailureCategory> CategoryOfOneCode(std::string_view candidate) {
  return CategoryOfNormalizedCode(NormalizeCode(candidate));
}

// The normalised codes that say nothing about the cause; a bare
// three-digit status says nothing either.
constexpr std::string_view kGenericCodes[] = {"",
                                              "failed",
                                              "unknown",
                                              "api_error",
                                              "badrequest",
                                              "upstream_error",
                                              "invalid_request",
                                              "invalid_argument",
                                              "invalidparameter",
                                              "invalid_parameter",
                                              "upstream_rejected",
                                              "invalid_request_error"};

// Knows only the listed words; the callers add the three-digit status test themselves.
bool GenericNormalizedCode(std::string_view n) {
  return std::find(std::begin(kGenericCodes), std::end(kGenericCodes), n) !=
         std::end(kGenericCodes);
}

// Each entry is also in kGenericCodes, but not the other way round: "invalid_request" and "failed"
// are generic without being here.
constexpr std::string_view kNonAuthoritativeCodes[] = {"",
                                                       "badrequest",
                                                       "invalid_argument",
                                                       "invalidparameter",
                                                       "invalid_parameter",
                                                       "invalid_request_error"};

bool NonAuthoritativeNormalizedCode(std::string_view n) {
  return std::find(std::begin(kNonAuthoritativeCodes), std::end(kNonAuthoritativeCodes), n) !=
         std::end(kNonAuthoritativeCodes);
}

// What the word lists above, the code table and the category ids say of one
// normalised code. Every provider code meets all of them; one lookup here
// answers for each list.
struct CodeWord {
  // Points into the constant table, so it needs no freeing; null when the code has no row.
  const CodeRow* row = nullptr;    // FindCode
  bool category = false;           // IsCategory
  bool success = false;            // SaysSuccess
  bool generic = false;            // GenericNormalizedCode
  bool non_authoritative = false;  // NonAuthoritativeNormalizedCode
};

// The flags are independent: "invalid_request" has a row for invalid_params and is generic as
// well, yet is not non_authoritative. A list added to the functions above must also be merged here
// to be seen by FactsOfCode.
const CodeWord& FindCodeWord(std::string_view normalized) {
  // Shared answer for a code that is in no list. Being static, it lets the function return a
  // reference in both cases.
  static const CodeWord kNone;
  static const std::unordered_map<std::string_view, CodeWord> words = [] {
    std::unordered_map<std::string_view, CodeWord> m;
    for (const CodeRow& row : kProviderCodeCategories) {
      // operator[] creates the entry on first sight, and the null test keeps the first row of a
      // repeated code, as FindCode does.
      if (CodeWord& w = m[row.code]; w.row == nullptr) w.row = &row;
    }
    // The map keeps views, not copies, so the text of the ids has to outlive it.
    for (std::string_view id : AllCategories()) m[id].category = true;
    for (std::string_view c : kSuccessCodes) m[c].success = true;
    for (std::string_view c : kGenericCodes) m[c].generic = true;
    for (std::string_view c : kNonAuthoritativeCodes) m[c].non_authoritative = true;
    return m;
  }();
  auto it = words.find(normalized);
  return it == words.end() ? kNone : it->second;
}

// Exactly three ASCII digits, as a bare HTTP status code is written.
bool IsThreeDigits(std::string_view s) {
  // The length test also keeps the empty text out, for which all_of would be true. The value is
  // not checked: "000" passes as "404" does.
  return s.size() == 3 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// " Rate-Limit Exceeded " becomes "rate_limit_exceeded", which the table lists as throttled.
std::string NormalizeCode(std::string_view code) {
  // Trimming has to come before the replacement below, or blanks at the ends would turn into "_"
  // and stay.
  std::string out(TrimSpaceQuick(code));
  for (char& c : out) {
    // Only ASCII capitals change; bytes of other characters are left as they are, whatever the
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    // Each "-" or blank is replaced singly and runs are not folded: "a - b" becomes "a___b".
    if (c == '-' || c == ' ') c = '_';
  }
  return out;
}

std::optional<FailureCategory> CategoryFromProviderCode(
    const std::vector<std::string_view>& candidates) {
  // The order of the candidates is their priority. Success words and codes that map to nothing are
  // passed over, so {"ok", "rate_limited"} gives throttled. A row that maps to "unknown" does
  // count as an answer and ends the search.
  for (std::string_view c : candidates) {
    if (auto category = CategoryOfOneCode(c)) return category;
  }
  return std::nullopt;
}

bool GenericProviderCode(std::string_view code) {
  return GenericNormalizedCode(NormalizeCode(code)) || IsThreeDigits(code);
}

bool NonAuthoritativeInvalidParamsCode(std::string_view code) {
  // The digit test trims first, so " 404 " counts as a bare status here.
  return NonAuthoritativeNormalizedCode(NormalizeCode(code)) || IsThreeDigits(TrimSpaceQuick(code));
}

CodeFacts FactsOfCode(std::string_view code) {
  CodeFacts f;
  // Lower-cased but not trimmed; the normal form is derived from it below.
  f.lower = ToLowerAscii(code);
  // NormalizeCode, from the lower form: trimming and lower case commute. A
  // code without "-" or " " is its own normal form.
  std::string_view normalized = TrimSpaceQuick(f.lower);
  // Declared outside the branch because normalized may end up viewing it until the function
  // returns.
  std::string joined;
  if (HoldsAnyByte(normalized, "- ")) {
    joined.assign(normalized);
    for (char& c : joined) {
      if (c == '-' || c == ' ') c = '_';
    }
    normalized = joined;
  }
  // CategoryOfNormalizedCode, keeping what its lookups found.
  const CodeWord& word = FindCodeWord(normalized);
  f.names_category = word.category;
  f.listed = word.row != nullptr;
  // Success is tested first, then category ids, then the table, as in CategoryOfNormalizedCode.
  if (word.success) {
    f.category = std::nullopt;
  } else if (f.names_category) {
    f.category = std::string(normalized);
  } else if (word.row != nullptr) {
    f.category = std::string(word.row->category);
  } else {
    // The word rules scan the code several times and run only when no list has settled it.
    // "Rate-Limit" gets here as "rate_limit", which has no row, and comes out as throttled.
    f.category = CategoryOfUnlistedCode(normalized);
  }
  // Tests the code as given, to agree with GenericProviderCode; the two lines below test trimmed
  // forms.
  f.generic = word.generic || IsThreeDigits(code);
  // GenericVODCode normalises the code once more, which leaves it as it is.
  f.generic_vod = word.generic || IsThreeDigits(normalized) || normalized == "bad_response" ||
                  normalized == "bad_response_body";
  f.non_authoritative = word.non_authoritative || IsThreeDigits(TrimSpaceQuick(code));
  return f;
}

std::string SanitizeProviderCode(std::string_view code) {
  // Only the ends are trimmed. A code that passes keeps its own case and dashes, since the normal
  // form serves just for the lookups.
  std::string_view trimmed = TrimSpaceQuick(code);
  // A code token is ASCII: its bytes are its characters.
  if (!IsCodeToken(trimmed) || trimmed.size() > 80) return {};
  std::string n = NormalizeCode(trimmed);
  // Codes that are listed or name a category are kept without asking the unsafe_id pattern; an
  // unknown code is dropped when that pattern matches it.
  if (FindCode(n) != nullptr || IsCategory(n) || !Matches(Pat().unsafe_id, trimmed)) {
    return std::string(trimmed);
  }
  return {};
}

// The facts must come from FactsOfCode on this same code, as nothing here compares the two. They
// replace the normalising and both lookups; length, token form and pattern are still checked on
// the code itself.
std::string SanitizeProviderCode(std::string_view code, const CodeFacts& facts) {
  std::string_view trimmed = TrimSpaceQuick(code);
  if (!IsCodeToken(trimmed) || trimmed.size() > 80) return {};
  // The trimmed code normalises as the code does.
  if (facts.listed || facts.names_category || !Matches(Pat().unsafe_id, trimmed)) {
    return std::string(trimmed);
  }
  return {};
}

}  // namespace zolvex::failure
