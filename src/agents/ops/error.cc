/*
 * Builds operation errors, translates domain failures into them and strips secrets from results
 * before a client sees them. MakeError puts an ops Error into a zolvex::Error chain as its typed
 * detail, and the other constructors and translations go through it. FindOpError and AsError take
 * that detail out again. MapDomainError tries a missing row first, then an AppError's status, and
 * leaves the rest to AsError. SanitizeForClient is independent of the errors and works on a copy
 * of the value.
 */
#include "agents/ops/error.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/sqldb/errors.h"

namespace zolvex::ops {

std::string Error::Text() const {
  if (reason.empty()) return code + ": " + message;
  return code + ": " + message + " (" + reason + ")";
}

boost::json::object Error::ToJson() const {
  boost::json::object o;
  o["code"] = code;
  o["message"] = message;
  if (!reason.empty()) o["reason"] = reason;
  if (!details.empty()) o["details"] = details;
  return o;
}

// The whole struct becomes the link's detail, which is what FindOpError later looks for, while
// Text() supplies the link's readable text.
zolvex::Error Error::ToError(const zolvex::Error* cause) const {
  return zolvex::Error::WithDetail(*this, Text(), zolvex::Error::TextMode::kMessage, cause);
}

zolvex::Error MakeError(std::string_view code, std::string reason, std::string message,
                        boost::json::object details, const zolvex::Error* cause) {
  return Error{std::string(code), std::move(message), std::move(reason), std::move(details)}
      .ToError(cause);
}

zolvex::Error InvalidArg(std::string reason, std::string message) {
  return MakeError(kInvalidArgument, std::move(reason), std::move(message));
}

zolvex::Error Unsupported(std::string reason, std::string message) {
  return MakeError(kUnsupported, std::move(reason), std::move(message));
}

// The pointer leads into the chain, not to a copy, so the error must be kept while it is used.
const Error* FindOpError(const zolvex::Error& e) { return e.As<Error>(); }

zolvex::Error AsError(const zolvex::Error& e) {
  const zolvex::Error* carrier = nullptr;
  // Looks for the link that itself holds the detail, since As would not say which link it came
  // from. Returning that link drops the wrappers above it: for "journal" around a conflict, the
  // conflict alone comes back.
  e.Walk([&](const zolvex::Error& link) {
    if (link.OwnDetail<Error>() == nullptr) return false;
    carrier = &link;
    return true;
  });
  if (carrier != nullptr) return *carrier;
  return MakeError(kInternal, "operation_failed", e.Text(), {}, &e);
}

namespace {

// Roughly the reverse of HTTPStatus, but not exactly: 403 gives permission_denied although
// read_only and unsupported also answer 403, and a status outside the list, such as 422, becomes
// internal.
std::string_view CodeForStatus(int status) {
  switch (status) {
    case 400:
      return kInvalidArgument;
    case 403:
      return kPermissionDenied;
    case 404:
      return kNotFound;
    case 409:
      return kConflict;
    case 412:
      return kPreconditionFailed;
    default:
      return kInternal;
  }
}

bool IsMissingRow(const zolvex::Error& e) { return e.Is(sqldb::kErrNoRows); }

}  // namespace

// Codes are compared exactly, so "Conflict" gives 500 like any unknown code.
int HTTPStatus(std::string_view code) {
  if (code == kInvalidArgument) return 400;
  if (code == kPermissionDenied || code == kReadOnly || code == kUnsupported) return 403;
  if (code == kNotFound) return 404;
  if (code == kConflict) return 409;
  if (code == kPreconditionFailed) return 412;
  return 500;
}

// Unlike MapDomainError there is no error to wrap here, so the result has no cause, and a 409
// keeps the reason "conflict" if that is what it was given.
zolvex::Error MapBindError(int status, std::string reason, std::string message) {
  if (reason.empty()) reason = "bind_failed";
  return MakeError(CodeForStatus(status), std::move(reason), std::move(message));
}

zolvex::Error MapDomainError(const zolvex::Error& e) {
  // The domain's error stays the cause: the caller that ran the operation
  // for itself (the task delivery) still finds the refusal's own details.
  if (IsMissingRow(e)) return MakeError(kNotFound, "not_found", "资源不存在", {}, &e);
  // Binding refusals are AppErrors too; they carry their status, reason and
  // message the same way, so one table serves both.
  if (const AppError* app = FindAppError(e)) {
    // One row per status that has an operation code of its own; the fallback reason serves
    // refusals that name none.
    struct Row {
      int status;
      std::string_view code;
      std::string_view fallback_reason;
    };
    static constexpr Row kRows[] = {
        {400, kInvalidArgument, "invalid_request"},
        {403, kPermissionDenied, "permission_denied"},
        {404, kNotFound, "not_found"},
        {409, kConflict, "stale_revision"},
        {412, kPreconditionFailed, "precondition_failed"},
    };
    for (const Row& row : kRows) {
      if (row.status != app->status) continue;
      std::string reason = app->reason;
      // A 409 whose reason merely repeats "conflict" tells a program nothing new, so it becomes
      // stale_revision as if it were empty; a specific one such as revision_conflict is kept.
      if (reason.empty() || (row.status == 409 && reason == "conflict")) {
        reason = std::string(row.fallback_reason);
      }
      return MakeError(row.code, std::move(reason), app->message, {}, &e);
    }
  }
  // Also reached by an AppError whose status has no row: a 500 with reason "boom" becomes internal
  // "operation_failed", and "boom" remains only in the cause.
  return AsError(e);
}

// Accepts the untranslated forms as well as the translated one, so callers may ask before or after
// MapDomainError.
bool IsNotFoundError(const zolvex::Error& e) {
  if (IsMissingRow(e)) return true;
  if (const AppError* app = FindAppError(e); app != nullptr && app->status == 404) return true;
  const Error* op = FindOpError(e);
  return op != nullptr && op->code == kNotFound;
}

namespace {

// Compiled once on first use and deliberately not deleted, so no destructor runs at exit while
// another thread may still match. NamesSecretAscii spells out the same words by hand; a change to
// the pattern must be made there too.
const re2::RE2& SecretName() {
  static const re2::RE2* re = new re2::RE2(
      "(?i)(api[_-]?key|secret|token|authorization|password|credential|private[_-]?key)");
  return *re;
}

// SecretName() over a text of ASCII only, where its case folding is that
// of ASCII letters.
bool NamesSecretAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  for (std::string_view word : {"secret", "token", "authorization", "password", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  // "api" and "private" before "key", with at most one '_' or '-' between.
  for (std::string_view head : {"api", "private"}) {
    // Goes on one character after each hit, because an early head may fail where a later one
    // matches: in "apiapikey" the first "api" is followed by "api", the second by "key".
    for (size_t at = lower.find(head); at != std::string::npos; at = lower.find(head, at + 1)) {
      size_t i = at + head.size();
      // The offset i + 1 is at most the length, which compare accepts: for "private-" it compares
      // an empty rest and fails. "api_key" matches here, while "api__key" does not, since only one
      // separator is skipped.
      if (i < lower.size() && (lower[i] == '_' || lower[i] == '-') &&
          lower.compare(i + 1, 3, "key") == 0) {
        return true;
      }
      if (lower.compare(i, 3, "key") == 0) return true;
    }
  }
  return false;
}

bool NamesSecret(std::string_view text) {
  // Names are nearly always ASCII; others take the pattern, whose case
  // folding also knows letters beyond it.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return NamesSecretAscii(text);
  return re2::RE2::PartialMatch(text, SecretName());
}

boost::json::value SanitizeString(const boost::json::string& s) {
  std::string_view text(s);
  const size_t q = text.find('?');
  // The words are sought in the whole text, path included, but only what follows the first '?' is
  // removed. Text without a '?' or starting with one is returned as it is.
  if (q == std::string_view::npos || q == 0 || !NamesSecret(text)) return s;
  return boost::json::string(text.substr(0, q));
}

}  // namespace

boost::json::value SanitizeForClient(const boost::json::value& root) {
  // Iterative: results may carry whole canvas documents, deeper than a
  // recursion should go.
  struct Frame {
    // The source node, and the slot in the copy that receives it. The slot is a raw pointer, so
    // its container must not grow once the slot is on the stack.
    const boost::json::value* from;
    boost::json::value* to;
  };
  boost::json::value out;
  std::vector<Frame> stack{{&root, &out}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.from->is_object()) {
      boost::json::object& o = f.to->emplace_object();
      // Reserved up front: the slots handed to the stack must not move.
      o.reserve(f.from->get_object().size());
      for (const auto& [key, value] : f.from->get_object()) {
        // The key alone decides: a number, an object or a null under such a name is replaced
        // whole, and nothing below it is visited.
        if (NamesSecret(std::string_view(key))) {
          o[key] = "[redacted]";
          continue;
        }
        boost::json::value& slot = o[key];
        stack.push_back({&value, &slot});
      }
    } else if (f.from->is_array()) {
      const boost::json::array& in = f.from->get_array();
      boost::json::array& a = f.to->emplace_array();
      // Sized in full before any element's address is taken, for the same reason as the reserve
      // above.
      a.resize(in.size());
      for (size_t i = 0; i < in.size(); ++i) stack.push_back({&in[i], &a[i]});
    } else if (f.from->is_string()) {
      *f.to = SanitizeString(f.from->get_string());
    } else {
      *f.to = *f.from;
    }
  }
  return out;
}

Result<std::string> SanitizedJsonText(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return zolvex::Fail(doc.error());
  // Sorted keys make the text independent of the member order in the input, so equal documents
  // give equal text.
  return WriteJson(SanitizeForClient(*doc), {.sort_keys = true});
}

}  // namespace zolvex::ops
