/*
 * Reads typed members out of a JSON object for the managed code. The readers share one contract:
 * an absent or null member succeeds and leaves the output untouched, so the caller's default
 * stands, and a wrong type fails. AccountMember builds on the simpler readers and passes on their
 * first error.
 */
#include "tasks/managed/json_fields.h"

#include "base/kernel/json.h"

namespace zolvex::managed::fields {
namespace {

// Folds null into absent, which is what gives the readers below their common rule.
const json::value* Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Error WrongType(std::string_view key) {
  return Error::New("JSON 字段 " + std::string(key) + " 类型无效");
}

}  // namespace

Status Text(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(WrongType(key));
  *out = std::string(v->get_string());
  return Ok();
}

Status Int(const json::object& o, std::string_view key, int64_t* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  if (v->is_int64()) {
    *out = v->get_int64();
    return Ok();
  }
  // Larger unsigned values fail instead of wrapping to a negative number.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v->get_uint64());
    return Ok();
  }
  return Fail(WrongType(key));
}

Status OptionalInt(const json::object& o, std::string_view key, std::optional<int64_t>* out) {
  // Tested before Int, which also succeeds for an absent member; without this, a missing value
  // would become a present 0.
  if (Member(o, key) == nullptr) return Ok();
  int64_t n = 0;
  ZX_RETURN_IF_ERROR(Int(o, key, &n));
  *out = n;
  return Ok();
}

Status Bool(const json::object& o, std::string_view key, bool* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  if (!v->is_bool()) return Fail(WrongType(key));
  *out = v->get_bool();
  return Ok();
}

// Gives an id as text however it was written, so 17 and "17" both yield "17".
Result<std::string> WireIDOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return std::string();
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_: {
      // A literal with a fraction or an exponent, or too large for an
      // integer: kept recognisably non-integral, as it was written so.
      std::string text = FormatGeneralDouble(v.get_double());
      // A double that prints like an integer gets ".0", so 17.0 stays distinct from 17. The "n" in
      // the set leaves inf and nan as they are.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return text;
    }
    default:
      return Fail("企业标识无效");
  }
}

Status WireID(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  ZX_ASSIGN_OR_RETURN(*out, WireIDOf(*v));
  return Ok();
}

Status AccountMember(const json::object& o, std::string_view key, std::optional<Account>* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return Fail(WrongType(key));
  const json::object& a = v->get_object();
  // Filled locally and moved out at the end, so a bad member leaves the caller's account
  // unchanged. An empty object still yields an account, with default fields.
  Account account;
  ZX_RETURN_IF_ERROR(WireID(a, "id", &account.id));
  ZX_RETURN_IF_ERROR(Text(a, "username", &account.username));
  ZX_RETURN_IF_ERROR(Text(a, "display_name", &account.display_name));
  ZX_RETURN_IF_ERROR(Text(a, "email", &account.email));
  *out = std::move(account);
  return Ok();
}

}  // namespace zolvex::managed::fields
