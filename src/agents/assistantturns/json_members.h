// Readers of one member of a stored JSON object, shared by the decoders of
// the turn's stored forms and of legacy turn files: each answers false on
// a member of the wrong type and leaves `out` alone when the member is
// absent or null, as the stored forms write empty values.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::assistantturns::members {

inline bool Text(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

inline bool Bool(const boost::json::object& o, std::string_view key, bool& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

inline bool Int(const boost::json::object& o, std::string_view key, int64_t& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

inline bool List(const boost::json::object& o, std::string_view key,
                 std::vector<std::string>& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> list;
  for (const boost::json::value& item : v->get_array()) {
    if (!item.is_string()) return false;
    list.emplace_back(item.get_string());
  }
  out = std::move(list);
  return true;
}

}  // namespace zolvex::assistantturns::members
