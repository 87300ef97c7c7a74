// Reads the members of one decoded JSON object into typed fields. Null
// stands for an absent member; the first member of the wrong type stops
// the reading, and Done answers the error the caller's wording gives it.
//
// Internal to the diagnostics package; one reader per object and thread.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/time_text.h"

namespace zolvex::diagnostics {

class JsonMembers {
 public:
  // `wrong` words the error of a member of the wrong type; with
  // `whole_doubles`, a double without a fraction reads as an integer.
  JsonMembers(const boost::json::object& o, std::function<Error(std::string_view key)> wrong,
              bool whole_doubles)
      : o_(o), wrong_(std::move(wrong)), whole_doubles_(whole_doubles) {}

  void Text(std::string_view key, std::string& out) {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Wrong(key);
    out = std::string(v->get_string());
  }
  void Texts(std::string_view key, std::vector<std::string>& out) {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Wrong(key);
    out.clear();
    for (const boost::json::value& item : v->get_array()) {
      if (!item.is_string()) return Wrong(key);
      out.emplace_back(item.get_string());
    }
  }
  template <typename Int>
  void Integer(std::string_view key, Int& out) {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return;
    std::optional<int64_t> n = AsInt(*v);
    if (!n || *n < std::numeric_limits<Int>::min() || *n > std::numeric_limits<Int>::max()) {
      return Wrong(key);
    }
    out = static_cast<Int>(*n);
  }
  template <typename Int>
  void Integer(std::string_view key, std::optional<Int>& out) {
    if (Find(key) == nullptr) return;
    Int n{};
    Integer(key, n);
    if (ok()) out = n;
  }
  void Bool(std::string_view key, bool& out) {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_bool()) return Wrong(key);
    out = v->get_bool();
  }
  void Bool(std::string_view key, std::optional<bool>& out) {
    if (Find(key) == nullptr) return;
    bool b = false;
    Bool(key, b);
    if (ok()) out = b;
  }
  void Time(std::string_view key, std::optional<TimePoint>& out) {
    std::string text;
    Text(key, text);
    if (!ok() || text.empty()) return;
    auto t = ParseTime(text);
    if (!t) return Wrong(key);
    out = *t;
  }
  void Time(std::string_view key, TimePoint& out) {
    std::optional<TimePoint> t;
    Time(key, t);
    if (t) out = *t;
  }
  const boost::json::value* Value(std::string_view key) { return Find(key); }
  // The nested object or list under `key`, or nullptr when it is absent,
  // null or of the wrong type (which stops the reading).
  const boost::json::object* Object(std::string_view key) {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      Wrong(key);
      return nullptr;
    }
    return &v->get_object();
  }
  const boost::json::array* Array(std::string_view key) {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      Wrong(key);
      return nullptr;
    }
    return &v->get_array();
  }
  void Adopt(const Status& nested) {
    if (ok() && !nested) error_ = nested.error();
  }
  bool ok() const { return !error_.has_value(); }
  Status Done() const { return error_ ? Status(Fail(*error_)) : Ok(); }

 private:
  const boost::json::value* Find(std::string_view key) const {
    if (!ok()) return nullptr;
    const boost::json::value* v = o_.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  std::optional<int64_t> AsInt(const boost::json::value& v) const {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(v.get_uint64());
    }
    if (whole_doubles_ && v.is_double()) {
      double d = v.get_double();
      if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    }
    return std::nullopt;
  }
  void Wrong(std::string_view key) { error_ = wrong_(key); }

  const boost::json::object& o_;
  std::function<Error(std::string_view)> wrong_;
  bool whole_doubles_;
  std::optional<Error> error_;
};

}  // namespace zolvex::diagnostics
