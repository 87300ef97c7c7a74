// Reading optional members of the stored appearance document: a missing
// member or a null keeps the current value, a member of another type is an
// error (which the document reader reports as an unusable document).
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::appearance {

inline std::unexpected<Error> WrongMemberType(std::string_view key) {
  return Fail("appearance member " + std::string(key) + " has the wrong type");
}

inline Status DecodeTextMember(const boost::json::object& o, std::string_view key,
                               std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return WrongMemberType(key);
  out = std::string(v->get_string());
  return Ok();
}

inline Status DecodeBoolMember(const boost::json::object& o, std::string_view key, bool& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_bool()) return WrongMemberType(key);
  out = v->get_bool();
  return Ok();
}

}  // namespace zolvex::appearance
