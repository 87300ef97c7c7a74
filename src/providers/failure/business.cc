/*
 * Decides whether a JSON reply reports a failure, and collects its code and message.
 * ResponseBusinessFailure parses the body and passes the object to PayloadBusinessFailure, which
 * tries four signs in order: a non-blank "error" string, an "error" object with a code or message,
 * "success" set to false, and the "code" value. The first sign that holds decides the result, and
 * FailureDetails gathers the details for the last three.
 */
#include "providers/failure/business.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {
namespace {

// Absent and null both become "<nil>", which BusinessCodeFailed accepts as no failure. A boolean
// becomes "true" or "false", neither of which it accepts, so {"code":true} is a failure.
std::string DefaultText(const json::value* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  return StringValue(v);
}

// A blank or non-string "message" does not stop the search; "msg" is tried next.
std::string FirstMessage(const json::object& o) {
  for (std::string_view key : {"message", "msg"}) {
    const json::value* v = JsonFind(o, key);
    if (v != nullptr && v->is_string() && !Trim(std::string_view(v->get_string())).empty()) {
      return Trim(std::string_view(v->get_string()));
    }
  }
  return {};
}

}  // namespace

std::string NormalizedUpstreamErrorCode(const json::value* v) {
  std::string s;
  if (v == nullptr) return s;
  switch (v->kind()) {
    case json::kind::string:
      s = std::string(v->get_string());
      break;
    case json::kind::int64:
      if (v->get_int64() != 0) s = std::to_string(v->get_int64());
      break;
    case json::kind::uint64:
      if (v->get_uint64() != 0) s = std::to_string(v->get_uint64());
      break;
    case json::kind::double_:
      // 1001.0 gives "1001", while 1e6 gives "1e+06".
      if (v->get_double() != 0) s = FormatGeneralDouble(v->get_double());
      break;
    default:
      break;
  }
  s = Trim(s);
  // Catches a zero sent as a string, such as " 0 ", which the numeric cases above do not see.
  if (s == "0") return {};
  return FirstRunes(s, 80);
}

BusinessFailure FailureDetails(const json::object& payload) {
  std::vector<const json::object*> candidates;
  for (std::string_view key : {"error", "data"}) {
    const json::value* v = JsonFind(payload, key);
    if (v != nullptr && v->is_object()) candidates.push_back(&v->get_object());
  }
  candidates.push_back(&payload);
  BusinessFailure out;
  // Code and message are searched for separately, so they may come from different objects:
  // {"error":{"code":"x"},"message":"m"} gives "x" and "m".
  for (const json::object* c : candidates) {
    out.code = NormalizedUpstreamErrorCode(JsonFind(*c, "code"));
    if (!out.code.empty()) break;
  }
  for (const json::object* c : candidates) {
    out.message = FirstMessage(*c);
    if (!out.message.empty()) break;
  }
  out.message = FirstRunes(out.message, 500);
  return out;
}

bool BusinessCodeFailed(const json::value* v) {
  std::string t = ToLowerAscii(Trim(DefaultText(v)));
  return !EqualsAny(t, {"", "0", "ok", "200", "<nil>", "success", "succeeded"});
}

BusinessFailure PayloadBusinessFailure(const json::object& payload) {
  const json::value* error = JsonFind(payload, "error");
  if (error != nullptr && error->is_string() &&
      !Trim(std::string_view(error->get_string())).empty()) {
    return {NormalizedUpstreamErrorCode(JsonFind(payload, "code")),
            std::string(error->get_string()), true};
  }
  if (error != nullptr && error->is_object()) {
    // Passing on "error" alone keeps "data" and the top level out of the details. If it has no
    // code or message, the later signs still decide, so {"error":{},"code":0} is no failure.
    json::object only;
    only["error"] = *error;
    BusinessFailure d = FailureDetails(only);
    if (!d.code.empty() || !d.message.empty()) {
      d.failed = true;
      return d;
    }
  }
  const json::value* success = JsonFind(payload, "success");
  if (success != nullptr && success->is_bool() && !success->get_bool()) {
    BusinessFailure d = FailureDetails(payload);
    d.failed = true;
    return d;
  }
  // Also reached when "success" is true, so {"success":true,"code":500} still fails.
  if (BusinessCodeFailed(JsonFind(payload, "code"))) {
    BusinessFailure d = FailureDetails(payload);
    d.failed = true;
    return d;
  }
  return {};
}

BusinessFailure ResponseBusinessFailure(std::string_view body) {
  if (body.empty()) return {};
  Result<json::object> o = ParseJsonObject(body);
  if (!o) return {};
  return PayloadBusinessFailure(*o);
}

}  // namespace zolvex::failure
