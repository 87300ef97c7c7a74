// Strict decoding of an operation's raw JSON parameters into the handler's
// argument record. A member the record does not declare is refused at every
// level of the record, so an agent that misspells a parameter learns it
// instead of seeing it ignored; a value of the wrong JSON type names the
// dotted path of its member; anything after the one JSON value is refused.
//
// A record declares its members with a Fields template:
//
//   struct BindArgs {
//     std::string task_id;
//     std::optional<int64_t> output_index;
//     template <class F> void Fields(F& f) {
//       f("taskId", task_id);
//       f("outputIndex", output_index);
//     }
//   };
//
// Members may be std::string, bool, int64_t, int, double, std::optional,
// std::vector, std::map<std::string, T> (any key), boost::json::value (any
// value, kept raw), boost::json::object and nested records. JSON null leaves
// a member as it was. Every failure is an `invalid_argument` operation error.
//
// Pure; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::ops {

namespace params_detail {

// Why a decode stopped: a wrong type at `path`, or an undeclared member.
struct Failure {
  bool unknown = false;
  std::string path;  // dotted member names from the top
  std::string member;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

inline std::string Join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

template <class T>
std::optional<Failure> Decode(const boost::json::value& v, T& out, const std::string& path);

template <class T>
struct FieldMatcher {
  std::string_view key;
  const boost::json::value* value;
  const std::string* path;
  bool found = false;
  std::optional<Failure> failure;
  template <class M>
  void operator()(std::string_view name, M& member) {
    if (found || name != key) return;
    found = true;
    failure = Decode(*value, member, Join(*path, name));
  }
};

template <class T>
std::optional<Failure> Decode(const boost::json::value& v, T& out, const std::string& path) {
  if (v.is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (!v.is_object()) return Failure{false, path, {}};
    out = v.get_object();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Failure{false, path, {}};
    out = std::string(v.get_string());
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return Failure{false, path, {}};
    out = v.get_bool();
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    int64_t n = 0;
    if (v.is_int64()) {
      n = v.get_int64();
    } else if (v.is_uint64() &&
               v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n = static_cast<int64_t>(v.get_uint64());
    } else {
      return Failure{false, path, {}};
    }
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return Failure{false, path, {}};
    }
    out = static_cast<T>(n);
    return std::nullopt;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Failure{false, path, {}};
    out = static_cast<T>(v.to_number<double>());
    return std::nullopt;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto f = Decode(v, inner, path)) return f;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Failure{false, path, {}};
    T items;
    items.reserve(v.get_array().size());
    for (const auto& element : v.get_array()) {
      typename T::value_type item{};
      if (auto f = Decode(element, item, path)) return f;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return std::nullopt;
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return Failure{false, path, {}};
    for (const auto& [key, element] : v.get_object()) {
      typename T::mapped_type item{};
      if (auto f = Decode(element, item, Join(path, key))) return f;
      out[std::string(key)] = std::move(item);
    }
    return std::nullopt;
  } else {
    if (!v.is_object()) return Failure{false, path, {}};
    for (const auto& [key, element] : v.get_object()) {
      FieldMatcher<T> match{std::string_view(key), &element, &path, false, std::nullopt};
      out.Fields(match);
      if (!match.found) return Failure{true, path, std::string(key)};
      if (match.failure) return match.failure;
    }
    return std::nullopt;
  }
}

// Reads the one JSON value of `raw`: the value, or the operation error of
// malformed input and of anything after the value.
Result<boost::json::value> ReadSingleValue(std::string_view raw);
zolvex::Error FailureError(const Failure& failure);

}  // namespace params_detail

template <class T>
Status DecodeParams(std::string_view raw, T& target) {
  ZX_ASSIGN_OR_RETURN(boost::json::value v, params_detail::ReadSingleValue(raw));
  if (auto failure = params_detail::Decode(v, target, std::string())) {
    return zolvex::Fail(params_detail::FailureError(*failure));
  }
  return Ok();
}

// The member name of the decoder's report of an undeclared member
// ("json: unknown field \"x\""), or empty for any other text.
std::string UnknownField(const zolvex::Error& e);

}  // namespace zolvex::ops
